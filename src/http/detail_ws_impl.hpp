#pragma once
// Internal to src/http: the Beast WebSocket stream behind qd::http::websocket, for any layer
// under it. Only the web layer's .cpp files include this; each instantiates the layers it uses
// and defines their `layer` operations before it does.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <async.hpp>
#include <http/detail_client.hpp>
#include <http/websocket.hpp>
#include <util/check.hpp>

namespace qd::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;

// What the WebSocket needs of the layer under it: the peer's address, and ending the
// connection at once.
template <class Next> struct layer;

// A message read straight into the string its reader gets, so that a frame is not copied a
// second time on its way through. The string grows to the room asked for (the rest of a frame
// whose length is known) and its new part is filled once then, never again on each read.
class string_read_buffer {
public:
    using const_buffers_type = asio::const_buffer;
    using mutable_buffers_type = asio::mutable_buffer;

    explicit string_read_buffer(std::string& s) : s_(s) { s_.clear(); }

    std::size_t size() const noexcept { return size_; }
    std::size_t max_size() const noexcept { return s_.max_size(); }
    std::size_t capacity() const noexcept { return s_.size(); }
    const_buffers_type data() const noexcept { return {s_.data(), size_}; }
    mutable_buffers_type prepare(std::size_t n) {
        if (n > max_size() - size_)
            throw std::length_error("WebSocket message too large");
        if (s_.size() - size_ < n)
            s_.resize(std::max(size_ + n, std::min(max_size(), s_.size() * 2)));
        return {s_.data() + size_, n};
    }
    void commit(std::size_t n) noexcept { size_ += std::min(n, s_.size() - size_); }
    void consume(std::size_t n) {
        n = std::min(n, size_);
        s_.erase(0, n);
        size_ -= n;
    }
    // Cuts the string to what was read.
    void finish() { s_.resize(size_); }

    // How much the stream asks room for before a read (found by Beast's read_size): all it
    // wants, which for a frame of known length is the rest of it, so the string grows once.
    friend std::size_t read_size_helper(string_read_buffer& b, std::size_t wanted) {
        return std::min(wanted, b.max_size() - b.size());
    }

private:
    std::string& s_;
    std::size_t size_ = 0;
};

// A client masks every frame it sends through a buffer of this size, one write per piece:
// large frames go out in a few pieces instead of hundreds. Only the pieces used are touched.
inline constexpr std::size_t CLIENT_MASK_PIECE = 256 * 1024;

// `Next` is the layer under the WebSocket: a Beast TCP stream, a bare socket (a client's plain
// link), a socket whose sends run on the sender threads, or a TLS stream.
template <class Next>
class ws_impl : public websocket, public std::enable_shared_from_this<ws_impl<Next>> {
public:
    explicit ws_impl(Next next)
        : ws_(std::move(next)), remote_(layer<Next>::remote(ws_.next_layer())) {}

    bws::stream<Next>& stream() { return ws_; }

    asio::awaitable<std::optional<ws_message>> read() override {
        if (ended_)
            co_return std::nullopt;
        ws_message m;
        string_read_buffer buf(m.data);
        auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            note_end(ec);
            co_return std::nullopt;
        }
        buf.finish();
        m.binary = !ws_.got_text();
        co_return m;
    }

    asio::awaitable<void> write(ws_message msg) override {
        if (ended_)
            throw boost::system::system_error(asio::error::not_connected);
        // The usual case, nobody writing, takes the turn without a coroutine of its own.
        if (!take_free_turn())
            co_await lock_writer();
        writer_guard held{this};
        if (ended_)
            throw boost::system::system_error(asio::error::not_connected);
        ws_.text(!msg.binary);
        boost::system::error_code ec;
        if (msg.shared.empty()) {
            std::tie(ec, std::ignore) = co_await ws_.async_write(
                asio::buffer(msg.data), asio::as_tuple(asio::use_awaitable));
        } else {
            std::vector<asio::const_buffer> parts{asio::buffer(msg.data)};
            for (const auto& p : msg.shared)
                if (p)
                    parts.push_back(asio::buffer(*p));
            std::tie(ec, std::ignore) =
                co_await ws_.async_write(parts, asio::as_tuple(asio::use_awaitable));
        }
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
        layer<Next>::shut(ws_.next_layer());
    }

    // A ping every `interval`; a pong that does not come within `timeout` ends the connection.
    // Pings take their turn among the writes.
    void start_keepalive(std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
        ws_.control_callback([this](bws::frame_type kind, boost::beast::string_view) {
            if (kind == bws::frame_type::pong) {
                ++pongs_;
                if (pong_)
                    pong_->notify();
            }
        });
        pong_.emplace(ws_.get_executor());
        asio::co_spawn(ws_.get_executor(), keepalive(this->weak_from_this(), interval, timeout),
                       asio::detached);
    }

    ws_close_info close_info() const override { return close_; }
    bool is_open() const override { return !ended_ && ws_.is_open(); }
    std::string remote_address() const override { return remote_; }

    std::chrono::milliseconds close_timeout_{5000};
    std::shared_ptr<void> keep_;

