// The web layer's guards, driven over real sockets against a server on a loop of its own with
// short limits: the body limit (also for a percent-encoded path), one writer at a time on a
// WebSocket, the close-handshake and idle time-outs, the write deadline of answers, the
// connection cap and the accept loop when descriptors run out; messages sent in pieces read
// whole; and the framing checks of request headers as a table.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <http/body_reader.hpp>
#include <http/detail_framing.hpp>
#include <http/server.hpp>
#include <log.hpp>
#include <support/route_server.hpp>
#include <support/service.hpp>

namespace qd::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::wait_for;

constexpr int PAGES = 20;
constexpr std::size_t PAGE_BYTES = 64 * 1024;
// An answer far larger than what the sockets between client and server hold (by default some
// MiB to send, less to receive while the client reads nothing).
constexpr std::size_t BIG = 16 * 1024 * 1024;

// A plain TCP client: connect, send, read what comes until the peer closes.
class raw_client {
public:
    // Connects at once, or (connect_now false) only holds its socket until connect().
    explicit raw_client(int port, bool connect_now = true)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(port) {
        if (connect_now)
            connect();
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~raw_client() { ::close(fd_); }
    void connect() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Reads until `needle` has arrived (true) or the peer closed or 10 s passed (false).
    bool read_until(const std::string& needle) {
        while (got_.find(needle) == std::string::npos)
            if (!read_some())
                return false;
        return true;
    }
    // The whole of `bytes`, or false when the peer stopped taking them (reset, 10 s stuck).
    bool send_all(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // True when something has arrived that nobody has read yet, without waiting for it.
    bool has_pending() {
        char c;
        return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    // Reads until at least `n` bytes have arrived in all (true) or the peer closed or 10 s
    // passed (false).
    bool read_at_least(std::size_t n) {
        while (got_.size() < n)
            if (!read_some())
                return false;
        return true;
    }
    // Reads until the peer closes; false when 10 s pass first.
    bool read_to_end() {
        while (read_some()) {
        }
        return closed_;
    }
    const std::string& got() const { return got_; }

private:
    bool read_some() {
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            got_.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        closed_ = n == 0 || errno == ECONNRESET;
        return false;
    }
    int fd_;
    int port_;
    std::string got_;
    bool closed_ = false;
};

const std::string UPGRADE_TAIL =
    "HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

class Guards : public ::testing::Test {
protected:
    virtual void tune(server_options&) {}
    void SetUp() override {
        // Before the loop thread starts: a logger's sink list is not for changing while in use.
        log::get("qd.http")->sinks().push_back(http_log_);
        router r;
        r.add_plain("GET", "/hello", [](request&) { return response::text("hello"); });
        r.add_plain("POST", "/api/limited", [](request& req) { return response::text(req.body); },
                    {.body_limit = 16});
        // The same limit on a route that reads its body itself, in small pieces.
        r.add_async("POST", "/api/limited-stream",
                    [](request req) -> asio::awaitable<response> {
                        std::string body;
                        char piece[5];
                        while (const std::size_t n = co_await req.body_stream->read_some(piece))
                            body.append(piece, n);
                        co_return response::text(std::move(body));
                    },
                    {.body_limit = 16, .stream_body = true});
        r.add_plain("GET", "/big", [](request&) { return response::text(std::string(BIG, 'b')); });
        r.add_plain("GET", "/big-file", [this](request&) {
            response res;
            res.file = file_body{big_file(), 0, BIG, nullptr};
            return res;
        });
        r.add_ws("/pages", [this](std::shared_ptr<websocket> ws, request) {
            return send_pages(std::move(ws));
        });
        r.add_ws("/closing", [this](std::shared_ptr<websocket> ws, request) {
            return close_at_once(std::move(ws));
        });
        r.add_ws("/quiet", [](std::shared_ptr<websocket> ws, request) { return keep_reading(ws); });
        r.add_ws("/echo", [](std::shared_ptr<websocket> ws, request) { return echo(ws); });
        server_options o;
        o.host = "127.0.0.1";
        o.port = 0;
        o.idle_timeout = 200ms;
        o.websocket.idle_timeout = 400ms;
        o.websocket.close_timeout = 200ms;
        tune(o);
        server_ = std::make_unique<test::route_server>(loop_, workers_, r, o);
    }
    void TearDown() override {
        server_.reset();
        log::get("qd.http")->sinks().pop_back();
    }
    int port() const { return server_->port(); }
    std::size_t logged(const std::string& needle) const {
        std::size_t n = 0;
        for (const auto& line : http_log_->last_formatted())
            n += line.find(needle) != std::string::npos;
        return n;
    }

    // Twenty writes started at once, each a page of one letter.
    asio::awaitable<void> send_pages(std::shared_ptr<websocket> ws) {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < PAGES; ++i)
            asio::co_spawn(ex, write_page(ws, static_cast<char>('a' + i)), asio::detached);
        co_await keep_reading(ws);
    }
    static asio::awaitable<void> write_page(std::shared_ptr<websocket> ws, char letter) {
        ws_message page{std::string(PAGE_BYTES, letter)};
        co_await ws->write(std::move(page));
    }
    asio::awaitable<void> close_at_once(std::shared_ptr<websocket> ws) {
        co_await ws->close(1000, "bye");
        close_returned_ = true;
    }
    static asio::awaitable<void> echo(std::shared_ptr<websocket> ws) {
        try {
            while (auto m = co_await ws->read()) {
                ws_message back = std::move(*m);
                co_await ws->write(std::move(back));
            }
        } catch (const std::exception&) {
            // The page left while its echo was being sent.
        }
    }
    static asio::awaitable<void> keep_reading(std::shared_ptr<websocket> ws) {
        while (true) {
            auto m = co_await ws->read();
            if (!m)
                break;
        }
    }

    // BIG bytes on the disk, made for the first answer that sends them.
    const std::filesystem::path& big_file() {
        std::call_once(big_made_, [this] { test::write_file(big_, std::string(BIG, 'f')); });
        return big_;
    }

    test::temp_dir files_;
    const std::filesystem::path big_ = files_.path() / "big";
    std::once_flag big_made_;
    asio::io_context loop_{1};
    asio::thread_pool workers_{1};
    std::unique_ptr<test::route_server> server_;
    std::atomic<bool> close_returned_{false};
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> http_log_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
};

TEST(RequestFraming, BareLineFeedsAreToldFromLineEnds) {
    const std::pair<std::string_view, bool> rows[] = {
        {"", false},
        {"GET / HTTP/1.1\r\nHost: x\r\n", false},
        {"GET / HTTP/1.1\r", false},
        {"GET / HTTP/1.1\n", true},
        {"\n", true},
        {"GET / HTTP/1.1\r\n\n", true},
        {"GET / HTTP/1.1\r\nHost: x\nX: y\r\n", true},
        {"\r\r\n", false},
    };
    for (const auto& [bytes, bare] : rows)
        EXPECT_EQ(detail::has_bare_lf(bytes), bare) << testing::PrintToString(std::string(bytes));
}

TEST(RequestFraming, OnlyABodyWhoseEndIsBeyondDoubtIsRead) {
    struct row {
        const char* what;
        detail::framing_fields fields;
        int status; // 0: read on
    };
    const std::vector<row> rows = {
        {"no body fields", {11, {}, false}, 0},
        {"length alone", {11, {}, true}, 0},
        {"chunked", {11, {"chunked"}, false}, 0},
        {"chunked in capitals with blanks", {11, {" Chunked\t"}, false}, 0},
        {"empty list elements", {11, {", chunked ,"}, false}, 0},
        {"HTTP/1.0 with a length", {10, {}, true}, 0},
        {"a later minor version", {12, {"chunked"}, false}, 0},
        {"unknown coding", {11, {"xchunked"}, false}, 400},
        {"chunked not last", {11, {"chunked, identity"}, false}, 400},
        {"coding we do not decode", {11, {"gzip, chunked"}, false}, 400},
        {"the same in two fields", {11, {"gzip", "chunked"}, false}, 400},
        {"chunked twice", {11, {"chunked", "chunked"}, false}, 400},
        {"chunked with a parameter", {11, {"chunked;x=1"}, false}, 400},
        {"empty field", {11, {""}, false}, 400},
        {"with a length as well", {11, {"chunked"}, true}, 400},
        {"in HTTP/1.0", {10, {"chunked"}, false}, 400},
        {"HTTP/2.0", {20, {}, false}, 400},
        {"HTTP/0.9", {9, {}, false}, 400},
    };
    for (const auto& r : rows) {
        auto got = detail::check_framing(r.fields);
        EXPECT_EQ(got ? got->status : 0, r.status) << r.what;
    }
}

TEST_F(Guards, OversizedBodyIsRefusedYetTheClientSendsOnAndReadsTheAnswer) {
    const std::string rest(2 * 1024 * 1024, 'x');
    std::string chunked;
    for (std::size_t at = 0; at < rest.size(); at += 65536)
        chunked += "10000\r\n" + rest.substr(at, 65536) + "\r\n";
    chunked += "0\r\n\r\n";
    struct row {
        const char* what;
        std::string target, head, body;
    };
    const std::string length = "Content-Length: " + std::to_string(rest.size());
    const std::vector<row> rows = {
        {"declared length", "/api/limited", length, rest},
        {"chunked", "/api/limited", "Transfer-Encoding: chunked", chunked},
        // The route's own reader meets the limit: the answer is the server's all the same, and
        // no fault of the handler's is logged.
        {"streamed, declared length", "/api/limited-stream", length, rest},
        {"streamed, chunked", "/api/limited-stream", "Transfer-Encoding: chunked", chunked},
    };
    for (const auto& r : rows) {
        raw_client c(port());
        c.send("POST " + r.target + " HTTP/1.1\r\nHost: x\r\n" + r.head + "\r\n\r\n");
        // A client that sends its whole body before it reads: a close with its bytes unread
        // would reset the connection under it, answer and all.
        EXPECT_TRUE(c.send_all(r.body)) << r.what;
        EXPECT_TRUE(c.read_to_end()) << r.what;
        EXPECT_EQ(c.got().rfind("HTTP/1.1 413", 0), 0u) << r.what << ": " << c.got();
        EXPECT_NE(c.got().find("Request body too large"), std::string::npos) << r.what;
        EXPECT_EQ(logged("Exception in"), 0u) << r.what;
    }
}

TEST_F(Guards, AcceptPausesWhileDescriptorsRunOutAndLogsOnce) {
    raw_client late(port(), false); // its socket made before the descriptors are gone
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    std::vector<int> taken;
    {
        int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(probe, 0);
        rlimit low = before;
        low.rlim_cur = static_cast<rlim_t>(probe) + 16;
        ::close(probe);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken.push_back(fd);
    }
    struct give_back {
        std::vector<int>& fds;
        rlimit limit;
        void operator()() {
            for (int fd : fds)
                ::close(fd);
            fds.clear();
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ~give_back() { (*this)(); }
    } release{taken, before};
    late.connect();
    late.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(wait_for([&] { return logged("accept failed: Too many open files") > 0; }));
    release();
    // The connection waited in the backlog and is served once descriptors are back.
    EXPECT_TRUE(late.read_until("hello")) << late.got();
    EXPECT_EQ(logged("accept failed"), 1u) << "one line for the whole spell";
}

class CappedGuards : public Guards {
protected:
    void tune(server_options& o) override {
        o.max_connections = 2;
        o.idle_timeout = 60s; // the held connections stay until the test closes them
    }
};

TEST_F(CappedGuards, AtTheCapTheLongestIdleConnectionMakesRoom) {
    raw_client first(port());
    raw_client second(port());
    for (raw_client* c : {&first, &second}) {
        c->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(c->read_until("hello")) << "accepted below the cap";
    }
    // Both wait for their next request: the one accepted first is closed for the newcomer.
    raw_client third(port());
    third.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(third.read_until("hello")) << third.got();
    EXPECT_TRUE(first.read_to_end()) << "the longest idle connection is closed";
    const std::size_t before = second.got().size();
    second.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    while (second.got().find("hello", before) == std::string::npos &&
           second.read_at_least(second.got().size() + 1)) {
    }
    EXPECT_NE(second.got().find("hello", before), std::string::npos) << "the other one is served";
}

TEST_F(CappedGuards, WhenEveryConnectionIsBusyNewOnesWaitUntilOneEnds) {
    auto first = std::make_unique<raw_client>(port());
    raw_client second(port());
    for (raw_client* c : {first.get(), &second}) {
        c->send("GET /quiet " + UPGRADE_TAIL);
        ASSERT_TRUE(c->read_until("101")) << "accepted below the cap";
    }
    raw_client third(port());
    third.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(wait_for([&] { return logged("the most allowed") > 0; }));
    EXPECT_FALSE(third.has_pending());
    first.reset();
    EXPECT_TRUE(third.read_until("hello")) << third.got();
}

class WriteGuards : public Guards {
protected:
    void tune(server_options& o) override {
        o.max_connections = 1;
        o.idle_timeout = 60s;
        o.write_idle_timeout = 300ms;
    }
};

// An answer the client takes nothing more of is given up after the write deadline, a plain body
// and a file alike: its connection is free again, here for the one client waiting behind it.
TEST_F(WriteGuards, AnAnswerNobodyReadsIsGivenUpAndFreesItsConnection) {
    for (const std::string target : {"/big", "/big-file"}) {
        raw_client stalled(port());
        stalled.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(stalled.read_until("\r\n\r\n")) << target << ": the answer has begun";
        raw_client next(port());
        next.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(next.read_until("hello")) << target << ": the stalled one was let go";
        EXPECT_TRUE(stalled.read_to_end()) << target;
        EXPECT_LT(stalled.got().size(), BIG) << target << ": its answer was cut short";
    }
}

// A client that keeps taking the answer, however slowly, gets it whole: each byte taken renews
// the deadline, and nothing limits the answer's whole time. The client pauses between pieces
// for well under the deadline, and the answer takes several deadlines in all.
TEST_F(WriteGuards, AReaderThatKeepsTakingTheAnswerGetsItWhole) {
    for (const std::string target : {"/big", "/big-file"}) {
        raw_client slow(port());
        slow.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(slow.read_until("\r\n\r\n")) << target;
        const std::size_t whole = slow.got().find("\r\n\r\n") + 4 + BIG;
        while (slow.got().size() < whole) {
            std::this_thread::sleep_for(40ms);
            ASSERT_TRUE(slow.read_at_least(std::min(whole, slow.got().size() + 512 * 1024)))
                << target << " cut after " << slow.got().size() << " bytes";
        }
        EXPECT_EQ(slow.got().size(), whole) << target;
    }
}

// One frame as a page sends it: masked, with the shortest length form.
struct frame {
    int opcode; // 0 continuation, 1 text, 2 binary, 9 ping
    bool fin;
    std::string payload;
};

std::string masked(const frame& f) {
    std::string out;
    out.push_back(static_cast<char>((f.fin ? 0x80 : 0) | f.opcode));
    const std::size_t n = f.payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xff));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i)
            out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    out.append(key, 4);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(static_cast<char>(f.payload[i] ^ key[i % 4]));
    return out;
}

