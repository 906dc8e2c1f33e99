#pragma once
// A small application for receiver tests: its event loop runs on a thread of its own (and ends
// with no work left), the other
// seats of the screen are fakes (the relay's counts the verdicts it takes, the Bluetooth
// receiver's claims the screen when told), and every event of the bus is collected in order.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <app/application.hpp>
#include <serial_receiver.hpp>
#include <support/loop.hpp>
#include <support/service.hpp>

namespace qd::test {

struct fake_manual : app::manual_source {
    std::atomic<bool> on{false};
    bool active() const override { return on.load(); }
};

// The relay's seat: it claims nothing and counts the verdicts it takes.
struct relay_stub : app::screen_source {
    std::atomic<int> calls{0};
    bool claims_screen() const override { return false; }
    void take_verdict(bool, bool) override { ++calls; }
};

// The Bluetooth receiver's seat: it claims the screen while `claim` says so.
struct fake_bluetooth : app::screen_source {
    std::function<bool()> claim;
    bool claims_screen() const override { return claim && claim(); }
    void take_verdict(bool, bool) override {}
};

class receiver_fixture : public ::testing::Test {
public:
    receiver_fixture()
        : app_(app::options{.config_path = dir_.path() / "config.json",
                            .workers = 2,
                            .clock = [this] { return clock.load(); }}) {
        app_.ctx().screen.join(manual);
        app_.ctx().screen.join(app::seat::relay, relay);
        app_.ctx().screen.join(app::seat::bluetooth, bluetooth);
        runner_.start_thread();
    }
    // The tasks a test started end while everything they use is still there.
    void TearDown() override {
        on_loop([this] { app_.ctx().tasks.cancel_all(); });
        ASSERT_TRUE(wait_for(
            [this] { return on_loop([this] { return app_.ctx().tasks.running(); }) == 0; }));
    }
    // What a derived fixture made is gone by now.
    ~receiver_fixture() override { runner_.finish(); }

    app::context ctx() { return app_.ctx(); }

    // Runs f on the loop, the owner of the receivers' state, and waits for its result.
    template <class F> auto on_loop(F f) -> decltype(f()) { return runner_.on_loop(std::move(f)); }
    // Runs the coroutine f() makes on the loop and waits for it.
    template <class F> auto on_loop_co(F f) {
        return boost::asio::co_spawn(app_.loop(), f(), boost::asio::use_future).get();
    }
    app::application& application() { return app_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path config_file() const { return dir_.path() / "config.json"; }

    // Timings short enough for tests; `manual_clock` puts the receiver on `clock` too.
    serial_receiver::options fast_options(bool manual_clock = true) {
        serial_receiver::options o;
        o.read_timeout_s = 0.02;
        o.status_interval_s = 0.2;
        o.handshake_timeout_s = 0.4;
        o.link_timeout_s = 0.6;
        o.port_retry_s = 30.0;
        o.reconnect_delay_s = 0.05;
        o.sysfs_root = dir_.path() / "sys";
        if (manual_clock)
            o.clock = [this] { return clock.load(); };
        return o;
    }

    // The events published since the last call, in order (also kept in history()).
    std::vector<json> drain() {
        auto fresh = runner_.on_loop([this] {
            std::vector<json> out;
            while (auto e = sub_.queue()->try_next())
                out.push_back(*e);
            return out;
        });
        std::lock_guard lk(mu_);
        history_.insert(history_.end(), fresh.begin(), fresh.end());
        return fresh;
    }
    std::vector<json> history() {
        drain();
        std::lock_guard lk(mu_);
        return history_;
    }
    // Waits until an event so far satisfies `pred`.
    bool wait_event(const std::function<bool(const json&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return wait_for(
            [&] {
                for (const auto& e : history())
                    if (pred(e))
                        return true;
                return false;
            },
            timeout);
    }
    // Waits for a log entry of the receiver with this text (the whole text, or its start).
    bool wait_log(const std::string& text, bool prefix = false,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return wait_event(
            [&](const json& e) {
                if (e.value("kind", "") != "receiver_log")
                    return false;
                const std::string t = e["entry"]["text"].get<std::string>();
                return prefix ? t.rfind(text, 0) == 0 : t == text;
            },
            timeout);
    }
    std::vector<std::string> log_texts() {
        std::vector<std::string> out;
        for (const auto& e : history())
            if (e.value("kind", "") == "receiver_log")
                out.push_back(e["entry"]["text"].get<std::string>());
        return out;
    }

    static std::vector<json> of_kind(const std::vector<json>& events, const std::string& kind) {
        std::vector<json> out;
        for (const auto& e : events)
            if (e.value("kind", "") == kind)
                out.push_back(e);
        return out;
    }
    // The records of the "receiver" events among `events`.
    static std::vector<json> states(const std::vector<json>& events) {
        std::vector<json> out;
        for (const auto& e : of_kind(events, "receiver"))
            out.push_back(e["state"]);
        return out;
    }

    // The lyric player connected and in this play state ("stop" yields, "播放中" does not).
    void play(const std::string& state) {
        ctx().play_state.set_connected(true);
        ctx().play_state.update_play_state(state);
    }
    void write_config(const json& doc) { write_file(config_file(), doc.dump(2)); }

    std::atomic<double> clock{100.0};
    fake_manual manual;
    relay_stub relay;
    fake_bluetooth bluetooth;

private:
    temp_dir dir_;
    app::application app_;
    events::subscription sub_{app_.ctx().bus};
    std::mutex mu_;
    std::vector<json> history_;
    loop_runner runner_{app_.loop(), &app_.ctx().tasks};
};

} // namespace qd::test
