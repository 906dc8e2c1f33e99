#include <routes/ws_proxy_frames.hpp>

#include <optional>
#include <string>

#include <fmt/format.h>

#include <events.hpp>
#include <player_state.hpp>
#include <util/json.hpp>
#include <util/values.hpp>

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

// The genre with the largest weight, the first written among equals; nullopt when two weights
// cannot be compared.
std::optional<std::string> top_genre(const json& distribution) {
    auto best = distribution.begin();
    for (auto it = std::next(best); it != distribution.end(); ++it) {
        auto gt = greater(*it, *best);
        if (!gt)
            return std::nullopt;
        if (*gt)
            best = it;
    }
    return best.key();
}

// The object at `key`, {} when unset; nullopt when a set value is no object.
std::optional<json> object_or_empty(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !util::is_set(*it))
        return json::object();
    if (!it->is_object())
        return std::nullopt;
    return *it;
}

// The meta of a mood message: its song and top genre; nullopt when the message cannot be read.
std::optional<json> mood_meta(const json& msg) {
    auto mood_data = object_or_empty(msg, "songMoodData");
    if (!mood_data)
        return std::nullopt;
    auto distribution = object_or_empty(*mood_data, "genreDistribution");
    if (!distribution)
        return std::nullopt;
    std::string mood;
    if (!distribution->empty()) {
        auto top = top_genre(*distribution);
        if (!top)
            return std::nullopt;
        mood = std::move(*top);
    }
    json meta = json::object();
    meta["song"] = set_or_empty(*mood_data, "songName");
    meta["mood"] = mood;
    return meta;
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
    if (type == "FULL_SYNC") {
        meta["song"] = set_or_empty(msg, "songName");
        meta["play_state"] = set_or_empty(msg, "playState");
    } else if (type == "PLAYBACK_STATE") {
        meta["play_state"] = set_or_empty(msg, "playState");
    } else if (type == "SONG_MOOD") {
        auto read = mood_meta(msg);
        if (!read)
            return out;
        meta = std::move(*read);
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
