// The Bluetooth API of the real service: with the receiver unable to run (the fixed record, the
// 400 texts, one warning), and with the fake Bluetooth stack on a private system bus (a phone
// followed through the monitor, manual sessions, the on/off switch, bodies that do not fit).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <fakes/fake_bluez.hpp>
#include <support/service.hpp>

namespace qd::test {
namespace {

const char* UNSUPPORTED = "本机不支持板载蓝牙接收";

http_result post(int port, const std::string& target, const std::string& body = "") {
    return http_call(port, "POST", target, body, {{"Content-Type", "application/json"}});
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Reads monitor messages until `pred` holds for one; nullopt when the stream ends first.
std::optional<json> next_where(ws_client& page, const std::function<bool(const json&)>& pred) {
    while (auto m = page.read_json())
        if (pred(*m))
            return m;
    return std::nullopt;
}

TEST(BluetoothApi, WithoutTheReceiverTheHubStandsIn) {
    service_options o;
    o.env["QD_BLUETOOTH_UNAVAILABLE"] = "1";
    service s(o);
    const json fixed = {{"available", false}, {"connected", false}, {"port", ""},
                        {"stream", "idle"},   {"session", ""},      {"active", false},
                        {"lyric", ""},        {"title", ""},        {"mood", "平静"}};

    auto st = http_get(s.port(), "/api/bluetooth/state");
    ASSERT_EQ(st.status, 200);
    EXPECT_EQ(st.json_body().dump(), json({{"state", fixed}, {"logs", json::array()}}).dump());
    for (const char* target : {"/api/bluetooth/activate", "/api/bluetooth/deactivate"}) {
        auto r = post(s.port(), target);
        EXPECT_EQ(r.status, 400) << target;
        EXPECT_EQ(r.json_body()["detail"], UNSUPPORTED) << target;
    }
    // The switch is still stored, and the answer is the fixed record.
    auto en = post(s.port(), "/api/bluetooth/enable", R"({"enabled": true})");
    ASSERT_EQ(en.status, 200);
    EXPECT_EQ(en.json_body(), fixed);
    EXPECT_EQ(json::parse(read_file(s.dir() / "config.json"))["bluetooth"]["enabled"], true);

    ws_client page(s.port(), "/api/monitor");
    EXPECT_EQ(page.read_json().value()["bluetooth_receiver"], fixed);
    EXPECT_EQ(occurrences(s.log(), "板载蓝牙接收器不可用: "), 1u) << s.log();
}

// The bus client's module is opened with the first connection, from the program's directory:
// a service without it, or with a broken one, runs, and its receiver says so once, with the
// module's path and the loader's reason beside the line about the library.
TEST(BluetoothApi, WithoutAUsableBusModuleTheReceiverSaysWhy) {
    struct module_case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
        const char* reason;
    };
    const module_case cases[] = {
        {"absent", [](const fs::path& so) { fs::remove(so); }, "No such file"},
        // A new file in its place: the one there is a hard link to the build's module.
        {"empty",
         [](const fs::path& so) {
             fs::remove(so);
             std::ofstream{so};
         },
         "too short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        private_bus bus;
        fake_bluez bluez{bus.address()};
        bluez.add_adapter("/org/bluez/hci0");
        service_options o;
        (*o.config)["bluetooth"] = {{"enabled", true}};
        o.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
        o.prepare = [&](const fs::path& dir) { c.spoil(dir / "qd-bus.so"); };
        service s(o);

        json st;
        ASSERT_TRUE(wait_for([&] {
            st = http_get(s.port(), "/api/bluetooth/state").json_body();
            return st["logs"].size() >= 2;
        }));
        const auto& logs = st["logs"];
        EXPECT_EQ(logs[logs.size() - 2]["text"], "sdbus-c++ 未安装，板载蓝牙接收器不可用");
        const std::string why = logs.back()["text"];
        EXPECT_EQ(why.rfind("蓝牙总线模块无法使用：", 0), 0u) << why;
        EXPECT_NE(why.find((s.dir() / "qd-bus.so").string()), std::string::npos) << why;
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(st["state"]["available"], false);
        EXPECT_EQ(st["state"]["connected"], false);
        EXPECT_EQ(http_get(s.port(), "/api/health").status, 200);
        EXPECT_EQ(bluez.calls().size(), 0u) << "nothing reached the bus";
    }
}

class BluetoothPhone : public ::testing::Test {
protected:
    private_bus bus;
    fake_bluez bluez{bus.address()};
    const std::string device = "/org/bluez/hci0/dev_11_22_33_44_55_66";
    const std::string player = device + "/player0";
    std::unique_ptr<service> s;

    void SetUp() override {
        bluez.add_adapter("/org/bluez/hci0");
        bluez.add_device(device, "Xperia");
        bluez.add_player(player, {{"Title", "夜曲"}, {"Artist", "周杰伦"}, {"Duration", 226000u}},
                         "playing");
        service_options o;
        (*o.config)["bluetooth"] = {{"enabled", true}};
        o.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address();
        s = std::make_unique<service>(o);
    }

    json state() { return http_get(s->port(), "/api/bluetooth/state").json_body()["state"]; }
};

TEST_F(BluetoothPhone, LinesReachThePageAndSessionsFollowTheOperator) {
    ASSERT_TRUE(wait_for([&] { return state()["connected"] == true; }));
    auto st = state();
    EXPECT_EQ(st["available"], true);
    EXPECT_EQ(st["port"], "蓝牙 Xperia");
    EXPECT_EQ(st["title"], "夜曲");
    EXPECT_EQ(st["artist"], "周杰伦");
    // The player yields (no page proxied to it), so the automatic session holds the screen.
    EXPECT_EQ(st["session"], "auto");
    EXPECT_EQ(st["active"], true);
    auto logs = http_get(s->port(), "/api/bluetooth/state").json_body()["logs"];
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back()["dir"], "sys");

    ws_client page(s->port(), "/api/monitor");
    ASSERT_TRUE(page.read_json()); // the snapshot
    bluez.set_track(player,
                    {{"Title", "一群嗜血的蚂蚁 #1"}, {"Artist", "周杰伦"}, {"Duration", 226000u}});
    auto ev = next_where(page, [](const json& m) {
        return m["kind"] == "bluetooth_receiver" && m["state"]["lyric"] != "";
    });
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["state"]["lyric"], "一群嗜血的蚂蚁");

