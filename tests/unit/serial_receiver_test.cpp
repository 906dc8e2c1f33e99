// The serial receiver's record, log ring, line protocol and sessions, driven line by line
// without a port (the reader thread and the port are tested in serial_reader_test.cpp).
#include <serial_receiver.hpp>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include <support/receiver_fixture.hpp>
#include <util/values.hpp>

namespace qd::serial_receiver {
namespace {

using test::receiver_fixture;

// Lines are passed straight to `handle_line`, so each call has taken full effect when it returns
// and the tests need no waiting.
struct SerialReceiver : receiver_fixture {
    receiver r{ctx(), fast_options()};

    // Opens a session while the player yields, so lyric lines are published.
    void own_screen() {
        // Discards the events of the activation, so the caller counts just what its own lines
        // publish. The assertion in this helper leaves the helper, not the calling test.
        r.activate();
        ASSERT_TRUE(r.get_state()["active"].get<bool>());
        drain();
    }
};

TEST_F(SerialReceiver, PublishesOnlyWhatChangedBesideSeq) {
    r.handle_line(R"($STATUS:{"seq":1})");
    auto ev = drain();
    ASSERT_EQ(states(ev).size(), 1u) << "the first publication goes out with the initial record";
    EXPECT_EQ(states(ev)[0]["seq"], 1);

    // A new seq is stored without an event. It travels with the next publication, which is why the
    // bt report below carries seq 2.
    r.handle_line(R"($STATUS:{"seq":2})");
    EXPECT_TRUE(states(drain()).empty()) << "seq alone publishes nothing";

    r.handle_line(R"($STATUS:{"bt":1})");
    ev = drain();
    ASSERT_EQ(states(ev).size(), 1u);
    EXPECT_EQ(states(ev)[0]["bt"], 1);
    EXPECT_EQ(states(ev)[0]["seq"], 2) << "the next publication carries the current seq";

    r.handle_line(R"($STATUS:{"bt":1})");
    EXPECT_TRUE(states(drain()).empty());
}

TEST_F(SerialReceiver, LogRingKeepsTheNewest300AndGivesCopies) {
    for (int i = 0; i < 301; ++i)
        r.handle_line("line " + std::to_string(i));
    json logs = r.get_logs();
    ASSERT_EQ(logs.size(), 300u);
    EXPECT_EQ(logs[0]["text"], "line 1");
    EXPECT_EQ(logs[299]["text"], "line 300");
    EXPECT_EQ(logs[0]["dir"], "rx");
    EXPECT_EQ(logs[0].size(), 3u);

    auto ev = drain();
    ASSERT_FALSE(ev.empty());
    const json& last = ev.back();
    EXPECT_EQ(last["kind"], "receiver_log");
    EXPECT_EQ(last["entry"], logs[299]) << "the event carries the entry of the ring, ts included";
    EXPECT_TRUE(last.contains("ts"));

    // Changes the returned documents and then reads the receiver again: callers own their copies
    // and cannot alter the ring or the record.
    logs[0]["text"] = "changed";
    json state = r.get_state();
    state["lyric"] = "changed";
    EXPECT_EQ(r.get_logs()[0]["text"], "line 1");
    EXPECT_EQ(r.get_state()["lyric"], "");
    EXPECT_EQ(state.size(), 14u) << "no artist before a title line named one";
}

TEST_F(SerialReceiver, FramesAndWhatTheyLog) {
    struct row {
        std::string line;
        // Lines without content are not logged at all; any other line gives one entry.
        std::size_t rx_entries;
        bool evaluated;
    };
    const row rows[] = {
        {"", 0, false},           {"\r\r", 0, false},        {"hello", 1, false},
        {" $PONG", 1, false},     {"$PONG\r", 1, false},     {"$PONG ", 1, true},
        {"$", 1, true},           {"$LYRIC:", 1, true},      {"$EVT:stream_stop", 1, true},
        {"$STATUS:[1]", 1, true}, {"$STATUS:{bad", 1, true}, {"$WHAT", 1, true},
    };
    for (const auto& row : rows) {
        // Makes an evaluation visible. The stored flag is first set to false, then the player
        // stops without the receiver being told. If the flag is true after the line, the line must
        // have triggered an evaluation: plain text and "$PONG" do not, the other frames do, even
        // unknown or malformed ones.
        play("播放中");
        r.evaluate(); // player_yielding false
        play("stop"); // the player yields; only an evaluation stores that
        // Entries pile up over the rows, so each row is judged by the growth of the log.
        const std::size_t before = r.get_logs().size();
        r.handle_line(row.line);
        EXPECT_EQ(r.get_logs().size() - before, row.rx_entries) << row.line;
        EXPECT_EQ(r.get_state()["player_yielding"].get<bool>(), row.evaluated) << row.line;
    }
    EXPECT_EQ(r.get_logs().back()["text"], "$WHAT");
    r.handle_line("$PONG\r\r");
    EXPECT_EQ(r.get_logs().back()["text"], "$PONG") << "logged without its carriage returns";
    EXPECT_FALSE(r.get_state()["connected"].get<bool>()) << "no port open: no handshake";
}

TEST_F(SerialReceiver, RepeatedLyricsWithinASecondAreDropped) {
    manual.on = true; // every accepted line then shows as one pending event
    struct step {
        double at;
        std::string text;
        bool accepted;
    };
    // Binary fractions, so that "exactly one second later" is exact.
    const step steps[] = {
        {0.0, "a", true},   {0.5, "a", false},    {1.25, "a", true},  {1.75, "a", false},
        {2.25, "a", true},  {3.25, "a", true},    {3.375, "b", true}, {3.5, "a", true},
        {3.625, "b", true}, {3.75, "  a ", true},
    };
    // A line is compared with the last accepted one and dropped when equal and less than a second
    // younger. The copy dropped at 1.75 does not restart the second, so the "a" at 2.25, exactly
    // one after 1.25, passes. At 3.5 "a" passes after only 0.25 seconds because "b" came between.
    for (const auto& s : steps) {
        clock = 100.0 + s.at;
        r.handle_line("$LYRIC:" + s.text);
        auto pending = of_kind(drain(), "receiver_pending");
        ASSERT_EQ(pending.size(), s.accepted ? 1u : 0u) << s.at << " " << s.text;
        if (s.accepted) {
            // The pending event carries the trimmed text, so the last step shows "a" and not its
            // spaces.
            EXPECT_EQ(pending[0]["state"], (json{{"lyric", util::trim(s.text)}, {"title", ""}}));
        }
    }
    EXPECT_EQ(r.get_state()["lyric"], "") << "pending lines leave the record alone";
}

TEST_F(SerialReceiver, LyricsAreStoredAlwaysAndPublishedWhileOwningTheScreen) {
    r.handle_line("$LYRIC: 第一句 ");
    EXPECT_EQ(r.get_state()["lyric"], "第一句");
    drain();
    r.handle_line("$LYRIC:第二句");
    EXPECT_TRUE(states(drain()).empty()) << "no session: stored without an event";
    // Changes are measured against the last published record, which lacks the second lyric. That
    // is why this report goes out although seq alone would not.
    r.handle_line(R"($STATUS:{"seq":5})");
    auto ev = states(drain());
    ASSERT_EQ(ev.size(), 1u) << "the next status report publishes what was stored";
    EXPECT_EQ(ev[0]["lyric"], "第二句");

    own_screen();
    r.handle_line("$LYRIC:第三句");
    ev = states(drain());
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["lyric"], "第三句");
    // An ideographic space and a no-break space: trimming covers Unicode white space, leaves
    // nothing, and the former lyric stays.
    r.handle_line("$LYRIC:\xe3\x80\x80\xc2\xa0");
    EXPECT_EQ(r.get_state()["lyric"], "第三句") << "white space alone is no lyric";
}

TEST_F(SerialReceiver, TheFirstLineAfterAStreamStartMayBeTheTitle) {
    own_screen();
    r.handle_line(R"($STATUS:{"seq":9})");
    r.handle_line("$LYRIC:old line");
    // A stream start clears lyric and title and opens a wait for one line that may name the next
    // song.
    r.handle_line("$EVT:STREAM_START");
    json s = r.get_state();
    EXPECT_EQ(s["lyric"], "");
    EXPECT_EQ(s["title"], "");
    EXPECT_EQ(s["stream"], "play");
    drain();

    r.handle_line("$LYRIC:晴天   周杰伦");
    s = r.get_state();
    EXPECT_EQ(s["title"], "晴天");
    EXPECT_EQ(s["artist"], "周杰伦");
    // A line taken as the title is not also shown as a lyric.
    EXPECT_EQ(s["lyric"], "");
    EXPECT_EQ(s["seq"], 9);
    // The 14 fields of the initial record plus artist, which did not exist before.
    EXPECT_EQ(s.size(), 15u);
    // The record keeps its fields in insertion order; sorted keys would put "active" first.
    EXPECT_EQ(s.items().begin().key(), "connected");
    EXPECT_EQ((--s.end()).key(), "artist") << "artist joins after mood";
    auto ev = states(drain());
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["artist"], "周杰伦");

