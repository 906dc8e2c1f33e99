// The application's halves and its list: start-up in start-slot order, configuration changes in
// that order one after the other, shut-down backwards with the background tasks cancelled
// between the two halves, routes in list order, and the snapshot's fixed key order.
#include <app/application.hpp>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <http/server.hpp>
#include <support/loop.hpp>
#include <support/service.hpp>

namespace qd::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Writes its life-cycle calls as text into a log shared by the components of a test, so the order
// across components can be compared as one list. Its handlers do no other work: the waits in
// on_config and on_finish exist to show whether the application waits for one component before it
// calls the next.
class recorder : public component {
public:
    recorder(context ctx, std::vector<std::string>& log, std::string name, start_slot slot,
             bool with_task = false)
        : ctx_(ctx), log_(log), name_(std::move(name)), slot_(slot), with_task_(with_task) {}

    start_slot slot() const override { return slot_; }
    void add_routes(http::router& r) override {
        // The handler captures a copy of the name instead of this, so it stays valid whatever
        // becomes of the component. Each recorder claims the same path, and the body of the answer
        // tells whose handler was reached.
        auto name = name_;
        r.add_plain("GET", "/dup", [name](http::request&) { return http::response::text(name); });
    }
    void on_start() override {
        log_.push_back("start " + name_);
        if (with_task_)
            task_ = ctx_.tasks.spawn(background());
    }
    asio::awaitable<void> on_config(json cfg) override {
        // value() throws on JSON that is no object, so a logged "-" shows two things: the
        // component was given an object, and the object had no "v".
        log_.push_back("config " + name_ + " " + cfg.value("v", std::string("-")));
        // A reaction that takes a while: the next component waits for it.
        asio::steady_timer pause(ctx_.loop, 5ms);
        co_await pause.async_wait(asio::use_awaitable);
        log_.push_back("configured " + name_);
    }
    asio::awaitable<void> on_stop() override {
        log_.push_back("stop " + name_);
        co_return;
    }
    asio::awaitable<void> on_finish() override {
        // The task handle is empty unless on_start spawned background(). Where there is one,
        // waiting for it puts "cancelled" ahead of "finish" in the log. The wait returns normally
        // although the task ended with an exception; otherwise the "finish" line would be missing.
        if (task_)
            co_await task_.wait();
        log_.push_back("finish " + name_);
    }

private:
    asio::awaitable<void> background() {
        // The latest possible time point does not come, so a cancellation is what ends this wait,
        // thrown as a system_error.
        asio::steady_timer forever(ctx_.loop, asio::steady_timer::time_point::max());
        try {
            co_await forever.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            log_.push_back("cancelled " + name_);
            // Passed on so that the task ends as a cancelled one and not as one that completed.
            throw;
        }
    }

    context ctx_;
    std::vector<std::string>& log_;
    std::string name_;
    start_slot slot_;
    bool with_task_;
    async::task task_;
};

class Application : public ::testing::Test {
protected:
    // A test that started the application without stopping it leaves its watcher task.
    void TearDown() override {
        // Has to happen here and not in the destructors: members go in reverse order, so log_ is
        // destroyed before app_, and a cancelled background() still writes to log_.
        app_.ctx().tasks.cancel_all();
        runner_.finish();
    }
    // A condition that isn't met in time fails the test, but the ASSERT returns from this helper
    // alone; the calling test goes on with its next line.
    void run_until(const std::function<bool()>& cond) { ASSERT_TRUE(runner_.run_until(cond)); }
    // The log from the first entry equal to the given one. If there is none the result is empty,
    // and the comparison fails with a readable difference.
    std::vector<std::string> from(const std::string& first) const {
        auto it = std::find(log_.begin(), log_.end(), first);
        return {it, log_.end()};
    }

    test::temp_dir dir_;
    application app_{options{.config_path = dir_.path() / "config.json", .workers = 2}};
    std::vector<std::string> log_;
    // Declared last because it refers to the loop and the task set of app_; it is therefore
    // destroyed first.
    test::loop_runner runner_{app_.loop(), &app_.ctx().tasks};
};

