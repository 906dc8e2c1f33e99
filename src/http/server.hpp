#pragma once
// The HTTP/WebSocket listener: keep-alive sessions, the cross-origin layer, the worker pool for
// plain handlers, one access line per request on the logger "qd.http".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"

namespace qd::http {

struct server_options {
    std::string host = "0.0.0.0";
    int port = 8090;
    std::size_t workers = 8; // worker pool size for plain handlers
};

// The event loop and the worker pool of the process; set up by the server's run().
boost::asio::io_context& loop();
boost::asio::thread_pool& workers();
bool on_loop_thread();

// Answers one request through the router and the cross-origin layer (no I/O of its own).
boost::asio::awaitable<response> dispatch(const router& routes, request req);

// Runs a blocking function on the worker pool and resumes on the loop with its result.
template <class F> auto run_on_worker(F f) -> boost::asio::awaitable<decltype(f())>;

class server {
public:
    server(router routes, server_options options);
    ~server();
    // Binds and accepts; throws boost::system::system_error when the port cannot be listened on.
    void listen();
    // The port really bound (after listen; differs from options.port for port 0).
    int bound_port() const;
    // Stops accepting, closes idle connections and WebSockets (code 1012); requests in flight
    // finish and their connections close after the answer.
    void stop();
    // Completes once every connection has ended (after stop()).
    boost::asio::awaitable<void> drained();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace qd::http

#include "http/server_inl.hpp"
