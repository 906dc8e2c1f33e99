#pragma once
// Internal to src/http: hands an upgraded server connection over to the WebSocket layer.

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/websocket.hpp"

namespace qd::http::detail {

// Accepts the upgrade on `sock`; throws on a failed handshake. With `offload_sends` the
// connection's writes are sent by the sender threads (see detail_offload.hpp).
boost::asio::awaitable<std::shared_ptr<websocket>>
accept_websocket(boost::asio::ip::tcp::socket sock,
                 boost::beast::http::request<boost::beast::http::string_body> req,
                 bool offload_sends = false);

} // namespace qd::http::detail
