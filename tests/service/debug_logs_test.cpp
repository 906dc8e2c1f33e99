// The pages' debug logs on the real service: append, list, export as ZIP (read back with
// libzip), refusals, and the daily clean-up of files untouched for 30 days; and exports to
// clients that stop reading, behind a real server whose write deadline the test chooses.
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include <routes/debug_logs.hpp>
#include <support/media.hpp>
#include <support/parts.hpp>
#include <support/route_server.hpp>
#include <support/service.hpp>

namespace qd::test {
namespace {

// Checks how the pages' log lines are appended to a day file, listed and packed into a ZIP, by
// comparing HTTP answers with the files in the log directory. Most tests start a whole service and
// plant files through its prepare hook. DebugLogExports serves the same routes from inside the
// test process instead, so it can choose the write deadline and find open archives among its own
// descriptors. Exported bytes go through one helper that turns them into a map of names and
// contents, and day file names are built from the UTC date.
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
    // The source reads straight from the caller's bytes without owning them (the 0 below), so they
    // must stay alive until the archive is closed.
    std::map<std::string, std::string> out;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    EXPECT_TRUE(src);
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    EXPECT_TRUE(za) << zip_error_strerror(&err);
    // Opening takes over the source only when it succeeds; after a failure it still belongs to the
    // caller and is freed here. The empty map returned then fails the caller's comparison too.
    if (!za) {
        zip_source_free(src);
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        // Checked for each member, so an export that merely stored its files would fail here.
        EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
        std::string content(st.size, '\0');
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        // The buffer has exactly the member's declared size; a shorter read would mean that the
        // archive does not hold what it announces.
        EXPECT_EQ(zip_fread(f, content.data(), st.size), static_cast<zip_int64_t>(st.size));
        zip_fclose(f);
        out[st.name] = content;
    }
    zip_close(za);
    return out;
}

// Takes the body as raw text, so tests can also send what is not JSON at all.
http_result post_lines(int port, const std::string& body) {
    return http_call(port, "POST", "/api/debug-logs", body, {{"Content-Type", "application/json"}});
}

// Sets the modification time back by whole days of 24 hours; the file must exist already.
void age(const fs::path& p, int days) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

TEST(DebugLogs, AppendListAndExportRoundTrip) {
    service_options o;
    // Of these three files the first alone has the form debug-*.log, so the other two must show up
    // neither in the list nor in the archive.
    o.prepare = [](const fs::path& dir) {
        write_file(dir / "data/logs/debug-2020-01-02.log", "{\"old\":1}\n");
        write_file(dir / "data/logs/notes.txt", "not a log");
        write_file(dir / "data/logs/debug-note.txt", "not a log either");
    };
    service s(o);
    const std::string day_file = "debug-" + utc_today("%Y-%m-%d") + ".log";
    // Four items, of which two are written: the text and the null are skipped, while the empty
    // object becomes an entry with default fields.
    auto r = post_lines(s.port(), R"({"lines": [{"msg": "你好\nworld", "level": "debug", "ts": 12},
                                                 "text", {}, null], "other": 1})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"written":2,"file":")" + day_file + "\"}");
    // The number 12 is stored as text, and missing fields become empty or "info". The line break
    // inside msg stays escaped, so one entry is one line of the file.
    const std::string expected = R"({"ts":"12","level":"debug","src":"web","msg":"你好\nworld"})"
                                 "\n"
                                 R"({"ts":"","level":"info","src":"web","msg":""})"
                                 "\n";
    EXPECT_EQ(read_file(s.data_dir() / "logs" / day_file), expected);

    auto list = http_get(s.port(), "/api/debug-logs");
    ASSERT_EQ(list.status, 200);
    // The size is in bytes: {"old":1} is 9 characters, and its newline makes 10.
    EXPECT_EQ(list.json_body(), json({{"files",
                                       {{{"name", "debug-2020-01-02.log"}, {"size", 10}},
                                        {{"name", day_file}, {"size", expected.size()}}}}}));

    auto zip = http_get(s.port(), "/api/debug-logs/export");
    ASSERT_EQ(zip.status, 200);
    EXPECT_EQ(zip.header("Content-Type"), "application/zip");
    // The archive's name has the date without dashes, unlike the day files inside it.
    EXPECT_EQ(zip.header("Content-Disposition"),
              "attachment; filename=\"qd-debug-logs-" + utc_today("%Y%m%d") + ".zip\"");
    auto members = unzip(zip.body);
    EXPECT_EQ(members, (std::map<std::string, std::string>{
                           {"debug-2020-01-02.log", "{\"old\":1}\n"}, {day_file, expected}}));
}

