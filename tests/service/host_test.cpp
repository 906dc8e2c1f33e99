// The entry and the host's own endpoints, driven through the real binary over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <support/media.hpp>
#include <support/service.hpp>

namespace qd::test {
namespace {

// Launches the backend binary with chosen arguments, environment and files, then checks what can
// be seen from outside: exit status, log text, HTTP answers and files on disk. Options are filled
// in first and handed to a service object, whose prepare hook lays out files in the program's
// directory. Tests that expect the process to end by itself turn off the wait for readiness and
// call wait_exit before reading the log. The make test instead runs Makefile targets in a
// temporary directory. The FrontEnd tests share one static tree layout, and a service is not
// shared between tests.
TEST(HostEntry, BadQdPortStopsWithStatusOne) {
    for (std::string bad : {"", "abc", "12.5"}) {
        service_options o;
        // No port argument may stand here: as CommandLineWinsOverBadEnvironment shows, one would
        // win and the bad variable would go unnoticed.
        o.args = {};
        o.env["QD_PORT"] = bad;
        o.wait_ready = false;
        service s(o);
        EXPECT_EQ(s.wait_exit(), 1) << "QD_PORT=" << bad;
        // The message quotes the value as it was given, so the empty case looks for two quotes
        // side by side. A variable set to nothing is an error, not the same as an unset one.
        EXPECT_NE(s.log().find("'" + bad + "'"), std::string::npos) << s.log();
        EXPECT_EQ(s.log().find("Starting QD backend"), std::string::npos);
    }
}

TEST(HostEntry, PortComesFromEnvironmentWhenNoArgument) {
    service_options o;
    // None of these yields a number, so the port rule falls through to the environment. A bad
    // argument is passed over, while a bad QD_PORT ends the service with status 1.
    o.args = {"--port", "abc", "--port=x"};
    // Blanks around the number are accepted. Port 0 lets the system pick a free port, so the log
    // names the 0 that was asked for while s.port() is the port really in use.
    o.env["QD_PORT"] = " 0 ";
    service s(o);
    EXPECT_TRUE(s.wait_log("Starting QD backend on port 0"));
    EXPECT_EQ(http_get(s.port(), "/api/health").status, 200);
}

TEST(HostEntry, CommandLineWinsOverBadEnvironment) {
    service_options o;
    // The first "--port" is followed by another option and not by a number. The search must go on
    // and still read "--port=0" as a port of its own.
    o.args = {"--port", "--port=0"};
    // This value alone would end the service with status 1. It must not matter once the command
    // line has given a port.
    o.env["QD_PORT"] = "letters";
    service s(o);
    EXPECT_TRUE(s.wait_log("Starting QD backend on port 0"));
}

// "--help" ends the service before anything is set up: no start line, no configuration
// written, nothing served.
TEST(HostEntry, HelpEndsBeforeTheStart) {
    // The second case puts a usable port first: "--help" wins wherever it stands.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--help"}, {"--port=0", "--help"}}) {
        service_options o;
        o.args = args;
        // With no configuration supplied, a config.json found after the exit could only have been
        // written by the service itself.
        o.config = std::nullopt;
        o.wait_ready = false;
        service s(o);
        EXPECT_EQ(s.wait_exit(), 0) << args[0] << "\n" << s.log();
        EXPECT_EQ(s.log().find("Starting QD backend"), std::string::npos) << s.log();
        EXPECT_FALSE(fs::exists(s.dir() / "config.json")) << args[0];
    }

    // The usage goes to standard output.
    const std::string command = std::string("timeout 20 '") + QD_BACKEND_BINARY + "' --help";
    // popen captures standard output alone, so usage text sent to standard error would leave this
    // empty. The timeout turns a program that keeps running into a non-zero status instead of a
    // hung test.
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, out))
        text.append(buf, n);
    const int status = ::pclose(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // rfind from position 0 can only match at the very start, so this asks that the text begin
    // with the usage line and leaves what follows open.
    EXPECT_EQ(text.rfind("Usage: qd-backend [--port N | --port=N] [--help]\n", 0), 0u) << text;
}

