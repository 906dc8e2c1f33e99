// The monitor WebSocket of the real service: the snapshot, live events without the relay
// secret, a page that stops reading, and the stop of the service with pages connected.
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <events.hpp>
#include <http/types.hpp>
#include <support/service.hpp>

namespace qd::test {
namespace {

std::vector<std::string> keys_of(const json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items())
        out.push_back(k);
    return out;
}

// Reads messages until one of `kind` arrives; nullopt when the stream ends first.
std::optional<json> next_of_kind(ws_client& c, const std::string& kind) {
    while (auto m = c.read_json())
        if ((*m)["kind"] == kind)
            return m;
    return std::nullopt;
}

http_result report_effect(int port, const json& body) {
    return http_call(port, "POST", "/api/effect-state", body.dump(),
                     {{"Content-Type", "application/json"}});
}

TEST(Monitor, SnapshotOfAQuietServiceInItsOrder) {
    service s;
    ws_client page(s.port(), "/api/monitor");
    auto text = page.read();
    ASSERT_TRUE(text);
    EXPECT_EQ(
        text->rfind(R"({"kind":"snapshot","ws_status":{"state":"disconnected","detail":""})", 0),
        0u)
        << "compact JSON: " << text->substr(0, 120);
    EXPECT_NE(text->find("\"平静\""), std::string::npos) << "UTF-8 as it is, not escaped";
    json snap = json::parse(*text);
    EXPECT_EQ(keys_of(snap),
              (std::vector<std::string>{"kind", "ws_status", "recent", "config_revision", "players",
                                        "selected_id", "manual_lyrics", "receiver", "receiver_logs",
                                        "bluetooth_receiver", "bluetooth_logs", "remote",
                                        "effect_state"}));
    EXPECT_TRUE(snap["recent"].is_array());
    EXPECT_EQ(snap["config_revision"], 0);
    EXPECT_EQ(snap["players"], json::array());
    EXPECT_EQ(snap["selected_id"], "");
    EXPECT_EQ(snap["manual_lyrics"].dump(),
              R"({"active":false,"lines":[],"index":0,"mood":"平静","title":"","artist":"",)"
              R"("mode":"manual","timed":null,"playing":false})");
    EXPECT_EQ(snap["receiver"].dump(),
              R"({"connected":false,"port":"","bt":0,"avrcp":0,"ble":0,"auth":0,"stream":"idle",)"
              R"("seq":0,"session":"","active":false,"player_yielding":true,"lyric":"",)"
              R"("title":"","mood":"平静"})");
    EXPECT_EQ(snap["receiver_logs"], json::array());
    EXPECT_EQ(keys_of(snap["bluetooth_receiver"]).front(), "available");
    EXPECT_EQ(snap["bluetooth_logs"], json::array());
    EXPECT_EQ(snap["remote"].dump(),
              R"({"enabled":false,"code":"","role":"owner","screens":0,"screen_online":false,)"
              R"("pusher_online":false,"has_full_sync":false,"active":false,)"
              R"("player_yielding":true,"error":""})");
    EXPECT_EQ(snap["effect_state"], json::object());
}

TEST(Monitor, SettingsChangeReachesEveryPageWithoutTheSecret) {
    service_options o;
    o.config = quiet_config();
    (*o.config)["player"] = {{"selected_id", "tolva-1"}};
    service s(o);
    ws_client first(s.port(), "/api/monitor");
    ws_client second(s.port(), "/api/monitor");
    ASSERT_EQ(first.read_json().value()["selected_id"], "tolva-1");
    ASSERT_TRUE(second.read_json());
    // What a page sends is ignored; the stream goes on.
    first.send("hello");
    first.send(std::string("\x01\x02", 2), true);

    auto put = http_json(s.port(), "PUT", "/api/config",
                         {{"data", {{"remote", {{"secret", "s3cret"}, {"code", "123456"}}}}}});
    ASSERT_EQ(put.status, 200) << put.body;
    for (ws_client* page : {&first, &second}) {
        auto event = next_of_kind(*page, "config_changed");
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)["revision"], 1);
        EXPECT_EQ((*event)["config"]["remote"]["code"], "123456");
        EXPECT_FALSE((*event)["config"]["remote"].contains("secret"));
        EXPECT_TRUE((*event)["config"]["remote"].contains("server_url"));
        EXPECT_TRUE(event->contains("ts"));
    }

    ws_client later(s.port(), "/api/monitor");
    auto text = later.read();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("s3cret"), std::string::npos);
    json snap = json::parse(*text);
    EXPECT_EQ(snap["config_revision"], 1);
    bool found = false;
    for (const auto& e : snap["recent"])
        if (e["kind"] == "config_changed") {
            found = true;
            EXPECT_FALSE(e["config"]["remote"].contains("secret"));
            EXPECT_EQ(e["config"]["remote"]["code"], "123456");
        }
    EXPECT_TRUE(found);
    EXPECT_EQ(s.log().find("s3cret"), std::string::npos);
}

