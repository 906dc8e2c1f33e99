/*
 * Turns loosely typed JSON values into booleans, numbers and text, compares them, and cuts UTF-8
 * text into characters, lines and fields. Functions that take a pointer and a fallback read a null
 * pointer as an absent value. Numbers held in strings go through trim before they are parsed.
 * Integers beyond 64 bits are raw nodes, which the JSON type tests do not report as numbers, so
 * the functions that accept them ask is_big_integer and read their digits with raw_text. The text
 * functions walk code points with ICU's macros, where a negative code point marks an undecodable
 * sequence.
 */
#include <util/values.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <util/json.hpp>

namespace qd::util {

namespace {

bool is_number(const json& v) {
    return v.is_number();
}

// Shortest round-trip digits and decimal exponent of a finite, non-zero magnitude:
// value = 0.DIGITS * 10^decpt.
void shortest_digits(double mag, std::string& digits, int& decpt) {
    // Without a precision, to_chars writes the fewest digits that read back as the same double.
    // 1234.5 gives "1.2345e+03", hence digits "12345", exponent 3 and decpt 4.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    auto e = s.find('e');
    std::string_view mant = s.substr(0, e);
    int exp10 = 0;
    // from_chars takes a minus sign but no plus sign, so a "+" in the exponent is stepped over
    // first.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
    digits.clear();
    for (char c : mant)
        if (c != '.')
            digits.push_back(c);
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    decpt = exp10 + 1;
}

// Writes magnitudes from 1e-4 up to, but not including, 1e16 in positional form and the others
// with an exponent. A whole number keeps ".0", which tells it from an integer.
std::string float_repr(double d) {
    if (std::isnan(d))
        return "nan";
    if (std::isinf(d))
        return d < 0 ? "-inf" : "inf";
    // signbit also sees the sign of negative zero, which comes out as "-0.0"; a comparison with
    // zero would miss it.
    std::string out = std::signbit(d) ? "-" : "";
    double mag = std::fabs(d);
    if (mag == 0.0)
        return out + "0.0";
    std::string digits;
    int decpt = 0;
    shortest_digits(mag, digits, decpt);
    const int n = static_cast<int>(digits.size());
    if (decpt > -4 && decpt <= 16) {
        // The three cases place the point before, after or inside the digits: 0.05 has "5" and
        // decpt -1, giving "0.05"; 300 has "3" and decpt 3, giving "300.0"; 12.5 has "125" and
        // decpt 2, giving "12.5".
        if (decpt <= 0) {
            out += "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
        } else if (decpt >= n) {
            out += digits + std::string(static_cast<std::size_t>(decpt - n), '0') + ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(decpt)) + "." +
                   digits.substr(static_cast<std::size_t>(decpt));
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (n > 1) {
        // Appended in two steps: GCC 12 at -O3 warns wrongly about `"." + digits.substr(1)`.
        out += '.';
        out.append(digits, 1);
    }
    // decpt counts from before the first digit, the written exponent from after it. 1.5e-7 has
    // decpt -6 and ends in "e-07", padded to two digits.
    const int exp10 = decpt - 1;
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    return out + ebuf;
}

void append_hex_escape(std::string& out, unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
}

std::string text_repr(const std::string& s) {
    const bool has_single = s.find('\'') != std::string::npos;
    const bool has_double = s.find('"') != std::string::npos;
    // Double quotes are used just for text that has a single quote and no double one, which then
    // needs no escaping. With both kinds present, single quotes enclose the text and the inner
    // single ones get a backslash.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto len = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < len) {
        const std::int32_t start = i;
        UChar32 cp = 0;
        U8_NEXT(bytes, i, len, cp);
        if (cp < 0) {
            // Undecodable bytes are shown as escapes so the message stays valid UTF-8.
            for (std::int32_t k = start; k < i; ++k)
                append_hex_escape(out, bytes[k]);
            continue;
        }
        // Characters beyond ASCII are copied as their original bytes, C1 controls among them.
        if (cp >= 0x80) {
            out.append(s, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
            continue;
        }
        const char c = static_cast<char>(cp);
        if (c == '\\' || c == quote) {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (cp < 0x20 || cp == 0x7f) {
            append_hex_escape(out, static_cast<unsigned char>(cp));
        } else {
            out += c;
        }
    }
    out += quote;
    return out;
}

} // namespace

// Null, false, zero and empty strings, arrays and objects count as not set. The string "0" is set,
// since just its length is looked at, and so is a raw node whatever its text.
bool is_set(const json& v) {
    switch (v.type()) {
    case json::value_t::boolean:
        return v.get<bool>();
    case json::value_t::number_integer:
        return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
        return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
        return v.get<double>() != 0.0;
    case json::value_t::string:
        return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
        return !v.empty();
    case json::value_t::binary:
        return raw_text(v).has_value();
    default:
        return false;
    }
}

json or_default(const json& v, json fallback) {
    return is_set(v) ? v : std::move(fallback);
}

// An empty string gives the fallback like an absent one; a number is not converted to text.
std::string text_or(const json* v, std::string fallback) {
    if (v && v->is_string() && is_set(*v))
        return v->get<std::string>();
    return fallback;
}

// A JSON number as a 64-bit integer, floats cut toward zero; none outside the range.
static std::optional<std::int64_t> number_as_int(const json& v) {
    // Unsigned values must be tested first: is_number_integer is true for them as well, and
    // reading a large one as signed would turn it negative.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer())
        return v.get<std::int64_t>();
    const double d = std::trunc(v.get<double>());
    // The bounds are 2^63 in magnitude. The lower one is INT64_MIN itself and is allowed; the
    // upper one is one past INT64_MAX and is refused. NaN and infinities fail isfinite, so the
    // cast below has a defined result.
    if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
        return std::nullopt;
    return static_cast<std::int64_t>(d);
}

// Stricter than lenient_int: a string or boolean gives the fallback, while a stored zero is
// returned as zero.
std::int64_t int_or(const json* v, std::int64_t fallback) {
    if (!v || !is_number(*v))
        return fallback;
    return number_as_int(*v).value_or(fallback);
}

double number_or(const json* v, double fallback) {
    if (!v || !is_number(*v))
        return fallback;
    return v->get<double>();
}

// Both values must be JSON numbers. A raw node would fall through to get<double>, which throws for
// a type that is not numeric; same_number deals with such nodes before it calls this.
int compare_numbers(const json& a, const json& b) {
    // long double holds every 64-bit integer and every double exactly.
    auto exact = [](const json& v) -> long double {
        if (v.is_number_unsigned())
            return static_cast<long double>(v.get<std::uint64_t>());
        if (v.is_number_integer())
            return static_cast<long double>(v.get<std::int64_t>());
        return static_cast<long double>(v.get<double>());
    };
    const long double x = exact(a), y = exact(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// The stored type decides, not the value: 2.0 is a float and so no integer here.
bool is_integer(const json& v) {
    return v.is_number_integer() || is_big_integer(v);
}

// Values outside the signed range stick to the nearest end, so 18446744073709551615 gives
// INT64_MAX. Floats give nullopt even when they are whole.
std::optional<std::int64_t> integer_clamped(const json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer())
        return v.get<std::int64_t>();
    if (is_big_integer(v))
        return parse_int_clamped(*raw_text(v));
    return std::nullopt;
}

namespace {

// The exact decimal digits of an integral double (printf prints doubles exactly).
std::string integral_digits(double d) {
    // The largest double has 309 digits before the point, so the digits, a sign and the terminator
    // fit.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", d);
    return buf;
}

bool same_number(const json& a, const json& b) {
    const bool big_a = is_big_integer(a), big_b = is_big_integer(b);
    if (big_a || big_b) {
        // JSON integers carry no leading zeros and no plus sign, so beyond the 64-bit range equal
        // values have equal text.
        if (big_a && big_b)
            return *raw_text(a) == *raw_text(b);
        const json& big = big_a ? a : b;
        const json& other = big_a ? b : a;
        if (!other.is_number_float())
            return false; // a 64-bit integer is never beyond the 64-bit range
        const double d = other.get<double>();
        // Infinite and fractional doubles are ruled out before digits are compared. 1e20 prints as
        // "100000000000000000000" and equals the raw node with that text; a raw node one higher
        // differs, although it would round to the same double.
        return std::isfinite(d) && std::trunc(d) == d && integral_digits(d) == *raw_text(big);
    }
    return compare_numbers(a, b) == 0;
}

bool is_numeric(const json& v) {
    return v.is_number() || is_big_integer(v);
}

} // namespace

bool same_value(const json& a, const json& b) {
    // Numbers are compared before types because one value may be stored as signed, unsigned, float
    // or raw: 1 equals 1.0, also inside arrays and objects. A number never equals true or "1".
    if (is_numeric(a) || is_numeric(b))
        return is_numeric(a) && is_numeric(b) && same_number(a, b);
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case json::value_t::array: {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i]))
                return false;
        return true;
    }
    case json::value_t::object: {
        if (a.size() != b.size())
            return false;
        // Members are looked up by name, so their order does not matter. The equal sizes checked
        // above keep an extra member of b from going unnoticed.
        for (const auto& [k, v] : a.items()) {
            auto it = b.find(k);
            if (it == b.end() || !same_value(v, *it))
                return false;
        }
        return true;
    }
    default:
        return a == b;
    }
}

