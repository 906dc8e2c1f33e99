// The serial receiver in the real service, with a pseudo-terminal for the device and a fake
// sysfs tree for the port list: the receiver API, a lyric line to the monitor, reconnects with
// new settings, the refusals, and the unplug.
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include <fakes/fake_serial_device.hpp>
#include <support/service.hpp>

namespace qd::test {
namespace {

using namespace std::chrono_literals;

// Runs the real service against a pseudo-terminal and a fake sysfs tree, so that the tests act as
// the serial device on one side and as an HTTP client and monitor page on the other. Lines written
// to the device go through the service and come back as receiver state, log entries and monitor
// events. Device and tree must be ready before the service starts, and because the service is the
// last member it is destroyed first, while both still exist. State is fetched anew on each call,
// so changes that happen in the background are waited for by polling.
struct receiver_service {
    fake_serial_device dev;
    temp_dir sys_dir;
    fake_sysfs sys{sys_dir.path()};
    std::unique_ptr<service> svc;

    explicit receiver_service(const std::string& port = "") {
        // Set before the service starts, so that its very first PING is answered.
        dev.answer_ping(true);
        fake_sysfs::usb_adapter usb;
        usb.name = "ttyUSB0";
        // Drops the five characters of "/dev/", so "/dev/pts/3" becomes "pts/3".
        usb.devname = dev.path().substr(5); // "pts/N"
        usb.vid = "1a86";
        usb.pid = "7523";
        usb.product = "USB Serial";
        sys.add_usb(usb);
        service_options o;
        json cfg = quiet_config();
        // An empty argument stands for the pseudo-terminal; a test that wants another port passes
        // its path.
        cfg["receiver"] = json{{"enabled", true}, {"port", port.empty() ? dev.path() : port}};
        o.config = cfg;
        o.env["QD_SYSFS_ROOT"] = sys_dir.path().string();
        svc = std::make_unique<service>(o);
    }
    ~receiver_service() {
        // The destructor's body runs before the members go, so the service can still be asked for
        // its state and log.
        if (::testing::Test::HasFailure())
            std::cerr << "---- receiver ----\n"
                      << state().dump() << "\n---- service log ----\n"
                      << svc->log() << "\n";
    }
    int port() const { return svc->port(); }
    json state() { return http_get(port(), "/api/receiver/state").json_body(); }
    bool wait_connected(bool connected = true) {
        return wait_for([&] { return state()["state"]["connected"] == connected; });
    }
    // Looks once and does not wait; wrap it in wait_for when the entry may come later. The text
    // must match whole unless prefix is set.
    bool has_log(const std::string& text, bool prefix = false) {
        const json s = state();
        for (const auto& e : s["logs"]) {
            const std::string t = e["text"].get<std::string>();
            if (prefix ? t.rfind(text, 0) == 0 : t == text)
                return true;
        }
        return false;
    }
    json stored_receiver() { return http_get(port(), "/api/config").json_body()["receiver"]; }
};

http_result post(int port, const std::string& path, const std::string& body = "{}") {
    return http_call(port, "POST", path, body, {{"Content-Type", "application/json"}});
}

TEST(ReceiverService, HandshakesListsAndStreamsLyricsToTheMonitor) {
    receiver_service rs;
    ASSERT_TRUE(rs.dev.wait_received("PING"));
    ASSERT_TRUE(rs.wait_connected());
    // Not waited for: both entries must already be in the log once the state says connected.
    EXPECT_TRUE(rs.has_log("已打开 " + rs.dev.path() + " @115200，等待接收器应答…"));
    EXPECT_TRUE(rs.has_log("接收器握手成功（$PONG）"));
    EXPECT_TRUE(rs.dev.wait_received("STATUS"));

    auto devices = http_get(rs.port(), "/api/receiver/devices").json_body();
    // The vendor id was given as 1a86 and is expected in upper case in the hwid.
    EXPECT_EQ(devices,
              (json{{"devices",
                     json::array({json{{"device", rs.dev.path()},
                                       {"description", "USB Serial"},
                                       {"hwid", "USB VID:PID=1A86:7523 LOCATION=1-1.2:1.0"}}})}}));

    ws_client monitor(rs.port(), "/api/monitor");
    auto snapshot = monitor.read_json();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ((*snapshot)["receiver"]["connected"], true);
    EXPECT_TRUE((*snapshot)["receiver_logs"].is_array());
    EXPECT_EQ((*snapshot)["bluetooth_receiver"]["available"], false);

    auto activated = post(rs.port(), "/api/receiver/activate");
    ASSERT_EQ(activated.status, 200) << activated.body;
    EXPECT_EQ(activated.json_body()["session"], "manual");
    EXPECT_EQ(activated.json_body()["active"], true) << "no player: the player yields";

    // One line in two writes: the first has no line end, so the receiver must keep it until the
    // rest arrives and then report both parts as a single lyric.
    rs.dev.write("$LYRIC:你");
    rs.dev.write("好\r\n");
    bool seen = false;
    // Other events may come in between, so up to 50 are read before the lyric counts as missing.
    for (int i = 0; i < 50 && !seen; ++i) {
        auto ev = monitor.read_json();
        ASSERT_TRUE(ev);
        seen = (*ev)["kind"] == "receiver" && (*ev)["state"]["lyric"] == "你好";
    }
    EXPECT_TRUE(seen);

    monitor.close();

    auto off = post(rs.port(), "/api/receiver/deactivate");
    ASSERT_EQ(off.status, 200);
    EXPECT_EQ(off.json_body()["session"], "");
    EXPECT_EQ(off.json_body()["lyric"], "");

    // The state and the log entry are waited for separately, so the test does not depend on which
    // comes first.
    rs.dev.unplug();
    EXPECT_TRUE(rs.wait_connected(false));
    EXPECT_TRUE(wait_for([&] { return rs.has_log("串口已断开"); }));
}

TEST(ReceiverService, ConnectStoresTheSettingsAndReconnects) {
    receiver_service rs;
    ASSERT_TRUE(rs.wait_connected());

    // Kept as text, so that any change to the stored section shows, including one to a key this
    // test does not name.
    const std::string before = rs.stored_receiver().dump();
    // The values just outside the range on the high side and below zero; 0 is not among them
    // because it means no change.
    for (const std::string body : {R"({"baudrate": -1})", R"({"baudrate": 4000001})"}) {
        auto r = post(rs.port(), "/api/receiver/connect", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.json_body()["detail"], "波特率必须在 1 到 4000000 之间（0 表示不修改）");
    }
    // Bodies of the wrong shape or type get 422, unlike the well-formed rates above, which get 400
    // for their value.
    for (const std::string body : {"", "[]", R"({"baudrate": "x"})", R"({"port": 5})"})
        EXPECT_EQ(post(rs.port(), "/api/receiver/connect", body).status, 422) << body;
    EXPECT_EQ(rs.stored_receiver().dump(), before) << "nothing stored";

    // An empty object changes no setting but still closes the port and opens it again.
    auto r = post(rs.port(), "/api/receiver/connect");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.json_body().contains("connected"));
    EXPECT_TRUE(rs.has_log("用户请求断开连接"));
    EXPECT_EQ(rs.stored_receiver().dump(), before);
    EXPECT_TRUE(rs.dev.wait_received("PING", 2)) << "reconnected with the present settings";

