#include <routes/bluetooth.hpp>

#include <boost/asio/awaitable.hpp>

#include <async.hpp>
#include <http/model.hpp>

namespace qd::routes::bluetooth {

namespace asio = boost::asio;
using json = http::json;

namespace {

// A refusal of the receivers, as its answer.
http::response answer(serial_receiver::outcome r) {
    if (r)
        return http::response::json_body(*r);
    const int status = r.error() == serial_receiver::refusal::manual_lyrics_active ? 409 : 400;
    throw http::http_error{status, std::string(serial_receiver::text_of(r.error()))};
}

asio::awaitable<http::response> get_state(receiver_hub::hub& hub) {
    json answer = json::object();
    answer["state"] = hub.bluetooth_state();
    answer["logs"] = hub.bluetooth_logs();
    co_return http::response::json_body(answer);
}

// The switch is written on a worker. The answer is the state from before the switch, read
// before the store: the receiver takes the new value only when the configuration watcher hands
// it the stored document.
asio::awaitable<http::response> set_enabled(app::context ctx, receiver_hub::hub& hub,
                                            http::request req) {
    http::model_reader body(req);
    const bool enabled = body.req_bool("enabled");
    body.finish();
    json before = hub.bluetooth_state();
    auto store = [&config = ctx.config, enabled] { config.set_path("bluetooth.enabled", enabled); };
    co_await async::run_on_worker(ctx.workers, std::move(store));
    co_return http::response::json_body(before);
}

asio::awaitable<http::response> activate(receiver_hub::hub& hub) {
    co_return answer(hub.bluetooth_activate());
}

asio::awaitable<http::response> deactivate(receiver_hub::hub& hub) {
    co_return answer(hub.bluetooth_deactivate());
}

} // namespace

void component::add_routes(http::router& routes) {
    app::context ctx = ctx_;
    receiver_hub::hub* hub = &hub_;
    routes.add_async("GET", "/api/bluetooth/state",
                     [hub](http::request) { return get_state(*hub); });
    routes.add_async("POST", "/api/bluetooth/enable", [ctx, hub](http::request req) {
        return set_enabled(ctx, *hub, std::move(req));
    });
    routes.add_async("POST", "/api/bluetooth/activate",
                     [hub](http::request) { return activate(*hub); });
    routes.add_async("POST", "/api/bluetooth/deactivate",
                     [hub](http::request) { return deactivate(*hub); });
}

} // namespace qd::routes::bluetooth
