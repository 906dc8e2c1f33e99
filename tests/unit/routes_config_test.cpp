// The events of the configuration and effect-state routes, seen by a bus subscriber while the
// handlers run on a private loop against a private configuration file.
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <config.hpp>
#include <events.hpp>
#include <http/server.hpp>
#include <routes/config.hpp>
#include <routes/effect_state.hpp>
#include <support/loop.hpp>
#include <support/parts.hpp>
#include <support/service.hpp>
#include <util/values.hpp>

namespace qd {
namespace {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Requests go straight to http::dispatch, with no socket or server. Members are built from top to
// bottom and destroyed in reverse, so the temporary directory exists before parts_ takes its path
// and goes last.
class RouteEvents : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_file(dir_.path() / "config.json", R"({"remote": {"secret": "s"}})");
        config_routes_.add_routes(routes_);
        effect_routes_.add_routes(routes_);
        queue_ = parts_.bus.subscribe();
    }

    // Returns the status of the answer, or -1 when the handler ended in an exception or never
    // finished. No expected status is -1, so such a call fails the caller's comparison.
    int call(const std::string& method, const std::string& path, const std::string& body) {
        http::request req;
        req.method = method;
        req.target = req.path = path;
        req.body = body;
        std::optional<http::response> answer;
        asio::co_spawn(ctx_, http::dispatch(routes_, req, parts_.workers),
                       [&](std::exception_ptr e, http::response r) {
                           if (!e)
                               answer = std::move(r);
                       });
        EXPECT_TRUE(runner_.run_to_end())
            << "work left on the loop after " << method << " " << path;
        return answer ? answer->status : -1;
    }

    // Takes what is queued without waiting, which suits callers that have just run the loop to its
    // end in call(). It leaves the queue empty, so the next step counts from zero.
    std::vector<json> drain() {
        std::vector<json> out;
        while (auto e = queue_->try_next())
            out.push_back(*e);
        return out;
    }

    test::temp_dir dir_;
    // Outlives the workers: a worker may still be inside its post of an answer when run() ends.
    asio::io_context ctx_;
    test::loop_runner runner_{ctx_};
    test::parts parts_{dir_.path() / "config.json"};
    routes::config::component config_routes_{parts_.ctx};
    routes::effect_state::component effect_routes_{parts_.ctx};
    http::router routes_;
    events::queue_ptr queue_;
};

TEST_F(RouteEvents, RetargetFollowsTheManualUpstreamUrl) {
    struct step {
        std::string method, path, body;
        int status;
        std::optional<json> retarget_url; // nullopt: only "config_changed" follows
    };
    const std::vector<step> steps = {
        {"PUT", "/api/config", R"({"data": {}})", 200, std::nullopt},
        {"PUT", "/api/config", R"({"data": {"websocket": {"upstream_url": "ws://a"}}})", 200,
         "ws://a"},
        {"POST", "/api/config/websocket.upstream_url", R"({"value": "ws://a"})", 200, std::nullopt},
        {"PUT", "/api/config", R"({"data": {"websocket": {"upstream_url": null}}})", 200, ""},
        {"POST", "/api/config/websocket.upstream_url", R"({"value": ""})", 200, std::nullopt},
        {"POST", "/api/config/websocket", R"({"value": {"upstream_url": "ws://b"}})", 200,
         "ws://b"},
        // A "websocket" that is no object names no URL, before or after the change.
        {"PUT", "/api/config", R"({"data": {"websocket": "text"}})", 200, ""},
        {"PUT", "/api/config", R"({"data": {"websocket": {"upstream_url": "ws://c"}}})", 200,
         "ws://c"},
        {"POST", "/api/config/websocket", R"({"value": 7})", 200, ""},
        {"PUT", "/api/config", R"({"data": {"websocket": {"upstream_url": 0}}})", 200,
         std::nullopt},
        {"PUT", "/api/config", R"({"data": {"websocket": {"upstream_url": 12}}})", 200, 12},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.method + " " + s.path + " " + s.body);
        ASSERT_EQ(call(s.method, s.path, s.body), s.status);
        auto evs = drain();
        ASSERT_EQ(evs.size(), s.retarget_url ? 2u : 1u);
        EXPECT_EQ(evs[0]["kind"], "config_changed");
        if (!s.retarget_url)
            continue;
        json expected = {
            {"kind", "upstream_retarget"}, {"url", *s.retarget_url}, {"reason", "manual"}};
        json got = evs[1];
        // The time stamp differs from run to run, so it is checked for presence and then removed.
        // Comparing dumps of ordered JSON also pins the key order kind, url, reason.
        ASSERT_TRUE(got.contains("ts"));
        got.erase("ts");
        EXPECT_EQ(got.dump(), expected.dump());
    }
}

