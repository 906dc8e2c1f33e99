#pragma once
// Internal to src/http: hands an upgraded server connection over to the WebSocket layer.

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <http/server.hpp>
#include <http/websocket.hpp>

namespace qd::http::detail {

class sender_pool;

// Accepts the upgrade on `sock`; throws on a failed handshake. With `senders` the connection's
// writes are sent by those sender threads (see detail_offload.hpp).
boost::asio::awaitable<std::shared_ptr<websocket>>
accept_websocket(boost::asio::ip::tcp::socket sock,
                 boost::beast::http::request<boost::beast::http::string_body> req,
                 const ws_server_options& options, std::shared_ptr<sender_pool> senders = {});

} // namespace qd::http::detail