    r.handle_line("$LYRIC:故事的小黄花");
    EXPECT_EQ(r.get_state()["lyric"], "故事的小黄花") << "the wait is over after one line";

    r.handle_line("$EVT:STREAM_START");
    // Without a double space the line is an ordinary lyric, but it still uses up the wait. The
    // title stays empty from the stream start, while the artist of the earlier song is kept.
    r.handle_line("$LYRIC:no double space here");
    s = r.get_state();
    EXPECT_EQ(s["lyric"], "no double space here");
    EXPECT_EQ(s["title"], "");
    EXPECT_EQ(s["artist"], "周杰伦") << "the artist stays";

    r.handle_line("$EVT:STREAM_START");
    // White space alone is discarded before the wait is looked at, so the next line can still be
    // the title.
    r.handle_line("$LYRIC:   ");
    r.handle_line("$LYRIC:Song  Singer");
    EXPECT_EQ(r.get_state()["title"], "Song") << "an empty line leaves the wait running";
}

TEST_F(SerialReceiver, TitleLinesCountWhileManualLyricsHoldTheScreen) {
    manual.on = true;
    r.handle_line("$EVT:STREAM_START");
    drain();
    // A title line goes into the record and is published even under manual lyrics. The ordinary
    // line after it becomes a pending event and leaves the record's lyric empty.
    r.handle_line("$LYRIC:Song  Singer");
    auto ev = drain();
    ASSERT_EQ(states(ev).size(), 1u);
    EXPECT_EQ(states(ev)[0]["title"], "Song");
    r.handle_line("$LYRIC:a line");
    ev = drain();
    EXPECT_TRUE(states(ev).empty());
    ASSERT_EQ(of_kind(ev, "receiver_pending").size(), 1u);
    EXPECT_EQ(of_kind(ev, "receiver_pending")[0]["state"],
              (json{{"lyric", "a line"}, {"title", "Song"}}));
    EXPECT_EQ(r.get_state()["lyric"], "");
}

