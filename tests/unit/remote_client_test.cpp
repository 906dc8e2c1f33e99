// The relay client as a component, against the fake relay over loopback, with short timings:
// take-over and replay, the probes, chunked transfers, refusals and back-off, drops and stalls,
// pairing requests.
#include <remote_lyrics.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fakes/fake_lyric_service.hpp>
#include <fakes/fake_relay.hpp>
#include <support/loop.hpp>
#include <support/parts.hpp>
#include <support/service.hpp>
#include <util/json.hpp>

namespace qd::remote_lyrics {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::wait_for;

options fast() {
    options o;
    o.reconnect_min = 100ms;
    o.reconnect_max = 800ms;
    o.transfer_ttl = 300ms;
    o.http_timeout = 2s;
    o.open_timeout = 2s;
    o.ping_interval = 100ms;
    o.ping_timeout = 200ms;
    o.close_timeout = 300ms;
    return o;
}

// The receivers' seat ahead of the relay. One that cannot answer (`fails`: gone) holds nothing.
struct stub_receivers : app::screen_source {
    std::atomic<bool> active{false}, fails{false};
    bool claims_screen() const override { return !fails && active; }
    void take_verdict(bool, bool) override {}
};

struct stub_manual : app::manual_source {
    std::atomic<bool> on{false}, fails{false};
    bool active() const override { return !fails && on; }
};

// One relay client on a loop thread of its own, its configuration changes fed back to it the
// way the service's watcher does, and every "remote" event it publishes kept for the test.
class harness {
public:
    explicit harness(json remote, options opts = fast(),
                     test::fake_relay_options relay_options = {})
        : relay(relay_options) {
        json cfg = test::quiet_config();
        cfg["remote"] = {{"enabled", true}, {"server_url", relay.base_url()}};
        for (auto& [k, v] : remote.items())
            cfg["remote"][k] = v;
        test::write_file(dir.path() / "config.json", cfg.dump(2));
        parts = std::make_unique<test::parts>(dir.path() / "config.json");
        parts->bus.attach_loop(parts->loop);
        parts->screen.join(manual);
        parts->screen.join(app::seat::serial, receivers);
        relay_client = std::make_unique<client>(parts->ctx, opts);
        runner = std::make_unique<test::loop_runner>(parts->loop, &parts->tasks);
        asio::co_spawn(parts->loop, watch(), asio::detached);
        asio::post(parts->loop, [this] { relay_client->on_start(); });
        runner->start_thread();
    }

    ~harness() {
        asio::co_spawn(parts->loop, shut(), asio::use_future).get();
        asio::post(parts->loop, [this] {
            watching = false;
            if (queue)
                queue->close();
        });
        // Once finished, the client leaves nothing behind on the loop.
        runner->finish();
        parts->bus.detach_loop();
    }

    client& c() { return *relay_client; }

    // Runs a coroutine on the loop and waits for its result.
    template <class F> auto on_loop(F f) {
        return asio::co_spawn(parts->loop, f(), asio::use_future).get();
    }
    // Runs f on the loop, the client's owner, and waits for its result.
    template <class F> auto run(F f) -> decltype(f()) { return runner->on_loop(std::move(f)); }

    json state() {
        return run([this] { return relay_client->get_state(); });
    }
    json config() { return parts->store.load()["remote"]; }
    // A settings change as the page makes it (any thread).
    void set_config(const std::string& dotted, json value) {
        parts->store.set_path(dotted, std::move(value));
    }
    std::vector<json> events() {
        std::lock_guard lk(mu);
        return seen;
    }
    std::size_t event_count() {
        std::lock_guard lk(mu);
        return seen.size();
    }
    // The events after the first `from`.
    std::vector<json> events_from(std::size_t from) {
        auto all = events();
        return std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    }
    bool wait_state(const std::function<bool(const json&)>& pred,
                    std::chrono::milliseconds t = 5s) {
        return wait_for([&] { return pred(state()); }, t);
    }
    bool wait_connected(int handshakes = 1) {
        return wait_for([&] {
            return relay.handshakes() >= handshakes && relay.open_screens() == 1 &&
                   state()["screen_online"] == true;
        });
    }

