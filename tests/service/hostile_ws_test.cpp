// Hostile WebSocket peers against the real service, on the monitor "/api/monitor" and the proxy
// "/api/ws" (with a fake player upstream): frames past the message limit, a message cut into
// many fragments, frames that break the protocol, a frame trickled byte by byte, pings into a
// page whose socket is full, and thousands of idle connections. Each ends with its close code and
// nothing else: the service keeps serving everyone else. A monitor page may send no more than
// a few KiB in one message.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fakes/fake_player.hpp>
#include <support/service.hpp>

namespace qd::test {
namespace {

constexpr std::uint64_t MESSAGE_LIMIT = 16 * 1024 * 1024;

// A WebSocket client that writes whatever bytes a test gives it: no rule of the protocol is kept
// unless the test keeps it.
class raw_ws {
public:
    // Connects; with `upgrade` the opening handshake is done (101 expected).
    raw_ws(int port, const std::string& target, bool upgrade = true) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!connected_ || !upgrade)
            return;
        send_bytes("GET " + target +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                   "\r\n");
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && read_exact(&c, 1))
            head.push_back(c);
        upgraded_ = head.rfind("HTTP/1.1 101", 0) == 0;
    }
    ~raw_ws() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    raw_ws(const raw_ws&) = delete;
    raw_ws& operator=(const raw_ws&) = delete;

    bool connected() const { return connected_; }
    bool upgraded() const { return upgraded_; }

    // False once the peer stopped taking bytes (it closed or reset the connection).
    bool send_bytes(const std::string& bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    // One frame's bytes: `opcode` with FIN and the RSV bits as given, masked unless told not to,
    // and the length field declaring `declared` (the payload's size unless given).
    static std::string frame(std::uint8_t opcode, const std::string& payload, bool fin = true,
                             bool masked = true, std::uint8_t rsv = 0,
                             std::optional<std::uint64_t> declared = std::nullopt) {
        std::string f;
        f.push_back(static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode));
        const std::uint64_t len = declared.value_or(payload.size());
        const char mask_bit = masked ? char(0x80) : char(0);
        if (len < 126) {
            f.push_back(static_cast<char>(mask_bit | static_cast<char>(len)));
        } else if (len < 65536) {
            f.push_back(static_cast<char>(mask_bit | 126));
            f.push_back(static_cast<char>(len >> 8));
            f.push_back(static_cast<char>(len & 0xFF));
        } else {
            f.push_back(static_cast<char>(mask_bit | 127));
            for (int shift = 56; shift >= 0; shift -= 8)
                f.push_back(static_cast<char>((len >> shift) & 0xFF));
        }
        const char key[4] = {0x12, 0x34, 0x56, 0x78};
        if (masked)
            f.append(key, 4);
        std::string body = payload;
        if (masked)
            for (std::size_t i = 0; i < body.size(); ++i)
                body[i] = static_cast<char>(body[i] ^ key[i % 4]);
        return f + body;
    }

    struct frame_in {
        int opcode = 0;
        std::string payload;
    };
    // The next frame the service sent (unmasked, as a server's are); nullopt when the connection
    // ended or nothing came in time.
    std::optional<frame_in> next_frame(int timeout_ms = 20000) {
        std::uint8_t h[2];
        if (!read_exact(h, 2, timeout_ms))
            return std::nullopt;
        std::uint64_t len = h[1] & 0x7F;
        if (len == 126 || len == 127) {
            std::uint8_t ext[8];
            const int n = len == 126 ? 2 : 8;
            if (!read_exact(ext, n, timeout_ms))
                return std::nullopt;
            len = 0;
            for (int i = 0; i < n; ++i)
                len = (len << 8) | ext[i];
        }
        if (len > MESSAGE_LIMIT)
            return std::nullopt; // no frame of the service's is this long: the stream is broken
        frame_in f{h[0] & 0x0F, std::string(len, '\0')};
        if (len > 0 && !read_exact(f.payload.data(), len, timeout_ms))
            return std::nullopt;
        return f;
    }

    // Reads frames until a close frame: its code (1005 when it has none); nullopt when the
    // connection ended without one or nothing came in time. Pongs are kept for `pongs()`.
    std::optional<int> await_close(int timeout_ms = 20000) {
        while (auto f = next_frame(timeout_ms)) {
            if (f->opcode == 0xA)
                pongs_.push_back(f->payload);
            if (f->opcode == 0x8) {
                if (f->payload.size() < 2)
                    return 1005;
                return (static_cast<std::uint8_t>(f->payload[0]) << 8) |
                       static_cast<std::uint8_t>(f->payload[1]);
            }
            if (f->opcode == 0xA && stop_at_pong_)
                return 0;
        }
        return std::nullopt;
    }
    // Reads until a pong arrives: its payload; nullopt on close, end or time-out.
    std::optional<std::string> await_pong(int timeout_ms = 20000) {
        stop_at_pong_ = true;
        auto r = await_close(timeout_ms);
        stop_at_pong_ = false;
        if (r && *r == 0 && !pongs_.empty())
            return pongs_.back();
        return std::nullopt;
    }

