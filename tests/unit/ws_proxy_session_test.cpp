// Proxy sessions driven in-process over real sockets: our own server with the proxy's routes on
// the event loop, a fake player on a loop of its own, a page client on a third. In-process, the
// bus and the play state can be watched directly.
#include <routes/ws_proxy.hpp>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <config.hpp>
#include <discovery.hpp>
#include <events.hpp>
#include <fakes/fake_player.hpp>
#include <http/server.hpp>
#include <player_state.hpp>
#include <support/loop.hpp>
#include <support/parts.hpp>
#include <support/service.hpp>

namespace qd::routes::ws_proxy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::fake_frame;
using test::fake_player;
using test::wait_for;
using test::ws_client;

using status_list = std::vector<std::pair<std::string, std::string>>;

// One server, one proxy and one upstream watcher serve the whole suite on a loop thread, while the
// tests run on the main thread. A test writes the upstream URL into the config file, opens a page
// against the server, and then checks three things: the frames and close code the page got, the
// play state, and the events on the bus. As the bus outlives each test, a marker event separates
// one test's events from those before it. Sessions must be gone before the next marker is set, or
// their late status events would be counted as the next test's.
class ProxySession : public ::testing::Test {
protected:
    // Nothing runs on the loop until start_thread at the end, so everything before it can be wired
    // from this thread without going through on_loop.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/qd-ws-proxy-test-XXXXXX";
        // mkdtemp writes the final name over the X's, so the template has to be a writable array
        // and not a string literal.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = new fs::path(tmpl);
        parts_ = new test::parts(*dir_ / "config.json");
        parts_->bus.attach_loop(loop());
        discovery_ = new discovery::discovery_service(parts_->ctx);
        proxy_ = new component(parts_->ctx, *discovery_);
        http::router routes;
        proxy_->add_routes(routes);
        http::server_options options;
        options.host = "127.0.0.1";
        // Port 0 lets the system choose a free port. The number exists only after listen(), so
        // bound_port() is read after it.
        options.port = 0;
        server_ = new http::server(loop(), parts_->workers, routes, options);
        server_->listen();
        parts_->host.bound_port = server_->bound_port();
        watcher_stop_ = new asio::cancellation_signal;
        // The watcher is detached, so this signal is the only handle the fixture keeps for ending
        // it. The signal has to outlive the coroutine bound to its slot.
        asio::co_spawn(loop(), proxy_->run_upstream_watcher(),
                       asio::bind_cancellation_slot(watcher_stop_->slot(), asio::detached));
        runner_ = new test::loop_runner(loop(), &parts_->tasks);
        runner_->start_thread();
    }

    // Stops in the reverse order of the set-up: first the watcher and the server on the loop, then
    // the loop thread, then the objects. parts_ goes last of these because it owns the loop, the
    // bus and the context the others were built on.
    static void TearDownTestSuite() {
        runner_->on_loop([] {
            // A cancellation signal is not thread-safe, so it is emitted on the loop, where the
            // watcher runs.
            watcher_stop_->emit(asio::cancellation_type::terminal);
            server_->stop();
        });
        // The lambda only starts drained() and hands back its future. The wait happens on this
        // thread: waiting inside on_loop would block the very thread that has to finish the
        // draining.
        runner_
            ->on_loop([] { return asio::co_spawn(loop(), server_->drained(), asio::use_future); })
            .wait();
        runner_->finish();
        delete runner_;
        delete server_;
        delete watcher_stop_;
        parts_->bus.detach_loop();
        delete proxy_;
        delete discovery_;
        delete parts_;
        fs::remove_all(*dir_);
        delete dir_;
    }

    static asio::io_context& loop() { return parts_->loop; }
    static events::bus& bus() { return parts_->bus; }
    static player_state::holder& play_state() { return parts_->play_state; }
    static std::size_t live_sessions() { return proxy_->live_sessions(); }

    // Also called by hand at the top of each row in the table tests, so that every row gets its
    // own marker and counts only its own events. The extra call after gtest's own one just moves
    // the marker on.
    void SetUp() override {
        set_upstream("");
        // Everything the bus carries after this marker belongs to this test.
        marker_ = "marker-" + std::to_string(++markers_);
        bus().publish(json{{"kind", "test_marker"}, {"id", marker_}});
        // The test goes on only once the marker shows in recent(), so what it causes from here on
        // is found behind the marker.
        ASSERT_TRUE(wait_for([&] { return marker_seen(); }));
    }

    // The session count is read on the loop thread, which is where sessions live. After a test
    // body its pages and players are already destroyed, but the calls by hand at the end of a row
    // run while they still exist, so there the session must have ended by itself.
    void TearDown() override {
        EXPECT_TRUE(wait_for([] { return on_loop([] { return live_sessions(); }) == 0; }));
    }

    template <class F> static auto on_loop(F f) -> decltype(f()) {
        return runner_->on_loop(std::move(f));
    }

    // Rewrites the whole config file. The temporary stream is closed at the end of the statement,
    // so the text is on disk before the function returns. A session that is already open keeps its
    // player; only pages opened later get the new URL.
    static void set_upstream(const std::string& url) {
        json doc = test::quiet_config();
        doc["websocket"]["upstream_url"] = url;
        std::ofstream(*dir_ / "config.json") << doc.dump();
    }

    static std::string page_url() {
        return "ws://127.0.0.1:" + std::to_string(server_->bound_port()) + "/api/ws";
    }

    bool marker_seen() const {
        // The default is a null json and not an empty string, so an event without an id, or with
        // an id of another type, compares unequal instead of throwing.
        for (const auto& e : bus().recent())
            if (e->value("id", json()) == marker_)
                return true;
        return false;
    }

    // Returns the events of one kind that follow the current marker, in bus order. If the marker
    // is not in recent(), the result is empty and not a mix with earlier tests.
    std::vector<json> events_of(const std::string& kind) const {
        std::vector<json> out;
        bool after = false;
        for (const auto& e : bus().recent()) {
            if (e->value("id", json()) == marker_)
                after = true;
            else if (after && e->value("kind", json()) == kind)
                out.push_back(*e);
        }
        return out;
    }

    status_list statuses() const {
        status_list out;
        for (const auto& e : events_of("ws_status"))
            out.emplace_back(e["state"].get<std::string>(), e["detail"].get<std::string>());
        return out;
    }

    // Tests wait with this for the last status they expect, usually "session ended", and only then
    // compare the whole list, which would otherwise be read half-filled.
    bool has_status(const std::string& state, const std::string& detail) const {
        for (const auto& s : statuses())
            if (s.first == state && s.second == detail)
                return true;
        return false;
    }

    // A page whose session has reached the player (greeting read).
    std::unique_ptr<ws_client> connected_page(fake_player& player) {
        // The player's greeting can reach the page only through a finished upstream link, so
        // reading it proves both halves are up. The checks are EXPECT because ASSERT needs a
        // function that returns void.
        auto page = std::make_unique<ws_client>(page_url());
        auto hello = page->read_frame();
        EXPECT_TRUE(hello);
        if (hello) {
            EXPECT_EQ(hello->data, player.hello());
        }
        EXPECT_TRUE(wait_for([] { return play_state().get_state().connected; }));
        return page;
    }

    // Plain pointers, so that TearDownTestSuite decides the order of destruction and nothing is
    // left to static destruction at exit.
    static fs::path* dir_;
    static test::parts* parts_;
    static discovery::discovery_service* discovery_;
    static component* proxy_;
    static http::server* server_;
    static asio::cancellation_signal* watcher_stop_;
    static test::loop_runner* runner_;
    static int markers_;
    std::string marker_;
};

