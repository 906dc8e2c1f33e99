#include "util/json.hpp"

#include <cstdint>
#include <vector>

namespace qd::util {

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
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

nlohmann::ordered_json parse_json(std::string_view text) {
    if (json_depth(text) > MAX_JSON_DEPTH)
        return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    return nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
}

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

std::optional<std::string_view> raw_text(const ojson& v) {
    if (!v.is_binary())
        return std::nullopt;
    const auto& b = v.get_binary();
    if (!b.has_subtype() || b.subtype() != RAW_JSON_SUBTYPE)
        return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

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
    if (text.substr(0, 3) == "\xEF\xBB\xBF" || json_depth(text) > MAX_JSON_DEPTH)
        return discarded;
    ojson out;
    exact_builder builder(out, false);
    const bool ok = ojson::sax_parse(text.begin(), text.end(), &builder);
    if (!ok || builder.is_errored())
        return discarded;
    return out;
}

} // namespace qd::util