// An export with nothing to pack is still a valid archive with a single text member, while the
// list is simply empty.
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
    // Points temporary files at an empty directory of the test's own, where a file left behind by
    // an export would show.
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
    std::vector<std::string> logs;
    // The iterator also returns names that begin with a dot, so a forgotten .export- file would be
    // found here.
    for (const auto& e : fs::directory_iterator(s.data_dir() / "logs"))
        logs.push_back(e.path().filename().string());
    EXPECT_EQ(logs, std::vector<std::string>{day_file});
    // Looks once more after an orderly stop, so that nothing written on the way out goes
    // unnoticed.
    s.send_signal(SIGTERM);
    ASSERT_TRUE(s.wait_exit());
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(DebugLogs, AnExportACrashLeftIsRemovedAtStart) {
    service_options o;
    o.prepare = [](const fs::path& dir) {
        write_file(dir / "data/logs/.export-0123456789abcdef.zip.tmp", "PK half an archive");
        write_file(dir / "data/logs/notes.zip.tmp", "mine");
    };
    service s(o);
    const fs::path logs = s.data_dir() / "logs";
    // Waits, because the removal may come after the service has begun to answer. The second file
    // shares just the ending .zip.tmp and has to stay.
    EXPECT_TRUE(wait_for([&] { return !fs::exists(logs / ".export-0123456789abcdef.zip.tmp"); }));
    EXPECT_TRUE(fs::exists(logs / "notes.zip.tmp"));
}

TEST(DebugLogs, RefusalsWriteNothing) {
    service s;
    // These are objects without a usable list of lines: they get 200 with ok false. Bodies that
    // are no object at all get 422 further down.
    for (std::string body :
         {R"({"lines": []})", R"({"lines": "text"})", "{}", R"({"lines": {}})"}) {
        auto r = post_lines(s.port(), body);
        EXPECT_EQ(r.status, 200) << body;
        EXPECT_EQ(r.body, R"({"ok":false,"error":"lines required"})") << body;
    }
    EXPECT_FALSE(fs::exists(s.data_dir() / "logs" / ("debug-" + utc_today("%Y-%m-%d") + ".log")));
    for (std::string body : {"[1, 2]", "not json", "\"text\""})
        EXPECT_EQ(post_lines(s.port(), body).status, 422) << body;

    // One request writes at most 500 entries: of these 600 the answer reports 500.
    json many = {{"lines", json::array()}};
    for (int i = 0; i < 600; ++i)
        many["lines"].push_back({{"msg", std::to_string(i)}});
    auto r = post_lines(s.port(), many.dump());
    EXPECT_EQ(r.json_body()["written"], 500);

    // A list with items but no objects is no error: ok is true and nothing is written.
    auto unusable = post_lines(s.port(), R"({"lines": ["text", 5, null]})");
    EXPECT_EQ(unusable.json_body()["written"], 0);
    EXPECT_EQ(unusable.json_body()["ok"], true);
}

TEST(DebugLogs, DayFileThatCannotBeWrittenAnswersTheError) {
    service s;
    const fs::path day = s.data_dir() / "logs" / ("debug-" + utc_today("%Y-%m-%d") + ".log");
    // Opening a directory for writing fails even for root, which file permissions would not
    // guarantee.
    fs::create_directories(day); // a directory where the day file should be
    auto r = post_lines(s.port(), R"({"lines": [{}]})");
    // A failed append is reported in the body, with the system's own text, under status 200.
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
        // The limit lies between 29 and 31 days. The file of 45 days goes despite a date in the
        // future in its name, and old-notes.log stays at 90 days because its name is not that of a
        // debug log.
        age(logs / "debug-2000-01-01.log", 31);
        age(logs / "debug-2099-12-31.log", 45); // age counts by modification, not by name
        age(logs / "debug-2001-01-01.log", 29);
        age(logs / "old-notes.log", 90);
    };
    service s(o);
    fs::path logs = s.data_dir() / "logs";
    // The append sets off the clean-up, and the files are checked straight after its answer.
    ASSERT_EQ(post_lines(s.port(), R"({"lines": [{}]})").json_body()["ok"], true);
    EXPECT_FALSE(fs::exists(logs / "debug-2000-01-01.log"));
    EXPECT_FALSE(fs::exists(logs / "debug-2099-12-31.log"));
    EXPECT_TRUE(fs::exists(logs / "debug-2001-01-01.log"));
    EXPECT_TRUE(fs::exists(logs / "old-notes.log"));
    EXPECT_TRUE(s.wait_log("cleaned 2 old debug log file(s)"));

    // Planted after the day's first append and old enough to go, so its survival shows that the
    // second append did not clean again.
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
    // Both links carry names that would pass for day files, one leading to a file and one to a
    // directory; the plain file between them is the one entry that may be listed.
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
    // Links do not count as logs, so the service takes the directory for empty and packs the hint.
    members = unzip(http_get(s.port(), "/api/debug-logs/export").body);
    EXPECT_EQ(members, (std::map<std::string, std::string>{
                           {"README.txt", "没有日志文件。请先在设置中打开调试日志。"}}));

    // A link in the day file's place: the append fails instead of writing through it.
    const fs::path day = logs / ("debug-" + utc_today("%Y-%m-%d") + ".log");
    // Two ways to write through a link: appending to a file that exists, and creating the missing
    // file that a dangling link names. Each is checked below by its trace outside the log
    // directory.
    for (const fs::path& target : {secret, outside.path() / "missing.txt"}) {
        // Removes the link itself, never its target; in the first round there is nothing to remove
        // yet.
        fs::remove(day);
        fs::create_symlink(target, day);
        auto r = post_lines(s.port(), R"({"lines": [{"msg": "through the link"}]})");
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.json_body()["ok"], false) << target;
        // Part of the system's text for ELOOP, the error of an open that refuses to follow a link.
        EXPECT_NE(r.json_body()["error"].get<std::string>().find("symbolic links"),
                  std::string::npos)
            << r.body;
        EXPECT_EQ(read_file(secret), "not for the page\n");
        EXPECT_FALSE(fs::exists(outside.path() / "missing.txt"));
    }
    EXPECT_TRUE(fs::is_symlink(logs / "debug-2020-01-01.log")) << "links are left alone";
}

