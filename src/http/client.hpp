#pragma once
// One-shot HTTP(S) requests to outside services on libcurl's multi interface, driven by the
// event loop that awaits them (the host name looked up first by http/name_lookup.hpp and handed
// to curl, so curl starts no thread). libcurl is
// opened with the first request (a library that cannot be opened fails each request as a
// transport error), so a service that asks no outside service never loads it. Each
// request opens its own connection and closes it when it ends; TLS verifies the chain and the
// host name (an IP address against the certificate's IP entries) the way the client WebSocket
// does (http/tls_client.hpp): OpenSSL's default trust store, or a CA file. Only gzip and deflate
// are offered, and an answer's body is kept only up to a limit, counted after decoding.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <http/types.hpp>

namespace qd::http {

using name_values = std::vector<std::pair<std::string, std::string>>;

// The decoded body a request keeps at most when it names no limit of its own.
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 4 * 1024 * 1024;

struct fetch_request {
    std::string method = "GET"; // "GET" or "POST"
    std::string url;            // query included
    std::string body;           // sent with a POST (an empty body included)
    name_values headers;        // sent in this order; "User-Agent" and "Accept" replace curl's own
    // The request fails when nothing moves for this long: name resolution, connecting, the TLS
    // handshake, waiting for the answer and every read and write. The whole exchange has no
    // limit, so a slow but steady answer completes.
    std::chrono::milliseconds idle_timeout{10000};
    bool follow_redirects = false;
    // An answer whose body, decoded, grows past this many bytes ends the transfer there with
    // fetch_error (too_large): neither a long body nor a small compressed one that inflates to a
    // huge one is ever held whole.
    std::size_t body_limit = DEFAULT_BODY_LIMIT;
    // When set, trusts this bundle instead of the default store (which stays the trust when
    // the bundle cannot be loaded).
    std::string ca_file;
};

struct fetch_response {
    int status = 0;
    std::string reason; // the status line's phrase; empty over HTTP/2
    header_map headers; // of the final answer
    std::string body;   // decoded when sent compressed
    std::optional<std::string> header(std::string_view name) const;
};

// A request that did not get an answer (or one past its body limit), or (raise_for_status) got
// one outside 200-299.
class fetch_error : public std::runtime_error {
public:
    enum class kind { transport, timeout, status, too_large };
    fetch_error(kind k, const std::string& what, int status = 0)
        : std::runtime_error(what), kind_(k), status_(status) {}
    kind error_kind() const { return kind_; }
    int status() const { return status_; }

private:
    kind kind_;
    int status_;
};

// Encodes the pairs as an HTML form does, in their order: UTF-8, percent escapes, space as "+".
std::string form_encode(const name_values& params);
// The URL with "?" and the encoded parameters, or unchanged when there are none.
std::string with_query(std::string url, const name_values& params);

// One GET on the calling coroutine's executor (an io_context's). Throws fetch_error (transport,
// timeout or too_large) when no whole answer arrived; the status is the caller's to test.
// Cancelling the awaiting coroutine aborts the transfer and throws operation_aborted.
boost::asio::awaitable<fetch_response> get(fetch_request request);
// The same for the request's own method and body.
boost::asio::awaitable<fetch_response> send(fetch_request request);

// The fetch_error (status) naming the status and the URL, unless the status is 2xx: for a caller
// that branches on it.
std::optional<fetch_error> status_failure(const fetch_response& response, std::string_view url);
// Throws status_failure's error when there is one.
void raise_for_status(const fetch_response& response, std::string_view url);

} // namespace qd::http