// Arguments a kiosk launcher adds are passed over without a word: the service starts, on the
// port the port rule finds among them.
TEST(HostEntry, UnknownArgumentsAreIgnored) {
    service_options o;
    // Near misses of the real options: "--PORT=1" differs in case, and taking it would log port 1;
    // "-h" is no short form of "--help", or the service would end; "--port" with "x" gives no
    // number, so the search goes on to "--port=0".
    o.args = {"--kiosk-mode", "-h", "--PORT=1", "launcher-extra",
              "--port",       "x",  "--port=0", "--start-fullscreen"};
    service s(o);
    EXPECT_TRUE(s.wait_log("Starting QD backend on port 0")) << s.log();
    EXPECT_EQ(http_get(s.port(), "/api/health").status, 200);
    for (const char* word :
         {"unknown argument", "kiosk-mode", "launcher-extra", "start-fullscreen"})
        EXPECT_EQ(s.log().find(word), std::string::npos) << word << "\n" << s.log();
}

// `make run` runs the service from run/, out of reach of the build: `make clean` takes the
// build and leaves the settings beside the program. Those of a service that ran from the build
// before are carried over once; the program is a copy, since its directory is the real file's.
TEST(MakeRun, SettingsOutliveTheBuild) {
    // Three steps up from this source file: service, tests, then the root that holds the Makefile.
    const fs::path makefile =
        fs::path(__FILE__).parent_path().parent_path().parent_path() / "Makefile";
    ASSERT_TRUE(fs::exists(makefile)) << makefile;
    temp_dir top;
    // "-C" makes relative paths in the rules land in the temporary directory, so "clean" cannot
    // touch the real build. make changes directory before it opens the "-f" file, so the makefile
    // path has to be absolute. The result is the raw status from system, 0 only when make
    // succeeded.
    const auto make = [&](const char* target) {
        const std::string command = "make -s -f '" + makefile.string() + "' -C '" +
                                    top.path().string() + "' " + target + " >/dev/null 2>&1";
        return std::system(command.c_str());
    };
    const fs::path built = top.path() / "build" / "release", run = top.path() / "run";
    fs::create_directories(built / "data" / "lyrics");
    fs::copy_file(QD_BACKEND_BINARY, built / "qd-backend");
    const fs::path module = fs::path(QD_BACKEND_BINARY).parent_path() / "qd-bus.so";
    fs::copy_file(module, built / "qd-bus.so");
    write_file(built / "config.json", R"({"remote": {"code": "123456", "secret": "s"}})");
    // Owner-only access is set on purpose: the check after the copy wants the same mode, not only
    // the same contents, as the file holds a secret.
    fs::permissions(built / "config.json", fs::perms::owner_read | fs::perms::owner_write);
    write_file(built / "data" / "lyrics" / "0123456789.json", "{}");

    ASSERT_EQ(make("install-run"), 0);
    EXPECT_FALSE(fs::is_symlink(run / "qd-backend"));
    EXPECT_EQ(read_file(run / "qd-backend"), read_file(QD_BACKEND_BINARY));
    EXPECT_EQ(::access((run / "qd-backend").c_str(), X_OK), 0);
    EXPECT_EQ(read_file(run / "qd-bus.so"), read_file(module)) << "the bus module beside it";
    EXPECT_EQ(read_file(run / "config.json"), read_file(built / "config.json"));
    EXPECT_EQ(fs::status(run / "config.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::exists(run / "data" / "lyrics" / "0123456789.json"));

    // Settings changed since are never overwritten by the build's, and survive the clean.
    write_file(run / "config.json", R"({"remote": {"code": "654321"}})");
    ASSERT_EQ(make("install-run"), 0);
    EXPECT_EQ(read_file(run / "config.json"), R"({"remote": {"code": "654321"}})");
    ASSERT_EQ(make("clean"), 0);
    EXPECT_FALSE(fs::exists(top.path() / "build"));
    EXPECT_EQ(read_file(run / "config.json"), R"({"remote": {"code": "654321"}})");
    EXPECT_TRUE(fs::exists(run / "qd-backend"));
}

TEST(HostEntry, PortInUseEndsWithStatusThree) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Bound on all addresses with port 0, so the system picks a free port that getsockname then
    // reports. The socket stays open until the end of the test, which keeps the port taken while
    // the service tries it.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int taken = ntohs(addr.sin_port);
    service_options o;
    o.args = {"--port=" + std::to_string(taken)};
    o.wait_ready = false;
    service s(o);
    EXPECT_EQ(s.wait_exit(), 3) << s.log();
    // Unlike a bad port value, a taken port is found out only after the start line has been
    // logged, so here the line must be present.
    EXPECT_NE(s.log().find("Starting QD backend on port " + std::to_string(taken)),
              std::string::npos);
    ::close(fd);
}

TEST(HostEntry, SignalsStopInOrder) {
    {
        service s;
        s.send_signal(SIGINT);
        // By the shell's convention a stop by signal gives 128 plus its number: SIGINT is 2, hence
        // 130, and SIGTERM is 15, hence 143.
        EXPECT_EQ(s.wait_exit(), 130) << s.log();
    }
    {
        service s;
        s.send_signal(SIGTERM);
        EXPECT_EQ(s.wait_exit(), 128 + SIGTERM) << s.log();
    }
}

TEST(HostEndpoints, HealthHasFourKeys) {
    service s;
    auto r = http_get(s.port(), "/api/health");
    ASSERT_EQ(r.status, 200);
    auto j = r.json_body();
    // The size is checked before the lookups below, because operator[] on a non-const object adds
    // a key that is missing.
    ASSERT_EQ(j.size(), 4u);
    auto it = j.begin();
    // The order of the keys is part of the check: an object sorted by name would begin with
    // "config_path".
    EXPECT_EQ(it.key(), "status");
    EXPECT_EQ(j["status"], "ok");
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["version"], "0.0.0-dev");
    EXPECT_EQ(j["config_path"], (s.dir() / "config.json").string());
}

