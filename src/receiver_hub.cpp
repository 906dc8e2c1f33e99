/*
 * Passes calls on to the serial receiver and to a Bluetooth receiver that may be absent. Bluetooth
 * operations go through bluetooth(), which loads the receiver at first need, and each has an
 * answer for a null result: a fixed record, an empty list or a refusal. The application drives it
 * through on_start, on_config and on_stop, while add_snapshot gathers both receivers' records and
 * logs.
 */
#include <receiver_hub.hpp>

#include <log.hpp>

namespace qd::receiver_hub {

json bluetooth_unavailable_state() {
    return json{
        {"available", false}, {"connected", false}, {"port", ""},
        {"stream", "idle"},   {"session", ""},      {"active", false},
        {"lyric", ""},        {"title", ""},        {"mood", serial_receiver::DEFAULT_MOOD}};
}

namespace {

// A missing or non-boolean entry counts as inactive; the type test also keeps get<bool> from
// throwing.
bool active_flag(const json& state) {
    auto it = state.find("active");
    return it != state.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

hub::hub(app::context ctx, bluetooth_loader load_bluetooth, serial_receiver::options serial)
    : ctx_(ctx), serial_(ctx, std::move(serial)), load_bluetooth_(std::move(load_bluetooth)) {}

bluetooth_source* hub::bluetooth() const {
    if (bluetooth_tried_)
        return bluetooth_.get();
    // Set before the loader runs, so a failed load is neither repeated nor logged again, and later
    // calls get null.
    bluetooth_tried_ = true;
    bluetooth_load loaded =
        load_bluetooth_
            ? load_bluetooth_(ctx_)
            : bluetooth_load(boost::system::in_place_error, "this build has no Bluetooth receiver");
    if (loaded)
        bluetooth_ = std::move(*loaded);
    else
        log::get("qd.receiver_hub")->warn("板载蓝牙接收器不可用: {}", loaded.error());
    return bluetooth_.get();
}

void hub::configure(const json& cfg) {
    // Both receivers are configured from this one document, so they cannot see different versions
    // of the configuration.
    const json doc = cfg.is_object() ? cfg : ctx_.config.load();
    serial_.configure(doc);
    if (auto* bt = bluetooth())
        bt->configure(doc);
    log::get("qd.receiver_hub")->info("receiver hub configured");
}

void hub::start() {
    // Fetched before the serial receiver starts, so that a first load, which may fail, is over by
    // then.
    auto* bt = bluetooth();
    serial_.start();
    if (bt)
        bt->start();
    log::get("qd.receiver_hub")->info("receiver hub started");
}

boost::asio::awaitable<void> hub::stop() {
    // The Bluetooth receiver is stopped only after this wait has ended.
    co_await serial_.stop();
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

outcome hub::activate() {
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
    ctx_.screen.end_sessions();
    // Read after the sessions have ended, so the returned record reflects that.
    return serial_.get_state();
}

void hub::evaluate() {
    ctx_.screen.evaluate();
}

json hub::bluetooth_state() const {
    auto* bt = bluetooth();
    return bt ? bt->get_state() : bluetooth_unavailable_state();
}

json hub::bluetooth_logs() const {
    auto* bt = bluetooth();
    return bt ? bt->get_logs() : json::array();
}

outcome hub::bluetooth_activate() {
    auto* bt = bluetooth();
    if (!bt)
        return serial_receiver::refused(refusal::bluetooth_unavailable);
    return bt->activate();
}

outcome hub::bluetooth_deactivate() {
    auto* bt = bluetooth();
    if (!bt)
        return serial_receiver::refused(refusal::bluetooth_unavailable);
    return serial_receiver::done(bt->deactivate());
}

bool hub::receiver_active() const {
    // An active serial receiver settles the answer without touching, or loading, the Bluetooth
    // one.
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

// Applies the new document without starting or stopping either receiver itself. The parameter is
// taken by value so that it lives in the coroutine's frame.
boost::asio::awaitable<void> hub::on_config(json cfg) {
    configure(cfg);
    co_return;
}

boost::asio::awaitable<void> hub::on_stop() {
    // The one wait the loop makes for the port: at most the reader's bounded stop.
    co_await stop();
}

} // namespace qd::receiver_hub
