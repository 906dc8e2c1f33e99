// The monitor handler against pages of our own making: a page that stops reading, a page that
// leaves, a page that talks, and a snapshot that cannot be built.
#include <routes/monitor.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <config.hpp>
#include <discovery.hpp>
#include <events.hpp>
#include <support/loop.hpp>
#include <support/parts.hpp>

namespace qd::routes::monitor {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A page on the far side of a WebSocket. `stalled` holds every write until released, the way a
// page that stops reading eventually holds up the sender; `leave()` ends its read side. While
// `room` is above zero (and nothing is stalled or being written) it takes frames handed to it
// straight away, as a page's socket does, one less each; with none it takes nothing so.
class fake_page : public http::websocket {
public:
    explicit fake_page(asio::io_context& ctx) : read_wake_(ctx), write_wake_(ctx) {}

    asio::awaitable<std::optional<http::ws_message>> read() override {
        while (!ended_ && incoming_.empty())
            co_await wait(read_wake_);
        if (ended_)
            co_return std::nullopt;
        auto m = std::move(incoming_.front());
        incoming_.pop_front();
        co_return m;
    }
    asio::awaitable<void> write(http::ws_message msg) override {
        ++writes_started;
        writing_ = true;
        while (!ended_ && stalled)
            co_await wait(write_wake_);
        writing_ = false;
        if (ended_)
            throw boost::system::system_error(asio::error::connection_reset);
        sent.push_back(json::parse(msg.text()));
        parts.push_back(std::move(msg.shared));
    }
    bool try_write_now(const http::ws_frame& frame) override {
        if (ended_ || stalled || writing_ || room == 0)
            return false;
        --room;
        ++taken_straight;
        sent.push_back(json::parse(*frame.payload));
        parts.push_back({frame.payload});
        return true;
    }
    asio::awaitable<void> close(int code, std::string) override {
        close_code = code;
        end();
        co_return;
    }
    void abort() override { end(); }
    http::ws_close_info close_info() const override { return {}; }
    bool is_open() const override { return !ended_; }
    std::string remote_address() const override { return "127.0.0.1"; }

    void say(std::string text) {
        incoming_.push_back(http::ws_message{std::move(text)});
        poke();
    }
    void leave() { end(); }
    void release() {
        stalled = false;
        poke();
    }

    bool stalled = false;
    int room = 0;
    int taken_straight = 0;
    int writes_started = 0;
    int close_code = 0;
    std::vector<json> sent;
    std::vector<std::vector<std::shared_ptr<const std::string>>> parts; // the shared texts sent

private:
    // Each side has its own timer with at most one waiter; a poke before the wait is not lost
    // because every wait re-checks its condition first, on the one thread.
    static asio::awaitable<void> wait(asio::steady_timer& t) {
        t.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    void poke() {
        read_wake_.cancel();
        write_wake_.cancel();
    }
    void end() {
        ended_ = true;
        poke();
    }

    asio::steady_timer read_wake_, write_wake_;
    std::deque<http::ws_message> incoming_;
    bool ended_ = false;
    bool writing_ = false;
};

class MonitorHandler : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qd-monitor-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "config.json") << R"({"player": {"selected_id": "p1"}})";
        build(dir_ / "config.json");
    }
    void TearDown() override {
        runner_->finish();
        runner_.reset();
        monitor_.reset();
        discovery_.reset();
        parts_.reset();
        fs::remove_all(dir_);
    }

    // The monitor and the component that owns "players" and "selected_id", on a store at
    // `config`; the snapshot's other fields stay null.
    void build(const fs::path& config) {
        if (runner_)
            runner_->finish();
        runner_.reset();
        monitor_.reset();
        discovery_.reset();
        parts_ = std::make_unique<test::parts>(config);
        runner_ = std::make_unique<test::loop_runner>(parts_->loop, &parts_->tasks);
        parts_->bus.attach_loop(parts_->loop);
        discovery_ = std::make_unique<discovery::discovery_service>(parts_->ctx);
        monitor_ = std::make_unique<component>(parts_->ctx, [this](app::snapshot& s) {
            monitor_->add_snapshot(s);
            discovery_->add_snapshot(s);
        });
    }
    asio::io_context& ctx() { return parts_->loop; }
    void publish(json e) { parts_->bus.publish(std::move(e)); }
    std::vector<events::event_ptr> bus_recent() { return parts_->bus.recent(); }

    // Starts one connection; `done` turns true when its handler has returned.
    std::shared_ptr<fake_page> open(bool& done) {
        auto page = std::make_shared<fake_page>(ctx());
        asio::co_spawn(ctx(), monitor_->serve(page), [&done](std::exception_ptr) { done = true; });
        return page;
    }
    void run_until(const std::function<bool()>& cond) { ASSERT_TRUE(runner_->run_until(cond)); }
    // Runs what is ready until nothing is: a page's task that has sent everything is back to
    // waiting for the next event.
    void settle() {
        while (runner_->poll() > 0) {
        }
    }
    static json numbered(int n) { return json{{"kind", "tick"}, {"n", n}}; }
    static std::vector<int> numbers(const std::vector<json>& sent) {
        std::vector<int> out;
        for (const auto& m : sent)
            if (m["kind"] == "tick")
                out.push_back(m["n"].get<int>());
        return out;
    }

    fs::path dir_;
    std::unique_ptr<test::parts> parts_;
    std::unique_ptr<test::loop_runner> runner_;
    std::unique_ptr<discovery::discovery_service> discovery_;
    std::unique_ptr<component> monitor_;
};

