#include <routes/debug_logs.hpp>

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>
#include <vector>

#include <async.hpp>
#include <config.hpp>
#include <http/model.hpp>
#include <log.hpp>
#include <platform/files.hpp>
#include <platform/library.hpp>
#include <util/values.hpp>

namespace qd::routes::debug_logs {

namespace fs = std::filesystem;

namespace {

const char* const README_TEXT = "没有日志文件。请先在设置中打开调试日志。";

std::string utc_date(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

std::string errno_text(int err, const fs::path& p) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + p.string() + "'";
}

// Names "debug-*.log" of regular files, in ascending order. A symbolic link is no log file,
// whatever it points at: listing or exporting it would hand out a file from elsewhere.
// `ec` tells a directory that cannot be listed.
std::vector<fs::path> log_files(const fs::path& dir, std::error_code& ec) {
    std::vector<fs::path> out;
    ec.clear();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code fec;
        if (::fnmatch("debug-*.log", name.c_str(), FNM_PERIOD) == 0 &&
            fs::is_regular_file(it->symlink_status(fec)))
            out.push_back(it->path());
    }
    if (ec)
        return {};
    std::sort(out.begin(), out.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    return out;
}

std::vector<fs::path> log_files(const fs::path& dir) {
    std::error_code ec;
    auto out = log_files(dir, ec);
    if (ec)
        throw fs::filesystem_error("cannot list the log directory", dir, ec);
    return out;
}

// <user data dir>/logs, created when missing; `ec` tells that it cannot be.
fs::path logs_dir(std::error_code& ec) {
    fs::path dir = qd::config::get_user_data_dir() / "logs";
    fs::create_directories(dir, ec);
    return dir;
}

// libzip is opened with the first export rather than linked (platform/library.hpp).
#define QD_ZIP_FUNCTIONS(X)                                                                        \
    X(zip_close)                                                                                   \
    X(zip_discard)                                                                                 \
    X(zip_error_fini)                                                                              \
    X(zip_error_init)                                                                              \
    X(zip_error_set)                                                                               \
    X(zip_error_strerror)                                                                          \
    X(zip_error_to_data)                                                                           \
    X(zip_file_add)                                                                                \
    X(zip_open_from_source)                                                                        \
    X(zip_set_file_compression)                                                                    \
    X(zip_source_buffer)                                                                           \
    X(zip_source_filep)                                                                            \
    X(zip_source_free)                                                                             \
    X(zip_source_function_create)                                                                  \
    X(zip_source_seek_compute_offset)                                                              \
    X(zip_stat_init)                                                                               \
    X(zip_strerror)

struct zip_library {
    QD_ZIP_FUNCTIONS(QD_LIBRARY_FUNCTION)
    std::string failure;
};

// Throws when the library cannot be used, as a failed archive.
const zip_library& zip() {
    static const zip_library lib = platform::open_library<zip_library>(
        QD_LIBZIP_SONAME,
        [](zip_library& t, platform::library& lib) { QD_ZIP_FUNCTIONS(QD_LIBRARY_FIND) });
    if (!lib.failure.empty())
        throw std::runtime_error("cannot create the archive: " + lib.failure);
    return lib;
}

[[noreturn]] void zip_failure(zip_t* za, const char* what) {
    std::string detail = std::string(what) + ": " + zip().zip_strerror(za);
    zip().zip_discard(za);
    throw std::runtime_error(detail);
}

void add_member(zip_t* za, const std::string& name, zip_source_t* src) {
    zip_int64_t idx =
        zip().zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
        zip().zip_source_free(src);
        zip_failure(za, "cannot add to the archive");
    }
    zip().zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
}

// The archive's file, written by libzip through this source: from start to end, seeking back to
// finish each member's header. A write the disk refuses is kept by its errno, so that a full
// disk is answered as one.
struct archive_target {
    int fd = -1;
    zip_uint64_t size = 0, read_at = 0, write_at = 0;
    int write_errno = 0;
    zip_error_t error{};

