#include <cerrno>
#include <exception>
#include <system_error>

#include <boost/asio/thread_pool.hpp>

#include <async.hpp>
#include <http/body_reader.hpp>
#include <http/cors.hpp>
#include <http/server.hpp>
#include <log.hpp>

namespace qd::http {

namespace asio = boost::asio;

namespace {

response from_error(const http_error& e) {
    response r = response::json_body(json{{"detail", e.detail}}, e.status);
    for (const auto& [k, v] : e.headers)
        r.set_header(k, v);
    return r;
}

// The server's refusal of a streamed body, once it has refused it: a failed read is then no fault
// of the handler's.
std::optional<body_refusal> refused_body(const request& req) {
    return req.body_stream ? req.body_stream->refusal() : std::nullopt;
}

asio::awaitable<response> run_route(const route& r, request& req, asio::thread_pool& workers) {
    if (r.plain && r.options.on_loop)
        co_return r.plain(req);
    if (r.plain) {
        const plain_handler& h = r.plain;
        co_return co_await async::run_on_worker(workers, [&h, &req]() { return h(req); });
    }
    co_return co_await r.async(req);
}

} // namespace

asio::awaitable<response> dispatch_found(router::match found, request req,
                                         asio::thread_pool& workers) {
    if (auto pre = cors::preflight(req))
        co_return std::move(*pre);
    // HEAD is answered as GET would be, with the same status and headers, and no body.
    const bool head = req.method == "HEAD";
    response res;
    if (found.result == router::outcome::found) {
        req.path_params = std::move(found.params);
        try {
            res = co_await run_route(*found.hit, req, workers);
        } catch (const http_error& e) {
            res = from_error(e);
        } catch (const std::system_error& e) {
            if (!refused_body(req)) {
                // A full disk is for the operator to fix, not a fault of the service: name it.
                const bool full = e.code() == std::errc::no_space_on_device ||
                                  e.code() == std::error_code(EDQUOT, std::generic_category());
                log::get("qd.http")->error("Exception in {} {}: {}", req.method, req.path,
                                           e.what());
                res = full ? response::error(507, NO_SPACE)
                           : response::error(500, "Internal Server Error");
            }
        } catch (const std::exception& e) {
            if (!refused_body(req)) {
                log::get("qd.http")->error("Exception in {} {}: {}", req.method, req.path,
                                           e.what());
                res = response::error(500, "Internal Server Error");
            }
        }
        // The server's refusal of the body is the answer, whatever the handler made of it.
        if (auto r = refused_body(req))
            res = response::error(r->status, r->detail);
    } else if (found.result == router::outcome::method_not_allowed) {
        res = response::error(405, "Method Not Allowed");
        res.set_header("Allow", std::move(found.allow));
    } else {
        res = response::error(404, "Not Found");
    }
    if (head)
        res.head_only = true;
    cors::decorate(req, res);
    co_return res;
}

asio::awaitable<response> dispatch(const router& routes, request req, asio::thread_pool& workers) {
    auto found = routes.find(req.method, req.path, false);
    co_return co_await dispatch_found(std::move(found), std::move(req), workers);
}

} // namespace qd::http
