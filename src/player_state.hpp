#pragma once
// The play state of the selected lyric player and the yield rule. One holder per application,
// guarded by one re-entrant lock; listeners run on the thread that made the change, with the lock
// released.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qd::player_state {

inline constexpr double PAUSE_YIELD_S = 10.0;

struct play_state {
    std::string play_state;
    double since = 0.0;
    bool connected = false;
};

// Whether a play-state text is one of the idle states (exact match).
bool is_idle_state(const std::string& state);

// The monotonic clock in seconds.
double steady_seconds();

class holder {
public:
    using clock = std::function<double()>;
    explicit holder(clock c = steady_seconds);
    holder(const holder&) = delete;
    holder& operator=(const holder&) = delete;

    // Any thread. A change calls every listener in registration order (failures ignored).
    void update_play_state(const std::string& state);
    void set_connected(bool connected);
    // Not connected, idle, or paused for at least PAUSE_YIELD_S. Any thread.
    bool is_yielding() const;
    play_state get_state() const;
    void register_listener(std::function<void()> fn);

private:
    void notify();

    mutable std::recursive_mutex mu_;
    play_state record_;
    std::vector<std::function<void()>> listeners_;
    clock clock_;
};

} // namespace qd::player_state