    // "auto" and a rate: the automatic choice finds the same device through the port list.
    r = post(rs.port(), "/api/receiver/connect", R"({"port": "auto", "baudrate": 9600})");
    ASSERT_EQ(r.status, 200);
    // The word itself is stored, not the device it resolved to, so the choice is made again at a
    // later connect.
    EXPECT_EQ(rs.stored_receiver()["port"], "auto");
    EXPECT_EQ(rs.stored_receiver()["baudrate"], 9600);
    EXPECT_TRUE(rs.dev.wait_received("PING", 3));
    EXPECT_TRUE(wait_for(
        [&] { return rs.has_log("已打开 " + rs.dev.path() + " @9600，等待接收器应答…"); }));

    // An empty body is accepted here, while connect refuses one with 422.
    auto d = post(rs.port(), "/api/receiver/disconnect", "");
    ASSERT_EQ(d.status, 200);
    EXPECT_TRUE(d.json_body().contains("session"));
}

TEST(ReceiverService, MoodsAndRefusedPorts) {
    // The configured port is a plain file: refused at the open, never written to.
    temp_dir files;
    const auto not_a_port = files.path() / "not-a-port";
    // Created empty, so that a single byte sent to it, such as a PING, would show in the
    // comparison below.
    write_file(not_a_port, "");
    receiver_service rs(not_a_port.string());
    EXPECT_TRUE(wait_for([&] {
        return rs.has_log("打开 " + not_a_port.string() + " 失败: not a terminal device");
    }));
    EXPECT_EQ(read_file(not_a_port), "");

    auto m = http_json(rs.port(), "POST", "/api/receiver/mood", json{{"mood", "auto"}});
    ASSERT_EQ(m.status, 200);
    // With "auto" the two fields differ: selection keeps the word, while mood holds the one now in
    // effect. A mood chosen by name, as below, appears in both.
    EXPECT_EQ(m.json_body()["mood"], "平静");
    EXPECT_EQ(m.json_body()["selection"], "auto");
    EXPECT_EQ(http_get(rs.port(), "/api/config").json_body()["mood"]["selection"], "auto");

    m = http_json(rs.port(), "POST", "/api/receiver/mood", json{{"mood", "悲伤"}});
    ASSERT_EQ(m.status, 200);
    EXPECT_EQ(m.json_body()["mood"], "悲伤");
    EXPECT_EQ(m.json_body()["selection"], "悲伤");

    // Names must match exactly: a trailing space, an English word and the empty string are each
    // refused.
    for (const std::string bad : {"悲伤 ", "Sad", ""}) {
        auto r = http_json(rs.port(), "POST", "/api/receiver/mood", json{{"mood", bad}});
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.json_body()["detail"], "未知氛围：" + bad);
    }
    // Still the last accepted choice, so the refused names did not overwrite it.
    EXPECT_EQ(http_get(rs.port(), "/api/config").json_body()["mood"]["selection"], "悲伤");
    EXPECT_EQ(post(rs.port(), "/api/receiver/mood", "{}").status, 422);
    EXPECT_EQ(post(rs.port(), "/api/receiver/mood", R"({"mood": 3})").status, 422);
}

