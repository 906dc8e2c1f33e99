#include "util/json.hpp"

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

} // namespace qd::util
