#include "receiver_hub.hpp"

#include "log.hpp"

namespace qd::receiver_hub {

namespace {

json as_array(const std::deque<json>& ring) {
    json out = json::array();
    for (const auto& e : ring)
        out.push_back(e);
    return out;
}

} // namespace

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

json bluetooth_unavailable_state() {
    return json{{"available", false}, {"connected", false}, {"port", ""},
                {"stream", "idle"},   {"session", ""},      {"active", false},
                {"lyric", ""},        {"title", ""},        {"mood", "平静"}};
}

hub::hub(app::context ctx) : ctx_(ctx) {}

json hub::get_state() const {
    std::lock_guard lk(serial_mu_);
    return serial_state_;
}

json hub::get_logs() const {
    std::lock_guard lk(serial_mu_);
    return as_array(serial_logs_);
}

json hub::bluetooth_state() const {
    return bluetooth_state_;
}

json hub::bluetooth_logs() const {
    return as_array(bluetooth_logs_);
}

void hub::configure(const json& cfg) {
    json doc = cfg.is_object() ? cfg : ctx_.config.load();
    (void)doc;
    log::get("qd.receiver_hub")->info("receiver hub configured");
}

void hub::start() {
    log::get("qd.receiver_hub")->info("receiver hub started");
}

void hub::stop() {
    log::get("qd.receiver_hub")->info("receiver hub stopped");
}

bool hub::receiver_active() const {
    return false;
}

void hub::deactivate() {}

void hub::evaluate() {}

void hub::add_snapshot(app::snapshot& s) const {
    s.set("receiver", get_state());
    s.set("receiver_logs", get_logs());
    s.set("bluetooth_receiver", bluetooth_state());
    s.set("bluetooth_logs", bluetooth_logs());
}

void hub::on_start() {
    configure(ctx_.config.load());
    start();
}

boost::asio::awaitable<void> hub::on_config(json cfg) {
    configure(cfg);
    co_return;
}

boost::asio::awaitable<void> hub::on_stop() {
    stop();
    co_return;
}

} // namespace qd::receiver_hub