TEST_F(SerialReceiver, EventsSetLinkFieldsAndEndAutomaticSessions) {
    r.handle_line("$EVT:STREAM_START");
    ASSERT_EQ(r.get_state()["session"], "auto");
    r.handle_line("$EVT:BT_CONNECT");
    // The text behind the comma is the event's parameter and does not hinder the match of its
    // name.
    r.handle_line("$EVT:GATT_CONNECT,extra");
    r.handle_line("$EVT:AUTH_OK");
    json s = r.get_state();
    EXPECT_EQ(s["bt"], 1);
    EXPECT_EQ(s["ble"], 1);
    EXPECT_EQ(s["auth"], 1);
    EXPECT_EQ(s["avrcp"], 0) << "BT_CONNECT leaves avrcp alone";

    r.handle_line(R"($STATUS:{"avrcp":1})");
    // Sets the stream to "stop" along with both link fields, but the session survives, because
    // this is not the stream's own stop event.
    r.handle_line("$EVT:BT_DISCONNECT");
    s = r.get_state();
    EXPECT_EQ(s["bt"], 0);
    EXPECT_EQ(s["avrcp"], 0);
    EXPECT_EQ(s["stream"], "stop");
    EXPECT_EQ(s["session"], "auto") << "a lost Bluetooth link ends no session";
    // A report acts on a change of the stream. Here it goes from "stop" to "stop", so the session
    // is left alone.
    r.handle_line(R"($STATUS:{"stream":"stop"})");
    EXPECT_EQ(r.get_state()["session"], "auto") << "the stream was stopped already";

    drain();
    r.handle_line("$EVT:Stream_Stop");
    EXPECT_TRUE(drain().size() == 1u) << "another letter case: only the rx entry";
    // Unlike the report above, the event ends the session although the stream is already "stop".
    // The spaces around the name are trimmed.
    r.handle_line("$EVT:  STREAM_STOP  ,x");
    EXPECT_EQ(r.get_state()["session"], "");
    auto texts = log_texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "音频流停止，自动会话结束"), texts.end());

    r.handle_line("$EVT:GATT_DISCONNECT");
    s = r.get_state();
    EXPECT_EQ(s["ble"], 0);
    EXPECT_EQ(s["auth"], 0);
}

