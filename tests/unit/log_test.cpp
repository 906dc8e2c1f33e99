// The service's log lines: its own messages as written, one line for each of their lines, the
// arguments (text from outside) escaped, and every logger's lines in the order they were logged.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <log.hpp>
#include <support/service.hpp>

namespace qd::log {
namespace {

std::vector<std::string> lines_of(const std::vector<std::string>& formatted) {
    std::vector<std::string> out;
    for (const auto& text : formatted) {
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(text.substr(start, end - start));
        EXPECT_EQ(start, text.size()) << "every line ends with its line break";
    }
    return out;
}

TEST(LogLines, OwnTextAsWrittenArgumentsEscaped) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    sink->set_formatter(make_formatter());
    auto logger = get("qd.log_test");
    logger->sinks().push_back(sink);

    logger->error("播放器自动发现启动失败（不影响其他功能）\n{}", "Daemon\nnot running\t\x1b[2J");
    logger->info("first\nsecond\n");
    logger->warn("{} and {} ({})", 42, std::string("a\rb"), "ws://u:pw@host/");

    const auto lines = lines_of(sink->last_formatted());
    logger->sinks().pop_back();
    ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
    const std::string expected[] = {
        "ERROR qd.log_test: 播放器自动发现启动失败（不影响其他功能）",
        "ERROR qd.log_test: Daemon\\nnot running\\t\\x1b[2J",
        "INFO qd.log_test: first",
        "INFO qd.log_test: second",
        "WARNING qd.log_test: 42 and a\\rb (ws://u:***@host/)",
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // "2026-01-01 00:00:00,000 " before the level.
        EXPECT_EQ(lines[i].substr(23), " " + expected[i]) << lines[i];
        EXPECT_EQ(lines[i][19], ',') << lines[i];
    }
}

// Standard error taken over by a file for the length of a test.
class captured_stderr {
public:
    captured_stderr() {
        char name[] = "/tmp/qd-log-test.XXXXXX";
        fd_ = ::mkstemp(name);
        path_ = name;
        saved_ = ::dup(2);
        ::dup2(fd_, 2);
    }
    ~captured_stderr() {
        drain();
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    std::string text() const { return qd::test::read_file(path_); }

private:
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};

TEST(LogLines, DeferredLinesKeepTheirPlace) {
    captured_stderr err;
    auto access = get_deferred("qd.log_test.access");
    auto other = get("qd.log_test.other");

    // A deferred line is written soon without anything else to push it out.
    access->info("first request {}", 1);
    EXPECT_TRUE(qd::test::wait_for([&] {
        return err.text().find("first request 1\n") != std::string::npos;
    })) << err.text();

    // One logged for now writes the deferred lines before it, in their order.
    access->info("second request");
    access->info("third request");
    other->warn("caused by the requests");
    const std::string text = err.text();
    const auto second = text.find("INFO qd.log_test.access: second request\n");
    const auto third = text.find("INFO qd.log_test.access: third request\n");
    const auto caused = text.find("WARNING qd.log_test.other: caused by the requests\n");
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(second, third) << text;
    EXPECT_LT(third, caused) << text;
}

} // namespace
} // namespace qd::log
