/*
 * Measures whether a TCP port answers by racing two coroutines: one looks the host up, connects
 * and closes the socket, the other waits on a timer set to the caller's limit. The race's winner
 * decides which field of the result is filled: an error code, a round-trip time or the time-out
 * flag. A cancellation from outside is told apart from both and leaves as an exception.
 */
#include <http/tcp_probe.hpp>

#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <async.hpp>
#include <http/name_lookup.hpp>

namespace qd::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The port is narrowed to 16 bits below, which holds only because tcp_probe has already refused
// values outside 1..65535.
asio::awaitable<boost::system::error_code> connect_and_close(std::string host, int port,
                                                             std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    std::vector<tcp::endpoint> endpoints;
    // The probe's own limit (the race below) ends a slow lookup first.
    auto looked_up = co_await async::capture(
        lookup_host(std::move(host), static_cast<std::uint16_t>(port), 2 * limit));
    if (!looked_up) {
        // A cancelled lookup has to stay an exception: returned as a code it would read as an
        // ordinary connect failure.
        if (looked_up.failure.cancelled())
            looked_up.failure.rethrow();
        co_return looked_up.failure.code();
    }
    endpoints = std::move(*looked_up.value);
    tcp::socket sock(ex);
    // The endpoints are tried in turn until one accepts, so ec is clear if any did and otherwise
    // holds the last failure; an empty list gives not_found.
    co_await asio::async_connect(sock, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    // Errors of the closing go to a separate variable, so they can't turn a successful connect
    // into a failure.
    if (!ec) {
        boost::system::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
    }
    co_return ec;
}

} // namespace

asio::awaitable<probe_result> tcp_probe(std::string host, int port,
                                        std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    probe_result result;
    if (port < 1 || port > 65535) {
        result.error = asio::error::invalid_argument;
        co_return result;
    }
    // The clock starts before the lookup, so rtt_ms includes the time spent resolving a name.
    auto started = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    boost::system::error_code ignored;
    // The first to finish cancels the other, and the operator waits for the loser to end before it
    // returns, so no connect attempt outlives the probe.
    auto outcome = co_await (connect_and_close(std::move(host), port, limit) ||
                             timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
    // A cancelled caller also ends the timer's wait, whose error is swallowed into `ignored`;
    // without this check that could be reported as a time-out.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    if (outcome.index() == 1) {
        result.timed_out = true;
    } else {
        result.error = std::get<0>(outcome);
        if (!result.error)
            result.rtt_ms = std::chrono::duration<double, std::milli>(
                                std::chrono::steady_clock::now() - started)
                                .count();
    }
    co_return result;
}

} // namespace qd::http
