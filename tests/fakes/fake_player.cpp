// The fake lyric player: Beast WebSocket sessions on a loopback server of its own.
#include <fakes/fake_player.hpp>

#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <fakes/loopback_server.hpp>

namespace qd::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Runs WebSocket sessions that greet, echo and send what a test queues. Each connection has two
// coroutines on the server's thread: the session reads and records frames, the writer sends jobs
// from the connection's queue, so that just one write is under way at a time. A timer that is
// cancelled to signal new work links the two. Tests on other threads don't touch connections
// directly; their pushes and closes are posted to the server's loop, while counters are read under
// a mutex.
struct out_job {
    std::optional<fake_frame> frame; // none: close
    int code = 1000;
    std::string reason;

    static out_job send(fake_frame f) { return out_job{std::move(f), 1000, {}}; }
    static out_job close(int code, std::string reason) {
        return out_job{std::nullopt, code, std::move(reason)};
    }
};

struct connection {
    explicit connection(tcp::socket s) : ws(std::move(s)), wake(ws.get_executor()) {}
    bws::stream<beast::tcp_stream> ws;
    std::deque<out_job> out;
    // Serves as a signal, not a clock: the writer waits on it without a deadline and cancelling it
    // means "look again".
    asio::steady_timer wake;
    bool ended = false;

    // Jobs for an ended connection are dropped. If the writer is busy sending, the cancel finds no
    // waiter, and the writer sees the job when it next checks the queue.
    void queue(out_job j) {
        if (ended)
            return;
        out.push_back(std::move(j));
        wake.cancel();
    }
};
using connection_ptr = std::shared_ptr<connection>;

} // namespace

struct fake_player::impl {
    // Members are built in declaration order, so the server reads address and port before
    // `options` takes the rest by move. Swapping the two declarations would leave the server a
    // moved-from address.
    explicit impl(fake_player_options o) : server(o.address, o.port), options(std::move(o)) {}

    loopback_server server;
    fake_player_options options;

    // Only on the fake's thread.
    std::vector<connection_ptr> live;

    recording<fake_frame> received;
    recording<int> close_codes;
    mutable std::mutex mu;
    int handshakes = 0;
    int open = 0;

    std::string hello() const {
        if (options.greeting)
            return *options.greeting;
        return nlohmann::json{{"serviceType", "local_player_wss"},
                              {"serverName", options.server_name},
                              {"deviceId", options.device_id}}
            .dump();
    }

    // Holds the connection by shared pointer, so it stays alive until the writer returns, even
    // after the session has ended.
    static asio::awaitable<void> writer(connection_ptr c) {
        while (true) {
            while (c->out.empty() && !c->ended) {
                c->wake.expires_at(asio::steady_timer::time_point::max());
                co_await c->wake.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (c->out.empty())
                co_return;
            out_job j = std::move(c->out.front());
            c->out.pop_front();
            // Closing ends the writer, so jobs queued behind a close are never sent.
            if (!j.frame) {
                bws::close_reason cr(static_cast<bws::close_code>(j.code), j.reason);
                co_await c->ws.async_close(cr, asio::as_tuple(asio::use_awaitable));
                c->ended = true;
                co_return;
            }
            c->ws.text(!j.frame->binary);
            auto [ec, n] = co_await c->ws.async_write(asio::buffer(j.frame->data),
                                                      asio::as_tuple(asio::use_awaitable));
            if (ec) {
                c->ended = true;
                co_return;
            }
        }
    }

    static asio::awaitable<void> session(impl* self, tcp::socket sock) {
        auto c = std::make_shared<connection>(std::move(sock));
        c->ws.read_message_max(64 * 1024 * 1024);
        // Each message goes out as a single frame, whatever its size.
        c->ws.auto_fragment(false);
        // A failed handshake leaves before the counters and `live` are touched, so nothing needs
        // undoing.
        auto [aec] = co_await c->ws.async_accept(asio::as_tuple(asio::use_awaitable));
        if (aec)
            co_return;
        {
            std::lock_guard lk(self->mu);
            ++self->open;
            ++self->handshakes;
        }
        self->live.push_back(c);
        asio::co_spawn(self->server.loop(), writer(c), asio::detached);
        if (self->options.greet)
            c->queue(out_job::send(fake_frame{self->hello(), self->options.greet_binary}));
        while (true) {
            beast::flat_buffer buf;
            auto [ec, n] = co_await c->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
            if (ec) {
                // Only a WebSocket close has a code to record; a connection that just breaks gives
                // another error.
                if (ec == bws::error::closed)
                    self->close_codes.add(c->ws.reason().code);
                break;
            }
            fake_frame f{beast::buffers_to_string(buf.data()), !c->ws.got_text()};
            self->received.add(f);
            if (self->options.echo)
                c->queue(out_job::send(std::move(f)));
        }
        // Set before the cancel, so the woken writer sees the end and returns instead of waiting
        // again.
        c->ended = true;
        c->wake.cancel();
        std::erase(self->live, c);
        std::lock_guard lk(self->mu);
        --self->open;
    }
};

fake_player::fake_player(fake_player_options options)
    : impl_(std::make_shared<impl>(std::move(options))) {
    // Set before the start, so that it holds from the first connection on.
    impl_->server.stall(impl_->options.stall);
    impl_->server.start(
        [i = impl_.get()](tcp::socket sock) { return impl::session(i, std::move(sock)); });
}

fake_player::~fake_player() {
    impl_->server.stop();
}

int fake_player::port() const {
    return impl_->server.port();
}

std::string fake_player::ws_url() const {
    return "ws://" + impl_->options.address + ":" + std::to_string(port()) + "/ws";
}

std::string fake_player::hello() const {
    return impl_->hello();
}

std::vector<fake_frame> fake_player::received() const {
    return impl_->received.all();
}

int fake_player::handshakes() const {
    std::lock_guard lk(impl_->mu);
    return impl_->handshakes;
}

int fake_player::connections() const {
    return impl_->server.connections();
}

int fake_player::open_connections() const {
    std::lock_guard lk(impl_->mu);
    return impl_->open;
}

std::vector<int> fake_player::peer_close_codes() const {
    return impl_->close_codes.all();
}

void fake_player::push(fake_frame frame) {
    // Runs later on the server's thread, the only one that may use `live` and the queues. It
    // reaches the connections open at that moment, so a client should have finished its handshake
    // first.
    impl_->server.post([i = impl_.get(), frame = std::move(frame)] {
        for (auto& c : i->live)
            c->queue(out_job::send(frame));
    });
}

void fake_player::close_all(int code, std::string reason) {
    // The close is queued like a frame, so frames pushed earlier go out first.
    impl_->server.post([i = impl_.get(), code, reason = std::move(reason)] {
        for (auto& c : i->live)
            c->queue(out_job::close(code, reason));
    });
}

} // namespace qd::test
