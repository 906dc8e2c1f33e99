// The entry: the port rule, the command line, the version files and the logged shut-down.
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <app/application.hpp>
#include <log.hpp>
#include <server.hpp>
#include <support/loop.hpp>
#include <support/service.hpp>

namespace qd::server {
namespace fs = std::filesystem;
namespace {

struct port_case {
    std::vector<std::string> args;
    const char* env; // nullptr: QD_PORT unset
    // Signed and wide, since the rule hands on numbers that no port can have: -1 and 70000 come
    // back as given. nullopt: QD_PORT was consulted and holds no whole number.
    std::optional<long long> port;
};

// The arguments are searched from left to right and the first usable value wins; an unusable one
// is skipped and the search goes on, so "--port abc --port=9300" gives 9300. QD_PORT counts only
// when no argument is usable. Unset, it leaves the default 8090; set but unreadable, even empty,
// it gives nullopt instead of the default.
TEST(PortRule, Table) {
    const port_case cases[] = {
        {{"qd"}, nullptr, 8090},
        {{"qd", "--port", "9000"}, "9100", 9000},
        {{"qd", "--port=9200"}, nullptr, 9200},
        {{"qd", "--port", "abc", "--port=9300"}, nullptr, 9300},
        {{"qd", "--port", "--port=9400"}, nullptr, 9400},
        {{"qd", "--port=9000", "--port", "9100"}, nullptr, 9000},
        {{"qd", "--port"}, nullptr, 8090},
        {{"qd", "--port="}, "7000", 7000},
        {{"qd", "-p", "9000", "--PORT", "9000", "--port:9000"}, nullptr, 8090},
        {{"qd"}, " 9500 ", 9500},
        {{"qd", "--port= 42 "}, nullptr, 42},
        {{"qd", "--port", "0"}, nullptr, 0},
        {{"qd", "--port", "-1"}, nullptr, -1},
        {{"qd", "--port", "+70000"}, nullptr, 70000},
        {{"qd", "--port=x"}, "7000", 7000},
        {{"qd"}, "", std::nullopt},
        {{"qd"}, "abc", std::nullopt},
        {{"qd"}, "80 80", std::nullopt},
        {{"qd"}, "8.5", std::nullopt},
        {{"qd", "--port", "9000"}, "abc", 9000},
    };
    for (const auto& c : cases) {
        // The environment belongs to the whole process, so each row sets or clears the variable;
        // otherwise a row with nullptr would see the value of the row before it.
        if (c.env)
            ::setenv("QD_PORT", c.env, 1);
        else
            ::unsetenv("QD_PORT");
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        EXPECT_EQ(detect_port(c.args), c.port)
            << shown << "QD_PORT=" << (c.env ? c.env : "(unset)");
    }
    ::unsetenv("QD_PORT");
}

// A launcher may add arguments of its own: only "--help" ends the start, everything else is
// passed over.
TEST(CommandLine, OnlyHelpIsAnswered) {
    using action = command_line::action;
    struct row {
        std::vector<std::string> args;
        action what;
    };
    // The list may be empty. "--help" counts wherever it stands after the program path, even where
    // a value for "--port" is expected, but only in that exact spelling: "-h" and "--help=1" still
    // serve.
    const row rows[] = {
        {{"qd"}, action::serve},
        {{}, action::serve},
        {{"qd", "--port", "9000", "--port=1", "--port="}, action::serve},
        {{"qd", "--port", "abc"}, action::serve},
        {{"qd", "--port"}, action::serve},
        {{"qd", "--bogus"}, action::serve},
        {{"qd", "9000"}, action::serve},
        {{"qd", "--PORT=1"}, action::serve},
        {{"qd", "-p", "9000"}, action::serve},
        {{"qd", "-h"}, action::serve},
        {{"qd", "--help=1"}, action::serve},
        {{"qd", "--kiosk", "--port", "9000", "extra", ""}, action::serve},
        {{"--help"}, action::serve}, // the program path is no argument
        {{"qd", "--help"}, action::help},
        {{"qd", "--port", "--help"}, action::help},
        {{"qd", "--bogus", "--help"}, action::help},
    };
    for (const auto& r : rows) {
        std::string shown;
        for (const auto& a : r.args)
            shown += a + " ";
        EXPECT_EQ(read_command_line(r.args).what, r.what) << shown;
    }
    const std::string text = usage("qd-backend");
    EXPECT_EQ(text.rfind("Usage: qd-backend [--port N | --port=N] [--help]\n", 0), 0u) << text;
    for (const char* word : {"--port N, --port=N", "--help", "passed over", "QD_PORT", "8090"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
}

// The files are read anew at each call, so rewriting one changes the next answer. With none there
// the result is 0.0.0-dev; then an array and an empty version are passed over until the 1.2.3 of
// the outer package.json is reached.
TEST(AppVersion, FirstUsableCandidateWins) {
    test::temp_dir tmp;
    fs::path d = tmp.path() / "bin";
    fs::create_directories(d);
    EXPECT_EQ(resolve_app_version(d), "0.0.0-dev");
    test::write_file(d / "app-version.json", "[1, 2]");
    test::write_file(tmp.path() / "desktop" / "package.json", R"({"version": ""})");
    test::write_file(tmp.path() / "package.json", R"({"version": "1.2.3"})");
    EXPECT_EQ(resolve_app_version(d), "1.2.3");
    test::write_file(d / "app-version.json", R"({"version": 2})");
    EXPECT_EQ(resolve_app_version(d), "2");
    test::write_file(d / "app-version.json", "{not json");
    EXPECT_EQ(resolve_app_version(d), "1.2.3");
    // The version stands ahead of the run of brackets, yet the 9 must not be used: a file that
    // fails to parse counts for nothing as a whole.
    test::write_file(d / "app-version.json",
                     "{\"version\": \"9\", \"x\": " + std::string(100000, '[') + "}");
    EXPECT_EQ(resolve_app_version(d), "1.2.3") << "a file nested too deep is unusable";
}

// A component whose finish fails with what `fail` throws.
class failing_finish : public app::component {
public:
    failing_finish(app::context, std::function<void()> fail) : fail_(std::move(fail)) {}
    // The co_return makes this body a coroutine, so the throw happens inside it and reaches
    // whoever awaits it, not the caller that creates it.
    boost::asio::awaitable<void> on_finish() override {
        fail_();
        co_return;
    }

private:
    std::function<void()> fail_;
};

// Whatever a component's stop throws, the shut-down ends and says so on `qd`: the run still
// reaches its last line and its exit status.
TEST(ShutDown, AFailureIsLoggedNotPassedOn) {
    struct row {
        const char* name;
        std::function<void()> fail;
        std::string logged;
    };
    // 42 is not derived from std::exception, so there is no message to read from it and the log
    // line says "unknown error".
    const row rows[] = {
        {"a std::exception", [] { throw std::runtime_error("disk gone"); },
         "ERROR qd: Shut-down failed: disk gone"},
        {"anything else", [] { throw 42; }, "ERROR qd: Shut-down failed: unknown error"},
    };
    for (const auto& r : rows) {
        test::temp_dir dir;
        app::application application{
            app::options{.config_path = dir.path() / "config.json", .workers = 1}};
        application.add<failing_finish>(r.fail);
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
        // The sink formats the messages it holds by itself, so it needs the service's formatter
        // for the text below to match.
        sink->set_formatter(log::make_formatter());
        auto logger = log::get("qd");
        logger->sinks().push_back(sink);
        test::loop_runner runner(application.loop(), &application.ctx().tasks);
        EXPECT_NO_THROW(runner.run(stop_logged(application))) << r.name;
        // Taken off before the checks: an ASSERT that fails leaves the test at once, and the sink
        // would stay on the named logger.
        logger->sinks().pop_back();
        const auto lines = sink->last_formatted();
        ASSERT_EQ(lines.size(), 1u) << r.name;
        // "2026-01-01 00:00:00,000 " before the level.
        EXPECT_EQ(lines[0].substr(24), r.logged + "\n") << r.name;
        runner.finish();
    }
}

} // namespace
} // namespace qd::server
