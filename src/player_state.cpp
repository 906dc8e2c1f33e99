#include "player_state.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <string_view>
#include <vector>

namespace qd::player_state {

namespace {

constexpr std::array<std::string_view, 6> IDLE_STATES = {"",     "未播放",  "notPlaying",
                                                         "stop", "stopped", "idle"};
constexpr std::string_view PAUSED_STATE = "已暂停";

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct module_state {
    std::recursive_mutex mu;
    play_state record;
    std::vector<std::function<void()>> listeners;
    std::function<double()> clock = steady_seconds;
};

module_state& st() {
    static module_state s;
    return s;
}

void notify() {
    std::vector<std::function<void()>> snapshot;
    {
        std::lock_guard lk(st().mu);
        snapshot = st().listeners;
    }
    for (const auto& fn : snapshot) {
        try {
            fn();
        } catch (...) {
            // A failing listener must not undo the change or stop the others.
        }
    }
}

} // namespace

void update_play_state(const std::string& state) {
    {
        std::lock_guard lk(st().mu);
        if (state == st().record.play_state)
            return;
        st().record.play_state = state;
        st().record.since = st().clock();
    }
    notify();
}

void set_connected(bool connected) {
    {
        std::lock_guard lk(st().mu);
        if (connected == st().record.connected)
            return;
        st().record.connected = connected;
        if (!connected)
            st().record.play_state.clear();
    }
    notify();
}

bool is_idle_state(const std::string& state) {
    for (auto idle : IDLE_STATES)
        if (state == idle)
            return true;
    return false;
}

bool is_yielding() {
    std::lock_guard lk(st().mu);
    const auto& r = st().record;
    if (!r.connected)
        return true;
    if (is_idle_state(r.play_state))
        return true;
    if (r.play_state == PAUSED_STATE)
        return st().clock() - r.since >= PAUSE_YIELD_S;
    return false;
}

play_state get_state() {
    std::lock_guard lk(st().mu);
    return st().record;
}

void register_listener(std::function<void()> fn) {
    std::lock_guard lk(st().mu);
    st().listeners.push_back(std::move(fn));
}

namespace testing {

void set_clock(std::function<double()> clock) {
    std::lock_guard lk(st().mu);
    st().clock = clock ? std::move(clock) : std::function<double()>(steady_seconds);
    st().record = play_state{};
    st().listeners.clear();
}

void reset() {
    std::lock_guard lk(st().mu);
    st().record = play_state{};
    st().listeners.clear();
}

} // namespace testing

} // namespace qd::player_state
