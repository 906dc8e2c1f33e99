#pragma once
// The HTTP/WebSocket listener: keep-alive sessions, the cross-origin layer, plain handlers on a
// worker pool, one access line per request on the logger "qd.http". Runs on the loop it is given;
// the loop and the pool belong to the caller and outlive the server.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <http/router.hpp>

namespace qd::http {

// The guards of accepted WebSocket connections.
struct ws_server_options {
    // With no traffic for half of this the page is pinged; with none for all of it, closed.
    std::chrono::milliseconds idle_timeout{60000};
    // A close handshake the page does not complete within this ends the connection.
    std::chrono::milliseconds close_timeout{5000};
    std::size_t max_message = 16 * 1024 * 1024;
};

// The guards of a request body that its route reads in pieces (an upload). Such a body may be
// large, so it has no overall time limit; instead it ends, connection and all, when no byte of
// it arrives for `idle`, or when it falls behind a floor: each byte received buys 1/min_rate s
// of waiting on top of `grace`, so that only a client that keeps sending keeps its connection.
// Time the server spends elsewhere (on the disk) is not counted against the client.
struct streamed_body_options {
    std::chrono::milliseconds idle{30000};
    std::uint64_t min_rate = 32 * 1024; // bytes per second; 0: no floor
    std::chrono::milliseconds grace{60000};
};

struct server_options {
    std::string host = "0.0.0.0";
    int port = 8090;
    // A keep-alive connection that sends no request for this long is closed.
    std::chrono::milliseconds idle_timeout{75000};
    // One request body (after its header) may take this long to arrive.
    std::chrono::milliseconds body_timeout{300000};
    // An answer (its header and body; a WebSocket is not one) that the client takes no byte of
    // for this long is given up and the connection closed: a client that reads nothing holds
    // neither its connection nor its answer. Each byte taken buys the time anew, so a long
    // download that keeps reading is never cut. A minute, since a browser's paused video stops
    // reading once its buffer is full and, finding its connection gone when it plays on, asks
    // again for the byte range it lacks; a client that has stopped for good is let go soon.
    std::chrono::milliseconds write_idle_timeout{60000};
    streamed_body_options streamed_body{};
    std::size_t header_limit = 64 * 1024; // bytes of the request line and headers
    // Open connections (WebSockets among them) at most. At the cap the connection that has waited
    // longest for a request is closed to make room; only when every one is busy do new ones wait
    // in the backlog. Idle connections by the thousand then never keep a new client out.
    std::size_t max_connections = 1000;
    // An accept that fails for want of descriptors or memory is tried again after this pause; its
    // failures are logged once per log interval.
    std::chrono::milliseconds accept_backoff{100};
    std::chrono::milliseconds accept_log_interval{10000};
    // After a refusal the server reads and drops what the client still sends for at most this
    // long before it closes, so that the client reads the answer instead of a reset.
    std::chrono::milliseconds close_linger{2000};
    // After stop(), connections still open this long are closed, whatever they are doing.
    std::chrono::milliseconds drain_timeout{5000};
    ws_server_options websocket{};
};

// Answers one request through the router and the cross-origin layer (no I/O of its own); plain
// handlers run on `workers`.
boost::asio::awaitable<response> dispatch(const router& routes, request req,
                                          boost::asio::thread_pool& workers);
// The same for a request whose route has been looked up already.
boost::asio::awaitable<response> dispatch_found(router::match found, request req,
                                                boost::asio::thread_pool& workers);

class server {
public:
    server(boost::asio::io_context& loop, boost::asio::thread_pool& workers, router routes,
           server_options options = {});
    ~server();
    // Binds and accepts; throws boost::system::system_error when the port cannot be listened on.
    void listen();
    // The port really bound (after listen; differs from options.port for port 0).
    int bound_port() const;
    // Stops accepting, closes idle connections and WebSockets (code 1012); requests in flight
    // finish and their connections close after the answer.
    void stop();
    // Completes once every connection has ended (after stop()), or once those left after
    // options.drain_timeout have been closed (a handler busy on a worker may still run then).
    boost::asio::awaitable<void> drained();

    struct impl;

private:
    std::shared_ptr<impl> impl_;
};

} // namespace qd::http
