// The relay client of the real service against the fake relay: TLS with a test authority, the
// screen's take-over seen by a monitor page, certificate refusals, and the relay HTTP API.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fakes/fake_relay.hpp>
#include <fakes/test_ca.hpp>
#include <support/service.hpp>

namespace qd::test {
namespace {

using namespace std::chrono_literals;

// Starts from quiet_config() and replaces its whole "remote" section with an enabled owner on the
// given relay. The entries of remote are laid over that last, so a caller can add keys or override
// these three defaults.
json relay_config(const std::string& base, json remote = json::object()) {
    json cfg = quiet_config();
    cfg["remote"] = {{"enabled", true}, {"server_url", base}, {"role", "owner"}};
    // The overlay is one level deep: a nested object passed in replaces the value under its key
    // and is not merged with it.
    for (auto& [k, v] : remote.items())
        cfg["remote"][k] = v;
    return cfg;
}

// Sends a fresh request on every call, so it can stand inside a wait_for condition and see the
// state change.
json status(int port) {
    return http_get(port, "/api/remote/status").json_body();
}

// A relay that speaks TLS with a certificate for the chosen names. The members are destroyed in
// reverse order, so the relay goes before the directory that holds its certificate files.
struct tls_setup {
    temp_dir dir;
    test_certificates certs;
    std::unique_ptr<fake_relay> relay;
    explicit tls_setup(certificate_names names = {}) {
        // The certificates must exist before the relay is built, because its options take the file
        // paths from certs.
        certs = make_test_certificates(dir.path(), names);
        relay = std::make_unique<fake_relay>(
            fake_relay_options{.cert_file = certs.cert_file, .key_file = certs.key_file});
    }
    // The host is the caller's choice because the same relay can be reached by name or by address,
    // and the certificate is checked against the form used in the URL.
    service_options options(const std::string& host) const {
        service_options o;
        o.config = relay_config(relay->base_url(host));
        // OpenSSL reads these variables for its default trust store. With the file set to the test
        // authority and the directory to one that does not exist, the machine's own certificates
        // play no part in the result.
        o.env["SSL_CERT_FILE"] = certs.ca_file.string();
        o.env["SSL_CERT_DIR"] = "/nonexistent";
        return o;
    }
};

TEST(Relay, OwnerOverTlsClaimsConnectsAndTakesTheScreen) {
    tls_setup t;
    service s(t.options("localhost"));
    // The screen socket opens after the claim, so once it is open the relay can report the code
    // and secret it handed out.
    ASSERT_TRUE(wait_for([&] { return t.relay->open_screens() == 1; })) << s.log();
    const std::string code = t.relay->last_code(), secret = t.relay->last_secret();
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(t.relay->screen_targets().at(0),
              "/remoteservice/ws/screen?code=" + code + "&secret=" + secret);
    ASSERT_TRUE(wait_for([&] { return !t.relay->received().empty(); }));
    EXPECT_EQ(json::parse(t.relay->received()[0])["type"], "CAPABILITIES");

    // The page connects before the relay sends anything further, so the events below reach it live
    // and not as part of its first snapshot.
    ws_client page(s.port(), "/api/monitor");
    ASSERT_TRUE(page.read_json()); // the snapshot
    // A FULL_SYNC with an integer no double holds, and a lyric line: the page gets what was
    // read of them written anew, the integer with all its digits.
    const std::string full =
        R"({"type":"FULL_SYNC","fullLyrics":["一","二"],"songInstanceId":"s1","n":18446744073709551617})";
    // 1.50 comes back as 1.5, which shows that the text was parsed and written anew. The n above
    // is 2^64 + 1: it overflows an unsigned 64-bit integer, and a double would round it to
    // 18446744073709551616.
    const std::string line = R"({"type":"LYRICS","index":1,"t":1.50})";
    const std::string shown_line = R"({"type":"LYRICS","index":1,"t":1.5})";
    // The lyric line goes out ahead of the FULL_SYNC on purpose: the page must still get the
    // FULL_SYNC first, since the line refers to its lyrics.
    t.relay->send_all(
        {R"({"type":"__control","event":"welcome","pusher_online":true,"screens":2})", line, full});
    // The take-over replays the FULL_SYNC, then the cached line; then the FULL_SYNC is forwarded.
    std::vector<std::string> shown;
    // Events of other kinds are skipped but still searched for the secret, so the loop ends on the
    // third forwarded relay message, not the third frame.
    while (shown.size() < 3) {
        auto m = page.read(10s);
        ASSERT_TRUE(m) << s.log();
        // The message is cut out of the raw text, because parsing it here could lose the digits
        // under test. The marker is 7 characters long, hence at + 7; the cut stops before the
        // brace that closes the enclosing object, so the message keeps its own closing brace.
        auto at = m->find(",\"msg\":");
        if (m->find("\"kind\":\"remote\"") != std::string::npos && at != std::string::npos)
            shown.push_back(m->substr(at + 7, m->rfind("},\"ts\"") - at - 7));
        EXPECT_EQ(m->find(secret), std::string::npos) << "the secret never reaches a page";
    }
    EXPECT_EQ(shown, (std::vector<std::string>{full, shown_line, full}));

    json st = status(s.port());
    EXPECT_EQ(st["code"], code);
    EXPECT_EQ(st["active"], true);
    // The count comes from the relay's welcome message, which said 2, although this test opened a
    // single screen.
    EXPECT_EQ(st["screens"], 2);
    EXPECT_EQ(st.dump().find(secret), std::string::npos);
    EXPECT_EQ(http_get(s.port(), "/api/config").body.find(secret), std::string::npos);
    EXPECT_EQ(s.log().find(secret), std::string::npos) << "nor a log line";
}

TEST(Relay, SecretNeverReturnsThroughTheRelaysTexts) {
    fake_relay relay;
    service_options o;
    o.config = relay_config(relay.base_url());
    service s(o);
    ASSERT_TRUE(wait_for([&] { return relay.open_screens() == 1; })) << s.log();
    const std::string secret = relay.last_secret();
    // An empty secret would be found at position 0 of any text, and every search below would then
    // fail for the wrong reason.
    ASSERT_FALSE(secret.empty());
    ws_client page(s.port(), "/api/monitor");
    ASSERT_TRUE(page.read_json()); // the snapshot

    // The relay echoes the secret in its own texts: plain, JSON-escaped, in a URL, inside a
    // chunked payload.
    char first[8];
    std::snprintf(first, sizeof first, "\\u%04x", static_cast<unsigned char>(secret[0]));
    const std::string escaped = first + secret.substr(1);
    relay.send_all({R"({"type":"__control","event":"welcome","pusher_online":true,)"
                    R"("capabilities":{"echo":")" +
                        secret + R"("}})",
                    R"({"type":"__control","event":"error","detail":"busy )" + escaped + R"("})"});
    // The secret is cut out and the words around it stay, so "busy " keeps its trailing space. The
    // error was sent after the welcome, so the capabilities can be checked right after this wait.
    ASSERT_TRUE(wait_for([&] { return status(s.port())["error"] == "busy "; })) << s.log();
    EXPECT_EQ(status(s.port())["relay_caps"], (json{{"echo", ""}}));

    // In the chunked transfer the secret may be divided between pieces, so it has to be removed
    // from the joined text and not merely from single frames.
    const std::string payload =
        R"({"type":"FULL_SYNC","fullLyrics":["x"],"note":"chunked )" + secret + R"("})";
    std::vector<std::string> sent{R"({"type":"FULL_SYNC","fullLyrics":["a"],"t":")" + secret +
                                      R"("})",
                                  R"({"type":"LYRICS","u":"wss://h/?secret=)" + secret + R"("})"};
    for (auto& m : chunked_transfer("t1", payload, 16))
        sent.push_back(m);
    relay.send_all(sent);
    bool chunked_seen = false;
    // The chunked message was queued last, so reading up to it also checks the two plain messages
    // sent before it.
    while (!chunked_seen) {
        auto m = page.read(10s);
        ASSERT_TRUE(m) << s.log();
        EXPECT_EQ(m->find(secret), std::string::npos) << *m;
        // The space before the closing quote is where the secret stood. The marker therefore
        // matches only if the secret was removed and the rest of the note was kept.
        chunked_seen = m->find(R"("note":"chunked ")") != std::string::npos;
    }

    relay.send(R"({"type":"__control","event":"code_revoked","reason":"gone )" + secret + R"("})");
    // The revocation reason is written to the log, a second way out for the relay's text; the
    // bracket must close directly after "gone ".
    ASSERT_TRUE(s.wait_log("配对码失效（gone ）")) << s.log();
    EXPECT_EQ(status(s.port()).dump().find(secret), std::string::npos);
    EXPECT_EQ(s.log().find(secret), std::string::npos) << s.log();
}

