// GET /api/network on the real service, inside a namespace that has only loopback.
#include <gtest/gtest.h>

#include <broadcast.hpp>
#include <support/service.hpp>

namespace qd::test {
namespace {

// Starts the service with conflicting ports in the environment and the configuration, then checks
// that the reported port and links use the one it really listens on, with the host name taken from
// the configuration.
TEST(NetworkInfo, RealPortAndAdvertisedNameOverLoopback) {
    service_options o;
    o.env["QD_PORT"] = "9100"; // the command line's --port=0 is what the server really uses
    o.config = quiet_config();
    (*o.config)["broadcast"]["hostname"] = "Kiosk Hall";
    (*o.config)["_port"] = 9200;
    service s(o);
    auto r = http_get(s.port(), "/api/network");
    ASSERT_EQ(r.status, 200) << r.body;
    json info = r.json_body();
    const std::string p = std::to_string(s.port());
    EXPECT_EQ(info["port"], s.port());
    const std::string host = broadcast::effective_hostname("Kiosk Hall");
    EXPECT_EQ(info["mdns_hostname"], host + ".local");
    for (const auto& ip : info["ips"])
        EXPECT_NE(ip.get<std::string>().rfind("127.", 0), 0u) << "loopback is never a LAN address";
    // Two links come on top of the LAN addresses, localhost in front and mDNS at the end, so an
    // empty address list still gives 0 + 2 = 2.
    EXPECT_EQ(info["urls"].size(), info["ips"].size() + 2);
    EXPECT_EQ(info["urls"].front(), json({{"label", "本机访问"},
                                          {"url", "http://localhost:" + p + "/"},
                                          {"kind", "localhost"}}));
    EXPECT_EQ(info["urls"].back(), json({{"label", "Bonjour / mDNS"},
                                         {"url", "http://" + host + ".local:" + p + "/"},
                                         {"kind", "mdns"}}));
    EXPECT_EQ(info["settings_urls"].front()["url"], "http://localhost:" + p + "/settings");
    // One fewer than above: a single entry is added to the LAN addresses here, so an empty list
    // gives 1.
    EXPECT_EQ(info["settings_urls"].size(), info["ips"].size() + 1);
}

} // namespace
} // namespace qd::test
