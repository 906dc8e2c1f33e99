// Beast's TLS streams behind the "wss://" side of qd::http::ws_connect: the one file that
// instantiates TLS streams. Their trust is filled by http/tls_trust.cpp.
#include <http/tls_client.hpp>

#include <charconv>
#include <stdexcept>

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <http/detail_client.hpp>
#include <http/detail_ws_impl.hpp>
#include <http/name_lookup.hpp>

namespace qd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace detail {

client_url parse_client_url(const std::string& url, std::string_view plain,
                            std::string_view secure) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->host().empty() ||
        (parsed->scheme() != plain && parsed->scheme() != secure))
        throw std::invalid_argument("not a " + std::string(plain) + ":// or " +
                                    std::string(secure) + ":// URL: " + url);
    client_url out;
    out.tls = parsed->scheme() == secure;
    out.host = parsed->host();
    // The parser keeps the brackets of an IPv6 literal, but lookup and address parsing want it
    // bare: "[::1]" has 5 characters, and the 3 from index 1 give "::1".
    if (parsed->host_type() == boost::urls::host_type::ipv6 && out.host.size() > 2 &&
        out.host.front() == '[')
        out.host = out.host.substr(1, out.host.size() - 2);
    out.port = out.tls ? 443 : 80; // also for an empty port ("host:")
    if (parsed->has_port() && !parsed->port().empty()) {
        // The grammar allows any run of digits: one that names no port is refused, never wrapped.
        const auto digits = parsed->port();
        unsigned long n = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // Three refusals: more digits than an unsigned long holds, text left over after the
        // number, and a value too large. 65616 is refused here, where the cast alone would turn it
        // into port 80.
        if (ec != std::errc() || end != digits.data() + digits.size() || n > 65535)
            throw std::invalid_argument("port out of range 0-65535 in URL: " + url);
        out.port = static_cast<std::uint16_t>(n);
    }
    // Taken from the URL as written, so the brackets of an IPv6 literal and an explicit port stay:
    // "[::1]:8080".
    out.host_header = std::string(parsed->encoded_host_and_port());
    // Path and query stay percent-encoded because they go into the request line; decoding them
    // could put a space or a "?" where it changes the request's meaning. A fragment is left out.
    out.target = std::string(parsed->encoded_path());
    if (out.target.empty())
        out.target = "/";
    if (parsed->has_query())
        out.target += "?" + std::string(parsed->encoded_query());
    return out;
}

namespace {

// The trust is applied before any stream is made from the context, since an SSL object takes its
// verify mode from the context when it is created.
std::shared_ptr<ssl::context> client_tls_context(const tls_trust& trust) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    apply_trust(ctx->native_handle(), trust);
    return ctx;
}

// Ties the certificate to the host asked for. Checking the chain alone would accept a certificate
// that a trusted authority issued for some other name.
void expect_host(SSL* ssl, const std::string& host) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
        // An address is matched against the certificate's IP entries, and takes no SNI.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.to_string().c_str());
        return;
    }
    // Two separate jobs: the first tells the server which name is wanted, so it can choose its
    // certificate; the second makes verification fail if the certificate doesn't cover that name.
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
}

using tls_stream = beast::ssl_stream<beast::tcp_stream>;

// The client handshake, the server's certificate checked for `host`.
asio::awaitable<void> tls_handshake(tls_stream& stream, const std::string& host,
                                    std::chrono::milliseconds timeout) {
    // Must come before the handshake, which is when the certificate is checked.
    expect_host(stream.native_handle(), host);
    // Replaces the deadline left from connecting, so the handshake gets the full timeout for
    // itself.
    beast::get_lowest_layer(stream).expires_after(timeout);
    co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
}

} // namespace

// This specialisation has to stand before tls_ws_connect, where open_client is instantiated with
// this stream type.
template <> struct layer<tls_stream> {
    static std::string remote(tls_stream& s) {
        // The error_code overload is used because a peer may already be gone; the address is then
        // empty instead of an exception.
        boost::system::error_code ec;
        auto ep = beast::get_lowest_layer(s).socket().remote_endpoint(ec);
        return ec ? std::string() : ep.address().to_string();
    }
    // Goes straight to the TCP socket without a TLS closing exchange, so it never waits for the
    // peer. A failed shutdown doesn't stop the close.
    static void shut(tls_stream& s) {
        boost::system::error_code ec;
        beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(s).socket().close(ec);
    }
};

// The timeout is given to the lookup and again to the connect, so the two together may take twice
// as long: with 10 s, up to 20 s, and tls_ws_connect adds another for its handshake.
asio::awaitable<beast::tcp_stream> connect_tcp(const client_url& url,
                                               std::chrono::milliseconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    const std::vector<tcp::endpoint> results = co_await lookup_host(url.host, url.port, timeout);
    beast::tcp_stream stream(ex);
    stream.expires_after(timeout);
    co_await stream.async_connect(results, asio::use_awaitable);
    // Sends small writes at once instead of holding them back to be merged with later ones.
    stream.socket().set_option(tcp::no_delay(true));
    ::fcntl(stream.socket().native_handle(), F_SETFD, FD_CLOEXEC);
    co_return stream;
}

// Both arguments are references used across suspensions, so the caller must keep them alive until
// this completes; ws_connect does so by awaiting it directly.
asio::awaitable<std::shared_ptr<websocket>> tls_ws_connect(const client_url& url,
                                                           const ws_client_options& options) {
    auto ctx = client_tls_context(options.trust);
    auto tcp_stream = co_await connect_tcp(url, options.open_timeout);
    // The stream is built on the context, which is therefore also handed to open_client along with
    // it.
    tls_stream stream(std::move(tcp_stream), *ctx);
    co_await tls_handshake(stream, url.host, options.open_timeout);
    co_return co_await open_client(std::move(stream), url, options, ctx);
}

} // namespace detail

} // namespace qd::http
