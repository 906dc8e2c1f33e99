// The Bluetooth receiver: title cleaning and status words as tables; track, lyric and status
// handling, sessions, screen ownership and configuration on a receiver of its own; and the bus
// watcher against the fake Bluetooth stack on a private system bus, with short timings.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <app/application.hpp>
#include <bluetooth_receiver.hpp>
#include <fakes/fake_bluez.hpp>
#include <support/loop.hpp>
#include <support/service.hpp>
#include <util/values.hpp>

namespace qd {
namespace {

namespace bt = bluetooth_receiver;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

TEST(BluetoothTitles, CleanTitle) {
    const std::pair<json, const char*> rows[] = {
        {"Hello #12", "Hello"},
        {"Hello#3", "Hello"},
        {"Hello #", "Hello #"},
        {"Hello #x", "Hello #x"},
        {"A #1 #2", "A #1"},
        {"#5", ""},
        {"Hi #7\n", "Hi"},
        {"Hi #7\n\n", "Hi #7"},
        {"  spaced  ", "spaced"},
        {"全角\u3000#１２", "全角"}, // Unicode white space and digits
        {"\u3000line\u3000", "line"},
        {"no tag 12", "no tag 12"},
        {nullptr, ""},
        {0, ""},
        {false, ""},
        {"", ""},
        {42, "42"},
        {true, "True"},
    };
    for (const auto& [raw, want] : rows)
        EXPECT_EQ(bt::clean_title(raw), want) << raw.dump();
}

TEST(BluetoothTitles, StatusToStream) {
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {"playing", "play"},
        {"paused", "suspend"},
        {"stopped", "stop"},
        {"Playing", {}},
        {"error", {}},
        {"forward-seek", {}},
        {"", {}},
        {" playing", std::nullopt},
    };
    for (const auto& [status, want] : rows)
        EXPECT_EQ(bt::status_to_stream(status), want) << status;
}

struct stub_manual : app::manual_source {
    std::atomic<bool> on{false};
    bool active() const override { return on; }
};
// A seat that claims nothing and counts the verdicts it takes: one for every decision.
struct counting_seat : app::screen_source {
    std::atomic<int> calls{0};
    bool claims_screen() const override { return false; }
    void take_verdict(bool, bool) override { ++calls; }
};

// A receiver in an application of its own; its events are read from the bus.
class BluetoothReceiver : public ::testing::Test {
protected:
    test::temp_dir tmp;
    double now = 100.0;
    // Before the application: the seats outlast its screen.
    stub_manual manual;
    counting_seat relay;
    counting_seat serial;
    app::application app{app::options{
        .config_path = tmp.path() / "config.json", .workers = 1, .clock = [this] { return now; }}};
    std::atomic<int>& serial_evaluations = serial.calls;
    events::subscription events_seen{app.ctx().bus};
    std::unique_ptr<bt::receiver> rx;
    test::loop_runner runner{app.loop(), &app.ctx().tasks};

    void SetUp() override {
        take_seats();
        rx = make_receiver({});
    }
    void take_seats() {
        app.ctx().screen.join(manual);
        app.ctx().screen.join(app::seat::relay, relay);
        app.ctx().screen.join(app::seat::serial, serial);
    }

    void TearDown() override {
        if (rx)
            rx->stop();
        runner.finish();
    }

    std::unique_ptr<bt::receiver> make_receiver(bt::options o) {
        o.clock = [this] { return now; };
        // Never the machine's own system bus.
        if (o.bus_address.empty())
            o.bus_address = "unix:path=" + (tmp.path() / "no-bus").string();
        if (o.reconnect_delay == 3000ms)
            o.reconnect_delay = 40ms;
        if (o.discover_interval == 2000ms)
            o.discover_interval = 40ms;
        return std::make_unique<bt::receiver>(app.ctx(), std::move(o));
    }

    void set_config(const json& doc) { app.ctx().config.save(doc); }
    // A loop that ran out of work counts as stopped until restarted, and a stopped loop gets no
    // watcher task.
    void rx_start() {
        app.loop().restart();
        rx->start();
    }

