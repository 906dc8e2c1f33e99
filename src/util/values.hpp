#pragma once
// How configuration and request values read: "set" or "unset", integer versus float, quoting a
// value inside a message. One definition each, used everywhere.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qd::util {

using json = nlohmann::ordered_json;

// Set: true, a non-zero number, a non-empty text, array or object, a raw node (util/json.hpp:
// its integers lie beyond the 64-bit range, so they are never zero). Unset: everything else.
bool is_set(const json& v);
// The value when set, else the fallback.
json or_default(const json& v, json fallback);
// Text of a setting: a set text as it is, else the fallback.
std::string text_or(const json* v, std::string fallback);
// A number setting read as an integer (floats truncated toward zero, 0 included), else the
// fallback; booleans, texts and numbers outside the 64-bit range are not integer settings.
std::int64_t int_or(const json* v, std::int64_t fallback);
double number_or(const json* v, double fallback);
// Orders two JSON numbers by their exact values, integers and floats alike: -1, 0 or 1.
// Both must be numbers (booleans are not).
int compare_numbers(const json& a, const json& b);

// A JSON integer: an integer number, or an integer beyond the 64-bit range kept as its digits.
// Booleans and numbers written with a fraction or an exponent (1.0, 1e3) are not.
bool is_integer(const json& v);
// A JSON integer of any size (is_integer) as a 64-bit integer, one beyond that range read as the
// nearest end of it, so that "larger than anything" still clamps as such; nullopt for every
// value that is no JSON integer. Only an exact parse (util/json.hpp) keeps such an integer apart
// from a number written with a fraction or an exponent: the library's own parse makes it a float.
std::optional<std::int64_t> integer_clamped(const json& v);
// Equality of JSON values as a peer means them: numbers by exact value whatever their form
// (3 equals 3.0; an integer kept as its digits equals a double only when the values agree),
// texts by their characters, objects whatever their member order; a text never equals a number
// and a boolean only a boolean.
bool same_value(const json& a, const json& b);

// Tolerant setting readers: an unset value (is_set false) gives the fallback; otherwise
// integers as they are, floats cut toward zero (int) or kept (number), true as 1, a text holding
// a decimal number (blanks around allowed; a whole number for lenient_int) as that number.
// Anything else gives the fallback. Range checks are the caller's.
std::int64_t lenient_int(const json* v, std::int64_t fallback);

// A value that converts to an integer: integers as they are, finite floats cut toward zero,
// true and false as 1 and 0, a text holding a decimal integer (blanks around allowed). Null,
// arrays, objects, other texts and numbers outside the 64-bit range do not convert.
std::optional<std::int64_t> to_int(const json& v);
double lenient_number(const json* v, double fallback);

// Parses a decimal integer: optional blanks, optional sign, digits, optional blanks.
std::optional<std::int64_t> parse_int(std::string_view text);
// The same form with any number of digits: a value beyond the 64-bit range reads as the nearest
// end of that range, so that "larger than anything" still compares as such.
std::optional<std::int64_t> parse_int_clamped(std::string_view text);

// A value as the operator's messages quote it: 'abc' for texts (double quotes when the text holds
// a ' and no "), 5, 1.5, True, False, None, lists and objects likewise; a raw node (util/json.hpp)
// as its text. Undecodable UTF-8 inside a text is shown as \xNN escapes, so the result is always
// valid UTF-8.
std::string repr(const json& v);

// Text form of a JSON value for display: texts unquoted, numbers in decimal form.
std::string plain_text(const json& v);
// A peer's field read as text: its plain_text when set, "" when unset or absent.
std::string text_form(const json* v);

// Bytes as UTF-8 text: each invalid sequence (its longest ill-formed part) becomes U+FFFD.
std::string utf8_replacing(std::string_view bytes);

// The first n characters (code points) of a UTF-8 text; the whole text when it is shorter.
std::string first_chars(std::string_view utf8, std::size_t n);
// The longest start of a UTF-8 text that is at most max_bytes long and splits no character (an
// ill-formed sequence counts as a character of its own); the whole text when it fits.
std::string_view utf8_prefix(std::string_view utf8, std::size_t max_bytes);

// A decimal number in text: blanks around, an optional sign, digits with an optional fraction and
// exponent. Infinities, NaN and hexadecimal forms are not numbers here.
std::optional<double> parse_decimal(std::string_view text);

// White space as Python's str.strip() and str.isspace() know it: the Unicode White_Space
// characters (no-break and ideographic space included) and the four separators U+001C-U+001F.
bool is_space(char32_t cp);
// A letter or number of any script: Unicode general categories L and N.
bool is_letter_or_number(char32_t cp);

// Unicode-aware lower case and trim (white space as is_space says).
std::string lower(std::string_view utf8);
std::string trim(std::string_view utf8);
// Whether the bytes decode as UTF-8 without error (surrogates and overlong forms refused).
bool valid_utf8(std::string_view bytes);
// Lines of a text, without their breaks: "\n", "\r\n", "\r", "\v", "\f", "\x1c"-"\x1e",
// U+0085, U+2028 and U+2029 end a line; a break at the very end adds no empty line.
std::vector<std::string_view> split_lines(std::string_view utf8);
// Fields separated by runs of white space (is_space), leading and trailing white space ignored;
// with max_splits, the last field is the rest of the text from its first character on.
std::vector<std::string_view> split_fields(std::string_view utf8,
                                           std::optional<std::size_t> max_splits = std::nullopt);
// Empty, or white space only.
bool is_blank(std::string_view utf8);

// Calls f(code point, its bytes) for each character of a UTF-8 text, in order, with the code
// point -1 for each ill-formed sequence (its maximal subpart); stops early, and returns false,
// when f returns false.
bool for_each_char(std::string_view utf8,
                   const std::function<bool(std::int32_t, std::string_view)>& f);

// Where the first ill-formed UTF-8 sequence starts; none when the bytes are valid UTF-8.
std::optional<std::size_t> invalid_utf8_at(std::string_view bytes);

// ASCII-only case, for protocol tokens (header names, URL schemes and hosts, file extensions,
// boolean words): A-Z fold to a-z, every other byte stays as it is, whatever the locale.
constexpr char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}
std::string lower_ascii(std::string_view text);
bool iequal_ascii(std::string_view a, std::string_view b);
// Blanks and tabs: the optional white space of HTTP fields, and the text without it around.
constexpr bool is_ows(char c) {
    return c == ' ' || c == '\t';
}
std::string_view trim_ows(std::string_view text);

} // namespace qd::util
