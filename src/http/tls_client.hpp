#pragma once
// Outgoing TLS: the trust of "wss://" WebSockets (http/websocket.hpp) and of the "https://"
// requests of http/client.hpp. TLS verifies the server's certificate chain and its host name (a
// host written as an IP address against the certificate's IP entries) against OpenSSL's default
// trust store, which SSL_CERT_FILE and SSL_CERT_DIR may point elsewhere, or against a CA file.
// Loop thread.

#include <filesystem>
#include <optional>

struct ssl_ctx_st;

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
// The trust of a connection to an outside service: the default store when it holds anything,
// else the bundle the service carries.
tls_trust default_or_bundled_trust();

// Fills a client context's store by `trust` and asks for the peer's certificate to be verified.
void apply_trust(ssl_ctx_st* ctx, const tls_trust& trust);

} // namespace qd::http