TEST(HostEndpoints, VersionFromFilesBesideTheProgram) {
    service_options o;
    o.prepare = [](const fs::path& dir) {
        // The file holds the number 2, yet the endpoint answers the string "2": the version is
        // text whatever its type in the file.
        write_file(dir / "app-version.json", R"({"version": 2})");
    };
    service s(o);
    EXPECT_EQ(http_get(s.port(), "/api/health").json_body()["version"], "2");
}

TEST(HostEndpoints, ShutdownNeedsTheToken) {
    {
        service s;
        // No token is configured here. An empty header must not count as equal to the missing
        // token, or anyone could stop a service that was started without one.
        auto r = http_call(s.port(), "POST", "/api/shutdown", "", {{"X-Shutdown-Token", ""}});
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.json_body(), json({{"detail", "forbidden"}}));
    }
    service_options o;
    o.env["QD_SHUTDOWN_TOKEN"] = "s3cret";
    service s(o);
    EXPECT_EQ(http_call(s.port(), "POST", "/api/shutdown").status, 403);
    // The comparison minds case: the same letters in capitals are refused.
    EXPECT_EQ(
        http_call(s.port(), "POST", "/api/shutdown", "", {{"X-Shutdown-Token", "S3CRET"}}).status,
        403);
    auto ok = http_call(s.port(), "POST", "/api/shutdown", "", {{"X-Shutdown-Token", "s3cret"}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.json_body(), json({{"ok", true}}));
    // A requested shutdown ends with 0, unlike a signal. Waiting for the exit also means that the
    // log searched next covers the whole run, and the token must appear nowhere in it.
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(s.log().find("s3cret"), std::string::npos);
}

TEST(HostEndpoints, SettingsShortcutsRedirect) {
    service s;
    for (std::string p : {"/settings", "/setting"}) {
        auto r = http_get(s.port(), p);
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.header("Location"), "/settings.html");
    }
    auto post = http_call(s.port(), "POST", "/settings");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.json_body(), json({{"detail", "Method Not Allowed"}}));
}

TEST(HostEndpoints, NoFrontEndAnswersRootWithJson) {
    service s;
    auto root = http_get(s.port(), "/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.json_body(),
              json({{"error", "QD static files not found"},
                    {"hint", "Copy QD/ into qd-backend/static/ or symlink it."}}));
    auto missing = http_get(s.port(), "/index.html");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json_body(), json({{"detail", "Not Found"}}));
    // The message names the places in order: "static" beside the program, then "QD" beside the
    // program's directory.
    EXPECT_TRUE(
        s.wait_log("Could not find QD static files. Looked in: " + (s.dir() / "static").string() +
                   ", " + (s.dir().parent_path() / "QD").string() + ". API endpoints"));
}

