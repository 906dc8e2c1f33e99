// Helper of `make bench`: the WebSocket and monitor measurements, the fake echo player, and the
// small loopback probes the run script needs. Every address it talks to is 127.0.0.1. Results go
// to stdout as "key=value" lines for the script to put into its table.
//
//   qd_bench free-ports N
//   qd_bench wait-health PORT TIMEOUT_MS [ARMED]  -> ready_us=<CLOCK_REALTIME microseconds>;
//                                                    ARMED is created once it polls, so that a
//                                                    start is timed without this program's own
//   qd_bench get PORT PATH OUTFILE [METHOD]       -> status=<code>
//   qd_bench echo PORTFILE                        (runs until SIGTERM)
//   qd_bench ws-rtt URL SIZE SECONDS              -> p50_us, p99_us, n
//   qd_bench ws-rtt-mix SIZE SECONDS URL...       -> p50_us_I, p99_us_I, n_I for the I-th URL
//                                                    (from 1): their round trips taken in turn
//   qd_bench ws-tput URL SIZE SECONDS             -> mib_s, frames
//   qd_bench monitor PORT CLIENTS RATE SECONDS    -> publisher, p50/p99 without and with a
//                                                    stalled client, its drop count
//   qd_bench fanout-peer PORTFILE                 (the monitor's bare fan-out peer, until
//                                                    SIGTERM; fanout_peer.cpp)
//   qd_bench upload PORT FILE                     -> status, seconds, mib_s, answer
//   qd_bench copy FILE DIR                        -> seconds, mib_s (media_bench.cpp)
//   qd_bench stalled-uploads PORT PID DIR N       -> idle_kib, stalled_kib, taken
//                                                    (media_bench.cpp)
//   qd_bench relay PORT MESSAGES                  -> peer_p50/p99_us, svc_p50/p99_us,
//                                                    added_p99_us (relay_bench.cpp)
//   qd_bench serial PORT LINES                    -> bare_p50/p99_us, svc_p50/p99_us, added_p99_us:
//                                                    a pty line to a bare reader, then to the
//                                                    service's "receiver" event on the monitor
//   qd_bench serial-soak PORT SECONDS             -> plugs, lost: a pty device unplugged and
//   plugged
//                                                    again, each time seen by the service
//   qd_bench relay-soak PORT SECONDS              -> links, drops, messages, lost (relay_bench.cpp)
//   qd_bench lyric-fakes PORTFILE                 (the three lyric services; until SIGTERM)
//   qd_bench lyric-search PORT FAKE_PORT SECONDS ROUNDS -> direct and through-service p50/p99,
//                                                    added p50/p99
//   qd_bench clean-lrc LINES RUNS                 -> clean_us, split_us (medians)
//   qd_bench manual-memory PORT PID STEPS PAGES   -> idle_kib, oversized_status, cap_kib,
//                                                    semi_kib (manual_bench.cpp)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include <bench_common.hpp>
#include <http/client.hpp>
#include <http/router.hpp>
#include <http/server.hpp>
#include <http/websocket.hpp>
#include <lyrics_search.hpp>
#include <platform/serial_port.hpp>
#include <serial_protocol.hpp>

namespace asio = boost::asio;
using steady = std::chrono::steady_clock;

namespace {

using qd::bench::now_ns;
using qd::bench::percentiles;
using qd::bench::percentiles_us;

// ---- blocking loopback HTTP/1.1 client (probes and the event publisher) -------------------

class blocking_http {
public:
    explicit blocking_http(int port) : port_(port) {}
    ~blocking_http() { disconnect(); }

    bool connect() {
        disconnect();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return false;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            disconnect();
            return false;
        }
        return true;
    }

    void disconnect() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        buf_.clear();
    }

    // Sends one request on the kept-alive connection and reads the answer; status 0 on failure.
    int call(const std::string& method, const std::string& path, const std::string& body,
             std::string* answer_body = nullptr) {
        if (fd_ < 0 && !connect())
            return 0;
        std::string req =
            method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
        if (!body.empty() || method == "POST" || method == "PUT")
            req +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
        req += "\r\n" + body;
        if (!send_all(req))
            return fail();
        std::size_t head_end;
        while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                return fail();
        std::string head = buf_.substr(0, head_end);
        buf_.erase(0, head_end + 4);
        int status = 0;
        if (head.size() > 12)
            status = std::atoi(head.c_str() + 9);
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        std::size_t length = 0;
        if (auto p = lower.find("content-length:"); p != std::string::npos)
            length = std::strtoull(lower.c_str() + p + 15, nullptr, 10);
        else if (lower.find("transfer-encoding: chunked") != std::string::npos)
            return fail(); // not used by the service for these answers
        while (buf_.size() < length)
            if (!fill())
                return fail();
        if (answer_body)
            *answer_body = buf_.substr(0, length);
        buf_.erase(0, length);
        if (lower.find("connection: close") != std::string::npos)
            disconnect();
        return status;
    }

private:
    int fail() {
        disconnect();
        return 0;
    }
    bool send_all(const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool fill() {
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0)
            return false;
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }

    int port_;
    int fd_ = -1;
    std::string buf_;
};

int cmd_free_ports(int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return 1;
        fds.push_back(fd); // held until all are chosen, so the ports differ
        std::printf("%d\n", ntohs(a.sin_port));
    }
    for (int fd : fds)
        ::close(fd);
    return 0;
}