    static zip_int64_t call(void* self, void* arg, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<archive_target*>(self)->on(arg, len, cmd);
    }

    zip_int64_t failed(int zip_code, int err) {
        zip().zip_error_set(&error, zip_code, err);
        return -1;
    }

    zip_int64_t on(void* arg, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            read_at = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            if (read_at >= size)
                return 0;
            const std::size_t want = std::min<zip_uint64_t>(len, size - read_at);
            const ssize_t n = ::pread(fd, arg, want, static_cast<off_t>(read_at));
            if (n < 0)
                return failed(ZIP_ER_READ, errno);
            read_at += static_cast<zip_uint64_t>(n);
            return n;
        }
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_COMMIT_WRITE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_STAT: {
            if (len < sizeof(zip_stat_t))
                return failed(ZIP_ER_INVAL, 0);
            auto* st = static_cast<zip_stat_t*>(arg);
            zip().zip_stat_init(st);
            st->size = size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip().zip_error_to_data(&error, arg, len);
        case ZIP_SOURCE_SEEK:
        case ZIP_SOURCE_SEEK_WRITE: {
            zip_uint64_t& at = cmd == ZIP_SOURCE_SEEK ? read_at : write_at;
            const zip_int64_t to = zip().zip_source_seek_compute_offset(at, size, arg, len, &error);
            if (to < 0)
                return -1;
            at = static_cast<zip_uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(read_at);
        case ZIP_SOURCE_TELL_WRITE:
            return static_cast<zip_int64_t>(write_at);
        case ZIP_SOURCE_BEGIN_WRITE:
        case ZIP_SOURCE_ROLLBACK_WRITE:
        case ZIP_SOURCE_REMOVE:
            if (::ftruncate(fd, 0) != 0)
                return failed(ZIP_ER_WRITE, errno);
            size = write_at = 0;
            return 0;
        case ZIP_SOURCE_WRITE: {
            const char* bytes = static_cast<const char*>(arg);
            zip_uint64_t done = 0;
            while (done < len) {
                const ssize_t n =
                    ::pwrite(fd, bytes + done, len - done, static_cast<off_t>(write_at + done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    write_errno = errno;
                    return failed(ZIP_ER_WRITE, errno);
                }
                done += static_cast<zip_uint64_t>(n);
            }
            write_at += len;
            size = std::max(size, write_at);
            return static_cast<zip_int64_t>(len);
        }
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        default:
            return failed(ZIP_ER_OPNOTSUPP, 0);
        }
    }
};

// The export's temporary file: in the log directory, so that it is held to that disk's
// reserve, and named so that one a crash left is removed at the next start.
const platform::temp_name EXPORT_NAME{".export-", ".zip.tmp", 16};

// The log files an archive takes, each opened once: what was listed is what is read.
struct opened_logs {
    struct member {
        std::string name;
        FILE* file;
    };
    std::vector<member> members; // in name order
    zip_uint64_t room = 1024;    // at most the archive's size: the central directory's end...

    explicit opened_logs(const std::vector<fs::path>& files) {
        for (const auto& p : files) {
            // libzip reads the file when the archive is closed, from the descriptor opened
            // here: a link or other file swapped in after the listing is refused now and cannot
            // be read later, and a file we cannot open is left out rather than failing the
            // whole export.
            int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0)
                continue;
            struct stat st {};
            FILE* fp = nullptr;
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(fp = ::fdopen(fd, "rb"))) {
                ::close(fd);
                continue;
            }
            members.push_back({p.filename().string(), fp});
            // ...and each member: deflated data is at most a little larger than the file, and
            // both headers name it.
            const auto size = static_cast<zip_uint64_t>(st.st_size);
            room += size + size / 1024 + 1024 + 2 * members.back().name.size();
        }
        room += std::strlen(README_TEXT) + 1024; // the hint, when no file can be read
    }
    ~opened_logs() {
        for (const auto& m : members)
            if (m.file)
                std::fclose(m.file);
    }
    opened_logs(const opened_logs&) = delete;
    opened_logs& operator=(const opened_logs&) = delete;
};

