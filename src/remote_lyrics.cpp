#include "remote_lyrics.hpp"

#include <mutex>

#include "config.hpp"
#include "log.hpp"

namespace qd::remote_lyrics {

namespace {

struct relay_client {
    std::recursive_mutex mu;
    json state = json{{"enabled", false},        {"code", ""},
                      {"role", "owner"},         {"screens", 0},
                      {"screen_online", false},  {"pusher_online", false},
                      {"has_full_sync", false},  {"active", false},
                      {"player_yielding", true}, {"error", ""}};
};

relay_client& client() {
    static relay_client c;
    return c;
}

} // namespace

json get_state() {
    auto& c = client();
    std::lock_guard lk(c.mu);
    return c.state;
}

void configure(const json& cfg) {
    json doc = cfg.is_object() ? cfg : config::load();
    (void)doc;
    log::get("qd.remote")->info("relay client configured");
}

void start(boost::asio::io_context& loop) {
    (void)loop;
    log::get("qd.remote")->info("relay client started");
}

void stop() {
    log::get("qd.remote")->info("relay client stopped");
}

} // namespace qd::remote_lyrics