    test::temp_dir dir;
    test::fake_relay relay;
    stub_receivers receivers;
    stub_manual manual;

private:
    asio::awaitable<void> shut() {
        co_await relay_client->on_stop();
        co_await relay_client->on_finish();
    }

    asio::awaitable<void> watch() {
        queue = parts->bus.subscribe();
        while (watching) {
            auto e = co_await queue->next();
            if (!e)
                break;
            if (events::is(*e, events::kind::remote)) {
                std::lock_guard lk(mu);
                seen.push_back((*e)["state"]);
            } else if (events::is(*e, events::kind::config_changed)) {
                co_await relay_client->on_config((*e)["config"]);
            }
        }
        parts->bus.unsubscribe(queue);
    }

    std::unique_ptr<test::parts> parts;
    std::unique_ptr<client> relay_client;
    std::unique_ptr<test::loop_runner> runner;
    events::queue_ptr queue;
    bool watching = true;
    std::mutex mu;
    std::vector<json> seen;
};

std::string msg_text(const json& state) {
    if (!state.contains("msg"))
        return "";
    auto raw = util::raw_text(state["msg"]);
    return raw ? std::string(*raw) : std::string("(not raw)");
}

const json viewer = {{"role", "viewer"}, {"code", "123456"}};
const std::string WELCOME = R"({"type":"__control","event":"welcome","pusher_online":true})";

TEST(RelayClient, TakeOverReplaysTheLatestOfEachTypeThenForwards) {
    harness h(viewer);
    ASSERT_TRUE(h.wait_connected());
    EXPECT_EQ(h.relay.screen_targets().at(0), "/remoteservice/ws/screen?code=123456");
    ASSERT_TRUE(wait_for([&] { return !h.relay.received().empty(); }));
    EXPECT_EQ(json::parse(h.relay.received()[0])["type"], "CAPABILITIES");

    h.relay.send_all({WELCOME, R"({"type":"PLAYBACK_STATE","n":1})",
                      R"({"type":"PLAYBACK_STATE","n":2})", R"({"type":"SONG_MOOD","m":"x"})",
                      R"({"type":"LYRICS","big":18446744073709551617})",
                      R"({"type":"VIDEO_INFO"})"});
    // The record turns before its event reaches the bus: the count starts after that event.
    ASSERT_TRUE(wait_for([&] {
        auto seen = h.events();
        return !seen.empty() && seen.back()["pusher_online"] == true;
    }));
    const std::size_t before = h.event_count();
    const std::string full = R"({"type":"FULL_SYNC","fullLyrics":["a"], "rev": 1.50})";
    const std::string shown_full = R"({"type":"FULL_SYNC","fullLyrics":["a"],"rev":1.5})";
    h.relay.send(full);
    ASSERT_TRUE(wait_for([&] { return h.event_count() >= before + 5; }));
    auto shown = h.events_from(before);
    std::vector<std::string> msgs;
    for (auto& s : shown) {
        EXPECT_EQ(s["active"], true);
        msgs.push_back(msg_text(s));
    }
    EXPECT_EQ(msgs, (std::vector<std::string>{shown_full, R"({"type":"PLAYBACK_STATE","n":2})",
                                              R"({"type":"LYRICS","big":18446744073709551617})",
                                              R"({"type":"SONG_MOOD","m":"x"})", shown_full}));

    // Further messages are forwarded while the relay holds the screen, VIDEO_INFO never.
    h.relay.send_all({R"({"type":"VIDEO_INFO"})", R"({"type":"LYRICS","i":2})"});
    ASSERT_TRUE(wait_for([&] { return h.event_count() >= before + 6; }));
    EXPECT_EQ(msg_text(h.events().back()), R"({"type":"LYRICS","i":2})");

    // The pusher leaves: the state first (still active), then the yield; the cache is gone.
    const std::size_t at_offline = h.event_count();
    h.relay.send(R"({"type":"__control","event":"pusher_offline"})");
    ASSERT_TRUE(wait_for([&] { return h.event_count() >= at_offline + 2; }));
    auto after = h.events_from(at_offline);
    EXPECT_EQ(after[0]["pusher_online"], false);
    EXPECT_EQ(after[0]["active"], true);
    EXPECT_EQ(after[1]["active"], false);
    EXPECT_FALSE(after[1].contains("msg"));
    EXPECT_EQ(h.state()["has_full_sync"], false);
}

TEST(RelayClient, ManualLyricsAndReceiversHoldTheScreenBack) {
    harness h(viewer);
    ASSERT_TRUE(h.wait_connected());
    h.manual.on = true;
    h.relay.send_all({WELCOME, R"({"type":"FULL_SYNC","fullLyrics":[]})"});
    ASSERT_TRUE(h.wait_state([](const json& s) { return s["has_full_sync"] == true; }));
    EXPECT_EQ(h.state()["active"], false);

    // A failing probe counts as not holding the screen.
    // A source that cannot answer counts as not holding the screen.
    h.manual.fails = true;
    h.run([&] { h.c().evaluate(); });
    EXPECT_EQ(h.state()["active"], true);
    h.receivers.active = true;
    h.run([&] { h.c().evaluate(); });
    EXPECT_EQ(h.state()["active"], false);
    h.receivers.fails = true;
    h.run([&] { h.c().evaluate(); });
    EXPECT_EQ(h.state()["active"], true);
}

TEST(RelayClient, ChunkedTransfersAreAcknowledgedAndChecked) {
    harness h(viewer);
    ASSERT_TRUE(h.wait_connected());
    h.relay.send(WELCOME);
    const std::string payload =
        R"({"type":"FULL_SYNC","fullLyrics":["第一行","第二行","第三行"],"songInstanceId":"s1","n":18446744073709551617})";
    auto good = test::chunked_transfer("t1", payload, 16, R"("songInstanceId":"s1")");
    // Reordered and duplicated chunks, the commit before the last chunk.
    std::vector<std::string> sent{good[0], good[2], good[1], good[2]};
    sent.push_back(good.back());
    for (std::size_t i = 3; i + 1 < good.size(); ++i)
        sent.push_back(good[i]);
    h.relay.send_all(sent);
    ASSERT_TRUE(h.wait_state([](const json& s) { return s["active"] == true; }));
    // The record turns active before the take-over's replay reaches the bus.
    auto last_text = [&] {
        auto seen = h.events();
        return seen.empty() ? std::string() : msg_text(seen.back());
    };
    EXPECT_TRUE(wait_for([&] { return last_text() == payload; }))
        << "the reassembled payload, as read: " << last_text();

    // A corrupted chunk, a transfer too large (its size written with all its digits), and one
    // whose sizes have more digits than a double holds.
    auto bad = test::chunked_transfer("t2", payload, 64);
    json chunk = json::parse(bad[1]);
    chunk["data"] = "!!!!";
    const std::string past_double(309, '9');
    h.relay.send_all(
        {bad[0], chunk.dump(),
         R"({"type":"SYNC_BEGIN","transferId":"t3","payloadBytes":18446744073709551617,"chunkCount":1,"chunkBytes":18446744073709551617})",
         R"({"type":"SYNC_BEGIN","transferId":"t6","payloadBytes":)" + past_double +
             R"(,"chunkCount":)" + past_double + R"(,"chunkBytes":)" + past_double + "}"});
    auto find = [&](const std::string& needle) {
        for (auto& r : h.relay.received())
            if (r.find(needle) != std::string::npos)
                return r;
        return std::string();
    };
    ASSERT_TRUE(wait_for([&] { return !find("SCHEMA_INVALID").empty(); }));
    EXPECT_NE(find(R"("complete":true)").find(R"("transferId":"t1")"), std::string::npos);
    EXPECT_EQ(json::parse(find("CHUNK_INVALID"))["detail"], "chunk[0] base64 非法");
    EXPECT_EQ(json::parse(find("RESOURCE_LIMIT"))["detail"],
              "payloadBytes=18446744073709551617 > 8388608");
    const json schema = json::parse(find("SCHEMA_INVALID"));
    EXPECT_EQ(schema["transferId"], "t6") << schema.dump();
    EXPECT_EQ(schema["detail"], "BEGIN 字段不自洽");

    // An earlier song instance is turned away; a transfer that stops expires.
    const std::size_t before = h.event_count();
    // A chunked FULL_SYNC of an earlier song instance is acknowledged as complete all the same
    // (the relay relies on it), then turned away.
    std::vector<std::string> later{R"({"type":"FULL_SYNC","fullLyrics":[],"songInstanceId":"s2"})",
                                   R"({"type":"FULL_SYNC","fullLyrics":[],"songInstanceId":"s1"})"};
    for (auto& m : test::chunked_transfer("t5", payload, 64))
        later.push_back(m);
    later.push_back(test::chunked_transfer("t4", payload, 16)[0]);
    later.push_back(R"({"type":"LYRICS"})");
    h.relay.send_all(later);
    ASSERT_TRUE(wait_for([&] { return !find("TTL_EXPIRED").empty(); }));
    bool t5_complete = false;
    for (auto& r : h.relay.received())
        t5_complete |= r.find(R"("transferId":"t5")") != std::string::npos &&
                       r.find(R"("complete":true)") != std::string::npos;
    EXPECT_TRUE(t5_complete) << "the stale transfer is acknowledged whole";
    std::vector<std::string> msgs;
    for (auto& s : h.events_from(before))
        msgs.push_back(msg_text(s));
    EXPECT_EQ(msgs, (std::vector<std::string>{
                        R"({"type":"FULL_SYNC","fullLyrics":[],"songInstanceId":"s2"})",
                        R"({"type":"LYRICS"})"}));
}

TEST(RelayClient, MessagesPastTheAnnouncedSizeEndTheLink) {
    harness h(viewer);
    ASSERT_TRUE(h.wait_connected());
    h.relay.send_all({WELCOME, R"({"type":"FULL_SYNC","fullLyrics":[]})"});
    ASSERT_TRUE(h.wait_state([](const json& s) { return s["active"] == true; }));
    auto sized = [](std::size_t n) {
        const std::string head = R"({"type":"LYRICS","pad":")", tail = R"("})";
        return head + std::string(n - head.size() - tail.size(), 'x') + tail;
    };
    auto shown = [&](const std::string& text) {
        for (auto& e : h.events())
            if (msg_text(e) == text)
                return true;
        return false;
    };
    auto dropped = [&] {
        for (auto& e : h.events())
            if (e["error"].get<std::string>().rfind("云端连接断开：", 0) == 0)
                return e["error"].get<std::string>();
        return std::string();
    };
    const std::string largest = sized(MAX_MESSAGE_BYTES), larger = sized(MAX_MESSAGE_BYTES + 1);
    h.relay.send_all({largest, larger, R"({"type":"LYRICS","after":1})"});
    ASSERT_TRUE(wait_for([&] { return !dropped().empty(); }));
    EXPECT_TRUE(shown(largest)) << "the size the relay was told is taken";
    EXPECT_FALSE(shown(larger));
    EXPECT_FALSE(shown(R"({"type":"LYRICS","after":1})")) << "the link ended with it";
    EXPECT_NE(dropped().find("limit"), std::string::npos) << dropped();
    ASSERT_TRUE(h.wait_connected(2)) << "a new link follows";
}

TEST(RelayClient, StoredPairGoesOnlyToTheRelayThatIssuedIt) {
    // A pair stored before the relay base was recorded beside it keeps working, bound to the
    // relay in force.
    harness h({{"code", "123123"}, {"secret", "legacy"}});
    ASSERT_TRUE(h.wait_connected());
    EXPECT_EQ(h.relay.screen_targets().at(0), "/remoteservice/ws/screen?code=123123&secret=legacy");
    EXPECT_TRUE(wait_for([&] { return h.config()["pair_base"] == h.relay.base_url(); }));

    // Another relay named: the pair is not sent there, not even by a refresh asked at once.
    test::fake_relay other;
    other.queue_claim_answer({200, R"({"code":"200002","secret":"other-pair"})"});
    h.set_config("remote.server_url", other.base_url() + "/");
    const bool asked = h.on_loop([&] { return h.c().request_refresh_code(); });
    EXPECT_TRUE(asked);
    ASSERT_TRUE(wait_for([&] { return other.open_screens() == 1; }));
    EXPECT_EQ(other.screen_targets().back(),
              "/remoteservice/ws/screen?code=200002&secret=other-pair");
    for (const auto& r : other.requests())
        EXPECT_EQ((r.target + r.body).find("legacy"), std::string::npos) << r.target << r.body;
    EXPECT_EQ(h.config()["pair_base"], other.base_url());
    EXPECT_EQ(h.state()["code"], "200002");

    // Named back, the first relay gets a claim, not the other relay's pair.
    h.set_config("remote.server_url", h.relay.base_url());
    ASSERT_TRUE(h.wait_connected(2));
    for (const auto& r : h.relay.requests()) {
        EXPECT_EQ((r.target + r.body).find("other-pair"), std::string::npos) << r.target;
        EXPECT_NE(r.target, "/remoteservice/api/pairing-code/refresh");
    }
    EXPECT_EQ(h.config()["secret"], h.relay.last_secret());
}

TEST(RelayClient, PairRecordedForAnotherRelayIsClaimedAnew) {
    harness h({{"code", "123123"}, {"secret", "elsewhere"}, {"pair_base", "http://127.0.0.1:1"}});
    ASSERT_TRUE(h.wait_connected());
    for (const auto& r : h.relay.requests())
        EXPECT_EQ(r.target.find("elsewhere"), std::string::npos) << r.target;
    EXPECT_EQ(h.config()["secret"], h.relay.last_secret());
    EXPECT_EQ(h.config()["pair_base"], h.relay.base_url());
}

TEST(RelayClient, RefusedOwnerBacksOffBetweenClaims) {
    harness h(json::object());
    h.relay.refuse_screens(403);
    auto claims = [&] {
        std::vector<test::relay_request> out;
        for (auto& r : h.relay.requests())
            if (r.target == "/remoteservice/api/pairing-code")
                out.push_back(r);
        return out;
    };
    ASSERT_TRUE(wait_for([&] { return claims().size() >= 4; }, 10s));
    // The refused pair is dropped from the file as well (between a claim's writes and the next
    // refusal the file holds the new pair).
    ASSERT_TRUE(wait_for([&] {
        const json s = h.state();
        return s["error"] == "配对码已失效，正在重新申领…" && s["code"] == "" &&
               h.config()["secret"] == "";
    }));
    // Each claim follows a refusal; the echoes of the client's own writes do not cut the waits:
    // 100, 200, 400 ms.
    auto c = claims();
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_GE(c[i].at - c[i - 1].at, fast().reconnect_min * (1 << (i - 1)) - 20ms) << i;
}

TEST(RelayClient, ViewerRefusedLosesItsCodeAndWaits) {
    harness h(viewer);
    h.relay.revoke("123456");
    ASSERT_TRUE(h.wait_state([](const json& s) {
        return s["error"] == "配对码已失效（主屏可能已更新配对码），请重新输入";
    }));
    EXPECT_EQ(h.state()["code"], "");
    EXPECT_EQ(h.config()["code"], "");
    EXPECT_EQ(h.config()["role"], "viewer");
    auto [ok, message] = h.on_loop([&] { return h.c().join_code(" 654321 "); });
    EXPECT_TRUE(ok);
    ASSERT_TRUE(h.wait_connected());
    EXPECT_EQ(h.relay.screen_targets().back(), "/remoteservice/ws/screen?code=654321");
}

TEST(RelayClient, LinksThatDropOrStallAreReplacedAndKeepTheLyrics) {
    harness h(viewer);
    ASSERT_TRUE(h.wait_connected());
    h.relay.send_all({WELCOME, R"({"type":"FULL_SYNC","fullLyrics":[]})"});
    ASSERT_TRUE(h.wait_state([](const json& s) { return s["active"] == true; }));

    h.relay.drop_screens();
    ASSERT_TRUE(h.wait_state([](const json& s) {
        return s["screen_online"] == false &&
               s["error"].get<std::string>().rfind("云端连接断开：", 0) == 0;
    }));
    EXPECT_EQ(h.state()["active"], false);
    EXPECT_EQ(h.state()["has_full_sync"], true) << "the cached lyrics survive a reconnection";
    ASSERT_TRUE(h.wait_connected(2));
    EXPECT_EQ(h.state()["error"], "");

    // Pings that go unanswered end the link. (The fake stops reading after the frame it is
    // reading: a BEGIN makes the client send one.)
    h.relay.stall_screens(true);
    h.relay.send(test::chunked_transfer("t", R"({"type":"FULL_SYNC","fullLyrics":[]})", 8)[0]);
    ASSERT_TRUE(h.wait_state([](const json& s) { return s["screen_online"] == false; }));
    h.relay.stall_screens(false);
    ASSERT_TRUE(h.wait_connected(3));

    // A changed setting reconnects at once, without an error.
    const int before = h.relay.handshakes();
    h.set_config("remote.server_url", h.relay.base_url() + "/");
    ASSERT_TRUE(h.wait_connected(before + 1));
    EXPECT_EQ(h.state()["error"], "");
}

TEST(RelayClient, EmptiedCacheTakesTheFullLyricsWithIt) {
    harness h(viewer);
    ASSERT_TRUE(h.wait_connected());
    h.relay.send_all({WELCOME, R"({"type":"FULL_SYNC","fullLyrics":[]})"});
    ASSERT_TRUE(h.wait_state([](const json& s) { return s["active"] == true; }));

    // A set text switches the relay on like true: "no" changes nothing.
    const int links = h.relay.handshakes();
    const std::size_t applied = h.event_count();
    h.set_config("remote.enabled", "no");
    ASSERT_TRUE(wait_for([&] { return h.event_count() > applied; })) << "configure publishes";
    EXPECT_EQ(h.state()["enabled"], true);
    EXPECT_EQ(h.state()["active"], true);
    EXPECT_EQ(h.relay.handshakes(), links) << "no reconnection";

    // Switched off: the cache is emptied, and the full lyrics count as gone with it.
    h.set_config("remote.enabled", "");
    EXPECT_TRUE(h.wait_state([](const json& s) {
        return s["enabled"] == false && s["screen_online"] == false && s["active"] == false &&
               s["has_full_sync"] == false;
    })) << h.state().dump();

    // On again with a pusher, but nothing to show until a FULL_SYNC comes.
    h.set_config("remote.enabled", true);
    ASSERT_TRUE(h.wait_connected(links + 1));
    h.relay.send_all({WELCOME, R"({"type":"LYRICS","i":1})"});
    ASSERT_TRUE(h.wait_state([](const json& s) { return s["pusher_online"] == true; }));
    EXPECT_EQ(h.state()["active"], false);
    const std::size_t before = h.event_count();
    h.relay.send(R"({"type":"FULL_SYNC","fullLyrics":["b"]})");
    ASSERT_TRUE(h.wait_state([](const json& s) { return s["active"] == true; }));
    ASSERT_TRUE(wait_for([&] { return h.event_count() >= before + 3; }));
    auto shown = h.events_from(before);
    EXPECT_EQ(msg_text(shown[0]), R"({"type":"FULL_SYNC","fullLyrics":["b"]})");
    EXPECT_EQ(msg_text(shown[1]), R"({"type":"LYRICS","i":1})");
    EXPECT_EQ(h.relay.handshakes(), links + 1) << "switched on, it connects once";

    // Joining another code empties the cache as well.
    auto [ok, message] = h.on_loop([&] { return h.c().join_code("654321"); });
    ASSERT_TRUE(ok) << message;
    EXPECT_EQ(h.state()["has_full_sync"], false);
}

TEST(RelayClient, OwnerClaimsOverTheLibcurlClientWithTheSecretEncoded) {
    // A secret with characters that mean something in a query: it must reach the relay intact.
    harness h(json::object());
    h.relay.queue_claim_answer({200, R"({"code":"100042","secret":"a b/c&d=e+f%"})"});
    ASSERT_TRUE(h.wait_connected());
    EXPECT_EQ(h.relay.screen_targets().at(0),
              "/remoteservice/ws/screen?code=100042&secret=a%20b%2Fc%26d%3De%2Bf%25");
    EXPECT_EQ(h.config()["secret"], "a b/c&d=e+f%");
    EXPECT_EQ(h.state()["code"], "100042");
    EXPECT_EQ(h.state().dump().find("a b/c"), std::string::npos);
    auto requests = h.relay.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "");

