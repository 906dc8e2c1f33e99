// The receiver hub with the Bluetooth receiver absent and with a recording stand-in: the fixed
// record, the refusals, the order of paired calls, the peer test and the receiver-active test;
// with the real Bluetooth receiver, both receivers' APIs refusing a session alike.
#include <receiver_hub.hpp>

#include <filesystem>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <bluetooth_receiver.hpp>
#include <http/server.hpp>
#include <routes/bluetooth.hpp>
#include <routes/receiver.hpp>
#include <support/receiver_fixture.hpp>

namespace qd::receiver_hub {
namespace {

using test::receiver_fixture;

// A Bluetooth receiver that records the calls the hub and the screen make, in one list shared
// with the test. It takes the Bluetooth seat of the screen, like the receiver.
struct recording_bluetooth : bluetooth_source, app::screen_source {
    // The list belongs to the fixture, which declares it before the hub, so it is still there when
    // the hub destroys this object.
    std::vector<std::string>& calls;
    app::screen_arbiter& screen;
    // Two fields drive the behaviour here: a session that is not empty claims the screen, and
    // active records the last verdict.
    json state = json{{"available", true}, {"session", ""}, {"active", false}};
    json configured;
    // Makes get_state() throw, so that a test can show an answer was reached without reading this
    // record.
    mutable bool fail_reads = false;

    // The arbiter is handed this object by reference, so the destructor has to leave the seat
    // before the object goes away.
    recording_bluetooth(std::vector<std::string>& c, app::screen_arbiter& s) : calls(c), screen(s) {
        screen.join(app::seat::bluetooth, *this);
    }
    ~recording_bluetooth() override { screen.leave(app::seat::bluetooth, *this); }
    json get_state() const override {
        if (fail_reads)
            throw std::runtime_error("read failed");
        return state;
    }
    json get_logs() const override { return json::array({json{{"text", "bt"}}}); }
    // Opens the session without asking the arbiter for a verdict, so active stays as it was until
    // something evaluates the screen.
    outcome activate() override {
        calls.push_back("bt.activate");
        state["session"] = "manual";
        return serial_receiver::done(state);
    }
    // The session ends before the evaluation, so the arbiter no longer finds a claim on this seat
    // and can give the screen to another.
    json deactivate() override {
        end_session();
        screen.evaluate();
        return state;
    }
    void configure(const json& cfg) override {
        calls.push_back("bt.configure");
        configured = cfg;
    }
    void start() override { calls.push_back("bt.start"); }
    void stop() override { calls.push_back("bt.stop"); }