TEST(Monitor, PageThatStopsReadingHoldsUpNobody) {
    service s;
    ws_client stalled(s.port(), "/api/monitor");
    ws_client reader(s.port(), "/api/monitor");
    ASSERT_TRUE(reader.read_json());
    // Sizeable events into a page that reads nothing; the handler test holds a send outright.
    const std::string song(100 * 1024, 'x');
    const int total = 40;
    for (int i = 1; i <= total; ++i) {
        auto r = report_effect(s.port(), {{"family", "veltra"},
                                          {"song", song + std::to_string(i)},
                                          {"variant", std::to_string(i)}});
        ASSERT_EQ(r.status, 200) << r.body;
        auto event = next_of_kind(reader, "effect_state");
        ASSERT_TRUE(event) << "event " << i << " did not reach the page that reads";
        EXPECT_EQ((*event)["state"]["variant"], std::to_string(i));
    }

    ASSERT_EQ(stalled.read_json().value()["kind"], "snapshot");
    int last = 0;
    while (last < total) {
        auto event = next_of_kind(stalled, "effect_state");
        ASSERT_TRUE(event) << "after " << last;
        int n = std::stoi((*event)["state"]["variant"].get<std::string>());
        EXPECT_GT(n, last) << "order kept, nothing repeated";
        last = n;
    }
}

// Large events are held within the bus's byte budgets, well below its counts: the ring that a
// new page's snapshot lists keeps what its budget holds, a page that never reads keeps the newest
// events and not all of them, and a page that reads gets every one.
TEST(Monitor, LargeEventsAreHeldWithinTheByteBudgets) {
    service s;
    ws_client stalled(s.port(), "/api/monitor");
    ws_client reader(s.port(), "/api/monitor");
    ASSERT_TRUE(reader.read_json());
    // The number of the next "effect_state" event a page gets, 0 when the stream ends first.
    // Read from the text: these are too large to parse one by one here.
    auto next_variant = [](ws_client& page) {
        const std::string field = R"("variant":")";
        while (auto text = page.read()) {
            const auto at = text->find(field);
            if (text->rfind(R"({"kind":"effect_state")", 0) == 0 && at != std::string::npos)
                return std::stoi(text->substr(at + field.size(), 8));
        }
        return 0;
    };
    // About 1 MiB each: together far more than a queue and the ring may hold.
    const std::string song(1000 * 1024, 'x');
    const int total = 40;
    for (int i = 1; i <= total; ++i) {
        auto r = report_effect(s.port(), {{"family", "veltra"},
                                          {"song", song + std::to_string(i)},
                                          {"variant", std::to_string(i)}});
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
        ASSERT_EQ(next_variant(reader), i) << "every event reaches the page that reads";
        // The other page sends now and then, so that its link does not go idle however long
        // this takes, and reads nothing.
        stalled.send("still here");
    }

    ws_client later(s.port(), "/api/monitor");
    auto text = later.read();
    ASSERT_TRUE(text);
    const json snap = json::parse(*text);
    std::vector<int> in_ring;
    for (const auto& e : snap["recent"])
        if (e["kind"] == "effect_state")
            in_ring.push_back(std::stoi(e["state"]["variant"].get<std::string>()));
    EXPECT_LE(http::dump_json(snap["recent"]).size(), events::RECENT_BUFFER_BYTES + 1024);
    ASSERT_FALSE(in_ring.empty());
    EXPECT_EQ(in_ring.back(), total) << "the newest is kept";
    EXPECT_GE(in_ring.size(), events::RECENT_BUFFER_BYTES / (song.size() + 1024))
        << "as many as the budget holds";

    ASSERT_EQ(stalled.read_json().value()["kind"], "snapshot");
    int received = 0, last = 0;
    while (last < total) {
        const int n = next_variant(stalled);
        ASSERT_GT(n, last) << "order kept, nothing repeated, the newest last";
        last = n;
        ++received;
    }
    EXPECT_LT(received, total) << "the page that never read lost its oldest events";
}

// Enough pages that one event's sends are shared out among the sender threads, and one that
// leaves. (A page whose buffer is full is the test above: its sends wait on the loop.)
TEST(Monitor, ManyPagesEachGetEveryEventInOrder) {
    service s;
    std::vector<std::unique_ptr<ws_client>> pages;
    for (int i = 0; i < 40; ++i) {
        pages.push_back(std::make_unique<ws_client>(s.port(), "/api/monitor"));
        ASSERT_EQ(pages.back()->read_json().value()["kind"], "snapshot");
    }
    pages[7]->close();
    const std::string song(1024, 'x');
    const int total = 20;
    for (int i = 1; i <= total; ++i) {
        auto r = report_effect(s.port(), {{"family", "veltra"},
                                          {"song", song + std::to_string(i)},
                                          {"variant", std::to_string(i)}});
        ASSERT_EQ(r.status, 200) << r.body;
    }
    for (std::size_t p = 0; p < pages.size(); ++p) {
        if (p == 7)
            continue;
        for (int i = 1; i <= total; ++i) {
            auto event = next_of_kind(*pages[p], "effect_state");
            ASSERT_TRUE(event) << "page " << p << ", event " << i;
            ASSERT_EQ((*event)["state"]["variant"], std::to_string(i)) << "page " << p;
        }
    }
    EXPECT_EQ(s.log().find("monitor client error"), std::string::npos) << s.log();
}

TEST(Monitor, StopEndsConnectedPagesAtOnce) {
    service s;
    ws_client page(s.port(), "/api/monitor");
    ws_client other(s.port(), "/api/monitor");
    ASSERT_TRUE(page.read_json());
    ASSERT_TRUE(other.read_json());
    s.send_signal(SIGTERM);
    EXPECT_FALSE(page.read());
    EXPECT_EQ(page.close_code(), 1012);
    EXPECT_FALSE(other.read());
    EXPECT_EQ(s.wait_exit(), 128 + SIGTERM) << s.log();
    EXPECT_EQ(s.log().find("monitor client error"), std::string::npos) << s.log();
}

} // namespace
} // namespace qd::test
