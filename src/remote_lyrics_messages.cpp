/*
 * Turns the relay's JSON frames and control events into typed values and builds the screen's
 * capabilities message. read_frame parses a text and kind_of sorts the result; the fields of a
 * control event are then read one by one, with a fallback for a missing or odd value.
 * relay_message pairs a cleaned value with its text, and epoch_table carries the order of song
 * instances from one FULL_SYNC to the next.
 */
#include <remote_lyrics_messages.hpp>

#include <algorithm>

#include <http/types.hpp>
#include <remote_lyrics_pairing.hpp>
#include <util/json.hpp>
#include <util/values.hpp>

namespace qd::remote_lyrics {

namespace {

using util::member;

} // namespace

std::optional<json> read_frame(std::string_view text) {
    json value = parse_relay_json(text);
    // A failed parse gives a discarded value, which is no object either, so broken JSON and a bare
    // array or number both end here.
    if (!value.is_object())
        return std::nullopt;
    return value;
}

relay_message::relay_message(json value, const std::vector<std::string>& secrets)
    : value_(std::move(value)) {
    // All removals come before the dump below; a text written earlier would still hold the secret.
    for (const auto& s : secrets)
        remove_secret(value_, s);
    text_ = http::dump_json(value_);
}

std::string type_of(const json& msg) {
    const json* t = member(msg, "type");
    return t && t->is_string() ? t->get<std::string>() : std::string();
}

frame_kind kind_of(const json& msg) {
    const std::string type = type_of(msg);
    if (type == "__control")
        return frame_kind::control;
    if (type == "SYNC_BEGIN" || type == "SYNC_CHUNK" || type == "SYNC_COMMIT")
        return frame_kind::sync;
    if (type == "FULL_SYNC")
        return frame_kind::full_sync;
    if (type == "VIDEO_INFO")
        return frame_kind::video_info;
    return frame_kind::lyric_message;
}

welcome read_welcome(const json& event) {
    welcome w;
    const json* online = member(event, "pusher_online");
    w.pusher_online = online && util::is_set(*online);
    // Raised to at least 1: a welcome that says 0 or -3 screens gives 1.
    w.screens = std::max<std::int64_t>(1, util::lenient_int(member(event, "screens"), 1));
    const std::string as = util::text_form(member(event, "as_"));
    if (as == "owner" || as == "viewer")
        w.role = as;
    const json* caps = member(event, "capabilities");
    if (caps && caps->is_object())
        w.capabilities = *caps;
    return w;
}

std::optional<std::int64_t> read_screens_changed(const json& event) {
    const json* v = member(event, "screens");
    // A missing or unset count means zero screens, unlike an unreadable one, which changes
    // nothing.
    if (!v || !util::is_set(*v))
        return 0;
    // A value that cannot be read keeps the count; two fallbacks tell it apart from a number.
    const std::int64_t a = util::lenient_int(v, 0), b = util::lenient_int(v, 1);
    if (a != b)
        return std::nullopt;
    // A count of -2 reads as -2 with both fallbacks, so it passes the test above and becomes 0.
    return std::max<std::int64_t>(0, a);
}

std::string revocation_reason(const json& event) {
    std::string reason = util::text_form(member(event, "reason"));
    return reason.empty() ? "code_revoked" : reason;
}

std::string error_detail(const json& event) {
    return util::text_form(member(event, "detail"));
}

bool detail_revokes(std::string_view detail) {
    return detail.find("凭证") != std::string_view::npos ||
           detail.find("配对码") != std::string_view::npos;
}

std::optional<std::int64_t> epoch_table::admit(const std::string& id) {
    if (id == current_)
        return std::nullopt;
    auto known =
        std::find_if(order_.begin(), order_.end(), [&](const auto& e) { return e.first == id; });
    // The earlier instance is reported but not made current: after A and B, a second A returns 1
    // and B stays current.
    if (known != order_.end())
        return known->second;
    order_.emplace_back(id, ++counter_);
    // The instance that was current until now stays, whatever its age.
    for (auto it = order_.begin(); order_.size() > CAPACITY && it != order_.end();) {
        // current_ still names the previous instance here, as it is reassigned after the loop. The
        // ninth entry thus pushes out the oldest one other than it; an id pushed out counts as new
        // if it returns.
        if (it->first != current_)
            it = order_.erase(it);
        else
            ++it;
    }
    current_ = id;
    return std::nullopt;
}

// The reassembly limit announced here is the constant sync_receiver::begin refuses larger payloads
// by, so the two change together.
json screen_capabilities() {
    return json{{"type", "CAPABILITIES"},
                {"protocolVersions", json::array({1, 2})},
                {"maxMessageBytes", MAX_MESSAGE_BYTES},
                {"supportsChunking", true},
                {"chunkEncodings", json::array({"base64"})},
                {"maxChunkBytes", CHUNK_BYTES},
                {"maxReassemblyBytes", MAX_REASSEMBLY_BYTES},
                {"supportsResume", false},
                {"supportsPlaybackRate", true}};
}

} // namespace qd::remote_lyrics
