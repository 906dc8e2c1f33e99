// What the proxy reads from each frame: the "message" event and the play state.
#include <routes/ws_proxy_frames.hpp>

#include <gtest/gtest.h>

#include <player_state.hpp>

namespace qd::routes::ws_proxy {
namespace {

// Repeats a whole string, since std::string's own fill constructor repeats a single byte and could
// not build a run of multi-byte characters. A count of zero or less gives an empty string.
std::string repeat(const std::string& unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += unit;
    return s;
}

// Each row gives one frame and the event expected for it. The table covers binary frames, text
// that is no JSON object, and the message types that add a summary under "meta".
TEST(FrameInspection, Table) {
    struct row {
        const char* what;
        std::string data;
        bool binary;
        // Held as JSON and not as a string, because a type that is not text, such as 5, is passed
        // on unchanged. A missing or null type becomes an empty string.
        json type;
        // Empty beside non-empty data means that the row does not check the preview.
        std::string preview;
        // Without a value the event must have no "meta" key at all, which differs from a summary
        // whose fields are empty.
        std::optional<json> meta;
        // Without a value there is nothing for the holder to store. A FULL_SYNC without playState
        // gives "" in meta but no value here.
        std::optional<std::string> play_state;
    };
    const std::string ascii200 = repeat("a", 200);
    // The character takes three bytes in UTF-8, so this is 600 bytes long. A limit counted in
    // bytes would stop after 66 characters and two bytes of the next, in the middle of a
    // character.
    const std::string han200 = repeat("歌", 200);
    // For SONG_MOOD the genre with the largest weight wins, and a tie goes to the one written
    // first: rock and pop at 0.4 give rock, where an object sorted by key would give pop. A single
    // genre needs no comparison, so even a null weight will do. With two genres a null weight
    // leaves the summary out but keeps the type.
    const std::vector<row> rows = {
        {"binary", "0123456789ab", true, "<binary>", "<12 bytes>", {}, {}},
        {"empty binary", "", true, "<binary>", "<0 bytes>", {}, {}},
        {"binary that looks like a player message",
         R"({"type":"FULL_SYNC","playState":"x"})",
         true,
         "<binary>",
         "<36 bytes>",
         {},
         {}},
        {"not JSON", "hello", false, "", "hello", {}, {}},
        {"empty text", "", false, "", "", {}, {}},
        {"JSON array", "[1,2]", false, "", "[1,2]", {}, {}},
        {"JSON text", "\"FULL_SYNC\"", false, "", "\"FULL_SYNC\"", {}, {}},
        {"no type", R"({"a":1})", false, "", R"({"a":1})", {}, {}},
        {"null type", R"({"type":null})", false, "", R"({"type":null})", {}, {}},
        {"other type",
         R"({"type":"LYRICS","lines":[]})",
         false,
         "LYRICS",
         R"({"type":"LYRICS","lines":[]})",
         {},
         {}},
        {"non-text type kept as it is", R"({"type":5})", false, 5, R"({"type":5})", {}, {}},
        {"200 characters whole", ascii200, false, "", ascii200, {}, {}},
        {"201 characters cut", ascii200 + "b", false, "", ascii200 + "…", {}, {}},
        {"200 Chinese characters whole", han200, false, "", han200, {}, {}},
        {"201 Chinese characters cut", han200 + "曲", false, "", han200 + "…", {}, {}},
        {"FULL_SYNC", R"({"type":"FULL_SYNC","songName":"晴天","playState":"playing"})", false,
         "FULL_SYNC", R"({"type":"FULL_SYNC","songName":"晴天","playState":"playing"})",
         json{{"song", "晴天"}, {"play_state", "playing"}}, "playing"},
        {"FULL_SYNC empty",
         R"({"type":"FULL_SYNC"})",
         false,
         "FULL_SYNC",
         R"({"type":"FULL_SYNC"})",
         json{{"song", ""}, {"play_state", ""}},
         {}},
        {"FULL_SYNC paused", R"({"type":"FULL_SYNC","playState":"已暂停"})", false, "FULL_SYNC",
         R"({"type":"FULL_SYNC","playState":"已暂停"})",
         json{{"song", ""}, {"play_state", "已暂停"}}, "已暂停"},
        {"PLAYBACK_STATE null",
         R"({"type":"PLAYBACK_STATE","playState":null})",
         false,
         "PLAYBACK_STATE",
         R"({"type":"PLAYBACK_STATE","playState":null})",
         json{{"play_state", ""}},
         {}},
        {"object after white space",
         " \r\n\t{\"type\":\"PLAYBACK_STATE\",\"playState\":\"playing\"}", false, "PLAYBACK_STATE",
         " \r\n\t{\"type\":\"PLAYBACK_STATE\",\"playState\":\"playing\"}",
         json{{"play_state", "playing"}}, "playing"},
        {"white space only", " \n ", false, "", " \n ", {}, {}},
        {"PLAYBACK_STATE", R"({"type":"PLAYBACK_STATE","playState":"stopped"})", false,
         "PLAYBACK_STATE", R"({"type":"PLAYBACK_STATE","playState":"stopped"})",
         json{{"play_state", "stopped"}}, "stopped"},
        {"SONG_MOOD tie: first written",
         R"({"type":"SONG_MOOD","songMoodData":{"songName":"s","genreDistribution":{"rock":0.4,"pop":0.4,"jazz":0.2}}})",
         false,
         "SONG_MOOD",
         "",
         json{{"song", "s"}, {"mood", "rock"}},
         {}},
        {"SONG_MOOD largest",
         R"({"type":"SONG_MOOD","songMoodData":{"genreDistribution":{"a":1,"b":3,"c":2}}})",
         false,
         "SONG_MOOD",
         "",
         json{{"song", ""}, {"mood", "b"}},
         {}},
        {"SONG_MOOD single genre, any weight",
         R"({"type":"SONG_MOOD","songMoodData":{"genreDistribution":{"only":null}}})",
         false,
         "SONG_MOOD",
         "",
         json{{"song", ""}, {"mood", "only"}},
         {}},
        {"SONG_MOOD without data",
         R"({"type":"SONG_MOOD"})",
         false,
         "SONG_MOOD",
         "",
         json{{"song", ""}, {"mood", ""}},
         {}},
        {"SONG_MOOD data is an array",
         R"({"type":"SONG_MOOD","songMoodData":[1]})",
         false,
         "SONG_MOOD",
         "",
         {},
         {}},
        {"SONG_MOOD weights not comparable",
         R"({"type":"SONG_MOOD","songMoodData":{"genreDistribution":{"a":1,"b":null}}})",
         false,
         "SONG_MOOD",
         "",
         {},
         {}},
        // Read, it would be copied and freed by recursion deep enough to end the process.
        {"FULL_SYNC nested past the depth limit: passed on unread",
         R"({"type":"FULL_SYNC","playState":"playing","songName":)" + repeat("[", 100000) +
             repeat("]", 100000) + "}",
         false,
         "",
         "",
         {},
         {}},
        {"SONG_MOOD distribution not an object",
         R"({"type":"SONG_MOOD","songMoodData":{"genreDistribution":"rock"}})",
         false,
         "SONG_MOOD",
         "",
         {},
         {}},
    };
    for (const auto& r : rows) {
        auto got = inspect_frame(UPSTREAM_TO_BROWSER, r.data, r.binary);
        const json& e = got.event;
        // The names are collected in the order the event holds them, so the comparison covers
        // order as well as presence. The expected order is not alphabetical, so the event must
        // keep the order of insertion.
        std::vector<std::string> keys;
        for (const auto& [k, v] : e.items())
            keys.push_back(k);
        std::vector<std::string> want_keys = {"kind", "direction", "type", "preview"};
        if (r.meta)
            want_keys.push_back("meta");
        EXPECT_EQ(keys, want_keys) << r.what;
        EXPECT_EQ(e["kind"], "message") << r.what;
        EXPECT_EQ(e["direction"], "upstream→browser") << r.what;
        EXPECT_EQ(e["type"], r.type) << r.what;
        // An empty expected preview is compared only when the frame is empty too. The SONG_MOOD
        // rows and the deeply nested one use this to leave their preview unchecked.
        if (!r.preview.empty() || r.data.empty()) {
            EXPECT_EQ(e["preview"], r.preview) << r.what;
        }
        // For rows without a summary the list of keys above has already shown that there is none.
        if (r.meta) {
            EXPECT_EQ(e["meta"], *r.meta) << r.what;
        }
        EXPECT_EQ(got.play_state, r.play_state) << r.what;
    }
}

TEST(FrameInspection, PreviewOfAHugeFrameIsBounded) {
    // Four MiB of text that is not JSON. The event must not grow with the frame.
    std::string big(4 * 1024 * 1024, 'x');
    auto e = inspect_frame(BROWSER_TO_UPSTREAM, big, false).event;
    EXPECT_EQ(e["direction"], "browser→upstream");
    // The ellipsis is added after the 200 characters and does not take the place of one.
    EXPECT_EQ(e["preview"], std::string(200, 'x') + "…");
}

TEST(FrameInspection, PlayStateReachesTheHolderFromEitherDirection) {
    // Never connected in this test; the holder stores play states all the same.
    player_state::holder ps;
    int calls = 0;
    ps.register_listener([&] { ++calls; });
    // message_event() inspects the frame as the table does and hands a play state, if there is
    // one, on to the holder.
    message_event(ps, UPSTREAM_TO_BROWSER, R"({"type":"FULL_SYNC","playState":"已暂停"})", false);
    EXPECT_EQ(ps.get_state().play_state, "已暂停");
    EXPECT_EQ(calls, 1);
    message_event(ps, UPSTREAM_TO_BROWSER, R"({"type":"FULL_SYNC","playState":"已暂停"})", false);
    EXPECT_EQ(calls, 1) << "the same state again is no change";
    // An empty play state never clears the stored one.
    message_event(ps, UPSTREAM_TO_BROWSER, R"({"type":"PLAYBACK_STATE","playState":""})", false);
    EXPECT_EQ(ps.get_state().play_state, "已暂停");
    // A page's own PLAYBACK_STATE counts too.
    message_event(ps, BROWSER_TO_UPSTREAM, R"({"type":"PLAYBACK_STATE","playState":"playing"})",
                  false);
    EXPECT_EQ(ps.get_state().play_state, "playing");
    // One call for the pause and one for playing. The repeated pause and the empty state added
    // none.
    EXPECT_EQ(calls, 2);
    // Binary frames are never read.
    message_event(ps, UPSTREAM_TO_BROWSER, R"({"type":"PLAYBACK_STATE","playState":"idle"})", true);
    // "idle" in the binary frame would have replaced the stored text if the frame had been read.
    EXPECT_EQ(ps.get_state().play_state, "playing");
}

} // namespace
} // namespace qd::routes::ws_proxy