int cmd_wait_health(int port, int timeout_ms, const std::string& armed = "") {
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    if (!armed.empty() && !std::ofstream(armed))
        return std::printf("error=cannot_create_%s\n", armed.c_str()), 1;
    while (steady::now() < deadline) {
        blocking_http c(port);
        if (c.connect() && c.call("GET", "/api/health", "") == 200) {
            timeval tv;
            gettimeofday(&tv, nullptr);
            std::printf("ready_us=%lld\n",
                        static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::printf("error=timeout\n");
    return 1;
}

int cmd_get(int port, const std::string& path, const std::string& out,
            const std::string& method = "GET") {
    blocking_http c(port);
    std::string body;
    int status = c.call(method, path, "", &body);
    std::ofstream(out, std::ios::binary) << body;
    std::printf("status=%d\n", status);
    return 0;
}

// ---- the fake echo player ----------------------------------------------------------------

asio::awaitable<void> echo_session(std::shared_ptr<qd::http::websocket> ws, qd::http::request) {
    while (auto m = co_await ws->read()) {
        try {
            co_await ws->write(std::move(*m));
        } catch (const std::exception&) {
            break;
        }
    }
}

int cmd_echo(const std::string& port_file) {
    spdlog::set_level(spdlog::level::off); // no access lines: the echo should cost nothing
    qd::http::router r;
    auto handler = [](std::shared_ptr<qd::http::websocket> ws, qd::http::request req) {
        return echo_session(std::move(ws), std::move(req));
    };
    r.add_ws("/", handler);
    r.add_ws("/{rest:path}", handler);
    asio::io_context loop(1);
    asio::thread_pool workers(1);
    qd::http::server_options options;
    options.host = "127.0.0.1";
    options.port = 0;
    qd::http::server srv(loop, workers, r, options);
    srv.listen();
    { std::ofstream(port_file + ".tmp") << srv.bound_port() << "\n"; }
    std::rename((port_file + ".tmp").c_str(), port_file.c_str());
    asio::signal_set signals(loop, SIGINT, SIGTERM);
    signals.async_wait([](boost::system::error_code, int) { std::_Exit(0); });
    loop.run();
    return 0;
}

// ---- WebSocket clients on their own io_context -------------------------------------------

template <class F> std::string run_client(F body) {
    asio::io_context io;
    std::string failure;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        if (!e)
            return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            failure = ex.what();
        }
    });
    io.run();
    return failure;
}

qd::http::ws_client_options client_options() {
    qd::http::ws_client_options o;
    o.max_message = 16 * 1024 * 1024;
    return o;
}

// One short word-joined line: the first clause of an exception text.
std::string error_text(std::string s) {
    if (auto p = s.find(" ["); p != std::string::npos)
        s.resize(p);
    if (s.size() > 60)
        s.resize(60);
    for (char& c : s)
        if (c == ' ' || c == '\n')
            c = '_';
    return s.empty() ? "unknown" : s;
}

asio::awaitable<void> rtt_run(std::string url, std::size_t size, double seconds,
                              std::vector<std::int64_t>& samples) {
    auto ws = co_await qd::http::ws_connect(url, client_options());
    std::string payload(size, 'x');
    auto warm_end = steady::now() + std::chrono::milliseconds(200);
    auto end = warm_end +
               std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
    while (steady::now() < end) {
        auto t0 = now_ns();
        qd::http::ws_message out{payload, false};
        co_await ws->write(std::move(out));
        auto m = co_await ws->read();
        auto t1 = now_ns();
        if (!m)
            throw std::runtime_error("connection ended");
        if (m->data.size() != size)
            throw std::runtime_error("echo of a different size");
        if (steady::now() > warm_end)
            samples.push_back(t1 - t0);
    }
    std::string no_reason;
    co_await ws->close(1000, std::move(no_reason));
}

// One round trip on each link in turn, the first link of each turn moving on by one, so that
// every link sees the same moments of the machine: a wake-up stall or a busy neighbour lands on
// all of them alike instead of on whichever ran during it.
asio::awaitable<void> rtt_mix_run(std::vector<std::string> urls, std::size_t size, double seconds,
                                  std::vector<std::vector<std::int64_t>>& samples) {
    std::vector<std::shared_ptr<qd::http::websocket>> links;
    for (const auto& url : urls)
        links.push_back(co_await qd::http::ws_connect(url, client_options()));
    samples.assign(links.size(), {});
    std::string payload(size, 'x');
    auto warm_end = steady::now() + std::chrono::milliseconds(200);
    auto end = warm_end +
               std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
    for (std::size_t turn = 0; steady::now() < end; ++turn) {
        const bool warm = steady::now() > warm_end;
        for (std::size_t k = 0; k < links.size(); ++k) {
            const std::size_t i = (turn + k) % links.size();
            auto t0 = now_ns();
            qd::http::ws_message out{payload, false};
            co_await links[i]->write(std::move(out));
            auto m = co_await links[i]->read();
            auto t1 = now_ns();
            if (!m)
                throw std::runtime_error("connection ended");
            if (m->data.size() != size)
                throw std::runtime_error("echo of a different size");
            if (warm)
                samples[i].push_back(t1 - t0);
        }
    }
    for (auto& ws : links) {
        std::string no_reason;
        co_await ws->close(1000, std::move(no_reason));
    }
}

int cmd_ws_rtt_mix(std::size_t size, double seconds, std::vector<std::string> urls) {
    std::vector<std::vector<std::int64_t>> samples;
    std::string failure = run_client([&] { return rtt_mix_run(urls, size, seconds, samples); });
    if (!failure.empty() && (samples.empty() || samples.front().empty())) {
        std::printf("error=%s\n", error_text(failure).c_str());
        return 0;
    }
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto p = percentiles_us(std::move(samples[i]));
        std::printf("p50_us_%zu=%.1f\np99_us_%zu=%.1f\nn_%zu=%zu\n", i + 1, p.p50, i + 1, p.p99,
                    i + 1, p.n);
    }
    return 0;
}

