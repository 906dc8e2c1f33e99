/*
 * Lists the IPv4 addresses that getifaddrs reports, with each interface's up and loopback flags,
 * and picks the first one fit for a LAN. The error_code overload does the listing and the throwing
 * one wraps it, while the choice works on a list already taken and asks the system nothing.
 */
#include <platform/netif.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <system_error>

namespace qd::platform::netif {

std::vector<ipv4_address> ipv4_addresses() {
    std::error_code ec;
    auto out = ipv4_addresses(ec);
    if (ec)
        throw std::system_error(ec, "getifaddrs");
    return out;
}

std::vector<ipv4_address> ipv4_addresses(std::error_code& ec) {
    ec.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return {};
    }
    std::vector<ipv4_address> out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // An interface without an address has a null ifa_addr; one with several IPv4 addresses
        // gives an entry for each.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text))
            continue;
        // Name and address are copied into strings, so the entries outlive the freeifaddrs below.
        out.push_back(ipv4_address{.interface = it->ifa_name ? it->ifa_name : "",
                                   .address = text,
                                   .up = (it->ifa_flags & IFF_UP) != 0,
                                   .loopback = (it->ifa_flags & IFF_LOOPBACK) != 0});
    }
    ::freeifaddrs(list);
    return out;
}

std::optional<ipv4_address> first_lan_address(const std::vector<ipv4_address>& listed) {
    for (const auto& a : listed)
        if (a.up && !a.loopback)
            return a;
    return std::nullopt;
}

} // namespace qd::platform::netif
