// The client WebSocket against real servers (the fake player): the open limit bounds the upgrade
// alone, never the link that the upgrade opened; a URL's port is the port connected to.
#include <http/websocket.hpp>

#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <fakes/fake_player.hpp>
#include <support/loop.hpp>

namespace qd::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

ws_client_options short_open() {
    ws_client_options o;
    o.open_timeout = 300ms;
    return o;
}

TEST(WebSocketClient, TheOpenLimitBoundsTheUpgradeAndNotTheLink) {
    // A player that takes the connection and never answers the upgrade: the open fails in time
    // (the run's own limit would fail a hang).
    test::fake_player mute({.stall = true});
    std::string refusal;
    auto open_mute = [&]() -> asio::awaitable<void> {
        try {
            co_await ws_connect(mute.ws_url(), short_open());
        } catch (const boost::system::system_error& e) {
            refusal = e.what();
        }
    };
    test::run_to_end(open_mute(), 5s);
    EXPECT_FALSE(refusal.empty()) << "the upgrade was never answered";
    EXPECT_EQ(mute.connections(), 1);
    EXPECT_EQ(mute.handshakes(), 0);

    // A link that stays quiet for longer than the open limit is still open and still carries
    // frames both ways.
    test::fake_player player({.greet = false});
    std::string echoed;
    auto quiet_then_talk = [&]() -> asio::awaitable<void> {
        auto ws = co_await ws_connect(player.ws_url(), short_open());
        asio::steady_timer pause(co_await asio::this_coro::executor);
        pause.expires_after(900ms);
        co_await pause.async_wait(asio::use_awaitable);
        ws_message one{"one"};
        co_await ws->write(std::move(one));
        if (auto back = co_await ws->read())
            echoed = back->data;
        std::string no_reason; // named: GCC 12 destroys some temporaries of a co_await twice
        co_await ws->close(1000, std::move(no_reason));
    };
    test::run_to_end(quiet_then_talk(), 10s);
    EXPECT_EQ(echoed, "one");
    ASSERT_EQ(player.received().size(), 1u);
    EXPECT_EQ(player.received().front().data, "one");
}

TEST(WebSocketClient, APortBeyondTheRangeIsRefusedAndNeverWrapped) {
    // 65536 above the player's port is the player's port again, taken modulo 2^16.
    test::fake_player player;
    const std::string wrapped = "ws://127.0.0.1:" + std::to_string(player.port() + 65536) + "/ws";
    std::string refusal;
    auto open = [&]() -> asio::awaitable<void> {
        try {
            co_await ws_connect(wrapped, short_open());
        } catch (const std::invalid_argument& e) {
            refusal = e.what();
        }
    };
    test::run_to_end(open(), 5s);
    EXPECT_EQ(refusal, "port out of range 0-65535 in URL: " + wrapped);
    EXPECT_EQ(player.connections(), 0);
}

} // namespace
} // namespace qd::http
