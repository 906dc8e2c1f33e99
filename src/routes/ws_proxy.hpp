#pragma once
// The page's WebSocket "/api/ws", passed through to the selected lyric player, and the upstream
// status endpoint "/api/ws/status". Sessions, their pumps and the upstream watcher all run on
// the event loop; the live sessions are a plain list touched only there.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <app/component.hpp>
#include <app/context.hpp>
#include <async.hpp>
#include <http/router.hpp>
#include <http/websocket.hpp>

namespace qd::discovery {
class discovery_service;
}

namespace qd::routes::ws_proxy {

using json = nlohmann::ordered_json;

inline constexpr int CLOSE_NO_UPSTREAM = 4409;
inline constexpr int CLOSE_UPSTREAM_FAILED = 1011;
inline constexpr int CLOSE_RETARGET = 1012;
// The longest close reason a close frame can carry, in bytes.
inline constexpr std::size_t MAX_CLOSE_REASON = 123;

struct options {
    // The page's link to the player: open limit, keep-alive pings, close limit, message size.
    http::ws_client_options upstream{.open_timeout = std::chrono::seconds(5),
                                     .ping_interval = std::chrono::seconds(20),
                                     .close_timeout = std::chrono::seconds(5),
                                     .max_message = 4 * 1024 * 1024};
    // How long a retarget waits for each upstream to close.
    std::chrono::milliseconds retarget_close_limit{2000};
    // The status endpoint's reachability probe.
    std::chrono::milliseconds probe_limit{1000};
};

// WebSocket "/api/ws" and GET "/api/ws/status", and the upstream watcher.
class component : public app::component {
public:
    component(app::context ctx, discovery::discovery_service& discovery, options o = {});
    ~component() override;

    void add_routes(http::router& r) override;
    app::start_slot slot() const override { return app::start_slot::upstream_watcher; }
    void on_start() override; // the upstream watcher task
    // Ends the closes still under way and waits for them.
    boost::asio::awaitable<void> on_finish() override;

    // Follows "upstream_retarget" and closes every live session, so pages reconnect to the new
    // upstream. Runs until cancelled; a failure while acting on one event is logged and the
    // next event is handled.
    boost::asio::awaitable<void> run_upstream_watcher();
    // Closes the page socket of every live session with the code and reason, then their
    // upstream connections (each given a bounded time). Never fails because of one session.
    boost::asio::awaitable<void> close_all_sessions(int code, std::string reason);
    std::size_t live_sessions() const;

    struct session;

private:
    boost::asio::awaitable<void> proxy_session(std::shared_ptr<http::websocket> browser);
    boost::asio::awaitable<void> run_session(std::shared_ptr<session> s);
    boost::asio::awaitable<void> browser_to_upstream(std::shared_ptr<session> s);
    boost::asio::awaitable<void> upstream_to_browser(std::shared_ptr<session> s);
    // Passes the player's messages to the page until the player's side ends (""), or the page's
    // socket takes one no more (what failed).
    boost::asio::awaitable<std::string> pass_upstream(std::shared_ptr<session> s);
    // Closes a socket after what is queued on it, without waiting for the close; the component
    // owns the close until it ends.
    void close_soon(std::shared_ptr<http::websocket> ws, int code, std::string reason);
    boost::asio::awaitable<void> on_retarget(json event);
    boost::asio::awaitable<bool> is_this_service(const std::string& url);
    boost::asio::awaitable<http::response> ws_status();
    void publish_status(std::string state, std::string detail);

    app::context ctx_;
    discovery::discovery_service& discovery_;
    options options_;
    std::vector<std::shared_ptr<session>> active_; // the loop thread only
    async::task_set closing_;                      // the closes that nobody waits for
};

json ws_status_event(std::string state, std::string detail = "");

// The text cut after the last whole UTF-8 character within MAX_CLOSE_REASON bytes.
std::string cut_close_reason(std::string_view text);

// Host and port that the status endpoint probes for an upstream URL, or why it cannot.
struct probe_target {
    std::string host;
    int port = 0;
};
std::variant<probe_target, std::string> probe_target_of(const std::string& url);

} // namespace qd::routes::ws_proxy
