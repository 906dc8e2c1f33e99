#pragma once
// The on-board Bluetooth receiver: the media player of the phone connected to this computer's
// Bluetooth stack, watched over the system bus, whose track titles become a song title and lyric
// lines, with its state record, log ring and receiver sessions; it is the Bluetooth seat of the
// screen arbiter, first before the serial receiver. Everything runs on the event loop: the bus
// watcher is one loop task, with no thread of its own, and the record has no lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <app/context.hpp>
#include <async.hpp>
#include <platform/dbus.hpp>
#include <receiver_hub.hpp>

namespace qd::bluetooth_receiver {

using json = nlohmann::ordered_json;

inline constexpr double DEDUPE_WINDOW_S = 1.0;
inline constexpr std::size_t LOG_BUFFER_SIZE = 300;
// The longest track Title, Artist or Album and device Alias taken, in UTF-8 bytes, as for a line
// of the serial receiver: a title is a lyric line, shown, logged and sent to every page. A longer
// one is cut at a character, with a note in the log.
inline constexpr std::size_t MAX_TRACK_TEXT_BYTES = 1024;

// A raw track Title without its trailing " #<digits>" and without white space at both ends.
std::string clean_title(const json& raw);
// "playing" -> "play", "paused" -> "suspend", "stopped" -> "stop"; nullopt for anything else.
std::optional<std::string> status_to_stream(std::string_view status);

struct options {
    // The watcher's pause while switched off and after a failed watch; four times it while the
    // bus library is missing and after a failed connection.
    std::chrono::milliseconds reconnect_delay{3000};
    std::chrono::milliseconds discover_interval{2000}; // between two walks of the object tree
    double dedupe_window_s = DEDUPE_WINDOW_S;
    std::string bus_address;       // empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS)
    bool bus_library = true;       // false: behaves as if the bus library could not be opened
    std::function<double()> clock; // monotonic seconds; empty: the steady clock
};

// The state record (sixteen fields in this order when shown).
struct record {
    bool available = false;
    bool connected = false;
    std::string port;
    std::int64_t bt = 0, avrcp = 0, ble = 0, auth = 0;
    std::string stream = "idle";
    std::int64_t seq = 0;
    std::string session;
    bool active = false;
    bool player_yielding = true;
    std::string lyric, title, artist;
    std::string mood = "平静";

    bool operator==(const record&) const = default;
};
json to_json(const record& r);

class receiver : public receiver_hub::bluetooth_source, public app::screen_source {
public:
    explicit receiver(app::context ctx, options o = {});
    // Leaves the screen. The watcher has ended by then (the application runs its cancelled
    // tasks to their end).
    ~receiver() override;
    receiver(const receiver&) = delete;
    receiver& operator=(const receiver&) = delete;

    // A copy of the record.
    json get_state() const override;
    record state() const;
    // Whether this receiver owns the screen.
    bool active() const;
    // The log ring, oldest first.
    json get_logs() const override;

    // The settings: `bluetooth.enabled` and `mood.selection`. Switching off while the bus is
    // connected detaches the players at once.
    void configure(const json& cfg) override;
    // Decides on play-state changes from now on and starts the bus watcher unless it runs.
    // Returns at once.
    void start() override;
    // Ends the bus watcher; returns at once, its clean-up follows on the loop.
    void stop() override;

    // Asks the screen arbiter to decide again.
    void evaluate();
    // Opens a manual session; refused while manual lyrics hold the screen.
    receiver_hub::outcome activate() override;
    // Ends the session and leaves the screen; the screen is decided again.
    json deactivate() override;
    json set_mood(const std::string& mood);
    json request_disconnect();
    json list_devices() const;

    // What the bus watcher hands on: one Track mapping of plain values, one Status text.
    void handle_track(const json& track);
    void handle_status(const std::string& status);

    // The Bluetooth seat of the screen.
    bool claims_screen() const override;
    void take_verdict(bool owns, bool player_yields) override;
    void end_session() override;

private:
    struct stop_event;

    template <class F> void update(F&& f) { f(state_); }
    void publish(json event);
    void log(const std::string& text);
    void publish_state(bool force = false);
    bool manual_active() const;
    json read_cfg(std::string_view dotted);
    bool cfg_read_failed_ = false; // the last read of a setting failed (it was logged)
    void handle_lyric(const std::string& raw);
    void maybe_auto_session();

    boost::asio::awaitable<void> wait_stop(std::shared_ptr<stop_event> stop,
                                           std::chrono::milliseconds d);
    boost::asio::awaitable<void> run(std::shared_ptr<stop_event> stop);
    boost::asio::awaitable<void> watch(std::shared_ptr<stop_event> stop,
                                       std::shared_ptr<platform::dbus::connection> bus);
    boost::asio::awaitable<std::set<std::string>>
    discover_players(std::shared_ptr<platform::dbus::connection> bus);
    boost::asio::awaitable<void> attach_player(std::shared_ptr<platform::dbus::connection> bus,
                                               std::string path);
    void on_changed(const json& args);
    void detach_player(const std::string& path);
    void clean_up(const std::shared_ptr<platform::dbus::connection>& bus);

    app::context ctx_;
    options opts_;

    record state_;
    std::deque<json> logs_;
    std::optional<record> last_published_;
    std::optional<std::tuple<std::string, std::string, std::int64_t>> fingerprint_;
    bool expect_title_ = false;
    std::string last_lyric_;
    double last_lyric_at_ = 0.0;

    async::task task_;
    std::shared_ptr<stop_event> stop_event_;
    bool enabled_ = true;
    bool available_ = true; // the availability latch
    std::set<std::string> players_;
    std::map<std::string, platform::dbus::subscription> subscriptions_;
};

// Makes the receiver, or tells why it cannot run here (QD_BLUETOOTH_UNAVAILABLE=1 in the
// environment).
receiver_hub::bluetooth_load make(app::context ctx, options o = {});
// What the receiver hub loads on first use: make() with these options.
receiver_hub::bluetooth_loader loader(options o = {});

} // namespace qd::bluetooth_receiver
