#pragma once
// Routes by method and path pattern, matched in registration order. Patterns take "{name}" for
// one segment and "{name:path}" for the rest of the path, "/" included. A GET route answers HEAD
// too. A path that a route's pattern takes belongs to the routes: a method none of them has is
// refused there (405, with the methods they have), never handed on to the mount.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <http/types.hpp>
#include <http/websocket.hpp>

namespace qd::http {

// Blocking handler: runs on the worker pool.
using plain_handler = std::function<response(request&)>;
// Coroutine handler: runs on the event loop.
using async_handler = std::function<boost::asio::awaitable<response>(request)>;
// WebSocket endpoint: runs on the event loop once the upgrade is accepted.
using ws_handler = std::function<boost::asio::awaitable<void>(std::shared_ptr<websocket>, request)>;

struct route_options {
    std::size_t body_limit = 1024 * 1024; // bytes accepted in a request body
    // The handler reads the body itself, in pieces, through request::body_stream (async
    // handlers only); the server then holds no more of it than one piece.
    bool stream_body = false;
    // A plain handler that only reads values fixed at start may answer on the loop itself:
    // the hop to a worker and back costs more than the handler.
    bool on_loop = false;
    // A WebSocket endpoint that sends the same messages to many pages may have its sends run
    // on the sender threads: the loop then no longer pays every page's send in turn.
    bool offload_sends = false;
    // The largest message a page may send to a WebSocket endpoint; one larger closes it (1009).
    // 0: the server's own bound.
    std::size_t max_message = 0;
};

struct route {
    std::string method; // "GET", ...; "WS" for a WebSocket endpoint
    std::string pattern;
    plain_handler plain;
    async_handler async;
    ws_handler ws;
    route_options options;
};

class router {
public:
    void add_plain(std::string method, std::string pattern, plain_handler h, route_options o = {});
    void add_async(std::string method, std::string pattern, async_handler h, route_options o = {});
    void add_ws(std::string pattern, ws_handler h, route_options o = {});
    // Catch-all below a prefix (the front-end files), tried after every route.
    void mount(std::string prefix, async_handler h);
    // Appends every route of another group, keeping its order.
    void include(const router& other);

    enum class outcome { found, method_not_allowed, not_found };
    struct match {
        outcome result = outcome::not_found;
        const route* hit = nullptr;
        std::map<std::string, std::string> params;
        std::string allow; // method_not_allowed: the path's methods, for the Allow header
    };
    // For "WS" pass websocket=true: only WebSocket routes match then.
    match find(const std::string& method, const std::string& path, bool websocket) const;

private:
    // The methods of every route that takes the path, in registration order ("GET, HEAD, PUT").
    std::string methods_of(const std::string& path) const;

    std::vector<route> routes_;
    std::vector<route> mount_routes_;
};

// Matches one pattern against a decoded path; fills params on success.
bool match_pattern(const std::string& pattern, const std::string& path,
                   std::map<std::string, std::string>& params);

} // namespace qd::http
