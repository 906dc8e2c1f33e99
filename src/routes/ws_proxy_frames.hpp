#pragma once
// How the proxy reads the frames it passes on: each frame becomes one "message" event, and the
// player's play state and song mood are read from its own messages. No I/O; the loop thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <player_state.hpp>

namespace qd::routes::ws_proxy {

using json = nlohmann::ordered_json;

inline constexpr std::size_t PREVIEW_LEN = 200; // code points
inline constexpr const char* BROWSER_TO_UPSTREAM = "browser→upstream";
inline constexpr const char* UPSTREAM_TO_BROWSER = "upstream→browser";

struct frame_reading {
    json event;                            // the "message" event, without "ts"
    std::optional<std::string> play_state; // a set play state found in the frame
};

// Reads one frame; never fails, whatever the frame holds.
frame_reading inspect_frame(std::string_view direction, std::string_view data, bool binary);

// The "message" event of one frame; hands a play state found in it to the play-state holder.
json message_event(player_state::holder& play_state, std::string_view direction,
                   std::string_view data, bool binary);

} // namespace qd::routes::ws_proxy
