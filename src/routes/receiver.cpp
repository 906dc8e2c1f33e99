#include "routes/receiver.hpp"

#include <algorithm>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/model.hpp"
#include "platform/serial_port.hpp"

namespace qd::routes::receiver {

namespace asio = boost::asio;
using json = http::json;

namespace {

// Reads sysfs: a plain handler, so the loop never waits on the device tree.
http::response list_devices(receiver_hub::hub& hub) {
    return http::response::json_body(json{{"devices", hub.list_devices()}});
}

asio::awaitable<http::response> get_state(receiver_hub::hub& hub) {
    json answer = json::object();
    answer["state"] = hub.get_state();
    answer["logs"] = hub.get_logs();
    co_return http::response::json_body(answer);
}

// Writes the configuration file: a plain handler, on a worker. The serial receiver's calls are
// safe from any thread.
http::response connect(app::context ctx, receiver_hub::hub& hub, const http::request& req) {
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
    if (!port.empty())
        ctx.config.set_path("receiver.port", port);
    if (baudrate != 0)
        ctx.config.set_path("receiver.baudrate", baudrate);
    hub.request_disconnect();
    return http::response::json_body(hub.get_state());
}

asio::awaitable<http::response> disconnect(receiver_hub::hub& hub) {
    co_return http::response::json_body(hub.request_disconnect());
}

asio::awaitable<http::response> activate(receiver_hub::hub& hub) {
    try {
        co_return http::response::json_body(hub.activate());
    } catch (const serial_receiver::session_refused& e) {
        throw http::http_error{409, e.what()};
    }
}

asio::awaitable<http::response> deactivate(receiver_hub::hub& hub) {
    co_return http::response::json_body(hub.end_sessions());
}

// Writes the configuration file: a plain handler, on a worker.
http::response set_mood(app::context ctx, receiver_hub::hub& hub, const http::request& req) {
    http::model_reader body(req);
    const std::string mood = body.req_string("mood");
    body.finish();
    const auto& moods = receiver_hub::hub::valid_moods();
    if (mood != "auto" && std::find(moods.begin(), moods.end(), mood) == moods.end())
        throw http::http_error{400, "未知氛围：" + mood};
    ctx.config.set_path("mood.selection", mood);
    json state = hub.set_mood(mood == "auto" ? json(serial_receiver::DEFAULT_MOOD) : json(mood));
    state["selection"] = mood;
    return http::response::json_body(state);
}

} // namespace

void component::add_routes(http::router& routes) {
    app::context ctx = ctx_;
    receiver_hub::hub* hub = &hub_;
    routes.add_plain("GET", "/api/receiver/devices",
                     [hub](http::request&) { return list_devices(*hub); });
    routes.add_async("GET", "/api/receiver/state",
                     [hub](http::request) { return get_state(*hub); });
    routes.add_plain("POST", "/api/receiver/connect",
                     [ctx, hub](http::request& req) { return connect(ctx, *hub, req); });
    routes.add_async("POST", "/api/receiver/disconnect",
                     [hub](http::request) { return disconnect(*hub); });
    routes.add_async("POST", "/api/receiver/activate",
                     [hub](http::request) { return activate(*hub); });
    routes.add_async("POST", "/api/receiver/deactivate",
                     [hub](http::request) { return deactivate(*hub); });
    routes.add_plain("POST", "/api/receiver/mood",
                     [ctx, hub](http::request& req) { return set_mood(ctx, *hub, req); });
}

} // namespace qd::routes::receiver
