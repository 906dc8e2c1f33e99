#pragma once
// WebSocket connections as handlers see them, server side (accepted from a page) and client side
// (opened to a peer). One read may be in flight at a time. Writes and the close are queued in
// call order, so a second writer (a shut-down closing every socket) never overlaps a write.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <http/tls_client.hpp>
#include <http/types.hpp>

namespace qd::http {

// The server answered with an HTTP status where a WebSocket upgrade was asked for.
class status_error : public std::runtime_error {
public:
    status_error(int status, const std::string& what) : std::runtime_error(what), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

struct ws_message {
    std::string data;
    bool binary = false;
    // Read-only texts sent after `data` as parts of the same message, held rather than copied: a
    // text that many connections send (one event to every page) exists once, however many of
    // them are still sending it. Reads never fill it.
    std::vector<std::shared_ptr<const std::string>> shared = {};

    // The whole message: data, then the shared parts.
    std::string text() const;
};

// A text message written out once as the frame a server sends (whole and unmasked): its header
// and the shared text. Every connection that sends it sends these same bytes; a copy holds the
// text, never copies it.
struct ws_frame {
    ws_frame() = default;
    explicit ws_frame(std::shared_ptr<const std::string> text);

    std::shared_ptr<const std::string> payload;
    std::array<unsigned char, 10> head{};
    std::uint8_t head_size = 0;

    std::size_t size() const { return head_size + (payload ? payload->size() : 0); }
};

// How a connection ended, as far as the peer told us.
struct ws_close_info {
    int code = 0; // 0: no close frame (the connection broke or was never closed)
    std::string reason;
    bool close_frame = false; // the peer sent a close frame (possibly without a code)
    std::string error;        // what ended a connection that did not close cleanly
    bool normal() const { return code == 0 || code == 1000 || code == 1001; }
};

class websocket {
public:
    virtual ~websocket() = default;

    // Next message, or nullopt when the connection has ended (close frame, error, cancel).
    virtual boost::asio::awaitable<std::optional<ws_message>> read() = 0;
    // Sends one message; throws boost::system::system_error when the connection is gone.
    virtual boost::asio::awaitable<void> write(ws_message msg) = 0;
    // Writes each frame's text as a message, in order, after every earlier write; throws as
    // write does. A server page connection sends a run of them together, one send where it can.
    virtual boost::asio::awaitable<void> write_frames(std::vector<ws_frame> frames);
    // Hands the frame to the connection's socket at once, when nobody waits for a turn to write
    // and the socket is not full: it then leaves after what is being sent, without a task of the
    // caller's. False when it was not taken (the caller writes it later, in order). Only a server
    // page connection takes any; never blocks, never throws.
    virtual bool try_write_now(const ws_frame& frame) {
        (void)frame;
        return false;
    }
    // Sends a close frame and waits (bounded) for the peer's; never throws.
    virtual boost::asio::awaitable<void> close(int code, std::string reason) = 0;
    // Ends the connection at once, aborting pending operations; safe from the loop thread only.
    virtual void abort() = 0;

    virtual ws_close_info close_info() const = 0;
    virtual bool is_open() const = 0;
    virtual std::string remote_address() const = 0;
};

struct ws_client_options {
    std::chrono::milliseconds open_timeout{5000};
    std::optional<std::chrono::milliseconds> ping_interval; // nullopt: no keep-alive pings
    // With a ping interval: a ping every interval, and the connection ends when its pong does
    // not come within this time. Without: the link ends after two intervals without traffic.
    std::optional<std::chrono::milliseconds> ping_timeout = std::nullopt;
    std::chrono::milliseconds close_timeout{5000};
    std::size_t max_message = 4 * 1024 * 1024;
    tls_trust trust = {}; // for "wss://" (see http/tls_client.hpp)
};

// Opens a client connection to a "ws://" or "wss://" URL. Throws http::status_error when the
// server answers the upgrade with another status, boost::system::system_error (connect, TLS,
// handshake, time-out) or std::invalid_argument (a URL that is not ws(s)://host[:port]/path).
boost::asio::awaitable<std::shared_ptr<websocket>> ws_connect(std::string url,
                                                              ws_client_options options = {});

} // namespace qd::http