TEST(Relay, PairIsNeverCarriedToAnotherRelay) {
    fake_relay first, second;
    // A fixed answer makes the second pair known in advance, so the exact screen target can be
    // compared below.
    second.queue_claim_answer({200, R"({"code":"200002","secret":"second-pair"})"});
    service_options o;
    o.config = relay_config(first.base_url());
    service s(o);
    ASSERT_TRUE(wait_for([&] { return first.open_screens() == 1; })) << s.log();
    const std::string secret = first.last_secret();

    // One page request names another relay, and claims the pair came from it; a refresh
    // follows at once.
    auto put = http_json(
        s.port(), "PUT", "/api/config",
        {{"data",
          {{"remote", {{"server_url", second.base_url()}, {"pair_base", second.base_url()}}}}}});
    ASSERT_EQ(put.status, 200) << put.body;
    // There is no wait between the two requests: the refresh arrives while the change of relay may
    // still be under way, which is when the old pair could be sent to the new address.
    EXPECT_EQ(http_call(s.port(), "POST", "/api/remote/refresh_code").status, 200);

    // The owner claims a pair of the other relay; its own goes nowhere.
    ASSERT_TRUE(wait_for([&] { return second.open_screens() == 1; })) << s.log();
    EXPECT_EQ(second.screen_targets().back(),
              "/remoteservice/ws/screen?code=200002&secret=second-pair");
    // Both target and body are searched, since a secret can travel in the query string as well as
    // in a JSON body.
    for (const auto& r : second.requests())
        EXPECT_EQ((r.target + r.body).find(secret), std::string::npos) << r.target << r.body;
    for (const auto& r : first.requests())
        EXPECT_NE(r.target, "/remoteservice/api/pairing-code/refresh");
    EXPECT_EQ(status(s.port())["code"], "200002");
}

