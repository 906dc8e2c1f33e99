/*
 * Pins down how loose values are read and written: JSON settings, numbers in text, Unicode text
 * and raw bytes. Loops walk tables of inputs and expected results and print the input on failure,
 * so a new case is one more row. The readers differ in what they do with a value they cannot use:
 * some give the caller's fallback, some nullopt, and some clamp to the nearest limit. The ASCII
 * test takes its expected values from ICU instead of a table.
 */
#include <util/values.hpp>

#include <util/json.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace qd::util {
namespace {

// Null, false, zero in any number type and empty texts, arrays and objects count as unset. Content
// is not looked into: " ", "0", [0] and {"a": null} are all set.
TEST(Values, SetAndUnset) {
    struct row {
        json v;
        bool set;
    };
    const row rows[] = {
        {nullptr, false},
        {false, false},
        {true, true},
        {0, false},
        {-1, true},
        {0u, false},
        {0.0, false},
        {0.5, true},
        {"", false},
        {" ", true},
        {"0", true},
        {json::array(), false},
        {json::array({0}), true},
        {json::object(), false},
        {json{{"a", nullptr}}, true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(is_set(r.v), r.set) << r.v.dump();
        EXPECT_EQ(or_default(r.v, "fb"), r.set ? r.v : json("fb")) << r.v.dump();
    }
}

// The readers take a pointer, and nullptr stands for a missing value. An empty text gives the
// fallback, but zero is a real number and is kept: int_or of 0 with fallback 1 is 0.
TEST(Values, TypedReadsWithFallback) {
    const json text = "abc", empty = "", num = 7, neg = -3, fl = 2.9, nfl = -2.9, zero = 0,
               flag = true, big = 1e300, str_num = "5";
    EXPECT_EQ(text_or(&text, "fb"), "abc");
    EXPECT_EQ(text_or(&empty, "fb"), "fb");
    EXPECT_EQ(text_or(&num, "fb"), "fb");
    EXPECT_EQ(text_or(nullptr, "fb"), "fb");

    EXPECT_EQ(int_or(&num, 1), 7);
    EXPECT_EQ(int_or(&neg, 1), -3);
    // Fractions are cut toward zero and not rounded down: -2.9 gives -2, where rounding down would
    // give -3.
    EXPECT_EQ(int_or(&fl, 1), 2);
    EXPECT_EQ(int_or(&nfl, 1), -2);
    EXPECT_EQ(int_or(&zero, 1), 0);
    EXPECT_EQ(int_or(&flag, 1), 1) << "a boolean is not a number setting";
    EXPECT_EQ(int_or(&big, 1), 1) << "out of range";
    EXPECT_EQ(int_or(&str_num, 1), 1);
    EXPECT_EQ(int_or(nullptr, 4), 4);

    EXPECT_DOUBLE_EQ(number_or(&fl, 1.0), 2.9);
    EXPECT_DOUBLE_EQ(number_or(&num, 1.0), 7.0);
    EXPECT_DOUBLE_EQ(number_or(&text, 1.5), 1.5);
    EXPECT_DOUBLE_EQ(number_or(nullptr, 1.5), 1.5);
}

// Blanks around the number and one sign are allowed; anything else beside the digits makes the
// whole text unusable, so "12abc" is not read as 12. A value past 64 bits gives nullopt:
// 9223372036854775807 fits, one more does not.
TEST(Values, ParseInt) {
    struct row {
        const char* text;
        std::optional<std::int64_t> want;
    };
    const row rows[] = {
        {"0", 0},
        {"42", 42},
        {"  -17\t", -17},
        {"+8", 8},
        {"007", 7},
        {"\xe3\x80\x80"
         "5",
         5}, // ideographic space counts as a blank
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"-", std::nullopt},
        {"1.5", std::nullopt},
        {"1 2", std::nullopt},
        {"12abc", std::nullopt},
        {"0x10", std::nullopt},
        {"--1", std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(parse_int(r.text), r.want) << '"' << r.text << '"';
}

// Unlike parse_int, a number too large or too small becomes the nearest limit, so
// 9223372036854775808 gives INT64_MAX. Text that is no number is still nullopt, not a limit.
TEST(Values, ParseIntClamped) {
    struct row {
        const char* text;
        std::optional<std::int64_t> want;
    };
    const row rows[] = {
        {" 42 ", 42},
        {"-5", -5},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},
        {"999999999999999999999999999999", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"-9223372036854775809", INT64_MIN},
        {"-999999999999999999999999999999", INT64_MIN},
        {"", std::nullopt},
        {"1_000", std::nullopt},
        {"1,2", std::nullopt},
        {"2-3", std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(parse_int_clamped(r.text), r.want) << '"' << r.text << '"';
}

// The form is that of Python's repr. Single quotes are used unless the text holds a single quote
// and no double one; with both, the single quote is escaped. A whole double keeps its ".0", and
// the exponent form starts at 1e16 and below 0.0001, so 1e15 is written out and 0.00001 is 1e-05.
// A byte that is not UTF-8 is written as an escape.
TEST(Values, Repr) {
    struct row {
        json v;
        const char* want;
    };
    const row rows[] = {
        {"abc", "'abc'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both \\' and \"'"},
        {"a\\b", "'a\\\\b'"},
        {"l1\nl2\tx\ry", "'l1\\nl2\\tx\\ry'"},
        {std::string("\x01\x1f\x7f", 3), "'\\x01\\x1f\\x7f'"},
        {"平静", "'平静'"},
        {std::string("a\xff"
                     "b"),
         "'a\\xffb'"},
        {5, "5"},
        {-12, "-12"},
        {18446744073709551615u, "18446744073709551615"},
        {1.0, "1.0"},
        {1.5, "1.5"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {123456789.125, "123456789.125"},
        {1e100, "1e+100"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {true, "True"},
        {false, "False"},
        {nullptr, "None"},
        {json::array(), "[]"},
        {json::array({1, "a", nullptr, 2.0}), "[1, 'a', None, 2.0]"},
        {json::object(), "{}"},
        {json{{"a", 1}, {"b", json::array({true})}}, "{'a': 1, 'b': [True]}"},
    };
    // dump throws on invalid UTF-8 by default, and one row holds the byte 0xff; with `replace` a
    // failure of that row can still be printed.
    for (const auto& r : rows)
        EXPECT_EQ(repr(r.v), r.want) << r.v.dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(Values, PlainText) {
    EXPECT_EQ(plain_text("it's"), "it's");
    EXPECT_EQ(plain_text(3), "3");
    EXPECT_EQ(plain_text(2.0), "2.0");
    EXPECT_EQ(plain_text(true), "True");
    EXPECT_EQ(plain_text(nullptr), "None");
}

TEST(Values, UnicodeLowerAndTrim) {
    struct row {
        const char* in;
        const char* want;
    };
    // Lowering depends on context and may change the length: the last sigma of a word becomes ς
    // while the first becomes σ, and İ becomes an i followed by a combining dot.
    const row lower_rows[] = {
        {"ABC xyz", "abc xyz"}, {"ÄÖÜ", "äöü"},   {"ΣΑΣ", "σας"},
        {"İ", "i\xcc\x87"},     {"平静", "平静"}, {"", ""},
    };
    for (const auto& r : lower_rows)
        EXPECT_EQ(lower(r.in), r.want) << r.in;

    const row trim_rows[] = {
        {"  a b  ", "a b"},
        {"\t\n\r a\n", "a"},
        {"\xe3\x80\x80"
         "歌词"
         "\xc2\xa0",
         "歌词"},                           // ideographic and no-break space
        {"\xe2\x80\x83x\xe2\x80\xa8", "x"}, // em space, line separator
        {"\xe2\x80\x8b"
         "x",
         "\xe2\x80\x8b"
         "x"}, // zero-width space is not white space
        {"   ", ""},
        {"", ""},
        {"a", "a"},
        {"\x1cx\x1f", "x"}, // the information separators count, as in Python
        {"\x1bx", "\x1bx"}, // escape does not
    };
    for (const auto& r : trim_rows) {
        EXPECT_EQ(trim(r.in), r.want) << r.in;
        // is_blank must agree with trim: a text is blank exactly when trimming leaves nothing.
        EXPECT_EQ(is_blank(r.in), std::string(r.want).empty()) << r.in;
    }
}

// A number is any Unicode number and not only 0 to 9, so the full-width, circled and Arabic digits
// count. U+200B and U+FEFF belong to neither class, although they show nothing on screen.
TEST(Values, CharacterClasses) {
    struct row {
        char32_t cp;
        bool space;
        bool alnum;
    };
    const row rows[] = {
        {U' ', true, false},    {U'\t', true, false},   {0x0b, true, false},
        {0x1c, true, false},    {0x1f, true, false},    {0x85, true, false},
        {0xa0, true, false},    {0x3000, true, false},  {0x200b, false, false},
        {0xfeff, false, false}, {U'a', false, true},    {U'Z', false, true},
        {U'7', false, true},    {U'_', false, false},   {U'-', false, false},
        {U'/', false, false},   {U'.', false, false},   {0x6b4c, false, true}, // 歌
        {0xff17, false, true},  {0x2460, false, true},  {0x0663, false, true}, // ７ ① ٣
        {0x00e9, false, true},  {0x3002, false, false}, {0x1f600, false, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(is_space(r.cp), r.space) << std::hex << std::uint32_t(r.cp);
        EXPECT_EQ(is_letter_or_number(r.cp), r.alnum) << std::hex << std::uint32_t(r.cp);
    }
}

// ASCII is answered without the library's tables: every one of its code points the way the
// tables answer it, and a text that is ASCII but for its last character lowered whole.
TEST(Values, AsciiClassedAndLoweredAsTheUnicodeTablesDo) {
    for (char32_t cp = 0; cp < 0x80; ++cp) {
        const auto c = static_cast<UChar32>(cp);
        // The four separators 0x1c to 0x1f are added by hand, since Unicode's White_Space property
        // leaves them out while is_space counts them.
        EXPECT_EQ(is_space(cp), (cp >= 0x1c && cp <= 0x1f) || u_isUWhiteSpace(c))
            << std::hex << std::uint32_t(cp);
        EXPECT_EQ(is_letter_or_number(cp), (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0)
            << std::hex << std::uint32_t(cp);
        const std::string one(1, static_cast<char>(cp));
        std::string want;
        icu::UnicodeString::fromUTF8(icu::StringPiece(one.data(), 1))
            .toLower(icu::Locale::getRoot())
            .toUTF8String(want);
        EXPECT_EQ(lower(one), want) << std::hex << std::uint32_t(cp);
    }
    EXPECT_EQ(lower("QD Host-1"), "qd host-1");
    EXPECT_EQ(lower("QD HOST \xc3\x84"), "qd host \xc3\xa4");
}

TEST(Values, Utf8CharacterWalk) {
    EXPECT_EQ(invalid_utf8_at("ab\xe6\xad"), 2u);
    EXPECT_EQ(invalid_utf8_at("ab歌"), std::nullopt);

    std::vector<std::int32_t> cps;
    std::string joined;
    // The callback gets each code point with its bytes, and -1 for a byte that is not UTF-8;
    // returning true goes on to the next. The joined bytes must equal the input, so nothing is
    // lost or replaced.
    EXPECT_TRUE(for_each_char("a歌\xff", [&](std::int32_t cp, std::string_view bytes) {
        cps.push_back(cp);
        joined += bytes;
        return true;
    }));
    EXPECT_EQ(cps, (std::vector<std::int32_t>{'a', 0x6b4c, -1}));
    EXPECT_EQ(joined, "a歌\xff") << "every byte is handed over once";
    EXPECT_FALSE(for_each_char("ab", [](std::int32_t, std::string_view) { return false; }));
}

// Takes a fraction, a bare leading point and an exponent, but refuses forms that a C parser such
// as strtod would accept: inf, nan and 0x10.
TEST(Values, ParseDecimal) {
    struct row {
        const char* text;
        std::optional<double> want;
    };
    const row rows[] = {
        {"12.5", 12.5},
        {" 3 ", 3.0},
        {"-0.25", -0.25},
        {"+4", 4.0},
        {"1e2", 100.0},
        {".5", 0.5},
        {"\xe3\x80\x80"
         "7",
         7.0},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"0x10", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1 2", std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(parse_decimal(r.text), r.want) << r.text;
}

TEST(Values, AsciiCase) {
    struct row {
        const char* a;
        const char* b;
        const char* lower_a;
        bool equal;
    };
    // The signs @ [ ` { sit right beside the letter ranges. @ is 0x40 and ` is 0x60, the same
    // distance as from A to a, so a fold that only set the bit 0x20 would turn @ into `.
    const row rows[] = {
        {"Content-Type", "content-type", "content-type", true},
        {"WS", "ws", "ws", true},
        {"ÄBC", "äbc", "Äbc", false},   // only A-Z fold
        {"@[`{", "@[`{", "@[`{", true}, // the bytes beside A-Z stay
        {".JPG", ".jpg", ".jpg", true},
        {"abc", "abcd", "abc", false},
        {"", "", "", true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(lower_ascii(r.a), r.lower_a) << r.a;
        EXPECT_EQ(iequal_ascii(r.a, r.b), r.equal) << r.a << " ~ " << r.b;
    }
    const std::pair<const char*, const char*> trimmed[] = {
        {" \tbytes=0-1\t ", "bytes=0-1"}, {"a b", "a b"}, {" \t ", ""},
        {"\r\nx\n", "\r\nx\n"},     // only blanks and tabs
        {"\xc2\xa0x", "\xc2\xa0x"}, // no Unicode white space
    };
    for (const auto& [in, out] : trimmed)
        EXPECT_EQ(trim_ows(in), out) << in;
}

// The fallback is 2 throughout the table. The number 0 counts as unset and gives it, but the text
// "0" is set and gives 0. As an integer, the number -2.9 is cut to -2, while the text "3.5" gives
// the fallback, because text must hold a whole number. true reads as 1, false as unset.
TEST(Values, LenientSettingReads) {
    struct row {
        json v;
        std::int64_t as_int;
        double as_number;
    };
    const row rows[] = {
        {0, 2, 2.0},
        {0.0, 2, 2.0},
        {"0", 0, 0.0},
        {"3", 3, 3.0},
        {" -4 ", -4, -4.0},
        {2.9, 2, 2.9},
        {-2.9, -2, -2.9},
        {"3.5", 2, 3.5},
        {"120.5", 2, 120.5},
        {"1e2", 2, 100.0},
        {true, 1, 1.0},
        {false, 2, 2.0},
        {nullptr, 2, 2.0},
        {"", 2, 2.0},
        {"abc", 2, 2.0},
        {"inf", 2, 2.0},
        {"0x10", 2, 2.0},
        {json::array({1}), 2, 2.0},
        {json{{"a", 1}}, 2, 2.0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(lenient_int(&r.v, 2), r.as_int) << r.v.dump();
        EXPECT_DOUBLE_EQ(lenient_number(&r.v, 2.0), r.as_number) << r.v.dump();
    }
    EXPECT_EQ(lenient_int(nullptr, 7), 7);
}

TEST(Values, Utf8Validity) {
    struct row {
        std::string bytes;
        bool valid;
    };
    const row rows[] = {
        {"", true},
        {"plain", true},
        {"歌词 \xc2\xa0", true},
        {"\xf0\x9f\x8e\xb5", true},  // four bytes
        {"\xff", false},             // never in UTF-8
        {"\xc3", false},             // cut short
        {"\xc0\xaf", false},         // overlong
        {"\xe0\x80\xaf", false},     // overlong in three bytes
        {"\xf4\x90\x80\x80", false}, // beyond U+10FFFF
        {"\xef\xbb\xbfx", true},     // a byte order mark is a character
        {"\xed\xa0\x80", false},     // a surrogate
        {"ok\x80ok", false},         // a lone continuation byte
        {std::string("a\0b", 3), true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(valid_utf8(r.bytes), r.valid) << testing::PrintToString(r.bytes);
}

// A break ends a line and does not open another, so "\n" is one empty line and an empty text has
// none. \r\n is one break; the vertical tab, form feed, 0x1c, U+0085, U+2028 and U+2029 break
// lines too.
TEST(Values, SplitLinesAndFields) {
    using list = std::vector<std::string_view>;
    struct lines_row {
        const char* in;
        list want;
    };
    // Some literals are cut in two because a hex escape takes in every hex digit after it: "\x0bc"
    // would be one escape, not 0x0b and then c.
    const lines_row line_rows[] = {
        {"", {}},
        {"\n", {""}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\n\nc\n", {"a", "b", "", "c"}},
        {"a\rb\x0b"
         "c\x0c"
         "d\x1c"
         "e",
         {"a", "b", "c", "d", "e"}},
        {"a\xc2\x85"
         "b\xe2\x80\xa8"
         "c\xe2\x80\xa9",
         {"a", "b", "c"}},
        {"  indented\t\n", {"  indented\t"}},
    };
    for (const auto& r : line_rows)
        EXPECT_EQ(split_lines(r.in), r.want) << testing::PrintToString(std::string(r.in));

    struct fields_row {
        const char* in;
        // The most splits to make, not fields: 4 gives up to five fields. The rest keeps its inner
        // and trailing blanks but not its leading ones, so "  a b c" with 1 gives "a" and "b c".
        // nullopt: no limit.
        std::optional<std::size_t> max;
        list want;
    };
    const fields_row field_rows[] = {
        {"", std::nullopt, {}},
        {"   ", std::nullopt, {}},
        {" a  b\tc\n", std::nullopt, {"a", "b", "c"}},
        {"a\xe3\x80\x80"
         "b",
         std::nullopt,
         {"a", "b"}}, // ideographic space
        {"0x01  0 host.Class  host  Title with  blanks ",
         4,
         {"0x01", "0", "host.Class", "host", "Title with  blanks "}},
        {"  a b c", 1, {"a", "b c"}},
        {"a b", 0, {"a b"}},
        {"a b ", 5, {"a", "b"}},
    };
    for (const auto& r : field_rows)
        EXPECT_EQ(split_fields(r.in, r.max), r.want) << r.in;
}

TEST(Values, SameValueAsAPeerMeansIt) {
    // 2^64 + 1 and 2^64: no 64-bit integer holds them, and as doubles both would be 2^64. The
    // exact parser keeps them apart.
    const json big = parse_json_exact(R"([18446744073709551617, 18446744073709551616])");
    const json two64 = 18446744073709551616.0; // exactly 2^64 as a double
    struct row {
        json a, b;
        bool same;
    };
    // Numbers compare by value across their types, also inside arrays and objects, but a number
    // equals neither a text nor a boolean. -1 and 18446744073709551615 share the same 64 bits, so
    // a comparison by cast would take them as equal.
    const row rows[] = {
        {3, 3.0, true},
        {3, 3.5, false},
        {-1, 18446744073709551615u, false},
        {7u, 7, true},
        {"7", 7, false},
        {true, 1, false},
        {true, true, true},
        {nullptr, nullptr, true},
        {"a", "a", true},
        {big[0], big[0], true},
        {big[0], big[1], false},
        {big[1], two64, true},
        {big[0], two64, false},
        {big[0], "18446744073709551617", false},
        {json{{"a", 1}, {"b", 2}}, json{{"b", 2.0}, {"a", 1}}, true},
        {json{{"a", 1}}, json{{"a", 1}, {"b", 2}}, false},
        {json::array({1, 2}), json::array({1.0, 2.0}), true},
        {json::array({1, 2}), json::array({2, 1}), false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(same_value(r.a, r.b), r.same) << repr(r.a) << " vs " << repr(r.b);
        EXPECT_EQ(same_value(r.b, r.a), r.same) << repr(r.b) << " vs " << repr(r.a);
    }
    EXPECT_TRUE(is_integer(big[0]));
    EXPECT_TRUE(is_integer(-4));
    EXPECT_FALSE(is_integer(4.0));
    EXPECT_FALSE(is_integer(true));
    EXPECT_FALSE(is_integer("4"));
    EXPECT_TRUE(is_set(big[0]));
    EXPECT_EQ(repr(big), "[18446744073709551617, 18446744073709551616]");
}

TEST(Values, TextForm) {
    struct row {
        json v;
        std::string text;
    };
    const row rows[] = {{nullptr, ""}, {"", ""},       {0, ""},
                        {false, ""},   {"no", "no"},   {12, "12"},
                        {1.5, "1.5"},  {true, "True"}, {json::array(), ""}};
    for (const auto& r : rows)
        EXPECT_EQ(text_form(&r.v), r.text) << r.v.dump();
    EXPECT_EQ(text_form(nullptr), "");
}

// No fallback is involved: false is 0, but null is nullopt. A double is cut toward zero while text
// must be a whole number, so 1.9 gives 1 and "1.5" gives nothing. A value past int64 gives nullopt
// and is not clamped.
TEST(Values, ConvertsToInteger) {
    struct row {
        json v;
        std::optional<std::int64_t> want;
    };
    const row rows[] = {
        {7, 7},
        {-3, -3},
        {0, 0},
        {1.9, 1},
        {-1.9, -1},
        {true, 1},
        {false, 0},
        {"12", 12},
        {" -5 ", -5},
        {"+8", 8},
        {"1.5", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {json::array({1}), std::nullopt},
        {json{{"a", 1}}, std::nullopt},
        {1e300, std::nullopt},
        {json(std::numeric_limits<double>::infinity()), std::nullopt},
        {json(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
        {json(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(to_int(r.v), r.want) << r.v.dump();
}

TEST(Values, IntegerOfAnySizeClamped) {
    struct row {
        const char* text; // a JSON text, parsed exactly and as the library parses it
        std::optional<std::int64_t> exact;
        std::optional<std::int64_t> library;
    };
    // An integer past int64 is clamped only if the parser kept it as an integer. The library holds
    // up to 2^64 - 1 as unsigned, which still clamps, but turns 2^64 into a double; a number
    // written as a double is refused, even 2.0.
    const row rows[] = {
        {"0", 0, 0},
        {"-3", -3, -3},
        {"9223372036854775807", INT64_MAX, INT64_MAX},
        {"9223372036854775808", INT64_MAX, INT64_MAX}, // unsigned in the library
        {"18446744073709551615", INT64_MAX, INT64_MAX},
        {"18446744073709551616", INT64_MAX, std::nullopt}, // 2^64: a float in the library
        {"-9223372036854775809", INT64_MIN, std::nullopt},
        {"123456789012345678901234567890", INT64_MAX, std::nullopt},
        {"10000000000000000000000000000000000000000", INT64_MAX, std::nullopt},
        {"-10000000000000000000000000000000000000000", INT64_MIN, std::nullopt},
        {"2.0", std::nullopt, std::nullopt},
        {"2e0", std::nullopt, std::nullopt},
        {"1E40", std::nullopt, std::nullopt},
        {"-0.0", std::nullopt, std::nullopt},
        {"\"7\"", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"[1]", std::nullopt, std::nullopt},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(integer_clamped(parse_json_exact(r.text)), r.exact) << r.text;
        EXPECT_EQ(integer_clamped(parse_json(r.text)), r.library) << r.text;
    }
}

TEST(Values, Utf8Replacing) {
    struct row {
        std::string in;
        std::string want;
    };
    const std::string fffd = "\xef\xbf\xbd";
    // One replacement stands for the longest start of a valid character: e6 ad could begin one, so
    // the two bytes give one mark. After ed the next byte may be 9f at most, so in ed a0 80 no two
    // bytes belong together and three marks come out.
    const row rows[] = {
        {"plain", "plain"},
        {"歌词", "歌词"},
        {"a\xff"
         "b",
         "a" + fffd + "b"},
        {"\xe6\xad", fffd},                   // a cut-off character: one replacement
        {"\xe6\xadx", fffd + "x"},            // the longest ill-formed part, then the rest
        {"\xed\xa0\x80", fffd + fffd + fffd}, // an encoded surrogate is three bad bytes
        {"\xc0\xaf", fffd + fffd},            // an over-long form
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd}, // beyond U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(utf8_replacing(r.in), r.want) << r.in;
        // The two functions must agree: the text changes exactly when there is an invalid byte to
        // find.
        EXPECT_EQ(invalid_utf8_at(r.in).has_value(), r.in != r.want) << r.in;
    }
}

// Counts characters and not bytes: the first two of "a歌b" are "a歌", which is four bytes.
TEST(Values, FirstCharacters) {
    struct row {
        std::string in;
        std::size_t n;
        std::string want;
    };
    const row rows[] = {
        {"$STATUS:{}", 4, "$STA"},
        {"接收器握手", 3, "接收器"},
        {"ab", 48, "ab"},
        {"a歌b", 2, "a歌"},
        {"x", 0, ""},
        {"", 5, ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(first_chars(r.in, r.n), r.want) << r.in;
}

// Here the limit is in bytes. Each of the two characters takes three, so a limit of 5 keeps one
// and a limit of 2 keeps none. A lone 0xff is a unit of its own and stays, while e6 is dropped
// when the limit would cut it from its ad.
TEST(Values, Utf8PrefixSplitsNoCharacter) {
    struct row {
        std::string in;
        std::size_t max;
        std::string want;
    };
    const row rows[] = {
        {"abc", 3, "abc"},
        {"abc", 2, "ab"},
        {"歌词", 6, "歌词"},
        {"歌词", 5, "歌"},
        {"歌词", 3, "歌"},
        {"歌词", 2, ""},
        {"a\xff"
         "b",
         2, "a\xff"},
        {"a\xe6\xad", 2, "a"},
        {"", 0, ""},
        {"x", 0, ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(utf8_prefix(r.in, r.max), r.want) << r.in << " / " << r.max;
}

} // namespace
} // namespace qd::util
