// `make bench`, cloud relay: a lyric message that a relay stand-in sends on the screen link of the
// running service until a monitor page receives it in a "remote" event, beside the stand-in's own
// loopback round trip (a WebSocket echo on the same server and loop) in the same run, sample for
// sample. The stand-in is plain HTTP on 127.0.0.1; the service joins it as a viewer through
// PUT /api/config and is switched off again afterwards.
//
//   qd_bench relay PORT MESSAGES     -> peer_p50/p99_us, svc_p50/p99_us, added_p99_us, n
//
// `make soak` runs the same stand-in for a while and drops the screen link again and again:
//
//   qd_bench relay-soak PORT SECONDS -> links, drops, messages, lost (links not back in time)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include <bench_common.hpp>
#include <http/router.hpp>
#include <http/server.hpp>
#include <http/websocket.hpp>

namespace qd::bench {

namespace {

namespace asio = boost::asio;
using steady = std::chrono::steady_clock;

constexpr const char* TAG = "qdrelay-";

// One request on a connection of its own to the service; the status, 0 when it failed.
int http_call(int port, const std::string& method, const std::string& path, const std::string& body,
              std::string* answer = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string in;
    int status = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                "Connection: close\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                body;
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            char buf[65536];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
                in.append(buf, static_cast<std::size_t>(n));
            if (in.size() > 12 && in.rfind("HTTP/1.", 0) == 0)
                status = std::atoi(in.c_str() + 9);
        }
    }
    ::close(fd);
    if (answer) {
        auto p = in.find("\r\n\r\n");
        *answer = p == std::string::npos ? std::string() : in.substr(p + 4);
    }
    return status;
}

long long tag_of(const std::string& text) {
    auto p = text.find(TAG);
    if (p == std::string::npos)
        return -1;
    return std::strtoll(text.c_str() + p + std::strlen(TAG), nullptr, 10);
}

// The relay stand-in's state: the open screen link of the service.
struct stand_in {
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<http::websocket> screen;
    std::string first_frame; // what the service sent first (its capabilities)
    int links = 0;           // screen links opened so far

    bool wait_screen(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, limit, [&] { return screen && !first_frame.empty(); });
    }
};

asio::awaitable<void> screen_session(stand_in& s, std::shared_ptr<http::websocket> ws) {
    {
        std::lock_guard<std::mutex> g(s.mu);
        s.screen = ws;
        ++s.links;
        s.cv.notify_all();
    }
    while (auto m = co_await ws->read()) {
        std::lock_guard<std::mutex> g(s.mu);
        if (s.first_frame.empty())
            s.first_frame = m->data;
        s.cv.notify_all();
    }
    std::lock_guard<std::mutex> g(s.mu);
    if (s.screen == ws)
        s.screen.reset();
    s.cv.notify_all();
}

asio::awaitable<void> echo_session(std::shared_ptr<http::websocket> ws) {
    while (auto m = co_await ws->read()) {
        try {
            co_await ws->write(std::move(*m));
        } catch (const std::exception&) {
            break;
        }
    }
}

asio::awaitable<void> send_text(std::shared_ptr<http::websocket> ws, std::string text) {
    http::ws_message m{std::move(text), false};
    co_await ws->write(std::move(m));
}

http::ws_client_options client_options() {
    http::ws_client_options o;
    o.max_message = 16 * 1024 * 1024;
    return o;
}

// The monitor page: marks every tagged relay message that arrives inside a "remote" event, and
// notes when the relay holds the screen.
asio::awaitable<void> monitor_read(std::shared_ptr<http::websocket> ws, seen_mark& seen,
                                   std::atomic<bool>& active) {
    while (auto m = co_await ws->read()) {
        const std::int64_t t = now_ns();
        if (m->data.find("\"kind\":\"remote\"") == std::string::npos)
            continue;
        if (m->data.find("\"active\":true") != std::string::npos)
            active = true;
        auto msg = m->data.find("\"msg\":");
        if (msg == std::string::npos)
            continue;
        if (long long s = tag_of(m->data.substr(msg)); s >= 0)
            seen.mark(s, t);
    }
}

// The stand-in's own echo client: marks each tagged echo it gets back.
asio::awaitable<void> echo_read(std::shared_ptr<http::websocket> ws, seen_mark& seen) {
    while (auto m = co_await ws->read()) {
        const std::int64_t t = now_ns();
        if (long long s = tag_of(m->data); s >= 0)
            seen.mark(s, t);
    }
}

