#pragma once
// The USB serial lyric receiver: its state record and log ring, what each line of the device
// does to them, its sessions and screen ownership, and the reader thread "receiver-serial" that
// owns the port. The record, the ring and the settings are shared by the reader thread and the
// event loop under one re-entrant lock; events always reach the bus in the order they were made.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "platform/serial_port.hpp"

namespace qd::serial_receiver {

using json = nlohmann::ordered_json;

inline constexpr std::int64_t DEFAULT_BAUDRATE = 115200;
inline constexpr std::size_t LOG_BUFFER_SIZE = 300;
inline constexpr std::size_t READ_SIZE = 4096;
inline constexpr const char* DEFAULT_MOOD = "平静";
// The port keywords of the automatic choice, in the order they are tried.
inline constexpr std::array<std::string_view, 7> PORT_KEYWORDS = {"usb",  "serial", "cdc",  "uart",
                                                                  "slab", "ch340",  "cp210"};

// The refusal of a session while manual lyrics hold the screen (both receivers use it).
inline constexpr const char* MANUAL_LYRICS_ACTIVE = "手动歌词正在投屏，请先停止手动模式";
class session_refused : public std::invalid_argument {
public:
    session_refused() : std::invalid_argument(MANUAL_LYRICS_ACTIVE) {}
};

// The twelve mood words, in their fixed order.
const std::vector<std::string>& valid_moods();
// The mood when it is one of them, else the default mood.
std::string known_mood_or_default(const json& mood);

// The record at start: fourteen fields; "artist" joins after "mood" with the first title line
// that names one.
json initial_state();

// One operator log entry {ts, dir, text}, stamped now.
json make_log_entry(std::string_view dir, std::string_view text);

// The last LOG_BUFFER_SIZE entries, oldest first. No lock of its own.
class log_ring {
public:
    void push(json entry);
    json to_json() const; // a new array; the entries are copies
    std::size_t size() const { return entries_.size(); }

private:
    std::deque<json> entries_;
};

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

class receiver {
public:
    explicit receiver(app::context ctx, options o = {});
    ~receiver(); // stops the reader and waits for it
    receiver(const receiver&) = delete;
    receiver& operator=(const receiver&) = delete;

    // ---- state and log (any thread) ----
    json get_state() const;
    json get_logs() const;

    // ---- the line protocol (the reader thread; one line at a time, in arrival order) ----
    // One decoded line without its line feed. Never fails for what the line holds.
    void handle_line(std::string_view line);

    // ---- sessions and screen ownership (any thread) ----
    // Decides again whether this receiver holds the screen; logs, publishes and lets the relay
    // decide again when that flipped.
    void evaluate();
    // The operator's session; throws session_refused while manual lyrics hold the screen.
    json activate();
    // Ends any session and leaves the screen.
    json deactivate();
    // A mood outside the twelve words becomes the default mood.
    json set_mood(const json& mood);

    // ---- port and reader (the loop unless said otherwise) ----
    // The serial ports present: [{device, description, hwid}]. Any thread.
    json list_devices() const;
    // Takes the receiver settings and the mood from a whole configuration document; copes with
    // any stored value. Takes effect at the next open of a port.
    void configure(const json& cfg);
    // Events go to the loop from now on; registers the evaluation with the play state; starts
    // the reader thread unless one runs.
    void start();
    // Ends the reader thread, waiting for it at most stop_wait_s.
    void stop();
    // Closes the open port so that the reader connects again after its pause.
    json request_disconnect();
    // The test that says whether a peer receiver holds the screen; empty for none.
    void set_yield_to_peer(std::function<bool()> peer);

private:
    struct pick {
        std::string path;
        bool automatic = false;
    };

    void publish_locked(json event);
    void log(std::string_view dir, std::string_view text);
    void publish_state(bool force = false);
    bool manual_active() const;
    void relay_evaluate();
    std::optional<json> read_cfg(std::string_view dotted);
    double now() const { return opt_.clock(); }

    void handle_lyric(std::string_view text);
    void handle_event(const std::string& name, const std::string& param);
    void handle_status(std::string_view payload);
    void end_auto_session(std::string_view why);
    void maybe_auto_session();

    void reader_loop();
    void reader_pass();
    void serve_port(const std::string& path, const platform::serial_port::port_ptr& handle,
                    std::int64_t baud);
    void release_port(const std::string& path, const platform::serial_port::port_ptr& handle);
    std::optional<pick> pick_port();
    void send(std::string_view command);
    bool stopping() const;
    bool enabled() const;
    // Waits on the stop flag; true when stopping.
    bool pause(double seconds);
    bool port_open() const;

    app::context ctx_;
    options opt_;

    // Guards the record, the ring, the last published record, the settings, the peer test and
    // whether events go to the loop. Events are handed over while it is held, so the bus gets
    // them in the order in which the record changed.
    mutable std::recursive_mutex mu_;
    json state_ = initial_state();
    log_ring logs_;
    json last_published_ = json::object();
    bool to_loop_ = false;
    bool enabled_ = true;
    std::string configured_port_ = "auto";
    std::int64_t configured_baud_ = DEFAULT_BAUDRATE;
    std::function<bool()> yield_to_peer_;

    // The reader thread's own (handle_line runs there).
    double last_frame_at_ = 0.0;
    std::string last_lyric_;
    double last_lyric_at_ = 0.0;
    bool expect_title_ = false;
    std::map<std::string, double> port_cooldown_;

    // The open port: the reader sets it; stop and request_disconnect close it from the loop.
    mutable std::mutex port_mu_;
    platform::serial_port::port_ptr serial_port_;

    mutable std::mutex thread_mu_;
    std::condition_variable thread_cv_;
    bool stop_flag_ = false;
    bool thread_running_ = false;
    std::thread thread_;
};

} // namespace qd::serial_receiver
