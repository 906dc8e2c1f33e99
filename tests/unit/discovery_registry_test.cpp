// The player registry's merge, ageing and listing, and the upstream choice and address heal.
#include <discovery.hpp>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <config.hpp>
#include <events.hpp>
#include <support/parts.hpp>

namespace qd::discovery {
namespace {

namespace fs = std::filesystem;

// Fields not named here keep the defaults of player_info, among them port 8082 and the source
// mdns, on which several tests below rely.
player_ptr make(std::string id, std::string name, std::string host = "10.0.0.5",
                bool online = true) {
    return std::make_shared<player_info>(player_info{
        .id = std::move(id), .name = std::move(name), .host = std::move(host), .online = online});
}

// Turns a player list into short strings so that order and online state can be compared at once;
// an offline player named Gone reads Gone(off).
std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const auto& p : list)
        out.push_back(p.at("name").get<std::string>() +
                      (p.at("online").get<bool>() ? "" : "(off)"));
    return out;
}

// A configuration file of the test's own, and a bus without a loop.
class DiscoveryConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/qd-discovery-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Built here and not as a plain member, because the path is known only once the directory
        // has been made.
        parts_ = std::make_unique<test::parts>(dir_ / "config.json");
    }
    void TearDown() override {
        // The parts go first, so that the store no longer exists when its file and directory are
        // deleted.
        parts_.reset();
        fs::remove_all(dir_);
    }
    app::context& ctx() { return parts_->ctx; }
    events::bus& bus() { return parts_->bus; }
    config::store& store() { return parts_->store; }
    // Writes a whole new document with just these two settings. The stream is a temporary that
    // closes at the end of the statement, so the file is complete before the store reads it.
    void select(const std::string& id, const std::string& stored_url = "") {
        json doc = json::object();
        doc["player"]["selected_id"] = id;
        doc["websocket"]["upstream_url"] = stored_url;
        std::ofstream(dir_ / "config.json") << doc.dump();
    }
    // Takes everything waiting in the queue, so a later call sees only newer events. It does not
    // wait: what is tested here publishes before it returns.
    std::vector<json> events_of(const events::queue_ptr& q) {
        std::vector<json> out;
        while (auto e = q->try_next())
            out.push_back(*e);
        return out;
    }

    fs::path dir_;
    std::unique_ptr<test::parts> parts_;
};

TEST(PlayerRecord, UrlAndJsonForm) {
    player_info p{
        .id = "abc", .name = "Stage", .host = "192.168.1.20", .http_port = 80, .last_seen = 12.5};
    // No port was given, so 8082 in the URL is the default of ws_port; http_port plays no part in
    // it.
    EXPECT_EQ(p.ws_url(), "ws://192.168.1.20:8082/ws");
    EXPECT_EQ(p.source, "mdns");
    EXPECT_TRUE(p.online);
    json j = p.as_dict("abc");
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items())
        keys.push_back(k);
    // The order of the keys is checked as well as their names, so a new field or a moved one fails
    // here.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "name", "host", "ws_port", "http_port", "source",
                                        "online", "misses", "last_seen", "ws_url", "selected"}));
    EXPECT_TRUE(j["selected"].get<bool>());
    // The time must stay a floating-point number in JSON. The selected flag is not stored in the
    // record but comes from comparing its id with the argument, and without an argument it is
    // false.
    EXPECT_TRUE(j["last_seen"].is_number_float());
    EXPECT_FALSE(p.as_dict()["selected"].get<bool>());
    EXPECT_FALSE(p.as_dict("other")["selected"].get<bool>());
    // The host is used as it is: no brackets, no case change.
    player_info named{.id = "x", .name = "x", .host = "Player.LOCAL", .ws_port = 9000};
    EXPECT_EQ(named.ws_url(), "ws://Player.LOCAL:9000/ws");
}