std::string lyric_message(long long i) {
    return R"({"type":"LYRICS","lyric":"第)" + std::to_string(i) + R"(行","seq":")" + TAG +
           std::to_string(i) + R"("})";
}

template <class T> T on_loop(asio::io_context& loop, asio::awaitable<T> a) {
    return asio::co_spawn(loop, std::move(a), asio::use_future).get();
}

// The stand-in's endpoints: the screen link and its own echo.
http::router stand_in_routes(stand_in& relay) {
    http::router r;
    r.add_ws("/remoteservice/ws/screen",
             [&relay](std::shared_ptr<http::websocket> ws, http::request) {
                 return screen_session(relay, std::move(ws));
             });
    r.add_ws("/echo",
             [](std::shared_ptr<http::websocket> ws, http::request) { return echo_session(ws); });
    return r;
}

http::server_options stand_in_options() {
    http::server_options options;
    options.host = "127.0.0.1";
    options.port = 0;
    return options;
}

// Joins the service to the stand-in as a viewer of a fixed code.
bool join_stand_in(int port, int relay_port) {
    const std::string join =
        R"({"data": {"remote": {"enabled": true, "server_url": "http://127.0.0.1:)" +
        std::to_string(relay_port) + R"(", "role": "viewer", "code": "123456"}}})";
    return http_call(port, "PUT", "/api/config", join) == 200;
}

constexpr const char* WELCOME =
    R"({"type":"__control","event":"welcome","pusher_online":true,"screens":1})";
constexpr const char* FULL_SYNC =
    R"({"type":"FULL_SYNC","fullLyrics":[{"time":0,"text":"第一行"}],"songInstanceId":"bench"})";

// The stand-in serving on a loop thread of its own until the process ends: both commands leave
// through _Exit, as the echo player does, so the thread is never joined.
struct stand_in_host {
    asio::io_context loop{1};
    asio::thread_pool workers{1};
    stand_in relay;
    http::router routes = stand_in_routes(relay);
    http::server srv{loop, workers, routes, stand_in_options()};
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(loop);

    stand_in_host() {
        srv.listen();
        std::thread([this] { loop.run(); }).detach();
    }
};

} // namespace