int cmd_ws_rtt(const std::string& url, std::size_t size, double seconds) {
    std::vector<std::int64_t> samples;
    std::string failure = run_client([&] { return rtt_run(url, size, seconds, samples); });
    if (!failure.empty() && samples.empty()) {
        std::printf("error=%s\n", error_text(failure).c_str());
        return 0;
    }
    auto p = percentiles_us(std::move(samples));
    std::printf("p50_us=%.1f\np99_us=%.1f\nn=%zu\n", p.p50, p.p99, p.n);
    return 0;
}

asio::awaitable<void> tput_run(std::string url, std::size_t size, double seconds,
                               std::size_t& frames, double& elapsed) {
    auto ws = co_await qd::http::ws_connect(url, client_options());
    std::string payload(size, 'y');
    // One warm-up frame, then frames back to back, each waiting for its echo.
    qd::http::ws_message first{payload, true};
    co_await ws->write(std::move(first));
    if (!co_await ws->read())
        throw std::runtime_error("connection ended");
    auto t0 = steady::now();
    auto end =
        t0 + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
    while (steady::now() < end) {
        qd::http::ws_message out{payload, true};
        co_await ws->write(std::move(out));
        auto m = co_await ws->read();
        if (!m)
            throw std::runtime_error("connection ended");
        if (m->data.size() != size)
            throw std::runtime_error("echo of a different size");
        ++frames;
    }
    elapsed = std::chrono::duration<double>(steady::now() - t0).count();
    std::string no_reason;
    co_await ws->close(1000, std::move(no_reason));
}

int cmd_ws_tput(const std::string& url, std::size_t size, double seconds) {
    std::size_t frames = 0;
    double elapsed = 0;
    std::string failure = run_client([&] { return tput_run(url, size, seconds, frames, elapsed); });
    if (!failure.empty() && frames == 0) {
        std::printf("error=%s\n", error_text(failure).c_str());
        return 0;
    }
    // Payload carried one way per second (each frame also comes back).
    double mib = static_cast<double>(frames * size) / (1024.0 * 1024.0);
    std::printf("mib_s=%.1f\nframes=%zu\n", elapsed > 0 ? mib / elapsed : 0.0, frames);
    return 0;
}

// ---- monitor fan-out -----------------------------------------------------------------------

constexpr const char* TAG = "qdbench-";

// The sequence number of the tagged event in a monitor message, or -1.
long long tag_of(const std::string& m) {
    auto p = m.find(TAG);
    if (p == std::string::npos)
        return -1;
    return std::strtoll(m.c_str() + p + std::strlen(TAG), nullptr, 10);
}

struct fanout_state {
    std::vector<std::atomic<std::int64_t>> sent_ns;        // per sequence number, 0 until sent
    std::atomic<long long> measure_from{0}, measure_to{0}; // sequence range being recorded
    explicit fanout_state(std::size_t n) : sent_ns(n) {}
};

struct monitor_client {
    std::shared_ptr<qd::http::websocket> ws;
    std::mutex lock; // the reader's thread adds, the main thread collects
    std::vector<std::int64_t> samples;
};

asio::awaitable<void> monitor_connect(std::string url, monitor_client& c, std::atomic<int>& ready,
                                      std::string& failure) {
    try {
        c.ws = co_await qd::http::ws_connect(url, client_options());
        auto snapshot = co_await c.ws->read(); // the snapshot comes first
        if (!snapshot)
            throw std::runtime_error("monitor closed before its snapshot");
    } catch (const std::exception& e) {
        failure = e.what();
        c.ws.reset();
    }
    ++ready;
}

asio::awaitable<void> monitor_read(monitor_client& c, fanout_state& st) {
    while (auto m = co_await c.ws->read()) {
        auto t1 = now_ns();
        long long seq = tag_of(m->data);
        if (seq < st.measure_from.load() || seq >= st.measure_to.load() ||
            seq >= static_cast<long long>(st.sent_ns.size()))
            continue;
        auto t0 = st.sent_ns[static_cast<std::size_t>(seq)].load(std::memory_order_acquire);
        if (t0 > 0) {
            std::lock_guard<std::mutex> g(c.lock);
            c.samples.push_back(t1 - t0);
        }
    }
}

// A monitor client that stops reading: a raw socket with a small receive buffer, so that the
// service's queue for it fills within seconds instead of the kernel absorbing megabytes.
class stalled_client {
public:
    bool open(int port, const std::string& path) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return false;
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
        if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
            return false;
        std::size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(5000))
                return false;
        bool ok = buf_.compare(0, 12, "HTTP/1.1 101") == 0;
        buf_.erase(0, end + 4);
        return ok;
    }

    // Reads every frame until the line is quiet for `idle_ms` or `on_text`, called for each
    // text, says it has seen enough (other events may keep the line busy for good).
    void drain(int idle_ms, const std::function<bool(const std::string&)>& on_text) {
        while (true) {
            while (auto f = next_frame()) {
                if (f->first == 8) {
                    closed_by_peer_ = true;
                    return;
                }
                if (f->first == 1 && on_text(f->second))
                    return;
            }
            if (!fill(idle_ms))
                return;
        }
    }

    bool closed_by_peer() const { return closed_by_peer_; }
    ~stalled_client() {
        if (fd_ >= 0)
            ::close(fd_);
    }

