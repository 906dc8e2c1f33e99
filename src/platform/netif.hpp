#pragma once
// The IPv4 addresses of the machine's network interfaces, in the order the system reports them.
// Asks the system on each call; any thread.

#include <string>
#include <system_error>
#include <vector>

namespace qd::platform::netif {

struct ipv4_address {
    std::string interface; // "lo", "eth0", ...
    std::string address;   // dotted quad
    bool operator==(const ipv4_address&) const = default;
};

// Every IPv4 address of every interface; throws std::system_error when the system cannot list
// its interfaces.
std::vector<ipv4_address> ipv4_addresses();
// The same, with `ec` set (and nothing listed) when the system cannot list them.
std::vector<ipv4_address> ipv4_addresses(std::error_code& ec);

} // namespace qd::platform::netif