// The next data frame the server sent after `at` (control frames are passed over).
std::optional<frame> next_data_frame(raw_client& c, std::size_t& at) {
    while (true) {
        if (!c.read_at_least(at + 2))
            return std::nullopt;
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(c.got()[at + i]); };
        std::size_t len = byte(1) & 0x7f;
        std::size_t head = 2;
        if (len >= 126) {
            head = len == 126 ? 4 : 10;
            if (!c.read_at_least(at + head))
                return std::nullopt;
            len = 0;
            for (std::size_t i = 2; i < head; ++i)
                len = (len << 8) | byte(i);
        }
        if (!c.read_at_least(at + head + len))
            return std::nullopt;
        frame f{byte(0) & 0x0f, (byte(0) & 0x80) != 0, c.got().substr(at + head, len)};
        at += head + len;
        if (f.opcode < 8)
            return f;
    }
}

TEST_F(Guards, MessagesSentInPiecesAreReadWhole) {
    std::string bytes;
    for (int i = 0; i < 70000; ++i)
        bytes.push_back(static_cast<char>(i * 7));
    const struct {
        const char* name;
        std::vector<frame> frames;
        int opcode;
        std::string message;
    } cases[] = {
        {"one short frame", {{1, true, "hello"}}, 1, "hello"},
        {"one frame, 16-bit length",
         {{2, true, bytes.substr(0, 60000)}},
         2,
         bytes.substr(0, 60000)},
        {"one frame, 64-bit length", {{2, true, bytes + bytes + bytes}}, 2, bytes + bytes + bytes},
        {"text in three pieces, a ping between them",
         {{1, false, "a"}, {9, true, "p"}, {0, false, std::string(70000, 'b')}, {0, true, "c"}},
         1,
         "a" + std::string(70000, 'b') + "c"},
        {"bytes in pieces, the first empty",
         {{2, false, ""}, {0, false, bytes}, {0, true, bytes.substr(0, 3)}},
         2,
         bytes + bytes.substr(0, 3)},
    };
    for (const auto& c : cases) {
        raw_client page(port());
        page.send("GET /echo " + UPGRADE_TAIL);
        ASSERT_TRUE(page.read_until("\r\n\r\n")) << c.name;
        ASSERT_EQ(page.got().rfind("HTTP/1.1 101", 0), 0u) << c.name;
        std::size_t at = page.got().find("\r\n\r\n") + 4;
        std::string wire;
        for (const auto& f : c.frames)
            wire += masked(f);
        page.send(wire);
        auto back = next_data_frame(page, at);
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(back->opcode, c.opcode) << c.name;
        EXPECT_TRUE(back->fin) << c.name;
        EXPECT_EQ(back->payload.size(), c.message.size()) << c.name;
        EXPECT_TRUE(back->payload == c.message) << c.name;
    }
}