    // The events published so far (after letting the loop deliver them), of one kind or all.
    std::vector<json> take(std::string_view kind = "") {
        runner.poll();
        std::vector<json> out;
        while (auto e = events_seen.queue()->try_next())
            if (kind.empty() || events::is(*e, kind))
                out.push_back(*e);
        return out;
    }
    std::vector<std::string> log_texts() {
        std::vector<std::string> out;
        for (const auto& e : rx->get_logs())
            out.push_back(e["text"].get<std::string>());
        return out;
    }
    // The player holds the screen: connected and playing.
    void player_plays() {
        app.ctx().play_state.set_connected(true);
        app.ctx().play_state.update_play_state("播放中");
    }
    void open_session() {
        rx->activate();
        take();
    }
};

TEST_F(BluetoothReceiver, FirstTitleOfASongThenLyricLines) {
    json song{{"Title", "Song"}, {"Artist", "Singer"}, {"Album", "Record"}, {"Duration", 240}};
    set_config({{"bluetooth", {{"auto_activate", false}}}});
    take();
    rx->handle_track(song);
    auto st = rx->get_state();
    EXPECT_EQ(st["seq"], 1);
    EXPECT_EQ(st["title"], "Song");
    EXPECT_EQ(st["artist"], "Singer");
    EXPECT_EQ(st["lyric"], "");
    auto published = take(events::kind::bluetooth_receiver);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0]["state"], st);

    // Not owning the screen: stored, not published.
    json line = song;
    line["Title"] = "line one #1";
    rx->handle_track(line);
    EXPECT_EQ(rx->get_state()["lyric"], "line one");
    EXPECT_EQ(rx->get_state()["seq"], 2);
    EXPECT_TRUE(take(events::kind::bluetooth_receiver).empty());

    // Owning it: published.
    open_session();
    ASSERT_TRUE(rx->active());
    line["Title"] = "line two #2";
    rx->handle_track(line);
    published = take(events::kind::bluetooth_receiver);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0]["state"]["lyric"], "line two");
    EXPECT_EQ(published[0]["state"]["seq"], 3);

    // A repeat within the window is dropped; one after it only raises seq (no event).
    line["Title"] = "line two #3";
    now += 0.5;
    rx->handle_track(line);
    EXPECT_EQ(rx->get_state()["seq"], 3);
    now += 0.5;
    rx->handle_track(line);
    EXPECT_EQ(rx->get_state()["seq"], 4);
    EXPECT_TRUE(take(events::kind::bluetooth_receiver).empty());

    // Equal artist, album and duration: no new song, the next first title is a lyric line.
    line["Title"] = "Next Song";
    rx->handle_track(line);
    EXPECT_EQ(rx->get_state()["title"], "Song");
    EXPECT_EQ(rx->get_state()["lyric"], "Next Song");
}

// A phone may put anything into its track fields; what is taken is bounded like a serial line.
TEST_F(BluetoothReceiver, LongTrackFieldsAreCutAtACharacter) {
    const std::string huge = "歌" + std::string(2 * 1024 * 1024, 'x');
    set_config({{"bluetooth", {{"auto_activate", false}}}});
    open_session();
    rx->handle_track({{"Title", huge}, {"Artist", huge}, {"Album", "A"}});
    auto st = rx->get_state();
    EXPECT_EQ(st["title"].get<std::string>().size(), bt::MAX_TRACK_TEXT_BYTES);
    EXPECT_EQ(st["artist"].get<std::string>().size(), bt::MAX_TRACK_TEXT_BYTES);
    EXPECT_EQ(st["title"].get<std::string>().rfind("歌x", 0), 0u);

    // A lyric line that the bound falls inside a character of keeps whole characters only.
    std::string wide = "x";
    for (int i = 0; i < 400; ++i)
        wide += "词";
    rx->handle_track({{"Title", wide}, {"Artist", huge}, {"Album", "A"}});
    const std::string lyric = rx->get_state()["lyric"].get<std::string>();
    EXPECT_EQ(lyric.size(), 1u + 3 * 341) << "1024 bytes hold the x and 341 whole characters";
    EXPECT_TRUE(util::valid_utf8(lyric));
    const auto published = take(events::kind::bluetooth_receiver);
    ASSERT_FALSE(published.empty());
    for (const auto& e : published)
        EXPECT_LE(e["state"]["lyric"].get<std::string>().size(), bt::MAX_TRACK_TEXT_BYTES);
    const auto texts = log_texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "曲目信息过长，已截断为 1024 字节"), 2);
}