// Only serviceType decides whether a greeting is taken. The two other fields are optional, and one
// with the wrong type counts as empty rather than spoiling the greeting.
TEST(PlayerGreeting, ReadOrRefusedTable) {
    struct row {
        std::string text;
        bool taken;
        std::string name, device_id;
    };
    // 100,000 nested arrays, valid JSON in themselves. A parser that recursed without a limit
    // could run out of stack here, so the greeting must be refused by depth.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const row rows[] = {
        {R"({"serviceType":"local_player_wss","serverName":"Stage","deviceId":"d1"})", true,
         "Stage", "d1"},
        {R"({"serviceType":"local_player_wss"})", true, "", ""},
        {R"({"serviceType":"local_player_wss","serverName":"  ","deviceId":7})", true, "  ", ""},
        {R"({"serviceType":"local_player_ws\u0073","serverName":"\u6b4c"})", true, "歌", ""},
        {R"({"serviceType":"other","serverName":"x"})", false, "", ""},
        {R"({"serviceType":["local_player_wss"]})", false, "", ""},
        {R"(["local_player_wss"])", false, "", ""},
        {R"({"serviceType":"local_player_wss")", false, "", ""},
        {"{\"serviceType\":\"local_player_wss\",\"x\":" + deep + "}", false, "", ""},
    };
    for (const auto& r : rows) {
        auto g = parse_greeting(r.text);
        // ASSERT stops the test before the optional is read in the wrong state. The message is cut
        // to 80 characters because one row is over 200,000 long.
        ASSERT_EQ(g.has_value(), r.taken) << r.text.substr(0, 80);
        if (g) {
            EXPECT_EQ(g->server_name, r.name) << r.text;
            EXPECT_EQ(g->device_id, r.device_id) << r.text;
        }
    }
}

// A binary greeting's bytes: UTF-16 code units (BMP only here), with or without the mark.
std::string utf16(std::u16string_view text, bool big_endian, bool mark) {
    std::string out;
    // Appends one code unit as two bytes in the order asked for. The letter A, 0x0041, becomes 00
    // 41 in big-endian and 41 00 in little-endian.
    auto put = [&](char16_t u) {
        out += static_cast<char>(big_endian ? u >> 8 : u & 0xFF);
        out += static_cast<char>(big_endian ? u & 0xFF : u >> 8);
    };
    // The mark U+FEFF takes the same path as the text, so its bytes come out in the matching
    // order: FE FF for big-endian.
    if (mark)
        put(u'\uFEFF');
    for (char16_t u : text)
        put(u);
    return out;
}

std::string utf32le(std::u32string_view text) {
    std::string out;
    // Each code point gives four bytes, lowest first. U+1D11E, used below, becomes 1E D1 01 00.
    for (char32_t u : text)
        for (int k = 0; k < 4; ++k)
            out += static_cast<char>((u >> (8 * k)) & 0xFF);
    return out;
}

// With the second argument true, parse_greeting has to find the encoding from the bytes alone,
// with a byte order mark or without one, and then apply the same rules as for text.
TEST(PlayerGreeting, BinaryGreetingInEachUnicodeForm) {
    const std::u16string hello16 =
        u"{\"serviceType\":\"local_player_wss\",\"serverName\":\"舞台\"}";
    // The device id is a character outside the basic plane, so a decoder that cuts code points
    // down to 16 bits would return something else.
    const std::u32string hello32 = U"{\"serviceType\":\"local_player_wss\",\"deviceId\":\"𝄞\"}";
    const std::string utf8 = R"({"serviceType":"local_player_wss","serverName":"Stage"})";
    struct row {
        std::string what;
        std::string bytes;
        bool taken;
        std::string name, device_id;
    };
    // The cut row loses its first byte, which leaves an odd length and shifts each pair: 7B 00 22
    // 00 starts as 00 22. It must be refused, not misread. The depth row shows that the nesting
    // limit also holds after conversion from UTF-16.
    const std::vector<row> rows = {
        {"UTF-8", utf8, true, "Stage", ""},
        {"UTF-8 with its mark", "\xEF\xBB\xBF" + utf8, true, "Stage", ""},
        {"UTF-16LE", utf16(hello16, false, false), true, "舞台", ""},
        {"UTF-16BE with its mark", utf16(hello16, true, true), true, "舞台", ""},
        {"UTF-32LE", utf32le(hello32), true, "", "𝄞"},
        {"UTF-16LE cut in a unit", utf16(hello16, false, false).substr(1), false, "", ""},
        {"UTF-16LE of another service", utf16(u"{\"serviceType\":\"other\"}", false, false), false,
         "", ""},
        {"UTF-16LE nested past the depth limit",
         utf16(u"{\"serviceType\":\"local_player_wss\",\"x\":" + std::u16string(100000, u'[') +
                   std::u16string(100000, u']') + u"}",
               false, false),
         false, "", ""},
    };
    for (const auto& r : rows) {
        auto g = parse_greeting(r.bytes, true);
        ASSERT_EQ(g.has_value(), r.taken) << r.what;
        if (g) {
            EXPECT_EQ(g->server_name, r.name) << r.what;
            EXPECT_EQ(g->device_id, r.device_id) << r.what;
        }
    }
    // A text frame is JSON text already: its bytes are never taken for UTF-16.
    EXPECT_FALSE(parse_greeting(utf16(hello16, false, false)));
}