// The archive in its own file, open and already unlinked: every readable log file, or the hint
// when there is none. Nothing of it is held in memory, and the disk gets it back once the
// descriptor closes, whatever becomes of the answer. None when it would eat into the disk's
// reserve.
struct archive_file {
    int fd;
    std::uint64_t size;
};

std::optional<archive_file> build_archive(const fs::path& dir, const std::vector<fs::path>& files,
                                          const platform::disk_reserve& reserve) {
    opened_logs logs(files);
    if (!platform::keeps_reserve(dir, logs.room, reserve))
        return std::nullopt;
    archive_target target;
    fs::path path;
    target.fd = platform::create_temporary(dir, EXPORT_NAME, path);
    // Until it is handed over, a failure takes the file with it.
    struct holder {
        archive_target& t;
        const fs::path& path;
        ~holder() {
            if (t.fd >= 0)
                ::close(t.fd);
            ::unlink(path.c_str());
        }
    } hold_file{target, path};
    zip().zip_error_init(&target.error);
    struct fini {
        zip_error_t* e;
        ~fini() { zip().zip_error_fini(e); }
    } fini_error{&target.error};
    zip_error_t ze;
    zip().zip_error_init(&ze);
    zip_source_t* out = zip().zip_source_function_create(&archive_target::call, &target, &ze);
    zip_t* za = out ? zip().zip_open_from_source(out, ZIP_TRUNCATE, &ze) : nullptr;
    if (!za) {
        std::string detail = zip().zip_error_strerror(&ze);
        zip().zip_error_fini(&ze);
        if (out)
            zip().zip_source_free(out);
        throw std::runtime_error("cannot create the archive: " + detail);
    }
    zip().zip_error_fini(&ze);

    int added = 0;
    for (auto& m : logs.members) {
        zip_source_t* src = zip().zip_source_filep(za, m.file, 0, -1);
        if (!src)
            continue;
        m.file = nullptr; // the source's now
        add_member(za, m.name, src);
        ++added;
    }
    if (added == 0) {
        zip_source_t* src = zip().zip_source_buffer(za, README_TEXT, std::strlen(README_TEXT), 0);
        if (!src)
            zip_failure(za, "cannot add to the archive");
        add_member(za, "README.txt", src);
    }
    if (zip().zip_close(za) != 0) {
        if (target.write_errno != 0) {
            zip().zip_discard(za);
            throw fs::filesystem_error(
                "cannot write the archive", path,
                std::error_code(target.write_errno, std::generic_category()));
        }
        zip_failure(za, "cannot write the archive");
    }
    return archive_file{std::exchange(target.fd, -1), target.size};
}

// Files last changed before this are due for deletion.
fs::file_time_type retention_cutoff() {
    return fs::file_time_type::clock::now() - std::chrono::seconds(RETENTION_DAYS * 86400LL);
}

// The bytes a log file holds now, 0 when it cannot be examined.
std::uintmax_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return ec ? 0 : size;
}

