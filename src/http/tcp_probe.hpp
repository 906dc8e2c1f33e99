#pragma once
// TCP reachability: connect within a time limit and close at once; nothing is sent. Loop thread.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace qd::http {

struct probe_result {
    boost::system::error_code error; // why the connect failed (unset on success and time-out)
    bool timed_out = false;          // the limit ran out first (resolve and connect included)
    double rtt_ms = 0.0;             // time to connect, when it succeeded
    bool reachable() const { return !timed_out && !error; }
};

// `host` is an IP literal (used as it is) or a name (resolved inside the limit). A port outside
// 1..65535 fails at once with invalid_argument. A cancellation of the caller propagates as
// system_error(operation_aborted).
boost::asio::awaitable<probe_result> tcp_probe(std::string host, int port,
                                               std::chrono::milliseconds limit);

} // namespace qd::http
