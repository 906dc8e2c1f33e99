#pragma once
// Display control: the screen's modes through the X display tool "xrandr", the screen's identity
// by its EDID, one remembered mode per screen in the configuration, and the display API. Keeps
// no state between calls; the tool runs on worker threads only (each run blocks up to 8 s).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/component.hpp"
#include "app/context.hpp"
#include "http/router.hpp"

namespace qd::routes::display {

using json = nlohmann::ordered_json;

inline constexpr const char* DEFAULT_PREFERENCE = "1024x768";

struct display_rate {
    std::string rate; // as printed, never turned into a number
    bool current = false;
    bool preferred = false;
};

struct display_mode {
    std::string name; // "1920x1080", "1920x1080i"
    std::int64_t w = 0;
    std::int64_t h = 0;
    std::vector<display_rate> rates; // never empty
};

// The chosen output of a listing and its modes.
struct output_modes {
    std::optional<std::string> output;
    std::vector<display_mode> modes;
};

// A query of the screen: unsupported when the tool gave no result.
struct display_query {
    bool supported = false;
    std::optional<std::string> output;
    std::vector<display_mode> modes;
};
// {"supported", "output" (only when supported), "modes"}.
json to_json(const display_query& q);

// The mode a screen gets and what to remember for it.
struct resolution_decision {
    std::string mode;                  // normalised value to apply; "" keeps the screen's mode
    std::string source;                // "stored", "legacy", "default" or "auto"
    std::optional<std::string> store;  // what to remember for the screen; nullopt: nothing
    std::vector<std::string> warnings; // operator lines for the log, in order
};

namespace detail {

// The listing of "xrandr --query": the connected output marked primary, else the first
// connected one, and the mode lines of its block.
output_modes parse_modes(std::string_view listing);
// (mode name part, rate part) of a resolution value, split at its first "@".
std::pair<std::string, std::string> split_value(std::string_view value);
// The first mode of the query named exactly as the value's mode part.
const display_mode* find_mode(const display_query& q, std::string_view value);
// "name@rate" with the requested rate when listed, else the first preferred rate, else
// "60.00" when listed, else the first rate; nullopt when the mode is not listed.
std::optional<std::string> normalize(const display_query& q, std::string_view value);
// The rate a mode change passes: the rate part when given, else the first preferred rate, else
// the first rate.
std::string apply_rate(const display_mode& mode, const std::string& rate_part);

// The EDID of one output in a "xrandr --props" listing, as lower-case hex digits; "" when none.
std::string parse_edid(std::string_view listing, std::string_view output);
// "edid:" + the first 16 hex digits of the SHA-256 of the EDID text, or "output:" + name.
std::string screen_id(std::string_view output, std::string_view edid_hex);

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
// is read afresh on every call; one lock covers each change from reading the screen to
// remembering its mode. Worker threads only.
class control {
public:
    struct options {
        std::chrono::milliseconds xrandr_timeout{std::chrono::seconds(8)};
        std::filesystem::path legacy_file; // ~/.config/qd-kiosk-resolution
    };

    control(options o, qd::config::store& config);

    // GET /api/display/modes: the query's keys, then screen_id, configured and source.
    json state() const;
    // Applies a resolution value (or remembers "auto") for the current screen; refusals are
    // http_error with the operator's text.
    json set_mode(const std::string& mode);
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
    std::mutex lock_;
};

// The display API and the configured mode applied at start, off the event loop: the start
// never waits for the tool.
class component : public app::component {
public:
    // The legacy file is fixed once here, from the home directory of this moment.
    explicit component(app::context ctx, control::options o = default_options());
    static control::options default_options();

    app::start_slot slot() const override { return app::start_slot::display; }
    void add_routes(http::router& r) override;
    void on_start() override;

private:
    app::context ctx_;
    // Shared with the start's run on a worker, which may outlast the component at shut-down.
    std::shared_ptr<control> control_;
};

} // namespace qd::routes::display
