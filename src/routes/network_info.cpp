/*
 * Gathers the running port, the host name and the interface addresses for one request and turns
 * them into a JSON answer. Each request loads the configuration once, for the port fallback and
 * the host name. lan_ips filters and orders the addresses, and describe then builds the links from
 * plain values, so neither of them reads the system or the settings. The route holds a copy of the
 * context and keeps nothing between requests.
 */
#include <routes/network_info.hpp>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include <broadcast.hpp>
#include <config.hpp>
#include <platform/net.hpp>
#include <platform/netif.hpp>
#include <util/values.hpp>

namespace qd::routes::network_info {

namespace {

bool starts_with(const std::string& s, const char* prefix) {
    // With a start position of 0, rfind can match at the beginning only, so the rest of the string
    // is not searched.
    return s.rfind(prefix, 0) == 0;
}

bool is_private(const std::string& addr) {
    auto parsed = platform::net::parse_ipv4(addr);
    if (!parsed)
        return false;
    unsigned a = *parsed >> 24, b = (*parsed >> 16) & 0xff;
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

json access_url(const std::string& label, const std::string& url, const char* kind) {
    return json{{"label", label}, {"url", url}, {"kind", kind}};
}

// The port the server really listens on; before it listens, the port it would be given.
long long service_port(const app::host_info& host, const json& cfg) {
    if (int bound = host.bound_port.load(); bound > 0)
        return bound;
    json fallback = 8090;
    // QD_PORT wins over "_port" even when its text is no number: the request then fails with the
    // exception below instead of falling through to the configuration.
    if (const char* env = std::getenv("QD_PORT"))
        fallback = env;
    else if (auto it = cfg.find("_port"); it != cfg.end())
        fallback = *it;
    if (fallback.is_number_integer())
        return fallback.get<long long>();
    if (fallback.is_string())
        if (auto n = util::parse_int(fallback.get<std::string>()))
            return *n;
    throw std::invalid_argument("port is not a whole number: " + util::repr(fallback));
}

// The configured host name as the advertiser registers it.
std::string mdns_host(const json& cfg) {
    std::string configured = "qd";
    if (auto v = qd::config::get_path("broadcast.hostname", cfg); v && v->is_string())
        configured = v->get<std::string>();
    return broadcast::effective_hostname(configured);
}

http::response network_info(const app::context& ctx) {
    json cfg = ctx.config.load();
    long long port = service_port(ctx.host, cfg);
    const auto listed = platform::netif::ipv4_addresses();
    std::vector<std::string> addresses;
    for (const auto& a : listed)
        addresses.push_back(a.address);
    // The address discovery scans from and the advertiser announces leads here too, also on a
    // LAN without a default route.
    std::optional<std::string> primary;
    if (auto lan = platform::net::lan_ipv4(listed))
        primary = lan->address;
    auto ips = lan_ips(primary, addresses);
    return http::response::json_body(describe(port, mdns_host(cfg), ips));
}

} // namespace

std::vector<std::string> lan_ips(const std::optional<std::string>& primary,
                                 const std::vector<std::string>& addresses) {
    std::vector<std::string> ips;
    for (const auto& a : addresses) {
        if (starts_with(a, "127.") || !is_private(a))
            continue;
        if (std::find(ips.begin(), ips.end(), a) == ips.end())
            ips.push_back(a);
    }
    bool usable_primary = primary && !primary->empty() && !starts_with(*primary, "127.");
    if (ips.empty() && usable_primary)
        ips.push_back(*primary);
    if (usable_primary) {
        auto it = std::find(ips.begin(), ips.end(), *primary);
        if (it != ips.end())
            std::rotate(ips.begin(), it, it + 1);
    }
    return ips;
}

json describe(long long port, const std::string& mdns_host, const std::vector<std::string>& ips) {
    const std::string p = std::to_string(port);
    json urls = json::array();
    json settings = json::array();
    urls.push_back(access_url("本机访问", "http://localhost:" + p + "/", "localhost"));
    settings.push_back(access_url("本机访问", "http://localhost:" + p + "/settings", "localhost"));
    for (const auto& a : ips) {
        urls.push_back(access_url("局域网 (" + a + ")", "http://" + a + ":" + p + "/", "lan"));
        settings.push_back(
            access_url("局域网 (" + a + ")", "http://" + a + ":" + p + "/settings", "lan"));
    }
    urls.push_back(
        access_url("Bonjour / mDNS", "http://" + mdns_host + ".local:" + p + "/", "mdns"));

    json segments = json::array();
    for (const auto& a : ips) {
        std::size_t cut = 0;
        for (int dots = 0; dots < 3 && cut != std::string::npos; ++dots)
            cut = a.find('.', dots ? cut + 1 : 0);
        std::string seg = a.substr(0, cut);
        if (std::find(segments.begin(), segments.end(), json(seg)) == segments.end())
            segments.push_back(seg);
    }
    json out = json::object();
    out["port"] = port;
    out["ips"] = ips;
    out["segments"] = std::move(segments);
    out["mdns_hostname"] = mdns_host + ".local";
    out["urls"] = std::move(urls);
    out["settings_urls"] = std::move(settings);
    return out;
}

void component::add_routes(http::router& r) {
    auto ctx = ctx_;
    r.add_plain("GET", "/api/network", [ctx](http::request&) { return network_info(ctx); });
}

} // namespace qd::routes::network_info
