#include <exception>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/cors.hpp"
#include "http/server.hpp"
#include "log.hpp"

namespace qd::http {

namespace asio = boost::asio;

namespace {
asio::io_context& the_loop() {
    static asio::io_context ctx(1);
    return ctx;
}
} // namespace

asio::io_context& loop() {
    return the_loop();
}

asio::thread_pool& workers() {
    static asio::thread_pool pool(8);
    return pool;
}

bool on_loop_thread() {
    return the_loop().get_executor().running_in_this_thread();
}

namespace {

response from_error(const http_error& e) {
    response r = response::json_body(json{{"detail", e.detail}}, e.status);
    for (const auto& [k, v] : e.headers)
        r.set_header(k, v);
    return r;
}

asio::awaitable<response> run_route(const route& r, request& req) {
    if (r.plain && r.options.on_loop)
        co_return r.plain(req);
    if (r.plain) {
        const plain_handler& h = r.plain;
        co_return co_await run_on_worker([&h, &req]() { return h(req); });
    }
    co_return co_await r.async(req);
}

} // namespace

asio::awaitable<response> dispatch(const router& routes, request req) {
    if (auto pre = cors::preflight(req))
        co_return std::move(*pre);
    response res;
    auto m = routes.find(req.method, req.path, false);
    if (m.result == router::outcome::found) {
        req.path_params = std::move(m.params);
        try {
            res = co_await run_route(*m.hit, req);
        } catch (const http_error& e) {
            res = from_error(e);
        } catch (const std::exception& e) {
            log::get("qd.http")->error("Exception in {} {}: {}", req.method, req.path, e.what());
            res = response::error(500, "Internal Server Error");
        }
    } else if (m.result == router::outcome::method_not_allowed) {
        res = response::error(405, "Method Not Allowed");
    } else {
        res = response::error(404, "Not Found");
    }
    cors::decorate(req, res);
    co_return res;
}

} // namespace qd::http
