#pragma once
// Display control: the screen's modes through the X display tool "xrandr", the screen's identity
// by its EDID, one remembered mode per screen in the configuration, and the display API. Keeps
// no state between calls; the tool runs on the component's own threads only (each run blocks up
// to 8 s).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <app/component.hpp>
#include <app/context.hpp>
#include <http/router.hpp>
#include <routes/display_listing.hpp>

namespace qd::routes::display {

using json = nlohmann::ordered_json;

inline constexpr const char* DEFAULT_PREFERENCE = "1024x768";

// The mode a screen gets and what to remember for it.
struct resolution_decision {
    std::string mode;                  // normalised value to apply; "" keeps the screen's mode
    std::string source;                // "stored", "legacy", "default" or "auto"
    std::optional<std::string> store;  // what to remember for the screen; nullopt: nothing
    std::vector<std::string> warnings; // operator lines for the log, in order
};

namespace detail {

// `display.resolutions` of the document when it is an object, else an empty object.
json stored_map(const json& cfg);
// The legacy single value for an output: none as soon as any screen has a remembered entry;
// else `display.resolution` when usable, else the legacy file's content (read on demand,
// nullopt when unreadable).
std::string legacy_mode(const json& cfg, std::string_view output,
                        const std::function<std::optional<std::string>()>& read_legacy_file);
// Decides the mode of the screen `id` on the query's output from its remembered value, the
// legacy value and the default preference.
resolution_decision decide(const display_query& q, const std::string& id, const json& cfg,
                           const std::function<std::optional<std::string>()>& read_legacy_file);

} // namespace detail

// The display tool itself: runs "xrandr" with the service's environment ("DISPLAY" ":0" added
// when absent) and a time-out.
class xrandr_tool {
public:
    explicit xrandr_tool(std::chrono::milliseconds timeout = std::chrono::seconds(8))
        : timeout_(timeout) {}

    // Standard output of a run; nullopt when the tool is missing, cannot start, times out, its
    // output does not decode or it exits non-zero.
    std::optional<std::string> run(const std::vector<std::string>& args) const;
    display_query query() const;
    std::string edid_hex(const std::string& output) const;
    std::string screen_id(const std::string& output) const;
    // Sets the value's mode on the screen's output; the operator's error text when it fails.
    std::optional<std::string> apply(const std::string& value) const;

private:
    std::chrono::milliseconds timeout_;
};

// The mode of the current screen: decided, applied and remembered per screen. The configuration
// is read afresh on every call. Blocking: the component's tool threads only, the changes (a set,
// an apply) one at a time, each from reading the screen to remembering its mode.
class control {
public:
    struct options {
        std::chrono::milliseconds xrandr_timeout{std::chrono::seconds(8)};
        std::filesystem::path legacy_file; // ~/.config/qd-kiosk-resolution
    };

    control(options o, qd::config::store& config);

    // GET /api/display/modes: the query's keys, then screen_id, configured and source.
    json state() const;
    // What a change answers, or its refusal (status and the operator's text).
    struct refusal {
        int status = 0;
        std::string detail;
    };
    using answer = boost::system::result<json, refusal>;

    // Applies a resolution value (or remembers "auto") for the current screen.
    answer set_mode(const std::string& mode);
    // Decides, applies and remembers the mode of the current screen: {"supported", "applied"}.
    json apply_current_screen();
    // The same at start-up; every failure is logged, nothing is thrown.
    void apply_configured() noexcept;

private:
    struct outcome {
        bool supported = false;
        bool applied = false;
    };
    outcome apply_screen(bool at_start);
    std::pair<std::string, resolution_decision> decide(const display_query& q) const;
    void persist(const std::string& id, const std::optional<std::string>& value);
    std::optional<std::string> read_legacy_file() const;

    options opt_;
    xrandr_tool tool_;
    qd::config::store& config_;
};

// Threads of the display's own for its handlers and its start: a wedged X server holds every
// run of the tool up to its time-out, and then holds these, never the workers that every other
// request needs.
inline constexpr std::size_t TOOL_THREADS = 2;

// The display API and the configured mode applied at start, off the event loop: the start
// never waits for the tool. The handlers run on the component's tool threads, their requests
// waiting on the loop meanwhile.
class component : public app::component {
public:
    // The legacy file is fixed once here, from the home directory of this moment.
    explicit component(app::context ctx, control::options o = default_options());
    static control::options default_options();

    app::start_slot slot() const override { return app::start_slot::display; }
    void add_routes(http::router& r) override;
    void on_start() override;

private:
    std::shared_ptr<control> control_;
    // Declared last: its threads end (the running jobs finish) before the control goes.
    boost::asio::thread_pool tools_{TOOL_THREADS};
    // The changes take their turns here, so no lock is needed between them.
    boost::asio::strand<boost::asio::thread_pool::executor_type> changes_;
};

} // namespace qd::routes::display
