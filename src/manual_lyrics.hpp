#pragma once
// The manual and semi-automatic lyric driver: lyrics the operator loaded, one current line at a
// time, stepped by hand or by a tape that follows their time tags. The state record and the
// tape live on the event loop without a lock. The driver is the manual source of the screen
// arbiter: while it is active, manual lyrics hold the screen.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <app/component.hpp>
#include <app/context.hpp>
#include <app/screen.hpp>
#include <async.hpp>

namespace qd::manual_lyrics {

using json = nlohmann::ordered_json;

inline constexpr std::string_view DEFAULT_MOOD = "平静";
inline constexpr std::array<std::string_view, 2> VALID_MODES = {"manual", "semi"};
inline constexpr std::chrono::milliseconds TICK_INTERVAL{250};
// What one start may load. Every step publishes the whole record, and the bus's ring and every
// page's queue keep up to a hundred such events, so the lyrics are bounded in lines and in
// bytes (UTF-8, the lines, the texts of their time tags, the title and the artist together): a
// song has a few hundred lines at most, of some dozens of bytes each.
inline constexpr std::size_t MAX_LINES = 1000;
inline constexpr std::size_t MAX_TEXT_BYTES = 128 * 1024;

// One of the twelve mood words of the configuration (config::mood_keys), exactly.
bool is_valid_mood(std::string_view mood);

// Why the driver refused an operation; nothing was changed. The text is meant for the operator.
struct refusal {
    enum class kind {
        refused,   // not now, or not with these lyrics
        too_large, // a start whose lyrics exceed MAX_LINES or MAX_TEXT_BYTES
    };
    kind what = kind::refused;
    std::string text;
};
// The state after an operation, or its refusal.
using result = boost::system::result<json, refusal>;
// The value of a refused result was taken: the caller's fault (std::logic_error with the text).
[[noreturn]] void throw_exception_from_error(const refusal& r, const boost::source_location& loc);

struct timed_line {
    double time = 0.0; // seconds from the start of the song
    std::string text;
};

struct options {
    std::chrono::steady_clock::duration tick = TICK_INTERVAL;
    // Monotonic seconds; tests step a clock of their own.
    std::function<double()> clock;
};

// The time tags in the driver's form, or none when the list does not fit the lines: exactly
// one object per line, each with a time that reads as a number (a number, true or false, or a
// text holding a decimal number) and an optional text.
std::optional<std::vector<timed_line>> normalise_timed(const json& timed, std::size_t lines);

// The record before any start.
json initial_state();

class driver : public app::component, public app::manual_source {
public:
    // Publishes on the context's bus and takes the context's screen.
    explicit driver(app::context ctx, options opts = {});
    // Its events go to `publish`; it takes `screen`.
    driver(boost::asio::any_io_executor loop, std::function<void(json)> publish,
           app::screen_arbiter& screen, options opts = {});
    ~driver() override; // leaves the screen
    driver(const driver&) = delete;
    driver& operator=(const driver&) = delete;

    // The record: active, lines, index, mood, title, artist, mode, timed, playing.
    json get_state() const;
    bool active() const override;

    void add_snapshot(app::snapshot& s) const override;
    boost::asio::awaitable<void> on_stop() override;

    // Each returns the state after it; start and play may be refused.
    result start(std::vector<std::string> lines, std::string mood = std::string(DEFAULT_MOOD),
                 std::string title = "", std::string artist = "", std::string mode = "manual",
                 const json& timed = nullptr);
    json next_line();
    json prev_line();
    json goto_line(std::int64_t index);
    result play();
    json pause();
    json stop();

    // One step of the tape: true when the current line changed.
    bool step();

private:
    struct tape;
    static boost::asio::awaitable<void> tape_loop(driver* self, std::shared_ptr<tape> t);

    void publish();
    void cancel_task();
    void rebase(std::optional<double> now = std::nullopt);
    void start_task();
    void moved();
    double now() const;

    std::function<void(json)> publish_;
    app::screen_arbiter& screen_;
    options options_;
    async::task_set tasks_; // the tape task, at most one running
    async::task tape_task_;

    bool active_ = false;
    std::vector<std::string> lines_;
    std::size_t index_ = 0;
    std::string mood_ = std::string(DEFAULT_MOOD);
    std::string title_;
    std::string artist_;
    std::string mode_ = "manual";
    std::optional<std::vector<timed_line>> timed_;
    bool playing_ = false;

    double anchor_ = 0.0;
    double started_at_ = 0.0;
    std::shared_ptr<tape> task_;
};

} // namespace qd::manual_lyrics
