#pragma once
// The USB serial lyric receiver: its state record and log ring, what each line of the device
// does to them, its sessions, and the reader task "receiver-serial" that chooses, opens and reads
// the port. Everything runs on the event loop: the port is waited on there by Asio (a pty or a
// USB adapter alike); only the port listing and the open go to a worker and come back as values.
// The receiver is the serial seat of the screen arbiter.

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <app/context.hpp>
#include <async.hpp>
#include <platform/serial_port.hpp>

namespace qd::serial_receiver {

using json = nlohmann::ordered_json;

inline constexpr std::int64_t DEFAULT_BAUDRATE = 115200;
inline constexpr std::size_t LOG_BUFFER_SIZE = 300;
inline constexpr std::size_t READ_SIZE = 4096;
inline constexpr const char* DEFAULT_MOOD = "平静";
// The port keywords of the automatic choice, in the order they are tried.
inline constexpr std::array<std::string_view, 7> PORT_KEYWORDS = {"usb",  "serial", "cdc",  "uart",
                                                                  "slab", "ch340",  "cp210"};

// Why a receiver operation was refused; nothing changed then. The routes turn it into the answer.
// (No refusal is 0: that is what an outcome that holds a record gives for its error.)
enum class refusal {
    manual_lyrics_active = 1, // a session while manual lyrics hold the screen (both receivers)
    bluetooth_unavailable,    // a Bluetooth operation where the Bluetooth receiver cannot run
};
inline constexpr const char* MANUAL_LYRICS_ACTIVE = "手动歌词正在投屏，请先停止手动模式";
inline constexpr const char* BLUETOOTH_UNSUPPORTED = "本机不支持板载蓝牙接收";
std::string_view text_of(refusal r);

// A receiver's record after an operation, or why it was refused.
using outcome = boost::system::result<json, refusal>;
inline outcome done(json state) {
    return outcome(boost::system::in_place_value, std::move(state));
}
inline outcome refused(refusal why) {
    return outcome(boost::system::in_place_error, why);
}

// The twelve mood words, in their fixed order.
const std::vector<std::string>& valid_moods();
// The mood when it is one of them, else the default mood.
std::string known_mood_or_default(const json& mood);

// The record at start: fourteen fields; "artist" joins after "mood" with the first title line
// that names one.
json initial_state();

// One operator log entry {ts, dir, text}, stamped now.
json make_log_entry(std::string_view dir, std::string_view text);

// The last LOG_BUFFER_SIZE entries, oldest first.
class log_ring {
public:
    void push(json entry);
    json to_json() const; // a new array; the entries are copies
    std::size_t size() const { return entries_.size(); }

private:
    std::deque<json> entries_;
};

// The serial ports below `sysfs_root`: [{device, description, hwid}]. Reads sysfs: a worker's
// job.
json list_devices(const std::filesystem::path& sysfs_root);

struct options {
    double read_timeout_s = 0.5;
    double status_interval_s = 2.0;
    double handshake_timeout_s = 5.0;
    double link_timeout_s = 15.0;
    double port_retry_s = 30.0;
    double reconnect_delay_s = 3.0;
    double dedupe_window_s = 1.0;
    double stop_wait_s = 2.0;
    // The monotonic clock in seconds.
    std::function<double()> clock = player_state::steady_seconds;
    // Where the serial adapters are listed.
    std::filesystem::path sysfs_root = platform::serial_port::sysfs_root();
};

class receiver : public app::screen_source {
public:
    explicit receiver(app::context ctx, options o = {});
    // Leaves the screen. The reader task has ended by then: stop() was awaited, or the loop's
    // cancelled tasks were run to their end (the application does that).
    ~receiver() override;
    receiver(const receiver&) = delete;
    receiver& operator=(const receiver&) = delete;

    // ---- state and log ----
    json get_state() const;
    json get_logs() const;

    // ---- the line protocol (one line at a time, in arrival order) ----
    // One decoded line without its line feed. Never fails for what the line holds.
    void handle_line(std::string_view line);

    // ---- sessions ----
    // Asks the screen arbiter to decide again.
    void evaluate();
    // The operator's session; refused while manual lyrics hold the screen.
    outcome activate();
    // Ends any session and leaves the screen; the screen is decided again.
    json deactivate();
    // A mood outside the twelve words becomes the default mood.
    json set_mood(const json& mood);

    // ---- port and reader ----
    // The serial ports present (list_devices over the configured sysfs root); any thread.
    json list_devices() const;
    // Takes the receiver settings and the mood from a whole configuration document; copes with
    // any stored value. Takes effect at the next open of a port.
    void configure(const json& cfg);
    // Decides on play-state changes from now on; starts the reader task unless one runs.
    void start();
    // Ends the reader task, waiting for its clean-up at most stop_wait_s.
    boost::asio::awaitable<void> stop();
    // Closes the open port so that the reader connects again after its pause.
    json request_disconnect();

    // ---- the serial seat of the screen ----
    bool claims_screen() const override;
    void take_verdict(bool owns, bool player_yields) override;
    void end_session() override;

private:
    struct pick {
        std::string path;
        bool automatic = false;
    };

    void publish(json event);
    void log(std::string_view dir, std::string_view text);
    void publish_state(bool force = false);
    bool manual_active() const;
    std::optional<json> read_cfg(std::string_view dotted);
    bool cfg_read_failed_ = false; // the last read of a setting failed (it was logged)
    double now() const { return opt_.clock(); }

    void handle_lyric(std::string_view text);
    void handle_event(const std::string& name, const std::string& param);
    void handle_status(std::string_view payload);
    void end_auto_session(std::string_view why);
    void maybe_auto_session();

    // The reader task and its steps.
    boost::asio::awaitable<void> read_ports();
    boost::asio::awaitable<void> attempt();
    boost::asio::awaitable<void> serve_port(std::string path, int fd, std::int64_t baud);
    boost::asio::awaitable<void> talk();
    boost::asio::awaitable<std::optional<pick>> pick_port();
    boost::asio::awaitable<void> send(std::string_view command);
    boost::asio::awaitable<void> pause(double seconds);
    void release_port(const std::string& path);

    app::context ctx_;
    options opt_;

    json state_ = initial_state();
    log_ring logs_;
    json last_published_ = json::object();
    bool enabled_ = true;
    std::string configured_port_ = "auto";
    std::int64_t configured_baud_ = DEFAULT_BAUDRATE;

    double last_frame_at_ = 0.0;
    std::string last_lyric_;
    double last_lyric_at_ = 0.0;
    bool expect_title_ = false;
    std::map<std::string, double> port_cooldown_;

    // The open port while the reader serves one.
    std::optional<boost::asio::posix::stream_descriptor> port_;
    bool port_open_ = false;
    async::task task_;
};

} // namespace qd::serial_receiver