TEST_F(SerialReceiver, StatusReportsStartAndEndAutomaticSessions) {
    // Each field is converted on its own: "1", 1.9 and true all become 1, and null leaves avrcp at
    // its old 0. "suspend" opens no session.
    r.handle_line(R"($STATUS:{"stream":"suspend","bt":"1","ble":1.9,"auth":true,"avrcp":null})");
    json s = r.get_state();
    EXPECT_EQ(s["stream"], "suspend");
    EXPECT_EQ(s["bt"], 1);
    EXPECT_EQ(s["ble"], 1);
    EXPECT_EQ(s["auth"], 1);
    EXPECT_EQ(s["avrcp"], 0);
    EXPECT_EQ(s["session"], "");

    r.handle_line(R"($STATUS:{"stream":"play"})");
    EXPECT_EQ(r.get_state()["session"], "auto");
    EXPECT_TRUE(r.get_state()["active"].get<bool>());
    // Takes the automatic session over and ends it, while the stream still reads "play". The next
    // "play" is therefore no change and must not reopen what the operator closed.
    r.activate();
    r.deactivate();
    r.handle_line(R"($STATUS:{"stream":"play"})");
    EXPECT_EQ(r.get_state()["session"], "") << "already playing: no new automatic session";

    // An unknown stream word is stored as it is. It also moves the stream away from "play", so the
    // later "play" counts as a change and opens a session again.
    r.handle_line(R"($STATUS:{"stream":"weird"})");
    EXPECT_EQ(r.get_state()["stream"], "weird");
    // A number is no stream value, so the stored word stays.
    r.handle_line(R"($STATUS:{"stream":7})");
    EXPECT_EQ(r.get_state()["stream"], "weird");
    r.handle_line(R"($STATUS:{"stream":"play"})");
    EXPECT_EQ(r.get_state()["session"], "auto");
    r.handle_line(R"($STATUS:{"stream":"stop"})");
    EXPECT_EQ(r.get_state()["session"], "");
    EXPECT_EQ(r.get_logs().back()["text"], "接收器让出大屏");
    auto texts = log_texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "STATUS 显示音频流停止，自动会话结束"),
              texts.end());
}