TEST_F(MonitorHandler, StalledPageLosesOldestAndHoldsUpNobody) {
    bool slow_done = false, quick_done = false;
    auto slow = open(slow_done);
    auto quick = open(quick_done);
    run_until([&] { return slow->sent.size() == 1 && quick->sent.size() == 1; });
    EXPECT_EQ(slow->sent[0]["kind"], "snapshot");
    EXPECT_EQ(slow->sent[0]["selected_id"], "p1");

    slow->stalled = true;
    publish(numbered(1));
    run_until([&] { return slow->writes_started == 2 && quick->sent.size() == 2; });
    for (std::size_t i = 2; i <= 150; ++i) {
        publish(numbered(static_cast<int>(i)));
        run_until([&] { return quick->sent.size() == i + 1; });
    }
    std::vector<int> all;
    for (int i = 1; i <= 150; ++i)
        all.push_back(i);
    EXPECT_EQ(numbers(quick->sent), all) << "the page that reads gets every event, in order";
    EXPECT_EQ(slow->sent.size(), 1u);

    slow->release();
    run_until([&] { return slow->sent.size() == 102; });
    std::vector<int> kept = {1};
    for (int i = 51; i <= 150; ++i)
        kept.push_back(i);
    EXPECT_EQ(numbers(slow->sent), kept) << "the one in flight, then the newest 100";

    slow->leave();
    quick->leave();
    run_until([&] { return slow_done && quick_done; });
}

// Events go straight to a page's socket while it takes them; what it does not take is queued
// and written in order after them, within the queue's budget; once the backlog is written the
// events go straight again. The order is one, whichever way each event went.
TEST_F(MonitorHandler, StraightToTheSocketWhileItTakesThemElseQueuedInOrder) {
    bool done = false;
    auto page = open(done);
    run_until([&] { return page->sent.size() == 1; });
    EXPECT_EQ(page->taken_straight, 0) << "the snapshot is written, not handed over";
    settle();

    page->room = 5;
    for (int i = 1; i <= 5; ++i)
        publish(numbered(i));
    settle();
    EXPECT_EQ(page->taken_straight, 5) << "taken in the publish itself";

    // Full: the next event waits in the queue and its write is held; the queue keeps the
    // newest 100 of the rest.
    page->stalled = true;
    publish(numbered(6));
    run_until([&] { return page->writes_started == 2; });
    for (int i = 7; i <= 150; ++i)
        publish(numbered(i));
    page->room = 1000;
    publish(numbered(151));
    settle();
    EXPECT_EQ(page->taken_straight, 5) << "nothing goes straight past a held write";

    page->release();
    run_until([&] { return page->sent.size() == 1 + 5 + 1 + 100; });
    settle();
    for (int i = 152; i <= 155; ++i)
        publish(numbered(i));
    run_until([&] { return page->sent.size() == 1 + 5 + 1 + 100 + 4; });
    EXPECT_EQ(page->taken_straight, 9) << "straight again once the backlog has gone";

    std::vector<int> expected = {1, 2, 3, 4, 5, 6};
    for (int i = 52; i <= 155; ++i)
        expected.push_back(i);
    EXPECT_EQ(numbers(page->sent), expected);

    page->leave();
    run_until([&] { return done; });
}

// An event is written out once: every page's send of it, live or in a later snapshot's recent
// list, holds the one text, so a page costs its queue of shared events and one send in progress.
TEST_F(MonitorHandler, EveryPageSendsTheOneTextOfAnEvent) {
    bool a_done = false, b_done = false;
    auto a = open(a_done);
    auto b = open(b_done);
    run_until([&] { return a->sent.size() == 1 && b->sent.size() == 1; });
    publish(json{{"kind", "manual_lyrics"}, {"state", {{"lines", {"一", "二"}}}}});
    run_until([&] { return a->sent.size() == 2 && b->sent.size() == 2; });
    ASSERT_EQ(a->parts[1].size(), 1u);
    ASSERT_EQ(b->parts[1].size(), 1u);
    EXPECT_EQ(a->parts[1][0], b->parts[1][0]) << "one text for both pages";
    EXPECT_EQ(a->parts[1][0], component::page_text(bus_recent()[0]));
    EXPECT_EQ(a->sent[1]["state"]["lines"], json::array({"一", "二"}));

    bool c_done = false;
    auto c = open(c_done);
    run_until([&] { return c->sent.size() == 1; });
    const auto& snapshot_parts = c->parts[0];
    EXPECT_NE(std::find(snapshot_parts.begin(), snapshot_parts.end(), a->parts[1][0]),
              snapshot_parts.end())
        << "the snapshot's recent list holds the same text";
    ASSERT_EQ(c->sent[0]["recent"].size(), 1u);
    EXPECT_EQ(c->sent[0]["recent"][0], a->sent[1]);
    EXPECT_EQ(c->sent[0]["selected_id"], "p1") << "the fields after recent follow it";

    for (auto* p : {a.get(), b.get(), c.get()})
        p->leave();
    run_until([&] { return a_done && b_done && c_done; });
}

