#pragma once
// The pages' debug logs: one file "debug-<UTC date>.log" per day under <user data dir>/logs,
// appended to, listed, exported as one ZIP, and cleaned of files untouched for 30 days. The
// handlers run on the worker pool and take turns through one lock, so a request's lines stay
// together and an export never sees half of them, while the event loop never waits on disk.

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/component.hpp"
#include "app/context.hpp"
#include "http/router.hpp"

namespace qd::routes::debug_logs {

using json = http::json;

inline constexpr int RETENTION_DAYS = 30;
inline constexpr std::size_t MAX_LINES_PER_REQUEST = 500;
inline constexpr std::size_t MAX_MSG_LEN = 2000;

class component : public app::component {
public:
    explicit component(app::context ctx) : ctx_(ctx) {}
    void add_routes(http::router& r) override;

private:
    http::response append(const http::request& req);
    http::response list();
    http::response export_zip();
    void cleanup_old_logs();
    void remove_old_exports();

    struct export_file {
        std::filesystem::path path;
        std::chrono::steady_clock::time_point made;
    };

    app::context ctx_;
    std::mutex dir_lock_; // every use of the log directory; also guards the values below
    std::string last_cleanup_day_;
    std::deque<export_file> old_exports_;
};

// <user data dir>/logs, created when missing.
std::filesystem::path logs_dir();

// The stored line for one sent record (without the line feed); nullopt for a non-object.
std::optional<std::string> sanitize_line(const json& record);

} // namespace qd::routes::debug_logs