TEST_F(SerialReceiver, WhoOwnsTheScreen) {
    struct row {
        std::string session;
        bool player_plays, manual_on, peer;
        bool active;
    };
    // The session alone is not enough: a playing player, manual lyrics or a claim by the Bluetooth
    // peer each keep the receiver off the screen, and without a session nothing puts it there.
    const row rows[] = {
        {"manual", false, false, false, true}, {"", false, false, false, false},
        {"manual", true, false, false, false}, {"manual", false, true, false, false},
        {"manual", false, false, true, false}, {"auto", false, false, false, true},
    };
    bool peer = false;
    bluetooth.claim = [&] { return peer; };
    for (const auto& row : rows) {
        r.deactivate();
        if (!row.session.empty()) {
            if (row.session == "manual")
                r.activate();
            else
                r.handle_line(R"($STATUS:{"stream":"play"})");
        }
        play(row.player_plays ? "播放中" : "stop");
        manual.on = row.manual_on;
        peer = row.peer;
        // Changing the player, the manual flag or the peer does not reach the receiver by itself;
        // this call makes it decide with the new values.
        r.evaluate();
        EXPECT_EQ(r.get_state()["active"].get<bool>(), row.active) << row.session;
        // The flag follows the player alone, so it stays true in the rows where manual lyrics or
        // the peer block the screen.
        EXPECT_EQ(r.get_state()["player_yielding"].get<bool>(), !row.player_plays);
        manual.on = false;
        peer = false;
        // Puts the stream back to "stop". Without this a row with an automatic session could find
        // it at "play" already, and its report would open nothing.
        r.handle_line(R"($STATUS:{"stream":"stop"})");
    }
}

TEST_F(SerialReceiver, AFlipLogsThenPublishesThenAsksTheRelay) {
    r.activate(); // flips to active
    auto ev = drain();
    ASSERT_GE(ev.size(), 3u);
    std::vector<std::string> order;
    // Reduces each event to a word that can be compared: published states become "state", log
    // events their text.
    for (const auto& e : ev)
        order.push_back(e["kind"] == "receiver" ? "state" : e["entry"]["text"].get<std::string>());
    // The operator's action is logged first, then the flip, and a single state is published after
    // both, so readers of that event find the log complete.
    EXPECT_EQ(order, (std::vector<std::string>{"手动激活接收器会话", "接收器开始投屏", "state"}));
    EXPECT_EQ(relay.calls.load(), 1);

    play("播放中");
    EXPECT_NO_THROW(r.evaluate());
    EXPECT_FALSE(r.get_state()["active"].get<bool>());
    EXPECT_EQ(relay.calls.load(), 2);
    EXPECT_EQ(r.get_logs().back()["text"], "接收器让出大屏");

    drain();
    r.evaluate();
    EXPECT_TRUE(drain().empty()) << "no flip: nothing logged or published";
    // The third call comes without a flip: the relay is asked on each evaluation, not just when
    // the owner changes.
    EXPECT_EQ(relay.calls.load(), 3) << "the relay takes every decision's verdict";
}