fs::path* ProxySession::dir_ = nullptr;
test::parts* ProxySession::parts_ = nullptr;
discovery::discovery_service* ProxySession::discovery_ = nullptr;
component* ProxySession::proxy_ = nullptr;
http::server* ProxySession::server_ = nullptr;
asio::cancellation_signal* ProxySession::watcher_stop_ = nullptr;
test::loop_runner* ProxySession::runner_ = nullptr;
int ProxySession::markers_ = 0;

TEST_F(ProxySession, PlayerClosingNormallyTakesTheLinkDown) {
    fake_player player;
    set_upstream(player.ws_url());
    auto page = connected_page(player);
    player.push({R"({"type":"FULL_SYNC","songName":"晴天","playState":"playing"})"});
    ASSERT_TRUE(page->read_frame());
    // Read right after the frame arrives, with no waiting: the proxy has to apply a frame to the
    // play state before it passes the frame on.
    EXPECT_EQ(play_state().get_state().play_state, "playing");

    player.close_all(1000);
    EXPECT_FALSE(page->read_frame()) << "the page's socket is closed, not left open";
    EXPECT_EQ(page->close_code(), 1000);
    ASSERT_TRUE(wait_for([&] { return has_status("disconnected", "session ended"); }));
    auto st = play_state().get_state();
    EXPECT_FALSE(st.connected);
    EXPECT_EQ(st.play_state, "");
    // Both directions report their own end. The player's close comes first; it makes the proxy
    // close the page, which adds "browser closed", and "session ended" follows once both are done.
    EXPECT_EQ(statuses(), (status_list{{"connecting", player.ws_url()},
                                       {"connected", player.ws_url()},
                                       {"disconnected", "upstream closed"},
                                       {"disconnected", "browser closed"},
                                       {"disconnected", "session ended"}}));
}