TEST_F(Guards, BodyLimitAnswers413AlsoForAnEncodedPath) {
    for (const std::string target : {"/api/limited", "/api/%6Cimited"}) {
        auto small = test::http_call(port(), "POST", target, "sixteen bytes!!!");
        EXPECT_EQ(small.status, 200) << target;
        EXPECT_EQ(small.body, "sixteen bytes!!!");
        auto big = test::http_call(port(), "POST", target, std::string(17, 'x'));
        EXPECT_EQ(big.status, 413) << target;
        EXPECT_EQ(big.json_body()["detail"], "Request body too large");
    }
}

TEST_F(Guards, ConcurrentWritersTakeTurnsWholeAndInOrder) {
    test::ws_client page("ws://127.0.0.1:" + std::to_string(port()) + "/pages");
    for (int i = 0; i < PAGES; ++i) {
        auto m = page.read();
        ASSERT_TRUE(m) << i;
        EXPECT_EQ(*m, std::string(PAGE_BYTES, static_cast<char>('a' + i))) << "page " << i;
    }
}

TEST_F(Guards, CloseHandshakeEndsWhenThePageNeverAnswers) {
    raw_client page(port());
    page.send("GET /closing " + UPGRADE_TAIL);
    ASSERT_TRUE(page.read_until("\r\n\r\n")) << page.got();
    EXPECT_EQ(page.got().rfind("HTTP/1.1 101", 0), 0u) << page.got();
    // The close frame arrives; this page never sends one back.
    EXPECT_TRUE(page.read_to_end()) << "the server ends the connection itself";
    EXPECT_NE(page.got().find("bye"), std::string::npos);
    EXPECT_TRUE(wait_for([&] { return close_returned_.load(); }));
}

TEST_F(Guards, IdleConnectionsAreClosed) {
    raw_client http_page(port());
    EXPECT_TRUE(http_page.read_to_end()) << "a keep-alive connection that asks nothing";
    EXPECT_TRUE(http_page.got().empty());

    raw_client ws_page(port());
    ws_page.send("GET /quiet " + UPGRADE_TAIL);
    ASSERT_TRUE(ws_page.read_until("\r\n\r\n"));
    // It is pinged and, never answering, closed.
    EXPECT_TRUE(ws_page.read_to_end()) << "a WebSocket page that answers no ping";
    EXPECT_GT(ws_page.got().size(), ws_page.got().find("\r\n\r\n") + 4) << "a ping came first";
}

} // namespace
} // namespace qd::http