std::string size_text(std::uintmax_t bytes) {
    constexpr std::uintmax_t MiB = 1024 * 1024;
    if (bytes >= MiB && bytes % MiB == 0)
        return std::to_string(bytes / MiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

} // namespace

fs::path logs_dir() {
    fs::path dir = qd::config::get_user_data_dir() / "logs";
    fs::create_directories(dir);
    return dir;
}

std::optional<std::string> sanitize_line(const json& record) {
    if (!record.is_object())
        return std::nullopt;
    struct field {
        const char* key;
        const char* fallback;
        std::size_t limit;
    };
    static const field fields[] = {
        {"ts", "", 64}, {"level", "info", 8}, {"src", "web", 32}, {"msg", "", MAX_MSG_LEN}};
    json entry = json::object();
    for (const auto& f : fields) {
        auto it = record.find(f.key);
        std::string text = it == record.end() ? f.fallback : util::plain_text(*it);
        entry[f.key] = util::first_chars(text, f.limit);
    }
    return http::dump_json(entry);
}

void component::cleanup_old_logs() {
    std::string today = utc_date("%Y-%m-%d");
    if (today == last_cleanup_day_)
        return;
    last_cleanup_day_ = today;
    auto log = log::get("qd.debug_logs");
    const auto cutoff = retention_cutoff();
    int removed = 0;
    // What stopped the clean-up, in the words of the file-system error it met.
    std::optional<fs::filesystem_error> stopped;
    std::error_code ec;
    const fs::path dir = logs_dir(ec);
    std::vector<fs::path> files;
    if (ec)
        stopped.emplace("cannot create directories", dir, ec);
    else if (files = log_files(dir, ec); ec)
        stopped.emplace("cannot list the log directory", dir, ec);
    for (const auto& p : files) {
        auto mtime = fs::last_write_time(p, ec);
        if (ec)
            continue; // gone meanwhile
        if (mtime < cutoff) {
            if (!fs::remove(p, ec) && ec) {
                stopped.emplace("cannot delete", p, ec);
                break;
            }
            if (!ec)
                ++removed;
        }
    }
    if (stopped)
        log->warn("debug log cleanup failed: {}", stopped->what());
    if (removed >= 1)
        log->info("cleaned {} old debug log file(s)", removed);
}

http::response component::append(const http::request& req) {
    http::model_reader body(req);
    body.finish();
    auto records = body.body().find("lines");
    if (records == body.body().end() || !records->is_array() || records->empty())
        return http::response::json_body(json{{"ok", false}, {"error", "lines required"}});

    std::vector<std::string> lines;
    std::size_t taken = 0;
    for (const auto& record : *records) {
        if (taken++ == MAX_LINES_PER_REQUEST)
            break;
        if (auto line = sanitize_line(record))
            lines.push_back(*line + '\n');
    }

    const fs::path dir = logs_dir();
    std::string name = "debug-" + utc_date("%Y-%m-%d") + ".log";
    const fs::path file = dir / name;
    // What the directory holds now; a file the clean-up is due to delete takes no share, or a
    // full directory would never reach the next clean-up.
    std::uintmax_t day = 0, total = 0;
    const auto cutoff = retention_cutoff();
    for (const auto& p : log_files(dir)) {
        std::error_code ec;
        const auto mtime = fs::last_write_time(p, ec);
        const auto size = size_or_zero(p);
        if (p.filename() == name)
            day = size;
        if (p.filename() == name || (!ec && mtime >= cutoff))
            total += size;
    }
    std::string text;
    int written = 0;
    std::optional<std::string> refusal;
    for (const auto& line : lines) {
        if (day + line.size() > opts_.max_day_file || total + line.size() > opts_.max_total) {
            const bool day_full = day + line.size() > opts_.max_day_file;
            refusal = errno_text(EDQUOT, file) + " (the debug logs take at most " +
                      (day_full ? size_text(opts_.max_day_file) + " a day)"
                                : size_text(opts_.max_total) + " in all)");
            break;
        }
        text += line;
        day += line.size();
        total += line.size();
        ++written;
    }
    // Lines the disk takes only by eating into its reserve are refused whole, before anything
    // is written: the room left is for the settings. The page hears of it as of a disk that is
    // full.
    if (!text.empty() && !platform::keeps_reserve(dir, text.size(), opts_.reserve))
        return http::response::json_body(json{{"ok", false}, {"error", errno_text(ENOSPC, file)}});
    // The lines that fit stay written, as after a write that fails part way.
    try {
        day_file_.append(file, text);
    } catch (const fs::filesystem_error& e) {
        return http::response::json_body(
            json{{"ok", false}, {"error", errno_text(e.code().value(), e.path1())}});
    }
    if (refusal)
        return http::response::json_body(json{{"ok", false}, {"error", *refusal}});
    cleanup_old_logs();
    return http::response::json_body(json{{"ok", true}, {"written", written}, {"file", name}});
}

http::response component::list() {
    json files = json::array();
    for (const auto& p : log_files(logs_dir())) {
        std::error_code ec;
        auto size = fs::file_size(p, ec);
        if (!ec)
            files.push_back(json{{"name", p.filename().string()}, {"size", size}});
    }
    return http::response::json_body(json{{"files", std::move(files)}});
}

http::response component::export_zip(std::shared_ptr<export_slot> slot) {
    const fs::path dir = logs_dir();
    const auto archive = build_archive(dir, log_files(dir), opts_.reserve);
    if (!archive) // it would eat into the disk's reserve: answered as a full disk is
        return http::response::error(507, http::NO_SPACE);
    // The answer sends from the descriptor; when its last copy goes, sent or given up, the
    // descriptor is closed on the strand (the disk takes the file back then, which is disk
    // work) and the export's slot is free.
    auto fd = std::shared_ptr<const int>(new int(archive->fd),
                                         [slot = std::move(slot), turns = turns_](const int* p) {
                                             boost::asio::post(turns, [fd = *p] { ::close(fd); });
                                             delete p;
                                         });
    http::response res;
    res.file = http::file_body{{}, 0, archive->size, std::move(fd)};
    res.set_header("Content-Type", "application/zip");
    res.set_header("Content-Disposition",
                   "attachment; filename=\"qd-debug-logs-" + utc_date("%Y%m%d") + ".zip\"");
    return res;
}

component::component(app::context ctx, options opts)
    : ctx_(ctx), opts_(opts), turns_(boost::asio::make_strand(ctx.workers.get_executor())),
      exports_(std::make_shared<std::atomic<std::size_t>>(0)) {}

component::export_slot::~export_slot() {
    taken->fetch_sub(1, std::memory_order_relaxed);
}

std::shared_ptr<component::export_slot> component::take_export_slot() {
    if (exports_->fetch_add(1, std::memory_order_relaxed) >= opts_.max_exports) {
        exports_->fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    return std::make_shared<export_slot>(exports_);
}

boost::asio::awaitable<http::response> component::export_in_turn() {
    auto slot = take_export_slot();
    if (!slot)
        co_return http::response::error(
            503, "Too many debug log exports at once (" + std::to_string(opts_.max_exports) +
                     " are being built or sent): try again once one has finished");
    co_return co_await async::run_on_worker(turns_,
                                            [this, &slot] { return export_zip(std::move(slot)); });
}

void component::on_start() {
    // What an export cut short by a crash left; the directory is not made for it.
    boost::asio::post(turns_, [] {
        std::error_code ec;
        const fs::path dir = qd::config::get_user_data_dir() / "logs";
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with(EXPORT_NAME.prefix) && name.ends_with(EXPORT_NAME.suffix)) {
                std::error_code rec;
                fs::remove(it->path(), rec);
            }
        }
    });
}

namespace {

using turns = boost::asio::strand<boost::asio::thread_pool::executor_type>;

boost::asio::awaitable<http::response> in_turn(turns& t, http::plain_handler handler,
                                               http::request req) {
    co_return co_await async::run_on_worker(t, [&] { return handler(req); });
}

// A blocking handler that takes its turn on the strand, its request waiting on the loop.
http::async_handler taking_turns(turns& t, http::plain_handler handler) {
    return [&t, handler = std::move(handler)](http::request req) {
        return in_turn(t, handler, std::move(req));
    };
}

} // namespace

void component::add_routes(http::router& r) {
    // A full batch of long Chinese messages, escaped, runs to a few MiB.
    r.add_async("POST", "/api/debug-logs",
                taking_turns(turns_, [this](http::request& req) { return append(req); }),
                {.body_limit = 8 * 1024 * 1024});
    r.add_async("GET", "/api/debug-logs",
                taking_turns(turns_, [this](http::request&) { return list(); }));
    r.add_async("GET", "/api/debug-logs/export",
                [this](http::request) { return export_in_turn(); });
}

} // namespace qd::routes::debug_logs
