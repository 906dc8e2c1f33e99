// Beast WebSocket streams behind qd::http::websocket, server and client side.
#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <deque>
#include <stdexcept>

#include <boost/asio/redirect_error.hpp>

#include "http/detail_ws.hpp"

namespace qd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class ws_impl : public websocket, public std::enable_shared_from_this<ws_impl> {
public:
    explicit ws_impl(beast::tcp_stream stream) : ws_(std::move(stream)) {
        boost::system::error_code ec;
        auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
        if (!ec)
            remote_ = ep.address().to_string();
    }

    bws::stream<beast::tcp_stream>& stream() { return ws_; }

    asio::awaitable<std::optional<ws_message>> read() override {
        if (ended_)
            co_return std::nullopt;
        beast::flat_buffer buf;
        auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            note_end(ec);
            co_return std::nullopt;
        }
        ws_message m;
        m.binary = !ws_.got_text();
        m.data = beast::buffers_to_string(buf.data());
        co_return m;
    }

    asio::awaitable<void> write(ws_message msg) override {
        if (ended_)
            throw boost::system::system_error(asio::error::not_connected);
        co_await lock_writer();
        writer_guard held{this};
        if (ended_)
            throw boost::system::system_error(asio::error::not_connected);
        ws_.text(!msg.binary);
        auto [ec, n] =
            co_await ws_.async_write(asio::buffer(msg.data), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            note_end(ec);
            throw boost::system::system_error(ec);
        }
    }

    asio::awaitable<void> close(int code, std::string reason) override {
        if (ended_ || closing_)
            co_return;
        closing_ = true;
        auto self = shared_from_this();
        // Bound the close handshake: a peer that never answers gets its socket shut.
        asio::steady_timer guard(co_await asio::this_coro::executor);
        guard.expires_after(close_timeout_);
        guard.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (ec)
                return;
            if (auto s = weak.lock())
                s->abort();
        });
        co_await lock_writer();
        writer_guard held{this};
        if (ended_) {
            guard.cancel();
            co_return;
        }
        bws::close_reason cr(static_cast<bws::close_code>(code), reason);
        auto [ec] = co_await ws_.async_close(cr, asio::as_tuple(asio::use_awaitable));
        guard.cancel();
        if (!ended_) {
            ended_ = true;
            if (!ec && !close_.close_frame) {
                close_.close_frame = true;
                close_.code = ws_.reason().code;
                close_.reason = std::string(ws_.reason().reason.c_str());
            } else if (ec && close_.error.empty()) {
                close_.error = ec.message();
            }
        }
    }

    void abort() override {
        ended_ = true;
        boost::system::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

    ws_close_info close_info() const override { return close_; }
    bool is_open() const override { return !ended_ && ws_.is_open(); }
    std::string remote_address() const override { return remote_; }

    std::chrono::milliseconds close_timeout_{5000};

private:
    // Writers take turns in call order; everything runs on one loop thread.
    asio::awaitable<void> lock_writer() {
        while (writing_) {
            asio::steady_timer turn(co_await asio::this_coro::executor);
            turn.expires_at(asio::steady_timer::time_point::max());
            waiters_.push_back(&turn);
            boost::system::error_code ec;
            co_await turn.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            std::erase(waiters_, &turn);
        }
        writing_ = true;
    }
    void unlock_writer() {
        writing_ = false;
        if (!waiters_.empty())
            waiters_.front()->cancel();
    }
    struct writer_guard {
        ws_impl* self;
        ~writer_guard() { self->unlock_writer(); }
    };

    void note_end(const boost::system::error_code& ec) {
        ended_ = true;
        if (ec == bws::error::closed) {
            close_.close_frame = true;
            close_.code = ws_.reason().code;
            close_.reason = std::string(ws_.reason().reason.c_str());
        } else if (close_.error.empty()) {
            close_.error = ec.message();
        }
    }

    bool writing_ = false;
    std::deque<asio::steady_timer*> waiters_;

    bws::stream<beast::tcp_stream> ws_;
    std::string remote_;
    ws_close_info close_;
    bool ended_ = false;
    bool closing_ = false;
};

} // namespace

namespace detail {

asio::awaitable<std::shared_ptr<websocket>>
accept_websocket(beast::tcp_stream stream, beast::http::request<beast::http::string_body> req) {
    stream.expires_never();
    auto conn = std::make_shared<ws_impl>(std::move(stream));
    auto& ws = conn->stream();
    auto opts = bws::stream_base::timeout::suggested(beast::role_type::server);
    opts.idle_timeout = std::chrono::seconds(60);
    opts.keep_alive_pings = true;
    ws.set_option(opts);
    ws.read_message_max(16 * 1024 * 1024);
    ws.auto_fragment(false);
    co_await ws.async_accept(req, asio::use_awaitable);
    co_return conn;
}

} // namespace detail

asio::awaitable<std::shared_ptr<websocket>> ws_connect(std::string url, ws_client_options options) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->scheme() != "ws" || parsed->host().empty())
        throw std::invalid_argument("not a ws:// URL: " + url);
    std::string host = parsed->host();
    if (parsed->host_type() == boost::urls::host_type::ipv6 && host.size() > 2 &&
        host.front() == '[')
        host = host.substr(1, host.size() - 2);
    std::string port = parsed->has_port() ? std::string(parsed->port()) : "80";
    std::string target = std::string(parsed->encoded_path());
    if (target.empty())
        target = "/";
    if (parsed->has_query())
        target += "?" + std::string(parsed->encoded_query());

    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    beast::tcp_stream stream(ex);
    stream.expires_after(options.open_timeout);
    auto results = co_await resolver.async_resolve(host, port, asio::use_awaitable);
    co_await stream.async_connect(results, asio::use_awaitable);
    // Frames are small and latency-bound: never hold one back waiting for an ACK.
    stream.socket().set_option(tcp::no_delay(true));
    ::fcntl(stream.socket().native_handle(), F_SETFD, FD_CLOEXEC);
    stream.expires_after(options.open_timeout);
    auto conn = std::make_shared<ws_impl>(std::move(stream));
    conn->close_timeout_ = options.close_timeout;
    auto& ws = conn->stream();
    ws.read_message_max(options.max_message);
    ws.auto_fragment(false);
    std::string host_header = std::string(parsed->encoded_host_and_port());
    co_await ws.async_handshake(host_header, target, asio::use_awaitable);
    beast::get_lowest_layer(ws).expires_never();
    bws::stream_base::timeout opts{};
    opts.handshake_timeout = options.open_timeout;
    if (options.ping_interval) {
        opts.idle_timeout = *options.ping_interval * 2;
        opts.keep_alive_pings = true;
    } else {
        opts.idle_timeout = bws::stream_base::none();
        opts.keep_alive_pings = false;
    }
    ws.set_option(opts);
    co_return conn;
}

} // namespace qd::http