int cmd_relay(int port, int messages) {
    spdlog::set_level(spdlog::level::off);
    stand_in_host host;
    stand_in& relay = host.relay;
    asio::io_context& loop = host.loop;
    const int relay_port = host.srv.bound_port();

    std::string failure;
    std::vector<std::int64_t> peer, svc;
    std::shared_ptr<http::websocket> monitor, echo;
    seen_mark monitor_seen, echo_seen;
    std::atomic<bool> active{false};
    const std::string base = "http://127.0.0.1:" + std::to_string(relay_port);
    try {
        if (!join_stand_in(port, relay_port))
            throw std::runtime_error("config_refused");
        if (!relay.wait_screen(std::chrono::seconds(15)))
            throw std::runtime_error("no_screen_link");

        monitor = on_loop(
            loop, http::ws_connect("ws://127.0.0.1:" + std::to_string(port) + "/api/monitor",
                                   client_options()));
        if (!on_loop(loop, monitor->read()))
            throw std::runtime_error("monitor_closed");
        asio::co_spawn(loop, monitor_read(monitor, monitor_seen, active), asio::detached);
        echo = on_loop(
            loop, http::ws_connect(base.substr(4).insert(0, "ws") + "/echo", client_options()));
        asio::co_spawn(loop, echo_read(echo, echo_seen), asio::detached);

        // The service may open its screen link again while its configuration settles: take
        // whichever link is current, and greet it again if the take-over does not follow.
        std::shared_ptr<http::websocket> screen;
        for (int attempt = 0; attempt < 5 && !active; ++attempt) {
            if (!relay.wait_screen(std::chrono::seconds(5)))
                throw std::runtime_error("screen_link_lost");
            {
                std::lock_guard<std::mutex> g(relay.mu);
                screen = relay.screen;
            }
            if (!screen)
                continue;
            for (const char* text : {WELCOME, FULL_SYNC})
                asio::co_spawn(loop, send_text(screen, text), asio::detached);
            const auto until = steady::now() + std::chrono::seconds(2);
            while (!active && steady::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!active)
            throw std::runtime_error("no_take_over");

        // Sample for sample: the stand-in's own round trip, then one message through the service.
        const int warm = std::max(10, messages / 20);
        for (long long i = 0; i < warm + messages; ++i) {
            const std::string text = lyric_message(i);
            std::int64_t t0 = now_ns();
            asio::co_spawn(loop, send_text(echo, text), asio::detached);
            const std::int64_t e = echo_seen.wait(i);
            if (e >= 0 && i >= warm)
                peer.push_back(e - t0);
            t0 = now_ns();
            asio::co_spawn(loop, send_text(screen, text), asio::detached);
            const std::int64_t s = monitor_seen.wait(i);
            if (s >= 0 && i >= warm)
                svc.push_back(s - t0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }

    http_call(port, "PUT", "/api/config", R"({"data": {"remote": {"enabled": false}}})");
    auto close = [&](std::shared_ptr<http::websocket>& ws) {
        if (!ws)
            return;
        try {
            on_loop(loop, ws->close(1000, ""));
        } catch (const std::exception&) {
        }
    };
    close(monitor);
    close(echo);

    if (!failure.empty() || svc.empty()) {
        for (char& c : failure)
            if (c == ' ')
                c = '_';
        std::printf("error=%s\n", failure.empty() ? "no_messages" : failure.c_str());
    } else {
        const auto p = percentiles_us(std::move(peer));
        const auto s = percentiles_us(std::move(svc));
        std::printf("peer_p50_us=%.1f\npeer_p99_us=%.1f\npeer_n=%zu\n", p.p50, p.p99, p.n);
        std::printf("svc_p50_us=%.1f\nsvc_p99_us=%.1f\nsvc_n=%zu\n", s.p50, s.p99, s.n);
        std::printf("added_p99_us=%.1f\n", s.p99 - p.p99);
    }
    std::fflush(stdout);
    // The stand-in's server and its sessions end with the process, as the echo player's do.
    std::_Exit(0);
}

int cmd_relay_soak(int port, double seconds) {
    spdlog::set_level(spdlog::level::off);
    stand_in_host host;
    stand_in& relay = host.relay;
    asio::io_context& loop = host.loop;
    auto& srv = host.srv;

    // Each link: greeted as a live pusher, a lyric message every 100 ms for a few seconds, then
    // dropped without a close. A link that fails leaves the service's back-off where it was, so
    // after a few drops it waits its longest (30 s) before the next: it must be back by then.
    long long messages = 0;
    int drops = 0, lost = 0;
    std::string failure;
    const auto end = steady::now() + std::chrono::duration_cast<steady::duration>(
                                         std::chrono::duration<double>(seconds));
    if (!join_stand_in(port, srv.bound_port()))
        failure = "config_refused";
    int seen_links = 0;
    while (failure.empty() && steady::now() + std::chrono::seconds(3) < end) {
        std::shared_ptr<http::websocket> screen;
        {
            // Past the end of the run a link still due is not waited for.
            const auto limit = steady::now() + std::chrono::seconds(45);
            std::unique_lock<std::mutex> g(relay.mu);
            if (!relay.cv.wait_until(g, std::min(limit, end),
                                     [&] { return relay.screen && relay.links > seen_links; })) {
                if (limit <= end) {
                    ++lost;
                    failure = "no_screen_link_after_drop_" + std::to_string(drops);
                }
                break;
            }
            seen_links = relay.links;
            screen = relay.screen;
        }
        for (const char* text : {WELCOME, FULL_SYNC})
            asio::co_spawn(loop, send_text(screen, text), asio::detached);
        const auto hold = steady::now() + std::chrono::seconds(4);
        while (steady::now() < hold && steady::now() < end) {
            asio::co_spawn(loop, send_text(screen, lyric_message(messages++)), asio::detached);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        asio::post(loop, [screen] { screen->abort(); });
        ++drops;
    }

    http_call(port, "PUT", "/api/config", R"({"data": {"remote": {"enabled": false}}})");
    std::printf("links=%d\ndrops=%d\nmessages=%lld\nlost=%d\n", seen_links, drops, messages, lost);
    if (!failure.empty())
        std::printf("error=%s\n", failure.c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

} // namespace qd::bench
