/*
 * Follows JSON text from outside through measuring, decoding, parsing and writing back. Literal
 * documents and tables of rows go to the depth counter, the converter to UTF-8 and the two
 * parsers, and bad input has to come back as a discarded value or an empty optional. Nodes that
 * hold raw text, made by hand or left by the exact parser for integers too wide for 64 bits, are
 * then dumped and must come out with their characters unchanged. The tests share no state, only
 * two builders of input: nested brackets and text in UTF-16 or UTF-32.
 */
#include <util/json.hpp>

#include <http/types.hpp>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qd::util {
namespace {

using json = nlohmann::ordered_json;

// nested(3) is "[[[]]]", valid JSON of depth 3; a depth of 0 gives empty text, which the parser
// refuses.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(OutsideJson, DepthIgnoresBracketsInStrings) {
    struct row {
        std::string text;
        std::size_t depth;
    };
    // The third row opens object, array, object, array, hence 4. An escaped quote must not end its
    // string, while an escaped backslash must not hide the quote after it: in the fifth row the
    // brackets after the string count, giving 3. In the last row the unmatched closers must not
    // take the count below zero, so the final bracket still reaches 1.
    const row rows[] = {
        {"1", 0},
        {"[]", 1},
        {R"({"a":[{"b":[]}]})", 4},
        {R"(["[[[[", "\"[[["])", 1},
        {R"(["\\", [[]]])", 3},
        {"]]]][", 1},
    };
    for (const auto& r : rows)
        EXPECT_EQ(json_depth(r.text), r.depth) << r.text;
}

TEST(OutsideJson, TooDeepOrBrokenIsDiscardedNotACrash) {
    // The limit is inclusive: exactly MAX_JSON_DEPTH levels pass and one more is refused. The runs
    // of 100000 would put a recursive reader's stack at risk.
    EXPECT_FALSE(parse_json(nested(MAX_JSON_DEPTH)).is_discarded());
    EXPECT_TRUE(parse_json(nested(MAX_JSON_DEPTH + 1)).is_discarded());
    EXPECT_TRUE(parse_json(nested(100000)).is_discarded());
    EXPECT_TRUE(parse_json(std::string(100000, '{')).is_discarded());
    EXPECT_TRUE(parse_json("{").is_discarded());
    EXPECT_TRUE(parse_json("").is_discarded());
    EXPECT_EQ(parse_json(R"({"k":[1,2.5,"x"]})")["k"][1], 2.5);
}

TEST(OutsideJson, RefusalsCarryTheParsersDescription) {
    std::string error;
    EXPECT_EQ(parse_json(R"({"a":1})", error)["a"], 1);
    // A successful parse leaves the error text empty, so callers can tell the outcome from either
    // result.
    EXPECT_EQ(error, "");
    EXPECT_TRUE(parse_json("{\"a\":", error).is_discarded());
    EXPECT_NE(error.find("parse error"), std::string::npos) << error;
    EXPECT_TRUE(parse_json(nested(MAX_JSON_DEPTH + 1), error).is_discarded());
    // The number is written out here while the input is sized by MAX_JSON_DEPTH, so a change of
    // that constant has to be checked against this line.
    EXPECT_NE(error.find("512"), std::string::npos) << error;
}

TEST(OutsideJson, ExactParseKeepsIntegersBeyond64Bits) {
    // The first two values lie just outside 64 bits: 2^64 + 1 and -2^63 - 1. The third is 2^64 -
    // 1, the largest that fits. One number out of range discards the whole document, not just its
    // member.
    const json v = parse_json_exact(
        R"({"a":18446744073709551617,"b":-9223372036854775809,"c":18446744073709551615,)"
        R"("d":1.5,"e":1e400000000,"f":[123456789012345678901234567890]})");
    EXPECT_TRUE(v.is_discarded()) << "1e400000000 is no finite number";

    const json w = parse_json_exact(
        R"({"a":18446744073709551617,"b":-9223372036854775809,"c":18446744073709551615,)"
        R"("d":1.5,"e":2e3,"f":[123456789012345678901234567890]})");
    ASSERT_TRUE(w.is_object());
    // As a double this value would round to 18446744073709551616 and lose its last digit, so the
    // digits are kept as text.
    EXPECT_EQ(raw_text(w["a"]), "18446744073709551617");
    EXPECT_EQ(raw_text(w["b"]), "-9223372036854775809");
    EXPECT_TRUE(is_big_integer(w["f"][0]));
    EXPECT_TRUE(w["c"].is_number_unsigned()) << "within 64 bits: an ordinary number";
    EXPECT_TRUE(w["d"].is_number_float());
    EXPECT_TRUE(w["e"].is_number_float()) << "an exponent is a float, however it is written";
    // A raw node is not a big integer by its kind alone; its text has to be one.
    EXPECT_FALSE(is_big_integer(raw_json("{}")));
    // Only the big integers keep their source spelling. 2e3 was stored as a double, so it comes
    // back as 2000.0.
    EXPECT_EQ(http::dump_json(w),
              R"({"a":18446744073709551617,"b":-9223372036854775809,"c":18446744073709551615,)"
              R"("d":1.5,"e":2000.0,"f":[123456789012345678901234567890]})");

    EXPECT_TRUE(parse_json_exact("\xEF\xBB\xBF{}").is_discarded());
    EXPECT_FALSE(parse_json("\xEF\xBB\xBF{}").is_discarded()) << "the lenient reader stays";
    EXPECT_TRUE(parse_json_exact(nested(MAX_JSON_DEPTH + 1)).is_discarded());
    // Length is bounded by the range of a double, which ends near 1.8e308: 400 digits are refused,
    // while 10^300 with its 301 digits is kept.
    EXPECT_TRUE(parse_json_exact("[" + std::string(400, '7') + "]").is_discarded());
    const json wide = parse_json_exact("[1" + std::string(300, '0') + "]");
    EXPECT_EQ(raw_text(wide[0]), "1" + std::string(300, '0'));
    EXPECT_TRUE(parse_json_exact(R"({"a":)").is_discarded());
}

// The code units of a text in one of the five forms, byte by byte; a mark first when asked.
std::string encoded(std::u32string_view text, int width, bool big_endian, bool mark = false) {
    // Callers pass widths 2 and 4. A width of 1 would keep just the low byte of each code point,
    // which is not UTF-8, so the UTF-8 rows use literals.
    std::u32string units;
    if (mark)
        units += U'\uFEFF';
    for (char32_t c : text) {
        if (width == 2 && c > 0xFFFF) {
            // U+1D11E less 0x10000 is 0xD11E; its upper bits give 0xD834 and its low ten bits
            // 0xDD1E.
            units += char32_t(0xD800 + ((c - 0x10000) >> 10));
            units += char32_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            units += c;
        }
    }
    std::string out;
    for (char32_t u : units)
        for (int k = 0; k < width; ++k) {
            // For 0xD834 in two bytes, big-endian shifts by 8 then 0 and writes D8 34;
            // little-endian shifts by 0 then 8 and writes 34 D8.
            int shift = 8 * (big_endian ? width - 1 - k : k);
            out += static_cast<char>((u >> shift) & 0xFF);
        }
    return out;
}

TEST(OutsideJson, BytesInAnyUnicodeFormBecomeUtf8) {
    // One character inside the 16-bit range and one beyond it, so UTF-16 needs both a single unit
    // and a surrogate pair.
    const std::u32string doc = U"{\"歌\":\"𝄞 x\"}";
    const std::string utf8 = "{\"歌\":\"𝄞 x\"}";
    struct row {
        std::string what;
        std::string bytes;
        // Empty where the bytes must be refused. Empty input is not refused here: it gives empty
        // text, which the parser then discards.
        std::optional<std::string> text;
    };
    using namespace std::string_literals;
    // Without a mark the form shows in where the zeros fall: "{" is 7B 00 in UTF-16LE and 00 7B in
    // UTF-16BE. Literals with zeros need the s suffix, or they would end at the first one, and
    // "\0" stands apart from "7" because "\07" is a single octal escape.
    const std::vector<row> rows = {
        {"UTF-8", utf8, utf8},
        {"UTF-8 with its mark", "\xEF\xBB\xBF" + utf8, utf8},
        {"UTF-16LE", encoded(doc, 2, false), utf8},
        {"UTF-16BE", encoded(doc, 2, true), utf8},
        {"UTF-16LE with its mark", encoded(doc, 2, false, true), utf8},
        {"UTF-16BE with its mark", encoded(doc, 2, true, true), utf8},
        {"UTF-32LE", encoded(doc, 4, false), utf8},
        {"UTF-32BE", encoded(doc, 4, true), utf8},
        {"UTF-32LE with its mark", encoded(doc, 4, false, true), utf8},
        {"UTF-32BE with its mark", encoded(doc, 4, true, true), utf8},
        // A single digit is the one JSON text whose second character is not ASCII-led.
        {"one digit, UTF-16LE", "7\0"s, "7"},
        {"one digit, UTF-16BE",
         "\0"s
         "7",
         "7"},
        {"one digit, UTF-32LE", "7\0\0\0"s, "7"},
        {"one digit, UTF-32BE",
         "\0\0\0"s
         "7",
         "7"},
        {"two digits, UTF-8", "12", "12"},
        {"empty", "", ""},
        {"UTF-16 cut in a unit", encoded(doc, 2, false) + "x", std::nullopt},
        {"UTF-16 high surrogate alone at the end", encoded(U"[1]", 2, false) + "\x3D\xD8"s,
         std::nullopt},
        {"UTF-16 high surrogate before a letter", encoded(U"[", 2, true) + "\xD8\x3D\0a"s,
         std::nullopt},
        {"UTF-16 low surrogate first", encoded(U"[", 2, false) + "\x1E\xDD"s, std::nullopt},
        {"UTF-32 past U+10FFFF", encoded(U"[", 4, false) + "\0\0\x11\0"s, std::nullopt},
        {"UTF-32 surrogate", encoded(U"[", 4, true) + "\0\0\xD8\0"s, std::nullopt},
        {"UTF-32 cut in a unit", encoded(doc, 4, true) + "\0\0"s, std::nullopt},
        {"ill-formed UTF-8", "{\"a\":\"\xC3\x28\"}", std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(json_bytes_to_utf8(r.bytes), r.text) << r.what;
}

TEST(OutsideJson, RawNodesAreWrittenAsTheyStand) {
    // The spacing, 1.50 and 1e2 would all change if the text were parsed and dumped again.
    const std::string msg = R"({"type":"LYRICS", "t": 1.50,"x":[1e2]})";
    json event{{"kind", "remote"}, {"state", {{"active", true}, {"msg", raw_json(msg)}}}};
    EXPECT_EQ(http::dump_json(event),
              R"({"kind":"remote","state":{"active":true,"msg":)" + msg + "}}");
    // Indentation applies around a raw node, never inside it.
    EXPECT_EQ(http::dump_json(event, 2),
              "{\n  \"kind\": \"remote\",\n  \"state\": {\n    \"active\": true,\n    \"msg\": " +
                  msg + "\n  }\n}");
    const json plain{{"a", {{"b", {1, 2}}}}, {"r", raw_json("7")}};
    EXPECT_EQ(http::dump_json(plain, 2),
              "{\n  \"a\": {\n    \"b\": [\n      1,\n      2\n    ]\n  },\n  \"r\": 7\n}");
    // A byte that is not UTF-8 becomes U+FFFD, where the library's default dump would throw.
    EXPECT_EQ(http::dump_json(json{{"k", "\xff"}}), "{\"k\":\"\xEF\xBF\xBD\"}");
}

} // namespace
} // namespace qd::util
