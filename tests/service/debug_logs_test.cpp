// The pages' debug logs on the real service: append, list, export as ZIP (read back with
// libzip), refusals, and the daily clean-up of files untouched for 30 days.
#include <zip.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <map>

#include <gtest/gtest.h>

#include <support/service.hpp>

namespace qd::test {
namespace {

std::string utc_today(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// Member name -> content of a ZIP archive held in memory.
std::map<std::string, std::string> unzip(const std::string& bytes) {
    std::map<std::string, std::string> out;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    EXPECT_TRUE(src);
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    EXPECT_TRUE(za) << zip_error_strerror(&err);
    if (!za) {
        zip_source_free(src);
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
        std::string content(st.size, '\0');
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        EXPECT_EQ(zip_fread(f, content.data(), st.size), static_cast<zip_int64_t>(st.size));
        zip_fclose(f);
        out[st.name] = content;
    }
    zip_close(za);
    return out;
}

http_result post_lines(int port, const std::string& body) {
    return http_call(port, "POST", "/api/debug-logs", body, {{"Content-Type", "application/json"}});
}

void age(const fs::path& p, int days) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

TEST(DebugLogs, AppendListAndExportRoundTrip) {
    service_options o;
    o.prepare = [](const fs::path& dir) {
        write_file(dir / "data/logs/debug-2020-01-02.log", "{\"old\":1}\n");
        write_file(dir / "data/logs/notes.txt", "not a log");
        write_file(dir / "data/logs/debug-note.txt", "not a log either");
    };
    service s(o);
    const std::string day_file = "debug-" + utc_today("%Y-%m-%d") + ".log";
    auto r = post_lines(s.port(), R"({"lines": [{"msg": "你好\nworld", "level": "debug", "ts": 12},
                                                 "text", {}, null], "other": 1})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"written":2,"file":")" + day_file + "\"}");
    const std::string expected = R"({"ts":"12","level":"debug","src":"web","msg":"你好\nworld"})"
                                 "\n"
                                 R"({"ts":"","level":"info","src":"web","msg":""})"
                                 "\n";
    EXPECT_EQ(read_file(s.data_dir() / "logs" / day_file), expected);

    auto list = http_get(s.port(), "/api/debug-logs");
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.json_body(), json({{"files",
                                       {{{"name", "debug-2020-01-02.log"}, {"size", 10}},
                                        {{"name", day_file}, {"size", expected.size()}}}}}));

    auto zip = http_get(s.port(), "/api/debug-logs/export");
    ASSERT_EQ(zip.status, 200);
    EXPECT_EQ(zip.header("Content-Type"), "application/zip");
    EXPECT_EQ(zip.header("Content-Disposition"),
              "attachment; filename=\"qd-debug-logs-" + utc_today("%Y%m%d") + ".zip\"");
    auto members = unzip(zip.body);
    EXPECT_EQ(members, (std::map<std::string, std::string>{
                           {"debug-2020-01-02.log", "{\"old\":1}\n"}, {day_file, expected}}));
}

TEST(DebugLogs, ExportWithoutLogsHoldsTheHint) {
    service s;
    auto zip = http_get(s.port(), "/api/debug-logs/export");
    ASSERT_EQ(zip.status, 200);
    EXPECT_EQ(unzip(zip.body), (std::map<std::string, std::string>{
                                   {"README.txt", "没有日志文件。请先在设置中打开调试日志。"}}));
    EXPECT_EQ(http_get(s.port(), "/api/debug-logs").body, R"({"files":[]})");
}