// upsert() returns whether listeners would see a difference. Each row edits one field of a copy
// and merges it into the stored record; last_seen and misses are kept up to date but do not count
// as changes.
TEST(PlayerRegistry, UpsertMergeTable) {
    struct change {
        const char* what;
        std::function<void(player_info&)> edit;
        bool changed;
    };
    const std::vector<change> cases = {
        {"nothing", [](player_info&) {}, false},
        {"last_seen only", [](player_info& p) { p.last_seen += 100; }, false},
        {"misses only", [](player_info& p) { p.misses = 7; }, false},
        {"source", [](player_info& p) { p.source = "mdns"; }, true},
        {"name", [](player_info& p) { p.name = "Other"; }, true},
        {"host", [](player_info& p) { p.host = "10.0.0.9"; }, true},
        {"ws_port", [](player_info& p) { p.ws_port = 9999; }, true},
        {"http_port", [](player_info& p) { p.http_port = 80; }, true},
        {"offline", [](player_info& p) { p.online = false; }, true},
    };
    for (const auto& c : cases) {
        // A new registry for each row, so that no edit carries over to the next.
        player_registry reg;
        auto stored = make("p1", "Stage");
        stored->source = "scan";
        // Starts at 3 so that a cleared counter can be told from an untouched one.
        stored->misses = 3;
        stored->last_seen = 1000.0;
        ASSERT_TRUE(reg.upsert(stored));
        // A separate copy is needed: editing the stored record itself would leave the merge
        // nothing to compare.
        auto fresh = std::make_shared<player_info>(*stored);
        fresh->misses = 0;
        c.edit(*fresh);
        EXPECT_EQ(reg.upsert(fresh), c.changed) << c.what;
        auto got = reg.get("p1");
        // Compares pointers, not contents. Others may hold the stored record, so a merge must
        // write into it and not swap it for the new one.
        EXPECT_EQ(got, stored) << c.what << ": the stored record stays the same record";
        EXPECT_EQ(got->name, fresh->name) << c.what;
        EXPECT_EQ(got->host, fresh->host) << c.what;
        EXPECT_EQ(got->source, fresh->source) << c.what;
        EXPECT_EQ(got->online, fresh->online) << c.what;
        EXPECT_EQ(got->last_seen, fresh->last_seen) << c.what;
        // An online merge clears the misses; an offline one leaves them.
        EXPECT_EQ(got->misses, fresh->online ? 0 : 3) << c.what;
    }
}

// The first upsert under an id stores the caller's own object without merging, so the misses of an
// offline record survive here.
TEST(PlayerRegistry, NewRecordIsStoredItselfEvenOffline) {
    player_registry reg;
    auto p = make("p1", "Stage", "10.0.0.5", false);
    p->misses = 4;
    EXPECT_TRUE(reg.upsert(p));
    EXPECT_EQ(reg.get("p1"), p);
    EXPECT_EQ(reg.get("p1")->misses, 4);
    p->host = "10.0.0.6"; // a change through the caller's handle is the stored record's
    EXPECT_EQ(reg.get("p1")->host, "10.0.0.6");

    // Offline back to online: true, misses cleared.
    auto back = make("p1", "Stage", "10.0.0.6", true);
    EXPECT_TRUE(reg.upsert(back));
    // Read through p, the first handle, because the merge changed that record and left back aside.
    EXPECT_TRUE(p->online);
    EXPECT_EQ(p->misses, 0);
}

