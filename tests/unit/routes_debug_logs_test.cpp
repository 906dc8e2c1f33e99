/*
 * Checks how log records become stored lines and how much room the log directory may take. One
 * test calls sanitize_line directly; the others send requests to a component behind a real server
 * and then look at the files under the directory named by QD_DATA_DIR. The size tests use small
 * limits and lines of exactly 100 bytes, so the sums are easy to follow. Refused lines still
 * answer 200 with ok false and an error text, while a refused export answers 507.
 */
#include <routes/debug_logs.hpp>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include <support/parts.hpp>
#include <support/route_server.hpp>
#include <support/service.hpp>

namespace qd::routes::debug_logs {
namespace {

namespace fs = std::filesystem;

TEST(DebugLogLine, FieldsDefaultsLimitsAndTextForms) {
    // Each of these characters takes three bytes in UTF-8, so cutting 2500 to 2000 leaves 6000
    // bytes and shows that the limit counts characters, not bytes.
    const std::string cjk2500 = [] {
        std::string s;
        for (int i = 0; i < 2500; ++i)
            s += "歌";
        return s;
    }();
    std::string cjk2000;
    for (int i = 0; i < 2000; ++i)
        cjk2000 += "歌";
    // The rows put the cuts at 8 characters for level, 32 for src and 64 for ts, so
    // "critical-error" becomes "critical". Values that are no text are turned into one: 12 gives
    // "12", null gives "None", true gives "True". A record that is no object yields no line at
    // all.
    struct row {
        json record;
        std::optional<std::string> line;
    } rows[] = {
        {json::object(), R"({"ts":"","level":"info","src":"web","msg":""})"},
        {{{"msg", "a"}, {"src", "page"}, {"level", "warn"}, {"ts", "t"}, {"extra", 1}},
         R"({"ts":"t","level":"warn","src":"page","msg":"a"})"},
        {{{"level", "critical-error"}}, R"({"ts":"","level":"critical","src":"web","msg":""})"},
        {{{"src", std::string(32, 's')}},
         R"({"ts":"","level":"info","src":")" + std::string(32, 's') + R"(","msg":""})"},
        {{{"src", std::string(33, 's')}},
         R"({"ts":"","level":"info","src":")" + std::string(32, 's') + R"(","msg":""})"},
        {{{"ts", std::string(70, '1')}},
         R"({"ts":")" + std::string(64, '1') + R"(","level":"info","src":"web","msg":""})"},
        {{{"msg", cjk2500}}, R"({"ts":"","level":"info","src":"web","msg":")" + cjk2000 + "\"}"},
        {{{"level", nullptr}, {"ts", 12}, {"src", true}, {"msg", false}},
         R"({"ts":"12","level":"None","src":"True","msg":"False"})"},
        {{{"msg", "line one\nline two \"q\""}},
         R"({"ts":"","level":"info","src":"web","msg":"line one\nline two \"q\""})"},
        {{{"level", "警告等级非常非常高"}},
         R"({"ts":"","level":"警告等级非常非常","src":"web","msg":""})"},
        {json("text"), std::nullopt},
        {json(5), std::nullopt},
        {json(nullptr), std::nullopt},
        {json::array({1}), std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(sanitize_line(r.record), r.line) << r.record.dump();
}

// The component with small limits behind a real server, its user data directory a temporary one.
class DebugLogLimits : public ::testing::Test {
protected:
    // At 100 bytes a line, the day limit takes 40 lines: 4000 bytes leave 96, too few for another.
    static constexpr std::uintmax_t DAY = 4096, TOTAL = 10000;

    DebugLogLimits() {
        ::setenv("QD_DATA_DIR", tmp_.path().c_str(), 1);
        server_ = std::make_unique<test::route_server>(parts_, logs_);
    }
    ~DebugLogLimits() override {
        // The server must stop before the variable is removed, and members would otherwise be
        // destroyed only after this body. Changing the environment while another thread reads it
        // is a data race.
        server_.reset();
        ::unsetenv("QD_DATA_DIR");
    }

    // A request of `n` records whose stored lines take exactly 100 bytes each.
    test::http_result post(int n) {
        json body = {{"lines", json::array()}};
        // With an empty message the line has 45 bytes. Adding 54 letters and the line break makes
        // 100; the record sends just msg, so the other fields take these defaults.
        const std::string line = R"({"ts":"","level":"info","src":"web","msg":""})";
        for (int i = 0; i < n; ++i)
            body["lines"].push_back({{"msg", std::string(100 - line.size() - 1, 'x')}});
        return test::http_json(server_->port(), "POST", "/api/debug-logs", body);
    }
    static std::string today() {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        ::gmtime_r(&now, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "debug-%Y-%m-%d.log", &tm);
        return buf;
    }
    fs::path logs() const { return tmp_.path() / "logs"; }

