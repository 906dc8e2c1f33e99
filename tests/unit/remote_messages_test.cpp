/*
 * Checks how relay frames, relay events and pairing input are read, and how secrets are taken out
 * of texts before they are shown. Most tests walk a table of rows, give each input to one function
 * and compare the value, the text or the refusal that comes back. A refusal is an empty optional,
 * a default or the text alternative of a variant. The tests share no state, and only the epoch
 * table depends on the order of calls.
 */
#include <remote_lyrics_messages.hpp>
#include <remote_lyrics_pairing.hpp>

#include <gtest/gtest.h>

#include <util/json.hpp>

namespace qd::remote_lyrics {
namespace {

TEST(RelayMessages, FramesThatAreNotObjectsAreSkipped) {
    for (const char* text : {"not json", "[1]", "3", "null", "\"x\"", ""})
        EXPECT_FALSE(read_frame(text)) << text;
    // 1.50 fits a double and comes back as 1.5, while 18446744073709551617 is 2^64 + 1, too large
    // for 64 bits, and has to keep every digit.
    const std::string text = R"({"type":"LYRICS", "n": 1.50, "big": 18446744073709551617})";
    auto m = read_frame(text);
    ASSERT_TRUE(m);
    EXPECT_EQ(type_of(*m), "LYRICS");
    EXPECT_EQ(relay_message(*m, {}).text(),
              R"({"type":"LYRICS","n":1.5,"big":18446744073709551617})");

    // Numbers past the range of a double keep their digits; nothing else changes.
    const std::string huge = std::string(309, '9');
    // The same 309 digits stand once as a string and once as a number, so the two must stay
    // distinguishable after reading. The text has no spaces and no number that would be shortened,
    // so it has to come back byte for byte.
    const std::string big_text = R"({"type":"SYNC_BEGIN","a":")" + huge + R"(","n":)" + huge +
                                 R"(,"m":[-)" + huge + R"(.5e3,1e-999,2],"f":1e999})";
    auto big = read_frame(big_text);
    ASSERT_TRUE(big);
    EXPECT_EQ(relay_message(*big, {}).text(), big_text);
    EXPECT_EQ((*big)["a"], huge);
    EXPECT_EQ(util::raw_text((*big)["n"]), huge);
    EXPECT_TRUE(util::is_big_integer((*big)["n"]));
    EXPECT_EQ(util::raw_text((*big)["m"][0]), "-" + huge + ".5e3");
    EXPECT_FALSE(util::is_big_integer((*big)["m"][0]));
    EXPECT_EQ((*big)["m"][2], 2);
    EXPECT_EQ(util::raw_text((*big)["f"]), "1e999");
    // Still JSON's own grammar: no leading zero, no lone sign, nothing after the value.
    for (const std::string& bad :
         std::vector<std::string>{R"({"n":0)" + huge + "}", R"({"n":-})", R"({"n":1e999)",
                                  R"({"n":1e999} x)", R"({"n":.)" + huge + "}"})
        EXPECT_FALSE(read_frame(bad)) << bad;

    struct row {
        json msg;
        frame_kind kind;
    };
    // The type is compared with its case: full_sync in lower case is an ordinary lyric message,
    // and so is a frame with no type.
    const row rows[] = {
        {{{"type", "__control"}}, frame_kind::control},
        {{{"type", "SYNC_BEGIN"}}, frame_kind::sync},
        {{{"type", "SYNC_CHUNK"}}, frame_kind::sync},
        {{{"type", "SYNC_COMMIT"}}, frame_kind::sync},
        {{{"type", "FULL_SYNC"}}, frame_kind::full_sync},
        {{{"type", "VIDEO_INFO"}}, frame_kind::video_info},
        {{{"type", "PLAYBACK_STATE"}}, frame_kind::lyric_message},
        {{{"type", "full_sync"}}, frame_kind::lyric_message},
        {{{"songName", "x"}}, frame_kind::lyric_message},
    };
    for (const auto& r : rows)
        EXPECT_EQ(kind_of(r.msg), r.kind) << r.msg.dump();
}

// What a page is shown of a relay message is written anew from its value once every secret is
// out: a repeated member keeps the last of its values, at any depth, and the relay's own bytes,
// which hold every copy, go no further.
TEST(RelayMessages, ShownTextIsTheCleanedValueWrittenAnew) {
    struct row {
        std::string frame;
        std::string shown;
    };
    const row rows[] = {
        {R"({"type":"LYRICS","text":"k+/=9","text":"la"})", R"({"type":"LYRICS","text":"la"})"},
        {R"({"type":"LYRICS","line":{"text":"k+/=9","text":"la"}})",
         R"({"type":"LYRICS","line":{"text":"la"}})"},
        {R"({"type":"LYRICS","a":[{"t":"k%2b%2f%3d9","t":1}]})",
         R"({"type":"LYRICS","a":[{"t":1}]})"},
        {R"({"type":"LYRICS","text":"la","text":"k%2B%2f%3D9"})", R"({"type":"LYRICS","text":""})"},
        {R"({"k+/=9":1,"sk%2b%2F%3d9":[2],"n":18446744073709551617})",
         R"({"":1,"s":[2],"n":18446744073709551617})"},
        {R"({"t":"\u006b+/=9 \u00e9"})", R"({"t":" é"})"},
    };
    for (const auto& r : rows) {
        auto v = read_frame(r.frame);
        ASSERT_TRUE(v) << r.frame;
        // Only the second secret occurs in the rows, so a removal that stopped after the first
        // would fail.
        const relay_message m(std::move(*v), {"other", "k+/=9"});
        EXPECT_EQ(m.text(), r.shown) << r.frame;
        EXPECT_EQ(m.value(), util::parse_json_exact(r.shown)) << r.frame;
    }
}

TEST(RelayMessages, WelcomeAndScreensChanged) {
    struct row {
        std::string screens; // JSON text, empty: absent
        std::int64_t welcome;
        std::optional<std::int64_t> changed;
    };
    // The welcome count has a floor of 1 and the changed count a floor of 0, so -3 gives 1 and 0.
    // 5.7 is cut to 5, and a number written as text may have spaces around it. Text that is no
    // number leaves the change unset, but the welcome still falls back to 1.
    const row rows[] = {
        {"", 1, 0},        {"0", 1, 0},        {"\"0\"", 1, 0},  {"null", 1, 0}, {"-3", 1, 0},
        {"-2", 1, 0},      {"\"abc\"", 1, {}}, {"[1]", 1, {}},   {"5.7", 5, 5},  {"\"4\"", 4, 4},
        {"\" 4 \"", 4, 4}, {"true", 1, 1},     {"\"x\"", 1, {}}, {"{}", 1, 0},   {"3", 3, 3},
    };
    for (const auto& r : rows) {
        const json ev = util::parse_json(r.screens.empty() ? std::string("{}")
                                                           : "{\"screens\":" + r.screens + "}");
        EXPECT_EQ(read_welcome(ev).screens, r.welcome) << r.screens;
        EXPECT_EQ(read_screens_changed(ev), r.changed) << r.screens;
    }

    auto w = read_welcome(json{{"pusher_online", "no"}, {"as_", "viewer"}});
    EXPECT_TRUE(w.pusher_online) << "a set text is true";
    EXPECT_EQ(w.role, "viewer");
    EXPECT_FALSE(w.capabilities);
    for (json as : {json("Viewer"), json(""), json(1), json(nullptr)})
        EXPECT_FALSE(read_welcome(json{{"as_", as}}).role) << as.dump();
    w = read_welcome(json{{"capabilities", {{"x", 1}}}, {"pusher_online", 0}});
    EXPECT_FALSE(w.pusher_online);
    EXPECT_EQ(w.capabilities, (json{{"x", 1}}));
    EXPECT_FALSE(read_welcome(json{{"capabilities", json::array()}}).capabilities);
}

TEST(RelayMessages, RevocationTexts) {
    EXPECT_EQ(revocation_reason(json::object()), "code_revoked");
    EXPECT_EQ(revocation_reason(json{{"reason", ""}}), "code_revoked");
    EXPECT_EQ(revocation_reason(json{{"reason", "owner refreshed"}}), "owner refreshed");
    EXPECT_EQ(error_detail(json::object()), "");
    EXPECT_EQ(error_detail(json{{"detail", 5}}), "5");
    // The first two texts say that the credential is invalid and that the pairing code does not
    // exist. The third only says that the service is busy.
    EXPECT_TRUE(detail_revokes("凭证无效"));
    EXPECT_TRUE(detail_revokes("配对码不存在"));
    EXPECT_FALSE(detail_revokes("服务繁忙"));
}

// admit returns nothing when it accepts an instance, and the instance's order number when it
// refuses it as stale.
TEST(RelayMessages, EpochTableRefusesEarlierSongInstances) {
    epoch_table t;
    EXPECT_FALSE(t.admit("A"));
    EXPECT_FALSE(t.admit("B"));
    EXPECT_EQ(t.admit("A"), 1) << "stale, with its order number";
    EXPECT_EQ(t.current(), "B");
    EXPECT_FALSE(t.admit("B")) << "the current instance again is accepted";

    epoch_table nine;
    for (int i = 1; i <= 9; ++i)
        EXPECT_FALSE(nine.admit("s" + std::to_string(i)));
    // The table holds eight instances, so s9 pushed s1 out. Admitting s1 again makes it the newest
    // and drops s2 in turn.
    EXPECT_FALSE(nine.admit("s1")) << "forgotten after eight newer ones: new again";
    EXPECT_EQ(nine.current(), "s1");
    EXPECT_EQ(nine.admit("s9"), 9);
    EXPECT_FALSE(nine.admit("s2")) << "s2 was dropped to make room";

    // A stale message does not make its instance any younger.
    epoch_table keep;
    for (int i = 1; i <= 8; ++i)
        keep.admit("k" + std::to_string(i));
    // Were k1 moved to the young end here, k9 would push out k2 instead and the last line would
    // get 1 back.
    EXPECT_EQ(keep.admit("k1"), 1);
    keep.admit("k9");
    EXPECT_EQ(keep.admit("k8"), 8) << "k8 stayed while k1 went";
    EXPECT_FALSE(keep.admit("k1"));
}

// Compares the dumped text, so the order of members counts as well as their values. 8388608 is 8 *
// 1024 * 1024, the payload limit the sync tests see enforced. A full chunk of 24576 bytes becomes
// 24576 / 3 * 4 = 32768 base64 characters, half of maxMessageBytes.
TEST(RelayMessages, CapabilitiesInOrder) {
    EXPECT_EQ(
        screen_capabilities().dump(),
        R"({"type":"CAPABILITIES","protocolVersions":[1,2],"maxMessageBytes":65536,)"
        R"("supportsChunking":true,"chunkEncodings":["base64"],"maxChunkBytes":24576,)"
        R"("maxReassemblyBytes":8388608,"supportsResume":false,"supportsPlaybackRate":true})");
}

TEST(RelayPairing, TypedCodesBecomeAsciiDigits) {
    struct row {
        std::string typed;
        std::optional<std::string> code;
    };
    const row rows[] = {
        {"123456", "123456"},
        {"  123456\t", "123456"},
        {"\u3000654321\u3000", "654321"},
        {"１２３４５６", "123456"}, // full-width
        {"٠١٢٣٤٥", "012345"},       // Arabic-Indic
        {"०१२३४५", "012345"},       // Devanagari
        {"①②③④⑤⑥", "123456"},       // circled: numeric type Digit
        {"¹²³⁴⁵⁶", "123456"},       // superscripts
        {"12３4５6", "123456"},
        {"12345", std::nullopt},
        {"1234567", std::nullopt},
        {"12a456", std::nullopt},
        {"12 456", std::nullopt},
        {"½23456", std::nullopt},       // numeric, not a digit
        {"一二三四五六", std::nullopt}, // numeric, not digits
        {"", std::nullopt},
        {"12345\xff", std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(read_pairing_code(r.typed), r.code) << r.typed;
}

TEST(RelayPairing, RoleRuleAndAddresses) {
    for (json v :
         {json("owner"), json("Viewer"), json(" viewer"), json(""), json(true), json(nullptr)})
        EXPECT_EQ(role_of(&v), "owner") << v.dump();
    const json viewer = "viewer";
    EXPECT_EQ(role_of(&viewer), "viewer");
    EXPECT_EQ(role_of(nullptr), "owner");

    const std::string def = "https://relay.example";
    const json slashes = "http://10.0.0.1:9000///", empty = "", number = 5;
    // All trailing slashes go, from the default as well, because the path added later brings its
    // own leading slash.
    EXPECT_EQ(server_base(&slashes, def), "http://10.0.0.1:9000");
    EXPECT_EQ(server_base(&empty, def), def);
    EXPECT_EQ(server_base(nullptr, def + "/"), def);
    EXPECT_EQ(server_base(&number, def), def);

    EXPECT_EQ(ws_base("https://r.example"), "wss://r.example");
    EXPECT_EQ(ws_base("http://r.example:81"), "ws://r.example:81");
    EXPECT_EQ(ws_base("HTTPS://r.example"), "HTTPS://r.example");
    EXPECT_EQ(ws_base("wss://r.example"), "wss://r.example");
    EXPECT_EQ(ws_base("ftp://r.example"), "ftp://r.example");

    EXPECT_EQ(screen_url("wss://r.example", "123456", std::nullopt),
              "wss://r.example/remoteservice/ws/screen?code=123456");
    // Code and secret are both percent-encoded, with a space as %20. Left raw, the & and # in them
    // would split or cut off the query.
    EXPECT_EQ(screen_url("ws://h:1", "12 3&4", std::string_view("s/e+c=r&t#")),
              "ws://h:1/remoteservice/ws/screen?code=12%203%264&secret=s%2Fe%2Bc%3Dr%26t%23");
}

TEST(RelayPairing, Replies) {
    auto ok = read_pairing_reply(R"({"code":123456,"secret":"s","extra":1})");
    ASSERT_TRUE(std::holds_alternative<pairing>(ok));
    EXPECT_EQ(std::get<pairing>(ok).code, "123456");
    EXPECT_EQ(std::get<pairing>(ok).secret, "s");
    // The string alternative means refusal. Code and secret must both be there, and a null or
    // empty code or an object as the secret is refused too.
    for (const char* bad :
         {"", "nope", "[]", R"({"code":"1"})", R"({"secret":"s"})", R"({"code":null,"secret":"s"})",
          R"({"code":"","secret":"s"})", R"({"code":"1","secret":{}})"})
        EXPECT_TRUE(std::holds_alternative<std::string>(read_pairing_reply(bad))) << bad;
}

TEST(RelayPairing, SecretTakenOutOfTexts) {
    EXPECT_EQ(without_secret("bad url ws://h/?code=1&secret=a/b c", "a/b c"),
              "bad url ws://h/?code=1&secret=");
    EXPECT_EQ(without_secret("x?secret=a%2Fb%20c.", "a/b c"), "x?secret=.");
    EXPECT_EQ(without_secret("nothing", ""), "nothing");

    // Every text of a value, names included, whatever the JSON escapes were.
    json v = util::parse_json(
        R"({"detail":"bad \u00733!","list":[1,"x=s3&y",{"s3":"a%2Fs3"}],"n":2,"k":"ok"})");
    EXPECT_TRUE(remove_secret(v, "s3"));
    EXPECT_EQ(v.dump(), R"({"detail":"bad !","list":[1,"x=&y",{"":"a%2F"}],"n":2,"k":"ok"})");
    // Percent-encoding is read in either case of hex digits, and a removal that joins the
    // pieces around it into the secret again takes that out too.
    struct row {
        const char* text;
        const char* left;
    };
    // kk+/=9+/=9 loses its middle k+/=9, and the k and +/=9 left over join into the secret again,
    // so a single pass would not do.
    const row rows[] = {
        {"x=k+/=9.", "x=."},       {"x=k%2B%2F%3D9.", "x=."}, {"x=k%2b%2f%3d9.", "x=."},
        {"x=k%2b%2F%3d9.", "x=."}, {"kk+/=9+/=9", ""},        {"k%2bk+/=9%2F%3D9|", "|"},
        {"kk%2b%2f%3d9+/=9", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(without_secret(r.text, "k+/=9"), r.left) << r.text;
        json in{{"t", r.text}, {r.text, 1}};
        EXPECT_TRUE(remove_secret(in, "k+/=9")) << r.text;
        EXPECT_EQ(in, (json{{"t", r.left}, {r.left, 1}})) << r.text;
    }
    // With no match, or with an empty secret, the call returns false and leaves the value as it
    // was.
    json kept = json{{"a", "b"}, {"c", json::array({"d"})}};
    EXPECT_FALSE(remove_secret(kept, "s3"));
    EXPECT_FALSE(remove_secret(kept, ""));
    EXPECT_EQ(kept, (json{{"a", "b"}, {"c", json::array({"d"})}}));
}

} // namespace
} // namespace qd::remote_lyrics