TEST(DebugLogs, ExportsLeaveNoFileBehind) {
    temp_dir tmp;
    service_options o;
    o.env["TMPDIR"] = tmp.path().string();
    service s(o);
    ASSERT_EQ(post_lines(s.port(), R"({"lines": [{"msg": "one"}]})").json_body()["ok"], true);
    const std::string day_file = "debug-" + utc_today("%Y-%m-%d") + ".log";
    for (int i = 0; i < 20; ++i) {
        auto zip = http_get(s.port(), "/api/debug-logs/export");
        ASSERT_EQ(zip.status, 200);
        EXPECT_EQ(unzip(zip.body).count(day_file), 1u);
    }
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    s.send_signal(SIGTERM);
    ASSERT_TRUE(s.wait_exit());
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(DebugLogs, RefusalsWriteNothing) {
    service s;
    for (std::string body :
         {R"({"lines": []})", R"({"lines": "text"})", "{}", R"({"lines": {}})"}) {
        auto r = post_lines(s.port(), body);
        EXPECT_EQ(r.status, 200) << body;
        EXPECT_EQ(r.body, R"({"ok":false,"error":"lines required"})") << body;
    }
    EXPECT_FALSE(fs::exists(s.data_dir() / "logs" / ("debug-" + utc_today("%Y-%m-%d") + ".log")));
    for (std::string body : {"[1, 2]", "not json", "\"text\""})
        EXPECT_EQ(post_lines(s.port(), body).status, 422) << body;

    json many = {{"lines", json::array()}};
    for (int i = 0; i < 600; ++i)
        many["lines"].push_back({{"msg", std::to_string(i)}});
    auto r = post_lines(s.port(), many.dump());
    EXPECT_EQ(r.json_body()["written"], 500);

    auto unusable = post_lines(s.port(), R"({"lines": ["text", 5, null]})");
    EXPECT_EQ(unusable.json_body()["written"], 0);
    EXPECT_EQ(unusable.json_body()["ok"], true);
}

TEST(DebugLogs, DayFileThatCannotBeWrittenAnswersTheError) {
    service s;
    const fs::path day = s.data_dir() / "logs" / ("debug-" + utc_today("%Y-%m-%d") + ".log");
    fs::create_directories(day); // a directory where the day file should be
    auto r = post_lines(s.port(), R"({"lines": [{}]})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json_body()["ok"], false);
    EXPECT_NE(r.json_body()["error"].get<std::string>().find("Is a directory"), std::string::npos)
        << r.body;
}

TEST(DebugLogs, FirstAppendOfTheDayCleansFilesUntouchedFor30Days) {
    service_options o;
    o.prepare = [](const fs::path& dir) {
        fs::path logs = dir / "data/logs";
        for (auto name : {"debug-2000-01-01.log", "debug-2099-12-31.log", "debug-2001-01-01.log",
                          "old-notes.log"})
            write_file(logs / name, "x\n");
        age(logs / "debug-2000-01-01.log", 31);
        age(logs / "debug-2099-12-31.log", 45); // age counts by modification, not by name
        age(logs / "debug-2001-01-01.log", 29);
        age(logs / "old-notes.log", 90);
    };
    service s(o);
    fs::path logs = s.data_dir() / "logs";
    ASSERT_EQ(post_lines(s.port(), R"({"lines": [{}]})").json_body()["ok"], true);
    EXPECT_FALSE(fs::exists(logs / "debug-2000-01-01.log"));
    EXPECT_FALSE(fs::exists(logs / "debug-2099-12-31.log"));
    EXPECT_TRUE(fs::exists(logs / "debug-2001-01-01.log"));
    EXPECT_TRUE(fs::exists(logs / "old-notes.log"));
    EXPECT_TRUE(s.wait_log("cleaned 2 old debug log file(s)"));

    write_file(logs / "debug-1999-01-01.log", "x\n");
    age(logs / "debug-1999-01-01.log", 60);
    ASSERT_EQ(post_lines(s.port(), R"({"lines": [{}]})").json_body()["ok"], true);
    EXPECT_TRUE(fs::exists(logs / "debug-1999-01-01.log")) << "one clean-up per UTC day";
}

TEST(DebugLogs, LinksInTheLogDirectoryAreNeverFollowed) {
    temp_dir outside;
    const fs::path secret = outside.path() / "secret.txt";
    write_file(secret, "not for the page\n");
    service_options o;
    o.prepare = [&](const fs::path& dir) {
        fs::path logs = dir / "data/logs";
        write_file(logs / "debug-2020-01-02.log", "{}\n");
        fs::create_symlink(secret, logs / "debug-2020-01-01.log");
        fs::create_directory_symlink(outside.path(), logs / "debug-2020-01-03.log");
    };
    service s(o);
    const fs::path logs = s.data_dir() / "logs";

    auto list = http_get(s.port(), "/api/debug-logs");
    EXPECT_EQ(list.json_body(),
              json({{"files", {{{"name", "debug-2020-01-02.log"}, {"size", 3}}}}}));
    auto members = unzip(http_get(s.port(), "/api/debug-logs/export").body);
    EXPECT_EQ(members, (std::map<std::string, std::string>{{"debug-2020-01-02.log", "{}\n"}}));

    // Only links left: the export holds the hint, not what they point at.
    fs::remove(logs / "debug-2020-01-02.log");
    members = unzip(http_get(s.port(), "/api/debug-logs/export").body);
    EXPECT_EQ(members, (std::map<std::string, std::string>{
                           {"README.txt", "没有日志文件。请先在设置中打开调试日志。"}}));

    // A link in the day file's place: the append fails instead of writing through it.
    const fs::path day = logs / ("debug-" + utc_today("%Y-%m-%d") + ".log");
    for (const fs::path& target : {secret, outside.path() / "missing.txt"}) {
        fs::remove(day);
        fs::create_symlink(target, day);
        auto r = post_lines(s.port(), R"({"lines": [{"msg": "through the link"}]})");
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.json_body()["ok"], false) << target;
        EXPECT_NE(r.json_body()["error"].get<std::string>().find("symbolic links"),
                  std::string::npos)
            << r.body;
        EXPECT_EQ(read_file(secret), "not for the page\n");
        EXPECT_FALSE(fs::exists(outside.path() / "missing.txt"));
    }
    EXPECT_TRUE(fs::is_symlink(logs / "debug-2020-01-01.log")) << "links are left alone";
}

} // namespace
} // namespace qd::test
