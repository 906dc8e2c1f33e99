#include "remote_lyrics.hpp"

#include "log.hpp"

namespace qd::remote_lyrics {

json initial_state() {
    return json{{"enabled", false},        {"code", ""},
                {"role", "owner"},         {"screens", 0},
                {"screen_online", false},  {"pusher_online", false},
                {"has_full_sync", false},  {"active", false},
                {"player_yielding", true}, {"error", ""}};
}

client::client(app::context ctx) : ctx_(ctx) {}

json client::get_state() const {
    std::lock_guard lk(mu_);
    return state_;
}

void client::configure(const json& cfg) {
    json doc = cfg.is_object() ? cfg : ctx_.config.load();
    (void)doc;
    log::get("qd.remote")->info("relay client configured");
}

void client::start() {
    log::get("qd.remote")->info("relay client started");
}

void client::stop() {
    log::get("qd.remote")->info("relay client stopped");
}

void client::evaluate() {}

void client::add_snapshot(app::snapshot& s) const {
    s.set("remote", get_state());
}

void client::on_start() {
    configure(ctx_.config.load());
    start();
}

boost::asio::awaitable<void> client::on_config(json cfg) {
    configure(cfg);
    co_return;
}

boost::asio::awaitable<void> client::on_stop() {
    stop();
    co_return;
}

} // namespace qd::remote_lyrics
