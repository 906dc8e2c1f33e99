// The upload over real sockets, against a server on a loop of its own with a small limit: the
// limit itself is taken, one byte more is refused with the whole size named, and the temporary
// file goes as soon as the count passes the limit, before the body has ended. A stalled upload
// holds a small piece of memory and is cut once it stops sending or falls behind the floor;
// content that mimics the delimiter is stored as sent.
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <http/server.hpp>
#include <routes/custom_videos.hpp>
#include <support/disk_steps.hpp>
#include <support/media.hpp>
#include <support/route_server.hpp>

namespace qd::routes::custom_videos {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::raw_client;

constexpr std::uint64_t LIMIT = 1024 * 1024;

// Bytes the process's heap has handed out and not taken back.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

class UploadServer : public ::testing::Test {
protected:
    // What a fixture changes before the server starts.
    virtual void configure(http::server_options&, upload_options&) {}

    void SetUp() override {
        http::server_options so;
        so.host = "127.0.0.1";
        so.port = 0;
        upload_options uo{tmp_.path(), LIMIT, 16 * 1024};
        configure(so, uo);
        http::router r;
        http::route_options o;
        o.stream_body = true;
        o.body_limit = 64 * LIMIT;
        r.add_async(
            "POST", "/api/custom-videos/upload",
            [this, uo](http::request req) { return upload_video(std::move(req), workers_, uo); },
            o);
        server_ = std::make_unique<test::route_server>(loop_, workers_, r, so);
    }
    void TearDown() override { server_.reset(); }
    int port() const { return server_->port(); }
    std::filesystem::path dir() const { return tmp_.path() / "custom_videos"; }

    test::temp_dir tmp_;
    asio::io_context loop_{1};
    asio::thread_pool workers_{2};
    std::unique_ptr<test::route_server> server_;
};

using UploadLimit = UploadServer;

// Stored whole, and on the disk under its name before the answer: a power cut after it keeps
// the video.
TEST_F(UploadLimit, TheLimitItselfIsStored) {
    test::disk_step_recorder steps;
    auto body = test::file_part("x.mp4", LIMIT);
    raw_client c(port());
    c.send(test::upload_request(body.length()) + body.head);
    const std::string hash = test::send_content(c, LIMIT, 3);
    c.send(body.tail);
    auto r = c.answer();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json_body()["size"], LIMIT);
    EXPECT_EQ(test::sha256(test::read_file(dir() / r.json_body()["name"].get<std::string>())),
              hash);
    EXPECT_EQ(
        steps.take_shown(tmp_.path()),
        (std::vector<std::string>{"sync_file custom_videos/.upload-#.part",
                                  "rename custom_videos/#.mp4", "sync_directory custom_videos"}));
}

TEST_F(UploadLimit, OneByteMoreIsCountedToTheEndAndKeptNowhere) {
    const std::uint64_t size = LIMIT + 1 + 300000;
    auto body = test::file_part("x.mp4", size);
    raw_client c(port());
    c.send(test::upload_request(body.length()) + body.head);
    test::send_content(c, size, 4, LIMIT - 100);
    ASSERT_TRUE(test::wait_for([&] { return test::part_files(dir()).size() == 1; }));
    test::send_content(c, 200, 5);
    EXPECT_TRUE(test::wait_for([&] { return test::part_files(dir()).empty(); }))
        << "gone while the body goes on";
    test::send_content(c, size - (LIMIT + 100), 6);
    c.send(body.tail);
    auto r = c.answer();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.json_body()["detail"], "Video too large (" + std::to_string(size) +
                                           " bytes). Max: " + std::to_string(LIMIT) + " bytes");
    EXPECT_TRUE(std::filesystem::is_empty(dir()));
}