// The debug-log routes behind a server of the test's own, over a day file of 16 MiB that does
// not compress: its archive is far larger than what the sockets between client and server hold
// (by default some MiB to send, less to receive while the client reads nothing).
class DebugLogExports : public ::testing::Test {
protected:
    // The data directory is passed through the environment of the whole test process, so the
    // destructor has to take it out again for later tests.
    DebugLogExports() {
        ::setenv("QD_DATA_DIR", tmp_.path().c_str(), 1);
        write_file(logs() / day_file(), day_content_);
    }
    ~DebugLogExports() override {
        // The server goes first, while the members it works with and the environment are still in
        // place.
        server_.reset();
        ::unsetenv("QD_DATA_DIR");
    }
    // Called once by each test, which thereby picks how long a client may take nothing before it
    // is dropped. The router is moved into the server.
    void start(std::chrono::milliseconds write_idle_timeout) {
        http::router routes;
        logs_.add_routes(routes);
        http::server_options o = route_server::local_options();
        o.write_idle_timeout = write_idle_timeout;
        server_ = std::make_unique<route_server>(parts_.loop, parts_.workers, std::move(routes), o,
                                                 &parts_.tasks);
    }
    int port() const { return server_->port(); }
    fs::path logs() const { return tmp_.path() / "logs"; }
    static std::string day_file() { return "debug-" + utc_today("%Y-%m-%d") + ".log"; }

    // A client that asks for the export and reads its answer's header (and what came with it)
    // only.
    struct stalled_export {
        explicit stalled_export(int port) : client(port) {
            client.send("GET /api/debug-logs/export HTTP/1.1\r\nHost: x\r\n\r\n");
            // Reads until the blank line that ends the header. An empty read means that no more
            // will come, and the loop stops with what it has.
            while (got.find("\r\n\r\n") == std::string::npos) {
                std::string more = client.read_some(4096);
                if (more.empty())
                    break;
                got += more;
            }
        }
        // The declared length of the answer's body.
        std::uint64_t length() const {
            // 16 is the length of "Content-Length: ", and 20 digits are enough for any 64-bit
            // number; the conversion stops at the line's end. Without the header the length counts
            // as 0.
            const auto at = got.find("Content-Length: ");
            return at == std::string::npos ? 0 : std::stoull(got.substr(at + 16, 20));
        }
        // The rest of the answer, read to its end.
        std::string body() {
            // Whatever body bytes arrived along with the header are already in got, so counting
            // starts right after the blank line. If the connection ends early, the result is
            // shorter than length(), which a test uses to recognise an answer that was cut off.
            const std::size_t start = got.find("\r\n\r\n") + 4;
            while (got.size() - start < length()) {
                std::string more = client.read_some(65536);
                if (more.empty())
                    break;
                got += more;
            }
            return got.substr(start);
        }
        raw_client client;
        std::string got;
    };

