#pragma once
// The pages' debug logs: one file "debug-<UTC date>.log" per day under <user data dir>/logs,
// appended to up to a limit per day and in all, listed, exported as one ZIP built in a file of
// its own, and cleaned of files untouched for 30 days. The handlers' work runs on the worker pool
// one request at a time, through the component's strand: a request's lines stay together and an
// export never sees half of them, while the event loop never waits on disk.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <app/component.hpp>
#include <app/context.hpp>
#include <http/router.hpp>
#include <platform/files.hpp>

namespace qd::routes::debug_logs {

using json = http::json;

inline constexpr int RETENTION_DAYS = 30;
inline constexpr std::size_t MAX_LINES_PER_REQUEST = 500;
inline constexpr std::size_t MAX_MSG_LEN = 2000;

// How much the pages may write: a busy day of logging takes a few MiB, while a page posting in
// a loop would fill the disk. Lines past a limit are refused like a failed write; files the
// clean-up is due to delete do not count. Whatever the limits leave, lines and export archives
// that would eat into the disk's reserve are refused with 507.
struct options {
    std::uintmax_t max_day_file = 64 * 1024 * 1024;
    std::uintmax_t max_total = 256 * 1024 * 1024; // all "debug-*.log" files together
    platform::disk_reserve reserve{};
    // Exports built or being sent at once; past it 503. An archive is as large as the logs, and
    // its file stays until its answer has been sent or given up.
    std::size_t max_exports = 2;
};

class component : public app::component {
public:
    explicit component(app::context ctx, options opts = {});
    void add_routes(http::router& r) override;
    // Removes the archive files of exports that an ended process left behind.
    void on_start() override;

private:
    // One export under way, from its request until its answer is gone; any thread.
    struct export_slot {
        explicit export_slot(std::shared_ptr<std::atomic<std::size_t>> t) : taken(std::move(t)) {}
        ~export_slot();
        std::shared_ptr<std::atomic<std::size_t>> taken;
    };
    std::shared_ptr<export_slot> take_export_slot(); // null when all are taken

    http::response append(const http::request& req);
    http::response list();
    boost::asio::awaitable<http::response> export_in_turn();
    http::response export_zip(std::shared_ptr<export_slot> slot);
    void cleanup_old_logs();

    app::context ctx_;
    options opts_;
    // Every use of the log directory, and the values below, run on it alone.
    boost::asio::strand<boost::asio::thread_pool::executor_type> turns_;
    std::string last_cleanup_day_;
    platform::rotating_appender day_file_; // synced when the day changes
    // Exports under way; their answers may outlive the component on a connection.
    std::shared_ptr<std::atomic<std::size_t>> exports_;
};

// <user data dir>/logs, created when missing.
std::filesystem::path logs_dir();

// The stored line for one sent record (without the line feed); nullopt for a non-object.
std::optional<std::string> sanitize_line(const json& record);

} // namespace qd::routes::debug_logs
