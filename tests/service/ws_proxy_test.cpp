// The page's WebSocket "/api/ws" and "/api/ws/status", through the real binary, with a fake
// lyric player on loopback as the upstream.
#include <gtest/gtest.h>

#include <fakes/fake_player.hpp>
#include <support/service.hpp>

namespace qd::test {
namespace {

// The address is part of the configuration the service starts with, so a test that uses this needs
// no PUT; put_upstream changes it on a running service.
json config_with_upstream(const std::string& url) {
    json cfg = quiet_config();
    cfg["websocket"]["upstream_url"] = url;
    return cfg;
}

service_options pointed_at(const std::string& url) {
    service_options o;
    o.config = config_with_upstream(url);
    return o;
}

std::string page_url(const service& s) {
    return "ws://127.0.0.1:" + std::to_string(s.port()) + "/api/ws";
}

// A failed ASSERT returns from this helper only: the calling test goes on with the old upstream,
// already marked as failed.
void put_upstream(const service& s, const std::string& url) {
    auto r = http_json(s.port(), "PUT", "/api/config",
                       json{{"data", {{"websocket", {{"upstream_url", url}}}}}});
    ASSERT_EQ(r.status, 200) << r.body;
}

TEST(WsProxyService, FramesPassUnchangedBothWays) {
    fake_player player;
    service s(pointed_at(player.ws_url()));
    ws_client page(page_url(s));
    auto hello = page.read_frame();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->data, player.hello());
    EXPECT_FALSE(hello->binary);

    // Each byte value from 0 to 255 once, NUL included. The result is not valid UTF-8, so it can
    // travel only as a binary frame.
    std::string all_bytes;
    for (int i = 0; i < 256; ++i)
        all_bytes.push_back(static_cast<char>(i));
    // The two empty frames differ only in their kind, which must survive without any payload to
    // carry. The last two hold 4 * 1024 * 1024 = 4194304 bytes each, one of either kind, so that
    // size is tried on both paths.
    const std::vector<fake_frame> frames = {
        {R"({"type":"PLAYBACK_STATE","playState":"playing"})", false},
        {"歌词 ♪", false},
        {"", false},
        {"", true},
        {all_bytes, true},
        {std::string(4 * 1024 * 1024, 'L'), false},
        {std::string(4 * 1024 * 1024, '\x7f'), true},
    };
    // Each echo is read before the next frame is sent, so a mismatch belongs to the frame at hand,
    // and its size in the message tells which one it was.
    for (const auto& f : frames) {
        page.send_frame(f);
        auto back = page.read_frame(std::chrono::seconds(30));
        ASSERT_TRUE(back) << f.data.size();
        EXPECT_EQ(back->binary, f.binary) << f.data.size();
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both operands on a mismatch,
        // here up to 4 MiB each.
        EXPECT_TRUE(back->data == f.data) << f.data.size();
    }
    // The echo alone can't show an unchanged passage: a change on the way out that is undone on
    // the way back would go unnoticed. What the player received is therefore compared as well, in
    // number, order, kind and content.
    auto got = player.received();
    ASSERT_EQ(got.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(got[i].binary, frames[i].binary) << i;
        EXPECT_TRUE(got[i].data == frames[i].data) << i;
    }

    // Frames the player pushes arrive in order, text as text and bytes as bytes.
    player.push({"one"});
    player.push({"two", true});
    player.push({"three"});
    for (const auto& [text, binary] : std::vector<std::pair<std::string, bool>>{
             {"one", false}, {"two", true}, {"three", false}}) {
        auto f = page.read_frame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->data, text);
        EXPECT_EQ(f->binary, binary);
    }
}

