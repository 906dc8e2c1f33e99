#include "receiver_hub.hpp"

#include "log.hpp"

namespace qd::receiver_hub {

json bluetooth_unavailable_state() {
    return json{
        {"available", false}, {"connected", false}, {"port", ""},
        {"stream", "idle"},   {"session", ""},      {"active", false},
        {"lyric", ""},        {"title", ""},        {"mood", serial_receiver::DEFAULT_MOOD}};
}

namespace {

bool active_flag(const json& state) {
    auto it = state.find("active");
    return it != state.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

hub::hub(app::context ctx, bluetooth_loader load_bluetooth, serial_receiver::options serial)
    : ctx_(ctx), serial_(ctx, std::move(serial)), load_bluetooth_(std::move(load_bluetooth)) {}

bluetooth_source* hub::bluetooth() const {
    std::call_once(bluetooth_once_, [this] {
        try {
            if (!load_bluetooth_)
                throw std::runtime_error("this build has no Bluetooth receiver");
            bluetooth_ = load_bluetooth_(ctx_, const_cast<serial_receiver::receiver&>(serial_));
        } catch (const std::exception& e) {
            log::get("qd.receiver_hub")->warn("板载蓝牙接收器不可用: {}", e.what());
            bluetooth_.reset();
        }
    });
    return bluetooth_.get();
}

void hub::configure(const json& cfg) {
    const json doc = cfg.is_object() ? cfg : ctx_.config.load();
    serial_.configure(doc);
    if (auto* bt = bluetooth())
        bt->configure(doc);
    log::get("qd.receiver_hub")->info("receiver hub configured");
}

void hub::start() {
    auto* bt = bluetooth();
    if (bt)
        serial_.set_yield_to_peer([bt] { return active_flag(bt->get_state()); });
    else
        serial_.set_yield_to_peer({});
    serial_.start();
    if (bt)
        bt->start();
    log::get("qd.receiver_hub")->info("receiver hub started");
}

void hub::stop() {
    serial_.stop();
    if (auto* bt = bluetooth())
        bt->stop();
    log::get("qd.receiver_hub")->info("receiver hub stopped");
}

json hub::get_state() const {
    return serial_.get_state();
}

json hub::get_logs() const {
    return serial_.get_logs();
}

json hub::activate() {
    return serial_.activate();
}

json hub::set_mood(const json& mood) {
    return serial_.set_mood(mood);
}

json hub::request_disconnect() {
    return serial_.request_disconnect();
}

json hub::list_devices() const {
    return serial_.list_devices();
}

json hub::end_sessions() {
    if (auto* bt = bluetooth())
        bt->deactivate();
    return serial_.deactivate();
}

void hub::evaluate() {
    if (auto* bt = bluetooth())
        bt->evaluate();
    serial_.evaluate();
}

json hub::bluetooth_state() const {
    auto* bt = bluetooth();
    return bt ? bt->get_state() : bluetooth_unavailable_state();
}

json hub::bluetooth_logs() const {
    auto* bt = bluetooth();
    return bt ? bt->get_logs() : json::array();
}

json hub::bluetooth_activate() {
    auto* bt = bluetooth();
    if (!bt)
        throw bluetooth_unavailable();
    return bt->activate();
}

json hub::bluetooth_deactivate() {
    auto* bt = bluetooth();
    if (!bt)
        throw bluetooth_unavailable();
    return bt->deactivate();
}

bool hub::receiver_active() const {
    if (active_flag(serial_.get_state()))
        return true;
    auto* bt = bluetooth();
    return bt != nullptr && active_flag(bt->get_state());
}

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
    // The one wait the loop makes for the port: at most the reader's bounded stop.
    stop();
    co_return;
}

} // namespace qd::receiver_hub