// Covers the table itself: look-ups walk it in insertion order, and changing calls return true
// only when they changed something.
TEST(PlayerRegistry, MarkOfflineRemoveAndLookUps) {
    player_registry reg;
    // Two ids share one address on purpose, so that the address look-up has to choose between
    // them.
    reg.upsert(make("scan-1", "Scanned", "10.0.0.5"));
    reg.upsert(make("mdns-1", "Announced", "10.0.0.5"));
    reg.upsert(make("lower", "L", "player.local"));
    EXPECT_EQ(reg.find_by_addr("10.0.0.5", 8082)->id, "scan-1"); // first in table order
    EXPECT_EQ(reg.find_by_addr("10.0.0.5", 8083), nullptr);
    EXPECT_EQ(reg.find_by_addr("Player.local", 8082), nullptr); // exact text only
    EXPECT_EQ(reg.get("missing"), nullptr);

    // True only for the step from online to offline. A second call and an unknown id both give
    // false, so a caller can publish on true without repeating itself.
    EXPECT_TRUE(reg.mark_offline("scan-1"));
    EXPECT_FALSE(reg.mark_offline("scan-1"));
    EXPECT_FALSE(reg.mark_offline("missing"));
    EXPECT_FALSE(reg.get("scan-1")->online);

    EXPECT_TRUE(reg.remove("scan-1"));
    EXPECT_FALSE(reg.remove("scan-1"));
    // With the first entry gone, the same address now leads to the second one.
    EXPECT_EQ(reg.find_by_addr("10.0.0.5", 8082)->id, "mdns-1");
    // Removed and added again: at the end of the table.
    reg.upsert(make("scan-1", "Scanned", "10.0.0.5"));
    EXPECT_EQ(reg.find_by_addr("10.0.0.5", 8082)->id, "mdns-1");
}

// An entry is dropped only if it is offline, not selected and unseen for longer than the limit;
// each entry below but one has a reason to stay.
TEST_F(DiscoveryConfig, GcSparesOnlineSelectedAndRecent) {
    // The current time is passed in as a fixed number, so ages are exact and the test does not
    // depend on the clock.
    const double now = 1'000'000.0;
    auto fill = [&](player_registry& reg) {
        auto at = [&](std::string id, bool online, double age) {
            auto p = make(id, id, "10.0.0.5", online);
            p->last_seen = now - age;
            reg.upsert(p);
        };
        // With a limit of 600 seconds the age 600.0 stays and 600.5 goes, so the comparison is
        // strict. The online entry stays although it was last seen a day ago.
        at("exactly-ttl", false, 600.0);
        at("past-ttl", false, 600.5);
        at("old-online", true, 86400.0);
        at("selected-old", false, 5000.0);
    };
    struct row {
        std::string selected;
        std::vector<std::string> left;
    };
    // The second row clears the selection, and the same offline entry of 5000 seconds is then
    // removed.
    for (const auto& r : std::vector<row>{
             {"selected-old", {"exactly-ttl", "old-online", "selected-old"}},
             {"", {"exactly-ttl", "old-online"}},
         }) {
        select(r.selected);
        player_registry reg(&store());
        fill(reg);
        // True means that something was removed. The repeated call finds nothing left to drop and
        // must return false.
        EXPECT_TRUE(reg.gc(600.0, now));
        std::vector<std::string> left;
        for (const auto& p : reg.players())
            left.push_back(p->id);
        EXPECT_EQ(left, r.left) << "selected=" << r.selected;
        EXPECT_FALSE(reg.gc(600.0, now));
    }
}

// Online players come first, then names are compared without regard to case. That puts Alpha last,
// as it is offline, and beta before Stage.
TEST_F(DiscoveryConfig, ListOrderAndSelection) {
    player_registry reg(&store());
    reg.upsert(make("b", "beta"));
    reg.upsert(make("A", "Alpha", "10.0.0.6", false));
    reg.upsert(make("a", "alpha"));
    reg.upsert(make("s1", "Stage"));
    reg.upsert(make("s2", "stage"));
    EXPECT_EQ(names(reg.as_list()),
              (std::vector<std::string>{"alpha", "beta", "Stage", "stage", "Alpha(off)"}));
    // Unicode lower case takes part: É sorts with é, after plain e.
    player_registry uni(&store());
    uni.upsert(make("1", "Éclair"));
    uni.upsert(make("2", "eclair"));
    uni.upsert(make("3", "élan"));
    EXPECT_EQ(names(uni.as_list()), (std::vector<std::string>{"eclair", "Éclair", "élan"}));

    // The selection is read from the configuration each time the list is made, so one registry can
    // serve all rows. An empty or unknown selected id marks nobody.
    for (const auto& [sel, expected] : std::vector<std::pair<std::string, std::string>>{
             {"a", "a"}, {"", ""}, {"not-there", ""}}) {
        select(sel);
        std::string selected;
        for (const auto& p : reg.as_list())
            if (p["selected"].get<bool>())
                selected += p["id"].get<std::string>();
        EXPECT_EQ(selected, expected) << "selected_id=" << sel;
    }
}