TEST(WsProxyService, UnusableUpstreamClosesThePageWith1011) {
    // Two upstreams that fail differently: port 1 refuses the connection, while the stalled player
    // is reached, as its connection count at the end confirms, and still gives no usable
    // WebSocket.
    fake_player stalled({.stall = true});
    for (const std::string& url : {std::string("ws://127.0.0.1:1/ws"), stalled.ws_url()}) {
        service s(pointed_at(url));
        ws_client page(page_url(s));
        // An empty result means either a closed socket or a time-out; the close code checked next
        // tells them apart. The wait is long because the service has to give up on the stalled
        // player first.
        EXPECT_FALSE(page.read_frame(std::chrono::seconds(15))) << url;
        EXPECT_EQ(page.close_code(), 1011) << url;
        // rfind with position 0 matches only at the start, so this is a prefix test; the text
        // after the prefix depends on how the connect failed.
        EXPECT_EQ(page.close_reason().rfind("upstream connect failed: ", 0), 0u)
            << page.close_reason();
        EXPECT_TRUE(s.wait_log("WS proxy failed to connect upstream " + url)) << s.log();
    }
    EXPECT_GE(stalled.connections(), 1);
}

TEST(WsProxyService, UpstreamThatIsThisServiceClosesThePageWithoutALoop) {
    service s;
    const std::string port = std::to_string(s.port());
    // Every name the service answers to on its own port: it listens on all interfaces.
    for (const std::string& url :
         {page_url(s), "ws://localhost:" + port + "/api/ws", "ws://127.0.0.2:" + port + "/api/ws",
          "ws://0.0.0.0:" + port + "/api/ws"}) {
        // One service runs through all the addresses, since its port must be known before a URL
        // that points back at it can be built.
        put_upstream(s, url);
        ws_client page(page_url(s));
        EXPECT_FALSE(page.read_frame()) << url;
        EXPECT_EQ(page.close_code(), 1011) << url;
        EXPECT_EQ(page.close_reason(),
                  "upstream connect failed: the upstream is this service itself")
            << url;
    }
    // Refused before dialling: the proxy never became a page of its own.
    EXPECT_TRUE(s.wait_log("WS proxy failed to connect upstream ws://0.0.0.0:" + port));
    // Checked after the wait for the last address's failure line, so the log already covers all
    // four attempts when the absence of a successful connect is judged.
    EXPECT_EQ(s.log().find("WS proxy connected to upstream"), std::string::npos) << s.log();
}

// Having no upstream is told apart from having one that fails: 4409 lies in the range 4000 to 4999
// that WebSocket leaves to applications, while a failed connect gives 1011.
TEST(WsProxyService, NoUpstreamClosesWith4409) {
    service s;
    ws_client page(page_url(s));
    EXPECT_FALSE(page.read_frame());
    EXPECT_EQ(page.close_code(), 4409);
    EXPECT_EQ(page.close_reason(), "no player selected");
}

TEST(WsProxyService, EitherSideLeavingEndsTheOther) {
    fake_player player;
    service s(pointed_at(player.ws_url()));
    {
        ws_client page(page_url(s));
        // Reading the player's greeting first proves that both halves of the proxied connection
        // are up before one side leaves.
        ASSERT_TRUE(page.read_frame());
        page.close();
        EXPECT_TRUE(wait_for([&] { return player.open_connections() == 0; }));
        // Exactly one code is expected because this is the first page the player has served; the
        // check has to stay ahead of the blocks below, which open more connections.
        EXPECT_EQ(player.peer_close_codes(), std::vector<int>{1000});
        EXPECT_TRUE(s.wait_log("browser disconnected, closing upstream"));
    }
    {
        ws_client page(page_url(s));
        ASSERT_TRUE(page.read_frame());
        player.close_all(1000);
        EXPECT_FALSE(page.read_frame())
            << "a player that leaves must not leave the page's socket open";
        EXPECT_EQ(page.close_code(), 1000);
    }
    {
        ws_client page(page_url(s));
        ASSERT_TRUE(page.read_frame());
        // The player's code and reason stop at the service: the page sees a plain 1000, and 1011
        // with its text shows up in the log only.
        player.close_all(1011, "player crashed");
        EXPECT_FALSE(page.read_frame());
        EXPECT_EQ(page.close_code(), 1000);
        EXPECT_TRUE(s.wait_log("upstream->browser error: closed with code 1011: player crashed"))
            << s.log();
    }
}

