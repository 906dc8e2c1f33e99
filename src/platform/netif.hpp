#pragma once
// The IPv4 addresses of the machine's network interfaces, in the order the system reports them,
// and the choice among them of the address a LAN without a default route reaches the machine at.
// Asks the system on each call; any thread.

#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qd::platform::netif {

struct ipv4_address {
    std::string interface; // "lo", "eth0", ...
    std::string address;   // dotted quad
    bool up = false;       // the interface is up
    bool loopback = false; // the interface is a loopback one
    bool operator==(const ipv4_address&) const = default;
};

// Every IPv4 address of every interface; throws std::system_error when the system cannot list
// its interfaces.
std::vector<ipv4_address> ipv4_addresses();
// The same, with `ec` set (and nothing listed) when the system cannot list them.
std::vector<ipv4_address> ipv4_addresses(std::error_code& ec);

// The first entry, in the listing's order, of an interface that is up and not loopback: where a
// machine stands on a LAN that has no gateway; nullopt when there is none.
std::optional<ipv4_address> first_lan_address(const std::vector<ipv4_address>& listed);

} // namespace qd::platform::netif