    // A refresh answered with anything but 200 drops the pair; the supervisor claims a new one.
    h.relay.queue_refresh_answer({201, R"({"code":"100043","secret":"s"})"});
    const bool asked = h.on_loop([&] { return h.c().request_refresh_code(); });
    EXPECT_TRUE(asked);
    ASSERT_TRUE(h.wait_state([&](const json& s) {
        return s["code"] == h.relay.last_code() && s["screen_online"] == true;
    }));
    EXPECT_NE(h.config()["code"], "100043");
    EXPECT_EQ(h.config()["secret"], h.relay.last_secret());
    bool refreshed = false;
    for (auto& r : h.relay.requests())
        if (r.target == "/remoteservice/api/pairing-code/refresh") {
            refreshed = true;
            EXPECT_EQ(r.body, R"({"code":"100042","secret":"a b/c&d=e+f%"})");
        }
    EXPECT_TRUE(refreshed);
}

// A pairing answer is read up to 64 KiB after decoding: one past it fails the claim like a
// relay out of reach, whatever pair it carries and however few bytes it took on the wire, and the
// client stops reading it there.
TEST(RelayClient, PairingAnswersPastTheirLimitFailTheClaim) {
    harness h(json{{"role", "viewer"}}); // no code: idle until it becomes the owner
    const std::string pair = R"({"code":"100077","secret":"too-large"})";
    const std::size_t endless = 64u << 20;
    const test::relay_answer answers[] = {
        {200, pair + std::string(128 * 1024, ' ')},
        {200, test::gzip_of(" ", 2u << 20, pair), {{"Content-Encoding", "gzip"}}},
        {200, std::string(endless, ' ')},
    };
    ASSERT_LT(answers[1].body.size(), 16u * 1024) << "a small body that inflates to 2 MiB";
    for (const auto& a : answers)
        h.relay.queue_claim_answer(a);
    h.set_config("remote.role", "owner");

    // Each answer fails its claim; the one after them is the fake's own pair, which is taken.
    ASSERT_TRUE(h.wait_connected());
    std::size_t claims = 0;
    for (const auto& r : h.relay.requests())
        claims += r.target == "/remoteservice/api/pairing-code";
    EXPECT_EQ(claims, std::size(answers) + 1);
    EXPECT_EQ(h.config()["code"], h.relay.last_code());
    EXPECT_EQ(h.state()["code"], h.relay.last_code());
    int failed = 0;
    for (const auto& e : h.events()) {
        EXPECT_NE(e["code"], "100077");
        failed += e["error"] == "云端连接断开：配对码申领失败，请检查网络后重试";
    }
    EXPECT_GE(failed, static_cast<int>(std::size(answers)));
    ASSERT_TRUE(wait_for([&] { return h.relay.pairing_answers_written().size() >= 4; }));
    EXPECT_LT(h.relay.pairing_answers_written()[2], endless / 4) << "not read to its end";
}

TEST(RelayClient, PairingRequestsThatHangTimeOut) {
    options o = fast();
    o.http_timeout = 300ms;
    harness h(json::object(), o, {.stall = true});
    ASSERT_TRUE(h.wait_state([](const json& s) {
        return s["error"] == "云端连接断开：配对码申领失败，请检查网络后重试";
    }));
    EXPECT_EQ(h.config()["code"], "");
    EXPECT_GE(h.relay.tcp_connections(), 1);
}

} // namespace
} // namespace qd::remote_lyrics