TEST_F(BluetoothReceiver, SongKeyAndDuration) {
    // Texts holding whole numbers count as the number; anything else as 0.
    rx->handle_track({{"Title", "A"}, {"Duration", "240"}});
    rx->handle_track({{"Title", "x"}, {"Duration", 240}});
    EXPECT_EQ(rx->get_state()["seq"], 2) << "240 and \"240\" are one song";
    const json zeros[] = {"abc", json::object({{"a", 1}}), json::array({1}), nullptr, " +0 "};
    rx->handle_track({{"Title", "B"}});
    auto seq = rx->get_state()["seq"].get<int>();
    for (const auto& d : zeros) {
        rx->handle_track({{"Title", "same song"}, {"Duration", d}});
        EXPECT_EQ(rx->get_state()["seq"], ++seq) << d.dump() << " is a line of the song";
        EXPECT_EQ(rx->get_state()["title"], "B");
        now += 2;
    }

    // A new song whose first Title is empty: emptied and raised, no event; the next non-empty
    // Title is the song's title. An empty Artist empties the record's.
    take();
    rx->handle_track({{"Title", " #9"}, {"Artist", ""}, {"Duration", 100}});
    auto st = rx->get_state();
    EXPECT_EQ(st["title"], "");
    EXPECT_EQ(st["artist"], "");
    EXPECT_EQ(st["seq"], seq + 1);
    EXPECT_TRUE(take(events::kind::bluetooth_receiver).empty());
    rx->handle_track({{"Title", "Real Title"}, {"Duration", 100}});
    EXPECT_EQ(rx->get_state()["title"], "Real Title");
}

TEST_F(BluetoothReceiver, LinesWhileManualLyricsHoldTheScreenArePending) {
    rx->handle_track({{"Title", "Song"}});
    take();
    manual.on = true;
    rx->handle_track({{"Title", "line"}});
    auto pending = take(events::kind::bluetooth_pending);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["state"], (json{{"lyric", "line"}, {"title", "Song"}}));
    EXPECT_EQ(rx->get_state()["lyric"], "");
    EXPECT_EQ(rx->get_state()["seq"], 1);
    now += 0.5;
    rx->handle_track({{"Title", "line"}});
    EXPECT_TRUE(take(events::kind::bluetooth_pending).empty()) << "still a repeat";
}

TEST_F(BluetoothReceiver, StatusWordsAndAutomaticSessions) {
    // auto_activate defaults to true in the configuration.
    rx->handle_status("playing");
    auto st = rx->get_state();
    EXPECT_EQ(st["stream"], "play");
    EXPECT_EQ(st["session"], "auto");
    EXPECT_EQ(st["active"], true);
    EXPECT_EQ(log_texts(), (std::vector<std::string>{"自动模式：检测到蓝牙播放，建立接收器会话",
                                                     "蓝牙接收器开始投屏"}));
    EXPECT_EQ(serial_evaluations, 1);
    EXPECT_EQ(relay.calls, 1);
    take();
    // Again: the check runs, nothing changes, nothing is published.
    rx->handle_status("playing");
    EXPECT_TRUE(take(events::kind::bluetooth_receiver).empty());
    rx->handle_status("Playing");
    rx->handle_status("error");
    EXPECT_EQ(rx->get_state()["stream"], "play");

    rx->handle_status("stopped");
    st = rx->get_state();
    EXPECT_EQ(st["stream"], "stop");
    EXPECT_EQ(st["session"], "");
    EXPECT_EQ(st["active"], false);
    EXPECT_EQ(log_texts().back(), "蓝牙接收器让出大屏");
    EXPECT_EQ(log_texts()[log_texts().size() - 2], "播放停止，自动会话结束");
    EXPECT_EQ(serial_evaluations, 3) << "one verdict per decision, the second \"playing\" too";

    // A manual session survives a stop; auto sessions off: no session, no log line.
    open_session();
    auto logs = log_texts().size();
    rx->handle_status("stopped");
    EXPECT_EQ(rx->get_state()["session"], "manual");
    EXPECT_EQ(log_texts().size(), logs);
    rx->deactivate();
    set_config({{"bluetooth", {{"auto_activate", false}}}});
    logs = log_texts().size();
    rx->handle_status("playing");
    EXPECT_EQ(rx->get_state()["session"], "");
    EXPECT_EQ(log_texts().size(), logs);

    // With manual lyrics on the screen, detected playback is noted and no session opens.
    set_config({{"bluetooth", {{"auto_activate", true}}}});
    manual.on = true;
    rx->handle_track({{"Title", "T"}, {"Album", "new"}});
    EXPECT_EQ(rx->get_state()["session"], "");
    EXPECT_EQ(log_texts().back(), "检测到播放，但手动歌词优先，未建立自动会话");
}

