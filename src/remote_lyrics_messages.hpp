#pragma once
// What the relay client reads of the relay's frames and control events, the song-instance epoch
// table that keeps an old song's full lyrics from replacing the current one's, and the screen's
// capabilities message. Pure; the epoch table holds no lock: its one owner, the relay client,
// uses it on the loop.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <remote_lyrics_sync.hpp>

namespace qd::remote_lyrics {

using json = nlohmann::ordered_json;

// A frame from the relay as the object it holds; nullopt when it is not a JSON object (it is
// skipped).
std::optional<json> read_frame(std::string_view text);

// A relay message as pages are shown it, cached and published: its value with every known
// secret taken out, and the text written anew from that value. Never the relay's own bytes: a
// repeated member (of which the value keeps one) or an escape there could still hold what the
// cleaning took out.
class relay_message {
public:
    relay_message(json value, const std::vector<std::string>& secrets);
    const json& value() const { return value_; }
    const std::string& text() const { return text_; }

private:
    json value_;
    std::string text_;
};

enum class frame_kind {
    control,      // "__control": the relay's own events
    sync,         // "SYNC_BEGIN", "SYNC_CHUNK", "SYNC_COMMIT": the chunked transfer
    full_sync,    // "FULL_SYNC": the song's full lyrics
    video_info,   // "VIDEO_INFO": dropped
    lyric_message // every other message, one without a type included
};
frame_kind kind_of(const json& msg);
// The message's "type" text ("" when it has none): the key of the relay message cache.
std::string type_of(const json& msg);

// The fields of a "welcome" control event as the state takes them.
struct welcome {
    bool pusher_online = false;
    std::int64_t screens = 1;
    std::optional<std::string> role;  // only "owner" or "viewer"
    std::optional<json> capabilities; // only an object
};
welcome read_welcome(const json& event);
// The screen count of a "screens_changed" event; nullopt leaves the count as it was.
std::optional<std::int64_t> read_screens_changed(const json& event);
// The reason a "code_revoked" event gives, "code_revoked" when it gives none.
std::string revocation_reason(const json& event);
// The detail of an "error" event, and whether it means the pairing is gone.
std::string error_detail(const json& event);
bool detail_revokes(std::string_view detail);

// The song instances seen in FULL_SYNC messages, oldest first; at most CAPACITY are remembered
// (the current one always among them).
class epoch_table {
public:
    static constexpr std::size_t CAPACITY = 8;

    // Takes the song instance of an accepted FULL_SYNC (a non-empty id); nullopt when it is
    // current or new, else the order number of the earlier instance it names (a stale message).
    std::optional<std::int64_t> admit(const std::string& id);
    const std::string& current() const { return current_; }

private:
    std::vector<std::pair<std::string, std::int64_t>> order_;
    std::int64_t counter_ = 0;
    std::string current_;
};

// The first message on every connection to the relay.
json screen_capabilities();

} // namespace qd::remote_lyrics