// The page sees an ordinary 1000 even when the player fails. The failure shows only in the status
// events, as the detail of the third one, after "connecting" and "connected".
TEST_F(ProxySession, PlayerFailureIsReportedAndClosesThePage) {
    struct row {
        const char* what;
        std::function<void(fake_player&)> fail;
        std::string detail_prefix;
    };
    const std::vector<row> rows = {
        {"close with 1011", [](fake_player& p) { p.close_all(1011, "boom"); },
         "upstream error: closed with code 1011: boom"},
        {"frame over 4 MiB",
         [](fake_player& p) {
             // 4 * 1024 * 1024 + 1 = 4194305 bytes, one byte over the limit.
             p.push({std::string(4 * 1024 * 1024 + 1, 'x'), true});
         },
         "upstream error: "},
    };
    for (const auto& r : rows) {
        SetUp();
        fake_player player;
        set_upstream(player.ws_url());
        auto page = connected_page(player);
        r.fail(player);
        EXPECT_FALSE(page->read_frame()) << r.what;
        EXPECT_EQ(page->close_code(), 1000) << r.what;
        ASSERT_TRUE(wait_for([&] { return has_status("disconnected", "session ended"); }))
            << r.what;
        auto st = statuses();
        ASSERT_EQ(st.size(), 5u) << r.what;
        EXPECT_EQ(st[2].first, "disconnected") << r.what;
        // rfind with position 0 can match only at the start, so this is a test for the prefix. The
        // rest of the text is left open because the second row fixes no wording for it.
        EXPECT_EQ(st[2].second.rfind(r.detail_prefix, 0), 0u) << r.what << ": " << st[2].second;
        EXPECT_EQ(st[3], (std::pair<std::string, std::string>{"disconnected", "browser closed"}));
        EXPECT_FALSE(play_state().get_state().connected) << r.what;
        TearDown();
    }
}

TEST_F(ProxySession, DeeplyNestedFramesPassUnreadBothWays) {
    fake_player player;
    set_upstream(player.ws_url());
    auto page = connected_page(player);
    // 100000 characters, nested 50000 deep. A parser that recurses per level could exhaust the
    // stack on this, so the proxy must give up reading such a frame and still forward it.
    const std::string nest = std::string(50000, '[') + std::string(50000, ']');
    const std::vector<std::string> frames = {
        R"({"type":"PLAYBACK_STATE","playState":"playing","x":)" + nest + "}",
        std::string(50000, '{'),
        nest,
    };
    for (const auto& f : frames) {
        page->send_frame({f});
        auto back = page->read_frame();
        ASSERT_TRUE(back);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of up to 100
        // KB each.
        EXPECT_TRUE(back->data == f) << "the frame passes on unchanged";
    }
    // The greeting is one message, and each of the three frames counts twice, once to the player
    // and once echoed back: 1 + 2 * 3 = 7.
    ASSERT_TRUE(wait_for([&] { return events_of("message").size() >= 1 + 2 * frames.size(); }));
    auto messages = events_of("message");
    // Starts at 1 to leave out the greeting, which is a short frame that was not cut.
    for (std::size_t i = 1; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i]["type"], "") << i << ": counted as not JSON";
        EXPECT_FALSE(messages[i].contains("meta")) << i;
        // The preview keeps 200 bytes and adds the ellipsis, which takes 3 bytes in UTF-8, so 203
        // in all.
        EXPECT_EQ(messages[i]["preview"].get<std::string>().size(), 200 + std::string("…").size());
    }
    // The first frame does carry a playState of "playing", but it sits in JSON that was never
    // read, so the play state stays empty.
    EXPECT_EQ(play_state().get_state().play_state, "");
    page->close();
}