private:
    std::optional<std::pair<int, std::string>> next_frame() {
        if (buf_.size() < 2)
            return std::nullopt;
        auto b = reinterpret_cast<const unsigned char*>(buf_.data());
        int opcode = b[0] & 0x0f;
        std::uint64_t len = b[1] & 0x7f;
        std::size_t head = 2;
        if (len == 126) {
            if (buf_.size() < 4)
                return std::nullopt;
            len = (std::uint64_t(b[2]) << 8) | b[3];
            head = 4;
        } else if (len == 127) {
            if (buf_.size() < 10)
                return std::nullopt;
            len = 0;
            for (int i = 0; i < 8; ++i)
                len = (len << 8) | b[2 + i];
            head = 10;
        }
        if (buf_.size() < head + len)
            return std::nullopt;
        std::pair<int, std::string> f{opcode, buf_.substr(head, len)};
        buf_.erase(0, head + len);
        return f;
    }

    bool fill(int timeout_ms) {
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) {
            if (n == 0)
                closed_by_peer_ = true;
            return false;
        }
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buf_;
    bool closed_by_peer_ = false;
};

// Publishes events by HTTP at `rate` per second for slots [first, first + count).
struct publisher {
    std::string method, path;
    std::string body_for(long long seq) const {
        std::string tag = std::string(TAG) + std::to_string(seq);
        if (path == "/api/effect-state")
            return R"({"family":"traditional","song":")" + tag + "\"}";
        return R"({"data":{"debug":{"bench_tag":")" + tag + "\"}}}";
    }
};

std::size_t publish_slots(int port, const publisher& pub, fanout_state& st, long long first,
                          long long count, int rate, int threads) {
    std::atomic<std::size_t> failed{0};
    auto start = steady::now() + std::chrono::milliseconds(20);
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k)
        pool.emplace_back([&, k] {
            blocking_http c(port);
            for (long long i = k; i < count; i += threads) {
                std::this_thread::sleep_until(start +
                                              std::chrono::nanoseconds(i * 1000000000LL / rate));
                long long seq = first + i;
                std::string body = pub.body_for(seq);
                st.sent_ns[static_cast<std::size_t>(seq)].store(now_ns(),
                                                                std::memory_order_release);
                if (c.call(pub.method, pub.path, body) != 200)
                    ++failed;
            }
        });
    for (auto& t : pool)
        t.join();
    return failed.load();
}

int cmd_monitor(int port, int clients, int rate, double seconds) {
    // Which endpoint publishes an event we can tag.
    publisher pub;
    {
        blocking_http probe(port);
        const publisher candidates[] = {{"POST", "/api/effect-state"}, {"PUT", "/api/config"}};
        bool found = false;
        for (const auto& c : candidates)
            if (probe.call(c.method, c.path, c.body_for(0)) == 200) {
                pub = c;
                found = true;
                break;
            }
        if (!found) {
            std::printf("error=endpoint_missing\n");
            return 0;
        }
    }
    std::printf("publisher=%s_%s\n", pub.method.c_str(), pub.path.c_str());
    long long per_phase = std::max<long long>(1, static_cast<long long>(rate * seconds));
    // Phase A: fan-out to the readers alone; phase B: the same with one client that has stopped.
    long long a_first = 1, b_first = a_first + per_phase;
    fanout_state st(static_cast<std::size_t>(b_first + per_phase + 1));

    std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/api/monitor";
    const int io_threads = 4;
    std::vector<std::unique_ptr<asio::io_context>> ios;
    for (int i = 0; i < io_threads; ++i)
        ios.push_back(std::make_unique<asio::io_context>());
    std::vector<monitor_client> mc(static_cast<std::size_t>(clients));
    std::atomic<int> ready{0};
    std::vector<std::string> failures(mc.size());
    for (std::size_t i = 0; i < mc.size(); ++i)
        asio::co_spawn(*ios[i % io_threads], monitor_connect(url, mc[i], ready, failures[i]),
                       asio::detached);
    std::vector<std::thread> runners;
    for (auto& io : ios)
        runners.emplace_back([&io] { io->run(); });
    for (auto& t : runners)
        t.join();
    for (std::size_t i = 0; i < mc.size(); ++i)
        if (!mc[i].ws) {
            std::printf("error=monitor_%s\n", error_text(failures[i]).c_str());
            return 0;
        }
    for (auto& io : ios)
        io->restart();
    for (std::size_t i = 0; i < mc.size(); ++i)
        asio::co_spawn(*ios[i % io_threads], monitor_read(mc[i], st), asio::detached);
    runners.clear();
    for (auto& io : ios)
        runners.emplace_back([&io] { io->run(); });

    auto collect = [&] {
        std::vector<std::int64_t> all;
        for (auto& c : mc) {
            std::lock_guard<std::mutex> g(c.lock);
            all.insert(all.end(), c.samples.begin(), c.samples.end());
            c.samples.clear();
        }
        return all;
    };
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };

    // The first 10% of each phase warms up and is not recorded.
    const int publish_threads = 2;
    st.measure_from = a_first + per_phase / 10;
    st.measure_to = b_first;
    std::size_t failed = publish_slots(port, pub, st, a_first, per_phase, rate, publish_threads);
    settle();
    st.measure_to = 0; // stop recording while the samples are taken
    settle();
    std::vector<std::int64_t> a_samples = collect();

    stalled_client stalled;
    if (!stalled.open(port, "/api/monitor")) {
        std::printf("error=stalled_client_could_not_connect\n");
        std::_Exit(0);
    }
    st.measure_from = b_first + per_phase / 10;
    st.measure_to = b_first + per_phase;
    failed += publish_slots(port, pub, st, b_first, per_phase, rate, publish_threads);
    settle();
    st.measure_to = 0;
    settle();
    std::vector<std::int64_t> b_samples = collect();

    // What the stalled client gets once it reads again, against what was published meanwhile.
    std::vector<bool> seen(static_cast<std::size_t>(per_phase), false);
    long long received = 0;
    stalled.drain(1000, [&](const std::string& m) {
        long long seq = tag_of(m);
        if (seq >= b_first && seq < b_first + per_phase && !seen[seq - b_first]) {
            seen[seq - b_first] = true;
            ++received;
        }
        return received == per_phase;
    });

    auto pa = percentiles_us(std::move(a_samples));
    auto pb = percentiles_us(std::move(b_samples));
    long long expected = (per_phase - per_phase / 10) * clients;
    std::printf("p50_us=%.1f\np99_us=%.1f\nn=%zu\nexpected=%lld\n", pa.p50, pa.p99, pa.n, expected);
    std::printf("stalled_p50_us=%.1f\nstalled_p99_us=%.1f\nstalled_n=%zu\n", pb.p50, pb.p99, pb.n);
    std::printf("stalled_published=%lld\nstalled_received=%lld\nstalled_drops=%lld\n", per_phase,
                received, per_phase - received);
    std::printf("stalled_closed_by_service=%d\npublish_failures=%zu\n",
                stalled.closed_by_peer() ? 1 : 0, failed);
    std::fflush(stdout);
    // The readers block in their loops; the process ends here rather than closing 100 sockets.
    std::_Exit(0);
}

