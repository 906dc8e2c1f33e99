#pragma once
// Host-name lookups of the outgoing clients (the lyric services, the relay and its link, the
// player probes). Each runs on a thread of its own, "name-lookup", that ends with its lookup,
// while the caller waits on its executor: the system's resolver blocks, and the loop never does.
// The resolver cannot be stopped either: a lookup whose caller gave up (cancelled, or past its
// limit) finishes by itself, touching nothing but its own result, which is then dropped.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qd::http {

// The addresses of `host` for TCP `port`, in the system's order; an IP literal is taken as it
// is, without a lookup. Throws boost::system::system_error: the resolver's error (such as
// host_not_found), or timed_out once `limit` has passed. A cancellation of the caller throws
// operation_aborted.
boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>>
lookup_host(std::string host, std::uint16_t port, std::chrono::milliseconds limit);

} // namespace qd::http
