// The discovery engine on a private loop: tolerant settings, local networks, the player
// verification against real greeting servers on loopback, and a subnet scan over 127.0.0.0/29.
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <config.hpp>
#include <discovery.hpp>
#include <events.hpp>
#include <fakes/greeter.hpp>
#include <support/loop.hpp>
#include <support/parts.hpp>
#include <support/service.hpp>

namespace qd::discovery {
namespace {

namespace asio = boost::asio;

// Gives each operation a loop to run on and returns its result, so the tests can call the
// coroutines like plain functions.
template <class T> T run_on_private_loop(asio::awaitable<T> op) {
    return test::run_to_end(std::move(op));
}

// The fixture forwards to the service so that tests read briefly. Settings are looked up at the
// time of each call: a test rewrites the file in mid-run and the same service answers with the new
// values.
class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty object makes every setting start from its default. The queue is subscribed
        // afterwards, so it holds only events from the test body.
        write_config(json::object());
        queue_ = parts_.bus.subscribe();
    }

    // The engine's operations, on this test's own discovery service.
    player_registry& registry() { return svc_.registry(); }
    discovery_service& service() { return svc_; }
    asio::awaitable<player_ptr> verify_and_upsert(std::string host, int port, std::string source) {
        return svc_.verify_and_upsert(std::move(host), port, std::move(source));
    }
    asio::awaitable<json> scan_subnet() { return svc_.scan_subnet(); }
    std::int64_t int_cfg(std::string_view path, std::int64_t fallback) {
        return svc_.int_cfg(path, fallback);
    }
    double float_cfg(std::string_view path, double fallback) {
        return svc_.float_cfg(path, fallback);
    }
    std::chrono::seconds probe_interval() { return svc_.probe_interval(); }
    std::chrono::milliseconds scan_timeout() { return svc_.scan_timeout(); }
    std::int64_t scan_concurrency() { return svc_.scan_concurrency(); }
    std::string service_type() { return svc_.service_type(); }
    std::string id_from_instance(const std::string& name) { return svc_.id_from_instance(name); }
    std::vector<platform::net::ipv4_network> local_networks() { return svc_.local_networks(); }
    std::string pick_address(const std::vector<std::string>& addrs, int port) {
        return svc_.pick_address(addrs, port);
    }
    // Replaces the whole file, so settings from an earlier call in the same test are gone unless
    // they are repeated.
    void write_config(const json& doc) {
        test::write_file(dir_.path() / "config.json", doc.dump());
    }
    // The ids are collected first, so that no entry is removed while the list of players is being
    // walked.
    void clear_registry() {
        std::vector<std::string> ids;
        for (const auto& p : registry().players())
            ids.push_back(p->id);
        for (const auto& id : ids)
            registry().remove(id);
    }
    // Empties the queue as it reads. A second call therefore reports only what was published since
    // the first, which is how the tests show that a step published nothing.
    std::vector<std::string> kinds() {
        std::vector<std::string> out;
        while (auto e = queue_->try_next())
            out.push_back((*e)["kind"].get<std::string>());
        return out;
    }
    // Puts a record straight into the registry without any network check, to set up what a
    // verification will find there.
    player_ptr add(player_info p) {
        auto ptr = std::make_shared<player_info>(std::move(p));
        registry().upsert(ptr);
        return ptr;
    }

    // Order matters: the directory gives the path to the parts, and the service is built on the
    // context of those parts. They are destroyed in reverse.
    test::temp_dir dir_;
    test::parts parts_{dir_.path() / "config.json"};
    discovery_service svc_{parts_.ctx};
    events::queue_ptr queue_;
};

