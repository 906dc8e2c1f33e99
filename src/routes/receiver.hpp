#pragma once
// The receiver HTTP API under "/api/receiver/": the serial ports present, the serial receiver's
// state with its log, the port and rate to use (with a forced reconnect), dropping the link, the
// operator's session and the mood. Every handler runs on the event loop; the sysfs listing and
// the settings writes go to a worker and come back as values. Settings reach the receivers
// through the configuration watcher.

#include <app/component.hpp>
#include <app/context.hpp>
#include <receiver_hub.hpp>

namespace qd::routes::receiver {

class component : public app::component {
public:
    component(app::context ctx, receiver_hub::hub& hub) : ctx_(ctx), hub_(hub) {}
    void add_routes(http::router& routes) override;

private:
    app::context ctx_;
    receiver_hub::hub& hub_;
};

} // namespace qd::routes::receiver