TEST_F(BluetoothReceiver, OwnershipFollowsSessionYieldAndManualLyrics) {
    rx->configure(json::object()); // switched off: the watcher only idles
    rx_start();
    // No session: only the yield test changes, which is stored and not published.
    player_plays();
    take();
    EXPECT_EQ(rx->get_state()["player_yielding"], false);
    EXPECT_TRUE(take(events::kind::bluetooth_receiver).empty());
    EXPECT_TRUE(log_texts().empty());

    // A session while the player plays: no screen. A play-state change re-evaluates (on the
    // loop): paused for 10 s, the player yields.
    rx->activate();
    EXPECT_FALSE(rx->active());
    app.ctx().play_state.update_play_state("已暂停");
    take();
    EXPECT_FALSE(rx->active());
    now += 10;
    serial_evaluations = 0;
    relay.calls = 0;
    rx->evaluate();
    EXPECT_TRUE(rx->active());
    EXPECT_EQ(log_texts().back(), "蓝牙接收器开始投屏");
    EXPECT_EQ(serial_evaluations, 1);
    EXPECT_EQ(relay.calls, 1);
    auto flips = take(events::kind::bluetooth_receiver);
    ASSERT_EQ(flips.size(), 1u);
    EXPECT_EQ(flips[0]["state"]["active"], true);

    // Manual lyrics take the screen: the next evaluation gives it up; a session is refused.
    manual.on = true;
    rx->evaluate();
    EXPECT_FALSE(rx->active());
    EXPECT_EQ(log_texts().back(), "蓝牙接收器让出大屏");
    auto logs = log_texts().size();
    const receiver_hub::outcome refused = rx->activate();
    ASSERT_FALSE(refused) << "activate was not refused";
    EXPECT_EQ(serial_receiver::text_of(refused.error()), "手动歌词正在投屏，请先停止手动模式");
    EXPECT_EQ(log_texts().size(), logs);
    EXPECT_EQ(rx->get_state()["session"], "manual");
}

// Ending the session decides on the whole screen: the serial receiver and the relay take their
// verdicts alike, and a serial session takes the screen at once.
TEST_F(BluetoothReceiver, DeactivateEndsTheSessionAndDecidesAgain) {
    rx->handle_track({{"Title", "Song"}, {"Artist", "A"}});
    open_session();
    rx->handle_track({{"Title", "line"}, {"Artist", "A"}});
    serial_evaluations = 0;
    relay.calls = 0;
    auto st = rx->deactivate();
    EXPECT_EQ(st["session"], "");
    EXPECT_EQ(st["active"], false);
    EXPECT_EQ(st["lyric"], "");
    EXPECT_EQ(st["title"], "Song");
    EXPECT_EQ(st["artist"], "A");
    EXPECT_EQ(serial_evaluations, 1);
    EXPECT_EQ(relay.calls, 1);
    take();
    // Again with no session: logged, nothing published, the relay still asked.
    rx->deactivate();
    EXPECT_EQ(log_texts().back(), "接收器会话已停用");
    EXPECT_TRUE(take(events::kind::bluetooth_receiver).empty());
    EXPECT_EQ(relay.calls, 2);
}

