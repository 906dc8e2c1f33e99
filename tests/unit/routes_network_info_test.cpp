/*
 * Checks how a primary address and a list of interface addresses become the LAN addresses to show,
 * and how such addresses become a description with segments and links. Both steps run on literal
 * input, so their results do not depend on the network of the machine. Just the last test asks the
 * platform for real interfaces, and it expects no more than the loopback entry.
 */
#include <routes/network_info.hpp>

#include <algorithm>

#include <gtest/gtest.h>

#include <platform/netif.hpp>

namespace qd::routes::network_info {
namespace {

using strings = std::vector<std::string>;

TEST(NetworkLanAddresses, PrivateOnlyOncePrimaryFirst) {
    struct row {
        std::optional<std::string> primary;
        strings addresses;
        strings expected;
    } rows[] = {
        {std::nullopt, {}, {}},
        {std::nullopt, {"127.0.0.1"}, {}},
        {"192.168.1.20", {"10.0.0.5", "192.168.1.20"}, {"192.168.1.20", "10.0.0.5"}},
        {std::nullopt,
         {"172.16.0.1", "172.31.255.1", "172.15.0.1", "172.32.0.1", "192.169.0.1", "169.254.1.1",
          "100.64.0.1"},
         {"172.16.0.1", "172.31.255.1"}},
        {std::nullopt, {"10.1.1.1", "10.1.1.1", "10.1.1.2"}, {"10.1.1.1", "10.1.1.2"}},
        {"8.8.4.4", {"127.0.0.1", "8.8.4.4"}, {"8.8.4.4"}},
        {"203.0.113.9", {"10.0.0.1"}, {"10.0.0.1"}},
        {"203.0.113.9", {}, {"203.0.113.9"}},
        {"127.0.0.1", {}, {}},
        {"", {}, {}},
        {"10.0.0.3", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {"10.0.0.3", "10.0.0.1", "10.0.0.2"}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(lan_ips(r.primary, r.addresses), r.expected)
            << r.primary.value_or("(none)") << " / " << r.addresses.size();
}

TEST(NetworkDescription, LinksAndSegmentsInOrder) {
    json d = describe(9000, "Kiosk One", {"192.168.1.20", "10.0.0.5", "192.168.1.30"});
    strings keys;
    for (const auto& [k, v] : d.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (strings{"port", "ips", "segments", "mdns_hostname", "urls", "settings_urls"}));
    EXPECT_EQ(d["port"], 9000);
    // The .20 and .30 addresses share 192.168.1, so three addresses give two segments, in order of
    // first appearance.
    EXPECT_EQ(d["segments"], json({"192.168.1", "10.0.0"}));
    EXPECT_EQ(d["mdns_hostname"], "Kiosk One.local");
    // One localhost link, three LAN links and one mDNS link make five; the indexes below rely on
    // it.
    ASSERT_EQ(d["urls"].size(), 5u);
    EXPECT_EQ(
        d["urls"][0],
        json({{"label", "本机访问"}, {"url", "http://localhost:9000/"}, {"kind", "localhost"}}));
    EXPECT_EQ(
        d["urls"][2],
        json({{"label", "局域网 (10.0.0.5)"}, {"url", "http://10.0.0.5:9000/"}, {"kind", "lan"}}));
    EXPECT_EQ(d["urls"][4], json({{"label", "Bonjour / mDNS"},
                                  {"url", "http://Kiosk One.local:9000/"},
                                  {"kind", "mdns"}}));
    // Settings links leave out mDNS, so index 3 is the last LAN address.
    ASSERT_EQ(d["settings_urls"].size(), 4u);
    EXPECT_EQ(d["settings_urls"][1]["url"], "http://192.168.1.20:9000/settings");
    EXPECT_EQ(d["settings_urls"][3]["kind"], "lan");

    // Without a name or addresses the localhost and mDNS links remain, the latter with the bare
    // host ".local".
    json none = describe(8090, "", {});
    EXPECT_EQ(none["mdns_hostname"], ".local");
    EXPECT_EQ(none["urls"].size(), 2u);
    EXPECT_EQ(none["urls"][1]["url"], "http://.local:8090/");
    EXPECT_EQ(none["settings_urls"].size(), 1u);
    EXPECT_EQ(none["segments"], json::array());
}

TEST(NetworkInterfaces, LoopbackIsListed) {
    auto all = platform::netif::ipv4_addresses();
    const platform::netif::ipv4_address lo{
        .interface = "lo", .address = "127.0.0.1", .up = true, .loopback = true};
    EXPECT_NE(std::find(all.begin(), all.end(), lo), all.end());
}

} // namespace
} // namespace qd::routes::network_info