TEST_F(SerialReceiver, SessionsOpenAndEndAsTheOperatorAndTheConfigurationSay) {
    manual.on = true;
    // Manual lyrics rank above a session, so opening one is refused with a reason, and the session
    // field stays empty.
    const outcome refused_session = r.activate();
    ASSERT_FALSE(refused_session);
    EXPECT_EQ(refused_session.error(), refusal::manual_lyrics_active);
    EXPECT_EQ(text_of(refused_session.error()), "手动歌词正在投屏，请先停止手动模式");
    EXPECT_EQ(r.get_state()["session"], "");
    // The automatic path meets the same obstacle but has no caller to refuse, so it leaves a log
    // entry instead.
    r.handle_line("$EVT:STREAM_RESUME");
    EXPECT_EQ(r.get_logs().back()["text"], "检测到播放，但手动歌词优先，未建立自动会话");
    EXPECT_EQ(r.get_state()["session"], "");
    manual.on = false;

    r.handle_line("$EVT:STREAM_RESUME");
    EXPECT_EQ(r.get_state()["session"], "auto");
    r.activate();
    EXPECT_EQ(r.get_state()["session"], "manual") << "an automatic session becomes the operator's";
    // A stream stop ends automatic sessions; one taken over by the operator lasts until it is
    // deactivated.
    r.handle_line("$EVT:STREAM_STOP");
    EXPECT_EQ(r.get_state()["session"], "manual") << "and survives a stream stop";
    drain();
    r.activate();
    auto ev = drain();
    EXPECT_EQ(of_kind(ev, "receiver_log").size(), 1u) << "logged again";
    EXPECT_TRUE(states(ev).empty()) << "nothing changed";

    r.handle_line("$EVT:STREAM_START");
    r.handle_line("$LYRIC:Song  Singer");
    r.handle_line("$LYRIC:line");
    r.set_mood("悲伤");
    // Deactivating clears the lyric along with the session. Title, artist and mood remain.
    json s = r.deactivate();
    EXPECT_EQ(s["session"], "");
    EXPECT_FALSE(s["active"].get<bool>());
    EXPECT_EQ(s["lyric"], "");
    EXPECT_EQ(s["title"], "Song");
    EXPECT_EQ(s["artist"], "Singer");
    EXPECT_EQ(s["mood"], "悲伤");
    // The counter is read after the first deactivation, so the difference of one below belongs to
    // the second, which has no session left to end.
    const int relay_before = relay.calls.load();
    drain();
    r.deactivate();
    ev = drain();
    EXPECT_EQ(of_kind(ev, "receiver_log").size(), 1u);
    EXPECT_TRUE(states(ev).empty());
    EXPECT_EQ(relay.calls.load(), relay_before + 1) << "the relay decides again in any case";

    // Only the stored configuration changes and `configure` is not called: the setting is read
    // when the event arrives.
    write_config(json{{"receiver", {{"auto_activate", false}}}});
    drain();
    r.handle_line("$EVT:STREAM_RESUME");
    EXPECT_EQ(r.get_state()["session"], "");
    EXPECT_EQ(r.get_logs().back()["text"], "$EVT:STREAM_RESUME") << "nothing logged";
}

TEST_F(SerialReceiver, MoodsOutsideTheTwelveWordsAreCalm) {
    // Words are compared exactly, so one trailing space is enough to miss, and values that are not
    // strings fall back as well.
    for (const json& m : {json("auto"), json("Sad"), json("悲伤 "), json(nullptr), json(3)})
        EXPECT_EQ(r.set_mood(m)["mood"], "平静") << m.dump();
    EXPECT_EQ(r.set_mood("激动")["mood"], "激动");
    drain();
    // Setting the stored mood again changes nothing in the record and thus publishes nothing.
    r.set_mood("激动");
    EXPECT_TRUE(states(drain()).empty());
}

TEST_F(SerialReceiver, ConfigureCopesWithAnyStoredDocument) {
    struct row {
        json cfg;
        std::string mood;
    };
    // The sections are read independently: a "receiver" that is an array does not keep the mood
    // beside it from being taken. A mood that is not an object, and a document that is none, count
    // as not set.
    const row rows[] = {
        {json::object(), "平静"},
        {json{{"mood", {{"selection", "悲伤"}}}}, "悲伤"},
        {json{{"mood", {{"selection", "auto"}}}}, "平静"},
        {json{{"mood", nullptr}}, "平静"},
        {json{{"mood", "悲伤"}}, "平静"},
        {json{{"receiver", json::array({1})}, {"mood", {{"selection", "浪漫"}}}}, "浪漫"},
        {json{{"receiver", "text"}}, "平静"},
        {json::array({1, 2}), "平静"},
        {json("text"), "平静"},
    };
    for (const auto& row : rows) {
        drain();
        r.configure(row.cfg);
        // One receiver goes through all rows, so a missing or unusable selection must actively
        // restore the default: the third row follows one that had stored another mood.
        EXPECT_EQ(r.get_state()["mood"], row.mood) << row.cfg.dump();
        EXPECT_TRUE(drain().empty()) << "configure publishes nothing";
    }
}

} // namespace
} // namespace qd::serial_receiver
