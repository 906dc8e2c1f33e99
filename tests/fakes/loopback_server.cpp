/*
 * Splits listening from serving: the constructor binds and listens, so peers can already connect
 * and queue, and start() adds the accept loop and the thread that runs it. From then on the loop
 * belongs to that thread until stop() joins it.
 */
#include <fakes/loopback_server.hpp>

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qd::test {

namespace asio = boost::asio;

loopback_server::loopback_server(const std::string& address, int port)
    : acceptor_(loop_), address_(address) {
    tcp::endpoint ep(asio::ip::make_address(address), static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol());
    // Children the tests start (avahi-publish, the service) must not inherit the port and keep
    // it open.
    ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    // Asked of the socket, since a requested port 0 is replaced by the real one at bind().
    port_ = acceptor_.local_endpoint().port();
}

loopback_server::~loopback_server() {
    stop();
}

void loopback_server::start(session_maker session) {
    // Set before the thread exists, so the accept loop can read it without a lock.
    session_ = std::move(session);
    asio::co_spawn(loop_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { loop_.run(); });
}

asio::awaitable<void> loopback_server::accept_loop() {
    while (true) {
        auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        ++accepted_;
        if (stall_)
            stalled_.push_back(std::move(sock));
        else
            asio::co_spawn(loop_, session_(std::move(sock)), asio::detached);
    }
}

void loopback_server::stop() {
    loop_.stop();
    // False before start() and after an earlier stop(), which makes repeated calls harmless. Never
    // call this from the fake's own thread, which cannot join itself.
    if (thread_.joinable())
        thread_.join();
}

} // namespace qd::test
