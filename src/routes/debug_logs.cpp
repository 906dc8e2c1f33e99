#include "routes/debug_logs.hpp"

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
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include "../config.hpp" // the store, not this directory's route header
#include "http/model.hpp"
#include "log.hpp"
#include "util/values.hpp"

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
std::vector<fs::path> log_files(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code fec;
        if (::fnmatch("debug-*.log", name.c_str(), FNM_PERIOD) == 0 &&
            fs::is_regular_file(it->symlink_status(fec)))
            out.push_back(it->path());
    }
    if (ec)
        throw fs::filesystem_error("cannot list the log directory", dir, ec);
    std::sort(out.begin(), out.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    return out;
}

// Appends all lines in one go; the error text of the system on failure.
std::optional<std::string> append_text(const fs::path& file, const std::string& text) {
    // A link put in the day file's place must not carry the lines out of the directory.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return errno_text(errno, file);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return errno_text(err, file);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        return errno_text(errno, file);
    return std::nullopt;
}

fs::path new_export_path() {
    static std::mt19937_64 rng{std::random_device{}()};
    char name[64];
    std::snprintf(name, sizeof name, "qd-debug-export-%d-%016llx.zip", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(rng()));
    return fs::temp_directory_path() / name;
}

[[noreturn]] void zip_failure(zip_t* za, const char* what) {
    std::string detail = std::string(what) + ": " + zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error(detail);
}

void add_member(zip_t* za, const std::string& name, zip_source_t* src) {
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
        zip_source_free(src);
        zip_failure(za, "cannot add to the archive");
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
}

// Writes the archive to `target`: every readable log file, or the hint when there is none.
void write_archive(const fs::path& target, const std::vector<fs::path>& files) {
    int err = 0;
    zip_t* za = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string detail = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw std::runtime_error("cannot create the archive: " + detail);
    }
    int members = 0;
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
        zip_source_t* src = zip_source_filep(za, fp, 0, -1);
        if (!src) {
            std::fclose(fp);
            continue;
        }
        add_member(za, p.filename().string(), src);
        ++members;
    }
    if (members == 0) {
        zip_source_t* src = zip_source_buffer(za, README_TEXT, std::strlen(README_TEXT), 0);
        if (!src)
            zip_failure(za, "cannot add to the archive");
        add_member(za, "README.txt", src);
    }
    if (zip_close(za) != 0)
        zip_failure(za, "cannot write the archive");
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
    auto cutoff = fs::file_time_type::clock::now() - std::chrono::seconds(RETENTION_DAYS * 86400LL);
    int removed = 0;
    try {
        for (const auto& p : log_files(logs_dir())) {
            std::error_code ec;
            auto mtime = fs::last_write_time(p, ec);
            if (ec)
                continue; // gone meanwhile
            if (mtime < cutoff) {
                if (!fs::remove(p, ec) && ec)
                    throw fs::filesystem_error("cannot delete", p, ec);
                if (!ec)
                    ++removed;
            }
        }
    } catch (const std::exception& e) {
        log->warn("debug log cleanup failed: {}", e.what());
    }
    if (removed >= 1)
        log->info("cleaned {} old debug log file(s)", removed);
}

http::response component::append(const http::request& req) {
    http::model_reader body(req);
    body.finish();
    auto lines = body.body().find("lines");
    if (lines == body.body().end() || !lines->is_array() || lines->empty())
        return http::response::json_body(json{{"ok", false}, {"error", "lines required"}});

    std::string text;
    int written = 0;
    std::size_t taken = 0;
    for (const auto& record : *lines) {
        if (taken++ == MAX_LINES_PER_REQUEST)
            break;
        if (auto line = sanitize_line(record)) {
            text += *line;
            text += '\n';
            ++written;
        }
    }

    std::lock_guard lk(dir_lock_);
    std::string name = "debug-" + utc_date("%Y-%m-%d") + ".log";
    if (auto err = append_text(logs_dir() / name, text))
        return http::response::json_body(json{{"ok", false}, {"error", *err}});
    cleanup_old_logs();
    return http::response::json_body(json{{"ok", true}, {"written", written}, {"file", name}});
}

http::response component::list() {
    std::lock_guard lk(dir_lock_);
    json files = json::array();
    for (const auto& p : log_files(logs_dir())) {
        std::error_code ec;
        auto size = fs::file_size(p, ec);
        if (!ec)
            files.push_back(json{{"name", p.filename().string()}, {"size", size}});
    }
    return http::response::json_body(json{{"files", std::move(files)}});
}

// Exports made earlier that the server has long since opened for sending; unlinking them leaves
// a download in progress intact.
void component::remove_old_exports() {
    auto limit = std::chrono::steady_clock::now() - std::chrono::minutes(1);
    while (!old_exports_.empty() && old_exports_.front().made < limit) {
        std::error_code ec;
        fs::remove(old_exports_.front().path, ec);
        old_exports_.pop_front();
    }
}

http::response component::export_zip() {
    std::lock_guard lk(dir_lock_);
    remove_old_exports();
    fs::path target = new_export_path();
    try {
        write_archive(target, log_files(logs_dir()));
    } catch (...) {
        std::error_code ec;
        fs::remove(target, ec);
        throw;
    }
    old_exports_.push_back(export_file{target, std::chrono::steady_clock::now()});
    http::response res;
    res.file = http::file_body{target, 0, fs::file_size(target), nullptr};
    res.set_header("Content-Type", "application/zip");
    res.set_header("Content-Disposition",
                   "attachment; filename=\"qd-debug-logs-" + utc_date("%Y%m%d") + ".zip\"");
    return res;
}

void component::add_routes(http::router& r) {
    // A full batch of long Chinese messages, escaped, runs to a few MiB.
    r.add_plain("POST", "/api/debug-logs", [this](http::request& req) { return append(req); },
                {.body_limit = 8 * 1024 * 1024});
    r.add_plain("GET", "/api/debug-logs", [this](http::request&) { return list(); });
    r.add_plain("GET", "/api/debug-logs/export", [this](http::request&) { return export_zip(); });
}

} // namespace qd::routes::debug_logs
