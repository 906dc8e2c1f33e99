// IPv4 arithmetic, the shapes of player addresses, the connect-by-address rules, the advertised
// host name and the interface a LAN without a default route is reached on, as tables.
#include <gtest/gtest.h>

#include <broadcast.hpp>
#include <http/types.hpp>
#include <platform/net.hpp>
#include <platform/netif.hpp>
#include <routes/players.hpp>

namespace qd {
namespace {

namespace net = platform::net;

TEST(Net, ParseIpv4) {
    // Exactly four decimal numbers from 0 to 255 are taken, with no blanks, sign or prefix length
    // around them.
    const std::pair<const char*, bool> rows[] = {
        {"192.168.1.20", true}, {"0.0.0.0", true},     {"255.255.255.255", true},
        {"256.1.1.1", false},   {"1.2.3", false},      {"1.2.3.4.5", false},
        {" 1.2.3.4", false},    {"1.2.3.4 ", false},   {"+1.2.3.4", false},
        {"1..3.4", false},      {"a.b.c.d", false},    {"", false},
        {"1.2.3.4/24", false},  {"1234.1.1.1", false},
    };
    for (auto [text, ok] : rows) {
        auto v = net::parse_ipv4(text);
        EXPECT_EQ(v.has_value(), ok) << text;
        // Accepted text must also come back unchanged, which shows that the bytes are in the order
        // ipv4_to_string expects.
        if (v) {
            EXPECT_EQ(net::ipv4_to_string(*v), text);
        }
    }
}

TEST(Net, ParseNetworkIsNonStrict) {
    const std::pair<const char*, const char*> rows[] = {
        {"10.1.2.3/16", "10.1.0.0/16"},
        {"192.168.1.77", "192.168.1.77/32"},
        {"192.168.1.77/255.255.255.0", "192.168.1.0/24"},
        {"192.168.1.77/0.0.0.255", "192.168.1.0/24"},
        {"10.0.0.1/0", "0.0.0.0/0"},
        {"10.0.0.1/32", "10.0.0.1/32"},
        {"10.1.2.300/24", nullptr},
        {"10.0.0.0/33", nullptr},
        {"10.0.0.0/-1", nullptr},
        {"10.0.0.0/255.0.255.0", nullptr},
        {"10.0.0.0/", nullptr},
        {"10.0.0.0/24/8", nullptr},
    };
    for (auto [text, want] : rows) {
        auto n = net::parse_network(text);
        // An ASSERT, so that a network parsed from text that should be refused is never compared
        // with a null string.
        ASSERT_EQ(n.has_value(), want != nullptr) << text;
        if (n) {
            EXPECT_EQ(n->to_string(), want) << text;
        }
    }
    auto n = *net::parse_network("192.168.1.0/24");
    EXPECT_TRUE(n.contains(*net::parse_ipv4("192.168.1.255")));
    EXPECT_FALSE(n.contains(*net::parse_ipv4("192.168.2.1")));
    // Prefix lengths outside 0 to 32 give no network, as they would ask for a shift or mask that
    // an address of 32 bits does not have.
    EXPECT_FALSE(net::network_of(1, 33));
    EXPECT_FALSE(net::network_of(1, -1));
}

TEST(Net, UsableHostsOfScans) {
    // Dereferences each result unchecked, so the texts passed in must parse.
    auto nets = [](std::initializer_list<const char*> texts) {
        std::vector<net::ipv4_network> out;
        for (auto t : texts)
            out.push_back(*net::parse_network(t));
        return out;
    };
    auto one = net::usable_hosts(nets({"192.168.1.0/24"}), 1016);
    // 256 addresses less the network and the broadcast address.
    ASSERT_EQ(one.size(), 254u);
    EXPECT_EQ(one.front(), "192.168.1.1");
    EXPECT_EQ(one.back(), "192.168.1.254");
    auto two = net::usable_hosts(nets({"192.168.1.0/24", "10.0.0.0/24"}), 1016);
    ASSERT_EQ(two.size(), 508u);
    // Networks are taken in the order given: the first fills indexes 0 to 253, so 254 is the first
    // host of the second.
    EXPECT_EQ(two[254], "10.0.0.1");
    auto big = net::usable_hosts(nets({"10.0.0.0/8"}), 1016);
    ASSERT_EQ(big.size(), 1016u);
    EXPECT_EQ(big.back(), "10.0.3.248");
    // A /22 has 1022 usable hosts, just above the cap.
    EXPECT_EQ(net::usable_hosts(nets({"10.0.0.0/22"}), 1016).size(), 1016u);
    // A /31 has no network or broadcast address to leave out, so both of its addresses are hosts.
    EXPECT_EQ(net::usable_hosts(nets({"10.0.0.4/31"}), 1016),
              (std::vector<std::string>{"10.0.0.4", "10.0.0.5"}));
    EXPECT_EQ(net::usable_hosts(nets({"10.0.0.4/32"}), 1016),
              (std::vector<std::string>{"10.0.0.4"}));
    // Overlapping networks give each address once; the cap spans all networks.
    EXPECT_EQ(net::usable_hosts(nets({"10.0.0.0/30", "10.0.0.0/29"}), 1016).size(), 6u);
    // The first network gives 254 hosts and the second only the remaining 46.
    EXPECT_EQ(net::usable_hosts(nets({"10.0.0.0/24", "10.0.1.0/24"}), 300).size(), 300u);
}

TEST(Net, PlayerHostsAndUrls) {
    // IPv6 needs its brackets, since the port follows after a colon, and a zone name is refused
    // even inside them. Text made of numbers and dots must be a full IPv4 address and does not
    // pass as a host name. Case and a trailing dot are kept in the URL. Null marks a refusal.
    const std::pair<const char*, const char*> rows[] = {
        {"192.168.1.20", "ws://192.168.1.20:8082/ws"},
        {"player.local", "ws://player.local:8082/ws"},
        {"Stage-PC", "ws://Stage-PC:8082/ws"},
        {"player.local.", "ws://player.local.:8082/ws"},
        {"[fe80::1]", "ws://[fe80::1]:8082/ws"},
        {"[::ffff:10.0.0.1]", "ws://[::ffff:10.0.0.1]:8082/ws"},
        {"fe80::1", nullptr},
        {"fe80:", nullptr},
        {"[fe80::1%eth0]", nullptr},
        {"[not-v6]", nullptr},
        {"10.0.0.300", nullptr},
        {"1.2.3", nullptr},
        {"-bad.local", nullptr},
        {"bad-.local", nullptr},
        {"a..b", nullptr},
        {"has space", nullptr},
        {"user@host", nullptr},
        {"host?x=1", nullptr},
        {"host#frag", nullptr},
        {"播放器", nullptr},
        {"", nullptr},
    };
    for (auto [host, url] : rows) {
        // Both functions are held to the same column, so a host that passes the check also gets a
        // URL.
        EXPECT_EQ(net::is_valid_player_host(host), url != nullptr) << host;
        auto got = net::player_ws_url(host, 8082);
        EXPECT_EQ(got.value_or("-"), url ? url : "-") << host;
    }
    // Ports run from 1 to 65535; both ends and their neighbours are tried.
    EXPECT_FALSE(net::player_ws_url("10.0.0.1", 0));
    EXPECT_FALSE(net::player_ws_url("10.0.0.1", 65536));
    EXPECT_EQ(net::player_ws_url("10.0.0.1", 65535).value_or(""), "ws://10.0.0.1:65535/ws");
    EXPECT_EQ(net::player_ws_url("10.0.0.1", 1).value_or(""), "ws://10.0.0.1:1/ws");
}

TEST(Net, ConnectByAddressRules) {
    // The three refusals are told apart by their exact text: nothing entered, something that looks
    // like a URL or path, and an address or port that is not valid.
    const std::string empty = "请输入播放器 IP 或主机名";
    const std::string not_address = "请输入 IP/主机名（可带 :端口），不要带 ws:// 前缀或路径";
    const std::string bad = "请输入有效的 IPv4 地址、主机名或带方括号的 IPv6 地址，端口为 1-65535";
    struct row {
        std::string host;
        std::optional<long long> ws_port;
        std::string want_host; // "" when refused
        long long want_port;
        std::string refusal;
    };
    // Blanks are trimmed first, so a field of spaces counts as empty. Without a separate port, one
    // may follow the host after a colon, and 8082 is used when there is none. The port of twenty
    // digits does not fit a long long and must be refused like any other bad port.
    const row rows[] = {
        {"192.168.1.20:9000", std::nullopt, "192.168.1.20", 9000, ""},
        {"  192.168.1.20 \t", std::nullopt, "192.168.1.20", 8082, ""},
        {"player.local:8100", std::nullopt, "player.local", 8100, ""},
        {"[fe80::1]:9000", std::nullopt, "[fe80::1]", 9000, ""},
        {"[fe80::1]", std::nullopt, "[fe80::1]", 8082, ""},
        {"192.168.1.20", 9001, "192.168.1.20", 9001, ""},
        {"", std::nullopt, "", 0, empty},
        {"   ", std::nullopt, "", 0, empty},
        {"ws://192.168.1.20", std::nullopt, "", 0, not_address},
        {"192.168.1.20/ws", std::nullopt, "", 0, not_address},
        // Not split when given a port, so the colon stays in a host that is no address.
        {"192.168.1.20:9000", 8082, "", 0, bad},
        {"192.168.1.20:", std::nullopt, "", 0, bad},
        {":9000", std::nullopt, "", 0, bad},
        {"fe80::1", std::nullopt, "", 0, bad},
        {"192.168.1.20", 0, "", 0, bad},
        {"192.168.1.20", -1, "", 0, bad},
        {"192.168.1.20", 65536, "", 0, bad},
        {"192.168.1.20:0", std::nullopt, "", 0, bad},
        {"192.168.1.20:99999999999999999999", std::nullopt, "", 0, bad},
        {"bad host:80", std::nullopt, "", 0, bad},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.host);
        // Either way out checks the row. An accepted address fails at the first check if a refusal
        // was expected, and an unexpected refusal fails because its detail differs from the empty
        // string.
        try {
            auto a = routes::players::detail::parse_address(r.host, r.ws_port);
            EXPECT_TRUE(r.refusal.empty()) << "accepted " << a.host << " " << a.port;
            EXPECT_EQ(a.host, r.want_host);
            EXPECT_EQ(a.port, r.want_port);
        } catch (const http::http_error& e) {
            EXPECT_EQ(e.status, 400);
            EXPECT_EQ(e.detail, r.refusal);
        }
    }
}

TEST(Net, AdvertisedHostName) {
    // Blanks, a final dot and one ".local" are taken off, capitals are lowered, characters other
    // than letters, digits and hyphens are dropped, and so are hyphens at the ends.
    // "x.local.local" loses one suffix to become "x.local", then its dot, giving "xlocal".
    const std::pair<const char*, const char*> rows[] = {
        {"  My-Stage.local. ", "my-stage"},
        {"Stage_01", "stage01"},
        {"a.b.local", "ab"},
        {"-x-", "x"},
        {"舞台", ""},
        {"", ""},
        {"Stage-PC.local", "stage-pc"},
        {"x.local.local", "xlocal"},
    };
    for (auto [raw, want] : rows)
        EXPECT_EQ(broadcast::sanitize_hostname(raw), want) << raw;
    EXPECT_EQ(broadcast::effective_hostname("Stage-PC.local"), "stage-pc");
    // Nothing of this name survives the clean-up, so the machine's own host name is advertised
    // instead of an empty one.
    EXPECT_EQ(broadcast::effective_hostname("舞台"), net::host_name());
}

TEST(Net, LanAddressWithoutARoute) {
    using entry = platform::netif::ipv4_address;
    // The two flags are "up" and "loopback", in that order.
    const entry lo{"lo", "127.0.0.1", true, true};
    const entry eth0{"eth0", "10.77.0.5", true, false};
    const entry eth0_down{"eth0", "10.77.0.5", false, false};
    const entry wlan0{"wlan0", "192.168.4.2", true, false};
    struct row {
        const char* what;
        std::vector<entry> listed;
        std::optional<entry> chosen;
    } rows[] = {
        {"nothing listed", {}, std::nullopt},
        {"loopback alone", {lo}, std::nullopt},
        {"an interface that is down", {lo, eth0_down}, std::nullopt},
        {"the first up, non-loopback one", {lo, eth0, wlan0}, eth0},
        {"in the system's order, not sorted", {lo, wlan0, eth0}, wlan0},
        {"past one that is down", {eth0_down, wlan0}, wlan0},
        {"the loopback flag decides, not the name",
         {{"lo", "10.1.1.1", true, false}, {"stage", "127.0.0.2", true, true}},
         entry{"lo", "10.1.1.1", true, false}},
        {"any IPv4 address, private or not",
         {lo, {"eth1", "100.64.0.9", true, false}, wlan0},
         entry{"eth1", "100.64.0.9", true, false}},
        {"an interface's first address",
         {{"eth0", "10.0.0.2", true, false}, {"eth0", "10.0.1.2", true, false}},
         entry{"eth0", "10.0.0.2", true, false}},
    };
    // The list is an argument, so the result does not depend on the interfaces of the machine
    // running the test. Whole entries are compared, which tells apart two addresses of one
    // interface.
    for (const auto& r : rows)
        EXPECT_EQ(platform::netif::first_lan_address(r.listed), r.chosen) << r.what;
}

} // namespace
} // namespace qd
