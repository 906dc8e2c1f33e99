/*
 * Checks the lyric search module from both ends without a network: requests are built and compared
 * as URLs and headers, and answers are literal bytes or JSON handed straight to the decoders and
 * readers. Most checks run over a local table of inputs and wanted results. Fallible calls give an
 * outcome holding either a value or an error, and the error's value_error() separates failures
 * with a readable message from failures caused by data of the wrong type. The helpers at the top
 * flatten an outcome to a string, so one table can list successes and messages side by side. Tests
 * that expect or exclude warnings attach a capturing sink to the module's logger for their own
 * scope.
 */
#include <lyrics_search.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <log.hpp>
#include <support/lyrics_outcome.hpp>

namespace qd::lyrics_search {
namespace {

using test::value_of;

using lines_t = std::vector<std::string>;

// Collects the warnings of the module's logger while it lives.
class warnings {
public:
    // The ring keeps the last 16 messages, so a count taken from it is exact only up to that
    // number. The largest count expected in these tests is 6.
    warnings() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16)) {
        // Level, logger name and message, as in "warning qd.lyrics_search: ...". The tests compare
        // whole lines and prefixes in this form, so a change here changes their expected texts.
        sink_->set_pattern("%l %n: %v");
        // The logger is shared by name with the code under test, which is how messages logged
        // inside a reader end up in this sink.
        log::get("qd.lyrics_search")->sinks().push_back(sink_);
    }
    // Takes out just the sink this object added, found by pointer, so other sinks of the logger
    // stay. Left in place, it would go on receiving the messages of later tests.
    ~warnings() {
        auto& sinks = log::get("qd.lyrics_search")->sinks();
        std::erase(sinks, sink_);
    }
    // Reading does not empty the ring, so counts add up over the whole life of the object: a test
    // that has seen 6 lines and expects no more warnings checks for 6 again, not for 0.
    std::vector<std::string> lines() const {
        auto out = sink_->last_formatted();
        // The formatter ends each message with a newline. It is cut off so that a line can be
        // compared for equality with a literal.
        for (auto& l : out)
            while (!l.empty() && l.back() == '\n')
                l.pop_back();
        return out;
    }

private:
    // Owned jointly with the logger while attached, and kept here so that the captured lines can
    // be read and the same sink found again for removal.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// The message of the value failure `f` gives, or what else it gave.
template <class F> std::string value_error_of(F f) {
    auto got = f();
    if (got)
        return "no error";
    // A failure of the other sort gets a prefix, so it cannot pass for the expected message even
    // when the wording agrees, and the test output shows what really came back.
    if (!got.error().value_error())
        return "not a value error: " + got.error().message;
    return got.error().message;
}

// True just for a failure that is not a value error. A success gives false, as does a value error,
// so a reader that starts to accept malformed data fails the check too.
template <class F> bool fails_without_value_error(F f) {
    auto got = f();
    return !got && !got.error().value_error();
}

// A lyric, or the message of its value failure.
std::string text_of(outcome<std::string> got) {
    // The outcome was taken by value, so its string can be moved out without touching anything of
    // the caller's.
    if (got)
        return std::move(*got);
    if (!got.error().value_error())
        return "not a value error: " + got.error().message;
    return got.error().message;
}

TEST(CleanLrc, TagsAndLines) {
    struct row {
        std::string raw;
        lines_t want;
    };
    // The rows fix the order of the steps. A line that as a whole looks like a letters-only tag is
    // dropped before time tags are removed, so "[00:01.00][ar:Someone]" keeps "[ar:Someone]". Time
    // tags go wherever they stand, and the blanks around them stay: "Hello [00:01.00] world" keeps
    // two spaces. Three minute digits or four fraction digits make no time tag. Lines left blank
    // disappear, and the rest keep the order of the text, not of their times, so "b" at 2 s comes
    // before "a" at 1 s.
    const row rows[] = {
        {"", {}},
        {"\n  \n\t\r\n", {}},
        {"[00:01.00]", {}},
        {"  [00:01.00]  ", {}},
        {"[00:12.34][01:05.00]Hello", {"Hello"}},
        {"[00:01.00]<00:01.00>Wo<00:01.50>rd", {"Word"}},
        {"[ar:Someone]\n[ti:Song]\n[offset:+500]\nline", {"line"}},
        {"[ar:A] text [x]", {}},
        {"[00:01.00][ar:Someone]", {"[ar:Someone]"}},
        {"[100:00.00]x", {"[100:00.00]x"}},
        {"[00:01]a\n[0:1:5]b\n[00:01.1234]c", {"a", "b", "[00:01.1234]c"}},
        {"Hello [00:01.00] world", {"Hello  world"}},
        {"[00:02.00]b\r\n[00:01.00]a\r\n", {"b", "a"}},
        {"  inner   blanks  ", {"inner   blanks"}},
        // Digits of any script read as digits; white space as Python strips it.
        {"[\xef\xbc\x90\xef\xbc\x91:\xef\xbc\x90\xef\xbc\x92]full-width", {"full-width"}},
        {"\xe3\x80\x80[00:01.00]\xe6\xad\x8c\xe8\xaf\x8d\xc2\xa0", {"歌词"}},
        {"\x1c[00:01.00]x\x1f", {"x"}},
        {"[AR:upper case]\n[a1:not a tag]", {"[a1:not a tag]"}},
        {"<00:01.00>", {}},
        {"[00:01.00] [00:02.00]", {}},
        {"a\n\nb", {"a", "b"}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(clean_lrc(r.raw), r.want) << r.raw;
}

TEST(LyricRequests, ParametersHeadersAndEncoding) {
    // Three different one-letter hosts, so a request built on the wrong base shows up in its URL.
    endpoints where;
    where.lrclib_base = "http://l/api";
    where.netease_origin = "http://n";
    where.qqmusic_origin = "http://q";

    struct row {
        outgoing got;
        std::string url;
        http::name_values headers;
    };
    const http::name_values netease = {{"User-Agent", std::string(NETEASE_UA)},
                                       {"Accept", "application/json, text/plain, */*"}};
    const http::name_values app = {{"User-Agent", "Quelvane v0.1.0"}};
    // A space becomes "+", so a real plus sign has to become %2B, while "~" stays as it is. Other
    // text is escaped by its UTF-8 bytes: 歌 gives %E6%AD%8C. An empty artist is still sent as
    // "artist_name=", but an empty album and a duration of 0 are left out of the query.
    const row rows[] = {
        {lrclib_search_request(where, "a b&c=d/e+f~g"),
         "http://l/api/search?q=a+b%26c%3Dd%2Fe%2Bf~g", app},
        {lrclib_get_request(where, "歌", "", std::string(""), 0),
         "http://l/api/get?track_name=%E6%AD%8C&artist_name=", app},
        {lrclib_get_request(where, "T", "A", std::string("Al bum"), 215),
         "http://l/api/get?track_name=T&artist_name=A&album_name=Al+bum&duration=215", app},
        {lrclib_get_request(where, "T", "A"), "http://l/api/get?track_name=T&artist_name=A", app},
        {netease_search_request(where, "周 杰伦"),
         "http://n/api/search/get?s=%E5%91%A8+%E6%9D%B0%E4%BC%A6&type=1&limit=20", netease},
        {netease_lyric_request(where, "12345"),
         "http://n/api/song/lyric?id=12345&lv=-1&kv=-1&tv=-1", netease},
        {qq_search_request(where, "q"),
         "http://q/soso/fcgi-bin/client_search_cp?format=json&p=1&n=20&w=q",
         {{"User-Agent", "Mozilla/5.0"}}},
        {qq_lyric_request(where, "003a"),
         "http://q/lyric/fcgi-bin/fcg_query_lyric_new.fcg?songmid=003a&format=json",
         {{"User-Agent", "Mozilla/5.0"}, {"Referer", "https://y.qq.com"}}},
    };
    for (const auto& r : rows) {
        // full_url() is the address with its query. The plain url member, compared in the next
        // test, ends before the "?".
        EXPECT_EQ(r.got.full_url(), r.url);
        EXPECT_EQ(r.got.headers, r.headers) << r.url;
    }

    // Without headers from the caller a default User-Agent is supplied.
    EXPECT_EQ(json_request_headers({}), (http::name_values{{"User-Agent", "Mozilla/5.0"}}));
    // A User-Agent from the caller replaces the default instead of being sent beside it, and the
    // other headers are kept.
    EXPECT_EQ(json_request_headers({{"X-A", "1"}, {"User-Agent", "mine"}}),
              (http::name_values{{"User-Agent", "mine"}, {"X-A", "1"}}));
    EXPECT_EQ(http::with_query("http://x/p", {}), "http://x/p") << "no '?' without parameters";
}

TEST(LyricRequests, EnvironmentReplacesTheHosts) {
    const endpoints defaults;
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with".
    EXPECT_EQ(defaults.lrclib_base.rfind("https://", 0), 0u);
    EXPECT_EQ(defaults.netease_search_url().rfind("https://", 0), 0u);
    EXPECT_EQ(defaults.qq_lyric_url().rfind("https://", 0), 0u);
    // The LRCLIB base includes its path, unlike the two origins, whose paths are added by the URL
    // methods. A replacement for it must therefore bring its own "/api", as the one below does.
    EXPECT_EQ(defaults.lrclib_base.substr(defaults.lrclib_base.size() - 4), "/api");

    ::setenv("QD_LRCLIB_BASE", "http://127.0.0.1:8123/api", 1);
    ::setenv("QD_NETEASE_BASE", "http://127.0.0.1:8124/", 1);
    ::setenv("QD_QQMUSIC_BASE", "http://127.0.0.1:8125", 1);
    // The values are copied into the object here, so the variables can be unset before the checks.
    // They belong to the whole process, and left set they would reach later tests that read the
    // environment.
    const endpoints e = endpoints::from_environment();
    ::unsetenv("QD_LRCLIB_BASE");
    ::unsetenv("QD_NETEASE_BASE");
    ::unsetenv("QD_QQMUSIC_BASE");
    EXPECT_EQ(lrclib_search_request(e, "x").url, "http://127.0.0.1:8123/api/search");
    // The variable was set with a trailing slash. It must be dropped, or the path would begin with
    // "//".
    EXPECT_EQ(e.netease_lyric_url(), "http://127.0.0.1:8124/api/song/lyric");
    EXPECT_EQ(e.qq_search_url(), "http://127.0.0.1:8125/soso/fcgi-bin/client_search_cp");
    EXPECT_EQ(e.qqmusic_site, defaults.qqmusic_site) << "the Referer stays the web site";
}

TEST(LyricAnswers, JsonBytesInEveryUnicodeForm) {
    using namespace std::string_literals;
    struct row {
        std::string body;
        json want;
    };
    // The s suffix keeps the length of literals that contain zero bytes; as plain C strings they
    // would end at the first one. "\0001" is the escape \000 followed by the digit 1, since "\01"
    // would be read as a single byte. So "[\0001\0]\0" is the six bytes of "[1]" in UTF-16LE. The
    // UTF-32LE mark FF FE 00 00 begins with the UTF-16LE mark FF FE, so the longer one has to be
    // recognised first.
    const row rows[] = {
        {R"({"a":"歌"})", json{{"a", "歌"}}},
        {"\xef\xbb\xbf[1]", json::array({1})},
        {"\xff\xfe[\0001\0]\0"s, json::array({1})},          // UTF-16LE with its mark
        {"\0[\0001\0]"s, json::array({1})},                  // UTF-16BE by its zeros
        {"[\0001\0]\0"s, json::array({1})},                  // UTF-16LE by its zeros
        {"\0\0\0[\0\0\0001\0\0\0]"s, json::array({1})},      // UTF-32BE
        {"\xff\xfe\0\0\"\0\0\0x\0\0\0\"\0\0\0"s, json("x")}, // UTF-32LE with its mark
        {"  \"text\" ", json("text")},
        {"null", json(nullptr)},
    };
    for (const auto& r : rows)
        EXPECT_EQ(value_of(decode_json_answer(r.body)), r.want);

    for (std::string bad : {"", "<html>", "{\"a\":", "\"\xff\"", "[1] x"})
        EXPECT_FALSE(value_error_of([&] { return decode_json_answer(bad); }).empty()) << bad;
    // E6 AD opens a three-byte UTF-8 character that the closing quote cuts short. The message must
    // name the encoding, not merely report bad JSON.
    EXPECT_NE(value_error_of([] { return decode_json_answer("[\"\xe6\xad\"]"); }).find("utf-8"),
              std::string::npos);
    // Nesting 600 levels deep has to end in a value error whose message contains 512.
    EXPECT_NE(value_error_of([] { return decode_json_answer(std::string(600, '[')); }).find("512"),
              std::string::npos);
}

TEST(LyricAnswers, TextInItsDeclaredCharacterSet) {
    struct row {
        std::string body;
        std::string content_type;
        std::string want;
    };
    // The parameter name is matched in either case and its value may stand in quotes. With no
    // charset, or an unknown one, the bytes are read as UTF-8, and a byte that does not fit
    // becomes U+FFFD (EF BF BD). The decoder returns a plain string, not an outcome, so bad bytes
    // are replaced rather than reported.
    const row rows[] = {
        {"\xb8\xe8\xb4\xca", "text/html; charset=GBK", "歌词"},
        {"\xb8\xe8\xb4\xca", "application/json;charset=\"gb2312\"", "歌词"},
        {"caf\xe9", "text/plain; Charset=ISO-8859-1", "café"},
        {"ok\xff", "application/json", "ok\xef\xbf\xbd"},
        {"ok\xff", "", "ok\xef\xbf\xbd"},
        {"ok\xff", "text/plain; charset=no-such-set", "ok\xef\xbf\xbd"},
        {"\xe6\xad\x8c", "text/plain; charset=UTF-8", "歌"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(decode_text_answer(r.body, r.content_type), r.want) << r.content_type;
}

TEST(LyricAnswers, Base64AsTheServiceSendsIt) {
    struct row {
        std::string in;
        std::string want;
    };
    // ASCII characters outside the alphabet are skipped, and complete padding ends the data, so
    // "junk" after "==" is ignored. A "=" that completes nothing is skipped as well. In
    // "SGVsbA=x=" the second group is therefore b, A, x, with values 27, 0 and 49. Their 18 bits
    // give the bytes 6C and 0C, that is "l" and \x0c after "Hel".
    const row rows[] = {
        {"SGVsbG8=", "Hello"},
        {"SGVs\nbG8=\r\n", "Hello"},
        {"SGVsbA==", "Hell"},
        {"SGVsbA==junk", "Hell"},
        {"S G V s", "Hel"},
        {"=SGVs", "Hel"},
        {"SGVsbG8h", "Hello!"},
        {"", ""},
        {"*!?", ""},
        {"SGVsbA=x=", "Hell\x0c"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(value_of(decode_base64(r.in)), r.want) << r.in;

    // Seven characters leave a group of three, which one "=" would have completed.
    EXPECT_EQ(value_error_of([] { return decode_base64("SGVsbG8"); }), "Incorrect padding");
    // Five characters leave a group of one. Its 6 bits are less than a byte, so no padding can
    // complete it, and the message differs from the one for missing padding.
    EXPECT_EQ(value_error_of([] { return decode_base64("SGVsb"); }),
              "Invalid base64-encoded string: number of data characters (5) cannot be 1 more "
              "than a multiple of 4");
    EXPECT_EQ(value_error_of([] { return decode_base64("S==="); }).substr(0, 30),
              "Invalid base64-encoded string:");
    // Non-ASCII input is an error, whereas odd ASCII characters such as "*!?" are skipped.
    EXPECT_EQ(value_error_of([] { return decode_base64("SGVs\xe6\xad\x8c"); }),
              "string argument should contain only ASCII characters");
}

TEST(LyricAnswers, LrclibSearchAndLookup) {
    warnings w;
    const json record = {{"id", 7},           {"trackName", "T"},
                         {"artistName", "A"}, {"albumName", nullptr},
                         {"duration", 215.5}, {"plainLyrics", "p"}};
    // An absent field gets its default, while a null that is present passes through: albumName
    // null stays null, but the empty object gives "". Comparing the dumped text also pins the
    // order of the keys and the way numbers are written.
    const json hits = value_of(read_lrclib_search(json::array({record, json::object()})));
    EXPECT_EQ(hits.dump(),
              R"([{"id":7,"songname":"T","singer":"A","albumname":null,"duration":215.5,)"
              R"("source":"lrclib","syncedLyrics":"","plainLyrics":"p","instrumental":false},)"
              R"({"id":null,"songname":"","singer":"","albumname":"","duration":0,)"
              R"("source":"lrclib","syncedLyrics":"","plainLyrics":"","instrumental":false}])");
    EXPECT_EQ(value_of(read_lrclib_search(json::array())), json::array());
    EXPECT_TRUE(w.lines().empty()) << "an empty list is no unexpected shape";

    // An object where a list is expected counts as no hits plus a warning, not as a failure.
    EXPECT_EQ(
        value_of(read_lrclib_search(json{{"statusCode", 200}, {"message", std::string(300, 'm')}})),
        json::array());
    // Must stop the test on failure, because the next statement indexes the first line.
    ASSERT_EQ(w.lines().size(), 1u);
    const std::string line = w.lines()[0];
    // The answer is logged in Python's notation, with single quotes, and only the beginning of the
    // line is compared because the rest is cut.
    EXPECT_EQ(line.rfind("warning qd.lyrics_search: LRCLIB search returned unexpected shape: "
                         "{'statusCode': 200, 'message': 'mmm",
                         0),
              0u)
        << line;
    // The text before the answer is 67 characters long, so with 200 of the answer the line comes
    // to 267. Uncut, the 300 letters of the message alone would break the limit.
    EXPECT_LT(line.size(), 300u) << "the answer is cut to 200 characters";
    // Inside a proper list, an entry that is not an object is a failure and not a warning.
    EXPECT_TRUE(fails_without_value_error([] { return read_lrclib_search(json::array({1})); }));

    struct lookup {
        json answer;
        std::string want; // the lyric, or the value error's text
    };
    // Synced lyrics win unless they are null or empty, and then the plain ones are used. The
    // choice is made before blanks are considered: a synced text of blanks is chosen and then
    // refused, although plain lyrics are there. A lyric that is accepted comes back untrimmed.
    const lookup lookups[] = {
        {json{{"syncedLyrics", " [00:01.00]a \n"}, {"plainLyrics", "p"}}, " [00:01.00]a \n"},
        {json{{"syncedLyrics", nullptr}, {"plainLyrics", "plain"}}, "plain"},
        {json{{"syncedLyrics", ""}, {"plainLyrics", "plain"}}, "plain"},
        {json{{"syncedLyrics", " \xe3\x80\x80"}, {"plainLyrics", "plain"}},
         "LRCLIB: T - A 没有可用歌词"},
        {json{{"syncedLyrics", nullptr}, {"plainLyrics", nullptr}}, "LRCLIB: T - A 没有可用歌词"},
        {json::object(), "LRCLIB: T - A 没有可用歌词"},
        {json::array(), "LRCLIB returned unexpected response for T - A"},
    };
    for (const auto& l : lookups) {
        std::string got = text_of(read_lrclib_lyric(l.answer, "T", "A"));
        EXPECT_EQ(got, l.want) << l.answer.dump();
    }
}

TEST(LyricAnswers, NeteaseSearch) {
    warnings w;
    // Empty, missing and null artist names are left out of the joined list, and with none left the
    // placeholder singer is used. Ids become text: null gives "None", a missing id gives "".
    // Durations go from milliseconds to whole seconds, rounded down rather than towards zero: 999
    // gives 0 and -1 gives -1.
    const json answer = json::parse(R"({"code": 200, "result": {"songs": [
        {"id": 186016, "name": "晴天", "artists": [{"name": "A"}, {"name": ""}, {"id": 1},
         {"name": null}, {"name": "B"}], "album": {"name": "叶惠美"}, "duration": 269000},
        {"id": null, "artists": [{"name": ""}], "album": {}, "duration": 999},
        {"name": 5, "duration": 1000},
        {"id": "x", "artists": null, "album": null, "duration": null},
        {"id": 1.5, "artists": [], "album": {"id": 3}, "duration": -1}]}})");
    EXPECT_EQ(value_of(read_netease_search(answer)).dump(),
              R"([{"nid":"186016","songname":"晴天","singer":"A, B","albumname":"叶惠美",)"
              R"("duration":269,"source":"netease"},)"
              R"({"nid":"None","songname":"","singer":"未知歌手","albumname":"","duration":0,)"
              R"("source":"netease"},)"
              R"({"nid":"","songname":5,"singer":"未知歌手","albumname":"","duration":1,)"
              R"("source":"netease"},)"
              R"({"nid":"x","songname":"","singer":"未知歌手","albumname":"","duration":0,)"
              R"("source":"netease"},)"
              R"({"nid":"1.5","songname":"","singer":"未知歌手","albumname":"","duration":-1,)"
              R"("source":"netease"}])");

    // A good code with nothing to list is an ordinary empty result without a warning. The code is
    // compared as a number, so 200.0 passes.
    for (const char* empty :
         {R"({"code":200})", R"({"code":200,"result":null})", R"({"code":200,"result":{}})",
          R"({"code":200.0,"result":{"a":1}})", R"({"code":200,"result":{"songs":[]}})"})
        EXPECT_EQ(value_of(read_netease_search(json::parse(empty))), json::array()) << empty;
    EXPECT_TRUE(w.lines().empty());

    // Answers that are not objects are warned about and read as no hits, before a code is looked
    // for.
    EXPECT_EQ(value_of(read_netease_search(json::array({1}))), json::array());
    EXPECT_EQ(value_of(read_netease_search(json("text"))), json::array());
    ASSERT_EQ(w.lines().size(), 2u);
    EXPECT_EQ(w.lines()[1],
              "warning qd.lyrics_search: NetEase search returned unexpected shape: 'text'");

    struct coded {
        const char* answer;
        const char* want;
    };
    // The string "200" is refused although its message looks like success, because it is not the
    // number 200. The code is printed as Python prints it, hence None, True and 404.0.
    const coded codes[] = {
        {R"({})", "NetEase search returned code None"},
        {R"({"code":null})", "NetEase search returned code None"},
        {R"({"code":-460})", "NetEase search returned code -460"},
        {R"({"code":"200"})", "NetEase search returned code 200"},
        {R"({"code":true})", "NetEase search returned code True"},
        {R"({"code":404.0})", "NetEase search returned code 404.0"},
    };
    for (const auto& c : codes)
        EXPECT_EQ(value_error_of([&] { return read_netease_search(json::parse(c.answer)); }),
                  c.want);

    // Null is tolerated where the wrong type is not: a null artist name, album or duration was
    // accepted above, but 7, "x" and "1000" in those places are failures.
    for (const char* odd :
         {R"({"code":200,"result":{"songs":[1]}})",
          R"({"code":200,"result":{"songs":[{"artists":[{"name":7}]}]}})",
          R"({"code":200,"result":{"songs":[{"artists":"A"}]}})",
          R"({"code":200,"result":{"songs":[{"duration":"1000"}]}})",
          R"({"code":200,"result":{"songs":[{"album":"x"}]}})", R"({"code":200,"result":"x"})"})
        EXPECT_TRUE(fails_without_value_error([&] {
            return read_netease_search(json::parse(odd));
        })) << odd;
}

TEST(LyricAnswers, NeteaseLyric) {
    struct row {
        const char* answer;
        std::string want;
    };
    // klyric is used when lrc is absent, null or empty, but not when it holds only blanks, the
    // same rule as for LRCLIB. The code is checked before the lyric, so a lyric without a code is
    // refused.
    const row rows[] = {
        {R"({"code":200,"lrc":{"lyric":" [00:01.00]a\n"}})", " [00:01.00]a\n"},
        {R"({"code":200,"lrc":{"lyric":""},"klyric":{"lyric":"k"}})", "k"},
        {R"({"code":200,"lrc":null,"klyric":{"lyric":"k"}})", "k"},
        {R"({"code":200,"lrc":{},"klyric":{"lyric":"k"}})", "k"},
        {R"({"code":200,"lrc":{"lyric":" \u3000 "},"klyric":{"lyric":"k"}})",
         "NetEase returned empty lyric (song may have no LRC)"},
        {R"({"code":200})", "NetEase returned empty lyric (song may have no LRC)"},
        {R"({"code":200,"nolyric":true})", "NetEase returned empty lyric (song may have no LRC)"},
        {R"({"code":400})", "NetEase lyric returned code 400"},
        {R"({"lrc":{"lyric":"x"}})", "NetEase lyric returned code None"},
        {R"([])", "NetEase lyric response is not valid JSON"},
        {R"("x")", "NetEase lyric response is not valid JSON"},
    };
    for (const auto& r : rows) {
        std::string got = text_of(read_netease_lyric(json::parse(r.answer)));
        EXPECT_EQ(got, r.want) << r.answer;
    }
    EXPECT_TRUE(fails_without_value_error(
        [] { return read_netease_lyric(json::parse(R"({"code":200,"lrc":{"lyric":5}})")); }));
}

TEST(LyricAnswers, QqMusicSearch) {
    warnings w;
    // Names are joined here without dropping empty ones, unlike the NetEase reader: "A" and ""
    // give "A, ". The placeholder singer appears for an empty or null list, whereas a singer
    // without a name gives "".
    const json answer = json::parse(R"({"code": 0, "data": {"song": {"list": [
        {"songmid": "003a", "songname": "晴天", "singer": [{"name": "A"}, {"name": ""}],
         "albumname": "叶惠美"},
        {"singer": [{"id": 1}]},
        {"songmid": null, "singer": []},
        {"singer": null, "albumname": 3}]}}})");
    EXPECT_EQ(value_of(read_qq_search(answer)).dump(),
              R"([{"songmid":"003a","songname":"晴天","singer":"A, ","albumname":"叶惠美",)"
              R"("source":"qqmusic"},)"
              R"({"songmid":"","songname":"","singer":"","albumname":"","source":"qqmusic"},)"
              R"({"songmid":null,"songname":"","singer":"未知歌手","albumname":"",)"
              R"("source":"qqmusic"},)"
              R"({"songmid":"","songname":"","singer":"未知歌手","albumname":3,)"
              R"("source":"qqmusic"}])");
    EXPECT_EQ(value_of(read_qq_search(json::parse(R"({"data":{"song":{"list":[]}}})"))),
              json::array());
    EXPECT_TRUE(w.lines().empty());

