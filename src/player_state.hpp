#pragma once
// The play state of the selected lyric player and the yield rule. Guarded by one re-entrant
// lock; listeners run on the thread that made the change, with the lock released.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace qd::player_state {

inline constexpr double PAUSE_YIELD_S = 10.0;

struct play_state {
    std::string play_state;
    double since = 0.0;
    bool connected = false;
};

void update_play_state(const std::string& state);
void set_connected(bool connected);
bool is_yielding();
play_state get_state();
void register_listener(std::function<void()> fn);

// Whether a play-state text is one of the idle states (exact match).
bool is_idle_state(const std::string& state);

namespace testing {
// Replaces the monotonic clock (seconds; empty: the real one) and resets the record and
// listeners.
void set_clock(std::function<double()> clock);
// Resets the record and the listeners; the clock stays.
void reset();
} // namespace testing

} // namespace qd::player_state