// ---- serial receiver: a line on a pty to its "receiver" event on the monitor ----------------

constexpr const char* SERIAL_TAG = "qdbench-";

using line_seen = qd::bench::seen_mark;

long long serial_tag_of(const std::string& text, std::size_t from = 0) {
    auto p = text.find(SERIAL_TAG, from);
    if (p == std::string::npos)
        return -1;
    return std::strtoll(text.c_str() + p + std::strlen(SERIAL_TAG), nullptr, 10);
}

// Writes numbered lyric lines one at a time, each once the previous one was seen, and returns
// write-to-seen times. Lines [0, warm) are not recorded.
// A pseudo-terminal in raw mode: the device's end, the service's end and the name it opens.
struct raw_pty {
    int master = -1;
    int slave_fd = -1;
    std::string name;
};
raw_pty open_raw_pty() {
    termios raw{};
    cfmakeraw(&raw);
    raw_pty p;
    char name[256] = {};
    if (::openpty(&p.master, &p.slave_fd, name, &raw, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    p.name = name;
    return p;
}

std::vector<std::int64_t> serial_rounds(int master, long long first, int warm, int lines,
                                        line_seen& seen) {
    std::vector<std::int64_t> samples;
    for (long long i = first; i < first + warm + lines; ++i) {
        const std::string line = "$LYRIC:" + std::string(SERIAL_TAG) + std::to_string(i) + "\n";
        const std::int64_t t0 = now_ns();
        if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("pty write failed");
        const std::int64_t at = seen.wait(i);
        if (at >= 0 && i >= first + warm)
            samples.push_back(at - t0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return samples;
}

// The device end: answers the service's PING and STATUS so that it keeps the port.
void serial_responder(int master, std::atomic<bool>& stop) {
    qd::serial_protocol::line_splitter split;
    char buf[4096];
    while (!stop) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            continue;
        for (const auto& line :
             split.feed(std::string_view(buf, static_cast<std::size_t>(n))).lines) {
            std::string answer;
            if (line == "PING")
                answer = "$PONG\n";
            else if (line == "STATUS")
                answer = "$STATUS:{\"bt\":1,\"stream\":\"play\"}\n";
            if (!answer.empty()) [[maybe_unused]]
                auto w = ::write(master, answer.data(), answer.size());
        }
    }
}

// The baseline: the slave opened as the service opens it, read by a thread of its own that
// waits on nothing else.
std::vector<std::int64_t> serial_bare(int master, const std::string& slave, int warm, int lines) {
    auto opened = qd::platform::serial_port::open_line(slave, 115200);
    if (!opened.fd)
        throw std::runtime_error("bare reader: " + opened.error);
    const int fd = opened.fd.get();
    line_seen seen;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        qd::serial_protocol::line_splitter split;
        char buf[4096];
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            if ((p.revents & POLLIN) == 0)
                return; // hung up or failing
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return;
            const std::int64_t t = now_ns();
            for (const auto& line :
                 split.feed(std::string_view(buf, static_cast<std::size_t>(n))).lines)
                if (long long s = serial_tag_of(line); s >= 0)
                    seen.mark(s, t);
        }
    });
    auto samples = serial_rounds(master, 0, warm, lines, seen);
    stop = true;
    reader.join();
    return samples;
}

// The page's socket lives and dies inside this coroutine, on the client's own loop: destroyed
// after that loop, it would reach a WebSocket service that is gone.
asio::awaitable<void> serial_monitor(std::string url, line_seen& seen, std::atomic<bool>& ready,
                                     std::atomic<bool>& stop) {
    auto out = co_await qd::http::ws_connect(url, client_options());
    if (!co_await out->read())
        throw std::runtime_error("monitor closed before its snapshot");
    ready = true;
    while (!stop) {
        auto m = co_await out->read();
        if (!m)
            break;
        const std::int64_t t = now_ns();
        // Only the record's event counts, not the log entry of the same line.
        auto k = m->data.find("\"kind\":\"receiver\",");
        if (k == std::string::npos)
            continue;
        auto lyric = m->data.find("\"lyric\":\"", k);
        if (lyric == std::string::npos)
            continue;
        if (long long s = serial_tag_of(m->data, lyric); s >= 0)
            seen.mark(s, t);
    }
}