// Which relay issued the stored pair is the service's own record. A page may write any key
// and have the service restarted; the secret still goes to no relay but its issuer.
TEST(Relay, PagesAndRestartsNeverRebindTheStoredPair) {
    const std::string secret = "issued-by-first";
    struct row {
        const char* what;
        json stored;
        const char* method;
        std::string target;
        json body;
    };
    // The rows for one pair of relays: the issuer and the one a page names.
    auto rows_for = [&](const std::string& first, const std::string& second) {
        // The client starts switched off, so the page's write is handled and stored before any
        // relay is contacted.
        const json paired = {{"enabled", false}, {"server_url", first}, {"code", "111111"},
                             {"secret", secret}, {"role", "owner"},     {"pair_base", first}};
        // Without pair_base the service has to work out the issuer itself, and must do so before
        // the new server_url takes effect.
        json legacy = paired;
        legacy.erase("pair_base");
        // The section as a page might send it back: the secret is left out and the issuer is
        // swapped. The stored secret must survive this, as checked after the write.
        json section = paired;
        section.erase("secret");
        section["pair_base"] = second;
        return std::vector<row>{
            {"PUT of pair_base",
             paired,
             "PUT",
             "/api/config",
             {{"data", {{"remote", {{"pair_base", second}}}}}}},
            {"POST of remote.pair_base",
             paired,
             "POST",
             "/api/config/remote.pair_base",
             {{"value", second}}},
            {"POST below remote.pair_base",
             paired,
             "POST",
             "/api/config/remote.pair_base.x",
             {{"value", second}}},
            {"POST of the section", paired, "POST", "/api/config/remote", {{"value", section}}},
            // Stored before the issuer was recorded: bound to the relay in force at first sight.
            {"server_url of a legacy pair",
             legacy,
             "PUT",
             "/api/config",
             {{"data", {{"remote", {{"server_url", second}}}}}}},
        };
    };
    // Only the number of rows is needed here, so empty addresses will do; the real ones exist once
    // a pair of relays has been started.
    const std::size_t count = rows_for("", "").size();
    for (std::size_t i = 0; i < count; ++i) {
        // New relays for each row keep the request logs apart, so a leak is reported under the row
        // that caused it.
        fake_relay first, second;
        const row r = rows_for(first.base_url(), second.base_url())[i];
        SCOPED_TRACE(r.what);
        service_options o;
        o.config = quiet_config();
        (*o.config)["remote"] = r.stored;
        auto s = std::make_unique<service>(o);
        const fs::path file = s->dir() / "config.json";
        // Reads the file again on every call, because the service may save it some time after it
        // has answered the request.
        auto stored = [&] { return json::parse(read_file(file))["remote"]; };
        auto w = http_json(s->port(), r.method, r.target, r.body);
        // The write is answered with 200 even where it names pair_base; the test of its effect is
        // the stored value, which must still be the first relay.
        ASSERT_EQ(w.status, 200) << w.body;
        EXPECT_TRUE(wait_for([&] { return stored()["pair_base"] == first.base_url(); }))
            << stored().dump();
        EXPECT_EQ(stored()["secret"], secret);

        // The restart, then the page names the second relay and switches the client on.
        s->send_signal(SIGTERM);
        // The file is read after the process has ended, so it holds whatever the service saved on
        // its way out.
        ASSERT_TRUE(s->wait_exit());
        o.config = json::parse(read_file(file));
        s = std::make_unique<service>(o);
        auto on = http_json(
            s->port(), "PUT", "/api/config",
            {{"data", {{"remote", {{"server_url", second.base_url()}, {"enabled", true}}}}}});
        ASSERT_EQ(on.status, 200) << on.body;
        // Contact with the second relay must have happened before its requests are searched;
        // otherwise an empty log would pass.
        ASSERT_TRUE(wait_for([&] { return second.handshakes() == 1; })) << s->log();
        for (const auto& req : second.requests())
            EXPECT_EQ((req.target + req.body).find(secret), std::string::npos) << req.target;
        // With the client off before the restart and pointed at the second relay after it, the
        // issuer itself is not contacted at all.
        EXPECT_TRUE(first.requests().empty());
    }
}