// Content made of the delimiter's text followed by other bytes, sent in uneven pieces: stored
// byte for byte, in one file, with nothing of it taken for a boundary line.
TEST_F(UploadLimit, ContentMimickingTheDelimiterIsStoredAsSent) {
    std::string content;
    while (content.size() < LIMIT - 64)
        content += "\r\n--" + test::UPLOAD_BOUNDARY + "X\r\n--" + test::UPLOAD_BOUNDARY + "-";
    auto body = test::file_part("m.webm", content.size());
    raw_client c(port());
    c.send(test::upload_request(body.length()) + body.head);
    for (std::size_t at = 0; at < content.size(); at += 7777)
        c.send(std::string_view(content).substr(at, 7777));
    c.send(body.tail);
    auto r = c.answer();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json_body()["size"], content.size());
    EXPECT_EQ(test::sha256(test::read_file(dir() / r.json_body()["name"].get<std::string>())),
              test::sha256(content));
}

// With the pieces of the real service (1 MiB), uploads that send their part header and a
// kilobyte and then wait hold a small piece each, not the pieces they might have filled.
class UploadMemory : public UploadServer {
    void configure(http::server_options&, upload_options& uo) override {
        uo.piece = upload_options{}.piece;
    }
};

TEST_F(UploadMemory, StalledUploadsHoldLittle) {
    constexpr int stalled = 20;
    auto body = test::file_part("x.mp4", 8 * LIMIT);
    const std::size_t before = heap_in_use();
    std::vector<std::unique_ptr<raw_client>> clients;
    for (int i = 0; i < stalled; ++i) {
        clients.push_back(std::make_unique<raw_client>(port()));
        clients.back()->send(test::upload_request(body.length()) + body.head +
                             std::string(1024, 'a'));
    }
    // Each has had its kilobyte written, and waits for more.
    ASSERT_TRUE(test::wait_for([&] { return test::part_files(dir()).size() == stalled; }));
    const std::size_t after = heap_in_use();
    const std::size_t held = after > before ? after - before : 0;
    EXPECT_LT(held, stalled * 128 * 1024u) << held / stalled << " bytes per stalled upload";
}

// Short guards: an upload is cut after 1 s without a byte, or once it has waited more than 1 s
// beyond what its bytes bought at 4 KiB/s.
class UploadGuards : public UploadServer {
    void configure(http::server_options& so, upload_options&) override {
        so.streamed_body.idle = 1000ms;
        so.streamed_body.grace = 1000ms;
        so.streamed_body.min_rate = 4096;
    }
};

TEST_F(UploadGuards, AStalledOrTricklingUploadIsCutAndLeavesNothing) {
    auto body = test::file_part("x.mp4", LIMIT);
    raw_client stalled(port());
    stalled.send(test::upload_request(body.length()) + body.head + std::string(1024, 'a'));
    ASSERT_TRUE(test::wait_for([&] { return test::part_files(dir()).size() == 1; }));
    EXPECT_TRUE(test::wait_for([&] { return test::part_files(dir()).empty(); }))
        << "the stalled upload is cut";
    EXPECT_EQ(stalled.read_some(100), "") << "closed, with no answer";

    // A byte every 200 ms never leaves the connection idle for long, and is cut all the same.
    raw_client trickle(port());
    trickle.send(test::upload_request(body.length()) + body.head);
    bool seen = false, cut = false;
    for (int i = 0; i < 100 && !cut; ++i) {
        try {
            trickle.send("b");
        } catch (const std::exception&) {
            cut = true;
            break;
        }
        std::this_thread::sleep_for(200ms); // the client's own pace
        const bool there = test::part_files(dir()).size() == 1;
        cut = seen && !there;
        seen = seen || there;
    }
    EXPECT_TRUE(cut) << "the trickle is cut";
    EXPECT_TRUE(test::wait_for([&] { return test::part_files(dir()).empty(); }));
}

TEST_F(UploadGuards, ASlowSteadyUploadIsStored) {
    constexpr int pieces = 40;
    auto body = test::file_part("y.mp4", pieces * 8192);
    raw_client c(port());
    c.send(test::upload_request(body.length()) + body.head);
    for (int i = 0; i < pieces; ++i) {
        c.send(std::string(8192, 'c'));
        std::this_thread::sleep_for(50ms); // the client's own pace: 160 KiB/s
    }
    c.send(body.tail);
    auto r = c.answer();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json_body()["size"], pieces * 8192);
}

} // namespace
} // namespace qd::routes::custom_videos