bool wait_receiver_state(blocking_http& http, const std::string& field, int timeout_ms,
                         bool value = true) {
    auto end = steady::now() + std::chrono::milliseconds(timeout_ms);
    const std::string want = "\"" + field + "\":" + (value ? "true" : "false");
    while (steady::now() < end) {
        std::string body;
        if (http.call("GET", "/api/receiver/state", "", &body) == 200 &&
            body.find(want) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

int cmd_serial(int port, int lines) {
    const raw_pty pty = open_raw_pty();
    const int master = pty.master, slave_fd = pty.slave_fd;
    const std::string& slave = pty.name;
    const int warm = std::max(10, lines / 20);

    auto bare = percentiles_us(serial_bare(master, slave, warm, lines));

    std::atomic<bool> stop{false};
    std::thread responder([&] { serial_responder(master, stop); });
    blocking_http http(port);
    auto fail = [&](const std::string& why) {
        stop = true;
        responder.join();
        std::printf("error=%s\n", why.c_str());
        return 0;
    };
    const std::string enable = R"({"data": {"receiver": {"enabled": true, "port": ")" + slave +
                               R"(", "auto_activate": false}}})";
    if (http.call("PUT", "/api/config", enable) != 200)
        return fail("endpoint_missing");
    if (!wait_receiver_state(http, "connected", 15000))
        return fail("no_handshake");
    if (http.call("POST", "/api/receiver/activate", "{}") != 200 ||
        !wait_receiver_state(http, "active", 5000))
        return fail("no_session");

    line_seen seen;
    std::atomic<bool> ready{false}, mon_stop{false};
    std::string failure;
    std::thread monitor([&] {
        failure = run_client([&] {
            return serial_monitor("ws://127.0.0.1:" + std::to_string(port) + "/api/monitor", seen,
                                  ready, mon_stop);
        });
        ready = true;
    });
    while (!ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::int64_t> samples;
    if (failure.empty())
        samples = serial_rounds(master, 1'000'000, warm, lines, seen);
    auto svc = percentiles_us(std::move(samples));

    http.call("POST", "/api/receiver/deactivate", "{}");
    http.call("PUT", "/api/config", R"({"data": {"receiver": {"enabled": false}}})");
    mon_stop = true;
    // One more event wakes the monitor reader so that it sees the stop.
    http.call("POST", "/api/receiver/disconnect", "{}");
    monitor.join();
    stop = true;
    responder.join();
    ::close(master);
    ::close(slave_fd);
    if (svc.n == 0) {
        std::printf("error=%s\n", failure.empty() ? "no_events" : error_text(failure).c_str());
        return 0;
    }
    std::printf("bare_p50_us=%.1f\nbare_p99_us=%.1f\nbare_n=%zu\n", bare.p50, bare.p99, bare.n);
    std::printf("svc_p50_us=%.1f\nsvc_p99_us=%.1f\nsvc_n=%zu\n", svc.p50, svc.p99, svc.n);
    std::printf("added_p99_us=%.1f\n", svc.p99 - bare.p99);
    return 0;
}

// The soak's device: a pty that answers the service's handshake for a few seconds, is then
// unplugged (both ends closed) and plugged in again. The service keeps its configured path; a
// new pty under another name is set through the configuration, as an operator would.
int cmd_serial_soak(int port, double seconds) {
    const auto end = steady::now() + std::chrono::duration_cast<steady::duration>(
                                         std::chrono::duration<double>(seconds));
    int plugs = 0, lost = 0;
    std::string configured;
    while (steady::now() + std::chrono::seconds(2) < end) {
        const raw_pty pty = open_raw_pty();
        const int master = pty.master, slave_fd = pty.slave_fd;
        const std::string& name = pty.name;
        std::atomic<bool> stop{false};
        std::thread responder([&] { serial_responder(master, stop); });
        blocking_http http(port);
        ++plugs;
        if (name != configured) {
            configured = name;
            const std::string use = R"({"data": {"receiver": {"enabled": true, "port": ")" +
                                    configured + R"(", "auto_activate": false}}})";
            if (http.call("PUT", "/api/config", use) != 200)
                ++lost;
        }
        if (!wait_receiver_state(http, "connected", 15000))
            ++lost;
        std::this_thread::sleep_for(std::chrono::seconds(3));
        stop = true;
        responder.join();
        ::close(master);
        ::close(slave_fd);
        // Unplugged: the service must notice before the device comes back.
        if (!wait_receiver_state(http, "connected", 10000, false))
            ++lost;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    blocking_http(port).call("PUT", "/api/config", R"({"data": {"receiver": {"enabled": false}}})");
    std::printf("plugs=%d\nlost=%d\n", plugs, lost);
    return 0;
}

// ---- lyrics: the three lyric services as one loopback fake, search through the service -----

