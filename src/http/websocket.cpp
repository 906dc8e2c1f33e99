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

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <thread>

#include <boost/asio/redirect_error.hpp>

#include "http/async.hpp"
#include "http/detail_offload.hpp"
#include "http/detail_ws.hpp"

namespace qd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Ends the connection under a WebSocket stream at once.
void shut_and_close(beast::tcp_stream& s) {
    boost::system::error_code ec;
    s.socket().shutdown(tcp::socket::shutdown_both, ec);
    s.socket().close(ec);
}
void shut_and_close(detail::offload_socket& s) {
    s.shut_and_close();
}

// `Next` is the layer under the WebSocket: a Beast TCP stream, or a socket whose sends run on
// the sender threads.
template <class Next>
class ws_impl : public websocket, public std::enable_shared_from_this<ws_impl<Next>> {
public:
    explicit ws_impl(Next next) : ws_(std::move(next)) {
        boost::system::error_code ec;
        auto ep = ws_.next_layer().socket().remote_endpoint(ec);
        if (!ec)
            remote_ = ep.address().to_string();
    }

    bws::stream<Next>& stream() { return ws_; }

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
        // The usual case, nobody writing, takes the turn without a coroutine of its own.
        if (writing_)
            co_await lock_writer();
        else
            writing_ = true;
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
        auto self = this->shared_from_this();
        // Bound the close handshake: a peer that never answers gets its socket shut.
        asio::steady_timer guard(co_await asio::this_coro::executor);
        guard.expires_after(close_timeout_);
        guard.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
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
        shut_and_close(ws_.next_layer());
    }

    ws_close_info close_info() const override { return close_; }
    bool is_open() const override { return !ended_ && ws_.is_open(); }
    std::string remote_address() const override { return remote_; }

    std::chrono::milliseconds close_timeout_{5000};

private:
    // Writers take turns in call order; everything runs on one loop thread. A finished writer
    // hands the turn straight to the first in line, so a newcomer never slips in between; one
    // cancelled while it waits leaves the line, and passes on a turn that had just reached it.
    struct waiter {
        explicit waiter(asio::any_io_executor ex) : note(std::move(ex)) {}
        notification note;
        bool granted = false;
    };
    asio::awaitable<void> lock_writer() {
        if (!writing_) {
            writing_ = true;
            co_return;
        }
        waiter w(co_await asio::this_coro::executor);
        waiters_.push_back(&w);
        std::exception_ptr cancelled;
        try {
            co_await w.note.wait_until([p = &w] { return p->granted; });
        } catch (...) {
            cancelled = std::current_exception();
        }
        if (cancelled) {
            if (w.granted)
                unlock_writer();
            else
                std::erase(waiters_, &w);
            std::rethrow_exception(cancelled);
        }
    }
    void unlock_writer() {
        if (waiters_.empty()) {
            writing_ = false;
            return;
        }
        waiter* next = waiters_.front();
        waiters_.pop_front();
        next->granted = true;
        next->note.notify();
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
    std::deque<waiter*> waiters_;

    bws::stream<Next> ws_;
    std::string remote_;
    ws_close_info close_;
    bool ended_ = false;
    bool closing_ = false;
};

} // namespace

namespace detail {

namespace {

template <class Next>
asio::awaitable<std::shared_ptr<websocket>>
accept_on(Next next, beast::http::request<beast::http::string_body> req,
          const ws_server_options& options) {
    auto conn = std::make_shared<ws_impl<Next>>(std::move(next));
    conn->close_timeout_ = options.close_timeout;
    auto& ws = conn->stream();
    auto opts = bws::stream_base::timeout::suggested(beast::role_type::server);
    opts.idle_timeout = options.idle_timeout;
    opts.keep_alive_pings = true;
    ws.set_option(opts);
    ws.read_message_max(options.max_message);
    ws.auto_fragment(false);
    co_await ws.async_accept(req, asio::use_awaitable);
    co_return conn;
}

} // namespace

asio::awaitable<std::shared_ptr<websocket>>
accept_websocket(tcp::socket sock, beast::http::request<beast::http::string_body> req,
                 const ws_server_options& options, std::shared_ptr<sender_pool> senders) {
    if (senders)
        return accept_on(offload_socket(std::move(sock), std::move(senders)), std::move(req),
                         options);
    return accept_on(beast::tcp_stream(std::move(sock)), std::move(req), options);
}

namespace {
constexpr std::size_t SENDS_PER_SHARE = 16; // a pass that asks fewer sends makes them itself
} // namespace

// The threads of a pool and their context. Each thread shares it, so it goes when the last
// thread has left: a sender still busy when the server goes finds its context alive.
struct sender_pool::threads {
    asio::io_context ctx;
    asio::executor_work_guard<asio::io_context::executor_type> keep{ctx.get_executor()};

    static std::shared_ptr<threads> start() {
        auto t = std::make_shared<threads>();
        unsigned hw = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0, n = std::min(4u, hw - 1); i < n; ++i)
            std::thread([t] {
                pthread_setname_np(pthread_self(), "ws-sender");
                t->ctx.run();
            }).detach();
        return t;
    }
};

sender_pool::~sender_pool() {
    if (threads_)
        threads_->keep.reset();
}

// Sends a share on a sender thread; it comes back as one handler that completes all of its
// writes. The list travels on and back whole, so that every write's handler is completed and
// destroyed on the loop; the sender thread keeps nothing of it. (Each job keeps the loop's work
// counted until its writer is completed.)
void sender_pool::send_share(job_list share) {
    if (!threads_)
        threads_ = threads::start();
    auto part = std::make_unique<job_list>(std::move(share));
    asio::post(threads_->ctx, [part = std::move(part), loop = loop_]() mutable {
        for (auto& j : *part)
            j->run();
        asio::post(loop, [part = std::move(part)]() mutable {
            for (auto& j : *part)
                j->complete();
        });
    });
}

// What is left at the end of the pass goes out on the loop itself.
void sender_pool::flush() {
    flush_posted_ = false;
    job_list jobs = std::move(pending_);
    pending_.clear();
    for (auto& j : jobs)
        j->run();
    for (auto& j : jobs)
        j->complete();
}

void sender_pool::submit(std::unique_ptr<send_job> job) {
    pending_.push_back(std::move(job));
    // A full share leaves at once, while the loop is still asking for the rest: the senders
    // start on the first pages before the last page's write has been asked for.
    if (pending_.size() >= SENDS_PER_SHARE) {
        job_list share = std::move(pending_);
        pending_.clear();
        send_share(std::move(share));
        return;
    }
    if (!flush_posted_) {
        flush_posted_ = true;
        asio::post(loop_, [self = shared_from_this()] { self->flush(); });
    }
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
    auto conn = std::make_shared<ws_impl<beast::tcp_stream>>(std::move(stream));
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
