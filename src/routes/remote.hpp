#pragma once
// The relay HTTP API of the settings page: the relay state, and the pairing code's refresh, join
// and new claim. Its handlers run on the event loop and answer with the relay's state record.

#include <app/component.hpp>
#include <app/context.hpp>
#include <http/router.hpp>

namespace qd::remote_lyrics {
class client;
}

namespace qd::routes::remote {

http::router router(remote_lyrics::client& relay);

class component : public app::component {
public:
    component(app::context ctx, remote_lyrics::client& relay) : relay_(relay) {}
    void add_routes(http::router& routes) override { routes.include(router(relay_)); }

private:
    remote_lyrics::client& relay_;
};

} // namespace qd::routes::remote
