/*
 * Turns JSON bytes and text into trees under a nesting limit, and can keep integers too large for
 * 64 bits exact. json_bytes_to_utf8 brings bytes of another Unicode encoding to the UTF-8 that the
 * parse functions read. Those measure the nesting with json_depth before the library parses, and
 * report bad text as a discarded value. parse_json_exact builds its tree through exact_builder,
 * which stores an oversized integer as a binary node made by raw_json; raw_text and is_big_integer
 * recognise that node later.
 */
#include <util/json.hpp>

#include <cstdint>
#include <vector>

#include <util/values.hpp>

namespace qd::util {

// Scans without parsing, so malformed text gets a number too. Brackets inside strings do not
// count: [{"a":"]"}] gives 2. The scan ends as soon as the limit is passed, so a result above the
// limit means "too deep", not the full depth.
std::size_t json_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit)
                    return deepest;
            }
            break;
        case ']':
        case '}':
            // depth is unsigned, so a stray closing bracket must not take it below zero, where it
            // would wrap to a huge value.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

// The pointer leads into v itself and is good only while v lives and is not changed. A missing key
// and a v that is no object both give nullptr.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& v, std::string_view key) {
    if (!v.is_object())
        return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

nlohmann::ordered_json parse_json(std::string_view text) {
    if (json_depth(text) > MAX_JSON_DEPTH)
        return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    return nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
}

// error is written only on failure; after a success it still holds what the caller put there.
nlohmann::ordered_json parse_json(std::string_view text, std::string& error) {
    if (json_depth(text) > MAX_JSON_DEPTH) {
        error = "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
        return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    }
    try {
        return nlohmann::ordered_json::parse(text.begin(), text.end());
    } catch (const nlohmann::ordered_json::exception& e) {
        error = e.what();
        return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    }
}

namespace {

using ojson = nlohmann::ordered_json;

// 'j': a binary subtype no codec of ours writes, so a raw node is never mistaken for bytes.
constexpr std::uint8_t RAW_JSON_SUBTYPE = 0x6a;

// Builds the tree like the library's own parser; only an integer that overflowed into a double
// (its lexeme has no fraction and no exponent) is kept as its digits. The parser itself refuses
// a literal beyond the double range, so the digits stay few (about 309 at most).
class exact_builder : public nlohmann::detail::json_sax_dom_parser<ojson> {
public:
    using base = nlohmann::detail::json_sax_dom_parser<ojson>;
    using base::base;

    // sax_parse takes the builder by its own type, so this hides the base method without being
    // virtual. 18446744073709551616 (2^64) arrives here as a double and is kept as digits, while
    // 1.5 and 1e3 stay doubles.
    bool number_float(number_float_t val, const string_t& lexeme) {
        if (lexeme.find_first_of(".eE") == string_t::npos) {
            auto raw = raw_json(lexeme);
            return base::binary(raw.get_binary());
        }
        return base::number_float(val, lexeme);
    }
};

} // namespace

ojson raw_json(std::string_view text) {
    return ojson::binary(std::vector<std::uint8_t>(text.begin(), text.end()), RAW_JSON_SUBTYPE);
}

