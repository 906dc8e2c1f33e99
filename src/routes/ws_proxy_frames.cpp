#include "routes/ws_proxy_frames.hpp"

#include <fmt/format.h>

#include "events.hpp"
#include "player_state.hpp"
#include "util/json.hpp"
#include "util/values.hpp"

namespace qd::routes::ws_proxy {

namespace {

// The first PREVIEW_LEN code points, with "…" when the text is longer.
std::string preview_of(std::string_view text) {
    std::size_t points = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue; // continuation byte
        if (points == PREVIEW_LEN)
            return std::string(text.substr(0, i)) + "…";
        ++points;
    }
    return std::string(text);
}

json set_or_empty(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !util::is_set(*it))
        return "";
    return *it;
}

// Whether a > b the way the player's weights compare; nullopt when they cannot be compared.
std::optional<bool> greater(const json& a, const json& b) {
    auto numeric = [](const json& v) { return v.is_number() || v.is_boolean(); };
    auto as_number = [](const json& v) { return v.is_boolean() ? json(v.get<bool>() ? 1 : 0) : v; };
    if (numeric(a) && numeric(b))
        return as_number(b) < as_number(a);
    if (a.is_string() && b.is_string())
        return a.get_ref<const std::string&>() > b.get_ref<const std::string&>();
    return std::nullopt;
}

struct unreadable {};

// The genre with the largest weight, the first written among equals.
std::string top_genre(const json& distribution) {
    auto best = distribution.begin();
    for (auto it = std::next(best); it != distribution.end(); ++it) {
        auto gt = greater(*it, *best);
        if (!gt)
            throw unreadable{};
        if (*gt)
            best = it;
    }
    return best.key();
}

json object_or_empty(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !util::is_set(*it))
        return json::object();
    if (!it->is_object())
        throw unreadable{};
    return *it;
}

} // namespace

frame_reading inspect_frame(std::string_view direction, std::string_view data, bool binary) {
    frame_reading out;
    if (binary) {
        out.event = events::make(events::kind::message);
        out.event["direction"] = direction;
        out.event["type"] = "<binary>";
        out.event["preview"] = fmt::format("<{} bytes>", data.size());
        return out;
    }
    out.event = events::make(events::kind::message);
    out.event["direction"] = direction;
    out.event["type"] = "";
    out.event["preview"] = preview_of(data);
    // Only an object is read further: any other text is left unparsed, which spares the
    // parser's error path for every plain-text frame.
    auto first = data.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || data[first] != '{')
        return out;
    json msg = util::parse_json(data);
    if (msg.is_discarded() || !msg.is_object())
        return out;
    json type = set_or_empty(msg, "type");
    out.event["type"] = type;
    json meta = json::object();
    try {
        if (type == "FULL_SYNC") {
            meta["song"] = set_or_empty(msg, "songName");
            meta["play_state"] = set_or_empty(msg, "playState");
        } else if (type == "PLAYBACK_STATE") {
            meta["play_state"] = set_or_empty(msg, "playState");
        } else if (type == "SONG_MOOD") {
            json mood_data = object_or_empty(msg, "songMoodData");
            json distribution = object_or_empty(mood_data, "genreDistribution");
            std::string mood = distribution.empty() ? "" : top_genre(distribution);
            meta["song"] = set_or_empty(mood_data, "songName");
            meta["mood"] = mood;
        }
    } catch (const unreadable&) {
        return out;
    }
    if (meta.empty())
        return out;
    if (auto ps = meta.find("play_state"); ps != meta.end() && util::is_set(*ps))
        out.play_state = util::plain_text(*ps);
    out.event["meta"] = std::move(meta);
    return out;
}

json message_event(player_state::holder& play_state, std::string_view direction,
                   std::string_view data, bool binary) {
    frame_reading r = inspect_frame(direction, data, binary);
    if (r.play_state)
        play_state.update_play_state(*r.play_state);
    return std::move(r.event);
}

} // namespace qd::routes::ws_proxy