TEST_F(ProxySession, FramesAndPlayStateBothWaysThenThePageLeaves) {
    fake_player player;
    set_upstream(player.ws_url());
    auto page = connected_page(player);

    player.push({R"({"type":"FULL_SYNC","songName":"晴天","playState":"playing"})"});
    player.push({R"({"type":"PLAYBACK_STATE","playState":"已暂停"})"});
    // The length is given because the data starts with a zero byte, at which a plain C string
    // would end. 0xff is not valid UTF-8 either, so the frame has to stay binary all the way.
    player.push({std::string("\x00\x01\xff", 3), true});
    ASSERT_TRUE(page->read_frame());
    ASSERT_TRUE(page->read_frame());
    auto bin = page->read_frame();
    ASSERT_TRUE(bin);
    EXPECT_TRUE(bin->binary);
    EXPECT_EQ(bin->data, std::string("\x00\x01\xff", 3));
    // The binary frame came after the pause and must leave the play state as it was.
    EXPECT_EQ(play_state().get_state().play_state, "已暂停");

    page->send_frame({R"({"type":"PLAYBACK_STATE","playState":"stopped"})"});
    auto echoed = page->read_frame();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->data, R"({"type":"PLAYBACK_STATE","playState":"stopped"})");
    EXPECT_EQ(play_state().get_state().play_state, "stopped");

    std::vector<std::pair<std::string, json>> seen;
    for (const auto& e : events_of("message"))
        seen.emplace_back(e["direction"].get<std::string>(), e.value("meta", json()));
    // In order: the greeting, the three pushed frames, the page's own frame and its echo. Hence
    // index 1 is the FULL_SYNC, 3 the binary frame and 4 the first one from the browser.
    ASSERT_GE(seen.size(), 6u);
    EXPECT_EQ(seen[1], (std::pair<std::string, json>{
                           "upstream→browser", json{{"song", "晴天"}, {"play_state", "playing"}}}));
    // The frame names no song, so the meta has no song key; the song of the earlier frame is not
    // carried over. The binary frame after it has no meta at all, which reads as null here.
    EXPECT_EQ(seen[2].second, (json{{"play_state", "已暂停"}}));
    EXPECT_EQ(seen[3].second, json());
    EXPECT_EQ(seen[4],
              (std::pair<std::string, json>{"browser→upstream", json{{"play_state", "stopped"}}}));

    page->close();
    ASSERT_TRUE(wait_for([&] { return has_status("disconnected", "session ended"); }));
    EXPECT_TRUE(wait_for([&] { return player.open_connections() == 0; }));
    // When the page leaves first there is no "upstream closed" entry, unlike the case where the
    // player closes.
    EXPECT_EQ(statuses(), (status_list{{"connecting", player.ws_url()},
                                       {"connected", player.ws_url()},
                                       {"disconnected", "browser closed"},
                                       {"disconnected", "session ended"}}));
    EXPECT_FALSE(play_state().get_state().connected);
    EXPECT_EQ(play_state().get_state().play_state, "");
}

// Each row fails at another stage: no URL set, a failed connection, an upgrade that is never
// answered, and a URL of the wrong scheme. The page's own handshake succeeds every time, so the
// refusal reaches it as a close code and a reason.
TEST_F(ProxySession, RefusedSessionsCloseWithTheirCodes) {
    fake_player stalled({.stall = true});
    // 9 bytes plus 50 characters of 3 bytes make 159 bytes, more than a close reason holds. The
    // text before the characters is 25 + 27 + 9 = 61 bytes; of the 62 left, 20 characters fill 60,
    // so the reason ends at 121 bytes.
    const std::string long_url = "http://h/" + [] {
        std::string s;
        for (int i = 0; i < 50; ++i)
            s += "歌";
        return s;
    }();
    struct row {
        std::string url;
        int code;
        std::string reason_prefix;
    };
    const std::vector<row> rows = {
        {"", 4409, "no player selected"},
        {"ws://127.0.0.1:1/ws", 1011, "upstream connect failed: "},
        {stalled.ws_url(), 1011, "upstream connect failed: "},
        {long_url, 1011, "upstream connect failed: not a ws:// or wss:// URL: http://h/歌"},
    };
    for (const auto& r : rows) {
        SetUp();
        set_upstream(r.url);
        ws_client page(page_url());
        // The longer wait is for the stalled player, where the page hears nothing until the
        // proxy's own connect limit runs out.
        EXPECT_FALSE(page.read_frame(std::chrono::seconds(15))) << r.url;
        EXPECT_EQ(page.close_code(), r.code) << r.url;
        std::string reason = page.close_reason();
        EXPECT_EQ(reason.rfind(r.reason_prefix, 0), 0u) << r.url << ": " << reason;
        EXPECT_LE(reason.size(), MAX_CLOSE_REASON);
        ASSERT_TRUE(
            wait_for([&] { return !statuses().empty() && statuses().back().first == "error"; }));
        auto st = statuses();
        if (r.url.empty()) {
            // Without a URL nothing is dialled, so there is no "connecting" entry before the
            // error.
            EXPECT_EQ(st, (status_list{{"error", "未选择播放器"}}));
        } else {
            ASSERT_EQ(st.size(), 2u);
            EXPECT_EQ(st[0], (std::pair<std::string, std::string>{"connecting", r.url}));
            // The event keeps the whole text; the close frame has it cut to whole characters.
            EXPECT_EQ(cut_close_reason(st[1].second), reason);
            // dump() throws on invalid UTF-8, so a character cut in half would be caught here.
            EXPECT_NO_THROW((void)json(reason).dump()) << "whole UTF-8 characters only";
        }
        EXPECT_FALSE(play_state().get_state().connected);
        TearDown();
    }
    // Shows that the stalled row failed after its connection was taken, and not for want of one.
    EXPECT_GE(stalled.connections(), 1);
}