// Every form a relay text may give the secret in: repeated members whose last one is clean,
// at the top and nested, whole and chunked; percent-encoded in any case of hex digits.
TEST(Relay, SecretNeverPassesTheScrubInRepeatedMembersOrLowerCaseHex) {
    fake_relay relay;
    // The characters +, / and = must be percent-encoded in a URL, so this secret has an encoded
    // form, k%2B%2F%3D9, that differs from its plain one.
    const std::string secret = "k+/=9";
    relay.queue_claim_answer({200, R"({"code":"100001","secret":")" + secret + R"("})"});
    service_options o;
    o.config = relay_config(relay.base_url());
    service s(o);
    ASSERT_TRUE(wait_for([&] { return relay.open_screens() == 1; })) << s.log();
    ASSERT_EQ(relay.screen_targets().at(0),
              "/remoteservice/ws/screen?code=100001&secret=k%2B%2F%3D9");
    // Lower-casing the text first lets one search cover every mix of hex case: k%2B%2f%3D9 and
    // k%2b%2F%3d9 both become k%2b%2f%3d9. The plain search still works because the secret has no
    // capitals.
    auto holds_secret = [&](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        return text.find(secret) != std::string::npos ||
               text.find("k%2b%2f%3d9") != std::string::npos;
    };
    ws_client page(s.port(), "/api/monitor");
    ASSERT_TRUE(page.read_json()); // the snapshot

    // A parser that keeps the last of two equal keys sees just "la", while the raw text still
    // carries the secret in the first. Forwarding the received text after checking the parsed
    // value would therefore leak it.
    std::vector<std::string> sent{
        R"({"type":"__control","event":"welcome","pusher_online":true})",
        R"({"type":"FULL_SYNC","fullLyrics":["a"],"text":")" + secret + R"(","text":"la"})",
        R"({"type":"LYRICS","line":{"text":")" + secret + R"(","text":"la"}})",
        R"({"type":"PLAYBACK_STATE","u":"?secret=k%2b%2f%3d9","v":"k%2B%2f%3D9"})",
        R"({"type":"__control","event":"error","detail":"busy k%2b%2F%3d9"})"};
    for (auto& m : chunked_transfer("t1",
                                    R"({"type":"FULL_SYNC","fullLyrics":["b"],"note":")" + secret +
                                        R"(","note":"chunked"})",
                                    16))
        sent.push_back(m);
    // An end marker without any secret: once the page shows it, the messages queued before it have
    // been dealt with.
    sent.push_back(R"({"type":"LYRICS","last":1})");
    relay.send_all(sent);
    bool last_seen = false;
    while (!last_seen) {
        auto m = page.read(10s);
        ASSERT_TRUE(m) << s.log();
        EXPECT_FALSE(holds_secret(*m)) << *m;
        last_seen = m->find(R"("msg":{"type":"LYRICS","last":1})") != std::string::npos;
    }
    EXPECT_EQ(status(s.port())["error"], "busy ");

    // A page that comes later finds the same events in its snapshot.
    ws_client later(s.port(), "/api/monitor");
    auto snapshot = later.read(10s);
    ASSERT_TRUE(snapshot);
    // Shows that the snapshot really contains the earlier events; without this, an empty snapshot
    // would pass the search for the secret.
    EXPECT_NE(snapshot->find(R"("note":"chunked")"), std::string::npos) << *snapshot;
    EXPECT_FALSE(holds_secret(*snapshot)) << *snapshot;
    EXPECT_FALSE(holds_secret(http_get(s.port(), "/api/remote/status").body));
    EXPECT_FALSE(holds_secret(s.log())) << s.log();
}