// The is_set test comes first, so 0, false and "" give the fallback rather than zero. The string
// "0" passes it and yields 0.
std::int64_t lenient_int(const json* v, std::int64_t fallback) {
    if (!v || !is_set(*v))
        return fallback;
    return to_int(*v).value_or(fallback);
}

// A float is cut but a string must be a whole integer: 12.5 gives 12, "12.5" gives nullopt. Null,
// arrays, objects and raw nodes give nullopt too.
std::optional<std::int64_t> to_int(const json& v) {
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    if (v.is_number())
        return number_as_int(v);
    if (v.is_string())
        return parse_int(v.get_ref<const std::string&>());
    return std::nullopt;
}

double lenient_number(const json* v, double fallback) {
    if (!v || !is_set(*v))
        return fallback;
    // false has already left through is_set, so a boolean that gets here is true.
    if (v->is_boolean())
        return 1.0;
    if (v->is_number())
        return v->get<double>();
    if (!v->is_string())
        return fallback;
    return parse_decimal(v->get_ref<const std::string&>()).value_or(fallback);
}

std::optional<double> parse_decimal(std::string_view text) {
    const std::string t = trim(text);
    std::string_view s = t;
    // from_chars does not accept a leading plus sign.
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    // Only decimal forms: from_chars would also take "inf", "nan" and hexadecimal digits.
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
            return std::nullopt;
    double out = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The character test lets through shapes such as "1-2" or "1.5e", where from_chars stops
    // early; requiring it to reach the end refuses them. A value out of range, such as "1e999",
    // fails through ec.
    if (ec != std::errc() || ptr != s.data() + s.size())
        return std::nullopt;
    return out;
}