TEST(HostEndpoints, CrossOriginLayer) {
    service s;
    // A browser's preflight for a POST with a custom header. It gets 200 although it carries no
    // token, since it only asks whether the real request may be sent.
    auto pre = http_call(s.port(), "OPTIONS", "/api/shutdown", "",
                         {{"Origin", "http://elsewhere.test"},
                          {"Access-Control-Request-Method", "POST"},
                          {"Access-Control-Request-Headers", "X-Shutdown-Token, Content-Type"}});
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "*");
    // The requested header names come back exactly as they were asked for, in the same order and
    // spelling.
    EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "X-Shutdown-Token, Content-Type");
    EXPECT_NE(pre.header("Access-Control-Allow-Methods")->find("POST"), std::string::npos);
    // Browsers refuse a credentialed answer whose allowed origin is "*", so the two headers must
    // not appear together.
    EXPECT_FALSE(pre.header("Access-Control-Allow-Credentials"));
    auto simple = http_call(s.port(), "GET", "/api/health", "", {{"Origin", "http://x.test"}});
    EXPECT_EQ(simple.header("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(simple.header("Access-Control-Allow-Credentials"));
    // A request without an Origin is not a cross-origin one and gets none of these headers.
    EXPECT_FALSE(http_get(s.port(), "/api/health").header("Access-Control-Allow-Origin"));
}

class FrontEnd : public ::testing::Test {
protected:
    static void prepare(const fs::path& dir) {
        fs::path st = dir / "static";
        write_file(st / "index.html", "<h1>display</h1>");
        write_file(st / "settings.html", "<h1>settings</h1>");
        write_file(st / "404.html", "<h1>missing</h1>");
        write_file(st / "js/bundle/app.js", "console.log(1)");
        write_file(st / "js/bundle/page.html", "<p>");
        write_file(st / "js/app.js", "x");
        write_file(st / "sub/index.html", "sub");
        write_file(dir / "outside.txt", "secret");
        // The link sits inside the root and its target exists, so a 404 for /leak.txt can only
        // come from the rule that files stay inside the root.
        fs::create_symlink(dir / "outside.txt", st / "leak.txt");
        // A file at the path of a real route. Were files looked up first, /api/health would answer
        // "shadowed", which does not parse as JSON.
        write_file(st / "api/health", "shadowed");
    }
    service_options opts() {
        service_options o;
        o.prepare = prepare;
        return o;
    }
};

TEST_F(FrontEnd, CacheHeadersFollowThePath) {
    service s(opts());
    // Only a file that exists under /js/bundle/ and is not HTML may be kept for a year (31536000
    // seconds is 365 days). A miss there gets "no-cache", so a file added later is not hidden
    // behind a remembered 404. The /JS/ row shows that the path is matched with its case.
    struct row {
        const char* path;
        int status;
        const char* cache;
    } rows[] = {
        {"/", 200, "no-cache"},
        {"/index.html", 200, "no-cache"},
        {"/js/bundle/app.js", 200, "public, max-age=31536000, immutable"},
        {"/js/bundle/page.html", 200, "no-cache"},
        {"/js/app.js", 200, "no-cache"},
        {"/JS/bundle/app.js", 404, "no-cache"},
        {"/js/bundle/missing.js", 404, "no-cache"},
    };
    for (const auto& r : rows) {
        auto res = http_get(s.port(), r.path);
        EXPECT_EQ(res.status, r.status) << r.path;
        EXPECT_EQ(res.header("Cache-Control"), r.cache) << r.path;
    }
    EXPECT_EQ(http_get(s.port(), "/js/bundle/missing.js").body, "<h1>missing</h1>");
    EXPECT_EQ(http_get(s.port(), "/index.html").header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(FrontEnd, ConditionalGetAnswers304) {
    service s(opts());
    auto first = http_get(s.port(), "/js/bundle/app.js");
    ASSERT_TRUE(first.header("ETag"));
    auto again = http_call(s.port(), "GET", "/js/bundle/app.js", "",
                           {{"If-None-Match", *first.header("ETag")}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    // The 304 repeats the caching rule of the full answer, so revalidating does not shorten how
    // long the copy may be kept.
    EXPECT_EQ(again.header("Cache-Control"), "public, max-age=31536000, immutable");
    // The date belongs to app.js, not index.html. It still works because prepare writes index.html
    // earlier, so that file is no newer than this date; swapping the order of those writes could
    // break the check.
    auto since = http_call(s.port(), "GET", "/index.html", "",
                           {{"If-Modified-Since", *first.header("Last-Modified")}});
    EXPECT_EQ(since.status, 304);
}

// Small files are answered from memory once served: every change on disk still shows at once.
TEST_F(FrontEnd, ChangedFilesShowAtOnce) {
    service s(opts());
    fs::path file = s.dir() / "static/js/app.js";
    // Asked for twice, so the file has been served once and can be answered from memory before it
    // is changed below.
    EXPECT_EQ(http_get(s.port(), "/js/app.js").body, "x");
    EXPECT_EQ(http_get(s.port(), "/js/app.js").body, "x");

    // Rewritten in place with the same size and the old modification time put back.
    auto mtime = fs::last_write_time(file);
    write_file(file, "y");
    // "x" and "y" are both one byte, and with the time put back a check of size and modification
    // time alone would still answer "x".
    fs::last_write_time(file, mtime);
    EXPECT_EQ(http_get(s.port(), "/js/app.js").body, "y");

    // Replaced by a link that leads out of the root: refused, never the remembered bytes.
    fs::remove(file);
    fs::create_symlink(s.dir() / "outside.txt", file);
    auto out = http_get(s.port(), "/js/app.js");
    EXPECT_EQ(out.status, 404);
    EXPECT_EQ(out.body, "<h1>missing</h1>");

    // A missing file must not be remembered either: the 404 here is followed by a new file at the
    // same path, which has to show at the next request.
    fs::remove(file);
    EXPECT_EQ(http_get(s.port(), "/js/app.js").status, 404);
    write_file(file, "zz");
    EXPECT_EQ(http_get(s.port(), "/js/app.js").body, "zz");
}

TEST_F(FrontEnd, RoutesWinAndPathsStayInsideTheRoot) {
    service s(opts());
    EXPECT_EQ(http_get(s.port(), "/api/health").json_body()["status"], "ok");
    EXPECT_EQ(http_get(s.port(), "/leak.txt").status, 404);
    EXPECT_EQ(http_get(s.port(), "/../outside.txt").status, 404);
    // "%2e%2e" is ".." once decoded, so the rule must hold for the decoded path and not only for
    // the text of the request.
    EXPECT_EQ(http_get(s.port(), "/%2e%2e/outside.txt").status, 404);
    auto unknown_api = http_get(s.port(), "/api/nothing-here");
    EXPECT_EQ(unknown_api.status, 404);
    EXPECT_EQ(unknown_api.body, "<h1>missing</h1>");
    // A directory without its final slash is redirected so that relative links in its index
    // resolve; 307 keeps the request's method.
    auto dir = http_get(s.port(), "/sub");
    EXPECT_EQ(dir.status, 307);
    EXPECT_EQ(dir.header("Location"), "/sub/");
    EXPECT_EQ(http_get(s.port(), "/sub/").body, "sub");
    auto head = http_call(s.port(), "HEAD", "/js/app.js");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "1");
    EXPECT_EQ(http_call(s.port(), "POST", "/index.html").status, 405);
    EXPECT_TRUE(s.wait_log("Serving QD static files from: " + (s.dir() / "static").string()));
}

// Which methods each path answers, with and without a front-end: every GET route answers HEAD
// with GET's status and headers and no body; a path a route takes refuses another method with
// 405 and the methods of its routes, front-end or none; only paths no route takes reach the
// front-end's files.
TEST(HostEndpoints, MethodsOfEveryPath) {
    // One request, sent once to a service with a front-end and once to one without, with the
    // status and Allow header expected from each. POST /index.html shows why both are needed: with
    // a front-end its files take GET and HEAD, hence 405; without one no route takes the path,
    // hence 404.
    struct row {
        const char* method;
        const char* target;
        int with_front_end;
        const char* allow_with; // "" for no Allow header
        int without;
        const char* allow_without;
    };
    const row rows[] = {
        {"HEAD", "/api/health", 200, "", 200, ""},
        {"HEAD", "/api/videos/stream/v.mp4", 200, "", 200, ""},
        {"HEAD", "/api/videos/stream/missing.mp4", 404, "", 404, ""},
        {"HEAD", "/settings", 302, "", 302, ""},
        {"HEAD", "/", 200, "", 200, ""},
        {"HEAD", "/js/app.js", 200, "", 404, ""},
        {"HEAD", "/api/nothing-here", 404, "", 404, ""},
        {"GET", "/api/players/scan", 405, "POST", 405, "POST"},
        {"POST", "/api/config", 405, "GET, HEAD, PUT", 405, "GET, HEAD, PUT"},
        {"POST", "/api/health", 405, "GET, HEAD", 405, "GET, HEAD"},
        {"GET", "/api/config/ui.theme", 405, "POST", 405, "POST"},
        {"DELETE", "/api/videos/stream/v.mp4", 405, "GET, HEAD", 405, "GET, HEAD"},
        {"PUT", "/api/custom-videos/x.mp4", 405, "GET, HEAD, DELETE", 405, "GET, HEAD, DELETE"},
        {"POST", "/", 405, "GET, HEAD", 405, "GET, HEAD"},
        {"POST", "/index.html", 405, "GET, HEAD", 404, ""},
        // A WebSocket endpoint's path answers a plain request as any path no route takes.
        {"GET", "/api/ws", 404, "", 404, ""},
    };
    for (bool front_end : {true, false}) {
        service_options o;
        o.prepare = [front_end](const fs::path& dir) {
            // The existing configuration is read and changed in one place, not replaced, so the
            // other settings the service is started with stay as they were.
            json cfg = json::parse(read_file(dir / "config.json"));
            cfg["qd"]["videos_dir"] = (dir / "lib").string();
            write_file(dir / "config.json", cfg.dump());
            write_file(dir / "lib" / "v.mp4", random_bytes(5000, 7));
            if (front_end) {
                write_file(dir / "static" / "index.html", "<h1>display</h1>");
                write_file(dir / "static" / "js" / "app.js", "x");
            }
        };
        service s(o);
        for (const auto& r : rows) {
            const std::string what =
                std::string(r.method) + " " + r.target + (front_end ? " (front-end)" : "");
            const int status = front_end ? r.with_front_end : r.without;
            const std::string allow = front_end ? r.allow_with : r.allow_without;
            auto res = http_call(s.port(), r.method, r.target);
            EXPECT_EQ(res.status, status) << what;
            // A missing Allow header becomes "", which is how the table writes it.
            EXPECT_EQ(res.header("Allow").value_or(""), allow) << what;
            if (status == 405) {
                EXPECT_EQ(res.json_body(), json({{"detail", "Method Not Allowed"}})) << what;
            }
            // What follows compares HEAD with a GET of the same target, so rows with another
            // method stop here.
            if (std::string(r.method) != "HEAD")
                continue;
            auto get = http_call(s.port(), "GET", r.target);
            EXPECT_EQ(get.status, status) << what;
            EXPECT_EQ(res.headers, get.headers) << what;
            // HEAD must announce the length of the body it leaves out, so it is measured against
            // the bytes GET really delivered.
            EXPECT_EQ(res.header("Content-Length"), std::to_string(get.body.size())) << what;
            // Nothing follows the head: the next answer on the connection starts right after.
            raw_client raw(s.port());
            // Both requests go out on one connection. The second asks for it to be closed, which
            // is what ends the read loop below.
            raw.send(std::string("HEAD ") + r.target +
                     " HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            std::string got;
            for (std::string piece; !(piece = raw.read_some(65536)).empty();)
                got += piece;
            const auto head_end = got.find("\r\n\r\n");
            ASSERT_NE(head_end, std::string::npos) << what;
            // The 4 skips the blank line that ends the first head. The next 9 characters must open
            // the second answer; a single stray body byte would shift them.
            EXPECT_EQ(got.compare(head_end + 4, 9, "HTTP/1.1 "), 0) << what << "\n" << got;
        }
    }
}

// The access line of each answer is written as its head leaves, with its status: an answer the
// client cuts short has one at once, and the lines stand in time order among the others.
TEST(HostEndpoints, AccessLinesAsAnswersLeave) {
    service_options o;
    o.prepare = [](const fs::path& dir) {
        write_file(dir / "static" / "index.html", "<h1>display</h1>");
        // Far more than the socket buffers hold: the answer is still being sent when the client
        // goes. Sparse, so the test writes nothing.
        write_file(dir / "static" / "big.mp4", "");
        fs::resize_file(dir / "static" / "big.mp4", 64 * 1024 * 1024);
    };
    service s(o);
    {
        raw_client video(s.port());
        // An open range from byte 0 asks for the whole file, yet is answered with 206 because a
        // range was given.
        video.send("GET /big.mp4 HTTP/1.1\r\nHost: x\r\nRange: bytes=0-\r\n\r\n");
        EXPECT_NE(video.read_some(1024).find("206 Partial Content"), std::string::npos);
    } // the browser gives up on the video, as browsers do
    EXPECT_TRUE(s.wait_log("\"GET /big.mp4 HTTP/1.1\" 206")) << s.log();

    ASSERT_EQ(http_get(s.port(), "/api/health").status, 200);
    ASSERT_EQ(http_call(s.port(), "POST", "/api/players/disconnect").status, 200);
    // Waiting for the last of the expected lines before copying the log ensures that the earlier
    // ones are in the copy as well.
    ASSERT_TRUE(s.wait_log("\"POST /api/players/disconnect HTTP/1.1\" 200")) << s.log();
    const std::string log = s.log();
    // The search runs from the end, so an earlier request for the same path is not mistaken for
    // the one made just above.
    const auto health = log.rfind("\"GET /api/health HTTP/1.1\" 200");
    const auto caused = log.find("INFO qd.players: 断开播放器连接");
    const auto disconnect = log.find("\"POST /api/players/disconnect HTTP/1.1\" 200");
    ASSERT_NE(health, std::string::npos) << log;
    ASSERT_NE(caused, std::string::npos) << log;
    // The handler's own line falls between the two access lines: the health answer left before the
    // disconnect was handled, and the disconnect's answer left only after its work was logged.
    EXPECT_LT(health, caused) << log;
    EXPECT_LT(caused, disconnect) << log;
}

} // namespace
} // namespace qd::test

namespace qd::test {
namespace {

// Every socket of the service is close-on-exec: a tool it starts must never inherit the
// listening port (and keep it taken after the service has gone) or a peer's connection.
TEST(HostEntry, SocketsAreNotInheritedByChildren) {
    service s;
    ws_client monitor_page(s.port(), "/api/monitor");
    // Reading the first message makes sure that the service holds this connection before its
    // descriptors are listed.
    ASSERT_TRUE(monitor_page.read());
    int sockets = 0;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(s.pid()) + "/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(fd.path(), ec);
        // Each entry is a link whose target names its kind, and sockets read "socket:" and a
        // number. Files, pipes and descriptors that closed since the listing are passed over.
        if (ec || target.string().rfind("socket:", 0) != 0)
            continue;
        std::string info = read_file(fs::path("/proc/" + std::to_string(s.pid()) + "/fdinfo") /
                                     fd.path().filename());
        auto pos = info.find("flags:");
        ASSERT_NE(pos, std::string::npos);
        // fdinfo writes the flags in octal, hence base 8. The 6 skips "flags:", and stoul skips
        // the blanks after it.
        unsigned long flags = std::stoul(info.substr(pos + 6), nullptr, 8);
        EXPECT_TRUE(flags & 02000000) << "socket fd " << fd.path().filename() << " lacks O_CLOEXEC";
        ++sockets;
    }
    EXPECT_GE(sockets, 2); // the listener and the page's connection at least
}

} // namespace
} // namespace qd::test
