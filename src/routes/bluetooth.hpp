#pragma once
// The Bluetooth receiver's HTTP API under "/api/bluetooth/": its state with its log, the on/off
// switch (stored in the configuration, taken by the receiver through the configuration watcher)
// and the operator's session. No state of its own: every handler goes through the receiver hub,
// so the API answers also where the Bluetooth receiver cannot run. Every handler runs on the
// event loop; the switch is written to the configuration file on a worker.

#include <app/component.hpp>
#include <app/context.hpp>
#include <receiver_hub.hpp>

namespace qd::routes::bluetooth {

class component : public app::component {
public:
    component(app::context ctx, receiver_hub::hub& hub) : ctx_(ctx), hub_(hub) {}
    void add_routes(http::router& routes) override;

private:
    app::context ctx_;
    receiver_hub::hub& hub_;
};

} // namespace qd::routes::bluetooth