TEST_F(BluetoothReceiver, MoodsConfigurationAndTheRest) {
    EXPECT_EQ(rx->set_mood("悲伤")["mood"], "悲伤");
    take();
    rx->set_mood("悲伤");
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(rx->set_mood("auto")["mood"], "平静");
    EXPECT_EQ(rx->set_mood("悲伤 ")["mood"], "平静");

    const std::pair<json, const char*> rows[] = {
        {json::object({{"bluetooth", {{"enabled", true}}}, {"mood", {{"selection", "悲伤"}}}}),
         "悲伤"},
        {json::object({{"mood", {{"selection", "auto"}}}}), "平静"},
        {json::object({{"mood", {{"selection", "sad"}}}}), "平静"},
        {json::object({{"mood", nullptr}}), "平静"},
        {json::object({{"bluetooth", nullptr}, {"mood", "x"}}), "平静"},
        {json::array({1}), "平静"},
        {nullptr, "平静"},
    };
    take();
    for (const auto& [cfg, mood] : rows) {
        rx->configure(cfg);
        EXPECT_EQ(rx->get_state()["mood"], mood) << cfg.dump();
    }
    EXPECT_TRUE(take().empty()) << "configure publishes nothing";

    auto before = rx->get_state();
    EXPECT_EQ(rx->request_disconnect(), before);
    EXPECT_EQ(log_texts().back(), "板载蓝牙接收器请在手机侧断开蓝牙连接");
    EXPECT_EQ(take(events::kind::bluetooth_log).size(), 1u);
    EXPECT_EQ(rx->list_devices(), json::array());

    for (int i = 0; i < 301; ++i)
        rx->request_disconnect();
    EXPECT_EQ(rx->get_logs().size(), bt::LOG_BUFFER_SIZE);
}

// ---- the bus watcher ----

class BluetoothWatcher : public BluetoothReceiver {
protected:
    test::private_bus bus;
    std::unique_ptr<test::fake_bluez> bluez = std::make_unique<test::fake_bluez>(bus.address());
    const std::string adapter = "/org/bluez/hci0";
    const std::string device = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF";
    const std::string player = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/player0";

    void SetUp() override {
        take_seats();
        rx = watcher(bus.address());
    }
    std::unique_ptr<bt::receiver> watcher(const std::string& address, bool library = true) {
        bt::options o;
        o.bus_address = address;
        o.bus_library = library;
        auto r = make_receiver(o);
        r->configure({{"bluetooth", {{"enabled", true}}}});
        return r;
    }
    void add_phone(const std::string& alias = "Pixel") {
        bluez->add_adapter(adapter);
        bluez->add_device(device, alias);
        bluez->add_player(player, {{"Title", "Song"}, {"Artist", "Singer"}, {"Duration", 240000u}},
                          "paused");
    }
    bool run_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
        return runner.run_until(cond, limit);
    }
    void run_for(std::chrono::milliseconds d) { runner.run_for(d); }
    // Until two more walks of "/org/bluez" have begun. The first began after what the test did
    // last, and the fake answered it after every signal it sent before; the watcher begins the
    // next one only once it has handled that walk. So all of it has been handled by then.
    bool walked_twice() {
        const auto walks = bluez->count("Introspect", "/org/bluez");
        return run_until([&] { return bluez->count("Introspect", "/org/bluez") >= walks + 2; });
    }
    bool logged(const std::string& text) {
        for (const auto& t : log_texts())
            if (t == text)
                return true;
        return false;
    }
    std::size_t logged_count(const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& t : log_texts())
            n += t.starts_with(prefix);
        return n;
    }
};

