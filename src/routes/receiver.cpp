#include <routes/receiver.hpp>

#include <algorithm>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <async.hpp>
#include <http/model.hpp>
#include <platform/serial_port.hpp>

namespace qd::routes::receiver {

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

// Reads sysfs on a worker, so the loop never waits on the device tree.
asio::awaitable<http::response> list_devices(app::context ctx, receiver_hub::hub& hub) {
    auto list = [&hub] { return hub.list_devices(); };
    json devices = co_await async::run_on_worker(ctx.workers, std::move(list));
    co_return http::response::json_body(json{{"devices", std::move(devices)}});
}

asio::awaitable<http::response> get_state(receiver_hub::hub& hub) {
    json answer = json::object();
    answer["state"] = hub.get_state();
    answer["logs"] = hub.get_logs();
    co_return http::response::json_body(answer);
}

// The settings are written on a worker; the reconnect and the answer come from the loop.
asio::awaitable<http::response> connect(app::context ctx, receiver_hub::hub& hub,
                                        http::request req) {
    http::model_reader body(req);
    const std::string port = body.opt_string("port", "");
    const std::int64_t baudrate = body.opt_int("baudrate", 0);
    body.finish();
    // 0 keeps its meaning, "store nothing"; a rate outside what a Linux line takes is refused
    // here rather than stored and silently replaced by the default later.
    if (baudrate < 0 || baudrate > platform::serial_port::MAX_BAUDRATE)
        throw http::http_error{400, "波特率必须在 1 到 " +
                                        std::to_string(platform::serial_port::MAX_BAUDRATE) +
                                        " 之间（0 表示不修改）"};
    // Named: GCC 12 destroys some temporaries of a co_await expression twice.
    auto store = [&config = ctx.config, port, baudrate] {
        if (!port.empty())
            config.set_path("receiver.port", port);
        if (baudrate != 0)
            config.set_path("receiver.baudrate", baudrate);
    };
    co_await async::run_on_worker(ctx.workers, std::move(store));
    hub.request_disconnect();
    co_return http::response::json_body(hub.get_state());
}

asio::awaitable<http::response> disconnect(receiver_hub::hub& hub) {
    co_return http::response::json_body(hub.request_disconnect());
}

asio::awaitable<http::response> activate(receiver_hub::hub& hub) {
    co_return answer(hub.activate());
}

asio::awaitable<http::response> deactivate(receiver_hub::hub& hub) {
    co_return http::response::json_body(hub.end_sessions());
}

// The mood is written on a worker; the receiver takes it on the loop.
asio::awaitable<http::response> set_mood(app::context ctx, receiver_hub::hub& hub,
                                         http::request req) {
    http::model_reader body(req);
    const std::string mood = body.req_string("mood");
    body.finish();
    const auto& moods = receiver_hub::hub::valid_moods();
    if (mood != "auto" && std::find(moods.begin(), moods.end(), mood) == moods.end())
        throw http::http_error{400, "未知氛围：" + mood};
    auto store = [&config = ctx.config, mood] { config.set_path("mood.selection", mood); };
    co_await async::run_on_worker(ctx.workers, std::move(store));
    json state = hub.set_mood(mood == "auto" ? json(serial_receiver::DEFAULT_MOOD) : json(mood));
    state["selection"] = mood;
    co_return http::response::json_body(state);
}

} // namespace

void component::add_routes(http::router& routes) {
    app::context ctx = ctx_;
    receiver_hub::hub* hub = &hub_;
    routes.add_async("GET", "/api/receiver/devices",
                     [ctx, hub](http::request) { return list_devices(ctx, *hub); });
    routes.add_async("GET", "/api/receiver/state",
                     [hub](http::request) { return get_state(*hub); });
    routes.add_async("POST", "/api/receiver/connect",
                     [ctx, hub](http::request req) { return connect(ctx, *hub, std::move(req)); });
    routes.add_async("POST", "/api/receiver/disconnect",
                     [hub](http::request) { return disconnect(*hub); });
    routes.add_async("POST", "/api/receiver/activate",
                     [hub](http::request) { return activate(*hub); });
    routes.add_async("POST", "/api/receiver/deactivate",
                     [hub](http::request) { return deactivate(*hub); });
    routes.add_async("POST", "/api/receiver/mood",
                     [ctx, hub](http::request req) { return set_mood(ctx, *hub, std::move(req)); });
}

} // namespace qd::routes::receiver
