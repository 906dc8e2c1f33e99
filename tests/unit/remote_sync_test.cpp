/*
 * Runs the receiver of chunked transfers through relay messages and compares what it sends back
 * and what it hands over. A transfer is a BEGIN with sizes and hash, CHUNK messages with base64
 * pieces by index, and a COMMIT that repeats hash and length; the receiver then joins the pieces,
 * checks them and hands over a FULL_SYNC. Small builders make the messages, and the fixture passes
 * them in, queues the answers and keeps the last result. Time is handed in as a value, so expiry
 * is tested without waiting. Tests often clear the queue before the step whose answer they check.
 */
#include <remote_lyrics_sync.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <util/digest.hpp>
#include <util/json.hpp>

namespace qd::remote_lyrics {
namespace {

using clock = sync_receiver::clock;
using namespace std::chrono_literals;

std::string b64(std::string_view bytes) {
    // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes and then a NUL that
    // its return value leaves out. For 4 bytes that is 4 * (6 / 3) + 1 = 9 characters of room and
    // n = 8, so the resize below drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Messages are written as text so that numbers keep the form a relay would send.
json msg(const std::string& text) {
    json v = parse_relay_json(text);
    EXPECT_TRUE(v.is_object()) << text;
    return v;
}

json begin(const std::string& id, std::uint64_t payload, std::uint64_t count, std::uint64_t size,
           const std::string& sha, json extra = json::object()) {
    json m{{"type", "SYNC_BEGIN"}, {"transferId", id},   {"payloadBytes", payload},
           {"chunkCount", count},  {"chunkBytes", size}, {"payloadSha256", sha}};
    for (auto& [k, v] : extra.items())
        m[k] = v;
    return m;
}

// The index is taken as any JSON value so that tests can send negative, fractional, text or null
// ones.
json chunk(const std::string& id, json index, const std::string& data) {
    return json{{"type", "SYNC_CHUNK"}, {"transferId", id}, {"index", index}, {"data", data}};
}

json commit(const std::string& id, const std::string& sha, std::uint64_t payload) {
    return json{{"type", "SYNC_COMMIT"},
                {"transferId", id},
                {"payloadSha256", sha},
                {"payloadBytes", payload}};
}

// A payload cut into chunks of `size` bytes, ready to send.
struct payload {
    std::string text;
    std::uint64_t size;
    std::string sha() const { return util::sha256_hex(text); }
    // Rounds up: 19 bytes in chunks of 4 give (19 + 3) / 4 = 5. An exact fit gets no empty last
    // chunk, and size must not be 0.
    std::uint64_t count() const { return (text.size() + size - 1) / size; }
    // substr shortens the last piece by itself, but throws once i * size lies beyond the end of
    // the text.
    std::string piece(std::uint64_t i) const { return b64(text.substr(i * size, size)); }
    json begin_msg(const std::string& id, json extra = json::object()) const {
        return begin(id, text.size(), count(), size, sha(), std::move(extra));
    }
};

struct fixture {
    sync_receiver rx{30s};
    clock::time_point t0 = clock::now();
    std::vector<json> sent;
    std::optional<sync_receiver::reassembly> done;

    // The offset counts from t0, not from the previous call, so a test that lets time pass has to
    // give growing offsets. done is overwritten only by a new result and stays set through later
    // messages.
    void feed(const json& m, clock::duration at = 0s) {
        auto out = rx.handle(m, t0 + at);
        for (auto& u : out.uplink)
            sent.push_back(std::move(u));
        if (out.full_sync)
            done = std::move(out.full_sync);
    }
    json take() {
        EXPECT_FALSE(sent.empty());
        // EXPECT_FALSE only records the failure and goes on, and front() on an empty vector is
        // undefined, hence the early return.
        if (sent.empty())
            return nullptr;
        json first = sent.front();
        sent.erase(sent.begin());
        return first;
    }
};

// missing is a list of inclusive [first, last] index pairs, so [[4, 4]] is chunk 4 alone. The
// final acknowledgement has one more member, complete, and is not built here.
json ack(const std::string& id, json received, json missing) {
    return json{{"type", "SYNC_ACK"},
                {"transferId", id},
                {"received", std::move(received)},
                {"missing", std::move(missing)}};
}

json error(const std::string& id, const std::string& code, bool retryable,
           const std::string& detail) {
    return json{{"type", "SYNC_ERROR"},
                {"transferId", id},
                {"code", code},
                {"retryable", retryable},
                {"detail", detail}};
}

TEST(RelaySync, BeginFieldsMustFitTogether) {
    const std::string sha(64, 'a');
    // Sizes past the range of a double are read all the same, with all their digits.
    const std::string huge = "9" + std::string(400, '0');
    // Built as text because the largest of these sizes do not fit the integer parameters of begin.
    auto sizes = [](const std::string& payload, const std::string& count, const std::string& size) {
        return R"({"type":"SYNC_BEGIN","transferId":"t","payloadBytes":)" + payload +
               R"(,"chunkCount":)" + count + R"(,"chunkBytes":)" + size + "}";
    };
    struct row {
        std::string begin;
        json answer; // the whole first message sent back
    };
    // The sizes must satisfy (count - 1) * size <= payload <= count * size, with payload above 0.
    // 10 bytes in 2 chunks of 4 fail, as 8 < 10; 8 bytes in 3 chunks pass, the last one being
    // empty. For 2^64 + 1 bytes in 2 chunks of 2^63 the product is 2^64, one too small, where
    // 64-bit arithmetic would wrap the two to 1 and 0. 1024.0, 1e3, true and "4" are refused
    // because sizes must be written as integers. The limits on bytes and count are applied after
    // this rule.
    const row rows[] = {
        {R"({"type":"SYNC_BEGIN","payloadBytes":10,"chunkCount":3,"chunkBytes":4})",
         error("?", "SCHEMA_INVALID", false, "BEGIN 字段不自洽")},
        {R"({"type":"SYNC_BEGIN","transferId":"t","payloadBytes":1024.0,"chunkCount":1,"chunkBytes":2048})",
         error("t", "SCHEMA_INVALID", false, "BEGIN 字段不自洽")},
        {R"({"type":"SYNC_BEGIN","transferId":"t","payloadBytes":1e3,"chunkCount":1,"chunkBytes":2048})",
         error("t", "SCHEMA_INVALID", false, "BEGIN 字段不自洽")},
        {R"({"type":"SYNC_BEGIN","transferId":"t","payloadBytes":10,"chunkCount":2,"chunkBytes":4})",
         error("t", "SCHEMA_INVALID", false, "BEGIN 字段不自洽")},
        // A chunk before the last one would begin beyond the payload's end.
        {R"({"type":"SYNC_BEGIN","transferId":"t","payloadBytes":8,"chunkCount":4,"chunkBytes":4})",
         error("t", "SCHEMA_INVALID", false, "BEGIN 字段不自洽")},
        {R"({"type":"SYNC_BEGIN","transferId":"t","payloadBytes":0,"chunkCount":1,"chunkBytes":4})",
         error("t", "SCHEMA_INVALID", false, "BEGIN 字段不自洽")},
        {R"({"type":"SYNC_BEGIN","transferId":"t","payloadBytes":4,"chunkCount":-1,"chunkBytes":4})",
         error("t", "SCHEMA_INVALID", false, "BEGIN 字段不自洽")},
        {R"({"type":"SYNC_BEGIN","transferId":"t","payloadBytes":"4","chunkCount":1,"chunkBytes":4})",
         error("t", "SCHEMA_INVALID", false, "BEGIN 字段不自洽")},
        {R"({"type":"SYNC_BEGIN","transferId":"t","payloadBytes":1,"chunkCount":true,"chunkBytes":4})",
         error("t", "SCHEMA_INVALID", false, "BEGIN 字段不自洽")},
        {R"({"type":"SYNC_BEGIN","transferId":7,"payloadBytes":8388609,"chunkCount":2,"chunkBytes":4194305})",
         error("7", "RESOURCE_LIMIT", false, "payloadBytes=8388609 > 8388608")},
        {R"({"type":"SYNC_BEGIN","transferId":"t","payloadBytes":18446744073709551617,"chunkCount":1,"chunkBytes":18446744073709551617})",
         error("t", "RESOURCE_LIMIT", false, "payloadBytes=18446744073709551617 > 8388608")},
        // Too large, but refused first for not fitting its chunks.
        {R"({"type":"SYNC_BEGIN","transferId":"t","payloadBytes":18446744073709551617,"chunkCount":2,"chunkBytes":9223372036854775808})",
         error("t", "SCHEMA_INVALID", false, "BEGIN 字段不自洽")},
        {R"({"type":"SYNC_BEGIN","transferId":"t","payloadBytes":8388608,"chunkCount":1,"chunkBytes":8388608})",
         ack("t", json::array(), json::array({json::array({0, 0})}))},
        {sizes(huge, huge, huge), error("t", "SCHEMA_INVALID", false, "BEGIN 字段不自洽")},
        {sizes("10", "1", huge + "e5"), error("t", "SCHEMA_INVALID", false, "BEGIN 字段不自洽")},
        {sizes("10", "-" + huge, "4"), error("t", "SCHEMA_INVALID", false, "BEGIN 字段不自洽")},
        {sizes("10", "1", "1e999"), error("t", "SCHEMA_INVALID", false, "BEGIN 字段不自洽")},
        {sizes(huge, "1", huge),
         error("t", "RESOURCE_LIMIT", false, "payloadBytes=" + huge + " > 8388608")},
        // Chunks so small that their count explodes: the acknowledgements list every one held.
        {sizes("20000", "20000", "1"),
         error("t", "RESOURCE_LIMIT", false, "chunkCount=20000 > 1024")},
        {sizes("1025", "1025", "1"), error("t", "RESOURCE_LIMIT", false, "chunkCount=1025 > 1024")},
        {sizes("1024", "1024", "1"),
         ack("t", json::array(), json::array({json::array({0, 1023})}))},
        {R"({"type":"SYNC_BEGIN","transferId":"t","payloadBytes":8,"chunkCount":3,"chunkBytes":4})",
         ack("t", json::array(), json::array({json::array({0, 2})}))},
    };
    for (const auto& r : rows) {
        fixture f;
        f.feed(msg(r.begin));
        ASSERT_EQ(f.sent.size(), 1u) << r.begin;
        EXPECT_EQ(f.sent[0], r.answer) << r.begin;
    }
}

TEST(RelaySync, RefusedBeginLeavesTheTransferInProgress) {
    fixture f;
    const payload p{R"({"type":"FULL_SYNC","fullLyrics":["a","b"]})", 8};
    f.feed(p.begin_msg("t1"));
    f.feed(chunk("t1", 0, p.piece(0)));
    f.sent.clear();
    // Neither refused BEGIN, one with the id of the open transfer and one with no id, may touch
    // what is held: the loop below starts at chunk 1 and relies on chunk 0 still being there.
    f.feed(msg(
        R"({"type":"SYNC_BEGIN","transferId":"t1","payloadBytes":8,"chunkCount":4,"chunkBytes":4})"));
    f.feed(msg(R"({"type":"SYNC_BEGIN","payloadBytes":1})"));
    EXPECT_EQ(f.take()["code"], "SCHEMA_INVALID");
    EXPECT_EQ(f.take()["transferId"], "?");
    EXPECT_EQ(f.rx.transfer_id(), "t1");
    for (std::uint64_t i = 1; i < p.count(); ++i)
        f.feed(chunk("t1", i, p.piece(i)));
    f.sent.clear();
    f.feed(commit("t1", p.sha(), p.text.size()));
    ASSERT_TRUE(f.done);
    EXPECT_EQ(f.done->value, msg(p.text));
}

TEST(RelaySync, AcknowledgesEveryFourthNewChunkAndRefusesConflicts) {
    fixture f;
    const payload p{"0123456789abcdefghi", 4}; // 5 chunks, the last one 3 bytes
    f.feed(p.begin_msg("t"));
    const json first = f.take();
    EXPECT_EQ(first, ack("t", json::array(), json::array({json::array({0, 4})})));
    EXPECT_FALSE(first.contains("complete"));
    for (int i = 0; i < 3; ++i)
        f.feed(chunk("t", i, p.piece(i)));
    EXPECT_TRUE(f.sent.empty());
    f.feed(chunk("t", 3, p.piece(3)));
    EXPECT_EQ(f.take(), ack("t", json::array({0, 1, 2, 3}), json::array({json::array({4, 4})})));
    f.feed(chunk("t", 2, p.piece(2)));
    EXPECT_TRUE(f.sent.empty()) << "the same bytes again are no news";
    // zzzz has the expected length of 4, so only its bytes differ from the piece already held.
    // That ends the whole transfer, although the stored chunk 2 was correct.
    f.feed(chunk("t", 2, b64("zzzz")));
    EXPECT_EQ(f.take(), error("t", "CHUNK_CONFLICT", true, "chunk[2] 重复且字节不同"));
    EXPECT_FALSE(f.rx.transfer_id());
    f.feed(chunk("t", 4, p.piece(4)));
    EXPECT_TRUE(f.sent.empty()) << "a chunk of an ended transfer is only logged";
}

TEST(RelaySync, BadChunksEndTheTransfer) {
    struct row {
        json index;
        std::string data;
        std::string detail;
    };
    // payloadBytes 10 in chunks of 4, 4 and 2.
    const row rows[] = {
        {3, b64("ab"), "index=3 越界"},
        {-1, b64("abcd"), "index=-1 越界"},
        {"2", b64("ab"), "index='2' 越界"},
        {1.5, b64("abcd"), "index=1.5 越界"},
        {nullptr, b64("abcd"), "index=None 越界"},
        {0, "YWJj\nZA==", "chunk[0] base64 非法"},
        {0, "YWJjZA", "chunk[0] base64 非法"},
        {0, "YWJjZA===", "chunk[0] base64 非法"},
        {0, "=WJjZA==", "chunk[0] base64 非法"},
        {0, "YW=jZA==", "chunk[0] base64 非法"},
        {0, "-_-_", "chunk[0] base64 非法"},
        {0, b64("abc"), "chunk[0] 长度 3 ≠ 期望 4"},
        {2, b64("abcd"), "chunk[2] 长度 4 ≠ 期望 2"},
        {2, "", "chunk[2] 长度 0 ≠ 期望 2"},
    };
    // YWJj\nZA== and YWJjZA would both give abcd, the right length, to a decoder that skips line
    // breaks or does without padding, so these rows show that the encoding itself is refused. The
    // length is checked after decoding: chunk 2 must have 10 - 2 * 4 = 2 bytes.
    for (const auto& r : rows) {
        fixture f;
        f.feed(begin("t", 10, 3, 4, std::string(64, '0')));
        f.sent.clear();
        json c = chunk("t", r.index, r.data);
        // The null row sends a chunk with no index member at all, and the answer shows it as None.
        if (r.index.is_null())
            c.erase("index");
        f.feed(c);
        ASSERT_EQ(f.sent.size(), 1u) << r.detail;
        EXPECT_EQ(f.sent[0], error("t", "CHUNK_INVALID", true, r.detail));
        EXPECT_FALSE(f.rx.transfer_id()) << r.detail;
    }
}

TEST(RelaySync, AnEmptyLastChunkFillsAnExactFit) {
    fixture f;
    const std::string text = R"({"type":"FULL_SYNC","fullLyrics":[]})"; // 36 bytes
    const std::string sha = util::sha256_hex(text);
    // 36 bytes fill 9 chunks of 4, but 10 are declared. payload::count would say 9, so begin is
    // called directly.
    f.feed(begin("t", text.size(), 10, 4, sha));
    for (std::uint64_t i = 0; i < 9; ++i)
        f.feed(chunk("t", i, b64(text.substr(i * 4, 4))));
    // Chunk 9 starts at byte 36, the very end, so its expected length is 36 - 9 * 4 = 0. It still
    // has to be sent, or the COMMIT would wait for it.
    f.feed(chunk("t", 9, ""));
    f.feed(commit("t", sha, text.size()));
    ASSERT_TRUE(f.done);
    EXPECT_EQ(f.done->value, msg(text));
}

TEST(RelaySync, CommitBeforeTheLastChunkWaitsForIt) {
    fixture f;
    // 72 bytes, cut into four chunks of 16 and one of 8. The cut at byte 64 goes through the
    // digits of n, so the number can only be read once the pieces are joined.
    const payload p{R"({"type":"FULL_SYNC","fullLyrics":["一","二"],"n":18446744073709551617})",
                    16};
    ASSERT_EQ(p.count(), 5u);
    f.feed(p.begin_msg("t"));
    f.feed(chunk("t", 0, p.piece(0)));
    f.feed(chunk("t", 1, p.piece(1)));
    f.sent.clear();
    // An early COMMIT is answered with what is missing and is remembered, so the sender need not
    // repeat it.
    f.feed(commit("t", p.sha(), p.text.size()));
    EXPECT_EQ(f.take(), ack("t", json::array({0, 1}), json::array({json::array({2, 4})})));
    // Chunk 2, sent next, is the fourth new one to arrive and brings an acknowledgement. Its
    // received list is sorted, although 4 came before 2.
    f.feed(chunk("t", 4, p.piece(4)));
    f.feed(chunk("t", 2, p.piece(2)));
    EXPECT_FALSE(f.done);
    EXPECT_EQ(f.take(), ack("t", json::array({0, 1, 2, 4}), json::array({json::array({3, 3})})));
    // The last chunk completes the transfer on its own. It is the fifth, so the answer below comes
    // from the finish and not from the count of four.
    f.feed(chunk("t", 3, p.piece(3)), 1500ms);
    ASSERT_TRUE(f.done);
    EXPECT_EQ(f.take(), (json{{"type", "SYNC_ACK"},
                              {"transferId", "t"},
                              {"received", {0, 1, 2, 3, 4}},
                              {"missing", json::array()},
                              {"complete", true}}));
    EXPECT_EQ(f.done->value, msg(p.text));
    EXPECT_EQ(util::raw_text(f.done->value["n"]), "18446744073709551617");
    EXPECT_FALSE(f.rx.transfer_id());
    f.feed(commit("t", p.sha(), p.text.size()));
    EXPECT_TRUE(f.sent.empty()) << "a commit of a finished transfer is only logged";
}

TEST(RelaySync, CommitMustRepeatTheBegin) {
    const payload p{R"({"type":"FULL_SYNC","fullLyrics":[]})", 64};
    struct row {
        json commit;
        std::string code, detail;
    };
    json no_sha = commit("t", p.sha(), p.text.size());
    no_sha.erase("payloadSha256");
    json float_length = commit("t", p.sha(), 0);
    // 36.0 in a COMMIT equals the declared 36, although a BEGIN with a length written that way is
    // refused.
    float_length["payloadBytes"] = double(p.text.size());
    const row rows[] = {
        {commit("t", std::string(64, 'f'), p.text.size()), "HASH_MISMATCH",
         "COMMIT 与 BEGIN 的 sha 不一致"},
        {no_sha, "HASH_MISMATCH", "COMMIT 与 BEGIN 的 sha 不一致"},
        {commit("t", p.sha(), p.text.size() + 1), "LENGTH_MISMATCH",
         "COMMIT 与 BEGIN 的长度不一致"},
        {float_length, "", ""},
    };
    for (const auto& r : rows) {
        fixture f;
        f.feed(p.begin_msg("t"));
        f.feed(chunk("t", 0, p.piece(0)));
        f.sent.clear();
        f.feed(r.commit);
        if (r.code.empty()) {
            EXPECT_TRUE(f.done) << r.commit.dump();
            continue;
        }
        ASSERT_EQ(f.sent.size(), 1u);
        EXPECT_EQ(f.sent[0], error("t", r.code, true, r.detail));
        EXPECT_FALSE(f.rx.transfer_id());
    }
}

TEST(RelaySync, ReassemblyChecksInOrder) {
    struct row {
        std::string payload;
        json begin_extra;
        std::string code, detail; // empty: accepted
        // Only the value upper has an effect: it declares the payload's own hash in capitals.
        std::string sha = "";     // the declared hash when not the payload's own
    };
    const std::string bom = "\xEF\xBB\xBF";
    // In the upper row BEGIN and COMMIT agree, so it fails only against the hash worked out from
    // the bytes, where case counts. \xed\xa0\x80 would encode the surrogate U+D800, which UTF-8
    // forbids. The revision of a BEGIN is compared with lyricRevision in the payload: 7.0 equals
    // 7, the text "7" and a missing member do not, and a null revision in the BEGIN asks for
    // nothing.
    const row rows[] = {
        {R"({"type":"FULL_SYNC","fullLyrics":[]})",
         {},
         "HASH_MISMATCH",
         "sha256 与声明不一致",
         "upper"},
        {"{\"type\":\"FULL_SYNC\",\"fullLyrics\":[\"\xff\"]}",
         {},
         "UTF8_DECODE_FAILED",
         "非合法 UTF-8"},
        {"{\"type\":\"FULL_SYNC\",\"fullLyrics\":[\"\xed\xa0\x80\"]}",
         {},
         "UTF8_DECODE_FAILED",
         "非合法 UTF-8"},
        {bom + R"({"type":"FULL_SYNC","fullLyrics":[]})", {}, "JSON_INVALID", "JSON 解析失败"},
        {R"({"type":"FULL_SYNC","fullLyrics":[)", {}, "JSON_INVALID", "JSON 解析失败"},
        {R"([{"type":"FULL_SYNC","fullLyrics":[]}])", {}, "SCHEMA_INVALID", "不是合法 FULL_SYNC"},
        {R"({"type":"LYRICS","fullLyrics":[]})", {}, "SCHEMA_INVALID", "不是合法 FULL_SYNC"},
        {R"({"type":"FULL_SYNC","fullLyrics":"a"})", {}, "SCHEMA_INVALID", "不是合法 FULL_SYNC"},
        {R"({"type":"FULL_SYNC","fullLyrics":[]})",
         {{"revision", 7}},
         "REVISION_MISMATCH",
         "载荷 revision 与 BEGIN 不一致"},
        {R"({"type":"FULL_SYNC","fullLyrics":[],"lyricRevision":"7"})",
         {{"revision", 7}},
         "REVISION_MISMATCH",
         "载荷 revision 与 BEGIN 不一致"},
        {R"({"type":"FULL_SYNC","fullLyrics":[],"lyricRevision":7.0})", {{"revision", 7}}, "", ""},
        {R"({"type":"FULL_SYNC","fullLyrics":[]})", {{"revision", nullptr}}, "", ""},
        {R"({"type":"FULL_SYNC","fullLyrics":[],"sessionId":"s2"})",
         {{"sessionId", "s1"}},
         "SESSION_MISMATCH",
         "载荷 sessionId 与 BEGIN 不一致"},
        {R"({"type":"FULL_SYNC","fullLyrics":[],"songInstanceId":"b"})",
         {{"songInstanceId", "a"}},
         "SONG_MISMATCH",
         "载荷 songInstanceId 与 BEGIN 不一致"},
        {R"({"type":"FULL_SYNC","fullLyrics":[],"lyricRevision":3,"sessionId":"s","songInstanceId":"i"})",
         {{"revision", 3}, {"sessionId", "s"}, {"songInstanceId", "i"}},
         "",
         ""},
        {R"({"type":"FULL_SYNC","fullLyrics":[],"n":-)" + std::string(400, '7') + "}", {}, "", ""},
        {R"({"type":"FULL_SYNC","fullLyrics":[],"n":01})", {}, "JSON_INVALID", "JSON 解析失败"},
    };
    for (const auto& r : rows) {
        fixture f;
        std::string sha = util::sha256_hex(r.payload);
        if (r.sha == "upper")
            for (auto& c : sha)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The whole payload goes in one chunk. Rows written with {} hold a null value, which is
        // turned into an empty object.
        f.feed(begin("t", r.payload.size(), 1, r.payload.size(), sha,
                     r.begin_extra.is_null() ? json::object() : r.begin_extra));
        f.feed(chunk("t", 0, b64(r.payload)));
        f.sent.clear();
        f.feed(commit("t", sha, r.payload.size()));
        // Success and failure both end the transfer, so after an error the sender has to start
        // again with a BEGIN.
        EXPECT_FALSE(f.rx.transfer_id());
        ASSERT_EQ(f.sent.size(), 1u) << r.payload;
        if (r.code.empty()) {
            EXPECT_EQ(f.sent[0]["complete"], true) << r.payload;
            ASSERT_TRUE(f.done) << r.payload;
        } else {
            EXPECT_EQ(f.sent[0], error("t", r.code, true, r.detail)) << r.payload;
            EXPECT_FALSE(f.done);
        }
    }
}

TEST(RelaySync, BeginWithoutHashNeverFinishes) {
    const std::string text = R"({"type":"FULL_SYNC","fullLyrics":[]})";
    // A COMMIT without the hash fails against the BEGIN. One with an empty hash matches the
    // BEGIN's missing one and gets further, but then fails against the hash of the payload.
    for (bool empty_sha : {false, true}) {
        fixture f;
        json b = begin("t", text.size(), 1, 64, "");
        b.erase("payloadSha256");
        f.feed(b);
        f.feed(chunk("t", 0, b64(text)));
        f.sent.clear();
        json c = commit("t", "", text.size());
        if (!empty_sha)
            c.erase("payloadSha256");
        f.feed(c);
        ASSERT_EQ(f.sent.size(), 1u);
        EXPECT_EQ(f.sent[0]["detail"],
                  empty_sha ? "sha256 与声明不一致" : "COMMIT 与 BEGIN 的 sha 不一致");
    }
}

TEST(RelaySync, ExpiryCountsFromTheLatestBegin) {
    fixture f;
    const payload p{R"({"type":"FULL_SYNC","fullLyrics":["x"]})", 8};
    f.feed(p.begin_msg("t"));
    f.feed(chunk("t", 0, p.piece(0)), 10s);
    EXPECT_EQ(f.rx.deadline(), f.t0 + 30s) << "chunks do not extend it";
    EXPECT_TRUE(f.rx.expire(f.t0 + 29s).uplink.empty());
    f.sent.clear();
    // A BEGIN repeated with the same id and fields keeps chunk 0 and restarts the 30 seconds from
    // now: 20 + 30 = 50. The payload has 39 bytes, so 5 chunks, and 1 to 4 are missing.
    f.feed(p.begin_msg("t"), 20s);
    EXPECT_EQ(f.take(),
              ack("t", json::array({0}), json::array({json::array({1, json(p.count() - 1)})})));
    EXPECT_EQ(f.rx.deadline(), f.t0 + 50s);
    EXPECT_TRUE(f.rx.expire(f.t0 + 31s).uplink.empty());
    // The deadline itself already counts as expired. The error is sent once: after it there is no
    // deadline, and a later call finds nothing to end.
    auto out = f.rx.expire(f.t0 + 50s);
    ASSERT_EQ(out.uplink.size(), 1u);
    EXPECT_EQ(out.uplink[0], error("t", "TTL_EXPIRED", true, "事务超时(>30s)"));
    EXPECT_FALSE(f.rx.deadline());
    EXPECT_TRUE(f.rx.expire(f.t0 + 60s).uplink.empty());
}

TEST(RelaySync, NewBeginReplacesSilentlyAndResetsDrop) {
    fixture f;
    const payload p{R"({"type":"FULL_SYNC","fullLyrics":["x"]})", 8};
    f.feed(p.begin_msg("old"));
    f.feed(p.begin_msg("new"));
    EXPECT_EQ(f.sent.size(), 2u) << "two acknowledgements, no error for the old transfer";
    EXPECT_EQ(f.sent[1]["transferId"], "new");
    f.sent.clear();
    f.feed(chunk("old", 0, p.piece(0)));
    f.feed(commit("old", p.sha(), p.text.size()));
    EXPECT_TRUE(f.sent.empty());
    // reset sends nothing either and forgets the transfer, so a later chunk of new is ignored just
    // like one of old.
    f.rx.reset("disconnect");
    f.feed(chunk("new", 0, p.piece(0)));
    EXPECT_TRUE(f.sent.empty());
    EXPECT_FALSE(f.rx.deadline());
}

TEST(RelaySync, MissingRangesStopAt128) {
    // Every odd index is missing, which makes 150 ranges of one chunk each. Only the first 128 are
    // listed, the last being 2 * 127 + 1 = 255, whereas the received list is not cut.
    chunk_set s(300);
    for (std::uint64_t i = 0; i < 300; i += 2)
        s.add(i);
    json ranges = s.missing_ranges();
    ASSERT_EQ(ranges.size(), 128u);
    EXPECT_EQ(ranges[0], json::array({1, 1}));
    EXPECT_EQ(ranges[127], json::array({255, 255}));
    EXPECT_EQ(s.received().size(), 150u);

    chunk_set big(5'000'000);
    big.add(0);
    big.add(4'999'999);
    EXPECT_EQ(big.missing_ranges(), json::array({json::array({1, 4'999'998})}));
    chunk_set all(3);
    for (int i = 0; i < 3; ++i)
        all.add(i);
    EXPECT_EQ(all.missing_ranges(), json::array());
    EXPECT_EQ(chunk_set(70).missing_ranges(), json::array({json::array({0, 69})}));
}

TEST(RelaySync, StrictBase64) {
    // Empty input decodes to an empty value and is not a refusal, which the empty last chunk of an
    // exact fit relies on.
    EXPECT_EQ(decode_base64_strict(""), "");
    EXPECT_EQ(decode_base64_strict("YQ=="), "a");
    EXPECT_EQ(decode_base64_strict("YWI="), "ab");
    EXPECT_EQ(decode_base64_strict("YWJj"), "abc");
    // The characters stand for 62, 63, 62 and 63, in bits 111110 111111 111110 111111, which
    // regroup into the bytes fb ff bf.
    EXPECT_EQ(decode_base64_strict("+/+/"), std::string("\xfb\xff\xbf"));
    // ==== and YQ\r\n have a length divisible by four, so a check of the length alone would let
    // them through. Padding followed by more data, and spaces in any place, are refused as well.
    for (const char* bad :
         {"Y", "YQ", "YQ=", "Y===", "====", "YQ==YQ==", "YQ= =", " YQ==", "YQ\r\n"})
        EXPECT_FALSE(decode_base64_strict(bad)) << bad;
}

} // namespace
} // namespace qd::remote_lyrics