TEST(Relay, TlsCertificateForAnotherHostIsRefused) {
    // A certificate without an IP entry, reached by address; then one trusted for an address.
    tls_setup by_name({.dns = {"localhost"}, .ips = {}});
    service s(by_name.options("127.0.0.1"));
    ASSERT_TRUE(wait_for([&] {
        // rfind with position 0 tests for a prefix, so the reason that follows the colon may vary.
        return status(s.port())["error"].get<std::string>().rfind("云端连接断开：", 0) == 0;
    })) << s.log();
    // Together with the connection count below, this shows that the client reached the relay and
    // gave up before a handshake was completed.
    EXPECT_EQ(by_name.relay->handshakes(), 0);
    EXPECT_GE(by_name.relay->tcp_connections(), 1) << "the claim was tried, over TLS as well";

    tls_setup by_address({.dns = {}, .ips = {"127.0.0.1"}});
    service ok(by_address.options("127.0.0.1"));
    EXPECT_TRUE(wait_for([&] { return by_address.relay->open_screens() == 1; })) << ok.log();
    // The relay counts the link open once it has answered the upgrade, a moment before the
    // service has read that answer.
    EXPECT_TRUE(wait_for([&] { return status(ok.port())["screen_online"] == true; })) << ok.log();
    EXPECT_EQ(by_address.relay->handshakes(), 1) << "the echoes of the claim's writes wake nobody";
}