TEST_F(RouteEvents, RefusedUpdatesPublishNothing) {
    ASSERT_EQ(call("PUT", "/api/config", R"({"data": {}})"), 200);
    drain();
    // 422 answers a body of the wrong shape, such as a list for data or an absent value or family.
    // 400 answers a well-formed body whose setting path or family is not accepted: "Veltra" fails
    // here although "veltra" passes in the next test.
    EXPECT_EQ(call("PUT", "/api/config", R"({"data": [1]})"), 422);
    EXPECT_EQ(call("POST", "/api/config/websocket.upstream_url", R"({})"), 422);
    EXPECT_EQ(call("POST", "/api/config/websocket.proxy", R"({"value": 1})"), 400);
    EXPECT_EQ(call("POST", "/api/effect-state", R"({"family": "Veltra"})"), 400);
    EXPECT_EQ(call("POST", "/api/effect-state", R"({"source": "auto"})"), 422);
    EXPECT_TRUE(drain().empty());
}

TEST_F(RouteEvents, EveryAcceptedEffectReportIsPublishedOnce) {
    const std::string report = R"({"family": "veltra", "mood": "平静", "extra": 1})";
    ASSERT_EQ(call("POST", "/api/effect-state", report), 200);
    ASSERT_EQ(call("POST", "/api/effect-state", report), 200);
    auto evs = drain();
    ASSERT_EQ(evs.size(), 2u) << "identical reports are each announced";
    for (const auto& e : evs) {
        EXPECT_EQ(e["kind"], "effect_state");
        EXPECT_EQ(e["state"].dump(), R"({"song":"","family":"veltra","variant":"","source":"auto",)"
                                     R"("fallback_reason":"","mood":"平静","active":true,)"
                                     R"("word_timing":""})");
    }
    ASSERT_EQ(call("POST", "/api/effect-state", R"({"family": "traditional"})"), 200);
    EXPECT_EQ(parts_.bus.recent().front()->at("state").at("mood"), "平静")
        << "an event already published keeps its state when the record is replaced";
}

// Opens of the configuration file while `step` runs, seen by inotify.
int opens_of_config_file(const fs::path& dir, const std::function<void()>& step) {
    // IN_NONBLOCK ends the read loop below: once the queued events are taken, read returns -1
    // instead of waiting for more.
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    // The directory is watched, not the file, so opens are still seen after the file is replaced
    // by a rename, and each event can carry the name of the entry. The watch must be in place
    // before step runs.
    EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_OPEN), 0);
    step();
    int opens = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            // The name is padded with null bytes that len includes, so std::string stops at the
            // first null while the advance below uses the whole len. Events of the directory
            // itself have len 0.
            if (ev->len > 0 && std::string(ev->name) == "config.json")
                ++opens;
            p += sizeof(inotify_event) + ev->len;
        }
    }
    ::close(fd);
    return opens;
}

TEST_F(RouteEvents, EachRequestReadsTheFileOnce) {
    ASSERT_EQ(call("PUT", "/api/config", R"({"data": {}})"), 200);
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"PUT /api/config", R"({"data": {"lyrics": {"font_size": 60}}})"},
        {"POST /api/config/remote", R"({"value": {"enabled": true}})"},
        {"POST /api/config/websocket.upstream_url", R"({"value": "ws://a"})"},
        {"GET /api/config", ""},
    };
    for (const auto& [line, body] : requests) {
        const auto space = line.find(' ');
        int status = 0;
        int opens = opens_of_config_file(dir_.path(), [&] {
            status = call(line.substr(0, space), line.substr(space + 1), body);
        });
        EXPECT_EQ(status, 200) << line;
        EXPECT_EQ(opens, 1) << line;
    }
    EXPECT_EQ(parts_.store.load()["remote"]["secret"], "s") << "kept by the update without it";
}

TEST(CompareNumbers, ExactAcrossIntegersAndFloats) {
    struct row {
        json a, b;
        int order;
    };
    // 9007199254740993 is 2^53 + 1; as a double it becomes 9007199254740992 and would compare
    // equal, so converting the integer is not enough. UINT64_MAX read as signed would be -1 and
    // sort below INT64_MAX, and -9.3e18 lies below the int64 range, so it cannot be cast to an
    // integer.
    const std::vector<row> rows = {
        {5, 5.0, 0},
        {4.999, 5, -1},
        {3, 3.0, 0},
        {3.5, 3.0, 1},
        {0, 0.1, -1},
        {json(9007199254740993LL), 9007199254740992.0, 1}, // beyond a double's integers
        {json(UINT64_MAX), json(INT64_MAX), 1},
        {json(INT64_MIN), -9.3e18, 1},
    };
    for (const auto& r : rows)
        EXPECT_EQ(util::compare_numbers(r.a, r.b), r.order) << r.a.dump() << " vs " << r.b.dump();
}

} // namespace
} // namespace qd
