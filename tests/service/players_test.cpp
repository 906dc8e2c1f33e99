// The player API against the real binary: listing, refusals, selection by a verified address,
// by id and its clearing with the events the page sees, and a subnet scan over loopback.
#include <future>

#include <gtest/gtest.h>

#include <fakes/greeter.hpp>
#include <support/service.hpp>

namespace qd::test {
namespace {

// Drives the player endpoints over HTTP and checks each change in up to three places: the reply,
// the events on the monitor stream and the config.json on disk. Fake players on loopback answer
// the service's verification. A monitor has to be connected before the request whose events it
// checks, and its events are read in batches that end at a chosen kind, so each batch starts where
// the last one stopped. The time stamp differs from run to run and is removed before events are
// compared as text.
json without_ts(json e) {
    e.erase("ts");
    return e;
}

// Events from the monitor stream until one of `last` kind arrives; the snapshot is skipped.
std::vector<json> events_until(ws_client& monitor, const std::string& last) {
    std::vector<json> out;
    while (auto e = monitor.read_json()) {
        // The relay client's record follows every configuration change at its own pace.
        if ((*e)["kind"] == "snapshot" || (*e)["kind"] == "remote")
            continue;
        // Stored before the kind is tested, so the closing event counts in the batch size. If the
        // stream ends first, the shorter batch is returned and the caller's size check fails.
        out.push_back(*e);
        if ((*e)["kind"] == last)
            break;
    }
    return out;
}

TEST(Players, ListsDiscoveryStateAndRefusesBadRequests) {
    service s;
    auto list = http_get(s.port(), "/api/players").json_body();
    // Comparing the dumped text makes the order of the keys part of the check, not only their
    // values.
    EXPECT_EQ(list.dump(), json({{"players", json::array()},
                                 {"selected_id", ""},
                                 {"discovery",
                                  {{"enabled", false},
                                   {"zeroconf", true},
                                   {"scanning", false},
                                   {"last_scan_at", nullptr}}}})
                               .dump());

    auto unknown = http_call(s.port(), "POST", "/api/players/abc/connect");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.json_body()["detail"], "未知的播放器 id: abc");

    const std::string bad = "请输入有效的 IPv4 地址、主机名或带方括号的 IPv6 地址，端口为 1-65535";
    // One refused request and its expected answer; an empty detail means that only the status is
    // compared.
    struct row {
        json body;
        int status;
        std::string detail;
    };
    // Three stages of refusal: 422 for a missing host or one of the wrong type, 400 for text that
    // is no usable address, and 502 for a well-formed address where no player answers. IPv6 needs
    // its brackets, so fe80::1 gets 400 while [::1] gets as far as the connection. A port given
    // both in the host and in ws_port, as 9000 and 8082, is refused too.
    const row rows[] = {
        {{{"host", "  "}}, 400, "请输入播放器 IP 或主机名"},
        {{{"host", "ws://127.0.0.1:8082"}},
         400,
         "请输入 IP/主机名（可带 :端口），不要带 ws:// 前缀或路径"},
        {{{"host", "127.0.0.1/ws"}},
         400,
         "请输入 IP/主机名（可带 :端口），不要带 ws:// 前缀或路径"},
        {{{"host", "fe80::1"}}, 400, bad},
        {{{"host", "127.0.0.1"}, {"ws_port", 0}}, 400, bad},
        {{{"host", "127.0.0.1"}, {"ws_port", 65536}}, 400, bad},
        {{{"host", "127.0.0.1:9000"}, {"ws_port", 8082}}, 400, bad},
        {{{"host", "evil.example/../x"}},
         400,
         "请输入 IP/主机名（可带 :端口），不要带 ws:// 前缀或路径"},
        {{{"host", "a b"}}, 400, bad},
        {{{"host", "127.0.0.1:1"}},
         502,
         "无法连接 127.0.0.1:1：不是Tolva播放器，或地址/端口不可达"},
        {{{"host", "[::1]"}, {"ws_port", 1}},
         502,
         "无法连接 [::1]:1：不是Tolva播放器，或地址/端口不可达"},
        {{{"ws_port", 1}}, 422, ""},
        {{{"host", 5}}, 422, ""},
    };
    for (const auto& r : rows) {
        auto res = http_json(s.port(), "POST", "/api/players/connect-by-address", r.body);
        EXPECT_EQ(res.status, r.status) << r.body.dump() << " " << res.body;
        if (!r.detail.empty()) {
            EXPECT_EQ(res.json_body()["detail"], r.detail) << r.body.dump();
        }
    }
    // The default value lets an absent key pass as well as an empty one.
    auto cfg = json::parse(read_file(s.dir() / "config.json"));
    // Nothing was selected by any refused request.
    EXPECT_EQ(cfg.value(json::json_pointer("/player/selected_id"), std::string()), "");
}

TEST(Players, SelectionByAddressByIdAndDisconnect) {
    // Port 0 has the system pick a free port, so the address is built from the port the fake
    // reports.
    greeter player("127.0.0.1", 0, greeter::hello("Stage", "dev-1"));
    const std::string url = "ws://127.0.0.1:" + std::to_string(player.port()) + "/ws";
    service s;
    ws_client monitor(s.port(), "/api/monitor");
    ASSERT_TRUE(monitor.read_json()); // the snapshot

    // The spaces around the address are deliberate: they must be trimmed, since the stored URL is
    // compared without them.
    auto res = http_json(s.port(), "POST", "/api/players/connect-by-address",
                         {{"host", " 127.0.0.1:" + std::to_string(player.port()) + " "}});
    ASSERT_EQ(res.status, 200) << res.body;
    json body = res.json_body();
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "selected_id", "upstream_url", "player"}));
    EXPECT_EQ(body["selected_id"], "dev-1");
    EXPECT_EQ(body["upstream_url"], url);
    EXPECT_EQ(body["player"]["source"], "manual");
    EXPECT_EQ(body["player"]["selected"], true);

    // The verification announces the new player, then the selection follows in its order.
    auto evs = events_until(monitor, "players_changed");
    ASSERT_EQ(evs.size(), 1u);
    evs = events_until(monitor, "players_changed");
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(evs[0]["kind"], "config_changed");
    EXPECT_EQ(without_ts(evs[1]).dump(),
              json({{"kind", "upstream_retarget"}, {"url", url}, {"reason", "connect"}}).dump());
    EXPECT_EQ(evs[2]["selected_id"], "dev-1");
    auto cfg = json::parse(read_file(s.dir() / "config.json"));
    EXPECT_EQ(cfg["player"]["selected_id"], "dev-1");
    EXPECT_EQ(cfg["websocket"]["upstream_url"], url);

    // Selecting the player that is already selected is not a silent no-op: the same three events
    // go out again.
    res = http_call(s.port(), "POST", "/api/players/dev-1/connect");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.json_body()["player"]["id"], "dev-1");
    evs = events_until(monitor, "players_changed");
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(evs[1]["reason"], "connect");

    res = http_call(s.port(), "POST", "/api/players/disconnect");
    EXPECT_EQ(res.json_body().dump(),
              json({{"ok", true}, {"selected_id", ""}, {"upstream_url", ""}}).dump());
    evs = events_until(monitor, "players_changed");
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(without_ts(evs[1]).dump(),
              json({{"kind", "upstream_retarget"}, {"url", ""}, {"reason", "disconnect"}}).dump());
    // Disconnecting clears the selection but keeps the player in the list.
    auto list = http_get(s.port(), "/api/players").json_body();
    ASSERT_EQ(list["players"].size(), 1u);
    EXPECT_EQ(list["players"][0]["selected"], false);
    EXPECT_EQ(list["selected_id"], "");
}