protected:
    static asio::awaitable<void> keepalive(std::weak_ptr<ws_impl> weak,
                                           std::chrono::milliseconds interval,
                                           std::chrono::milliseconds timeout) {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        while (true) {
            pause.expires_after(interval);
            auto [pec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            auto self = weak.lock();
            if (pec || !self || self->ended_)
                co_return;
            const auto before = self->pongs_;
            {
                co_await self->lock_writer();
                writer_guard held{self.get()};
                if (self->ended_)
                    co_return;
                bws::ping_data payload;
                auto [ec] =
                    co_await self->ws_.async_ping(payload, asio::as_tuple(asio::use_awaitable));
                if (ec)
                    co_return; // the reader learns of the broken link
            }
            const bool answered = co_await async::wait_at_most(
                self->pong_->wait_until([&] { return self->pongs_ != before || self->ended_; }),
                timeout);
            if (!answered && !self->ended_) {
                self->close_.error = "keepalive ping timeout";
                self->abort();
                co_return;
            }
        }
    }

    // Writers take turns in call order; everything runs on one loop thread. A finished writer
    // hands the turn straight to the first in line, so a newcomer never slips in between; one
    // cancelled while it waits leaves the line, and passes on a turn that had just reached it.
    struct waiter {
        explicit waiter(asio::any_io_executor ex) : note(std::move(ex)) {}
        async::notification note;
        bool granted = false;
    };
    // Takes the writer's turn if nobody has it.
    bool take_free_turn() {
        if (writing_)
            return false;
        writing_ = true;
        return true;
    }
    asio::awaitable<void> lock_writer() {
        if (take_free_turn())
            co_return;
        waiter w(co_await asio::this_coro::executor);
        waiters_.push_back(&w);
        // Only a cancellation ends the wait early.
        auto waited = co_await async::capture(w.note.wait_until([p = &w] { return p->granted; }));
        if (waited.failure) {
            if (w.granted)
                unlock_writer();
            else
                std::erase(waiters_, &w);
            waited.failure.rethrow();
        }
    }
    void unlock_writer() {
        // Only the holder of the turn hands it on: a second write in flight would interleave
        // two frames on the wire.
        QD_CHECK(writing_);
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
    std::uint64_t pongs_ = 0;
    std::optional<async::notification> pong_;
};

// The client side of a connection made on `next`: the upgrade, then the link's options.
// `keep` lives as long as the connection (the TLS context under it).
template <class Next>
asio::awaitable<std::shared_ptr<websocket>> open_client(Next next, const client_url& url,
                                                        const ws_client_options& options,
                                                        std::shared_ptr<void> keep = {}) {
    auto conn = std::make_shared<ws_impl<Next>>(std::move(next));
    conn->keep_ = std::move(keep);
    conn->close_timeout_ = options.close_timeout;
    auto& ws = conn->stream();
    ws.read_message_max(options.max_message);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(CLIENT_MASK_PIECE);
    constexpr bool bare = std::is_same_v<Next, asio::ip::tcp::socket>;
    if constexpr (bare) {
        // A bare socket has no deadline of its own: the stream bounds its upgrade.
        bws::stream_base::timeout opening{};
        opening.handshake_timeout = options.open_timeout;
        opening.idle_timeout = bws::stream_base::none();
        opening.keep_alive_pings = false;
        ws.set_option(opening);
    } else {
        beast::get_lowest_layer(ws).expires_after(options.open_timeout);
    }
    bws::response_type res;
    auto [ec] = co_await ws.async_handshake(res, url.host_header, url.target,
                                            asio::as_tuple(asio::use_awaitable));
    if (ec == bws::error::upgrade_declined) {
        const int status = static_cast<int>(res.result_int());
        throw status_error(status,
                           "server rejected WebSocket connection: HTTP " + std::to_string(status));
    }
    if (ec)
        throw boost::system::system_error(ec);
    if constexpr (!bare)
        beast::get_lowest_layer(ws).expires_never();
    bws::stream_base::timeout opts{};
    opts.handshake_timeout = options.open_timeout;
    opts.idle_timeout = bws::stream_base::none();
    opts.keep_alive_pings = false;
    if (options.ping_interval && !options.ping_timeout) {
        opts.idle_timeout = *options.ping_interval * 2;
        opts.keep_alive_pings = true;
    }
    ws.set_option(opts);
    if (options.ping_interval && options.ping_timeout)
        conn->start_keepalive(*options.ping_interval, *options.ping_timeout);
    co_return conn;
}

} // namespace qd::http::detail