TEST_F(Application, HalvesFollowTheStartSlotsAndTasksEndBetweenTheStops) {
    // Added in an order that differs from the slots, so the expected start order can't come from
    // the list.
    app_.add<recorder>(log_, "relay", start_slot::relay);
    app_.add<recorder>(log_, "routes-only", start_slot::any);
    app_.add<recorder>(log_, "advertiser", start_slot::advertiser, true);
    app_.add<recorder>(log_, "receivers", start_slot::receivers);
    app_.add<recorder>(log_, "discovery", start_slot::discovery, true);

    app_.start();
    EXPECT_EQ(log_,
              (std::vector<std::string>{"start advertiser", "start discovery", "start receivers",
                                        "start relay", "start routes-only"}));

    runner_.poll(); // the watcher subscribes when its task first runs
    json changed = events::make(events::kind::config_changed);
    changed["config"] = json{{"v", "1"}};
    app_.ctx().bus.publish(changed);
    // 5 starts plus 5 components with 2 entries each make 15. Handlers running side by side would
    // put a second "config" ahead of the first "configured".
    run_until([&] { return log_.size() == 15; });
    EXPECT_EQ(from("config advertiser 1"),
              (std::vector<std::string>{"config advertiser 1", "configured advertiser",
                                        "config discovery 1", "configured discovery",
                                        "config receivers 1", "configured receivers",
                                        "config relay 1", "configured relay",
                                        "config routes-only 1", "configured routes-only"}));

    bool stopped = false;
    asio::co_spawn(app_.loop(), app_.stop(), [&](std::exception_ptr) { stopped = true; });
    run_until([&] { return stopped; });
    // The three components without a task finish without suspending, before the cancelled timers
    // resume on the loop. "finish discovery" then waits for its task. Discovery is cancelled
    // before advertiser because its task was spawned later.
    EXPECT_EQ(from("stop routes-only"),
              (std::vector<std::string>{"stop routes-only", "stop relay", "stop receivers",
                                        "stop discovery", "stop advertiser", "finish routes-only",
                                        "finish relay", "finish receivers", "cancelled discovery",
                                        "cancelled advertiser", "finish discovery",
                                        "finish advertiser"}));
    EXPECT_EQ(app_.ctx().tasks.running(), 0u) << "the watcher's task ended too";
}

TEST_F(Application, EventWithoutConfigGivesEveryComponentAnEmptyObject) {
    app_.add<recorder>(log_, "hub", start_slot::receivers);
    app_.start();
    runner_.poll();
    // The null value stands for an event without the key "config"; the others carry an empty
    // object and a number. All three must reach the component as an empty object.
    for (json cfg : {json(), json::object(), json(0)}) {
        json changed = events::make(events::kind::config_changed);
        if (!cfg.is_null())
            changed["config"] = cfg;
        app_.ctx().bus.publish(changed);
    }
    app_.ctx().bus.publish(events::make(events::kind::players_changed));
    // 1 start plus 3 events with 2 entries each make 7.
    run_until([&] { return log_.size() == 7; });
    EXPECT_EQ(from("config hub -"),
              (std::vector<std::string>{"config hub -", "configured hub", "config hub -",
                                        "configured hub", "config hub -", "configured hub"}));
}

TEST_F(Application, RoutesInListOrderAndTheSnapshotKeepsItsKeyOrder) {
    app_.add<recorder>(log_, "first", start_slot::relay);
    // The advertiser slot starts before the relay slot, so start order and list order disagree
    // here, and the answer "first" can come from list order alone.
    app_.add<recorder>(log_, "second", start_slot::advertiser);
    http::router routes = app_.routes();
    std::optional<http::response> answer;
    http::request req;
    req.method = "GET";
    // No parser runs in this test, so both forms of the path are filled in by hand.
    req.target = req.path = "/dup";
    asio::co_spawn(app_.loop(), http::dispatch(routes, req, app_.ctx().workers),
                   [&](std::exception_ptr, http::response r) { answer = std::move(r); });
    run_until([&] { return answer.has_value(); });
    EXPECT_EQ(answer->body, "first") << "the earlier line of the list wins a shared path";

    snapshot s;
    // Set in an order of its own and with keys left out. The comparison below covers the whole key
    // list, so keys that were not set must be present too, in their fixed places; "remote" is one
    // of them and reads as null.
    s.set("effect_state", json::object());
    s.set("kind", "snapshot");
    s.set("players", json::array());
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.value().items())
        keys.push_back(k);
    EXPECT_EQ(keys, std::vector<std::string>(SNAPSHOT_KEYS.begin(), SNAPSHOT_KEYS.end()));
    EXPECT_EQ(s.value()["kind"], "snapshot");
    EXPECT_TRUE(s.value()["remote"].is_null());
    EXPECT_THROW(s.set("not_a_key", 1), std::logic_error);
}

} // namespace
} // namespace qd::app
