/*
 * Feeds multipart/form-data bodies to the streaming parser whole, in two pieces, byte by byte and
 * at random cuts, and checks that the parts found never depend on where the cuts fall. Bodies are
 * put together by part() and close() around the boundary B; run() pushes them through the parser,
 * which calls back into a recorder, and the tests then compare the recorder's vectors with what
 * was put in. Parser and recorder both carry state from piece to piece, so a new pair is made for
 * each body that is run.
 */
#include <http/multipart.hpp>

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace qd::http::multipart {
namespace {

// Records what the parser hands on, as one line per event.
struct recorder : sink {
    // The three vectors grow together in begin_part, so one index means the same part in all of
    // them.
    std::vector<part_info> parts;
    std::vector<std::string> contents;
    // Stays false for a part that was begun but never closed, which is how the tests tell a
    // cut-off part from a finished one.
    std::vector<bool> ended;
    std::size_t calls = 0; // of part_data
    void begin_part(const part_info& p) override {
        parts.push_back(p);
        contents.emplace_back();
        ended.push_back(false);
    }
    // Also checks the parser's side of the contract: content comes only after begin_part, and
    // never as an empty piece. An ASSERT leaves just this callback, so the test itself runs on
    // with the failure recorded.
    void part_data(std::string_view b) override {
        ASSERT_FALSE(contents.empty());
        ASSERT_FALSE(b.empty());
        contents.back() += b;
        ++calls;
    }
    void end_part() override { ended.back() = true; }
};

// Starts with hyphens of its own, so a delimiter line in the body has six of them: two from the
// syntax and four from here. The length, 22, enters the offsets worked out below.
const std::string B = "----qdBoundary7MA4YWxk";

// The line break after the content belongs to the delimiter that must follow, not to the content,
// so the result has to be followed by another part or by close(). Each line in `extra_headers`
// must bring its own line break, because the blank line is added straight after it.
std::string part(const std::string& disposition, const std::string& content,
                 const std::string& extra_headers = "") {
    return "--" + B + "\r\nContent-Disposition: " + disposition + "\r\n" + extra_headers + "\r\n" +
           content + "\r\n";
}

std::string close() {
    return "--" + B + "--\r\n";
}

// Feeds `body` in pieces cut at `cuts` (ascending offsets), then ends it.
parser::status run(const std::string& body, const std::vector<std::size_t>& cuts, recorder& rec,
                   parser& p) {
    // Cuts {3, 5} on a body of 8 bytes give pieces of 3, 2 and 3 bytes. A cut beyond the end would
    // make substr throw.
    std::size_t at = 0;
    for (std::size_t c : cuts) {
        // The status of a feed is dropped here, so a failure in the middle of a body is seen only
        // because finish() still reports it.
        p.feed(std::string_view(body).substr(at, c - at), rec);
        at = c;
    }
    p.feed(std::string_view(body).substr(at), rec);
    return p.finish();
}

// A fixed seed gives the same bytes on every run, since the standard fixes the output of mt19937;
// a failure can therefore be repeated.
std::string binary_content(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

TEST(Multipart, BoundaryOfContentType) {
    struct row {
        const char* value;
        std::optional<std::string> want;
    };
    // Type and parameter name match in any case, and quotes let the value hold a space or a
    // semicolon. A missing or empty boundary and any other media type give nullopt rather than an
    // empty string.
    const row rows[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data;BOUNDARY=abc", "abc"},
        {"multipart/form-data; charset=utf-8; boundary=\"a b;c\"", "a b;c"},
        {"multipart/form-data; boundary=----WebKitFormBoundaryz3", "----WebKitFormBoundaryz3"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/x-www-form-urlencoded", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(boundary_of(r.value), r.want) << r.value;
    // 70 characters is the longest boundary the multipart standard allows, so one more is refused.
    EXPECT_EQ(boundary_of("multipart/form-data; boundary=" + std::string(70, 'x')),
              std::string(70, 'x'));
    EXPECT_EQ(boundary_of("multipart/form-data; boundary=" + std::string(71, 'x')), std::nullopt);
}

TEST(Multipart, PartsAndTheirHeaders) {
    const std::string body =
        "preamble text\r\n" + part("form-data; name=\"title\"", "hello") +
        part("form-data; name=\"file\"; filename=\"C:\\clips\\My \\\"Clip\\\".MP4\"", "data",
             "Content-Type: video/mp4\r\n") +
        part("form-data; name=\"u\"; filename=\"x.bin\"; filename*=UTF-8''%C3%9Cber.mp4", "") +
        "--" + B + "\r\n\r\nno headers\r\n" + close() + "epilogue is ignored";
    recorder rec;
    parser p(B);
    // An ASSERT, because the lines below index into the recorded parts.
    ASSERT_EQ(run(body, {}, rec, p), parser::status::complete) << p.error();
    ASSERT_EQ(rec.parts.size(), 4u);
    EXPECT_EQ(rec.parts[0].name, "title");
    EXPECT_FALSE(rec.parts[0].filename);
    EXPECT_EQ(rec.contents[0], "hello");
    EXPECT_EQ(rec.parts[1].name, "file");
    // Only the backslashes before quotes are escapes and vanish; those before "clips" and "My"
    // stay, so a Windows path sent unescaped survives.
    EXPECT_EQ(rec.parts[1].filename, "C:\\clips\\My \"Clip\".MP4");
    EXPECT_EQ(rec.parts[1].content_type, "video/mp4");
    EXPECT_EQ(rec.contents[1], "data");
    // `filename*` wins over the plain `filename`, and %C3%9C decodes to two UTF-8 bytes. The
    // literal is split because "b" and "e" are hex digits and would otherwise be read as part of
    // the \x9c escape.
    EXPECT_EQ(rec.parts[2].filename, "\xc3\x9c"
                                     "ber.mp4");
    EXPECT_EQ(rec.contents[2], "");
    // A part with no headers at all is still handed on, with an empty name.
    EXPECT_EQ(rec.parts[3].name, "");
    EXPECT_EQ(rec.contents[3], "no headers");
    EXPECT_EQ(rec.ended, std::vector<bool>(4, true));
}

TEST(Multipart, EverySplitOfTheBodyGivesTheSameParts) {
    // Content full of near-misses of the delimiter, and a delimiter without its line break.
    const std::string tricky =
        "a\r\n--" + B.substr(0, 10) + "\r\n-\r\r\n--" + B + "X and --" + B + "\r\n\r\n" + "\r";
    // The first content ends in a carriage return and the second is nothing but a line break, so
    // both run straight into the line break of the real delimiter. The parser has to give these
    // bytes to the content and take only the last line break for itself.
    const std::string body = part("form-data; name=\"a\"", tricky) +
                             part("form-data; name=\"file\"; filename=\"f.mp4\"", "\r\n") + close();
    recorder whole;
    parser p0(B);
    ASSERT_EQ(run(body, {}, whole, p0), parser::status::complete) << p0.error();
    // The uncut run is checked against the known contents first, so the cut runs below have a
    // proven reference.
    ASSERT_EQ(whole.contents, (std::vector<std::string>{tricky, "\r\n"}));
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
        recorder rec;
        parser p(B);
        ASSERT_EQ(run(body, {cut}, rec, p), parser::status::complete) << "cut at " << cut;
        ASSERT_EQ(rec.contents, whole.contents) << "cut at " << cut;
    }
    // One byte per piece makes a half-seen delimiter last over many feeds, which a single cut
    // cannot do.
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < body.size(); ++i)
        every.push_back(i);
    recorder bytewise;
    parser pb(B);
    ASSERT_EQ(run(body, every, bytewise, pb), parser::status::complete);
    EXPECT_EQ(bytewise.contents, whole.contents);
}

// The delimiter's text followed by anything but "--", white space or a carriage return is
// content, and content that repeats it leaves as one piece per piece fed: a body full of it
// costs no more calls (and so no more writes) than any other.
TEST(Multipart, ContentMimickingTheDelimiterLeavesInLargePieces) {
    // Each round adds 55 bytes with two false delimiters, one followed by "X" and one by a single
    // hyphen. That takes 4767 rounds, so a parser that let content go at every near-miss would
    // make thousands of calls instead of the two allowed below.
    std::string mimic;
    while (mimic.size() < 256 * 1024)
        mimic += "\r\n--" + B + "X\r\n--" + B + "-x";
    const std::string body = part("form-data; name=\"file\"; filename=\"f.mp4\"", mimic) + close();
    recorder whole;
    parser p(B);
    ASSERT_EQ(run(body, {}, whole, p), parser::status::complete) << p.error();
    ASSERT_EQ(whole.contents.size(), 1u);
    // Compared inside EXPECT_TRUE so that a failure does not print a quarter of a megabyte.
    EXPECT_TRUE(whole.contents[0] == mimic);
    EXPECT_LE(whole.calls, 2u);

    // Cut into pieces, some ending inside the delimiter's text: a few calls per piece.
    std::vector<std::size_t> cuts;
    // 1000 is no multiple of the 55-byte pattern, so the cuts move by 10 bytes within it and meet
    // the false delimiter at different places.
    for (std::size_t at = 1000; at < body.size(); at += 1000)
        cuts.push_back(at);
    recorder cut;
    parser pc(B);
    ASSERT_EQ(run(body, cuts, cut, pc), parser::status::complete) << pc.error();
    EXPECT_TRUE(cut.contents[0] == mimic);
    // The body of 262306 bytes gets 262 cuts, hence 263 pieces and at most 789 calls.
    EXPECT_LE(cut.calls, 3 * (cuts.size() + 1));
}

TEST(Multipart, LargeBinaryContentInRandomPieces) {
    const std::string content = binary_content(3 * 1024 * 1024 + 17, 7);
    const std::string body =
        part("form-data; name=\"file\"; filename=\"big.mp4\"", content) + close();
    std::mt19937 gen(11);
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0;;) {
        // Steps of 1 to 70000 bytes: never zero, so the loop advances and no piece is empty.
        at += 1 + gen() % 70000;
        if (at >= body.size())
            break;
        cuts.push_back(at);
    }
    recorder rec;
    parser p(B);
    ASSERT_EQ(run(body, cuts, rec, p), parser::status::complete) << p.error();
    ASSERT_EQ(rec.contents.size(), 1u);
    EXPECT_TRUE(rec.contents[0] == content);
}

TEST(Multipart, BodiesThatEndTooSoonOrBreakTheGrammar) {
    struct row {
        const char* what;
        std::string body;
        parser::status want;
        std::size_t parts;
        bool last_ended;
    };
    const std::string file_part = part("form-data; name=\"file\"; filename=\"a.mp4\"", "abc");
    // Cutting 4 bytes off `file_part` removes "bc" and the line break, so the content stops after
    // "a". Its first 30 bytes are the 26 of the delimiter line and "Cont", so no part has begun
    // yet. The last row shows that blanks may follow a boundary and that the closing one needs no
    // line break.
    const row rows[] = {
        {"no closing boundary", file_part, parser::status::failed, 1, false},
        {"cut inside a content", file_part.substr(0, file_part.size() - 4), parser::status::failed,
         1, false},
        {"cut inside the headers", file_part.substr(0, 30), parser::status::failed, 0, false},
        {"cut inside the closing boundary", file_part + "--" + B + "-", parser::status::failed, 1,
         false},
        {"empty body", "", parser::status::failed, 0, false},
        {"no boundary at all", "just text", parser::status::failed, 0, false},
        {"garbage after a boundary",
         "--" + B + "\r\n" + "Content-Disposition: x\r\n\r\nv\r\n--" + B + " x\r\n",
         parser::status::failed, 1, false},
        {"header line without a colon", "--" + B + "\r\nnot a header\r\n\r\nv\r\n" + close(),
         parser::status::failed, 0, false},
        {"only the closing boundary", close(), parser::status::complete, 0, false},
        {"padding after the boundary", "--" + B + " \t\r\n\r\nv\r\n--" + B + "--",
         parser::status::complete, 1, true},
    };
    for (const auto& r : rows) {
        recorder rec;
        parser p(B);
        EXPECT_EQ(run(r.body, {}, rec, p), r.want) << r.what;
        EXPECT_EQ(rec.parts.size(), r.parts) << r.what;
        // `ended` is empty when no part was begun, and back() needs an element.
        if (r.parts > 0) {
            EXPECT_EQ(rec.ended.back(), r.last_ended) << r.what;
        }
        if (r.want == parser::status::failed) {
            EXPECT_FALSE(p.error().empty()) << r.what;
        }
    }
}

TEST(Multipart, Limits) {
    recorder rec;
    parser p(B, limits{.header_bytes = 64, .parts = 2});
    const std::string long_header =
        "--" + B + "\r\nContent-Disposition: form-data; name=\"" + std::string(100, 'n') + "\"\r\n";
    // The header line has 141 bytes against a limit of 64. The feed itself must fail, before any
    // blank line has come, so headers without an end cannot pile up.
    EXPECT_EQ(p.feed(long_header, rec), parser::status::failed);
    EXPECT_EQ(p.error(), "part headers too large");

    // A header block of exactly the limit is taken however the body is cut, also when a piece
    // ends inside the blank line after it.
    const std::string at_limit = part("form-data; name=\"a\"", "x") + close();
    // The block counts the header lines with their line breaks, but neither the delimiter line nor
    // the blank line. The search finds offset 66; adding 2 for the line break and taking off the
    // 26 bytes of the delimiter line gives 42.
    const std::size_t block = at_limit.find("\r\n\r\n") + 2 - (B.size() + 4);
    for (std::size_t cut = 1; cut < at_limit.size(); ++cut) {
        recorder r;
        parser pl(B, limits{.header_bytes = block, .parts = 2});
        ASSERT_EQ(run(at_limit, {cut}, r, pl), parser::status::complete)
            << "cut at " << cut << ": " << pl.error();
        recorder over;
        // One byte less must fail at every cut as well, which pins the limit from both sides.
        parser po(B, limits{.header_bytes = block - 1, .parts = 2});
        ASSERT_EQ(run(at_limit, {cut}, over, po), parser::status::failed) << "cut at " << cut;
        ASSERT_EQ(po.error(), "part headers too large");
    }

    recorder rec2;
    parser p2(B, limits{.header_bytes = 1024, .parts = 2});
    const std::string three = part("form-data; name=\"a\"", "1") +
                              part("form-data; name=\"b\"", "2") +
                              part("form-data; name=\"c\"", "3") + close();
    EXPECT_EQ(run(three, {}, rec2, p2), parser::status::failed);
    EXPECT_EQ(p2.error(), "too many parts");
    // The parts within the limit had already been handed on when the third was refused, so a sink
    // can hold finished parts of a body that fails.
    EXPECT_EQ(rec2.parts.size(), 2u);
}

} // namespace
} // namespace qd::http::multipart
