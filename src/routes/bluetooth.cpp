#include "routes/bluetooth.hpp"

#include <boost/asio/awaitable.hpp>

#include "http/model.hpp"

namespace qd::routes::bluetooth {

namespace asio = boost::asio;
using json = http::json;

namespace {

asio::awaitable<http::response> get_state(receiver_hub::hub& hub) {
    json answer = json::object();
    answer["state"] = hub.bluetooth_state();
    answer["logs"] = hub.bluetooth_logs();
    co_return http::response::json_body(answer);
}

// Writes the configuration file: a plain handler, on a worker. The answer is the state from
// before the switch, read before the store: the receiver takes the new value only when the
// configuration watcher hands it the stored document.
http::response set_enabled(app::context ctx, receiver_hub::hub& hub, const http::request& req) {
    http::model_reader body(req);
    const bool enabled = body.req_bool("enabled");
    body.finish();
    json before = hub.bluetooth_state();
    ctx.config.set_path("bluetooth.enabled", enabled);
    return http::response::json_body(before);
}

asio::awaitable<http::response> activate(receiver_hub::hub& hub) {
    try {
        co_return http::response::json_body(hub.bluetooth_activate());
    } catch (const serial_receiver::session_refused& e) {
        throw http::http_error{409, e.what()};
    } catch (const receiver_hub::bluetooth_unavailable& e) {
        throw http::http_error{400, e.what()};
    }
}

asio::awaitable<http::response> deactivate(receiver_hub::hub& hub) {
    try {
        co_return http::response::json_body(hub.bluetooth_deactivate());
    } catch (const receiver_hub::bluetooth_unavailable& e) {
        throw http::http_error{400, e.what()};
    }
}

} // namespace

void component::add_routes(http::router& routes) {
    app::context ctx = ctx_;
    receiver_hub::hub* hub = &hub_;
    routes.add_async("GET", "/api/bluetooth/state",
                     [hub](http::request) { return get_state(*hub); });
    routes.add_plain("POST", "/api/bluetooth/enable",
                     [ctx, hub](http::request& req) { return set_enabled(ctx, *hub, req); });
    routes.add_async("POST", "/api/bluetooth/activate",
                     [hub](http::request) { return activate(*hub); });
    routes.add_async("POST", "/api/bluetooth/deactivate",
                     [hub](http::request) { return deactivate(*hub); });
}

} // namespace qd::routes::bluetooth