    auto off = post(s->port(), "/api/bluetooth/deactivate");
    ASSERT_EQ(off.status, 200);
    EXPECT_EQ(off.json_body()["session"], "");
    EXPECT_EQ(off.json_body()["active"], false);
    EXPECT_EQ(off.json_body()["lyric"], "");
    // With no session left, ending one is no error.
    auto again = post(s->port(), "/api/bluetooth/deactivate");
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.json_body()["session"], "");
    auto on = post(s->port(), "/api/bluetooth/activate");
    ASSERT_EQ(on.status, 200);
    EXPECT_EQ(on.json_body()["session"], "manual");
    EXPECT_EQ(on.json_body()["active"], true);
    // A manual session outlasts the phone's stop.
    bluez.set_status(player, "stopped");
    ASSERT_TRUE(wait_for([&] { return state()["stream"] == "stop"; }));
    EXPECT_EQ(state()["session"], "manual");
}

TEST_F(BluetoothPhone, TheSwitchIsStoredAndTakenByTheReceiver) {
    ASSERT_TRUE(wait_for([&] { return state()["connected"] == true; }));
    ws_client page(s->port(), "/api/monitor");
    ASSERT_TRUE(page.read_json());

    // The answer is the state from before the switch; the receiver takes it afterwards.
    auto r = post(s->port(), "/api/bluetooth/enable", R"({"enabled": false})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json_body()["connected"], true);
    EXPECT_TRUE(next_where(page, [](const json& m) { return m["kind"] == "config_changed"; }));
    ASSERT_TRUE(wait_for([&] { return state()["connected"] == false; }));
    EXPECT_EQ(state()["session"], "");
    EXPECT_EQ(json::parse(read_file(s->dir() / "config.json"))["bluetooth"]["enabled"], false);

    // The same value again is saved and announced again.
    ASSERT_EQ(post(s->port(), "/api/bluetooth/enable", R"({"enabled": false})").status, 200);
    EXPECT_TRUE(next_where(page, [](const json& m) { return m["kind"] == "config_changed"; }));

    ASSERT_EQ(post(s->port(), "/api/bluetooth/enable", R"({"enabled": 1})").status, 200);
    ASSERT_TRUE(wait_for([&] { return state()["connected"] == true; }));

    for (const char* body : {"", "[]", "{}", R"({"enabled": "maybe"})", R"({"enabled": null})"})
        EXPECT_EQ(post(s->port(), "/api/bluetooth/enable", body).status, 422) << body;
}

} // namespace
} // namespace qd::test
