#pragma once
// The manual and semi-automatic lyric driver: its state record lives on the event loop and
// takes no lock.

#include <nlohmann/json.hpp>

namespace qd::manual_lyrics {

using json = nlohmann::ordered_json;

// A copy of the driver's state record.
json get_state();

} // namespace qd::manual_lyrics