TEST_F(BluetoothWatcher, AttachesReadsFollowsAndDetachesAPlayer) {
    add_phone();
    rx_start();
    ASSERT_TRUE(run_until([&] { return rx->get_state()["connected"] == true; }));
    auto st = rx->get_state();
    EXPECT_EQ(st["available"], true);
    EXPECT_EQ(st["port"], "蓝牙 Pixel");
    EXPECT_EQ(st["bt"], 1);
    EXPECT_EQ(st["avrcp"], 1);
    EXPECT_EQ(st["title"], "Song");
    EXPECT_EQ(st["stream"], "suspend");
    EXPECT_TRUE(logged("蓝牙播放器已连接（Pixel）"));
    auto published = take(events::kind::bluetooth_receiver);
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back()["state"]["connected"], true);
    // Player and device objects are read, never introspected.
    EXPECT_EQ(bluez->count("Introspect", player), 0u);
    EXPECT_GE(bluez->count("Introspect", device), 1u);
    EXPECT_EQ(bluez->count("Get", device), 1u);
    EXPECT_EQ(bluez->count("Get", player), 2u);

    // Changes arrive by signal: track first, then status.
    bluez->set_track_and_status(
        player, {{"Title", "first line"}, {"Artist", "Singer"}, {"Duration", 240000u}}, "playing");
    ASSERT_TRUE(run_until([&] { return rx->get_state()["stream"] == "play"; }));
    EXPECT_EQ(rx->get_state()["lyric"], "first line");
    EXPECT_EQ(rx->get_state()["session"], "auto");
    EXPECT_EQ(rx->get_state()["active"], true);
    // Another interface, or a change of neither property, does nothing.
    auto seq = rx->get_state()["seq"];
    bluez->emit_changed(player, "org.bluez.Device1", {{"Track", {{"Title", "x"}}}});
    bluez->emit_changed(player, "org.bluez.MediaPlayer1", {{"Position", 5u}});
    ASSERT_TRUE(walked_twice());
    EXPECT_EQ(rx->get_state()["seq"], seq);

    bluez->remove(device);
    ASSERT_TRUE(run_until([&] { return rx->get_state()["connected"] == false; }));
    st = rx->get_state();
    EXPECT_EQ(st["bt"], 0);
    EXPECT_EQ(st["stream"], "idle");
    EXPECT_EQ(st["lyric"], "");
    EXPECT_EQ(st["session"], "");
    EXPECT_EQ(st["active"], false);
    EXPECT_EQ(st["title"], "Song");
    EXPECT_EQ(st["port"], "蓝牙 Pixel");
    EXPECT_TRUE(logged("蓝牙播放器已断开"));
}

TEST_F(BluetoothWatcher, SignalsFromAnyOtherConnectionAreIgnored) {
    add_phone();
    rx_start();
    ASSERT_TRUE(run_until([&] { return rx->get_state()["connected"] == true; }));
    test::fake_bluez other(bus.address(), false);
    std::string me = bluez->calls().back().sender;
    json line{{"Title", "forged"}, {"Artist", "Singer"}, {"Duration", 240000u}};
    other.emit_changed(player, "org.bluez.MediaPlayer1", {{"Track", line}});
    other.emit_changed(player, "org.bluez.MediaPlayer1", {{"Track", line}}, me);
    bluez->set_status(player, "stopped");
    ASSERT_TRUE(run_until([&] { return rx->get_state()["stream"] == "stop"; }));
    EXPECT_EQ(rx->get_state()["lyric"], "");
}

TEST_F(BluetoothWatcher, NamesPlayersAndCountsThemTogether) {
    bluez->add_adapter(adapter);
    bluez->add_device(device, "");
    bluez->add_player(player + "x", json::object(), "paused"); // "player0x" is a player too
    bluez->add_device("/org/bluez/hci0/notdev", "x");
    bluez->add_player("/org/bluez/hci0/notdev/player0", {}, "paused");
    bluez->add_player(device + "/player1", {{"Title", "T"}}, "stopped");
    rx_start();
    ASSERT_TRUE(run_until([&] { return rx->get_state()["connected"] == true; }));
    ASSERT_TRUE(walked_twice());
    // The first in path order names the link; the alias is empty, so the name is what
    // follows the last "dev_" of the player path.
    EXPECT_EQ(rx->get_state()["port"], "蓝牙 AA_BB_CC_DD_EE_FF/player0x");
    EXPECT_EQ(logged_count("蓝牙播放器已连接"), 1u);
    EXPECT_EQ(bluez->count("Introspect", "/org/bluez/hci0/notdev"), 0u);

    bluez->remove(player + "x");
    ASSERT_TRUE(walked_twice());
    EXPECT_EQ(rx->get_state()["connected"], true);
    bluez->remove(device + "/player1");
    ASSERT_TRUE(run_until([&] { return rx->get_state()["connected"] == false; }));
    EXPECT_EQ(logged_count("蓝牙播放器已断开"), 1u);
}