private:
    bool read_exact(void* out, std::size_t n, int timeout_ms = 20000) {
        auto* p = static_cast<char*>(out);
        while (n > 0) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, timeout_ms) <= 0)
                return false;
            ssize_t got = ::recv(fd_, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool upgraded_ = false;
    bool stop_at_pong_ = false;
    std::vector<std::string> pongs_;
};

// The two WebSocket endpoints, each with what it needs to be up: the proxy a player upstream.
struct endpoint_case {
    const char* target;
    bool needs_player;
};
const endpoint_case ENDPOINTS[] = {{"/api/monitor", false}, {"/api/ws", true}};

service_options options_for(const endpoint_case& e, const fake_player& player) {
    service_options o;
    if (e.needs_player)
        (*o.config)["websocket"]["upstream_url"] = player.ws_url();
    return o;
}

// Still serving: an answer to a plain request and a new page that gets its first message.
void expect_still_serving(const service& s, const endpoint_case& e) {
    EXPECT_EQ(http_get(s.port(), "/api/health").status, 200);
    ws_client page(s.port(), e.target);
    EXPECT_TRUE(page.read_frame()) << e.target;
}

TEST(HostileWs, FramesThatBreakTheRulesCloseWithTheirCodes) {
    const std::string big(1024 * 1024, 'x');
    struct fault {
        const char* what;
        std::vector<std::string> frames;
        int code;
    };
    std::vector<fault> faults = {
        {"a header declaring one byte past the limit",
         {raw_ws::frame(0x1, "abc", true, true, 0, MESSAGE_LIMIT + 1)},
         1009},
        {"a header declaring 1 TiB",
         {raw_ws::frame(0x2, "", true, true, 0, std::uint64_t(1) << 40)},
         1009},
        {"an unmasked frame", {raw_ws::frame(0x1, "hello", true, false)}, 1002},
        {"a reserved data opcode", {raw_ws::frame(0x3, "x")}, 1002},
        {"a reserved control opcode", {raw_ws::frame(0xB, "x")}, 1002},
        {"RSV bits without an extension", {raw_ws::frame(0x1, "x", true, true, 0x4)}, 1002},
        {"a continuation with nothing to continue", {raw_ws::frame(0x0, "x")}, 1002},
        {"a fragmented ping", {raw_ws::frame(0x9, "x", false)}, 1002},
        {"a ping of 126 bytes", {raw_ws::frame(0x9, std::string(126, 'p'))}, 1002},
        {"a new message inside a fragmented one",
         {raw_ws::frame(0x1, "first", false), raw_ws::frame(0x1, "second")},
         1002},
        {"text that is not UTF-8", {raw_ws::frame(0x1, "ok \xC0\xAF")}, 1007},
        {"a lone surrogate in text", {raw_ws::frame(0x1, "\xED\xA0\x80")}, 1007},
    };
    // Fragments each far below the limit that add up past it.
    fault fragments{"seventeen fragments of 1 MiB", {raw_ws::frame(0x2, big, false)}, 1009};
    for (int i = 0; i < 16; ++i)
        fragments.frames.push_back(raw_ws::frame(0x0, big, i == 15));
    faults.push_back(std::move(fragments));

    for (const auto& e : ENDPOINTS) {
        fake_player player;
        service s(options_for(e, player));
        for (const auto& f : faults) {
            SCOPED_TRACE(std::string(e.target) + ": " + f.what);
            raw_ws c(s.port(), e.target);
            ASSERT_TRUE(c.upgraded());
            for (const auto& frame : f.frames)
                if (!c.send_bytes(frame))
                    break; // closed before the rest was taken: the close frame is still there
            EXPECT_EQ(c.await_close(), f.code);
        }
        expect_still_serving(s, e);
    }
}

// A page has nothing to say to the monitor: a message past a few KiB ends the connection as its
// header arrives, so pages that start huge messages and never finish them hold nothing.
TEST(HostileWs, AMonitorPageThatStartsALargeMessageIsClosedAtOnce) {
    service s;
    const std::string started(1024, 'x');
    std::vector<std::unique_ptr<raw_ws>> pages;
    for (int i = 0; i < 12; ++i) {
        auto& c = *pages.emplace_back(std::make_unique<raw_ws>(s.port(), "/api/monitor"));
        ASSERT_TRUE(c.upgraded());
        // The first KiB of a 15 MiB message, the rest never sent.
        c.send_bytes(raw_ws::frame(0x1, started, true, true, 0, 15 * 1024 * 1024));
    }
    for (auto& c : pages)
        EXPECT_EQ(c->await_close(), 1009);

    // The same bound over fragments, and a message at the bound is taken.
    raw_ws fragmented(s.port(), "/api/monitor");
    ASSERT_TRUE(fragmented.upgraded());
    fragmented.send_bytes(raw_ws::frame(0x1, std::string(4096, 'a'), false) +
                          raw_ws::frame(0x0, "b"));
    EXPECT_EQ(fragmented.await_close(), 1009);
    raw_ws at_bound(s.port(), "/api/monitor");
    ASSERT_TRUE(at_bound.upgraded());
    at_bound.send_bytes(raw_ws::frame(0x1, std::string(4096, 'a')) + raw_ws::frame(0x9, "after"));
    EXPECT_EQ(at_bound.await_pong(), "after");
    expect_still_serving(s, ENDPOINTS[0]);
}