    bool claims_screen() const override { return state["session"] != ""; }
    // The verdicts that give it the screen are its evaluations: it then shows its lyrics.
    void take_verdict(bool owns, bool) override {
        if (owns)
            calls.push_back("bt.evaluate");
        state["active"] = owns;
    }
    // Does not evaluate the screen itself; that is left to the caller, as deactivate() does right
    // after it.
    void end_session() override {
        calls.push_back("bt.deactivate");
        state["session"] = "";
        state["active"] = false;
    }
};

struct HubWithoutBluetooth : receiver_fixture {
    // An empty loader stands for a machine without a Bluetooth receiver.
    hub h{ctx(), {}, fast_options()};
};

TEST_F(HubWithoutBluetooth, ReportsTheFixedRecordAndRefuses) {
    json s = h.bluetooth_state();
    // Compares the serialised text, so the order of the fields is fixed along with their values.
    EXPECT_EQ(s.dump(), R"({"available":false,"connected":false,"port":"","stream":"idle",)"
                        R"("session":"","active":false,"lyric":"","title":"","mood":"平静"})");
    // Changes only the copy held here. The next line shows that the hub's own record has not been
    // touched.
    s["mood"] = "悲伤";
    EXPECT_EQ(h.bluetooth_state()["mood"], "平静");
    EXPECT_EQ(h.bluetooth_logs(), json::array());
    EXPECT_EQ(h.bluetooth_activate().error(), refusal::bluetooth_unavailable);
    const outcome refused = h.bluetooth_deactivate();
    // Must hold before error() is read on the next line, as a successful outcome has no refusal to
    // give.
    ASSERT_FALSE(refused);
    EXPECT_EQ(serial_receiver::text_of(refused.error()), "本机不支持板载蓝牙接收");

    h.activate();
    EXPECT_TRUE(h.receiver_active());
    // The returned record is the serial receiver's state after its session ended, equal to what
    // get_state() gives next.
    json after = h.end_sessions();
    EXPECT_EQ(after["session"], "");
    EXPECT_FALSE(h.receiver_active());
    EXPECT_EQ(h.get_state(), after);
}

TEST_F(HubWithoutBluetooth, ConfigureLoadsOnlyWhenGivenNoObject) {
    ASSERT_FALSE(std::filesystem::exists(config_file()));
    h.configure(json::object());
    EXPECT_FALSE(std::filesystem::exists(config_file())) << "an empty object is a document";
    write_config(json{{"mood", {{"selection", "浪漫"}}}});
    // An array is JSON but not a configuration document, so it is treated as if nothing had been
    // given.
    h.configure(json::array({1}));
    EXPECT_EQ(h.get_state()["mood"], "浪漫") << "not an object: the stored file is read";
    // The document passed in decides here, although the stored file still held another mood when
    // the hub last read it.
    h.configure(json{{"mood", {{"selection", "悲伤"}}}});
    EXPECT_EQ(h.get_state()["mood"], "悲伤");
}

// Without a Bluetooth receiver the snapshot still carries both Bluetooth fields, filled with the
// fixed record and an empty list, so a reader finds the same keys either way.
TEST_F(HubWithoutBluetooth, TheSnapshotHasAllFourFields) {
    app::snapshot s;
    h.add_snapshot(s);
    EXPECT_EQ(s.value()["receiver"], h.get_state());
    EXPECT_EQ(s.value()["receiver_logs"], h.get_logs());
    EXPECT_EQ(s.value()["bluetooth_receiver"], bluetooth_unavailable_state());
    EXPECT_EQ(s.value()["bluetooth_logs"], json::array());
}

struct HubWithBluetooth : receiver_fixture {
    std::vector<std::string> calls;
    // Null until the hub first needs Bluetooth and runs the loader. A test has to call the hub,
    // for instance configure(), before it uses this pointer.
    recording_bluetooth* bt = nullptr;
    int loads = 0;
    // Declared last because the loader writes to the members above through this. Being destroyed
    // first, the hub also takes the recording receiver with it while calls still exists.
    hub h{ctx(),
          [this](app::context c) -> bluetooth_load {
              ++loads;
              auto made = std::make_unique<recording_bluetooth>(calls, c.screen);
              // Taken before the move, since made is empty afterwards. The hub owns the object
              // from then on, and this pointer only looks at it.
              bt = made.get();
              return std::unique_ptr<bluetooth_source>(std::move(made));
          },
          fast_options()};
};

TEST_F(HubWithBluetooth, PairedCallsKeepTheirOrder) {
    const json doc = json{{"mood", {{"selection", "悲伤"}}}};
    h.configure(doc);
    // A single entry: loading the receiver on first use adds no call of its own to the list.
    EXPECT_EQ(calls, (std::vector<std::string>{"bt.configure"}));
    EXPECT_EQ(bt->configured, doc) << "the same document for both";
    EXPECT_EQ(h.get_state()["mood"], "悲伤");

    // Both hold sessions while the player yields: Bluetooth takes the screen, the serial
    // receiver, evaluated after it, finds its peer active.
    bt->state["session"] = "manual";
    h.start();
    h.activate();
    // Drops what start() and activate() recorded, so the list below shows one evaluation alone.
    calls.clear();
    h.evaluate();
    EXPECT_EQ(calls, (std::vector<std::string>{"bt.evaluate"}));
    EXPECT_TRUE(bt->state["active"].get<bool>());
    EXPECT_FALSE(h.get_state()["active"].get<bool>()) << "the serial receiver gives way";
    EXPECT_TRUE(h.receiver_active());

    calls.clear();
    json s = h.end_sessions();
    // No "bt.evaluate" follows, because with its session ended the Bluetooth receiver no longer
    // wins the screen.
    EXPECT_EQ(calls, (std::vector<std::string>{"bt.deactivate"}));
    EXPECT_EQ(s["session"], "");
    EXPECT_FALSE(h.receiver_active());

    calls.clear();
    // stop() is a coroutine, so it has to be run on the loop and waited for before the list is
    // read.
    on_loop_co([&] { return h.stop(); });
    EXPECT_EQ(calls, (std::vector<std::string>{"bt.stop"}));
    EXPECT_EQ(loads, 1) << "loaded once, on first use";
    EXPECT_EQ(h.bluetooth_logs()[0]["text"], "bt");
}

TEST_F(HubWithBluetooth, ActiveSerialReceiverAnswersWithoutAskingBluetooth) {
    // Makes the hub load the receiver, so bt is set before it is used below.
    h.configure(json::object());
    h.activate();
    bt->fail_reads = true;
    EXPECT_TRUE(h.receiver_active()) << "the Bluetooth record is not read";
    // Reads have to work again before the serial session ends, because from then on the answer
    // depends on the Bluetooth record.
    bt->fail_reads = false;
    h.end_sessions();
    bt->state = json{{"active", true}};
    EXPECT_TRUE(h.receiver_active()) << "the Bluetooth receiver holds the screen";
    // A string in place of the boolean must neither count as active nor raise a type error.
    bt->state = json{{"active", "yes"}};
    EXPECT_FALSE(h.receiver_active()) << "only true is true";
}

TEST_F(HubWithBluetooth, AFailedLoadLeavesTheHubOnTheSerialReceiver) {
    // A hub of the test's own next to the fixture's, with a loader that returns an error text
    // instead of a receiver.
    hub failing{ctx(),
                [](app::context) {
                    return bluetooth_load(boost::system::in_place_error, "no bus library");
                },
                fast_options()};
    // First use, so the load fails here. The call must still return normally and leave the serial
    // receiver usable.
    failing.configure(json::object());
    EXPECT_EQ(failing.bluetooth_state(), bluetooth_unavailable_state());
    EXPECT_EQ(failing.bluetooth_activate().error(), refusal::bluetooth_unavailable);
    failing.activate();
    EXPECT_TRUE(failing.receiver_active());
}

// The real Bluetooth receiver behind the hub, both receivers' routes answered on the loop.
struct HubWithTheBluetoothReceiver : receiver_fixture {
    hub h{ctx(), bluetooth_receiver::loader(), fast_options()};
    // Both components are given the hub, so they are declared after it and destroyed before it.
    routes::receiver::component serial_api{ctx(), h};
    routes::bluetooth::component bluetooth_api{ctx(), h};
    http::router routes;