    // The sizes of the archives this process holds open: files of the log directory whose names
    // are gone.
    std::vector<std::uintmax_t> open_archives() const {
        std::vector<std::uintmax_t> out;
        std::error_code ec;
        for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
             it.increment(ec)) {
            // A separate error code for each entry: another thread may close a descriptor between
            // the listing and this read, and that must skip one entry, not end the loop.
            std::error_code lec;
            const std::string target = fs::read_symlink(it->path(), lec).string();
            // Linux adds " (deleted)" to the link of an open file whose name is gone. stat still
            // reaches the file through the descriptor's entry and gives its size.
            struct stat st {};
            if (!lec && target.starts_with((logs() / ".export-").string()) &&
                target.ends_with(" (deleted)") && ::stat(it->path().c_str(), &st) == 0)
                out.push_back(static_cast<std::uintmax_t>(st.st_size));
        }
        return out;
    }

    // The order of declaration matters: the directory comes first because parts_ takes its path,
    // and server_ comes last so that it is destroyed before the loop, workers and tasks it was
    // given.
    temp_dir tmp_;
    const std::string day_content_ = random_bytes(16 * 1024 * 1024, 7);
    parts parts_{tmp_.path() / "config.json"};
    routes::debug_logs::component logs_{parts_.ctx};
    std::unique_ptr<route_server> server_;
};

TEST_F(DebugLogExports, AClientThatReadsNothingIsDroppedAndItsArchiveGoes) {
    start(std::chrono::milliseconds(300));
    stalled_export stalled(port());
    ASSERT_EQ(stalled.got.rfind("HTTP/1.1 200", 0), 0u) << stalled.got.substr(0, 200);
    // The archive is a file of its own, out of the directory already, sent from its descriptor.
    EXPECT_EQ(open_archives(), std::vector<std::uintmax_t>{stalled.length()});
    // Random bytes do not shrink when deflated, and the ZIP's own records come on top, so the
    // archive is larger than the log.
    EXPECT_GT(stalled.length(), day_content_.size());
    // The directory shows the day file alone, although the archive is still open and being sent.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(logs()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{day_file()});

    // Taking nothing more, the client is let go, and the archive with it.
    EXPECT_TRUE(wait_for([&] { return open_archives().empty(); }));
    // Reads what the sockets still held when the connection was given up; it must fall short of
    // the declared length.
    const std::string cut = stalled.body();
    EXPECT_LT(cut.size(), stalled.length()) << "the answer was given up, not finished";

    // A client that reads normally gets the whole archive under the same short deadline.
    auto zip = http_get(port(), "/api/debug-logs/export");
    ASSERT_EQ(zip.status, 200);
    EXPECT_EQ(unzip(zip.body), (std::map<std::string, std::string>{{day_file(), day_content_}}));
}

TEST_F(DebugLogExports, ExportsPastTheBoundAreRefusedUntilOneEnds) {
    // A deadline this long keeps both stalled clients connected while the third request is made.
    start(std::chrono::seconds(60));
    stalled_export first(port());
    // Held by pointer so that the test can drop this client, and its connection, halfway through.
    auto second = std::make_unique<stalled_export>(port());
    ASSERT_TRUE(wait_for([&] { return open_archives().size() == 2; }));

    // With two archives open the bound is reached, and the third request is answered at once with
    // 503 instead of waiting.
    auto refused = http_get(port(), "/api/debug-logs/export");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.json_body()["detail"],
              "Too many debug log exports at once (2 are being built or sent): try again once "
              "one has finished");

    // Lines appended meanwhile are in no archive built before them.
    auto appended = http_call(port(), "POST", "/api/debug-logs", R"({"lines": [{"msg": "later"}]})",
                              {{"Content-Type", "application/json"}});
    ASSERT_EQ(appended.json_body()["ok"], true) << appended.body;
    // The archive was built before the append, so it has to equal the content the day file started
    // with.
    EXPECT_EQ(unzip(first.body()), (std::map<std::string, std::string>{{day_file(), day_content_}}))
        << "the first archive, read to its end";

    // The second client leaves: its archive goes, and exports are taken again.
    second.reset();
    // Empty means that both are gone: the first by being read to its end, the second by its client
    // leaving.
    EXPECT_TRUE(wait_for([&] { return open_archives().empty(); }));
    auto zip = http_get(port(), "/api/debug-logs/export");
    ASSERT_EQ(zip.status, 200);
    // Read again from disk, since the new export has to contain the appended line as well as the
    // first content.
    const std::string now = read_file(logs() / day_file());
    EXPECT_NE(now.find("later"), std::string::npos);
    EXPECT_EQ(unzip(zip.body), (std::map<std::string, std::string>{{day_file(), now}}));
}

} // namespace
} // namespace qd::test