    // Each of the six answers lacks the path to the song list and logs one warning, which makes up
    // the count checked below.
    for (const char* odd : {R"({})", R"({"data":[]})", R"({"data":{"song":null}})",
                            R"({"data":{"song":{}}})", R"([1])", R"(null)"})
        EXPECT_EQ(value_of(read_qq_search(json::parse(odd))), json::array()) << odd;
    EXPECT_EQ(w.lines().size(), 6u);

    // Once the list key exists, a bad value in it is a failure, even null.
    for (const char* bad : {R"({"data":{"song":{"list":null}}})", R"({"data":{"song":{"list":5}}})",
                            R"({"data":{"song":{"list":[1]}}})",
                            R"({"data":{"song":{"list":[{"singer":[{"name":null}]}]}}})",
                            R"({"data":{"song":{"list":[{"singer":{"name":"A"}}]}}})"})
        EXPECT_TRUE(fails_without_value_error([&] { return read_qq_search(json::parse(bad)); }))
            << bad;
    EXPECT_EQ(w.lines().size(), 6u) << "malformed songs log no warning";
}

TEST(LyricAnswers, QqMusicLyric) {
    // "[00:01.00]歌词\n" and "\n\u3000 " in Base64
    const std::string lrc = "WzAwOjAxLjAwXeatjOivjQo=";
    const std::string blank = "CuOAgCA=";
    struct row {
        std::string body;
        std::string want;
    };
    // The object is taken out of a surrounding call by its braces, so no pair means no JSON at
    // all, while "} before {" gets as far as the parser and fails there. The retcode is not
    // consulted: -1901 ends as an empty lyric. "/w==" decodes to the byte FF, which becomes
    // U+FFFD. The blank lyric is not empty before decoding, so it has a message of its own.
    const row rows[] = {
        {R"({"retcode":0,"lyric":")" + lrc + R"("})", "[00:01.00]歌词\n"},
        {R"(MusicJsonCallback({"lyric":")" + lrc + R"("}))", "[00:01.00]歌词\n"},
        {"{\"lyric\":\"WzAwOjAx\\nLjAwXeat\\njOivjQo=\"}", "[00:01.00]歌词\n"},
        {R"({"lyric":"/w=="})", "\xef\xbf\xbd"},
        {"callback()", "QQ Music lyric response is not valid JSON/JSONP"},
        {"only { open", "QQ Music lyric response is not valid JSON/JSONP"},
        {"} before {", "Failed to parse QQ Music lyric response: "},
        {"{not json}", "Failed to parse QQ Music lyric response: "},
        {R"({"lyric":""})", "QQ Music returned empty lyric (song may have no LRC)"},
        {R"({"lyric":null})", "QQ Music returned empty lyric (song may have no LRC)"},
        {R"({"retcode":-1901})", "QQ Music returned empty lyric (song may have no LRC)"},
        {R"({"lyric":"SGVsbG8"})", "Failed to base64-decode lyric: Incorrect padding"},
        {R"({"lyric":"5q2M\u6b4c"})", "Failed to base64-decode lyric: string argument should "
                                      "contain only ASCII characters"},
        {R"({"lyric":12})", "Failed to base64-decode lyric: "},
        {R"({"lyric":")" + blank + R"("})", "QQ Music returned empty lyric after decoding"},
    };
    for (const auto& r : rows) {
        std::string got = text_of(read_qq_lyric(r.body));
        // Only the beginning is compared, since some messages go on with details the table does
        // not pin.
        EXPECT_EQ(got.substr(0, r.want.size()), r.want) << r.body;
    }
}

} // namespace
} // namespace qd::lyrics_search