TEST(HostileWs, ManyFragmentsWithinTheLimitMakeOneMessage) {
    fake_player player;
    const endpoint_case& proxy = ENDPOINTS[1];
    service s(options_for(proxy, player));
    raw_ws c(s.port(), proxy.target);
    ASSERT_TRUE(c.upgraded());
    // 4096 fragments of 3 bytes, pings between some of them.
    std::string all;
    std::string bytes = raw_ws::frame(0x1, "", false);
    for (int i = 0; i < 4096; ++i) {
        const std::string piece = "f" + std::to_string(i % 10) + ",";
        all += piece;
        bytes += raw_ws::frame(0x0, piece, i == 4095);
        if (i % 512 == 0)
            bytes += raw_ws::frame(0x9, "between");
    }
    ASSERT_TRUE(c.send_bytes(bytes));
    ASSERT_TRUE(wait_for(
        [&] {
            for (const auto& f : player.received())
                if (f.data == all)
                    return true;
            return false;
        },
        std::chrono::seconds(20)))
        << s.log();
}

TEST(HostileWs, FrameTrickledByteByByteHoldsUpNobody) {
    for (const auto& e : ENDPOINTS) {
        SCOPED_TRACE(e.target);
        fake_player player;
        service s(options_for(e, player));
        raw_ws slow(s.port(), e.target);
        ASSERT_TRUE(slow.upgraded());
        const std::string ping = raw_ws::frame(0x9, "still here");
        for (std::size_t i = 0; i < ping.size(); ++i) {
            ASSERT_TRUE(slow.send_bytes(ping.substr(i, 1)));
            // Between two of the slow page's bytes, everyone else is answered.
            if (i % 4 == 0)
                expect_still_serving(s, e);
        }
        EXPECT_EQ(slow.await_pong(), "still here");
    }
}

// A monitor page that pings while events pour in and reads nothing until the service's sends
// to it stop part way: each pong goes out between two whole frames, and every event arrives
// whole, in order, none lost.
TEST(HostileWs, PongsToAFullMonitorPageGoBetweenWholeEvents) {
    service s;
    raw_ws page(s.port(), "/api/monitor");
    ASSERT_TRUE(page.upgraded());
    auto snapshot = page.next_frame();
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->opcode, 0x1);
    // Together far more than the two sockets' buffers hold, well within the page's queue.
    const std::string song(64 * 1024, 's');
    const int total = 80;
    for (int i = 1; i <= total; ++i) {
        const json body = {{"family", "veltra"}, {"song", song}, {"variant", std::to_string(i)}};
        auto r = http_call(s.port(), "POST", "/api/effect-state", body.dump(),
                           {{"Content-Type", "application/json"}});
        ASSERT_EQ(r.status, 200) << r.body;
        ASSERT_TRUE(page.send_bytes(raw_ws::frame(0x9, "ping " + std::to_string(i))));
    }

    std::vector<std::string> pongs;
    int last = 0;
    while (last < total || pongs.size() < static_cast<std::size_t>(total)) {
        auto f = page.next_frame(10000);
        ASSERT_TRUE(f) << "the stream broke or stopped after event " << last << " and "
                       << pongs.size() << " pongs";
        if (f->opcode == 0xA) {
            pongs.push_back(f->payload);
            continue;
        }
        ASSERT_EQ(f->opcode, 0x1) << "after event " << last;
        ASSERT_TRUE(json::accept(f->payload)) << "a whole text after event " << last;
        const json e = json::parse(f->payload);
        if (e["kind"] != "effect_state")
            continue;
        ASSERT_EQ(std::stoi(e["state"]["variant"].get<std::string>()), last + 1);
        ++last;
    }
    for (int i = 1; i <= total; ++i)
        EXPECT_EQ(pongs[static_cast<std::size_t>(i - 1)], "ping " + std::to_string(i));
}

TEST(HostileWs, ThousandsOfIdleConnectionsLeaveOthersServed) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t wanted = 4500; // the service, started with this limit, holds the other ends
    if (lim.rlim_cur < wanted && lim.rlim_max >= wanted) {
        lim.rlim_cur = wanted;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ASSERT_GE(lim.rlim_cur, wanted) << "too few descriptors for this test";

    service s;
    std::vector<std::unique_ptr<raw_ws>> idle;
    // TCP connections that never send a byte, and upgraded pages that never read or write.
    for (int i = 0; i < 2000; ++i) {
        idle.push_back(std::make_unique<raw_ws>(s.port(), "/api/monitor", false));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<raw_ws>(s.port(), "/api/monitor"));
        ASSERT_TRUE(idle.back()->upgraded()) << i;
    }
    for (int round = 0; round < 3; ++round)
        expect_still_serving(s, ENDPOINTS[0]);
    EXPECT_EQ(http_get(s.port(), "/api/config").status, 200);
    idle.clear();
    expect_still_serving(s, ENDPOINTS[0]);
}

} // namespace
} // namespace qd::test