TEST(Relay, HttpApiJoinsRefreshesAndCreatesCodes) {
    fake_relay relay;
    service_options o;
    o.config = relay_config(relay.base_url(), {{"enabled", true}});
    service s(o);
    ASSERT_TRUE(wait_for([&] { return relay.open_screens() == 1; })) << s.log();

    auto post = [&](const std::string& path, const std::string& body) {
        return http_call(s.port(), "POST", path, body, {{"Content-Type", "application/json"}});
    };
    // One digit short, one too many, a letter inside, and empty: each gets the same message for
    // the user.
    for (const char* bad : {R"({"code":"12345"})", R"({"code":"1234567"})", R"({"code":"12a456"})",
                            R"({"code":""})"}) {
        auto r = post("/api/remote/join", bad);
        EXPECT_EQ(r.status, 422) << bad;
        EXPECT_EQ(r.json_body()["detail"], "请输入 6 位数字配对码") << bad;
    }
    // A number instead of a string fails on its type, so detail is a list here and not the single
    // sentence of the cases above.
    auto typed_number = post("/api/remote/join", R"({"code":123456})");
    EXPECT_EQ(typed_number.status, 422);
    EXPECT_TRUE(typed_number.json_body()["detail"].is_array()) << "the model's own refusal";
    EXPECT_EQ(status(s.port())["role"], "owner") << "refusals change nothing";

    // Full-width digits and surrounding spaces are accepted and stored as the plain 123456.
    auto joined = post("/api/remote/join", R"({"code":" １２３４５６ "})");
    ASSERT_EQ(joined.status, 200) << joined.body;
    EXPECT_EQ(joined.json_body()["role"], "viewer");
    EXPECT_EQ(joined.json_body()["code"], "123456");
    EXPECT_EQ(joined.json_body()["screens"], 0);
    // A viewer connects with the code alone; the target has no secret, unlike the owner's. The
    // check for an empty list protects back().
    ASSERT_TRUE(wait_for([&] {
        auto t = relay.screen_targets();
        return !t.empty() && t.back() == "/remoteservice/ws/screen?code=123456";
    })) << s.log();

    auto refused = post("/api/remote/refresh_code", "");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.json_body()["detail"], "副屏不能更新配对码，请在主屏操作");
    // The refusal is also kept as the current error, so it shows in the status and not just in the
    // answer to this request.
    EXPECT_EQ(status(s.port())["error"], "副屏不能更新配对码，请在主屏操作");

    // Counted before the call, so that a growing number proves the new code was claimed from the
    // relay.
    const int claims_before = static_cast<int>(relay.requests().size());
    auto created = post("/api/remote/create_code", "");
    ASSERT_EQ(created.status, 200);
    EXPECT_EQ(created.json_body()["role"], "owner");
    // The answer comes before the claim has finished, so the code is still empty; the wait below
    // picks it up from the status.
    EXPECT_EQ(created.json_body()["code"], "");
    EXPECT_EQ(created.json_body()["has_full_sync"], false);
    ASSERT_TRUE(wait_for([&] { return status(s.port())["code"] == relay.last_code(); }));
    EXPECT_GT(static_cast<int>(relay.requests().size()), claims_before);

    const std::string old_code = relay.last_code();
    auto refreshed = post("/api/remote/refresh_code", "");
    ASSERT_EQ(refreshed.status, 200);
    EXPECT_EQ(refreshed.json_body()["code"], old_code) << "the new code comes later";
    // Both conditions are needed: equality with the relay's code alone could hold before the
    // refresh has happened, while both sides still have the old one.
    EXPECT_TRUE(wait_for([&] {
        auto c = status(s.port())["code"];
        return c != old_code && c == relay.last_code();
    })) << s.log();
}

} // namespace
} // namespace qd::test
