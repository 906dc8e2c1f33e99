#pragma once
// Outgoing TLS: the trust of "https://" requests and "wss://" WebSockets (http/websocket.hpp),
// and one-connection requests to outside services, plain or TLS. TLS verifies the server's
// certificate chain and its host name (a host written as an IP address against the
// certificate's IP entries) against OpenSSL's default trust store, which SSL_CERT_FILE and
// SSL_CERT_DIR may point elsewhere, or against a CA file. Loop thread.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/types.hpp"

namespace qd::http {

// Which certificates a TLS connection trusts.
struct tls_trust {
    // This CA bundle in place of the default store; the default store when it cannot be loaded.
    std::optional<std::filesystem::path> ca_file;
};

// Debian's bundle of the public authorities, the one the service carries for TLS.
inline constexpr const char* CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// Whether OpenSSL's default trust store yields at least one CA certificate.
bool default_trust_has_certificates();

struct outgoing_request {
    std::string method = "GET";
    std::string url; // http:// or https://
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Bounds the connection, the TLS handshake, the sending and the reading of the answer each.
    std::chrono::milliseconds timeout{10000};
    std::size_t max_body = 1024 * 1024;
    tls_trust trust;
};

struct outgoing_response {
    int status = 0;
    header_map headers;
    std::string body;
};

// One request on a connection of its own, closed after the answer; redirects are answers like
// any other. Throws boost::system::system_error (name, connect, TLS, time-out) or
// std::invalid_argument (a URL that is not http(s)://host[:port][/path]).
boost::asio::awaitable<outgoing_response> send_request(outgoing_request req);

} // namespace qd::http
