// The web layer's guards, driven over real sockets against a server on a loop of its own with
// short limits: the body limit (also for a percent-encoded path), one writer at a time on a
// WebSocket, the close-handshake and idle time-outs.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "http/server.hpp"
#include "support/service.hpp"

namespace qd::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::wait_for;

constexpr int PAGES = 20;
constexpr std::size_t PAGE_BYTES = 64 * 1024;

// A plain TCP client: connect, send, read what comes until the peer closes.
class raw_client {
public:
    explicit raw_client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~raw_client() { ::close(fd_); }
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
    std::string got_;
    bool closed_ = false;
};

const std::string UPGRADE_TAIL =
    "HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

class Guards : public ::testing::Test {
protected:
    void SetUp() override {
        router r;
        r.add_plain("POST", "/api/limited", [](request& req) { return response::text(req.body); },
                    {.body_limit = 16});
        r.add_ws("/pages", [this](std::shared_ptr<websocket> ws, request) {
            return send_pages(std::move(ws));
        });
        r.add_ws("/closing", [this](std::shared_ptr<websocket> ws, request) {
            return close_at_once(std::move(ws));
        });
        r.add_ws("/quiet", [](std::shared_ptr<websocket> ws, request) { return keep_reading(ws); });
        server_options o;
        o.host = "127.0.0.1";
        o.port = 0;
        o.idle_timeout = 200ms;
        o.websocket.idle_timeout = 400ms;
        o.websocket.close_timeout = 200ms;
        server_ = std::make_unique<server>(loop_, workers_, r, o);
        server_->listen();
        thread_ = std::thread([this] { loop_.run(); });
    }
    void TearDown() override {
        asio::post(loop_, [this] {
            server_->stop();
            asio::co_spawn(loop_, server_->drained(),
                           [this](std::exception_ptr) { work_.reset(); });
        });
        thread_.join();
        server_.reset();
    }
    int port() const { return server_->bound_port(); }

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
    static asio::awaitable<void> keep_reading(std::shared_ptr<websocket> ws) {
        while (true) {
            auto m = co_await ws->read();
            if (!m)
                break;
        }
    }

    asio::io_context loop_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
    asio::thread_pool workers_{1};
    std::unique_ptr<server> server_;
    std::thread thread_;
    std::atomic<bool> close_returned_{false};
};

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
