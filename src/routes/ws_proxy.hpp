#pragma once
// The page's WebSocket "/api/ws", passed through to the selected lyric player, and the upstream
// status endpoint "/api/ws/status". Sessions, their pumps and the upstream watcher all run on
// the event loop; the live sessions are a plain list touched only there.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/router.hpp"

namespace qd::routes::ws_proxy {

using json = nlohmann::ordered_json;

inline constexpr int CLOSE_NO_UPSTREAM = 4409;
inline constexpr int CLOSE_UPSTREAM_FAILED = 1011;
inline constexpr int CLOSE_RETARGET = 1012;
// The longest close reason a close frame can carry, in bytes.
inline constexpr std::size_t MAX_CLOSE_REASON = 123;

// WebSocket "/api/ws", then GET "/api/ws/status".
http::router router();

// Follows "upstream_retarget" and closes every live session, so pages reconnect to the new
// upstream. Runs until cancelled; a failure while acting on one event is logged and the next
// event is handled.
boost::asio::awaitable<void> run_upstream_watcher();

// Closes the page socket of every live session with the code and reason, then their upstream
// connections (each given at most 2 s). Never fails because of one session.
boost::asio::awaitable<void> close_all_sessions(int code, std::string reason);

std::size_t live_sessions();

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
