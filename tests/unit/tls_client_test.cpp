/*
 * Checks the outgoing HTTP client and the WebSocket client against a fake relay, first over TLS
 * and then in plain text. A TLS case starts a relay with certificates of its own, points the
 * default trust store at a CA file, then sends a claim and opens the screen socket. Both clients
 * are coroutines run to their end, so a failure arrives as an exception in the test body. The
 * trust store is chosen through environment variables that the whole process shares, so a
 * trust_env must be alive while a client connects.
 */
#include <http/tls_client.hpp>

#include <http/client.hpp>
#include <http/websocket.hpp>

#include <cstdlib>
#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <fakes/fake_relay.hpp>
#include <fakes/test_ca.hpp>
#include <support/loop.hpp>
#include <support/service.hpp>

namespace qd::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Points OpenSSL's default trust store somewhere else for the scope.
class trust_env {
public:
    // The default directory does not exist, so that only `file` can supply certificates; the
    // system's own would otherwise still count.
    explicit trust_env(const std::string& file, const std::string& dir = "/nonexistent") {
        for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            const char* v = std::getenv(name);
            // Copied at once, because the setenv calls below may invalidate what getenv returned.
            // nullopt keeps a variable that was unset apart from one set to an empty text.
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
        ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
    }
    ~trust_env() {
        for (const auto& [name, v] : saved_) {
            if (v)
                ::setenv(name.c_str(), v->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One request through the service's outgoing HTTP client, as the pairing requests make it.
fetch_response run(fetch_request req) {
    return test::run_to_end(send(std::move(req)));
}

fetch_request claim(const std::string& base) {
    fetch_request r;
    r.method = "POST";
    r.url = base + "/remoteservice/api/pairing-code";
    r.idle_timeout = 5s;
    return r;
}

// Opens the screen WebSocket and closes it again; throws what the opening throws.
void open_screen(const std::string& base, tls_trust trust = {}) {
    // The coroutine uses `base` and `trust` by reference; that holds because run_to_end below
    // finishes it before this function returns.
    auto open = [&]() -> asio::awaitable<void> {
        ws_client_options o;
        o.open_timeout = 5s;
        o.trust = trust;
        std::string url = base + "/remoteservice/ws/screen?code=123456";
        url.replace(0, url.find(':'), url.starts_with("https") ? "wss" : "ws");
        auto ws = co_await ws_connect(std::move(url), o);
        std::string no_reason; // named: GCC 12 destroys some temporaries of a co_await twice
        co_await ws->close(1000, std::move(no_reason));
    };
    test::run_to_end(open());
}

// The order of the members matters: they are destroyed from last to first, so the relay goes
// before the directory that holds its certificate and key files.
struct tls_relay {
    test::temp_dir dir;
    test::test_certificates certs;
    std::unique_ptr<test::fake_relay> relay;
    explicit tls_relay(test::certificate_names names = {}) {
        certs = test::make_test_certificates(dir.path(), names);
        relay = std::make_unique<test::fake_relay>(
            test::fake_relay_options{.cert_file = certs.cert_file, .key_file = certs.key_file});
    }
};

TEST(TlsClient, TlsVerifiesTheChainAndTheHostByNameOrAddress) {
    tls_relay r;
    trust_env trust(r.certs.ca_file.string());
    EXPECT_TRUE(default_trust_has_certificates());
    EXPECT_FALSE(default_or_bundled_trust().ca_file) << "a default store that holds the CA";
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        auto res = run(claim(r.relay->base_url(host)));
        EXPECT_EQ(res.status, 200) << host;
        EXPECT_EQ(test::json::parse(res.body)["code"], r.relay->last_code()) << host;
        EXPECT_NO_THROW(open_screen(r.relay->base_url(host))) << host;
    }
    auto requests = r.relay->requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/remoteservice/api/pairing-code");
    EXPECT_EQ(r.relay->handshakes(), 2);
}

// Each row pairs a relay with a host its certificate does not cover, or with a CA that did not
// sign it. An address needs an address entry and a name needs a name entry; neither stands in for
// the other, even when both lead to the same machine.
TEST(TlsClient, TlsRefusesWhatItCannotVerify) {
    tls_relay by_name({.dns = {"localhost"}, .ips = {}});
    tls_relay other_name({.dns = {"relay.test"}, .ips = {}});
    tls_relay by_address({.dns = {}, .ips = {"127.0.0.2"}});
    test::temp_dir elsewhere;
    auto stranger = test::make_test_certificates(elsewhere.path(), {}, "stranger");
    struct row {
        const tls_relay& relay;
        std::string trusted_ca, host;
    };
    const row rows[] = {
        {by_name, by_name.certs.ca_file, "127.0.0.1"},       // no IP entry for the address
        {by_address, by_address.certs.ca_file, "127.0.0.1"}, // another address
        {by_address, by_address.certs.ca_file, "localhost"}, // a name, the certificate has none
        {other_name, other_name.certs.ca_file, "localhost"}, // another name
        {by_name, stranger.ca_file, "localhost"},            // another authority
    };
    for (const auto& r : rows) {
        trust_env trust(r.trusted_ca);
        // The two clients fail with different types: the request with fetch_error, the WebSocket
        // with Boost's system_error.
        EXPECT_THROW(run(claim(r.relay.relay->base_url(r.host))), fetch_error) << r.host;
        EXPECT_THROW(open_screen(r.relay.relay->base_url(r.host)), boost::system::system_error)
            << r.host;
    }
    EXPECT_EQ(by_name.relay->handshakes() + other_name.relay->handshakes() +
                  by_address.relay->handshakes(),
              0);
    // The refusal comes before the request is sent, so the relay has nothing to record.
    EXPECT_TRUE(by_name.relay->requests().empty());

    // A CA file of its own replaces a default store that has none; the bundle the service
    // carries is what stands in then.
    trust_env empty("/nonexistent");
    EXPECT_FALSE(default_trust_has_certificates());
    EXPECT_EQ(default_or_bundled_trust().ca_file, std::filesystem::path(CA_BUNDLE));
    fetch_request req = claim(by_name.relay->base_url("localhost"));
    EXPECT_THROW(run(req), fetch_error);
    req.ca_file = by_name.certs.ca_file.string();
    EXPECT_EQ(run(req).status, 200);
    // A CA file given to one request stays with that request; the WebSocket needs it passed in its
    // own options.
    EXPECT_THROW(open_screen(by_name.relay->base_url("localhost")), boost::system::system_error);
    EXPECT_NO_THROW(open_screen(by_name.relay->base_url("localhost"), {by_name.certs.ca_file}));
}

TEST(TlsClient, PlainAnswersAsTheyComeAndTimesOut) {
    test::fake_relay relay;
    relay.queue_claim_answer({302, ""});
    EXPECT_EQ(run(claim(relay.base_url())).status, 302) << "redirects are not followed";
    fetch_request refresh = claim(relay.base_url());
    refresh.url += "/refresh";
    refresh.body = R"({"code":"1","secret":"2"})";
    // An error status is an answer and not an exception: 403 comes back the way 200 does.
    EXPECT_EQ(run(refresh).status, 403);
    EXPECT_EQ(relay.requests().back().method, "POST");
    EXPECT_EQ(relay.requests().back().body, refresh.body);
    fetch_request empty = claim(relay.base_url());
    run(empty);
    EXPECT_EQ(relay.requests().back().method, "POST") << "an empty body is still a POST";
    EXPECT_EQ(relay.requests().back().body, "");

    test::fake_relay stalled({.stall = true});
    fetch_request slow = claim(stalled.base_url());
    // Shorter than the 5 s that claim sets, so the wait for a silent relay ends soon.
    slow.idle_timeout = 200ms;
    // Caught by hand, since EXPECT_THROW would check the type but not the kind, which tells a
    // timeout from other failures.
    try {
        run(slow);
        ADD_FAILURE() << "a relay that never answers";
    } catch (const fetch_error& e) {
        EXPECT_EQ(e.error_kind(), fetch_error::kind::timeout) << e.what();
    }
    EXPECT_THROW(run(claim("ftp://127.0.0.1:1")), fetch_error);
}

} // namespace
} // namespace qd::http
