#pragma once
// The play state of the selected lyric player and the yield rule. One holder per application,
// owned by the event loop: the proxy changes it there, and the listeners (the screen arbiter)
// run there, after the change.

#include <functional>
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

    // A change calls every listener in registration order; one that fails is logged and the
    // others still run.
    void update_play_state(const std::string& state);
    void set_connected(bool connected);
    // Not connected, idle, or paused for at least PAUSE_YIELD_S.
    bool is_yielding() const;
    play_state get_state() const;
    void register_listener(std::function<void()> fn);

private:
    void notify();

    play_state record_;
    std::vector<std::function<void()>> listeners_;
    clock clock_;
};

} // namespace qd::player_state
