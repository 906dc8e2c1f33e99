// Blocking HTTP and WebSocket clients for tests.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <deque>
#include <future>

#include <http/websocket.hpp>
#include <support/loop.hpp>
#include <support/service.hpp>

namespace qd::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

http_result http_call(int port, const std::string& method, const std::string& target,
                      const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
    return http_call_at("127.0.0.1", port, method, target, body, headers);
}

// Opens a new connection for each call. The address must be a literal IP, since make_address
// resolves no names, and a failing connect, write or read throws boost::system::system_error.
http_result http_call_at(const std::string& address, int port, const std::string& method,
                         const std::string& target, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
    asio::io_context ctx;
    beast::tcp_stream stream(ctx);
    stream.expires_after(std::chrono::seconds(30));
    stream.connect(
        tcp::endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port)));
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, address + ":" + std::to_string(port));
    // Set after Host, so a caller's own Host header replaces the default one.
    for (const auto& [k, v] : headers)
        req.set(k, v);
    // prepare_payload writes Content-Length from the body. An empty POST or PUT goes through it as
    // well and announces a length of 0, while an empty GET carries no length at all.
    if (!body.empty() || method == "POST" || method == "PUT") {
        req.body() = body;
        req.prepare_payload();
    }
    bhttp::write(stream, req);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    // Raises Beast's default limit for a response body, beyond which the read fails, to 64 MiB.
    parser.body_limit(64 * 1024 * 1024);
    // The answer to a HEAD may announce a length without sending a body; without skip the parser
    // would wait for bytes that never come.
    if (method == "HEAD")
        parser.skip(true);
    bhttp::read(stream, buf, parser);
    auto res = parser.release();
    http_result out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res)
        out.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    out.body = std::move(res.body());
    return out;
}

// The loop turns only inside run() and finish(), on the caller's thread, so between calls the
// socket makes no progress. The runner is declared last and so destroyed first, while the context
// and socket it may still need exist.
struct ws_client::impl {
    asio::io_context ctx;
    std::shared_ptr<http::websocket> ws;
    loop_runner runner{ctx};

    // An operation that does not end in time leaves the socket aborted, and ends with it.
    template <class T>
    std::optional<T> run(asio::awaitable<T> op, std::chrono::milliseconds timeout) {
        // use_future also carries an exception out of the coroutine, which get() below rethrows to
        // the test.
        auto fut = asio::co_spawn(ctx, std::move(op), asio::use_future);
        auto ready = [&] {
            return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        if (!runner.run_until(ready, timeout)) {
            if (ws)
                ws->abort();
            // Runs on after the abort so that the coroutine can end here and not linger into the
            // next call. Its late result is dropped.
            runner.run_until(ready);
            return std::nullopt;
        }
        return fut.get();
    }
};

namespace {
// The URL is taken by value, so the coroutine's frame owns it for as long as it is suspended.
asio::awaitable<std::shared_ptr<http::websocket>> open_ws(std::string url) {
    http::ws_client_options o;
    o.max_message = 64 * 1024 * 1024; // tests push frames past the service's own limits
    co_return co_await http::ws_connect(std::move(url), o);
}
asio::awaitable<std::optional<http::ws_message>> read_ws(std::shared_ptr<http::websocket> ws) {
    co_return co_await ws->read();
}
// Returns a bool because run() wraps its result in std::optional, which can't hold void.
asio::awaitable<bool> write_ws(std::shared_ptr<http::websocket> ws, http::ws_message m) {
    co_await ws->write(std::move(m));
    co_return true;
}
asio::awaitable<bool> close_ws(std::shared_ptr<http::websocket> ws, int code) {
    // A named reason: GCC 12 destroys some temporaries of a co_await expression twice.
    std::string reason;
    co_await ws->close(code, std::move(reason));
    co_return true;
}
} // namespace

ws_client::ws_client(int port, const std::string& target)
    : ws_client("ws://127.0.0.1:" + std::to_string(port) + target) {}

// Throws both on a time-out and on a null socket, so a constructed client has a socket and the
// other methods use it unchecked. During the connect impl_->ws is still null, which is why run()
// tests it before aborting.
ws_client::ws_client(const std::string& url) : impl_(std::make_unique<impl>()) {
    auto ws = impl_->run(open_ws(url), std::chrono::seconds(10));
    if (!ws || !*ws)
        throw std::runtime_error("WebSocket connect failed: " + url);
    impl_->ws = *ws;
}

// Drops an open socket without a closing handshake, then lets finish() report whatever is still
// left on the loop.
ws_client::~ws_client() {
    if (impl_->ws && impl_->ws->is_open())
        impl_->ws->abort();
    impl_->runner.finish();
}

// The outer optional is empty on a time-out, the inner one when the read yields no message;
// callers see both as no frame. After a time-out the socket is aborted, so this is no way to poll
// for a frame.
std::optional<http::ws_message> ws_client::read_frame(std::chrono::milliseconds timeout) {
    auto r = impl_->run(read_ws(impl_->ws), timeout);
    if (!r || !*r)
        return std::nullopt;
    last_binary_ = (*r)->binary;
    return std::move(**r);
}

std::optional<std::string> ws_client::read(std::chrono::milliseconds timeout) {
    auto frame = read_frame(timeout);
    if (!frame)
        return std::nullopt;
    return std::move(frame->data);
}

// Empty only when no frame came; an exception from parsing bad text reaches the test.
std::optional<json> ws_client::read_json(std::chrono::milliseconds timeout) {
    auto text = read(timeout);
    if (!text)
        return std::nullopt;
    return json::parse(*text);
}

// The outcome of the write is not returned; after a time-out the socket has been aborted, which
// closed() can show.
void ws_client::send(const std::string& text, bool binary) {
    impl_->run(write_ws(impl_->ws, http::ws_message{text, binary}), std::chrono::seconds(10));
}

void ws_client::close(int code) {
    impl_->run(close_ws(impl_->ws, code), std::chrono::seconds(10));
}

bool ws_client::closed() const {
    return !impl_->ws->is_open();
}

int ws_client::close_code() const {
    return impl_->ws->close_info().code;
}

std::string ws_client::close_reason() const {
    return impl_->ws->close_info().reason;
}

} // namespace qd::test