// The choice runs in three steps: the selected player if it is online and has a host, then the
// stored URL, then nothing. The source names the step that was used.
TEST_F(DiscoveryConfig, ResolveUpstreamTable) {
    struct row {
        const char* what;
        std::string selected;
        std::string stored;
        bool online;
        std::string host;
        std::optional<std::string> url;
        std::string source;
    };
    const std::vector<row> rows = {
        {"selected online", "p1", "ws://old:1/ws", true, "10.0.0.7", "ws://10.0.0.7:8082/ws",
         "registry"},
        {"selected offline, stored", "p1", "ws://old:1/ws", false, "10.0.0.7", "ws://old:1/ws",
         "cache"},
        {"selected offline, none stored", "p1", "", false, "10.0.0.7", std::nullopt, "none"},
        {"selected without host", "p1", "ws://old:1/ws", true, "", "ws://old:1/ws", "cache"},
        {"unknown selection", "ghost", "", true, "10.0.0.7", std::nullopt, "none"},
        {"hand-entered, any form", "", "10.0.0.9:8082", true, "10.0.0.7", "10.0.0.9:8082", "cache"},
        {"nothing", "", "", true, "10.0.0.7", std::nullopt, "none"},
    };
    for (const auto& r : rows) {
        select(r.selected, r.stored);
        // Each row has its own service, so the registry holds only the player added on the next
        // line.
        discovery_service svc(ctx());
        svc.registry().upsert(make("p1", "Stage", r.host, r.online));
        auto up = svc.resolve_upstream();
        EXPECT_EQ(up.url, r.url) << r.what;
        EXPECT_EQ(up.source, r.source) << r.what;
    }
}

// maybe_heal() acts only when the record is the selected player, is online, has a host and gives a
// URL other than the stored one.
TEST_F(DiscoveryConfig, HealWritesAndRetargetsOnlyForAMovedSelectedPlayer) {
    select("p1", "ws://10.0.0.5:8082/ws");
    discovery_service svc(ctx());
    auto q = bus().subscribe();
    auto moved = make("p1", "Stage", "10.0.0.8");
    // Each record fails exactly one of these conditions: another id, offline, the address already
    // stored, no host. None may publish an event.
    for (const auto& quiet :
         {make("p2", "Other", "10.0.0.8"), make("p1", "Stage", "10.0.0.8", false),
          make("p1", "Stage", "10.0.0.5"), make("p1", "Stage", "")}) {
        svc.maybe_heal(*quiet);
        EXPECT_TRUE(events_of(q).empty()) << quiet->id << " " << quiet->host;
    }
    svc.maybe_heal(*moved);
    auto evs = events_of(q);
    // The new URL is saved before the retarget is announced, so whoever acts on upstream_retarget
    // finds the configuration already up to date.
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0]["kind"], "config_changed");
    EXPECT_EQ(evs[0]["config"]["websocket"]["upstream_url"], "ws://10.0.0.8:8082/ws");
    EXPECT_EQ(evs[1]["kind"], "upstream_retarget");
    EXPECT_EQ(evs[1]["url"], "ws://10.0.0.8:8082/ws");
    EXPECT_EQ(evs[1]["reason"], "heal");
    // Healing changes the address alone; the user's selection must survive the write.
    EXPECT_EQ(*store().get_path("player.selected_id"), "p1");

    // An empty stored URL is filled in.
    select("p1", "");
    // The same record was healed once before. It works again because the decision rests on the
    // stored URL, which the line above has just emptied.
    svc.maybe_heal(*moved);
    EXPECT_EQ(*store().get_path("websocket.upstream_url"), "ws://10.0.0.8:8082/ws");
}

TEST_F(DiscoveryConfig, PlayersChangedCarriesWholeListAndSelection) {
    select("");
    discovery_service svc(ctx());
    svc.registry().upsert(make("p1", "Stage"));
    svc.registry().upsert(make("p2", "Gone", "10.0.0.9", false));
    // Subscribed after the two upserts, so the queue can hold only what the publish call below
    // sends.
    auto q = bus().subscribe();
    svc.publish_players_changed();
    auto evs = events_of(q);
    ASSERT_EQ(evs.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : evs[0].items())
        keys.push_back(k);
    // The event carries the complete list and the selected id, so a listener can replace its state
    // without having seen earlier events. The keys are checked in order.
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "players", "selected_id", "ts"}));
    EXPECT_EQ(evs[0]["selected_id"], "");
    // Offline players are included and follow the online ones, the same order that as_list()
    // gives.
    EXPECT_EQ(names(evs[0]["players"]), (std::vector<std::string>{"Stage", "Gone(off)"}));
}

} // namespace
} // namespace qd::discovery
