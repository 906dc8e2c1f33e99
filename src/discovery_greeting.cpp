/*
 * Turns received bytes into a greeting, or nullopt unless they hold a JSON object whose
 * serviceType equals PLAYER_SERVICE_TYPE.
 */
#include <nlohmann/json.hpp>

#include <discovery.hpp>
#include <util/json.hpp>
#include <util/values.hpp>

namespace qd::discovery {

std::optional<greeting> parse_greeting(std::string_view data, bool binary) {
    // Declared outside the branch because data may point into this string until parsing is done.
    std::optional<std::string> decoded;
    if (binary) {
        decoded = util::json_bytes_to_utf8(data);
        if (!decoded)
            return std::nullopt;
        data = *decoded;
    }
    const json msg = util::parse_json(data);
    if (msg.is_discarded() || !msg.is_object())
        return std::nullopt;
    auto st = msg.find("serviceType");
    if (st == msg.end() || !st->is_string() || *st != PLAYER_SERVICE_TYPE)
        return std::nullopt;
    // A missing key is passed on as null and does not reject the greeting.
    auto field = [&](const char* key) {
        auto it = msg.find(key);
        return util::text_or(it == msg.end() ? nullptr : &*it, "");
    };
    return greeting{.server_name = field("serverName"), .device_id = field("deviceId")};
}

} // namespace qd::discovery