TEST_F(Engine, TolerantSettingsAndFloors) {
    // Zero, text and negative numbers each take a different path. Zero counts as not set and gives
    // the fallback, "120.5" is read as a number where a fraction is allowed, and "3.5" is no
    // integer, so it falls back to 24.
    write_config({{"discovery",
                   {{"probe_misses", 0},
                    {"offline_ttl_s", "120.5"},
                    {"scan_prefix", "3.5"},
                    {"probe_interval_s", -5},
                    {"scan_concurrency", -3},
                    {"scan_timeout_ms", -1},
                    {"service_type", ""}}}});
    EXPECT_EQ(int_cfg("discovery.probe_misses", 2), 2);
    EXPECT_DOUBLE_EQ(float_cfg("discovery.offline_ttl_s", 600), 120.5);
    EXPECT_EQ(int_cfg("discovery.scan_prefix", 24), 24);
    EXPECT_EQ(int_cfg("discovery.missing", 7), 7);
    // Negative values are raised to a floor instead of replaced by the default: -5 seconds becomes
    // 1, and -3 parallel probes become 1. For the time-out only a positive result is required.
    EXPECT_EQ(probe_interval(), std::chrono::seconds(1));
    EXPECT_EQ(scan_concurrency(), 1);
    EXPECT_GT(scan_timeout().count(), 0);
    EXPECT_EQ(service_type(), "_http._tcp.local.");
    // The same settings with zero give the defaults, 900 ms and 64. The interval is absent from
    // this document and so returns to 30 s.
    write_config({{"discovery", {{"scan_timeout_ms", 0}, {"scan_concurrency", 0}}}});
    EXPECT_EQ(scan_timeout(), std::chrono::milliseconds(900));
    EXPECT_EQ(scan_concurrency(), 64);
    EXPECT_EQ(probe_interval(), std::chrono::seconds(30));

    // Only the last service type is cut off, together with everything after it. A label inside the
    // instance name that starts with an underscore stays, so a._b._http._tcp.local. gives a._b.
    const std::pair<const char*, const char*> ids[] = {
        {"Stage Left._http._tcp.local.", "Stage Left"},
        {"Booth._ws._tcp.local.", "Booth"},
        {"Booth", "Booth"},
        {"a._b._http._tcp.local.", "a._b"},
    };
    for (auto [full, id] : ids)
        EXPECT_EQ(id_from_instance(full), id);
}

TEST_F(Engine, ExplicitNetworkAndAddressChoice) {
    write_config({{"discovery", {{"scan_cidr", "  10.1.2.3/16 "}}}});
    auto nets = local_networks();
    ASSERT_EQ(nets.size(), 1u);
    EXPECT_EQ(nets[0].to_string(), "10.1.0.0/16");

    write_config({{"discovery", {{"scan_cidr", "192.168.1.0/24"}}}});
    // An address inside the local network wins even when it is listed second.
    EXPECT_EQ(pick_address({"10.0.0.7", "192.168.1.30"}, 8082), "192.168.1.30");
    // With no address in the local network, one already registered under the same port is
    // preferred, and after that the first in the list. Hence .8 is chosen once it is known on
    // 8082, but asking for port 9000 gives .9 again.
    EXPECT_EQ(pick_address({"172.16.0.9", "172.16.0.8"}, 8082), "172.16.0.9");
    add({.id = "known", .name = "k", .host = "172.16.0.8", .ws_port = 8082});
    EXPECT_EQ(pick_address({"172.16.0.9", "172.16.0.8"}, 8082), "172.16.0.8");
    EXPECT_EQ(pick_address({"172.16.0.9", "172.16.0.8"}, 9000), "172.16.0.9");
    EXPECT_EQ(pick_address({"1.2.3.4"}, 8082), "1.2.3.4");
}

