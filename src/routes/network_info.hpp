#pragma once
// GET "/api/network": how the display can be reached from other devices: the port the service
// listens on, the LAN addresses, the mDNS name and ready links. Reads only; worker thread.

#include <optional>
#include <string>
#include <vector>

#include <app/component.hpp>
#include <app/context.hpp>
#include <http/router.hpp>

namespace qd::routes::network_info {

using json = http::json;

class component : public app::component {
public:
    explicit component(app::context ctx) : ctx_(ctx) {}
    void add_routes(http::router& r) override;

private:
    app::context ctx_;
};

// The LAN addresses: the private IPv4 addresses among `addresses` (each once, loopback left
// out), the primary one first; the primary address alone when no private address is found. The
// handler passes the machine's LAN address (net::lan_ipv4) as the primary one.
std::vector<std::string> lan_ips(const std::optional<std::string>& primary,
                                 const std::vector<std::string>& addresses);

// The answer for a port, an mDNS host name (without ".local") and the LAN addresses.
json describe(long long port, const std::string& mdns_host, const std::vector<std::string>& ips);

} // namespace qd::routes::network_info