TEST_F(MonitorHandler, SecretLeavesNeitherLiveNorRecentAndTheBusKeepsIt) {
    bool first_done = false;
    auto first = open(first_done);
    run_until([&] { return first->sent.size() == 1; });
    json event = {{"kind", "config_changed"},
                  {"config",
                   {{"player", {{"selected_id", "p1"}}},
                    {"remote", {{"enabled", true}, {"secret", "s3cret"}, {"code", "123456"}}},
                    {"debug", {{"logging", false}}}}},
                  {"revision", 7}};
    publish(event);
    publish(json{{"kind", "config_changed"}, {"config", {{"qd", {{"a", 1}}}}}});
    run_until([&] { return first->sent.size() == 3; });

    json expected_remote = {{"enabled", true}, {"code", "123456"}};
    const json& live = first->sent[1];
    EXPECT_EQ(live["config"]["remote"], expected_remote);
    EXPECT_EQ(live["config"].begin().key(), "player") << "members keep their order";
    EXPECT_EQ(live["revision"], 7);
    EXPECT_EQ(first->sent[2]["config"], json({{"qd", {{"a", 1}}}}));
    ASSERT_EQ(bus_recent().size(), 2u);
    EXPECT_EQ(bus_recent()[0]->at("config").at("remote").at("secret"), "s3cret")
        << "the shared event is left whole for the other subscribers";

    bool later_done = false;
    auto later = open(later_done);
    run_until([&] { return later->sent.size() == 1; });
    const json& recent = later->sent[0]["recent"];
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0]["config"]["remote"], expected_remote);
    EXPECT_EQ(bus_recent()[0]->at("config").at("remote").at("secret"), "s3cret");

    first->leave();
    later->leave();
    run_until([&] { return first_done && later_done; });
}

TEST_F(MonitorHandler, PageThatTalksIsIgnoredAndPageThatLeavesIsFreedAtOnce) {
    bool done = false;
    auto page = open(done);
    run_until([&] { return page->sent.size() == 1; });
    page->say("hello");
    page->say("{\"kind\":\"snapshot\"}");
    publish(numbered(1));
    run_until([&] { return page->sent.size() == 2; });
    EXPECT_EQ(numbers(page->sent), std::vector<int>{1});

    // Nothing is published: the handler still ends, without waiting for a next event.
    page->leave();
    run_until([&] { return done; });
}

TEST_F(MonitorHandler, FailedSnapshotSendsNothingAndTheNextPageTriesAgain) {
    // A configuration file that is missing and cannot be created: reading selected_id fails.
    std::ofstream(dir_ / "blocker") << "x";
    build(dir_ / "blocker" / "config.json");
    bool done = false;
    auto page = open(done);
    run_until([&] { return done; });
    EXPECT_TRUE(page->sent.empty());
    EXPECT_EQ(page->close_code, 1011);

    page.reset();
    build(dir_ / "config.json");
    bool again_done = false;
    auto again = open(again_done);
    run_until([&] { return again->sent.size() == 1; });
    EXPECT_EQ(again->sent[0]["kind"], "snapshot");
    again->leave();
    run_until([&] { return again_done; });
}

TEST(MonitorPageCopy, OnlyAConfigChangedSecretIsRemoved) {
    struct row {
        json event;
        json expected;
    } rows[] = {
        {{{"kind", "config_changed"},
          {"config", {{"remote", {{"secret", ""}, {"role", "owner"}}}}}},
         {{"kind", "config_changed"}, {"config", {{"remote", {{"role", "owner"}}}}}}},
        {{{"kind", "config_changed"}, {"config", {{"remote", "not an object"}}}},
         {{"kind", "config_changed"}, {"config", {{"remote", "not an object"}}}}},
        {{{"kind", "config_changed"}, {"config", nullptr}},
         {{"kind", "config_changed"}, {"config", nullptr}}},
        {{{"kind", "remote"}, {"config", {{"remote", {{"secret", "x"}}}}}},
         {{"kind", "remote"}, {"config", {{"remote", {{"secret", "x"}}}}}}},
        {json::array({1, 2}), json::array({1, 2})},
    };
    for (const auto& r : rows) {
        json before = r.event;
        EXPECT_EQ(page_copy(r.event), r.expected) << r.event.dump();
        EXPECT_EQ(r.event, before);
    }
}

} // namespace
} // namespace qd::routes::monitor
