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

#include <async.hpp>
#include <http/detail_client.hpp>
#include <http/detail_offload.hpp>
#include <http/detail_ws.hpp>
#include <http/detail_ws_impl.hpp>

namespace qd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

std::string ws_message::text() const {
    std::string out = data;
    for (const auto& p : shared)
        if (p)
            out += *p;
    return out;
}

namespace detail {

template <> struct layer<beast::tcp_stream> {
    static std::string remote(beast::tcp_stream& s) {
        boost::system::error_code ec;
        auto ep = s.socket().remote_endpoint(ec);
        return ec ? std::string() : ep.address().to_string();
    }
    static void shut(beast::tcp_stream& s) {
        boost::system::error_code ec;
        s.socket().shutdown(tcp::socket::shutdown_both, ec);
        s.socket().close(ec);
    }
};

template <> struct layer<tcp::socket> {
    static std::string remote(tcp::socket& s) {
        boost::system::error_code ec;
        auto ep = s.remote_endpoint(ec);
        return ec ? std::string() : ep.address().to_string();
    }
    static void shut(tcp::socket& s) {
        boost::system::error_code ec;
        s.shutdown(tcp::socket::shutdown_both, ec);
        s.close(ec);
    }
};

template <> struct layer<offload_socket> {
    static std::string remote(offload_socket& s) {
        boost::system::error_code ec;
        auto ep = s.socket().remote_endpoint(ec);
        return ec ? std::string() : ep.address().to_string();
    }
    static void shut(offload_socket& s) { s.shut_and_close(); }
};

} // namespace detail

using detail::ws_impl;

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
    const auto u = detail::parse_client_url(url, "ws", "wss");
    if (u.tls)
        co_return co_await detail::tls_ws_connect(u, options);
    auto stream = co_await detail::connect_tcp(u, options.open_timeout);
    // Past the connection the link needs no deadline of the TCP layer's (the stream bounds its
    // upgrade and its close), and each read and write of a bare socket costs less.
    co_return co_await detail::open_client(stream.release_socket(), u, options);
}

} // namespace qd::http