// A page sees one owner of the screen at a time: manual lyrics taking it from a serial session,
// and giving it back, never show two sources active, whatever the events between.
TEST(ReceiverService, ManualLyricsTakeTheScreenFromASessionWithoutTwoOwners) {
    receiver_service rs;
    ASSERT_TRUE(rs.wait_connected());
    ws_client monitor(rs.port(), "/api/monitor");
    auto snapshot = monitor.read_json();
    ASSERT_TRUE(snapshot);
    std::map<std::string, bool> active;
    // Seeded from the snapshot, because the stream afterwards only reports changes.
    for (const char* kind : {"receiver", "bluetooth_receiver", "remote", "manual_lyrics"})
        active[kind] = (*snapshot)[kind]["active"] == true;
    // Follows the page's events up to the one `until` picks, counting the owners after each.
    auto follow = [&](const std::function<bool(const json&)>& until) -> ::testing::AssertionResult {
        while (auto e = monitor.read_json()) {
            const std::string kind = (*e)["kind"].get<std::string>();
            if (active.count(kind)) {
                // Updated and counted before `until` is asked, so the event that ends the wait is
                // checked too. If manual_lyrics turned active while receiver was still true, the
                // sum would be 2 and the test would fail at that event.
                active[kind] = (*e)["state"]["active"] == true;
                int owners = 0;
                for (const auto& [source, on] : active)
                    owners += on;
                if (owners > 1)
                    return ::testing::AssertionFailure() << "two owners after " << e->dump();
            }
            if (until(*e))
                return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the event never came";
    };
    auto state_of = [](const char* kind, bool on) {
        // Captures by value, since the returned function outlives this call.
        return
            [kind, on](const json& e) { return e["kind"] == kind && e["state"]["active"] == on; };
    };
    // The flags carry over from round to round, so an owner that never gave up the screen is
    // caught in the next one.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(post(rs.port(), "/api/receiver/activate").status, 200);
        ASSERT_TRUE(follow(state_of("receiver", true)));
        ASSERT_EQ(post(rs.port(), "/api/manual-lyrics/start", R"({"lines": ["一", "二"]})").status,
                  200);
        ASSERT_TRUE(follow(state_of("manual_lyrics", true)));
        EXPECT_FALSE(active["receiver"]) << "the session's end went out first";
        ASSERT_EQ(post(rs.port(), "/api/manual-lyrics/stop").status, 200);
        ASSERT_TRUE(follow(state_of("manual_lyrics", false)));
    }
}

// A device that floods the bus with lyric lines never costs a configuration save its effect:
// every switch of the relay client reaches it.
TEST(ReceiverService, SettingsSavedDuringAFloodOfLyricLinesAllTakeEffect) {
    receiver_service rs;
    ASSERT_TRUE(rs.wait_connected());
    // Written by the test and read by the flooding thread, hence atomic.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        for (int n = 0; flooding; ++n)
            rs.dev.send_line("$LYRIC:第 " + std::to_string(n) + " 行");
    });
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // Even rounds switch the relay on and odd ones off, so each save differs from the one
        // before and a lost one cannot go unnoticed.
        const bool on = round % 2 == 0;
        const json body{
            {"data", {{"remote", {{"enabled", on}, {"server_url", "http://127.0.0.1:1"}}}}}};
        ASSERT_EQ(http_call(rs.port(), "PUT", "/api/config", body.dump(),
                            {{"Content-Type", "application/json"}})
                      .status,
                  200);
        // The save is answered before the relay client has necessarily taken it up, so its own
        // status is polled until it agrees.
        EXPECT_TRUE(wait_for([&] {
            return http_get(rs.port(), "/api/remote/status").json_body()["enabled"] == on;
        }));
    }
    // Cleared before the join, because the loop ends on nothing else.
    flooding = false;
    flood.join();
}

} // namespace
} // namespace qd::test
