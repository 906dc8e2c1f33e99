// The three service clients against loopback fakes: what goes on the wire, and which kind of
// error each failure becomes.
#include <lyrics_search.hpp>

#include <chrono>
#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fakes/fake_lyric_service.hpp>
#include <support/loop.hpp>
#include <support/lyrics_outcome.hpp>

namespace qd::lyrics_search {
namespace {

using test::value_of;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::fake_answer;
using test::fake_lyric_service;

// An awaitable can only be moved, so the operation is handed over and runs once.
template <class T> T run(asio::awaitable<T> op) {
    return test::run_to_end(std::move(op));
}

// "value: <text>", "fetch: <text>" or "other: <text>" for the failure an operation ends with.
template <class T> std::string failure_of(asio::awaitable<outcome<T>> op) {
    // The value error is asked about first, so a failure that also has a fetch error as its cause
    // is still named "value".
    auto got = run(std::move(op));
    if (got)
        return "no error";
    const failure& f = got.error();
    if (f.value_error())
        return "value: " + f.message;
    if (f.cause.as<http::fetch_error>())
        return "fetch: " + f.message;
    return "other: " + f.message;
}

class LyricClients : public ::testing::Test {
protected:
    LyricClients() {
        // This base already includes /api, so the client adds only /search or /get. The other two
        // services get a bare origin and their whole path comes from the client.
        where_.lrclib_base = lrclib_.origin() + "/api";
        where_.netease_origin = netease_.origin();
        where_.qqmusic_origin = qq_.origin();
    }
    // The tests with stalled answers pass a short time-out; the default leaves ample time for the
    // loopback answers.
    client make(std::chrono::milliseconds timeout = 10s) { return client(where_, timeout); }

