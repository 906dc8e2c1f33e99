#include "receiver_hub.hpp"

#include <deque>
#include <mutex>

#include "config.hpp"
#include "log.hpp"

namespace qd::receiver_hub {

namespace {

constexpr std::size_t LOG_RING_SIZE = 300;

json initial_serial_state() {
    return json{{"connected", false},
                {"port", ""},
                {"bt", 0},
                {"avrcp", 0},
                {"ble", 0},
                {"auth", 0},
                {"stream", "idle"},
                {"seq", 0},
                {"session", ""},
                {"active", false},
                {"player_yielding", true},
                {"lyric", ""},
                {"title", ""},
                {"mood", "平静"}};
}

json initial_bluetooth_state() {
    return json{
        {"available", false}, {"connected", false}, {"port", ""},      {"bt", 0},
        {"avrcp", 0},         {"ble", 0},           {"auth", 0},       {"stream", "idle"},
        {"seq", 0},           {"session", ""},      {"active", false}, {"player_yielding", true},
        {"lyric", ""},        {"title", ""},        {"artist", ""},    {"mood", "平静"}};
}

// The serial receiver's record and log ring: its reader thread writes them, the loop reads.
struct serial_receiver {
    std::recursive_mutex mu;
    json state = initial_serial_state();
    std::deque<json> logs;
};

serial_receiver& serial() {
    static serial_receiver s;
    return s;
}

struct bluetooth_receiver {
    json state = initial_bluetooth_state();
    std::deque<json> logs;
};

bluetooth_receiver& bluetooth() {
    static bluetooth_receiver b;
    return b;
}

json as_array(const std::deque<json>& ring) {
    json out = json::array();
    for (const auto& e : ring)
        out.push_back(e);
    return out;
}

} // namespace

json get_state() {
    auto& s = serial();
    std::lock_guard lk(s.mu);
    return s.state;
}

json get_logs() {
    auto& s = serial();
    std::lock_guard lk(s.mu);
    return as_array(s.logs);
}

json bluetooth_state() {
    return bluetooth().state;
}

json bluetooth_logs() {
    return as_array(bluetooth().logs);
}

json bluetooth_unavailable_state() {
    return json{{"available", false}, {"connected", false}, {"port", ""},
                {"stream", "idle"},   {"session", ""},      {"active", false},
                {"lyric", ""},        {"title", ""},        {"mood", "平静"}};
}

void configure(const json& cfg) {
    json doc = cfg.is_object() ? cfg : config::load();
    (void)doc;
    log::get("qd.receiver_hub")->info("receiver hub configured");
}

void start(boost::asio::io_context& loop) {
    (void)loop;
    log::get("qd.receiver_hub")->info("receiver hub started");
}

void stop() {
    log::get("qd.receiver_hub")->info("receiver hub stopped");
}

} // namespace qd::receiver_hub
