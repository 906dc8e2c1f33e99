// The lyrics API of the real service, with the three lyric services as loopback fakes behind
// QD_LRCLIB_BASE, QD_NETEASE_BASE and QD_QQMUSIC_BASE: search order and fall-back, fetch
// candidates and the status each failure becomes, the lyric cache, the manual lyrics.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fakes/fake_lyric_service.hpp>
#include <support/service.hpp>

namespace qd::test {
namespace {

namespace fs = std::filesystem;

// These are the paths the fakes see on the wire. Each test registers its answers under them and
// compares them with the recorded request targets.
const std::string QQ_SEARCH = "/soso/fcgi-bin/client_search_cp";
const std::string QQ_LYRIC = "/lyric/fcgi-bin/fcg_query_lyric_new.fcg";
const std::string NETEASE_SEARCH = "/api/search/get";
const std::string NETEASE_LYRIC = "/api/song/lyric";
// QD_LRCLIB_BASE already ends in "/api", so the service adds just "/search" or "/get" to it. The
// fake still receives the full path, which is why the prefix stands here.
const std::string LRCLIB_SEARCH = "/api/search";
const std::string LRCLIB_GET = "/api/get";

// "[00:01.00]晴天\n[00:02.00]第二行\n" in Base64, as QQ Music sends it.
const std::string QQ_LYRIC_B64 = "WzAwOjAxLjAwXeaZtOWkqQpbMDA6MDIuMDBd56ys5LqM6KGMCg==";

// Closes the connection without an HTTP answer, so the service meets a transport failure rather
// than an error status.
fake_answer hung_up() {
    fake_answer a;
    a.how = fake_answer::mode::close_at_once;
    return a;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own service, an empty
// cache and fakes that have recorded no requests. Tests can therefore index requests() from 0.
class LyricsApi : public ::testing::Test {
protected:
    // The options are built in a lambda inside the initialiser list because the service takes its
    // environment at construction. The lambda reads the fakes' origins, so the fakes must exist by
    // then.
    LyricsApi()
        : svc_([this] {
              service_options o;
              o.env["QD_LRCLIB_BASE"] = lrclib_.origin() + "/api";
              o.env["QD_NETEASE_BASE"] = netease_.origin();
              o.env["QD_QQMUSIC_BASE"] = qq_.origin();
              return o;
          }()) {}

    http_result post(const std::string& path, const json& body) {
        return http_json(svc_.port(), "POST", path, body);
    }
    // Sends the text as it stands. Malformed JSON, and numbers that a json value could not hold
    // exactly, reach the service only this way.
    http_result post_raw(const std::string& path, const std::string& body) {
        return http_call(svc_.port(), "POST", path, body, {{"Content-Type", "application/json"}});
    }
    // Requests received by the three fakes together. Taken before and after a refused call, an
    // equal sum shows that the refusal came before any lyric service was asked.
    std::size_t asked() const {
        return lrclib_.requests().size() + netease_.requests().size() + qq_.requests().size();
    }

    // The order of declaration matters: members are constructed from top to bottom and destroyed
    // in reverse, so the fakes have their origins before svc_ starts and outlive it.
    fake_lyric_service lrclib_, netease_, qq_;
    service svc_;
};

// --- search ---

TEST_F(LyricsApi, SearchAnswersWithTheFirstServiceThatHasHits) {
    // The second song has an empty singer list, the case that must come out as "未知歌手" in the
    // answer below.
    qq_.answer(QQ_SEARCH, fake_answer::json_body(json::parse(R"J({"data": {"song": {"list": [
        {"songmid": "001", "songname": "晴天", "singer": [{"name": "周杰伦"}], "albumname": "叶惠美"},
        {"songmid": "002", "songname": "晴天 (Live)", "singer": [], "albumname": ""}]}}})J")));
    // The query is padded with an ideographic space (U+3000) as well as plain ones. A trim that
    // knew ASCII blanks alone would leave the first in place.
    auto r = post("/api/lyrics/search", {{"query", "\u3000 晴天 "}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Comparing the raw text rather than parsed JSON fixes the order of the members too.
    EXPECT_EQ(r.body,
              R"({"totalnum":2,"list":[{"songmid":"001","songname":"晴天","singer":"周杰伦",)"
              R"("albumname":"叶惠美","source":"qqmusic"},{"songmid":"002","songname":)"
              R"J("晴天 (Live)","singer":"未知歌手","albumname":"","source":"qqmusic"}]})J");
    EXPECT_EQ(decode_query(qq_.requests().at(0).query),
              (std::vector<std::pair<std::string, std::string>>{
                  {"format", "json"}, {"p", "1"}, {"n", "20"}, {"w", "晴天"}}))
        << "the query goes out trimmed";
    // QQ Music had hits, so the search ends there and the other two services are not asked.
    EXPECT_TRUE(netease_.requests().empty());
    EXPECT_TRUE(lrclib_.requests().empty());
    EXPECT_TRUE(svc_.wait_log("QQ Music search returned 2 results for '晴天'"));
}

// One search meets both reasons to move on: QQ Music fails with a 500, NetEase answers properly
// but with no songs, and LRCLIB supplies the list.
TEST_F(LyricsApi, SearchFallsBackInServiceOrder) {
    qq_.answer(QQ_SEARCH, fake_answer::json_body({{"error", "busy"}}, 500));
    netease_.answer(NETEASE_SEARCH, fake_answer::json_body(
                                        {{"code", 200}, {"result", {{"songs", json::array()}}}}));
    // The first hit has a null album name, which must be passed on as null. The second carries
    // synced lyrics, which stay with the hit.
    lrclib_.answer(LRCLIB_SEARCH, fake_answer::json_body(json::parse(
                                      R"([{"id": 1, "trackName": "A", "albumName": null},
                                          {"id": 2, "trackName": "B", "syncedLyrics": "[00:01]b"}])")));
    auto r = post("/api/lyrics/search", {{"query", "晴天"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json answer = r.json_body();
    EXPECT_EQ(answer["totalnum"], 2);
    EXPECT_EQ(answer["list"][0]["albumname"], nullptr);
    EXPECT_EQ(answer["list"][1]["syncedLyrics"], "[00:01]b");
    EXPECT_EQ(answer["list"][1]["source"], "lrclib");
    EXPECT_TRUE(svc_.wait_log("WARNING qd.lyrics_manual: QQ Music search failed for '晴天': "
                              "HTTP status 500 Internal Server Error for url"));
    // A service without hits is logged as INFO, while the failed one above is a WARNING, so the
    // log tells the two fall-backs apart.
    EXPECT_TRUE(
        svc_.wait_log("INFO qd.lyrics_manual: NetEase search returned 0 results for '晴天'"));
    EXPECT_TRUE(svc_.wait_log("INFO qd.lyrics_manual: NetEase returned 0 results, falling back"));
    EXPECT_TRUE(svc_.wait_log("INFO qd.lyrics_manual: LRCLIB search returned 2 results"));
    EXPECT_EQ(lrclib_.requests().at(0).headers.find("User-Agent")->second, "Quelvane v0.1.0");
}

TEST_F(LyricsApi, SearchWithNothingFoundOrEverythingFailed) {
    // Three shapes of "nothing found": an empty list, a success code without a "result" member,
    // and a bare empty array. None of them counts as a failure.
    qq_.answer(QQ_SEARCH,
               fake_answer::json_body({{"data", {{"song", {{"list", json::array()}}}}}}));
    netease_.answer(NETEASE_SEARCH, fake_answer::json_body({{"code", 200}}));
    lrclib_.answer(LRCLIB_SEARCH, fake_answer::json_body(json::array()));
    auto r = post("/api/lyrics/search", {{"query", "x"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"totalnum":0,"list":[]})");

    // NetEase now reports an error code inside a body sent with HTTP 200, and LRCLIB hangs up. QQ
    // Music keeps its empty list from above, and that one proper answer is enough for a 200.
    netease_.answer(NETEASE_SEARCH, fake_answer::json_body({{"code", -460}}));
    lrclib_.answer(LRCLIB_SEARCH, hung_up());
    r = post("/api/lyrics/search", {{"query", "x"}});
    EXPECT_EQ(r.status, 200) << "one service answered, with nothing";
    EXPECT_EQ(r.body, R"({"totalnum":0,"list":[]})");

    // With QQ Music sending HTML, no service gives a usable answer, and the empty result turns
    // into a 502.
    qq_.answer(QQ_SEARCH, fake_answer::bytes("<html>busy</html>", "text/html"));
    r = post("/api/lyrics/search", {{"query", "x"}});
    EXPECT_EQ(r.status, 502);
    const std::string detail = r.json_body()["detail"];
    // rfind with position 0 tests for a prefix. The rest of the parser's message, and the
    // transport error after "LRCLIB: ", are left open because their wording belongs to the
    // libraries.
    EXPECT_EQ(detail.rfind("搜索失败：QQ Music: [json.exception.parse_error", 0), 0u) << detail;
    const auto netease_at = detail.find("; NetEase: NetEase search returned code -460; LRCLIB: ");
    EXPECT_NE(netease_at, std::string::npos) << detail;

    const std::size_t before = asked();
    for (const json& body : {json{{"query", "\u3000 \t"}}, json{{"query", ""}}}) {
        r = post("/api/lyrics/search", body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json_body()["detail"], "搜索关键词不能为空");
    }
    // A missing query, one of the wrong type, a body that is no object and a body that is no JSON
    // are 422. The blank queries above are well formed, hence their 400.
    for (const std::string body : {"{}", R"({"query": 5})", "[]", "nope"})
        EXPECT_EQ(post_raw("/api/lyrics/search", body).status, 422) << body;
    EXPECT_EQ(asked(), before) << "refused searches ask no service";
}

// --- fetch ---

TEST_F(LyricsApi, FetchPrefersNetEaseAndFallsBackToTheOthers) {
    // NetEase comes first by default, so its hang-up forces the fall-back. QQ Music's answer is
    // wrapped in a callback, labelled as HTML and holds the lyric in Base64: the service has to
    // undo each of these.
    netease_.answer(NETEASE_LYRIC, hung_up());
    qq_.answer(QQ_LYRIC, fake_answer::bytes("MusicJsonCallback({\"retcode\":0,\"lyric\":\"" +
                                                QQ_LYRIC_B64 + "\"})",
                                            "text/html; charset=utf-8"));
    auto r = post("/api/lyrics/fetch", {{"songmid", " 001 "}, {"nid", "186016"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // "lyric" keeps the time tags and "lines" has them removed. The ids come back too, with
    // songmid trimmed from " 001 ".
    EXPECT_EQ(r.body, R"({"lyric":"[00:01.00]晴天\n[00:02.00]第二行\n","lines":["晴天","第二行"],)"
                      R"("source":"qqmusic","songmid":"001","nid":"186016"})");
    EXPECT_EQ(netease_.requests().at(0).target, NETEASE_LYRIC + "?id=186016&lv=-1&kv=-1&tv=-1");
    EXPECT_EQ(qq_.requests().at(0).target, QQ_LYRIC + "?songmid=001&format=json");
    EXPECT_TRUE(svc_.wait_log("WARNING qd.lyrics_manual: netease lyric fetch failed: "));
    EXPECT_TRUE(svc_.wait_log("INFO qd.lyrics_manual: qqmusic fetch succeeded as fallback"));

    r = post("/api/lyrics/fetch", {{"songmid", "001"}});
    ASSERT_EQ(r.status, 200);
    // An id that was not sent is left out of the answer, not given as null.
    EXPECT_FALSE(r.json_body().contains("nid"));
    netease_.answer(NETEASE_LYRIC,
                    fake_answer::json_body({{"code", 200}, {"lrc", {{"lyric", "[00:01]n"}}}}));
    // The source asks for QQ Music first, but without a songmid there is nothing to ask it for.
    // NetEase is the one candidate left and its answer is used.
    r = post("/api/lyrics/fetch", {{"nid", "7"}, {"source", "qqmusic"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json_body().dump(),
              R"({"lyric":"[00:01]n","lines":["n"],"source":"netease","nid":"7"})");
}

// The two services fail with different statuses, an empty lyric giving 422 and an HTTP 503 giving
// 502. The status of the answer thus shows which service was tried last.
TEST_F(LyricsApi, FetchAnswersWithTheLastFailure) {
    qq_.answer(QQ_LYRIC, fake_answer::json_body({{"retcode", 0}, {"lyric", ""}}));
    netease_.answer(NETEASE_LYRIC, fake_answer::json_body({}, 503));
    const json both = {{"songmid", "001"}, {"nid", "7"}};

    json body = both;
    // The source is trimmed before it is compared: QQ Music goes first, NetEase fails last, and
    // the answer is 502.
    body["source"] = " qqmusic ";
    auto r = post("/api/lyrics/fetch", body);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(std::string(r.json_body()["detail"]).rfind("获取歌词失败：HTTP status 503", 0), 0u)
        << r.body;

    // The order is turned round, so QQ Music's empty lyric is the last failure and the answer
    // becomes 422.
    body["source"] = "netease";
    r = post("/api/lyrics/fetch", body);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.json_body()["detail"], "QQ Music returned empty lyric (song may have no LRC)");

    body["source"] = "NetEase"; // no key: the default order, NetEase first
    r = post("/api/lyrics/fetch", body);
    EXPECT_EQ(r.status, 422);
    // Each of the three fetches went on to the second service after the first had failed, which
    // makes three requests on either side.
    EXPECT_EQ(qq_.requests().size(), 3u);
    EXPECT_EQ(netease_.requests().size(), 3u);
}

TEST_F(LyricsApi, TheFirstTextDecidesEvenWhenItCleansToNothing) {
    // The text is not empty, so the fetch itself succeeds, but it holds only a title tag and time
    // tags with blanks after them.
    netease_.answer(
        NETEASE_LYRIC,
        fake_answer::json_body(
            {{"code", 200}, {"lrc", {{"lyric", "[ti:Song]\n[00:01.00]\n[00:02.00]  \n"}}}}));
    auto r = post("/api/lyrics/fetch", {{"nid", "7"}, {"songmid", "001"}});
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.json_body()["detail"], "歌词清洗后为空（该歌曲可能没有 LRC 歌词或仅有时间戳）");
    // A songmid was given, yet QQ Music is not asked: falling back depends on the fetch failing,
    // not on what cleaning leaves.
    EXPECT_TRUE(qq_.requests().empty());
}

TEST_F(LyricsApi, LrclibLookupSendsOnlyWhatItHas) {
    // The answer serves one request, so the second lookup below meets the fake's 404. With synced
    // lyrics null, the plain ones are used.
    lrclib_.answer_once(
        LRCLIB_GET, fake_answer::json_body({{"syncedLyrics", nullptr}, {"plainLyrics", "plain"}}));
    auto r = post(
        "/api/lyrics/fetch",
        {{"track_name", " T "}, {"artist_name", "A"}, {"album_name", "\u3000"}, {"duration", 0}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json_body()["source"], "lrclib");
    // The blank album and the duration of 0 are left out of the query, and the track name goes out
    // trimmed.
    EXPECT_EQ(lrclib_.requests().at(0).target, LRCLIB_GET + "?track_name=T&artist_name=A");

    r = post("/api/lyrics/fetch",
             {{"track_name", "T"}, {"artist_name", "A"}, {"album_name", "Al"}, {"duration", 215}});
    EXPECT_EQ(r.status, 422) << "LRCLIB's 404 is a value error";
    EXPECT_EQ(r.json_body()["detail"], "LRCLIB: 未找到歌曲 T - A");
    EXPECT_EQ(lrclib_.requests().at(1).target,
              LRCLIB_GET + "?track_name=T&artist_name=A&album_name=Al&duration=215");

    // A track name without an artist is not enough for a lookup, blank ids count as missing, and a
    // source alone names no song.
    const std::size_t before = asked();
    for (const json& none : {json::object(), json{{"track_name", "T"}},
                             json{{"songmid", " "}, {"nid", "\u3000"}, {"source", "qqmusic"}}}) {
        r = post("/api/lyrics/fetch", none);
        EXPECT_EQ(r.status, 400) << none.dump();
        EXPECT_EQ(r.json_body()["detail"], "没有可用的 songmid / nid / 歌曲信息");
    }
    // Types are checked before candidates: none of these bodies names a usable song either, but
    // they get 422 instead of the 400 above. The duration has to be an integer, so 1.5 is refused.
    for (const json& bad : {json{{"duration", "x"}}, json{{"duration", 1.5}}, json{{"nid", 7}}})
        EXPECT_EQ(post("/api/lyrics/fetch", bad).status, 422) << bad.dump();
    EXPECT_EQ(asked(), before);
}

TEST_F(LyricsApi, AnswersPastTheLimitEndThereAndFailTheirService) {
    fake_answer huge = fake_answer::bytes("[0,0,0,0,0,0,0,", "application/json");
    huge.repeat = (std::uint64_t{160} << 20) / 16; // 160 MiB
    // 1024 blanks taken 64 * 1024 times make 64 MiB, but only a small fraction of that crosses the
    // wire. The limit has to count inflated bytes to stop it.
    fake_answer bomb = fake_answer::bytes(gzip_of(std::string(1024, ' '), 64 * 1024),
                                          "application/json"); // 64 MiB inflated
    bomb.headers.emplace_back("Content-Encoding", "gzip");
    fake_answer endless = fake_answer::bytes("[0,0,0,0,0,0,0,", "application/json");
    // This body has no end of its own, so the transfer stops only if the service breaks it off.
    endless.how = fake_answer::mode::endless;
    qq_.answer(QQ_SEARCH, huge);
    netease_.answer(NETEASE_SEARCH, bomb);
    lrclib_.answer(LRCLIB_SEARCH, endless);
    const std::string too_large = "the answer's body is larger than 4 MiB";

    auto r = post("/api/lyrics/search", {{"query", "x"}});
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.json_body()["detail"], "搜索失败：QQ Music: " + too_large +
                                           "; NetEase: " + too_large + "; LRCLIB: " + too_large);

    // The three bodies change places, so each service has to stop a different kind of oversized
    // answer on its lyric path than on its search path.
    qq_.answer(QQ_LYRIC, endless);
    netease_.answer(NETEASE_LYRIC, huge);
    lrclib_.answer(LRCLIB_GET, bomb);
    r = post("/api/lyrics/fetch", {{"nid", "7"}, {"songmid", "001"}});
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.json_body()["detail"], "获取歌词失败：" + too_large);
    // The LRCLIB lookup reports an oversized answer just as it reports a 404, so the cause does
    // not show in the detail.
    r = post("/api/lyrics/fetch", {{"track_name", "T"}, {"artist_name", "A"}});
    EXPECT_EQ(r.status, 422) << "every failure of the LRCLIB lookup is a value error";
    EXPECT_EQ(r.json_body()["detail"], "LRCLIB: 未找到歌曲 T - A");

    for (const auto* svc : {&qq_, &netease_, &lrclib_}) {
        // The bound is well above 4 MiB because a sender can fill socket buffers with bytes that
        // the reader never takes.
        EXPECT_LT(svc->body_bytes_sent(), std::uint64_t{80} << 20)
            << "each transfer ended near the limit";
        // The service must close the connection at the limit; draining the rest in the background
        // would keep it open.
        EXPECT_TRUE(wait_for([&] { return svc->open_connections() == 0; }));
    }
}

// --- the lyric cache ---

TEST_F(LyricsApi, TheCacheSavesListsReadsAndDeletes) {
    auto r = http_get(svc_.port(), "/api/lyrics/cache");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"items":[]})");

    // Title and artist carry blanks to trim, one line is empty, and the second timed entry has no
    // text. All of this is accepted, and mood "auto" is resolved to a concrete mood.
    const json body = {{"title", "\u3000晴天\u3000"},
                       {"artist", " 周杰伦 "},
                       {"lines", {"第一行", ""}},
                       {"mood", "auto"},
                       {"timed", json::parse(R"([{"time": 1.5, "text": "第一行"}, {"time": 2}])")}};
    r = post("/api/lyrics/cache", body);
    ASSERT_EQ(r.status, 200) << r.body;
    const json first = r.json_body();
    EXPECT_EQ(first["title"], "晴天");
    EXPECT_EQ(first["artist"], "周杰伦");
    EXPECT_EQ(first["mood"], "平静");
    EXPECT_EQ(first["lines"], json({"第一行", ""}));
    const std::string id = first["id"];
    const fs::path file = svc_.dir() / "data" / "lyrics" / (id + ".json");
    // The file holds the same record as the API gives, indented by two spaces, so a change of
    // layout shows up here.
    EXPECT_EQ(read_file(file),
              http_get(svc_.port(), "/api/lyrics/cache/" + id).json_body().dump(2));

    // The trimmed title and artist equal those of the first save, so this one must land on the
    // same id and keep created_at. The null "timed" replaces the stored tags instead of leaving
    // them.
    json again = body;
    again["title"] = "晴天";
    again["timed"] = nullptr;
    const json second = post("/api/lyrics/cache", again).json_body();
    EXPECT_EQ(second["id"], id);
    EXPECT_EQ(second["created_at"], first["created_at"]);
    EXPECT_EQ(second["timed"], nullptr);

    post("/api/lyrics/cache", {{"title", "Other"}, {"lines", {"x"}}, {"mood", "悲伤"}});
    const json items = http_get(svc_.port(), "/api/lyrics/cache").json_body()["items"];
    // Three saves leave two items, because the second one overwrote the first.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["title"], "Other") << "newest first";
    // line_count is 2 since the empty line counts, and has_timed is false since the second save
    // cleared the tags.
    EXPECT_EQ(items[1].dump(), json({{"id", id},
                                     {"title", "晴天"},
                                     {"artist", "周杰伦"},
                                     {"mood", "平静"},
                                     {"line_count", 2},
                                     {"has_timed", false},
                                     {"created_at", first["created_at"]},
                                     {"updated_at", second["updated_at"]}})
                                   .dump());

    r = http_call(svc_.port(), "DELETE", "/api/lyrics/cache/" + id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_FALSE(fs::exists(file));
    for (const char* method : {"GET", "DELETE"}) {
        r = http_call(svc_.port(), method, "/api/lyrics/cache/" + id);
        EXPECT_EQ(r.status, 404) << method;
        EXPECT_EQ(r.json_body()["detail"], "缓存歌词不存在：" + id);
    }
    // The escaped space is decoded before the id is looked up and quoted.
    r = http_get(svc_.port(), "/api/lyrics/cache/no%20such..id");
    EXPECT_EQ(r.json_body()["detail"], "缓存歌词不存在：no such..id")
        << "the id as the path gave it";
}

// The refusals come in two kinds: 422 for a body of the wrong shape, 400 with a message for a
// well-formed body whose values cannot be saved.
TEST_F(LyricsApi, CacheSavesRefuseBeforeWritingAnything) {
    struct row {
        json body;
        int status;
        // Left empty in the 422 rows, where only the status is compared.
        std::string detail;
    };
    // The first row breaks two rules at once, a blank title and no lines, and the title's message
    // wins. In the third, zero timed entries stand against one line. A null title counts as a
    // wrong type, not as a blank one.
    const row rows[] = {
        {{{"title", " \u3000"}, {"lines", json::array()}}, 400, "歌曲名不能为空"},
        {{{"title", "T"}, {"lines", json::array()}}, 400, "歌词不能为空"},
        {{{"title", "T"}, {"lines", {"a"}}, {"timed", json::array()}},
         400,
         "timed 与 lines 数量不一致"},
        {{{"title", "T"}, {"lines", {"a", 1}}}, 422, ""},
        {{{"title", "T"}, {"lines", "a"}}, 422, ""},
        {{{"title", "T"}, {"lines", {"a"}}, {"timed", {1}}}, 422, ""},
        {{{"lines", {"a"}}}, 422, ""},
        {{{"title", nullptr}, {"lines", {"a"}}}, 422, ""},
    };
    for (const auto& r : rows) {
        auto got = post("/api/lyrics/cache", r.body);
        EXPECT_EQ(got.status, r.status) << r.body.dump() << " " << got.body;
        if (!r.detail.empty()) {
            EXPECT_EQ(got.json_body()["detail"], r.detail) << r.body.dump();
        }
    }
    EXPECT_EQ(post_raw("/api/lyrics/cache", "[]").status, 422);
    // Has to run before the valid save below, which would put an item in the list.
    EXPECT_EQ(http_get(svc_.port(), "/api/lyrics/cache").body, R"({"items":[]})");

    // "Empty" refers to the list and not to its text: a single blank line is a lyric that can be
    // saved.
    auto blank_line = post("/api/lyrics/cache", {{"title", "T"}, {"lines", {""}}});
    EXPECT_EQ(blank_line.status, 200);
    EXPECT_EQ(blank_line.json_body()["lines"], json({""}));
}

// --- manual lyrics ---

TEST_F(LyricsApi, ManualLyricsActionsAnswerTheWholeState) {
    // The page connects before the first action, so it is there for each event. Its first message
    // is the snapshot, which must be read off before the events are examined.
    ws_client page(svc_.port(), "/api/monitor");
    auto snapshot = page.read_json();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ((*snapshot)["manual_lyrics"]["active"], false);

    auto state = [&] { return http_get(svc_.port(), "/api/manual-lyrics").json_body(); };
    EXPECT_EQ(state().dump(),
              R"({"active":false,"lines":[],"index":0,"mood":"平静","title":"","artist":"",)"
              R"("mode":"manual","timed":null,"playing":false})");

    auto r = post("/api/manual-lyrics/play", json::object());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json_body()["detail"], "手动模式未激活");
    // Unlike play, these four succeed while manual mode is inactive, and their body is not parsed.
    for (const char* action : {"pause", "next", "prev", "stop"})
        EXPECT_EQ(post_raw(std::string("/api/manual-lyrics/") + action, "not even json").status,
                  200)
            << action;

    r = post("/api/manual-lyrics/start", {{"lines", json::array()}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json_body()["detail"], "歌词不能为空");
    EXPECT_EQ(post("/api/manual-lyrics/start", {{"lines", {1}}}).status, 422);

    // "semi" needs time tags to run on. Without them the start is still accepted, but the mode
    // falls back to "manual", and the requested mood is not kept.
    r = post("/api/manual-lyrics/start", {{"lines", {"a", "b", "c", "d", "e"}},
                                          {"title", " 晴天 "},
                                          {"mood", "开心"},
                                          {"mode", "semi"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json_body()["mode"], "manual") << "semi without time tags";
    EXPECT_EQ(r.json_body()["mood"], "平静");
    EXPECT_EQ(r.json_body()["title"], "晴天");
    EXPECT_EQ(r.json_body()["active"], true);
    // Play is refused for another reason than before: manual mode is now active, but not
    // semi-automatic.
    EXPECT_EQ(post("/api/manual-lyrics/play", json::object()).json_body()["detail"],
              "当前不是半自动模式，无法走带");

    struct jump {
        std::string body;
        int status;
        // Compared in the 200 rows only; in the others it is a filler.
        int index;
    };
    // Five lines are loaded, so the valid range is 0 to 4: 99 becomes 4, -3 becomes 0, and a
    // missing index means 0. What decides is how the number is written: 2.0 and 1e40 are refused,
    // though their values are whole.
    const jump jumps[] = {
        {R"({"index": 3})", 200, 3},
        {"{}", 200, 0},
        {R"({"index": 99})", 200, 4},
        {R"({"index": -3})", 200, 0},
        {R"({"index": "2"})", 400, 0},
        {R"({"index": 1.5})", 400, 0},
        {R"({"index": 2.0})", 400, 0},
        {R"({"index": true})", 400, 0},
        {R"({"index": null})", 400, 0},
        {"[1]", 422, 0},
        // Integers of any size, clamped like the others.
        {R"({"index": 9223372036854775808})", 200, 4},
        {R"({"index": 18446744073709551616})", 200, 4},
        {R"({"index": 10000000000000000000000000000000000000000})", 200, 4},
        {R"({"index": -10000000000000000000000000000000000000000})", 200, 0},
        {R"({"index": 123456789012345678901234567890})", 200, 4},
        {R"({"index": 1e40})", 400, 0},
        {R"({"index": -1E2})", 400, 0},
    };
    for (const auto& j : jumps) {
        // The body goes out as raw text, because parsing the largest integers into json here would
        // turn them into floating-point numbers.
        r = post_raw("/api/manual-lyrics/goto", j.body);
        EXPECT_EQ(r.status, j.status) << j.body;
        if (j.status == 200) {
            EXPECT_EQ(r.json_body()["index"], j.index) << j.body;
        } else if (j.status == 400) {
            EXPECT_EQ(r.json_body()["detail"], "index 必须是整数") << j.body;
        }
    }

    r = post("/api/manual-lyrics/stop", json::object());
    EXPECT_EQ(r.json_body()["active"], false);
    // Stopping clears "active" but keeps the loaded lines.
    EXPECT_EQ(r.json_body()["lines"].size(), 5u);

    // Every action reached the page as a "manual_lyrics" event, the last one the stopped state.
    // The page gets the bus's events in order: an effect report made now comes after them all.
    ASSERT_EQ(post("/api/effect-state", {{"family", "traditional"}}).status, 200);
    json last;
    // Each manual_lyrics event overwrites the one before, so when the effect report arrives "last"
    // holds the state published by the stop.
    while (auto e = page.read_json()) {
        if ((*e)["kind"] == "effect_state")
            break;
        if ((*e)["kind"] == "manual_lyrics")
            last = (*e)["state"];
    }
    EXPECT_EQ(last, r.json_body());
}

// Each step publishes the whole record, which the bus and every page keep up to a hundred times:
// what one start may load is bounded, and a start past it is refused before anything changes.
TEST_F(LyricsApi, ManualStartPastTheBoundsIsRefused) {
    // Loads a known record first, so that the check after the refusals can show it untouched.
    ASSERT_EQ(post("/api/manual-lyrics/start", {{"lines", {"kept"}}}).status, 200);
    json many = json::array();
    for (int i = 0; i < 250000; ++i)
        many.push_back("a");
    struct row {
        json body;
        const char* why;
    };
    // In the last row title and artist take 2 * 65,536 = 131,072 bytes and the line one more. Each
    // is far smaller than the lines accepted at the end of this test; it is together that they go
    // too far.
    const row rows[] = {
        {{{"lines", many}}, "250,000 lines"},
        {{{"lines", json::array({std::string(200 * 1024, 'x')})}}, "one line of 200 KiB"},
        {{{"lines", {"a"}}, {"title", std::string(200 * 1024, 't')}}, "a title of 200 KiB"},
        {{{"lines", {"a"}},
          {"title", std::string(64 * 1024, 't')},
          {"artist", std::string(64 * 1024, 'a')}},
         "a title and an artist of 64 KiB each beside a line"},
    };
    for (const auto& r : rows) {
        auto answer = post("/api/manual-lyrics/start", r.body);
        ASSERT_EQ(answer.status, 422) << r.why << ": " << answer.body.substr(0, 200);
        const json detail = answer.json_body()["detail"];
        ASSERT_TRUE(detail.is_array()) << answer.body;
        // The error points at "lines" even in the rows where the title or the artist carries the
        // bulk.
        EXPECT_EQ(detail[0]["loc"], json::array({"body", "lines"}));
        EXPECT_EQ(detail[0]["type"], "too_long");
    }
    EXPECT_EQ(http_get(svc_.port(), "/api/manual-lyrics").json_body()["lines"],
              json::array({"kept"}));

    // 1000 lines of 131 bytes are 131,000 bytes, just below the 131,073 refused above. The two
    // starts hold the bound from both sides.
    json largest = json::array();
    for (int i = 0; i < 1000; ++i)
        largest.push_back(std::string(131, 'y'));
    auto r = post("/api/manual-lyrics/start", {{"lines", largest}});
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(r.json_body()["lines"].size(), 1000u);
}

TEST_F(LyricsApi, TheTapeRunsOnTheTimeTags) {
    // The second time is a string and must come back as the number 0.3. There is one entry for
    // each line, and with these tags the mode stays "semi", so play is accepted.
    const json timed = json::parse(R"([{"time": 0, "text": "a"}, {"time": "0.3", "text": "b"},
                                        {"time": 0.6, "text": "c"}])");
    auto r = post("/api/manual-lyrics/start",
                  {{"lines", {"a", "b", "c"}}, {"mode", "semi"}, {"timed", timed}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json_body()["timed"][1]["time"], 0.3);
    EXPECT_EQ(post("/api/manual-lyrics/play", json::object()).json_body()["playing"], true);
    // The last tag is at 0.6 s, so the tape ends soon after play. Index and playing are read from
    // the same answer, since the index alone could reach 2 while the tape still runs.
    EXPECT_TRUE(wait_for([&] {
        const json s = http_get(svc_.port(), "/api/manual-lyrics").json_body();
        return s["index"] == 2 && s["playing"] == false;
    })) << "the tape reaches the last line and stops";
}

} // namespace
} // namespace qd::test