    test::temp_dir tmp_;
    test::parts parts_{tmp_.path() / "config.json"};
    component logs_{parts_.ctx, options{DAY, TOTAL}};
    std::unique_ptr<test::route_server> server_;
};

TEST_F(DebugLogLimits, TheDayFileStopsAtItsLimitWithTheLinesThatFit) {
    auto r = post(40);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json_body()["written"], 40);
    r = post(5); // not one more line of 100 bytes fits beside the 4000
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json_body()["ok"], false);
    const std::string error = r.json_body()["error"];
    EXPECT_EQ(error.rfind("[Errno 122] Disk quota exceeded: '", 0), 0u) << error;
    EXPECT_NE(error.find("(the debug logs take at most 4096 bytes a day)"), std::string::npos)
        << error;
    EXPECT_EQ(fs::file_size(logs() / today()), 4000u);

    // A request that crosses the limit keeps the lines before it, whole.
    fs::remove(logs() / today());
    r = post(45);
    EXPECT_EQ(r.json_body()["ok"], false);
    EXPECT_EQ(fs::file_size(logs() / today()), 4000u);
    EXPECT_EQ(test::read_file(logs() / today()).back(), '\n');
}

TEST_F(DebugLogLimits, AllFilesTogetherStopAtTheirLimitButFilesDueForCleaningDoNot) {
    fs::create_directories(logs());
    // The old file holds 9950 bytes, so one line of 100 would bring the total to 10050. The day's
    // own limit is far off.
    test::write_file(logs() / "debug-2001-01-01.log", std::string(TOTAL - 50, 'x'));
    auto r = post(1);
    EXPECT_EQ(r.json_body()["ok"], false) << r.body;
    EXPECT_NE(r.json_body()["error"].get<std::string>().find("10000 bytes in all"),
              std::string::npos)
        << r.body;
    EXPECT_EQ(fs::file_size(logs() / today()), 0u) << "opened, as for any append";

    // Aged past the retention, the old file takes no share, and the append's clean-up takes it.
    fs::last_write_time(logs() / "debug-2001-01-01.log",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 31));
    // The name said 2001 all along, yet the file counted until its write time moved, so age is
    // taken from the write time.
    r = post(1);
    EXPECT_EQ(r.json_body()["ok"], true) << r.body;
    EXPECT_FALSE(fs::exists(logs() / "debug-2001-01-01.log"));
    EXPECT_EQ(fs::file_size(logs() / today()), 100u);
}

// With no room left beside the disk's reserve (here a reserve of the whole disk), lines and
// exports are refused as on a full disk, before anything is written.
TEST(DebugLogReserve, LinesAndExportsThatWouldEatIntoTheReserveAreRefused) {
    test::temp_dir tmp;
    ::setenv("QD_DATA_DIR", tmp.path().c_str(), 1);
    test::parts parts{tmp.path() / "config.json"};
    options o;
    o.reserve = {UINT64_MAX, 1.0};
    component logs{parts.ctx, o};
    {
        // The inner scope stops the server before the variable is removed and before the directory
        // is examined.
        test::route_server server(parts, logs);
        // The lines are refused as a day file the disk cannot take, the archive as a full disk.
        const auto lines = test::http_json(server.port(), "POST", "/api/debug-logs",
                                           json{{"lines", {{{"msg", "m"}}}}});
        EXPECT_EQ(lines.status, 200);
        EXPECT_EQ(lines.json_body()["ok"], false);
        EXPECT_EQ(lines.json_body()["error"].get<std::string>().rfind(
                      "[Errno 28] No space left on device: '", 0),
                  0u)
            << lines.body;
        const auto archive = test::http_get(server.port(), "/api/debug-logs/export");
        EXPECT_EQ(archive.status, 507);
        EXPECT_EQ(archive.body, R"({"detail":"No space left on device"})");
    }
    ::unsetenv("QD_DATA_DIR");
    // is_empty throws on a path that does not exist, so this also shows that the logs directory
    // was created.
    EXPECT_TRUE(fs::is_empty(tmp.path() / "logs")) << "no day file, no archive";
}

} // namespace
} // namespace qd::routes::debug_logs