// The view points into v's own bytes, so v must outlive it unchanged. Binary nodes with another
// subtype or none give nullopt.
std::optional<std::string_view> raw_text(const ojson& v) {
    if (!v.is_binary())
        return std::nullopt;
    const auto& b = v.get_binary();
    if (!b.has_subtype() || b.subtype() != RAW_JSON_SUBTYPE)
        return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// True only for raw nodes holding digits after at most one minus sign; an ordinary number node
// gives false, whatever its size.
bool is_big_integer(const ojson& v) {
    auto t = raw_text(v);
    if (!t || t->empty())
        return false;
    std::string_view digits = *t;
    if (digits.front() == '-')
        digits.remove_prefix(1);
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

ojson parse_json_exact(std::string_view text) {
    const ojson discarded(ojson::value_t::discarded);
    // The library would skip a UTF-8 byte order mark by itself, so refusing one has to happen
    // before the parse.
    if (text.substr(0, 3) == "\xEF\xBB\xBF" || json_depth(text) > MAX_JSON_DEPTH)
        return discarded;
    ojson out;
    exact_builder builder(out, false);
    const bool ok = ojson::sax_parse(text.begin(), text.end(), &builder);
    // out may be partly built when the parse fails, so it is dropped for a discarded value.
    if (!ok || builder.is_errored())
        return discarded;
    return out;
}

namespace {

// Expects a valid code point; both callers turn away lone surrogates and values above 0x10FFFF.
// U+4E2D takes the three-byte branch and becomes E4 B8 AD.
void put_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::uint32_t unit_at(std::string_view b, std::size_t i, std::size_t width, bool big_endian) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < width; ++k) {
        // Takes the most significant byte first in either order: little-endian 2D 4E is read from
        // its end and gives 0x4E2D. The cast stops bytes above 0x7F from being sign-extended.
        auto byte = static_cast<unsigned char>(b[i + (big_endian ? k : width - 1 - k)]);
        v = (v << 8) | byte;
    }
    return v;
}

std::optional<std::string> from_utf16(std::string_view b, bool big_endian) {
    if (b.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(b.size());
    for (std::size_t i = 0; i < b.size(); i += 2) {
        std::uint32_t u = unit_at(b, i, 2, big_endian);
        if (u >= 0xDC00 && u <= 0xDFFF)
            return std::nullopt; // a low surrogate with no high one before it
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 2 >= b.size())
                return std::nullopt;
            std::uint32_t low = unit_at(b, i + 2, 2, big_endian);
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra step of i then passes over the low half.
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        put_utf8(out, u);
    }
    return out;
}

std::optional<std::string> from_utf32(std::string_view b, bool big_endian) {
    if (b.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(b.size());
    for (std::size_t i = 0; i < b.size(); i += 4) {
        std::uint32_t u = unit_at(b, i, 4, big_endian);
        if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF))
            return std::nullopt;
        put_utf8(out, u);
    }
    return out;
}

} // namespace

// A byte order mark decides first. Without one, the zero bytes around the first character tell the
// encoding, as JSON text begins with an ASCII character: 7B 00 7D 00 is little-endian UTF-16, 7B
// 00 00 00 little-endian UTF-32. The sv literals matter, since a plain C string would end at the
// first zero byte.
std::optional<std::string> json_bytes_to_utf8(std::string_view b) {
    auto starts = [&](std::string_view mark) { return b.substr(0, mark.size()) == mark; };
    using namespace std::string_view_literals;
    // The four-byte marks first: FF FE 00 00 also begins like the UTF-16 little-endian one.
    if (starts("\x00\x00\xFE\xFF"sv))
        return from_utf32(b.substr(4), true);
    if (starts("\xFF\xFE\x00\x00"sv))
        return from_utf32(b.substr(4), false);
    if (starts("\xFE\xFF"sv))
        return from_utf16(b.substr(2), true);
    if (starts("\xFF\xFE"sv))
        return from_utf16(b.substr(2), false);
    if (starts("\xEF\xBB\xBF"sv))
        b.remove_prefix(3);
    else if (b.size() >= 4 && b[0] == 0)
        return b[1] != 0 ? from_utf16(b, true) : from_utf32(b, true); // 00 xx: 16, 00 00: 32
    else if (b.size() >= 4 && b[1] == 0)
        return b[2] != 0 || b[3] != 0 ? from_utf16(b, false) : from_utf32(b, false);
    else if (b.size() == 2 && b[0] == 0)
        return from_utf16(b, true); // a single digit
    else if (b.size() == 2 && b[1] == 0)
        return from_utf16(b, false);
    // Reached by text with a UTF-8 mark, now removed, and by text that matched no zero pattern.
    if (!valid_utf8(b))
        return std::nullopt;
    return std::string(b);
}

} // namespace qd::util
