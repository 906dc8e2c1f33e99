#pragma once
// The client of the cloud relay: its state record, the relay message cache and the epoch table,
// the link supervisor with its screen session, the chunked transfer and the pairing operations,
// all owned by the event loop; the configuration is read and written on workers. It is the relay
// seat of the screen arbiter. The pairing secret never enters the record, an event or a log line.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <app/component.hpp>
#include <app/context.hpp>
#include <app/screen.hpp>
#include <async.hpp>
#include <http/client.hpp>
#include <remote_lyrics_messages.hpp>
#include <remote_lyrics_sync.hpp>

namespace qd::http {
class websocket;
}

namespace qd::remote_lyrics {

using json = nlohmann::ordered_json;

// The timings of the link; the service runs with these defaults, tests with short ones.
struct options {
    std::chrono::milliseconds reconnect_min{2000};
    std::chrono::milliseconds reconnect_max{30000};
    std::chrono::milliseconds transfer_ttl{30000};
    std::chrono::milliseconds http_timeout{10000};
    std::chrono::milliseconds open_timeout{10000};
    std::chrono::milliseconds ping_interval{20000};
    std::chrono::milliseconds ping_timeout{30000};
    std::chrono::milliseconds close_timeout{5000};
};

// The state record, fields in their order.
struct remote_state {
    bool enabled = false;
    std::string code;
    std::string role = "owner";
    std::int64_t screens = 0;
    bool screen_online = false;
    bool pusher_online = false;
    bool has_full_sync = false;
    bool active = false;
    bool player_yielding = true;
    std::string error;
    std::optional<json> relay_caps; // absent until a welcome brings capabilities

    json to_json() const;
};

class client : public app::component, public app::screen_source {
public:
    explicit client(app::context ctx, options opts = {});
    // Leaves the screen. Its tasks have ended by then (on_finish awaited, or the loop's cancelled
    // tasks run to their end).
    ~client() override;

    // A copy of the state record (never a message, never the secret).
    json get_state() const;
    // Asks the screen arbiter to decide again; also before the start.
    void evaluate();

    // The relay seat of the screen: ready when enabled, linked, its pusher online and full
    // lyrics held; a take-over replays the cached messages.
    bool claims_screen() const override;
    void take_verdict(bool owns, bool player_yields) override;

    // Takes the relay settings from a configuration document (loads one when it is not an
    // object, or empty), re-evaluates, publishes, and wakes the supervisor when they changed.
    void configure(const json& cfg);
    // Decides on play-state changes from now on; creates the supervisor once.
    void start();
    // Cancels the supervisor without waiting, and wakes it.
    void stop();

    // Pairing operations of the settings page (their file work runs on a worker).
    // False as viewer (the error is set and published).
    boost::asio::awaitable<bool> request_refresh_code();
    // False with the prompt text when the code is not six digits.
    boost::asio::awaitable<std::pair<bool, std::string>> join_code(std::string code);
    boost::asio::awaitable<bool> become_owner();

    app::start_slot slot() const override { return app::start_slot::relay; }
    void add_snapshot(app::snapshot& s) const override;
    void on_start() override;
    boost::asio::awaitable<void> on_config(json cfg) override;
    boost::asio::awaitable<void> on_stop() override;
    boost::asio::awaitable<void> on_finish() override;

private:
    struct settings;    // the relay section of one configuration load
    struct inbox;       // frames of the open session
    struct owner_pair;  // the pair an owner connects with, and the relay base it belongs to
    struct attempt_end; // how one attempt of the supervisor ended
    struct own_writes;  // what the echoes of the client's own writes will say

    // State record and events.
    void publish_state(const relay_message* msg = nullptr);
    void publish(json event);
    void clear_cache(); // the cache and has_full_sync together
    std::shared_ptr<const relay_message> cached(const std::string& type) const;

    // Control events and relay messages.
    boost::asio::awaitable<void> handle_control(const json& payload);
    void handle_relay_message(relay_message msg);
    void forward(const relay_message& msg);
    // The secrets known to the client (the link's, the configured one, the last pair seen), taken
    // out of what the relay sends before anything of it is stored, shown or logged: a message
    // becomes a relay_message (cleaned and written anew) as it enters.
    std::vector<std::string> secrets() const;
    std::string scrub(std::string text) const;

    // Chunked transfer and uplink.
    void handle_sync_envelope(const json& payload);
    void apply(sync_receiver::outcome out);
    void reset_transfer(std::string_view reason);
    void arm_transfer_timer();
    void send_uplink(const json& msg);

    // Supervisor and screen session.
    boost::asio::awaitable<void> supervisor();
    // One attempt: the settings, the claim of an owner, a screen session. `secret` is the one
    // the link was made with, taken out of what the attempt's failure says.
    boost::asio::awaitable<attempt_end> attempt(std::string& secret);
    boost::asio::awaitable<attempt_end> screen_session(std::string url);
    boost::asio::awaitable<attempt_end> serve_link(std::shared_ptr<http::websocket> ws,
                                                   std::shared_ptr<inbox> box);
    static boost::asio::awaitable<void> read_frames(std::shared_ptr<http::websocket> ws,
                                                    std::shared_ptr<inbox> box);
    boost::asio::awaitable<void> wait_wake();
    boost::asio::awaitable<void> wait_external_wake(std::chrono::milliseconds limit);
    void wake(bool external = true);

    // Pairing and configuration.
    boost::asio::awaitable<settings> read_settings();
    boost::asio::awaitable<std::optional<owner_pair>> ensure_code();
    boost::asio::awaitable<void> clear_code(std::string reason);
    boost::asio::awaitable<void> do_refresh(std::string code, std::string secret);
    // Writes remote.<key> values in order; remembers what the echoes of these writes will say.
    // (Callers name the list: GCC 12 destroys some temporaries of a co_await expression twice.)
    boost::asio::awaitable<void> write_remote(std::vector<std::pair<std::string, std::string>> kv);
    std::string server_base(const settings& s) const;
    // The relay base a stored pair was issued by; learns a pair on first sight.
    std::string issuer_of(const std::string& secret, const std::string& recorded,
                          const std::string& current);
    // Records the issuer of a pair first seen without one beside its secret in the file.
    boost::asio::awaitable<void> record_issuer(std::string secret, std::string issuer);
    http::fetch_request pairing_request(std::string url) const;

    app::context ctx_;
    options opts_;

    remote_state state_;
    std::map<std::string, std::shared_ptr<const relay_message>> cache_;
    epoch_table epochs_;
    std::optional<std::array<std::string, 5>> relevant_sig_;
    std::shared_ptr<own_writes> own_writes_; // shared with the worker that writes
    // The last pair seen: its secret and the relay base it belongs to.
    std::optional<std::pair<std::string, std::string>> known_pair_;

    sync_receiver sync_;
    boost::asio::steady_timer transfer_timer_;
    std::optional<sync_receiver::clock::time_point> armed_deadline_;
    std::shared_ptr<http::websocket> ws_;
    std::shared_ptr<inbox> inbox_;
    std::string link_secret_; // the secret the open link was made with
    async::notification wake_signal_;
    bool wake_any_ = false;
    bool wake_external_ = false;
    bool supervisor_ran_ = false;
    bool started_ = false;
    bool ever_started_ = false;
    // The supervisor, refreshes, the open link's frame reader, uplink sends and closes.
    async::task_set tasks_;
    async::task supervisor_task_;
};

} // namespace qd::remote_lyrics