TEST_F(ProxySession, UpstreamThatIsThisServiceIsRefusedWithoutDialling) {
    const std::string port = std::to_string(server_->bound_port());
    fake_player player;
    // The same server under different spellings: its exact address, a host name with a query,
    // another path, and the IPv4 address mapped into IPv6. Host and port decide, so a comparison
    // of whole URLs would miss all but the first.
    const std::vector<std::string> urls = {
        page_url(),
        "ws://localhost:" + port + "/api/ws?again=1",
        "ws://127.0.0.1:" + port + "/api/monitor",
        "ws://[::ffff:127.0.0.1]:" + port + "/api/ws",
    };
    for (const auto& url : urls) {
        SetUp();
        set_upstream(url);
        ws_client page(page_url());
        EXPECT_FALSE(page.read_frame()) << url;
        EXPECT_EQ(page.close_code(), 1011) << url;
        EXPECT_EQ(page.close_reason(),
                  "upstream connect failed: the upstream is this service itself")
            << url;
        ASSERT_TRUE(
            wait_for([&] { return !statuses().empty() && statuses().back().first == "error"; }));
        // One session only: nothing dialled our own endpoint to start a second one.
        EXPECT_EQ(statuses(),
                  (status_list{{"connecting", url},
                               {"error", "upstream connect failed: the upstream is this service "
                                         "itself"}}));
        EXPECT_FALSE(play_state().get_state().connected);
        TearDown();
    }
    // Another port on this machine is no loop.
    set_upstream(player.ws_url());
    auto page = connected_page(player);
}

// The connected flag belongs to all sessions together. A second session that fails must not clear
// it while the first still has its player; only the end of the last one does.
TEST_F(ProxySession, ConnectedFlagStaysWhileAnotherSessionLives) {
    fake_player player;
    set_upstream(player.ws_url());
    auto first = connected_page(player);
    set_upstream("ws://127.0.0.1:1/ws");
    {
        ws_client failing(page_url());
        EXPECT_FALSE(failing.read_frame());
        EXPECT_EQ(failing.close_code(), 1011);
    }
    // Waits until the failed session is really gone, since the flag could only be cleared wrongly
    // as that session winds down.
    ASSERT_TRUE(wait_for([] { return on_loop([] { return live_sessions(); }) == 1; }));
    EXPECT_TRUE(play_state().get_state().connected);
    first->close();
    EXPECT_TRUE(wait_for([] { return !play_state().get_state().connected; }));
}