TEST_F(Engine, VerificationIdentityRules) {
    // Port 0 lets the system choose a free port, read back on the next line, so tests do not clash
    // over a fixed one.
    test::greeter stage("127.0.0.1", 0, test::greeter::hello("Stage", "dev-1"));
    const int port = stage.port();
    const std::string host = "127.0.0.1";

    // A new player by its device id, then the same greeting again changes nothing visible.
    auto p = run_on_private_loop(verify_and_upsert(host, port, "scan"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->id, "dev-1");
    EXPECT_EQ(p->name, "Stage");
    EXPECT_EQ(p->source, "scan");
    EXPECT_EQ(p->ws_port, port);
    EXPECT_EQ(kinds(), std::vector<std::string>{"players_changed"});
    // The number is copied before the second verification, because the registry updates the stored
    // record in place.
    double seen = registry().get("dev-1")->last_seen;
    ASSERT_TRUE(run_on_private_loop(verify_and_upsert(host, port, "scan")));
    // A repeated greeting refreshes only last_seen, which is not a change worth telling listeners
    // about.
    EXPECT_TRUE(kinds().empty());
    EXPECT_GE(registry().get("dev-1")->last_seen, seen);

    // Known by address under another id: that entry is updated and keeps its id and source.
    clear_registry();
    // The entry has the verified address but not the greeting's device id. The address decides, so
    // no second entry dev-1 may appear. The name is taken from the greeting, while the source
    // stays mdns although the call said manual.
    add({.id = "other", .name = "Old", .host = host, .ws_port = port, .source = "mdns"});
    p = run_on_private_loop(verify_and_upsert(host, port, "manual"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->id, "other");
    EXPECT_EQ(registry().get("other")->name, "Stage");
    EXPECT_EQ(registry().get("other")->source, "mdns");
    EXPECT_FALSE(registry().get("dev-1"));

    // Known by device id elsewhere: moves to the verified host, keeps its own port.
    clear_registry();
    // The old host lies in a range reserved for documentation, so nothing answers there; the
    // greeting can only have come from the loopback address. The entry takes that host and goes
    // online, but 9000 is kept even though another port answered.
    add({.id = "dev-1", .name = "Stage", .host = "192.0.2.10", .ws_port = 9000, .online = false});
    p = run_on_private_loop(verify_and_upsert(host, port, "scan"));
    ASSERT_TRUE(p);
    EXPECT_EQ(registry().get("dev-1")->host, host);
    EXPECT_EQ(registry().get("dev-1")->ws_port, 9000);
    EXPECT_TRUE(registry().get("dev-1")->online);
}

TEST_F(Engine, VerificationByNameWithoutDeviceId) {
    test::greeter anon("127.0.0.1", 0, test::greeter::hello("Stage", ""));
    const int port = anon.port();
    const std::string host = "127.0.0.1";

    auto p = run_on_private_loop(verify_and_upsert(host, port, "manual"));
    ASSERT_TRUE(p);
    // Without a device id, and with no entry to match, the id is built from the source and the
    // host.
    EXPECT_EQ(p->id, "manual-127.0.0.1");
    EXPECT_EQ(p->source, "manual");

    // One strong match (not a scan entry, id equal to the name) keeps its host.
    clear_registry();
    // The source is left at its default, mdns, and the id equals the name. Such an entry is
    // trusted over the address just verified, so a scan that finds the same name elsewhere does
    // not move it.
    add({.id = "Stage", .name = "Stage", .host = "192.0.2.20", .ws_port = port});
    p = run_on_private_loop(verify_and_upsert(host, port, "scan"));
    EXPECT_EQ(p->id, "Stage");
    EXPECT_EQ(registry().get("Stage")->host, "192.0.2.20");

    // One weak match (a scan entry) follows the address only when it is offline.
    for (bool online : {false, true}) {
        clear_registry();
        add({.id = "scan-192.0.2.20",
             .name = "Stage",
             .host = "192.0.2.20",
             .ws_port = port,
             .source = "scan",
             .online = online});
        p = run_on_private_loop(verify_and_upsert(host, port, "scan"));
        EXPECT_EQ(p->id, "scan-192.0.2.20");
        EXPECT_EQ(registry().get("scan-192.0.2.20")->host, online ? "192.0.2.20" : host);
        EXPECT_TRUE(registry().get("scan-192.0.2.20")->online);
    }

    // Two weak matches choose none.
    clear_registry();
    // Two entries share the greeting's name, so the name cannot say which one was meant. Neither
    // is touched, and the player gets an entry of its own.
    for (const char* h : {"192.0.2.20", "192.0.2.21"})
        add({.id = std::string("scan-") + h,
             .name = "Stage",
             .host = h,
             .ws_port = port,
             .source = "scan"});
    p = run_on_private_loop(verify_and_upsert(host, port, "scan"));
    EXPECT_EQ(p->id, "scan-127.0.0.1");
}

TEST_F(Engine, VerificationReadsABinaryUtf16Greeting) {
    std::string bytes;
    // Widens the greeting to UTF-16 little-endian by hand, which works only because each character
    // is ASCII.
    for (char c : test::greeter::hello("Stage", "dev-16")) {
        bytes += c; // ASCII: the low byte, then a zero
        bytes += '\0';
    }
    // The last argument makes the greeter send the bytes as a binary frame, the kind whose
    // encoding has to be detected.
    test::greeter player("127.0.0.1", 0, bytes, true);
    auto p = run_on_private_loop(verify_and_upsert("127.0.0.1", player.port(), "manual"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->id, "dev-16");
    EXPECT_EQ(p->name, "Stage");
}

// A refusal is an empty pointer and not an exception, whether the peer says the wrong thing,
// nobody listens or the host name is malformed.
TEST_F(Engine, VerificationRefusesWhatIsNoPlayer) {
    test::greeter other("127.0.0.1", 0, std::string(R"({"serviceType": "other"})"));
    // The right service type inside an array is still refused: the greeting must be an object at
    // the top level.
    test::greeter list("127.0.0.1", 0, std::string(R"([{"serviceType": "local_player_wss"}])"));
    test::greeter text("127.0.0.1", 0, std::string("hello"));
    // Port 1 stands for a failed connection, as no greeter listens there.
    for (int port : {other.port(), list.port(), text.port(), 1})
        EXPECT_FALSE(run_on_private_loop(verify_and_upsert("127.0.0.1", port, "scan"))) << port;
    EXPECT_FALSE(run_on_private_loop(verify_and_upsert("bad host", 8082, "manual")));
    // Refused peers leave no trace, neither an entry nor an event.
    EXPECT_TRUE(registry().players().empty());
    EXPECT_TRUE(kinds().empty());
}

TEST_F(Engine, ScanOverLoopback) {
    write_config({{"discovery", {{"scan_cidr", "127.0.0.0/29"}, {"scan_timeout_ms", 300}}}});
    // The scan probes a fixed port, so the greeters share DEFAULT_WS_PORT and differ by loopback
    // address instead.
    test::greeter player("127.0.0.2", DEFAULT_WS_PORT, test::greeter::hello("Stage", "dev-1"));
    // Neither name nor device id: the entry gets its id from the source and host, and the host
    // also serves as its name.
    test::greeter anon("127.0.0.3", DEFAULT_WS_PORT, test::greeter::hello("", ""));
    test::greeter stranger("127.0.0.4", DEFAULT_WS_PORT, std::string(R"({"serviceType": "x"})"));
    json result = run_on_private_loop(scan_subnet());
    EXPECT_EQ(result["scanned"], 6);
    std::vector<std::string> ids;
    for (const auto& p : result["players"])
        ids.push_back(p["id"].get<std::string>());
    // Sorted because probes run side by side, so the order in which players are found is not
    // fixed.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"dev-1", "scan-127.0.0.3"}));
    EXPECT_EQ(registry().get("scan-127.0.0.3")->name, "127.0.0.3");
    EXPECT_EQ(registry().get("dev-1")->source, "scan");
    EXPECT_GT(service().last_scan_at, 0.0);
    EXPECT_FALSE(service().scanning());
    auto k = kinds();
    ASSERT_FALSE(k.empty());
    // Only the last event is checked, so that listeners end up with the final list whatever was
    // published during the scan.
    EXPECT_EQ(k.back(), "players_changed");
    // The stranger was contacted once and then refused, which shows that its absence from the list
    // is due to its greeting.
    EXPECT_EQ(stranger.handshakes(), 1);

    // Broken numbers still scan: the floors keep one address at a time and a positive limit.
    write_config(
        {{"discovery",
          {{"scan_cidr", "127.0.0.2/32"}, {"scan_concurrency", -5}, {"scan_timeout_ms", -1}}}});
    // A /32 has no separate network or broadcast address, so its single address must still be
    // counted and probed. The player's second handshake comes from this scan, the first from the
    // one above.
    result = run_on_private_loop(scan_subnet());
    EXPECT_EQ(result["scanned"], 1);
    EXPECT_EQ(player.handshakes(), 2);
}

} // namespace
} // namespace qd::discovery
