// The receiver's line protocol as pure functions: framing on bytes, frame kinds, the event
// table, title lines and status reports.
#include <serial_protocol.hpp>

#include <gtest/gtest.h>

namespace qd::serial_protocol {
namespace {

using lines = std::vector<std::string>;

// One splitter lives through the whole test, so each feed continues from the tail the previous one
// left. Moving or removing a step changes what the later expectations see.
TEST(SerialProtocol, LinesAreCutOnBytesAndDecodedWhole) {
    line_splitter s;
    EXPECT_EQ(s.feed("$LYR").lines, lines{});
    EXPECT_EQ(s.pending(), 4u);
    EXPECT_EQ(s.feed("IC:a\n").lines, lines{"$LYRIC:a"}) << "a line split over two reads is joined";

    // A three-byte character cut after its first byte, then completed with the next read.
    const std::string ge = "\xe6\xad\x8c"; // 歌
    // Only the first of the character's three bytes arrives here. Decoding each read by itself
    // would turn that byte into a replacement character; the splitter holds the raw bytes until
    // the line feed and decodes the finished line.
    EXPECT_EQ(s.feed("$LYRIC:" + ge.substr(0, 1)).lines, lines{});
    EXPECT_EQ(s.feed(ge.substr(1) + "\n").lines, lines{"$LYRIC:" + ge});

    EXPECT_EQ(s.feed("one\ntwo\r\nthree\nta").lines, (lines{"one", "two\r", "three"}))
        << "three lines of one read keep their order; carriage returns are the frame's business";
    EXPECT_EQ(s.pending(), 2u) << "the tail waits";
    // The first two bytes complete the waiting "ta". The second line feed closes a line without
    // bytes, which comes out as an empty string instead of being skipped.
    EXPECT_EQ(s.feed("il\n\n").lines, (lines{"tail", ""}));

    // Neither 0xff nor 0xfe can occur in UTF-8, so each becomes its own U+FFFD (ef bf bd): two bad
    // bytes give two replacement characters, and the line survives.
    EXPECT_EQ(s.feed("bad\xff\xfe\n").lines, lines{"bad\xef\xbf\xbd\xef\xbf\xbd"});
    s.feed("left over");
    s.clear();
    EXPECT_EQ(s.feed("\n").lines, lines{""}) << "a cleared tail is gone";
    EXPECT_EQ(command_bytes("PING"), "PING\n");
    EXPECT_EQ(command_bytes("STATUS"), "STATUS\n");
}

// A line that never ends is neither kept whole nor searched again on every read: past the bound
// it is dropped, once, and the protocol picks up again after its line feed.
TEST(SerialProtocol, LinesPastTheBoundAreDropped) {
    line_splitter s;
    // The bound counts the bytes before the line feed, so a line of this length plus its line feed
    // still passes.
    const std::string at_bound(MAX_LINE_BYTES, 'x');
    auto r = s.feed(at_bound + "\n");
    EXPECT_EQ(r.lines, lines{at_bound}) << "a line of exactly the bound is a line";
    EXPECT_TRUE(r.dropped.empty());

    // For an even bound the two reads add up to one byte more than it: with a bound of 1024, 512 +
    // 513 = 1025.
    r = s.feed(std::string(MAX_LINE_BYTES / 2, 'y'));
    r = s.feed(std::string(MAX_LINE_BYTES / 2 + 1, 'y'));
    EXPECT_EQ(r.lines, lines{});
    // An entry in `dropped` is the number of finished lines that precede the dropped one in the
    // same result. It is 0 here because this read finished no line.
    EXPECT_EQ(r.dropped, std::vector<std::size_t>{0})
        << "noticed when the bound is passed, before the line ends";
    EXPECT_EQ(s.pending(), 0u) << "nothing of it is kept";
    // These 64 reads of 64 KiB, 4 MiB in all, still belong to the line dropped above. A pending
    // count of 0 shows that its bytes are skipped and not collected.
    for (int i = 0; i < 64; ++i) {
        r = s.feed(std::string(64 * 1024, 'z'));
        ASSERT_TRUE(r.dropped.empty()) << "one drop per line, however long it goes on";
        ASSERT_EQ(s.pending(), 0u);
    }
    r = s.feed("zzz\n$PONG\n" + std::string(MAX_LINE_BYTES + 1, 'w') + "\n$LYRIC:a\n");
    EXPECT_EQ(r.lines, (lines{"$PONG", "$LYRIC:a"}));
    EXPECT_EQ(r.dropped, std::vector<std::size_t>{1})
        << "a long line inside one read, in its place";

    // Leaves the splitter skipping. If `clear` emptied the buffer alone, the line feed after
    // "$PONG" would count as the end of the v line and the frame would be lost.
    s.feed(std::string(MAX_LINE_BYTES + 1, 'v'));
    s.clear();
    EXPECT_EQ(s.feed("$PONG\n").lines, lines{"$PONG"}) << "clear ends the dropped line too";
}

TEST(SerialProtocol, FrameKinds) {
    struct row {
        std::string line;
        frame_kind kind;
        // The body excludes the frame's prefix; kinds without a payload, such as pong and other,
        // leave it empty. `param` is filled for events that have something after the first comma.
        std::string body, param;
    };
    // The `$` must be the very first byte, and prefixes match in exact letter case. A lyric body
    // keeps its outer spaces, while an event is cut at its first comma and both halves are
    // trimmed: " STREAM_STOP , x, y " gives "STREAM_STOP" and "x, y".
    const row rows[] = {
        {"", frame_kind::ignored, "", ""},
        {"\r\r", frame_kind::ignored, "", ""},
        {"hello", frame_kind::text, "", ""},
        {" $PONG", frame_kind::text, "", ""},
        {"$PONG", frame_kind::pong, "", ""},
        {"$PONG\r\r", frame_kind::pong, "", ""},
        {"$PONG ", frame_kind::other, "", ""},
        {"$pong", frame_kind::other, "", ""},
        {"$", frame_kind::other, "", ""},
        {"$LYRIC: 歌词 ", frame_kind::lyric, " 歌词 ", ""},
        {"$LYRIC:", frame_kind::lyric, "", ""},
        {"$lyric:x", frame_kind::other, "", ""},
        {"$LYRIC:a\rb\r", frame_kind::lyric, "a\rb", ""},
        {"$EVT:STREAM_START", frame_kind::event, "STREAM_START", ""},
        {"$EVT: STREAM_STOP , x, y ", frame_kind::event, "STREAM_STOP", "x, y"},
        {"$EVT:BT_CONNECT,", frame_kind::event, "BT_CONNECT", ""},
        {"$STATUS: {\"bt\":1} ", frame_kind::status, " {\"bt\":1} ", ""},
        {"$OTHER:1", frame_kind::other, "", ""},
    };
    for (const auto& r : rows) {
        frame f = parse_frame(r.line);
        EXPECT_EQ(f.kind, r.kind) << r.line;
        EXPECT_EQ(f.body, r.body) << r.line;
        EXPECT_EQ(f.param, r.param) << r.line;
    }
    EXPECT_EQ(parse_frame("$PONG\r").line, "$PONG");
    EXPECT_EQ(parse_frame("a\rb\r").line, "a\rb") << "only trailing carriage returns go";
}

TEST(SerialProtocol, EventTable) {
    struct row {
        std::string name;
        bool known;
        // An empty optional means that the event leaves the field alone, which is not the same as
        // 0. BT_CONNECT says nothing about avrcp, whereas BT_DISCONNECT sets it to 0.
        std::optional<std::string> stream;
        std::optional<int> bt, avrcp, ble, auth;
    };
    const row rows[] = {
        {"STREAM_START", true, "play", {}, {}, {}, {}},
        {"STREAM_RESUME", true, "play", {}, {}, {}, {}},
        {"STREAM_SUSPEND", true, "suspend", {}, {}, {}, {}},
        {"STREAM_STOP", true, "stop", {}, {}, {}, {}},
        {"BT_CONNECT", true, {}, 1, {}, {}, {}},
        {"BT_DISCONNECT", true, "stop", 0, 0, {}, {}},
        {"GATT_CONNECT", true, {}, {}, {}, 1, {}},
        {"GATT_DISCONNECT", true, {}, {}, {}, 0, 0},
        {"AUTH_OK", true, {}, {}, {}, {}, 1},
        {"stream_stop", false, {}, {}, {}, {}, {}},
        {"", false, {}, {}, {}, {}, {}},
    };
    for (const auto& r : rows) {
        auto e = event_effect(r.name);
        // An unknown name, including a known one in another letter case, gives no effect at all,
        // so the field checks below are skipped for it.
        ASSERT_EQ(e.has_value(), r.known) << r.name;
        if (!e)
            continue;
        EXPECT_EQ(e->stream, r.stream) << r.name;
        EXPECT_EQ(e->bt, r.bt) << r.name;
        EXPECT_EQ(e->avrcp, r.avrcp) << r.name;
        EXPECT_EQ(e->ble, r.ble) << r.name;
        EXPECT_EQ(e->auth, r.auth) << r.name;
    }
}

TEST(SerialProtocol, TitleLines) {
    struct row {
        std::string text;
        bool title_line;
        std::string title;
        std::optional<std::string> artist;
    };
    // The first run of two or more ASCII spaces separates the halves and is removed whole, so
    // three spaces leave none in front of the artist. Later runs stay in the artist. A run at the
    // end gives no artist, a run at the start an empty title, and the ideographic spaces (e3 80
    // 80) do not separate.
    const row rows[] = {
        {"晴天  周杰伦", true, "晴天", "周杰伦"},
        {"晴天   周杰伦", true, "晴天", "周杰伦"},
        {"A B  C D  E", true, "A B", "C D  E"},
        {"Song  ", true, "Song", std::nullopt},
        {"  Singer", true, "", "Singer"},
        {"one space only", false, "", std::nullopt},
        {"全角\xe3\x80\x80\xe3\x80\x80空格", false, "", std::nullopt},
    };
    for (const auto& r : rows) {
        auto t = split_title(r.text);
        ASSERT_EQ(t.has_value(), r.title_line) << r.text;
        if (!t)
            continue;
        EXPECT_EQ(t->title, r.title) << r.text;
        EXPECT_EQ(t->artist, r.artist) << r.text;
    }
}

TEST(SerialProtocol, StatusReports) {
    using opt = std::optional<std::int64_t>;
    struct row {
        std::string payload;
        // False stands for a payload that gives no report. A valid object without usable fields is
        // still a report, with every field empty.
        bool parsed;
        opt bt, avrcp, ble, auth, seq;
        std::optional<std::string> stream;
    };
    // Fractions are cut towards zero (1.9 gives 1), booleans become 1 or 0, and strings holding a
    // number are read, spaces included. A value of another type empties its own field and leaves
    // the rest intact: seq 5 is read beside four unusable values. Bare NaN and Infinity are
    // tolerated the same way, and 99999999999 needs more than 32 bits.
    const row rows[] = {
        {R"({"bt":1,"avrcp":0,"ble":1,"auth":1,"seq":42,"stream":"play"})", true, 1, 0, 1, 1, 42,
         "play"},
        {R"( {"seq": 7} )", true, {}, {}, {}, {}, 7, {}},
        {R"({"bt":"1"})", true, 1, {}, {}, {}, {}, {}},
        {R"({"bt":" -2 "})", true, -2, {}, {}, {}, {}, {}},
        {R"({"bt":1.9,"ble":true,"auth":false})", true, 1, {}, 1, 0, {}, {}},
        {R"({"bt":null,"avrcp":[1],"ble":"x","auth":{},"seq":5})", true, {}, {}, {}, {}, 5, {}},
        {R"({"bt":NaN,"avrcp":Infinity,"ble":-Infinity,"seq":3})", true, {}, {}, {}, {}, 3, {}},
        {R"({"stream":"NaN","bt":2})", true, 2, {}, {}, {}, {}, "NaN"},
        {R"({"seq":99999999999})", true, {}, {}, {}, {}, 99999999999, {}},
        {R"({"stream":""})", true, {}, {}, {}, {}, {}, ""},
        {R"({"stream":"weird"})", true, {}, {}, {}, {}, {}, "weird"},
        {R"({"stream":1})", true, {}, {}, {}, {}, {}, {}},
        {R"({"other":1})", true, {}, {}, {}, {}, {}, {}},
        {R"({"bt":1)", false, {}, {}, {}, {}, {}, {}},
        {"[1]", false, {}, {}, {}, {}, {}, {}},
        {R"("text")", false, {}, {}, {}, {}, {}, {}},
        {"3", false, {}, {}, {}, {}, {}, {}},
        {"null", false, {}, {}, {}, {}, {}, {}},
        {"", false, {}, {}, {}, {}, {}, {}},
        {std::string(600, '[') + std::string(600, ']'), false, {}, {}, {}, {}, {}, {}},
    };
    for (const auto& r : rows) {
        auto s = parse_status(r.payload);
        ASSERT_EQ(s.has_value(), r.parsed) << r.payload;
        if (!s)
            continue;
        EXPECT_EQ(s->bt, r.bt) << r.payload;
        EXPECT_EQ(s->avrcp, r.avrcp) << r.payload;
        EXPECT_EQ(s->ble, r.ble) << r.payload;
        EXPECT_EQ(s->auth, r.auth) << r.payload;
        EXPECT_EQ(s->seq, r.seq) << r.payload;
        EXPECT_EQ(s->stream, r.stream) << r.payload;
    }
}

} // namespace
} // namespace qd::serial_protocol
