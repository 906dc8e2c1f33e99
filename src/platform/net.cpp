/*
 * Turns IPv4 texts into numbers and back, derives networks and host lists from them, finds the
 * addresses this machine has, and builds player URLs from checked host texts. The arithmetic works
 * on host-order 32-bit values; addresses read from sockets pass through ntohl first. Parsed
 * networks go through network_of, which clears the host bits that contains() relies on being
 * clear. For the LAN address the routing table is asked first and the interface list second, and
 * own_ipv4 joins that answer with what the host name resolves to.
 */
#include <platform/net.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/url.hpp>

namespace qd::platform::net {

namespace {

// Needs a prefix in 0..32. Zero is a case of its own because shifting a 32-bit value by 32 is
// undefined; 24 shifts by 8 and gives 0xffffff00.
std::uint32_t mask_of(int prefix) {
    return prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix);
}

// The three-character limit keeps the value at 999 or less, so it cannot overflow before the check
// against `max`. Leading zeros are read as decimal: "010" is 10.
std::optional<int> parse_small(std::string_view s, int max) {
    if (s.empty() || s.size() > 3)
        return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v <= max ? std::optional<int>(v) : std::nullopt;
}

// A mask in dotted form: a netmask (ones then zeros) or a host mask (zeros then ones).
std::optional<int> prefix_of_mask(std::uint32_t m) {
    auto contiguous_ones_first = [](std::uint32_t x) -> std::optional<int> {
        std::uint32_t inv = ~x;
        if ((inv & (inv + 1)) != 0)
            return std::nullopt;
        return __builtin_popcount(x);
    };
    if (auto p = contiguous_ones_first(m))
        return p;
    if (auto p = contiguous_ones_first(~m))
        return p;
    return std::nullopt;
}

bool is_dns_label(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
        return false;
    for (char c : label) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool is_dns_name(std::string_view name) {
    // One trailing dot is dropped before the length check, so it does not count toward the 253.
    // "a.." still fails, on the empty label left after the first dot.
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name.empty() || name.size() > 253)
        return false;
    std::string_view last;
    while (true) {
        auto dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        if (!is_dns_label(label))
            return false;
        last = label;
        if (dot == std::string_view::npos)
            break;
        name.remove_prefix(dot + 1);
    }
    // An all-digit last label would make a mistyped address such as 10.0.0.300 read as a name.
    for (char c : last)
        if (c < '0' || c > '9')
            return true;
    return false;
}

std::optional<boost::urls::ipv6_address> bracketed_ipv6(std::string_view host) {
    if (host.size() < 3 || host.front() != '[' || host.back() != ']')
        return std::nullopt;
    auto r = boost::urls::parse_ipv6_address(host.substr(1, host.size() - 2));
    if (!r)
        return std::nullopt;
    return *r;
}

} // namespace

bool ipv4_network::contains(std::uint32_t addr) const {
    // True only if `address` has no host bits set, as network_of ensures.
    return (addr & mask_of(prefix)) == address;
}

