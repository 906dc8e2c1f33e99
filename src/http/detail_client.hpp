#pragma once
// Internal to src/http: the connection steps that client requests and client WebSockets share.
// TLS itself stays in client.cpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <http/websocket.hpp>

namespace qd::http::detail {

struct client_url {
    bool tls = false;
    std::string host; // without brackets
    std::uint16_t port = 0;
    std::string host_header;
    std::string target; // path and query
};

// Throws std::invalid_argument for a URL of another scheme, without a host or with a port
// beyond 65535.
client_url parse_client_url(const std::string& url, std::string_view plain,
                            std::string_view secure);

// Resolves and connects, each step within `timeout`; no delay, closed on exec.
boost::asio::awaitable<boost::beast::tcp_stream> connect_tcp(const client_url& url,
                                                             std::chrono::milliseconds timeout);

// A client WebSocket over TLS to a "wss://" URL.
boost::asio::awaitable<std::shared_ptr<websocket>> tls_ws_connect(const client_url& url,
                                                                  const ws_client_options& options);

} // namespace qd::http::detail
