/*
 * Exposes the relay client over HTTP: each handler runs at most one operation on it and then
 * answers with get_state. The client holds all the state; a refused operation becomes an
 * http_error and sends no state.
 */
#include <routes/remote.hpp>

#include <boost/asio/awaitable.hpp>

#include <http/model.hpp>
#include <remote_lyrics.hpp>

namespace qd::routes::remote {

namespace asio = boost::asio;
using client = remote_lyrics::client;

namespace {

// No handler yields between its operation and reading the state: each answer shows the state
// exactly as the operation left it.

asio::awaitable<http::response> status(client& relay, http::request) {
    co_return http::response::json_body(relay.get_state());
}

asio::awaitable<http::response> refresh_code(client& relay, http::request) {
    // Named results: GCC 12 miscompiles a throw after a co_await in a condition.
    const bool asked = co_await relay.request_refresh_code();
    // False is the client's refusal, not a failure in transit, hence 409.
    if (!asked)
        throw http::http_error{409, "副屏不能更新配对码，请在主屏操作"};
    co_return http::response::json_body(relay.get_state());
}

asio::awaitable<http::response> join(client& relay, http::request req) {
    http::model_reader body(req);
    std::string code = body.req_string("code");
    body.finish();
    // The pair holds success and a message; on failure the message goes to the caller unchanged,
    // as a 422.
    const auto joined = co_await relay.join_code(std::move(code));
    if (!joined.first)
        throw http::http_error{422, joined.second};
    co_return http::response::json_body(relay.get_state());
}

asio::awaitable<http::response> create_code(client& relay, http::request) {
    // There is no refusal branch here: the outcome shows in the state that follows.
    co_await relay.become_owner();
    co_return http::response::json_body(relay.get_state());
}

} // namespace

// The lambdas hold the client by reference, so it has to outlive the returned router and every
// router that includes it.
http::router router(client& relay) {
    http::router r;
    r.add_async("GET", "/api/remote/status",
                [&relay](http::request req) { return status(relay, std::move(req)); });
    r.add_async("POST", "/api/remote/refresh_code",
                [&relay](http::request req) { return refresh_code(relay, std::move(req)); });
    r.add_async("POST", "/api/remote/join",
                [&relay](http::request req) { return join(relay, std::move(req)); });
    r.add_async("POST", "/api/remote/create_code",
                [&relay](http::request req) { return create_code(relay, std::move(req)); });
    return r;
}

} // namespace qd::routes::remote
