/*
 * Runs a small WebSocket server on a thread of its own. The constructor binds, listens and spawns
 * the accept loop before the thread starts; each accepted connection then gets a session that
 * shakes hands, sends the greeting if there is one, and discards what it reads until the peer
 * ends. The coroutines all run on that one thread, and the handshake count is what the test's
 * thread reads while they do.
 */
#include "fakes/greeter.hpp"

#include <fcntl.h>

#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace qd::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct greeter::impl {
    // First, so destroyed last: the acceptor depends on it, and the frames of suspended sessions
    // go with it, sockets included.
    asio::io_context ctx;
    tcp::acceptor acceptor{ctx};
    std::optional<std::string> greeting;
    std::atomic<int> handshakes{0};
    std::thread thread;

    static asio::awaitable<void> session(impl* self, tcp::socket sock) {
        bws::stream<beast::tcp_stream> ws(std::move(sock));
        auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
        if (aec)
            co_return;
        // Counted before the greeting is written, so a higher count does not yet mean the peer has
        // the greeting.
        ++self->handshakes;
        // An empty string still sends an empty text message; only an unset greeting stays silent.
        if (self->greeting) {
            ws.text(true);
            auto [wec, n] = co_await ws.async_write(asio::buffer(*self->greeting),
                                                    asio::as_tuple(asio::use_awaitable));
            if (wec)
                co_return;
        }
        beast::flat_buffer buf;
        while (true) {
            // The pending read also lets Beast answer pings and the peer's close frame.
            auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            buf.consume(buf.size());
        }
    }

    static asio::awaitable<void> accept_loop(impl* self) {
        while (true) {
            auto [ec, sock] =
                co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            asio::co_spawn(self->ctx, session(self, std::move(sock)), asio::detached);
        }
    }
};

greeter::greeter(std::string address, int port, std::optional<std::string> greeting)
    : impl_(std::make_shared<impl>()) {
    impl_->greeting = std::move(greeting);
    tcp::endpoint ep(asio::ip::make_address(address), static_cast<unsigned short>(port));
    impl_->acceptor.open(ep.protocol());
    // Processes a test spawns later must not keep the port open after the greeter is gone.
    ::fcntl(impl_->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    // Must come before bind() to have effect: it lets a fixed port be taken again while old
    // connections to it linger.
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    // Spawned before run(), which would return at once on a context without work.
    asio::co_spawn(impl_->ctx, impl::accept_loop(impl_.get()), asio::detached);
    impl_->thread = std::thread([i = impl_.get()] { i->ctx.run(); });
}

greeter::~greeter() {
    // Suspended sessions are not waited for. The join must come before impl_ is released, because
    // the coroutines hold a plain pointer to it.
    impl_->ctx.stop();
    impl_->thread.join();
}

int greeter::port() const {
    return impl_->acceptor.local_endpoint().port();
}
int greeter::handshakes() const {
    return impl_->handshakes.load();
}

// Empty arguments leave their field out: hello("TV", "") gives
// {"serverName":"TV","serviceType":"local_player_wss"}.
std::string greeter::hello(const std::string& server_name, const std::string& device_id) {
    nlohmann::json j{{"serviceType", "local_player_wss"}};
    if (!server_name.empty())
        j["serverName"] = server_name;
    if (!device_id.empty())
        j["deviceId"] = device_id;
    return j.dump();
}

} // namespace qd::test