// Canned search answers at the three services' paths: the service's first provider (QQ Music)
// answers with hits, so one search costs one request to the fake.
asio::awaitable<void> lyric_fake_session(asio::ip::tcp::socket s) {
    static const std::string qq =
        R"({"code":0,"data":{"song":{"list":[)"
        R"({"songmid":"001","songname":"晴天","singer":[{"name":"周杰伦"}],"albumname":"叶惠美"},)"
        R"J({"songmid":"002","songname":"晴天 (Live)","singer":[{"name":"周杰伦"}],"albumname":""}]}}})J";
    static const std::string netease = R"({"code":200,"result":{"songs":[]}})";
    static const std::string lrclib = "[]";
    std::string buf;
    while (true) {
        auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        const std::string head = buf.substr(0, n);
        buf.erase(0, n);
        const auto path_at = head.find(' ') + 1;
        const std::string target = head.substr(path_at, head.find(' ', path_at) - path_at);
        const std::string path = target.substr(0, target.find('?'));
        const std::string& body = path == "/soso/fcgi-bin/client_search_cp" ? qq
                                  : path == "/api/search/get"               ? netease
                                                                            : lrclib;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                   "Content-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body;
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(answer),
                                                    asio::as_tuple(asio::use_awaitable));
        if (wec)
            co_return;
    }
}

asio::awaitable<void> lyric_fake_accept(asio::ip::tcp::acceptor& a) {
    while (true) {
        auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        s.set_option(asio::ip::tcp::no_delay(true));
        asio::co_spawn(a.get_executor(), lyric_fake_session(std::move(s)), asio::detached);
    }
}

int cmd_lyric_fakes(const std::string& port_file) {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    { std::ofstream(port_file + ".tmp") << a.local_endpoint().port() << "\n"; }
    std::rename((port_file + ".tmp").c_str(), port_file.c_str());
    asio::co_spawn(io, lyric_fake_accept(a), asio::detached);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([](boost::system::error_code, int) { std::_Exit(0); });
    io.run();
    return 0;
}

// One phase of asking the fake directly, after a few warm-up requests.
asio::awaitable<void> lyric_direct_phase(qd::http::fetch_request request, steady::duration phase,
                                         std::vector<std::int64_t>& samples) {
    for (int warm = 0; warm < 20; ++warm)
        co_await qd::http::get(request);
    const auto end = steady::now() + phase;
    while (steady::now() < end) {
        const auto t0 = now_ns();
        auto r = co_await qd::http::get(request);
        if (r.status != 200)
            throw std::runtime_error("fake answered " + std::to_string(r.status));
        samples.push_back(now_ns() - t0);
    }
}

// Rounds of: the QQ Music search asked of the fake directly (the service's own HTTP client,
// a new connection each time, as the service makes it), then the same search through the
// service (POST /api/lyrics/search on a kept-alive connection). Each added figure is taken
// against the direct run of its own round; the result is the median over the rounds.
int cmd_lyric_search(int svc_port, int fake_port, double seconds, int rounds) {
    const auto where = [&] {
        qd::lyrics_search::endpoints e;
        e.qqmusic_origin = "http://127.0.0.1:" + std::to_string(fake_port);
        return e;
    }();
    // The request exactly as the service sends it.
    const auto search = qd::lyrics_search::qq_search_request(where, "晴天");
    qd::http::fetch_request direct_request;
    direct_request.url = search.full_url();
    direct_request.headers = search.headers;
    const std::string body = R"({"query":"晴天"})";
    const auto phase = std::chrono::duration_cast<steady::duration>(
        std::chrono::duration<double>(seconds / (2.0 * rounds)));
    std::vector<double> d50, d99, s50, s99, a50, a99;
    std::size_t n = 0;
    blocking_http svc(svc_port);
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::int64_t> direct, through;
        std::string failure =
            run_client([&] { return lyric_direct_phase(direct_request, phase, direct); });
        if (!failure.empty()) {
            std::printf("error=%s\n", error_text(failure).c_str());
            return 0;
        }
        for (int warm = 0; warm < 20; ++warm)
            svc.call("POST", "/api/lyrics/search", body);
        const auto end = steady::now() + phase;
        while (steady::now() < end) {
            const auto t0 = now_ns();
            std::string answer;
            const int status = svc.call("POST", "/api/lyrics/search", body, &answer);
            if (status != 200 || answer.find("\"totalnum\":2") == std::string::npos) {
                std::printf("error=service_status_%d\n", status);
                return 0;
            }
            through.push_back(now_ns() - t0);
        }
        n += through.size();
        const auto pd = percentiles_us(std::move(direct));
        const auto ps = percentiles_us(std::move(through));
        d50.push_back(pd.p50);
        d99.push_back(pd.p99);
        s50.push_back(ps.p50);
        s99.push_back(ps.p99);
        a50.push_back(ps.p50 - pd.p50);
        a99.push_back(ps.p99 - pd.p99);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("direct_p50_us=%.1f\ndirect_p99_us=%.1f\nsvc_p50_us=%.1f\nsvc_p99_us=%.1f\n"
                "added_p50_us=%.1f\nadded_p99_us=%.1f\nn=%zu\n",
                median(d50), median(d99), median(s50), median(s99), median(a50), median(a99), n);
    return 0;
}