    fake_lyric_service lrclib_, netease_, qq_;
    endpoints where_;
};

TEST_F(LyricClients, EachServiceGetsItsOwnRequestShape) {
    lrclib_.answer("/api/search", fake_answer::json_body(json::array()));
    // An answer with code 200 but no result is an empty list, not an error.
    netease_.answer("/api/search/get", fake_answer::json_body({{"code", 200}}));
    qq_.answer("/soso/fcgi-bin/client_search_cp",
               fake_answer::json_body({{"data", {{"song", {{"list", json::array()}}}}}}));
    // The query has a space and two characters outside ASCII: the space must become "+", and each
    // character its three UTF-8 bytes in percent form.
    auto c = make();
    EXPECT_EQ(value_of(run(c.search_lrclib("晴 天"))), json::array());
    EXPECT_EQ(value_of(run(c.search_netease("晴 天"))), json::array());
    EXPECT_EQ(value_of(run(c.search_qq_music("晴 天"))), json::array());

    const auto l = lrclib_.requests().at(0);
    EXPECT_EQ(l.target, "/api/search?q=%E6%99%B4+%E5%A4%A9");
    EXPECT_EQ(l.headers.find("User-Agent")->second, "Quelvane v0.1.0");
    // The client's own header must replace a default one, not be sent beside it.
    EXPECT_EQ(l.headers.count("User-Agent"), 1u);

    const auto n = netease_.requests().at(0);
    EXPECT_EQ(n.target, "/api/search/get?s=%E6%99%B4+%E5%A4%A9&type=1&limit=20");
    EXPECT_EQ(n.headers.find("User-Agent")->second, NETEASE_UA);
    EXPECT_EQ(n.headers.find("Accept")->second, "application/json, text/plain, */*");
    EXPECT_EQ(n.headers.count("Accept"), 1u);

    const auto q = qq_.requests().at(0);
    EXPECT_EQ(q.target,
              "/soso/fcgi-bin/client_search_cp?format=json&p=1&n=20&w=%E6%99%B4+%E5%A4%A9");
    EXPECT_EQ(q.headers.find("User-Agent")->second, "Mozilla/5.0");
}

TEST_F(LyricClients, QqLyricReadsItsDeclaredCharacterSet) {
    // JSONP in GBK: the callback name is not ASCII, the Base64 inside is.
    qq_.answer("/lyric/fcgi-bin/fcg_query_lyric_new.fcg",
               fake_answer::bytes("\xb8\xe8({\"retcode\":0,\"lyric\":\"W3RpOlhdCuatjA==\"})",
                                  "text/html; charset=GBK"));
    // GBK applies only to the envelope. The text inside the Base64 is UTF-8 and must not be
    // converted a second time.
    EXPECT_EQ(value_of(run(make().fetch_lyric("003a"))), "[ti:X]\n歌");
    const auto r = qq_.requests().at(0);
    EXPECT_EQ(r.target, "/lyric/fcgi-bin/fcg_query_lyric_new.fcg?songmid=003a&format=json");
    ASSERT_EQ(r.header_list.size() >= 2, true);
    EXPECT_EQ(r.headers.find("Referer")->second, "https://y.qq.com");
    EXPECT_EQ(r.headers.find("User-Agent")->second, "Mozilla/5.0");
}

TEST_F(LyricClients, FailuresKeepTheirKinds) {
    const std::string lookup = "/api/get";
    // The queued answers are used up in order, one for each pass of the loop below, so the two
    // counts must stay equal. A 404, a stall, an HTML page and a redirect all have to end as the
    // same "not found" value error.
    lrclib_.answer_once(lookup, fake_answer::json_body({{"message", "not found"}}, 404));
    lrclib_.answer_once(lookup, fake_answer::stalled());
    lrclib_.answer_once(lookup, fake_answer::bytes("<html>", "text/html"));
    lrclib_.answer_once(lookup, fake_answer::redirect("/elsewhere"));
    auto quick = make(300ms);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(failure_of(quick.get_lrclib_lyric("T", "A")), "value: LRCLIB: 未找到歌曲 T - A")
            << "attempt " << i;
    lrclib_.answer_once(lookup, fake_answer::json_body({}, 500));
    auto looked_up = run(quick.get_lrclib_lyric("T", "A"));
    ASSERT_FALSE(looked_up);
    // The message alone does not tell a server error from a missing song, so the cause has to keep
    // the HTTP status.
    const auto* cause = looked_up.error().cause.as<http::fetch_error>();
    ASSERT_NE(cause, nullptr) << "no cause";
    EXPECT_EQ(cause->status(), 500) << "the request's error is its cause";

    // The body alone would pass as an empty result, so the status must be judged before it.
    netease_.answer("/api/search/get", fake_answer::json_body({{"code", 200}}, 503));
    EXPECT_EQ(failure_of(quick.search_netease("x")).substr(0, 23), "fetch: HTTP status 503 ");
    netease_.answer("/api/song/lyric", fake_answer::bytes("not json", "application/json"));
    EXPECT_EQ(failure_of(quick.fetch_netease_lyric("1")).substr(0, 7), "value: ");
    qq_.answer("/soso/fcgi-bin/client_search_cp", fake_answer::stalled());
    EXPECT_EQ(failure_of(quick.search_qq_music("x")).substr(0, 16), "fetch: timed out");
    qq_.answer("/lyric/fcgi-bin/fcg_query_lyric_new.fcg", fake_answer::json_body({}, 404));
    EXPECT_EQ(failure_of(quick.fetch_lyric("x")).substr(0, 22), "fetch: HTTP status 404");
    // Replaces the 503 set above. A song that is a number instead of an object is valid JSON of
    // the wrong shape, and that is neither a value error nor a fetch error.
    netease_.answer("/api/search/get",
                    fake_answer::json_body({{"code", 200}, {"result", {{"songs", {1}}}}}));
    EXPECT_EQ(failure_of(quick.search_netease("x")).substr(0, 7), "other: ");
}

TEST_F(LyricClients, JsonAnswersInUtf16AndSlowDrips) {
    using namespace std::string_literals;
    // The header claims latin1, but for JSON the bytes decide: the mark FF FE makes this UTF-16LE.
    // The lyric answer in GBK, by contrast, is read by its header.
    fake_answer utf16 = fake_answer::bytes("\xff\xfe[\0]\0"s, "application/json; charset=latin1");
    lrclib_.answer("/api/search", utf16);
    EXPECT_EQ(value_of(run(make().search_lrclib("x"))), json::array());

    // The body is about 60 bytes, so at 10 ms each it takes some 600 ms against a time-out of 250
    // ms. A limit on the whole exchange would fail here; the wait has to start afresh whenever
    // data arrives.
    fake_answer drip = fake_answer::json_body(
        {{"code", 200}, {"lrc", {{"lyric", "[00:01.00]one\n[00:02.00]two"}}}});
    drip.drip = 10ms; // the whole answer takes far longer than the time-out, no byte does
    netease_.answer("/api/song/lyric", drip);
    EXPECT_EQ(value_of(run(make(250ms).fetch_netease_lyric("7"))), "[00:01.00]one\n[00:02.00]two");
}

} // namespace
} // namespace qd::lyrics_search
