#include "http/tls_client.hpp"

#include <cstdlib>
#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "fakes/fake_relay.hpp"
#include "fakes/test_ca.hpp"
#include "support/service.hpp"

namespace qd::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Points OpenSSL's default trust store somewhere else for the scope.
class trust_env {
public:
    explicit trust_env(const std::string& file, const std::string& dir = "/nonexistent") {
        for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            const char* v = std::getenv(name);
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

outgoing_response run(outgoing_request req) {
    asio::io_context ctx;
    auto f = asio::co_spawn(ctx, send_request(std::move(req)), asio::use_future);
    ctx.run();
    return f.get();
}

outgoing_request claim(const std::string& base) {
    outgoing_request r;
    r.method = "POST";
    r.url = base + "/remoteservice/api/pairing-code";
    r.timeout = 5s;
    return r;
}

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
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        auto res = run(claim(r.relay->base_url(host)));
        EXPECT_EQ(res.status, 200) << host;
        EXPECT_EQ(test::json::parse(res.body)["code"], r.relay->last_code()) << host;
    }
    auto requests = r.relay->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/remoteservice/api/pairing-code");
}

TEST(TlsClient, TlsRefusesWhatItCannotVerify) {
    tls_relay by_name({.dns = {"localhost"}, .ips = {}});
    tls_relay other_name({.dns = {"relay.test"}, .ips = {}});
    test::temp_dir elsewhere;
    auto stranger = test::make_test_certificates(elsewhere.path(), {}, "stranger");
    struct row {
        const tls_relay& relay;
        std::string trusted_ca, host;
    };
    const row rows[] = {
        {by_name, by_name.certs.ca_file, "127.0.0.1"},       // no IP entry for the address
        {other_name, other_name.certs.ca_file, "localhost"}, // another name
        {by_name, stranger.ca_file, "localhost"},            // another authority
    };
    for (const auto& r : rows) {
        trust_env trust(r.trusted_ca);
        EXPECT_THROW(run(claim(r.relay.relay->base_url(r.host))), boost::system::system_error)
            << r.host;
    }
    // A CA file of its own replaces a default store that has none.
    trust_env empty("/nonexistent");
    EXPECT_FALSE(default_trust_has_certificates());
    outgoing_request req = claim(by_name.relay->base_url("localhost"));
    req.trust.ca_file = by_name.certs.ca_file;
    EXPECT_EQ(run(req).status, 200);
}

TEST(TlsClient, PlainAnswersAsTheyComeAndTimesOut) {
    test::fake_relay relay;
    relay.queue_claim_answer({302, ""});
    EXPECT_EQ(run(claim(relay.base_url())).status, 302) << "redirects are not followed";
    outgoing_request refresh = claim(relay.base_url());
    refresh.url += "/refresh";
    refresh.body = R"({"code":"1","secret":"2"})";
    EXPECT_EQ(run(refresh).status, 403);
    EXPECT_EQ(relay.requests().back().body, refresh.body);

    test::fake_relay stalled({.stall = true});
    outgoing_request slow = claim(stalled.base_url());
    slow.timeout = 200ms;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(run(slow), boost::system::system_error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_THROW(run(claim("ftp://127.0.0.1:1")), std::invalid_argument);
}

} // namespace
} // namespace qd::http
