#pragma once
// IPv4 arithmetic, the machine's own IPv4 addresses, and the shapes of host texts that may be
// turned into a player URL. Pure functions apart from primary_ipv4(), lan_ipv4() and own_ipv4(),
// which ask the system (an unsent UDP connect, the interface list, a host-name lookup); any
// thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <platform/netif.hpp>

namespace qd::platform::net {

// An IPv4 network: the address with its host bits cleared, and the prefix length.
struct ipv4_network {
    std::uint32_t address = 0; // host byte order
    int prefix = 32;

    bool contains(std::uint32_t addr) const;
    std::string to_string() const; // "192.168.1.0/24"
    bool operator==(const ipv4_network&) const = default;
};

// Strict dotted quad: four decimal parts 0..255, no blanks, no leading "+"; host byte order.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::string ipv4_to_string(std::uint32_t addr);

// The network holding `addr` with that prefix (host bits cleared); nullopt outside 0..32.
std::optional<ipv4_network> network_of(std::uint32_t addr, int prefix);
// "a.b.c.d", "a.b.c.d/len" or "a.b.c.d/mask" (a netmask or a host mask), host bits cleared.
std::optional<ipv4_network> parse_network(std::string_view text);

// The usable host addresses of the networks in order (all but network and broadcast; both of
// a /31, the one of a /32), each once, at most `cap` of them.
std::vector<std::string> usable_hosts(const std::vector<ipv4_network>& nets, std::size_t cap);

bool is_loopback(std::uint32_t addr);   // 127.0.0.0/8
bool is_link_local(std::uint32_t addr); // 169.254.0.0/16

// The address the system would use toward 192.0.2.1 (nothing is sent); nullopt when there is
// no route or it is 127.0.0.1.
std::optional<std::string> primary_ipv4();

// The machine's own address on its LAN: the primary one; on a LAN without a default route, where
// there is none, the first address of an interface that is up and not loopback
// (netif::first_lan_address), so that a stage network with no gateway still has an address.
struct lan_address {
    std::string address;
    std::string interface; // the interface it was taken from when no route named it; "" if routed
};
std::optional<lan_address> lan_ipv4();
// The same, the fall-back taken from `listed` (an interface list the caller already holds).
std::optional<lan_address> lan_ipv4(const std::vector<netif::ipv4_address>& listed);

// The IPv4 addresses the host name resolves to, plus the LAN address (lan_ipv4), less
// "127.0.0.1".
std::set<std::string> own_ipv4();
// The same with the LAN address given.
std::set<std::string> own_ipv4(const std::optional<std::string>& lan);
// The system's host name, "" when it cannot be read.
std::string host_name();

// Host texts a player may be reached at: an IPv4 dotted quad, a DNS name (letters, digits and
// "-" in labels of 1 to 63, not all digits at the end), or an IPv6 literal in brackets.
bool is_valid_player_host(std::string_view host);
// "ws://" host ":" port "/ws" for a valid host and a port in 1..65535; nullopt otherwise.
std::optional<std::string> player_ws_url(std::string_view host, long long port);

} // namespace qd::platform::net