// clean_lrc over a 5,000-line LRC (time tags, word timings, metadata, blanks) against a plain
// split of the same text at its line feeds: the median of many runs of each.
int cmd_clean_lrc(int lines, int runs) {
    std::string lrc = "[ti:晴天]\n[ar:周杰伦]\n[al:叶惠美]\n[offset:0]\n";
    for (int i = 0; i < lines; ++i) {
        char tag[32];
        std::snprintf(tag, sizeof tag, "[%02d:%02d.%02d]", i / 6000 % 100, i / 100 % 60, i % 100);
        if (i % 10 == 9)
            lrc += std::string(tag) + "\n";
        else if (i % 3 == 0)
            lrc += std::string(tag) + "<00:01.00>故事的<00:01.50>小黄花 从出生那年就飘着\r\n";
        else
            lrc +=
                std::string(tag) + "  刮风这天 我试过握着你手 but 偏偏 " + std::to_string(i) + "\n";
    }
    auto split = [](std::string_view text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start <= text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string_view::npos)
                end = text.size();
            out.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    };
    std::vector<std::int64_t> clean_ns, split_ns;
    std::size_t kept = 0, pieces = 0;
    for (int r = 0; r < runs; ++r) {
        auto t0 = now_ns();
        kept = qd::lyrics_search::clean_lrc(lrc).size();
        auto t1 = now_ns();
        pieces = split(lrc).size();
        auto t2 = now_ns();
        clean_ns.push_back(t1 - t0);
        split_ns.push_back(t2 - t1);
    }
    const auto c = percentiles_us(std::move(clean_ns));
    const auto s = percentiles_us(std::move(split_ns));
    std::printf("clean_us=%.1f\nsplit_us=%.1f\nlines_in=%zu\nlines_kept=%zu\n", c.p50, s.p50,
                pieces, kept);
    return 0;
}

} // namespace

namespace qd::bench {
int cmd_upload(int port, const std::string& file);
int cmd_copy(const std::string& file, const std::string& dir);
int cmd_stalled_uploads(int port, int pid, const std::string& dir, int count);
int cmd_relay(int port, int messages);
int cmd_relay_soak(int port, double seconds);
int cmd_manual_memory(int port, int pid, int steps, int pages);
int cmd_fanout_peer(const std::string& port_file);
} // namespace qd::bench

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    auto need = [&](std::size_t n) {
        if (a.size() < n + 1) {
            std::fprintf(stderr, "qd_bench: missing arguments for %s\n",
                         a.empty() ? "?" : a[0].c_str());
            std::exit(2);
        }
    };
    if (a.empty()) {
        std::fprintf(stderr, "usage: qd_bench COMMAND ...\n");
        return 2;
    }
    const std::string& cmd = a[0];
    try {
        if (cmd == "free-ports") {
            need(1);
            return cmd_free_ports(std::stoi(a[1]));
        }
        if (cmd == "wait-health") {
            need(2);
            return cmd_wait_health(std::stoi(a[1]), std::stoi(a[2]), a.size() > 3 ? a[3] : "");
        }
        if (cmd == "get") {
            need(3);
            return cmd_get(std::stoi(a[1]), a[2], a[3], a.size() > 4 ? a[4] : "GET");
        }
        if (cmd == "echo") {
            need(1);
            return cmd_echo(a[1]);
        }
        if (cmd == "ws-rtt") {
            need(3);
            return cmd_ws_rtt(a[1], std::stoul(a[2]), std::stod(a[3]));
        }
        if (cmd == "ws-rtt-mix") {
            need(3);
            return cmd_ws_rtt_mix(std::stoul(a[1]), std::stod(a[2]),
                                  std::vector<std::string>(a.begin() + 3, a.end()));
        }
        if (cmd == "ws-tput") {
            need(3);
            return cmd_ws_tput(a[1], std::stoul(a[2]), std::stod(a[3]));
        }
        if (cmd == "serial") {
            need(2);
            return cmd_serial(std::stoi(a[1]), std::stoi(a[2]));
        }
        if (cmd == "serial-soak") {
            need(2);
            return cmd_serial_soak(std::stoi(a[1]), std::stod(a[2]));
        }
        if (cmd == "relay-soak") {
            need(2);
            return qd::bench::cmd_relay_soak(std::stoi(a[1]), std::stod(a[2]));
        }
        if (cmd == "monitor") {
            need(4);
            return cmd_monitor(std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3]), std::stod(a[4]));
        }
        if (cmd == "fanout-peer") {
            need(1);
            return qd::bench::cmd_fanout_peer(a[1]);
        }
        if (cmd == "upload") {
            need(2);
            return qd::bench::cmd_upload(std::stoi(a[1]), a[2]);
        }
        if (cmd == "copy") {
            need(2);
            return qd::bench::cmd_copy(a[1], a[2]);
        }
        if (cmd == "stalled-uploads") {
            need(4);
            return qd::bench::cmd_stalled_uploads(std::stoi(a[1]), std::stoi(a[2]), a[3],
                                                  std::stoi(a[4]));
        }
        if (cmd == "relay") {
            need(2);
            return qd::bench::cmd_relay(std::stoi(a[1]), std::stoi(a[2]));
        }
        if (cmd == "lyric-fakes") {
            need(1);
            return cmd_lyric_fakes(a[1]);
        }
        if (cmd == "lyric-search") {
            need(4);
            return cmd_lyric_search(std::stoi(a[1]), std::stoi(a[2]), std::stod(a[3]),
                                    std::stoi(a[4]));
        }
        if (cmd == "manual-memory") {
            need(4);
            return qd::bench::cmd_manual_memory(std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3]),
                                                std::stoi(a[4]));
        }
        if (cmd == "clean-lrc") {
            need(2);
            return cmd_clean_lrc(std::stoi(a[1]), std::stoi(a[2]));
        }
    } catch (const std::exception& e) {
        std::printf("error=%s\n", error_text(e.what()).c_str());
        return 0;
    }
    std::fprintf(stderr, "qd_bench: unknown command %s\n", cmd.c_str());
    return 2;
}