TEST_F(BluetoothWatcher, FailedReadsAndWalks) {
    set_config({{"bluetooth", {{"auto_activate", false}}}});
    add_phone();
    bluez->fail_get(player, "Track");
    bluez->fail_get(device, "Alias");
    rx_start();
    ASSERT_TRUE(run_until([&] { return rx->get_state()["connected"] == true; }));
    EXPECT_EQ(logged_count("读取初始 Track 失败: "), 1u);
    EXPECT_EQ(rx->get_state()["stream"], "suspend") << "the Status read still happens";
    EXPECT_EQ(rx->get_state()["port"], "蓝牙 AA_BB_CC_DD_EE_FF/player0");
    ASSERT_TRUE(walked_twice());
    EXPECT_EQ(logged_count("读取初始 Track 失败: "), 1u) << "not tried again";

    // A failed root walk detaches the player; a later one attaches it again.
    bluez->fail_get(player, "Track", false);
    bluez->fail_introspect("/org/bluez");
    ASSERT_TRUE(run_until([&] { return rx->get_state()["connected"] == false; }));
    EXPECT_GE(logged_count("内省 /org/bluez 失败: "), 1u);
    EXPECT_TRUE(logged("蓝牙播放器已断开"));
    bluez->fail_introspect("/org/bluez", false);
    ASSERT_TRUE(run_until([&] { return rx->get_state()["connected"] == true; }));
    EXPECT_EQ(logged_count("蓝牙播放器已连接"), 2u);

    // An adapter or device that cannot be introspected is passed over quietly.
    auto lines = log_texts().size();
    bluez->fail_introspect(device);
    ASSERT_TRUE(run_until([&] { return rx->get_state()["connected"] == false; }));
    EXPECT_EQ(log_texts().size(), lines + 1) << "only the detach is logged";
}

TEST_F(BluetoothWatcher, UnreachableBusIsLoggedOncePerLoss) {
    rx = watcher(bus.missing_address());
    rx_start();
    ASSERT_TRUE(run_until([&] { return logged_count("连接系统 D-Bus 失败: ") == 1; }));
    run_for(400ms); // several attempts at 4 x 40 ms: a failed one leaves no trace to wait for
    EXPECT_EQ(logged_count("连接系统 D-Bus 失败: "), 1u);
    EXPECT_EQ(rx->get_state()["available"], false);
}

TEST_F(BluetoothWatcher, MissingLibraryIsLoggedOnceAndOnlyWhenSwitchedOn) {
    rx = watcher(bus.address(), false);
    rx->configure({{"bluetooth", {{"enabled", false}}}});
    rx_start();
    run_for(150ms); // switched off, the watcher's turns leave no trace to wait for
    EXPECT_TRUE(log_texts().empty());
    rx->configure({{"bluetooth", {{"enabled", true}}}});
    ASSERT_TRUE(run_until([&] { return logged("sdbus-c++ 未安装，板载蓝牙接收器不可用"); }));
    run_for(400ms); // without the library, its turns leave no trace to wait for
    EXPECT_EQ(log_texts().size(), 1u);
    EXPECT_EQ(bluez->calls().size(), 0u);
}