std::string ipv4_network::to_string() const {
    return ipv4_to_string(address) + "/" + std::to_string(prefix);
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint32_t out = 0;
    for (int i = 0; i < 4; ++i) {
        auto dot = text.find('.');
        // The first three parts must be followed by a dot and the fourth must not: "1.2.3" fails
        // at the third part, "1.2.3.4.5" at the fourth.
        if ((i < 3) != (dot != std::string_view::npos))
            return std::nullopt;
        auto part = parse_small(text.substr(0, dot), 255);
        if (!part)
            return std::nullopt;
        out = out << 8 | static_cast<std::uint32_t>(*part);
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return out;
}

std::string ipv4_to_string(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
           std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

std::optional<ipv4_network> network_of(std::uint32_t addr, int prefix) {
    if (prefix < 0 || prefix > 32)
        return std::nullopt;
    return ipv4_network{addr & mask_of(prefix), prefix};
}

std::optional<ipv4_network> parse_network(std::string_view text) {
    auto slash = text.find('/');
    auto addr = parse_ipv4(text.substr(0, slash));
    if (!addr)
        return std::nullopt;
    if (slash == std::string_view::npos)
        return network_of(*addr, 32);
    std::string_view rest = text.substr(slash + 1);
    // A dotted mask is too long for parse_small and falls through to the mask reading; a length
    // such as "33" fails both.
    if (auto len = parse_small(rest, 32))
        return network_of(*addr, *len);
    if (auto mask = parse_ipv4(rest))
        if (auto len = prefix_of_mask(*mask))
            return network_of(*addr, *len);
    return std::nullopt;
}

std::vector<std::string> usable_hosts(const std::vector<ipv4_network>& nets, std::size_t cap) {
    std::vector<std::string> hosts;
    std::set<std::uint32_t> seen;
    for (const auto& n : nets) {
        // 64 bits are needed: a /0 holds 2^32 addresses, and the loop below must step past
        // 0xffffffff to end.
        const std::uint64_t size = std::uint64_t{1} << (32 - n.prefix);
        std::uint64_t first = n.address, last = n.address + size - 1;
        // A /30 keeps its two middle addresses; a /31 or /32 would have none left, so both ends
        // stay.
        if (n.prefix < 31) {
            ++first;
            --last;
        }
        for (std::uint64_t a = first; a <= last; ++a) {
            // Tested before each address, so a cap of 0 yields nothing and a huge network stops
            // early. Duplicates from overlapping networks do not count toward it.
            if (hosts.size() >= cap)
                return hosts;
            if (seen.insert(static_cast<std::uint32_t>(a)).second)
                hosts.push_back(ipv4_to_string(static_cast<std::uint32_t>(a)));
        }
    }
    return hosts;
}

bool is_loopback(std::uint32_t a) {
    return (a >> 24) == 127;
}
bool is_link_local(std::uint32_t a) {
    return (a >> 16) == 0xa9fe;
}

std::optional<std::string> primary_ipv4() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(80);
    ::inet_pton(AF_INET, "192.0.2.1", &dst.sin_addr);
    std::optional<std::string> out;
    // Connecting a datagram socket only fixes its peer, which makes the kernel pick a route and a
    // source address; getsockname then reads that source.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
            std::string text = ipv4_to_string(ntohl(local.sin_addr.s_addr));
            if (text != "127.0.0.1")
                out = text;
        }
    }
    ::close(fd);
    return out;
}

std::string host_name() {
    char buf[256] = {};
    // The last byte is held back and stays zero, so a truncated name is still terminated.
    if (::gethostname(buf, sizeof buf - 1) != 0)
        return "";
    return buf;
}

std::optional<lan_address> lan_ipv4(const std::vector<netif::ipv4_address>& listed) {
    if (auto p = primary_ipv4())
        return lan_address{*p, ""};
    if (auto a = netif::first_lan_address(listed))
        return lan_address{a->address, a->interface};
    return std::nullopt;
}

std::optional<lan_address> lan_ipv4() {
    if (auto p = primary_ipv4())
        return lan_address{*p, ""};
    // Without the interface list there is nothing to fall back on.
    std::error_code unlisted;
    if (auto a = netif::first_lan_address(netif::ipv4_addresses(unlisted)))
        return lan_address{a->address, a->interface};
    return std::nullopt;
}

std::set<std::string> own_ipv4() {
    auto lan = lan_ipv4();
    return own_ipv4(lan ? std::optional<std::string>(lan->address) : std::nullopt);
}

std::set<std::string> own_ipv4(const std::optional<std::string>& lan) {
    std::set<std::string> out;
    std::string name = host_name();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // A failed lookup is not an error: the result then holds just the LAN address, if there is
    // one.
    if (!name.empty() && ::getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0) {
        for (addrinfo* p = res; p; p = p->ai_next) {
            auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
            out.insert(ipv4_to_string(ntohl(sin->sin_addr.s_addr)));
        }
        ::freeaddrinfo(res);
    }
    if (lan)
        out.insert(*lan);
    // Done last, to cover both the resolved addresses and the given one.
    out.erase("127.0.0.1");
    return out;
}

bool is_valid_player_host(std::string_view host) {
    return parse_ipv4(host) || bracketed_ipv6(host) || is_dns_name(host);
}

std::optional<std::string> player_ws_url(std::string_view host, long long port) {
    // Checked before the cast to 16 bits below, where 65536 would turn into 0.
    if (port < 1 || port > 65535)
        return std::nullopt;
    boost::urls::url u;
    u.set_scheme("ws");
    if (auto v4 = parse_ipv4(host))
        u.set_host_ipv4(boost::urls::ipv4_address(*v4));
    else if (auto v6 = bracketed_ipv6(host))
        u.set_host_ipv6(*v6);
    else if (is_dns_name(host))
        u.set_host_name(host);
    else
        return std::nullopt;
    u.set_port_number(static_cast<std::uint16_t>(port));
    u.set_path("/ws");
    return std::string(u.buffer());
}

} // namespace qd::platform::net