namespace {

// Sign and digits of a decimal integer with blanks around it; false for any other text.
bool split_int(std::string_view text, std::string& trimmed, bool& negative,
               std::string_view& digits) {
    // The caller supplies this string because `digits` is a view into it; it must stay alive and
    // unchanged while the digits are in use.
    trimmed = trim(text);
    std::string_view s = trimmed;
    negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    digits = s;
    return true;
}

// The magnitude of the digits, or nullopt past what 64 bits hold.
std::optional<std::uint64_t> magnitude(std::string_view digits) {
    // from_chars reports overflow instead of wrapping: "18446744073709551615" is the largest value
    // accepted, and leading zeros do no harm.
    std::uint64_t mag = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (ec != std::errc() || ptr != digits.data() + digits.size())
        return std::nullopt;
    return mag;
}

} // namespace

std::optional<std::int64_t> parse_int(std::string_view text) {
    std::string t;
    bool negative = false;
    std::string_view digits;
    if (!split_int(text, t, negative, digits))
        return std::nullopt;
    // Parse the magnitude as unsigned so that INT64_MIN reads back.
    auto mag = magnitude(digits);
    if (!mag)
        return std::nullopt;
    if (negative) {
        // The negative side reaches one further than the positive: "-9223372036854775808" is
        // accepted, the same digits without the sign are not.
        if (*mag > static_cast<std::uint64_t>(INT64_MAX) + 1)
            return std::nullopt;
        // The subtraction wraps in unsigned arithmetic: for 5 it gives 2^64 - 5, which converts to
        // -5. Negating after a cast to signed would overflow for INT64_MIN.
        return static_cast<std::int64_t>(0 - *mag);
    }
    if (*mag > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return static_cast<std::int64_t>(*mag);
}

std::optional<std::int64_t> parse_int_clamped(std::string_view text) {
    std::string t;
    bool negative = false;
    std::string_view digits;
    if (!split_int(text, t, negative, digits))
        return std::nullopt;
    // The text is known to be an integer here, so a missing magnitude means it is too large for 64
    // bits, and the sign picks the end: "-99999999999999999999" gives INT64_MIN. nullopt is kept
    // for text that is no integer.
    auto mag = magnitude(digits);
    if (negative)
        return mag && *mag <= static_cast<std::uint64_t>(INT64_MAX) + 1
                   ? static_cast<std::int64_t>(0 - *mag)
                   : INT64_MIN;
    return mag && *mag <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(*mag)
                                                                : INT64_MAX;
}

// Writes a value in the style of Python's repr, calling itself for nested values:
// {"a":[1,true,null]} becomes {'a': [1, True, None]}. The recursion goes as deep as the value is
// nested.
std::string repr(const json& v) {
    switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
        return "None";
    case json::value_t::boolean:
        return v.get<bool>() ? "True" : "False";
    case json::value_t::number_integer:
        return std::to_string(v.get<std::int64_t>());
    case json::value_t::number_unsigned:
        return std::to_string(v.get<std::uint64_t>());
    case json::value_t::number_float:
        return float_repr(v.get<double>());
    case json::value_t::string:
        return text_repr(v.get_ref<const std::string&>());
    case json::value_t::array: {
        std::string out = "[";
        bool first = true;
        for (const auto& e : v) {
            if (!first)
                out += ", ";
            first = false;
            out += repr(e);
        }
        return out + "]";
    }
    case json::value_t::object: {
        std::string out = "{";
        bool first = true;
        for (const auto& [k, e] : v.items()) {
            if (!first)
                out += ", ";
            first = false;
            out += text_repr(k) + ": " + repr(e);
        }
        return out + "}";
    }
    case json::value_t::binary:
        // A raw node shows its own text without quotes, so a big integer reads like any other
        // number.
        if (auto raw = raw_text(v))
            return std::string(*raw);
        return "b''";
    }
    return "None";
}

