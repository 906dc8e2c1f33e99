#include <routes/debug_logs.hpp>

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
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
    X(zip_source_keep)                                                                             \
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

// The archive's bytes, written by libzip straight into one string that the answer then takes
// over: the archive is held once. libzip writes it from start to end, seeking back to finish
// each member's header; the string's room is taken beforehand for the largest archive the files
// can make (untouched room costs no memory), so it does not move while it grows.
struct archive_target {
    std::string data;
    zip_uint64_t read_at = 0, write_at = 0;
    zip_error_t error{};

    static zip_int64_t call(void* self, void* arg, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<archive_target*>(self)->on(arg, len, cmd);
    }

    zip_int64_t on(void* arg, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            read_at = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            const zip_uint64_t n = std::min<zip_uint64_t>(len, data.size() - read_at);
            std::memcpy(arg, data.data() + read_at, n);
            read_at += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_COMMIT_WRITE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_STAT: {
            if (len < sizeof(zip_stat_t)) {
                zip().zip_error_set(&error, ZIP_ER_INVAL, 0);
                return -1;
            }
            auto* st = static_cast<zip_stat_t*>(arg);
            zip().zip_stat_init(st);
            st->size = data.size();
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip().zip_error_to_data(&error, arg, len);
        case ZIP_SOURCE_SEEK:
        case ZIP_SOURCE_SEEK_WRITE: {
            zip_uint64_t& at = cmd == ZIP_SOURCE_SEEK ? read_at : write_at;
            const zip_int64_t to =
                zip().zip_source_seek_compute_offset(at, data.size(), arg, len, &error);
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
            data.clear();
            write_at = 0;
            return 0;
        case ZIP_SOURCE_WRITE: {
            const char* bytes = static_cast<const char*>(arg);
            const zip_uint64_t over = std::min<zip_uint64_t>(len, data.size() - write_at);
            data.replace(write_at, over, bytes, over);
            data.append(bytes + over, len - over);
            write_at += len;
            return static_cast<zip_int64_t>(len);
        }
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        default:
            zip().zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

// The archive, built in memory: every readable log file, or the hint when there is none. No
// file is left anywhere, whatever happens to the answer.
std::string build_archive(const std::vector<fs::path>& files) {
    archive_target target;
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
    // Kept past zip_close (which frees it otherwise) until the archive is taken from it.
    zip().zip_source_keep(out);
    struct release {
        zip_source_t* src;
        ~release() { zip().zip_source_free(src); }
    } hold{out};

    int members = 0;
    zip_uint64_t room = 1024; // the central directory's end
    for (const auto& p : files) {
        // libzip reads the file when the archive is closed, from the descriptor opened here: a
        // link or other file swapped in after the listing is refused now and cannot be read
        // later, and a file we cannot open is left out rather than failing the whole export.
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat st {};
        FILE* fp = nullptr;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(fp = ::fdopen(fd, "rb"))) {
            ::close(fd);
            continue;
        }
        zip_source_t* src = zip().zip_source_filep(za, fp, 0, -1);
        if (!src) {
            std::fclose(fp);
            continue;
        }
        add_member(za, p.filename().string(), src);
        ++members;
        // Deflated data is at most a little larger than the file; both headers name it.
        const auto size = static_cast<zip_uint64_t>(st.st_size);
        room += size + size / 1024 + 1024 + 2 * p.filename().string().size();
    }
    if (members == 0) {
        zip_source_t* src = zip().zip_source_buffer(za, README_TEXT, std::strlen(README_TEXT), 0);
        if (!src)
            zip_failure(za, "cannot add to the archive");
        add_member(za, "README.txt", src);
    }
    target.data.reserve(room);
    if (zip().zip_close(za) != 0)
        zip_failure(za, "cannot write the archive");
    return std::move(target.data);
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

http::response component::export_zip() {
    std::string archive = build_archive(log_files(logs_dir()));
    http::response res;
    res.body = std::move(archive);
    res.set_header("Content-Type", "application/zip");
    res.set_header("Content-Disposition",
                   "attachment; filename=\"qd-debug-logs-" + utc_date("%Y%m%d") + ".zip\"");
    return res;
}

component::component(app::context ctx, options opts)
    : ctx_(ctx), opts_(opts), turns_(boost::asio::make_strand(ctx.workers.get_executor())) {}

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
                taking_turns(turns_, [this](http::request&) { return export_zip(); }));
}

} // namespace qd::routes::debug_logs