TEST_F(ProxySession, RetargetClosesEverySession) {
    struct row {
        json event;
        int code;
        std::string reason;
    };
    // A retarget to a new URL closes with 1012, so the page can come back and find the new player.
    // An empty or null URL means there is no player any more and gives 4409. The last row has no
    // reason, which leaves the text after the colon empty.
    const std::vector<row> rows = {
        {json{{"kind", "upstream_retarget"}, {"url", "ws://10.9.9.9:8082/ws"}, {"reason", "heal"}},
         1012, "upstream retarget: heal"},
        {json{{"kind", "upstream_retarget"}, {"url", ""}, {"reason", "disconnect"}}, 4409,
         "upstream removed: disconnect"},
        {json{{"kind", "upstream_retarget"}, {"url", nullptr}}, 4409, "upstream removed: "},
    };
    for (const auto& r : rows) {
        SetUp();
        fake_player player;
        set_upstream(player.ws_url());
        auto a = connected_page(player);
        // Two pages on one player, so that a watcher that closed only the first session it found
        // would fail.
        auto b = connected_page(player);
        // Events of other kinds pass the watcher by.
        bus().publish(json{{"kind", "players_changed"}, {"players", json::array()}});
        bus().publish(r.event);
        for (auto* page : {a.get(), b.get()}) {
            EXPECT_FALSE(page->read_frame());
            EXPECT_EQ(page->close_code(), r.code);
            EXPECT_EQ(page->close_reason(), r.reason);
        }
        EXPECT_TRUE(wait_for([&] { return player.open_connections() == 0; }));
        EXPECT_TRUE(wait_for([] { return !play_state().get_state().connected; }));
        TearDown();
    }
    // With no live session the watcher has nothing to close and goes on.
    bus().publish(
        json{{"kind", "upstream_retarget"}, {"url", "ws://x:1/ws"}, {"reason", "manual"}});
    fake_player player;
    set_upstream(player.ws_url());
    auto page = connected_page(player);
    // This second event is the actual proof: the page is closed only if the watcher survived the
    // one that found no session.
    bus().publish(
        json{{"kind", "upstream_retarget"}, {"url", "ws://x:1/ws"}, {"reason", "manual"}});
    EXPECT_FALSE(page->read_frame());
    EXPECT_EQ(page->close_code(), 1012);
}

// A WebSocket control frame carries at most 125 bytes, and the close code takes 2 of them, which
// leaves 123 for the reason.
TEST(CloseReason, CutToWholeCharactersWithin123Bytes) {
    EXPECT_EQ(cut_close_reason("short"), "short");
    EXPECT_EQ(cut_close_reason(std::string(123, 'a')), std::string(123, 'a'));
    EXPECT_EQ(cut_close_reason(std::string(124, 'a')), std::string(123, 'a'));
    std::string han;
    for (int i = 0; i < 50; ++i)
        han += "歌"; // 3 bytes each: 41 whole characters fit
    EXPECT_EQ(cut_close_reason(han), han.substr(0, 123));
    std::string shifted = "a" + han; // 1 + 40 * 3 = 121 bytes of whole characters
    EXPECT_EQ(cut_close_reason(shifted), shifted.substr(0, 121));
}

TEST(UpstreamProbeTarget, Table) {
    struct row {
        std::string url;
        std::string host;
        int port;
        std::string error;
    };
    // A missing port or port 0 becomes the scheme's default, 80 for ws and 443 for wss and https.
    // Host names are lower-cased and IPv6 addresses lose their brackets. An address without "//"
    // has no host, even if it looks like host and port.
    const std::vector<row> rows = {
        {"ws://192.168.1.20:8082/ws", "192.168.1.20", 8082, ""},
        {"ws://Player.LOCAL/ws", "player.local", 80, ""},
        {"wss://player.local/ws", "player.local", 443, ""},
        {"ws://player.local:0/ws", "player.local", 80, ""},
        {"https://h", "h", 443, ""},
        {"ws://[::1]:9000/ws", "::1", 9000, ""},
        {"192.168.1.20:8082", "", 0, "no host in URL"},
        {"player:8082", "", 0, "no host in URL"},
        {"ws://h:70000/ws", "", 0, "Port out of range 0-65535"},
    };
    for (const auto& r : rows) {
        // The result holds either a target or an error text, so a row with an error leaves its
        // host and port unchecked.
        auto got = probe_target_of(r.url);
        if (r.error.empty()) {
            ASSERT_TRUE(std::holds_alternative<probe_target>(got)) << r.url;
            EXPECT_EQ(std::get<probe_target>(got).host, r.host) << r.url;
            EXPECT_EQ(std::get<probe_target>(got).port, r.port) << r.url;
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(got)) << r.url;
            EXPECT_EQ(std::get<std::string>(got), r.error) << r.url;
        }
    }
    EXPECT_EQ(std::get<std::string>(probe_target_of("ws://h:ab/ws")),
              "Port could not be cast to integer value as 'ab'");
}

} // namespace
} // namespace qd::routes::ws_proxy