TEST(Players, ScanOverLoopbackAndBusyAnswer) {
    // 127.0.0.8/29 here: the engine's unit tests bind players in 127.0.0.0/29 at the same time.
    greeter player("127.0.0.10", 8082, greeter::hello("Stage", "dev-1"));
    greeter silent("127.0.0.11", 8082, std::nullopt); // holds its verification for 3 s
    service_options o;
    o.config = quiet_config();
    (*o.config)["discovery"]["scan_cidr"] = "127.0.0.8/29";
    (*o.config)["discovery"]["scan_timeout_ms"] = 300;
    service s(o);

    // The scan request returns only when the scan is over, so it runs on its own thread. The
    // future is declared after the service, so an early return from the test waits for the request
    // before the service is destroyed.
    auto first = std::async(std::launch::async,
                            [&] { return http_call(s.port(), "POST", "/api/players/scan"); });
    // Without this wait the second request could arrive first and start the scan itself instead of
    // getting the busy answer.
    ASSERT_TRUE(wait_for([&] {
        return http_get(s.port(), "/api/players").json_body()["discovery"]["scanning"] == true;
    }));
    auto busy = http_call(s.port(), "POST", "/api/players/scan").json_body();
    std::vector<std::string> keys;
    for (const auto& [k, v] : busy.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"scanning", "players", "selected_id"}));

    auto done = first.get().json_body();
    // A /29 holds 8 addresses, here .8 to .15; without the network and broadcast addresses, .9 to
    // .14 remain, which makes 6.
    EXPECT_EQ(done["scanned"], 6);
    // The silent host accepts connections but never proves to be a player, so only .10 is listed.
    ASSERT_EQ(done["players"].size(), 1u) << done.dump();
    EXPECT_EQ(done["players"][0]["id"], "dev-1");
    EXPECT_EQ(done["players"][0]["source"], "scan");
    EXPECT_EQ(done["players"][0]["host"], "127.0.0.10");
    // A scan finds players but selects none, even when there is just one.
    EXPECT_EQ(done["selected_id"], "");
    EXPECT_TRUE(s.wait_log("开始子网扫描 127.0.0.8/29（6 台主机）")) << s.log();
    auto list = http_get(s.port(), "/api/players").json_body();
    EXPECT_TRUE(list["discovery"]["last_scan_at"].is_number());
    EXPECT_EQ(list["discovery"]["scanning"], false);
}

} // namespace
} // namespace qd::test
