// The upload's size limit over real sockets, against a server on a loop of its own with a small
// limit: the limit itself is taken, one byte more is refused with the whole size named, and the
// temporary file goes as soon as the count passes the limit, before the body has ended.
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "http/server.hpp"
#include "routes/custom_videos.hpp"
#include "support/media.hpp"

namespace qd::routes::custom_videos {
namespace {

namespace asio = boost::asio;
using test::raw_client;

constexpr std::uint64_t LIMIT = 1024 * 1024;

class UploadLimit : public ::testing::Test {
protected:
    void SetUp() override {
        http::router r;
        http::route_options o;
        o.stream_body = true;
        o.body_limit = 64 * LIMIT;
        r.add_async(
            "POST", "/api/custom-videos/upload",
            [this](http::request req) {
                return upload_video(std::move(req), workers_,
                                    upload_options{tmp_.path(), LIMIT, 16 * 1024});
            },
            o);
        http::server_options so;
        so.host = "127.0.0.1";
        so.port = 0;
        server_ = std::make_unique<http::server>(loop_, workers_, r, so);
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
    std::filesystem::path dir() const { return tmp_.path() / "custom_videos"; }

    test::temp_dir tmp_;
    asio::io_context loop_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
    asio::thread_pool workers_{2};
    std::unique_ptr<http::server> server_;
    std::thread thread_;
};

TEST_F(UploadLimit, TheLimitItselfIsStored) {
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

} // namespace
} // namespace qd::routes::custom_videos
