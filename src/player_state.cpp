/*
 * Keeps one record of the player's connection and play state, and derives from it whether the
 * player gives up the screen. Setters ignore a repeated value; otherwise they change the record
 * first and then notify, so a listener that asks back sees the new state.
 */
#include <player_state.hpp>

#include <array>
#include <chrono>
#include <exception>
#include <string_view>

#include <log.hpp>

namespace qd::player_state {

namespace {

// Compared byte for byte, so "Stopped" is not idle.
constexpr std::array<std::string_view, 6> IDLE_STATES = {"",     "未播放",  "notPlaying",
                                                         "stop", "stopped", "idle"};
constexpr std::string_view PAUSED_STATE = "已暂停";

} // namespace

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool is_idle_state(const std::string& state) {
    for (auto idle : IDLE_STATES)
        if (state == idle)
            return true;
    return false;
}

// An empty function falls back to the monotonic clock.
holder::holder(clock c) : clock_(c ? std::move(c) : clock(steady_seconds)) {}

void holder::notify() {
    // A copy: a listener registered during this notification is first called on the next change.
    const std::vector<std::function<void()>> snapshot = listeners_;
    for (const auto& fn : snapshot) {
        // A failing listener must not undo the change or stop the others.
        try {
            fn();
        } catch (const std::exception& e) {
            log::get("qd")->warn("A play-state listener failed: {}", e.what());
        }
    }
}

void holder::update_play_state(const std::string& state) {
    // A repeated report must not restart the pause: paused at 100 s and reported again at 105 s,
    // the player still yields at 110 s.
    if (state == record_.play_state)
        return;
    record_.play_state = state;
    record_.since = clock_();
    notify();
}

void holder::set_connected(bool connected) {
    if (connected == record_.connected)
        return;
    record_.connected = connected;
    if (!connected)
        record_.play_state.clear();
    notify();
}

bool holder::is_yielding() const {
    if (!record_.connected)
        return true;
    if (is_idle_state(record_.play_state))
        return true;
    // Passing the limit notifies nobody, because it changes no record; a caller has to ask again
    // once the time is up.
    if (record_.play_state == PAUSED_STATE)
        return clock_() - record_.since >= PAUSE_YIELD_S;
    return false;
}

play_state holder::get_state() const {
    return record_;
}

void holder::register_listener(std::function<void()> fn) {
    listeners_.push_back(std::move(fn));
}

} // namespace qd::player_state
