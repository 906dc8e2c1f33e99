#pragma once
// The player HTTP API: list the players and the state of discovery, run a subnet scan, select a
// player by id or by a verified address, clear the selection. Handlers run on the event loop;
// the selection lives in the configuration file.

#include <optional>
#include <string>

#include "http/router.hpp"

namespace qd::routes::players {

http::router router();

namespace detail {

// Where a connect-by-address request points: the trimmed host and the port.
struct address {
    std::string host;
    long long port = 0;
};

// The address rules: throws http_error 400 for an empty host, a scheme or a path, a host that is
// no IPv4 address, DNS name or bracketed IPv6 literal, or a port outside 1..65535.
address parse_address(const std::string& host, std::optional<long long> ws_port);

} // namespace detail

} // namespace qd::routes::players