TEST_F(BluetoothWatcher, SwitchedOffMakesNoCallAndSwitchingOffDetachesAtOnce) {
    add_phone();
    rx->configure({{"bluetooth", {{"enabled", false}}}});
    rx_start();
    run_for(150ms); // switched off, the watcher's turns leave no trace to wait for
    EXPECT_EQ(bluez->calls().size(), 0u);
    rx->configure({{"bluetooth", {{"enabled", true}}}});
    ASSERT_TRUE(run_until([&] { return rx->get_state()["connected"] == true; }));
    bluez->set_status(player, "playing");
    ASSERT_TRUE(run_until([&] { return rx->get_state()["session"] == "auto"; }));

    // Off while connected: the player is detached (ending the automatic session) and the bus
    // is left; playback is not taken until it is switched on again.
    rx->configure({{"bluetooth", {{"enabled", false}}}});
    ASSERT_TRUE(run_until([&] { return rx->get_state()["connected"] == false; }));
    EXPECT_EQ(rx->get_state()["session"], "");
    EXPECT_EQ(rx->get_state()["active"], false);
    run_for(50ms); // the bus left: nothing the fake sees marks the end of the clean-up
    bluez->clear_calls();
    bluez->set_track(player, {{"Title", "ignored"}, {"Album", "other"}});
    bluez->set_status(player, "playing");
    run_for(200ms); // and no walk follows whose call could mark a turn
    EXPECT_EQ(bluez->calls().size(), 0u);
    EXPECT_EQ(rx->get_state()["session"], "");
    EXPECT_EQ(rx->get_state()["title"], "Song");

    rx->configure({{"bluetooth", {{"enabled", true}}}});
    ASSERT_TRUE(run_until([&] { return rx->get_state()["connected"] == true; }));
    EXPECT_EQ(rx->get_state()["title"], "ignored") << "fresh initial reads";
}

TEST_F(BluetoothWatcher, ALostBusIsLeftAndJoinedAgain) {
    add_phone();
    rx_start();
    ASSERT_TRUE(run_until([&] { return rx->get_state()["connected"] == true; }));
    bus.restart();
    ASSERT_TRUE(run_until([&] { return logged_count("蓝牙监听异常: ") == 1; }));
    // The players go after the pause that follows the error.
    ASSERT_TRUE(run_until([&] { return rx->get_state()["connected"] == false; }));
    bluez.reset();
    bluez = std::make_unique<test::fake_bluez>(bus.address());
    add_phone("Phone 2");
    ASSERT_TRUE(run_until([&] { return rx->get_state()["connected"] == true; }));
    EXPECT_EQ(rx->get_state()["port"], "蓝牙 Phone 2");
}

TEST_F(BluetoothWatcher, ABadSignalIsDroppedAndTheNextOneHandled) {
    add_phone();
    rx_start();
    ASSERT_TRUE(run_until([&] { return rx->get_state()["connected"] == true; }));
    bluez->emit_changed(player, "org.bluez.MediaPlayer1", {{"Track", "not a mapping"}});
    bluez->set_status(player, "stopped");
    ASSERT_TRUE(run_until([&] { return rx->get_state()["stream"] == "stop"; }));
}

TEST_F(BluetoothWatcher, StopEndsAPauseAtOnceAndCleansUp) {
    add_phone();
    bt::options o;
    o.bus_address = bus.address();
    o.reconnect_delay = 20s;
    o.discover_interval = 20s;
    rx = make_receiver(o);
    rx->configure({{"bluetooth", {{"enabled", true}}}});
    rx_start();
    rx_start(); // one task; the listener twice
    ASSERT_TRUE(run_until([&] { return rx->get_state()["connected"] == true; }));
    EXPECT_EQ(app.ctx().tasks.running(), 1u);
    auto t0 = std::chrono::steady_clock::now();
    rx->stop();
    ASSERT_TRUE(run_until([&] { return app.ctx().tasks.running() == 0; }));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(rx->get_state()["connected"], false);
    EXPECT_TRUE(logged("蓝牙播放器已断开"));

    // Started again: a new task with a new stop event.
    rx_start();
    ASSERT_TRUE(run_until([&] { return rx->get_state()["connected"] == true; }));
    EXPECT_EQ(logged_count("蓝牙播放器已连接"), 2u);
}

} // namespace
} // namespace qd