// Just a string at the top loses its quotes; strings inside an array or object are still quoted
// and escaped by repr.
std::string plain_text(const json& v) {
    if (v.is_string())
        return v.get<std::string>();
    return repr(v);
}

// Values that is_set rejects come out empty, so 0 and false give "" and not "0" or "False".
std::string text_form(const json* v) {
    return v && is_set(*v) ? plain_text(*v) : std::string();
}

// Counts code points, not bytes; an ill-formed sequence counts as one step. Text shorter than n
// comes back whole.
std::string first_chars(std::string_view utf8, std::size_t n) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto len = static_cast<std::int32_t>(utf8.size());
    std::int32_t i = 0;
    for (std::size_t k = 0; k < n && i < len; ++k)
        U8_FWD_1(p, i, len);
    return std::string(utf8.substr(0, static_cast<std::size_t>(i)));
}

std::string_view utf8_prefix(std::string_view utf8, std::size_t max_bytes) {
    if (utf8.size() <= max_bytes)
        return utf8;
    const auto* p = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto len = static_cast<std::int32_t>(utf8.size());
    std::int32_t i = 0;
    while (i < len) {
        // The step is tried on a copy, and `i` moves on just when the whole character fits. With
        // "aé" and a limit of 2, é would end at byte 3, so the result is "a".
        std::int32_t next = i;
        U8_FWD_1(p, next, len);
        if (static_cast<std::size_t>(next) > max_bytes)
            break;
        i = next;
    }
    return utf8.substr(0, static_cast<std::size_t>(i));
}

