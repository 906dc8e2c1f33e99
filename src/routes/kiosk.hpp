#pragma once
// Kiosk control: the kiosk computer's switching set-up, session and browser engine, the kiosk
// browser's mode and the switch scripts, the settings window, the display window's fullscreen
// state and the display page's heartbeat. The handlers that run tools are on the component's own
// threads, the heartbeats on the event loop; the fullscreen intent and the last heartbeat are the
// only state kept.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <app/component.hpp>
#include <app/context.hpp>
#include <http/router.hpp>
#include <platform/process.hpp>

namespace qd::routes::kiosk {

using json = nlohmann::ordered_json;

struct options {
    std::filesystem::path home; // the service user's home directory
    // Every directory the service writes into or a request can fill (the program's own with
    // config.json and the lyric cache, the user data directory with its uploads and logs, the
    // temporary directory): no switch script inside one of them runs.
    std::vector<std::filesystem::path> service_dirs;
    std::chrono::milliseconds tool_timeout{5000};
    std::chrono::milliseconds settle{250}; // after a fullscreen change, before reading it back
};

namespace detail {

// The configured switch script path: "" when unset, a text as stored, another value in its
// text form.
std::string script_text(const std::optional<json>& value);
// A script opened once, links followed: its checks read the descriptor and bash reads the
// script through it, so the file checked is the file run whatever its path names by then.
class opened_script {
public:
    // Read-only, without waiting on a FIFO or taking a terminal; not open, with error() the
    // errno, when that fails.
    explicit opened_script(std::string path);
    ~opened_script();
    opened_script(opened_script&& other) noexcept;
    opened_script(const opened_script&) = delete;
    opened_script& operator=(const opened_script&) = delete;
    opened_script& operator=(opened_script&&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int error() const { return error_; }
    const std::string& path() const { return path_; } // as given, never resolved

private:
    int fd_ = -1;
    int error_ = 0;
    std::string path_;
};
// The script at that path when it may be run: an absolute path, opened as a regular file owned
// by root or by the service's user, executable by its owner (no file the service writes is),
// writable by neither group nor others, whose file (where its descriptor leads) lies inside none
// of `service_dirs` (links followed there too); nullopt otherwise.
std::optional<opened_script> checked_script(const std::string& path,
                                            const std::vector<std::filesystem::path>& service_dirs);
// A kiosk file's content, trimmed; "" when it is no regular file, unreadable or not UTF-8.
std::string read_kind_file(const std::filesystem::path& p);
// The display window of a "wmctrl -l -x" listing: the first of class "localhost.Google-chrome",
// else the first Chrome window whose class does not mention "settings"; "" when none.
std::string choose_window(std::string_view listing);
// The service's environment with "DISPLAY" ":0" and "XDG_RUNTIME_DIR" "/run/user/<uid>",
// each only when absent.
platform::process::environment x_environment(platform::process::environment base, unsigned uid);
// Seconds between two epoch times rounded to one decimal (half to even on the exact value);
// null before any heartbeat.
json heartbeat_age(double now, double last);

} // namespace detail

class control {
public:
    // `switch_script` reads kiosk.switch_script afresh (nullopt when absent); `port` is the port
    // the service listens on.
    control(options o, std::function<std::optional<json>()> switch_script,
            std::function<int()> port);

    // The handlers that run tools go to `tools`; the heartbeats answer on the loop.
    void add_routes(http::router& r, boost::asio::thread_pool& tools);

    std::string script() const;
    // The switch script, its setting read once and its file opened once: nullopt when switching
    // is not set up.
    std::optional<detail::opened_script> switch_script() const;
    bool supported() const { return switch_script().has_value(); }
    std::string kiosk_session() const; // "cage" or "lightdm"
    std::string kiosk_engine() const;  // "firefox" or "chrome"
    std::string current_mode() const;  // "locked", "windowed" or "unknown"

    // What an operation answers, or its refusal (status and the operator's text).
    struct refusal {
        int status = 0;
        std::string detail;
    };
    using answer = boost::system::result<json, refusal>;

    json get_mode() const;
    answer set_mode(const std::string& mode) const;
    answer open_settings_window() const;
    json get_fullscreen() const;
    answer set_fullscreen(const std::string& action);
    json post_heartbeat(const std::string& client_address, bool playing);
    json get_heartbeat() const;

    platform::process::environment xenv() const;
    std::string chrome_window_id() const;
    bool window_is_fullscreen(const std::string& wid) const;

private:
    std::optional<std::set<std::string>> pids(const std::string& pattern) const;
    std::string intent() const { return fs_intent_on_.load() ? "on" : "off"; }

    options opt_;
    std::function<std::optional<json>()> switch_script_;
    std::function<int()> port_;
    // Set by a fullscreen change on the tool threads, read by the loop's heartbeat answer.
    std::atomic<bool> fs_intent_on_{true};
    double last_heartbeat_ = 0.0; // these two: the loop thread only
    bool last_playing_ = false;
};

// Threads of the kiosk's own for the handlers that run the desktop tools: a wedged X server
// holds every run up to its time-out, and then holds these, never the workers that every other
// request needs.
inline constexpr std::size_t TOOL_THREADS = 2;

// The kiosk API: its routes over one control, whose files lie under the home directory of the
// moment the component is made.
class component : public app::component {
public:
    // `o.service_dirs` gains the directory of the configuration file.
    explicit component(app::context ctx, options o = default_options());
    // The directories follow the places the service writes into as they are now.
    static options default_options();

    void add_routes(http::router& r) override { control_.add_routes(r, tools_); }

private:
    control control_;
    // Declared last: its threads end (the running jobs finish) before the control goes.
    boost::asio::thread_pool tools_{TOOL_THREADS};
};

} // namespace qd::routes::kiosk