TEST(WsProxyService, ChangedUpstreamUrlRetargetsLiveSessions) {
    fake_player first({.device_id = "first"});
    fake_player second({.device_id = "second"});
    service s(pointed_at(first.ws_url()));
    ws_client page(page_url(s));
    ASSERT_EQ(page.read_frame()->data, first.hello());
    // The session is live at this point, so the change has to close it, not just apply to later
    // pages. The page gets 1012, the registered code for a service restart.
    put_upstream(s, second.ws_url());
    EXPECT_FALSE(page.read_frame());
    EXPECT_EQ(page.close_code(), 1012);
    EXPECT_EQ(page.close_reason(), "upstream retarget: manual");
    EXPECT_TRUE(wait_for([&] { return first.open_connections() == 0; }));
    EXPECT_TRUE(s.wait_log("上游切换（manual → " + second.ws_url() + "），关闭 1 个代理会话"));

    // The closed page is not moved over; a new connection is what reaches the second player, as
    // its greeting shows.
    ws_client again(page_url(s));
    EXPECT_EQ(again.read_frame()->data, second.hello());
    // Emptying the address leaves nothing to reconnect to, so the live page gets 4409, the code of
    // a page that connects without an upstream, and not 1012.
    put_upstream(s, "");
    EXPECT_FALSE(again.read_frame());
    EXPECT_EQ(again.close_code(), 4409);
    EXPECT_EQ(again.close_reason(), "upstream removed: manual");
}

TEST(WsProxyService, StatusEndpoint) {
    fake_player player;
    service s;
    struct row {
        std::string stored;
        std::string source;
        bool reachable;
        std::string detail_prefix; // "" : no detail key
    };
    // The last two addresses are invalid in themselves: one has no scheme, and 99999 is above the
    // highest port, 65535. They are stored all the same and reported with a detail, not refused by
    // the PUT.
    const std::vector<row> rows = {
        {"", "none", false, "未选择播放器"},
        {player.ws_url(), "cache", true, ""},
        {"ws://127.0.0.1:1/ws", "cache", false, "ConnectionRefusedError: "},
        {"127.0.0.1:8082", "cache", false, "invalid upstream_url: no host in URL"},
        {"ws://127.0.0.1:99999/ws", "cache", false, "invalid upstream_url: "},
    };
    for (const auto& r : rows) {
        put_upstream(s, r.stored);
        auto res = http_get(s.port(), "/api/ws/status");
        ASSERT_EQ(res.status, 200);
        json j = res.json_body();
        std::vector<std::string> keys;
        for (const auto& [k, v] : j.items())
            keys.push_back(k);
        // Compared as a vector, so the order of the keys counts too. A reachable upstream gives
        // these six; the other rows add "detail" as the seventh.
        std::vector<std::string> want = {"proxy_enabled", "upstream_url", "source",
                                         "selected_id",   "reachable",    "rtt_ms"};
        if (!r.detail_prefix.empty())
            want.push_back("detail");
        EXPECT_EQ(keys, want) << r.stored;
        EXPECT_EQ(j["proxy_enabled"], true);
        EXPECT_EQ(j["upstream_url"], r.stored);
        EXPECT_EQ(j["source"], r.source);
        EXPECT_EQ(j["selected_id"], "");
        EXPECT_EQ(j["reachable"], r.reachable) << r.stored;
        if (r.reachable) {
            EXPECT_TRUE(j["rtt_ms"].is_number()) << j.dump();
        } else {
            // The key rtt_ms stays present when the upstream can't be reached, with null in place
            // of a number.
            EXPECT_TRUE(j["rtt_ms"].is_null()) << j.dump();
            EXPECT_EQ(j["detail"].get<std::string>().rfind(r.detail_prefix, 0), 0u) << j.dump();
        }
    }
    // The switch is only reported: the probe runs all the same.
    auto r = http_json(
        s.port(), "PUT", "/api/config",
        json{{"data", {{"websocket", {{"proxy", false}, {"upstream_url", player.ws_url()}}}}}});
    ASSERT_EQ(r.status, 200);
    json j = http_get(s.port(), "/api/ws/status").json_body();
    EXPECT_EQ(j["proxy_enabled"], false);
    EXPECT_EQ(j["reachable"], true);
    // The probe only opens TCP: the player never saw a WebSocket from it.
    EXPECT_TRUE(player.received().empty());
}

} // namespace
} // namespace qd::test