std::string lower(std::string_view utf8) {
    // ASCII text, most of what is lowered (host names, keys, the service's own settings), is
    // lowered here: the Unicode rules change A to Z alone there, and the case tables stay
    // untouched until a text needs them.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return (c & 0x80) == 0; }))
        return lower_ascii(utf8);
    std::string out;
    // The root locale keeps the result independent of the machine's language; under Turkish rules
    // "I" would not become "i". The result may differ in byte length from the input, and
    // ill-formed bytes become U+FFFD.
    icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = lower_ascii(c);
    return out;
}

bool iequal_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i]))
            return false;
    return true;
}

// The result is a view into the argument's storage and lives no longer than that.
std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && is_ows(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ows(text.back()))
        text.remove_suffix(1);
    return text;
}

// ASCII is answered without the character tables, which then stay untouched until a text
// needs them: white space is TAB to CR and the space, letters and numbers are A-Z, a-z, 0-9.
bool is_space(char32_t cp) {
    // The separators 0x1c to 0x1f count as white space here too, although ICU's u_isUWhiteSpace
    // does not include them. trim, split_fields and is_blank all follow this choice.
    if (cp < 0x80)
        return (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x1f) || cp == 0x20;
    return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

bool is_letter_or_number(char32_t cp) {
    if (cp < 0x80)
        return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    // The general category decides, so letters of every script and number signs such as "½" pass,
    // while combining marks do not.
    return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::string trim(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto len = static_cast<std::int32_t>(utf8.size());
    std::int32_t begin = 0;
    while (begin < len) {
        std::int32_t next = begin;
        UChar32 cp = 0;
        U8_NEXT(bytes, next, len, cp);
        // An undecodable byte is not white space: it ends the trimming and stays in the result.
        if (cp < 0 || !is_space(static_cast<char32_t>(cp)))
            break;
        begin = next;
    }
    std::int32_t end = len;
    // The backward walk stops at `begin`, so the two ends cannot cross. For blank text `begin` is
    // already at the end, the loop does not run and the result is empty.
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 cp = 0;
        U8_PREV(bytes, begin, prev, cp);
        if (cp < 0 || !is_space(static_cast<char32_t>(cp)))
            break;
        end = prev;
    }
    return std::string(
        utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

namespace {

// One code point at i (advanced past it); negative for an undecodable sequence.
UChar32 next_code_point(std::string_view text, std::int32_t& i) {
    // `i` must be below the size on entry, since U8_NEXT reads the first byte without a check; the
    // callers loop on that condition.
    UChar32 cp = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i,
            static_cast<std::int32_t>(text.size()), cp);
    return cp;
}

// A negative code point matches none of these, so split_lines keeps undecodable bytes inside the
// line.
bool is_line_break(UChar32 cp) {
    return cp == '\n' || cp == '\r' || cp == 0x0b || cp == 0x0c || (cp >= 0x1c && cp <= 0x1e) ||
           cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

} // namespace

// Each ill-formed sequence, as ICU delimits it, becomes one U+FFFD. That character takes three
// bytes, so the result can outgrow the reserved size.
std::string utf8_replacing(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::int32_t i = 0;
    while (i < static_cast<std::int32_t>(bytes.size())) {
        const std::int32_t start = i;
        if (next_code_point(bytes, i) < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
    }
    return out;
}

bool valid_utf8(std::string_view bytes) {
    return !invalid_utf8_at(bytes);
}

// The lines are views into the text, without their breaks. "a\r\nb\n" gives "a" and "b": a break
// at the very end starts no further line, but "\n\n" gives two empty ones.
std::vector<std::string_view> split_lines(std::string_view utf8) {
    std::vector<std::string_view> lines;
    const auto len = static_cast<std::int32_t>(utf8.size());
    std::int32_t start = 0;
    std::int32_t i = 0;
    while (i < len) {
        const std::int32_t at = i;
        const UChar32 cp = next_code_point(utf8, i);
        if (!is_line_break(cp))
            continue;
        lines.push_back(
            utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
        // CR followed by LF is one break; without this step the LF would add an empty line.
        if (cp == '\r' && i < len && utf8[static_cast<std::size_t>(i)] == '\n')
            ++i;
        start = i;
    }
    if (start < len)
        lines.push_back(utf8.substr(static_cast<std::size_t>(start)));
    return lines;
}

std::vector<std::string_view> split_fields(std::string_view utf8,
                                           std::optional<std::size_t> max_splits) {
    std::vector<std::string_view> fields;
    const auto len = static_cast<std::int32_t>(utf8.size());
    std::int32_t i = 0;
    while (i < len) {
        std::int32_t start = i;
        // Skip the white space before the next field.
        while (start < len) {
            std::int32_t next = start;
            const UChar32 cp = next_code_point(utf8, next);
            if (cp < 0 || !is_space(static_cast<char32_t>(cp)))
                break;
            start = next;
        }
        if (start >= len)
            break;
        // Once the splits are used up, the rest becomes the last field with its inner and trailing
        // white space: "a b  c " with one split gives "a" and "b  c ". With zero splits the text
        // just loses its leading white space.
        if (max_splits && fields.size() == *max_splits) {
            fields.push_back(utf8.substr(static_cast<std::size_t>(start)));
            break;
        }
        std::int32_t end = start;
        while (end < len) {
            std::int32_t next = end;
            const UChar32 cp = next_code_point(utf8, next);
            // Undecodable bytes belong to the field, just as they end the skipping of white space
            // above.
            if (cp >= 0 && is_space(static_cast<char32_t>(cp)))
                break;
            end = next;
        }
        fields.push_back(
            utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        i = end;
    }
    return fields;
}

// Hands `f` each code point with its bytes and stops as soon as `f` returns false, which is then
// the result; empty text gives true. The pieces follow one another without gaps, so their sizes
// add up to an offset.
bool for_each_char(std::string_view utf8,
                   const std::function<bool(std::int32_t, std::string_view)>& f) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto len = static_cast<std::int32_t>(utf8.size());
    std::int32_t i = 0;
    while (i < len) {
        const std::int32_t start = i;
        UChar32 cp = 0;
        U8_NEXT(bytes, i, len, cp);
        if (!f(cp < 0 ? -1 : cp,
               utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start))))
            return false;
    }
    return true;
}

// Empty text counts as blank; an undecodable byte makes the text not blank.
bool is_blank(std::string_view utf8) {
    return for_each_char(utf8, [](std::int32_t cp, std::string_view) {
        return cp >= 0 && is_space(static_cast<char32_t>(cp));
    });
}

std::optional<std::size_t> invalid_utf8_at(std::string_view bytes) {
    std::optional<std::size_t> at;
    std::size_t offset = 0;
    for_each_char(bytes, [&](std::int32_t cp, std::string_view seq) {
        // The offset is stored before this sequence is added to it, so it points at the first bad
        // byte: "ab" followed by 0xff gives 2. Returning false then ends the walk, which keeps the
        // earliest fault.
        if (cp < 0)
            at = offset;
        offset += seq.size();
        return cp >= 0;
    });
    return at;
}

} // namespace qd::util
