// A LAN without a default route (a stage network with no gateway): the service runs in a network
// namespace of its own, joined to the test's side by a veth pair (10.77.0.5 there, 10.77.0.1
// here) with no route beyond. It still knows its address and segment: the start-up scan sweeps
// 10.77.0.0/24 and finds the player at the other end, the settings page's announcement carries
// the address, and GET /api/network names it first. With loopback alone the start-up scan says
// why it was skipped and the scan's refusal names the setting that gives the network by hand.
// Discovery runs only with an avahi-daemon: one on a private bus, inside the test's side, so
// that nothing of it reaches the namespace the other suites share.

#include <memory>

#include <gtest/gtest.h>

#include <fakes/greeter.hpp>
#include <platform/net.hpp>
#include <support/mdns_daemon.hpp>
#include <support/netns.hpp>
#include <support/service.hpp>

namespace qd::test {
namespace {

using namespace std::chrono_literals;

// The two sides of the link, and the bus and avahi-daemon that discovery needs.
struct stage_network {
    std::string skip_reason;
    std::unique_ptr<netns> near, far; // the test's side; the service's
    mdns_daemons daemons;
    std::string bus;

    void start() {
        skip_reason = netns::usable();
        if (!skip_reason.empty())
            return;
        near = std::make_unique<netns>("lan-near");
        far = std::make_unique<netns>("lan-far");
        // Made inside the two namespaces: the shared one never sees the pair.
        if (!near->ip("link add qdA type veth peer name qdB netns " + far->name()) ||
            !near->ip("addr add 10.77.0.1/24 dev qdA") || !near->ip("link set qdA up") ||
            !far->ip("addr add 10.77.0.5/24 dev qdB") || !far->ip("link set qdB up")) {
            skip_reason = "the veth pair could not be set up";
            return;
        }
        daemons.start({"avahi-resolve"}, near->launcher());
        skip_reason = daemons.skip_reason();
        bus = daemons.bus();
    }

    void stop() {
        daemons.stop();
        far.reset();
        near.reset();
    }
};

stage_network& the_network() {
    static stage_network n;
    return n;
}

class Lan : public ::testing::Test {
protected:
    static void SetUpTestSuite() { the_network().start(); }
    static void TearDownTestSuite() { the_network().stop(); }
    void SetUp() override {
        if (!the_network().skip_reason.empty())
            GTEST_SKIP() << the_network().skip_reason;
    }

    // Discovery on, with its start-up scan; nothing else.
    static service_options discovering() {
        service_options o;
        o.config = quiet_config();
        (*o.config)["discovery"] = {{"enabled", true},
                                    {"scan_on_start", true},
                                    {"probe_interval_s", 3600},
                                    {"scan_timeout_ms", 300}};
        o.env["DBUS_SYSTEM_BUS_ADDRESS"] = the_network().bus;
        return o;
    }
};

TEST_F(Lan, WithoutADefaultRouteTheInterfaceGivesAddressAndSegment) {
    const std::string at = "10.77.0.5";
    // The player and every request stand on the test's side of the link.
    netns::entered near(*the_network().near);
    greeter player("10.77.0.1", 8082, greeter::hello("Stage", "dev-lan"));
    service_options o = discovering();
    (*o.config)["broadcast"] = {{"enabled", true}, {"hostname", "stage-lan"}};
    o.launcher = the_network().far->launcher();
    service s(o);

    EXPECT_TRUE(
        s.wait_log("没有默认路由，本机局域网地址取网卡 qdB 的 10.77.0.5（网段 10.77.0.0/24）"))
        << s.log();
    // The host name's own addresses, if any, come after the interface's segment.
    EXPECT_TRUE(s.wait_log("开始子网扫描 10.77.0.0/24")) << s.log();
    EXPECT_TRUE(s.wait_log("扫描发现播放器: Stage (10.77.0.1:8082)", 30s)) << s.log();
    ASSERT_TRUE(wait_for(
        [&] {
            auto list = http_call_at(at, s.port(), "GET", "/api/players").json_body();
            return list["discovery"]["last_scan_at"].is_number();
        },
        30s))
        << s.log();

    auto scan = http_call_at(at, s.port(), "POST", "/api/players/scan");
    ASSERT_EQ(scan.status, 200) << scan.body;
    json body = scan.json_body();
    EXPECT_FALSE(body.contains("error")) << body.dump();
    EXPECT_GE(body.value("scanned", 0), 254) << body.dump();
    ASSERT_EQ(body["players"].size(), 1u) << body.dump();
    EXPECT_EQ(body["players"][0]["host"], "10.77.0.1");

    auto info = http_call_at(at, s.port(), "GET", "/api/network").json_body();
    ASSERT_FALSE(info["ips"].empty()) << info.dump();
    EXPECT_EQ(info["ips"][0], at);
    EXPECT_EQ(info["segments"][0], "10.77.0");

    // The announcement names an address the LAN reaches, not a host that never resolves.
    ASSERT_TRUE(s.wait_log("局域网广播已开启")) << s.log();
    std::string resolved;
    EXPECT_TRUE(wait_for(
        [&] {
            resolved = shell_output("DBUS_SYSTEM_BUS_ADDRESS=" + the_network().bus +
                                    " timeout 5 avahi-resolve -4 -n stage-lan.local 2>&1");
            return resolved.find(at) != std::string::npos;
        },
        15s))
        << resolved;
}

TEST_F(Lan, LoopbackAloneSaysWhyTheStartUpScanIsSkipped) {
    // The shared namespace has loopback alone; the host name may still resolve to a network.
    auto own = platform::net::own_ipv4(std::nullopt);
    if (!own.empty())
        GTEST_SKIP() << "the host name resolves to " << *own.begin() << ", a network to scan";
    service s(discovering());

    const std::string refusal = "无法确定本机局域网网段（可在 discovery.scan_cidr 中指定）";
    EXPECT_TRUE(s.wait_log("启动时的子网扫描已跳过: " + refusal)) << s.log();
    auto scan = http_call(s.port(), "POST", "/api/players/scan");
    ASSERT_EQ(scan.status, 200) << scan.body;
    json body = scan.json_body();
    EXPECT_EQ(body["error"], refusal) << body.dump();
    EXPECT_EQ(s.log().find("没有默认路由"), std::string::npos) << s.log();
}

} // namespace
} // namespace qd::test