    HubWithTheBluetoothReceiver() {
        serial_api.add_routes(routes);
        bluetooth_api.add_routes(routes);
    }

    // Sends one request through the router and blocks until it is answered. Call it from the
    // test's thread only: on the loop's thread it would wait for work that the same thread has to
    // do.
    http::response post(const std::string& path) {
        http::request req;
        req.method = "POST";
        req.target = req.path = path;
        // Captured by reference in the completion handler, as is fitting only because get() below
        // keeps this frame alive until the handler has set it.
        std::promise<http::response> answer;
        boost::asio::co_spawn(application().loop(), http::dispatch(routes, req, ctx().workers),
                              [&](std::exception_ptr e, http::response r) {
                                  // An exception from the route is passed on and thrown again by
                                  // get(), so a failing handler ends the test instead of leaving
                                  // it waiting.
                                  if (e)
                                      answer.set_exception(e);
                                  else
                                      answer.set_value(std::move(r));
                              });
        return answer.get_future().get();
    }
};

TEST_F(HubWithTheBluetoothReceiver, BothReceiversRefuseASessionAlikeWhileManualLyricsRun) {
    struct row {
        const char* activate;
        // A function and not a stored record, because the state has to be read after the request
        // has been answered.
        std::function<json()> state;
    };
    const row rows[] = {
        {"/api/receiver/activate", [this] { return h.get_state(); }},
        {"/api/bluetooth/activate", [this] { return h.bluetooth_state(); }},
    };
    // This is also the first use, so it loads the receiver. After a failed load the hub would
    // refuse for another reason, and the second row would not test the manual lyrics.
    ASSERT_NE(h.bluetooth_state(), bluetooth_unavailable_state())
        << "the receiver, not the stand-in";
    manual.on = true;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.activate);
        auto refused = post(r.activate);
        EXPECT_EQ(refused.status, 409);
        EXPECT_EQ(json::parse(refused.body)["detail"], "手动歌词正在投屏，请先停止手动模式");
        EXPECT_EQ(r.state()["session"], "") << "the session is unchanged";
    }
    manual.on = false;
    // The same two requests now succeed, which ties the refusals above to the manual lyrics alone.
    // The serial session opened by the first row does not keep the second from opening its own.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.activate);
        auto opened = post(r.activate);
        EXPECT_EQ(opened.status, 200);
        EXPECT_EQ(json::parse(opened.body)["session"], "manual");
    }
}

} // namespace
} // namespace qd::receiver_hub
