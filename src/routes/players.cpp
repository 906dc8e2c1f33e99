/*
 * Serves the player list and changes which player is selected. The two connect handlers find a
 * player in different ways, from the registry or by verifying an address, and then share select,
 * which stores the choice and announces it. Disconnecting follows the same steps with empty
 * values. The configuration is written before the events go out, so a listener that reads it on an
 * event finds the new selection. Refusals are thrown as http_error before anything is stored.
 */
#include <routes/players.hpp>

#include <boost/asio/awaitable.hpp>

#include <config.hpp>
#include <discovery.hpp>
#include <events.hpp>
#include <http/model.hpp>
#include <log.hpp>
#include <platform/net.hpp>
#include <util/values.hpp>

namespace qd::routes::players {

namespace asio = boost::asio;
namespace store = qd::config;
namespace disc = qd::discovery;
using json = nlohmann::ordered_json;

namespace {

const char* EMPTY_HOST = "请输入播放器 IP 或主机名";
const char* NOT_AN_ADDRESS = "请输入 IP/主机名（可带 :端口），不要带 ws:// 前缀或路径";
const char* BAD_ADDRESS = "请输入有效的 IPv4 地址、主机名或带方括号的 IPv6 地址，端口为 1-65535";

log::logger_ptr plog() {
    return log::get("qd.players");
}

// False for empty text, so "host:" is not taken as a host with a port.
bool all_digits(const std::string& s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

json selection_answer(const disc::player_info& p) {
    return json{{"ok", true},
                {"selected_id", p.id},
                {"upstream_url", p.ws_url()},
                {"player", p.as_dict(p.id)}};
}

} // namespace

namespace detail {

// Trims and checks the text, splits off a port where there is one, and leaves the final verdict on
// host and port to player_ws_url.
address parse_address(const std::string& raw, std::optional<long long> ws_port) {
    std::string host = util::trim(raw);
    if (host.empty())
        throw http::http_error{400, EMPTY_HOST};
    if (host.find("://") != std::string::npos || host.find('/') != std::string::npos)
        throw http::http_error{400, NOT_AN_ADDRESS};
    // An explicit ws_port switches the splitting off: a ":port" in the text then stays part of the
    // host and is judged with it.
    std::optional<long long> port = ws_port;
    if (!port) {
        auto colon = host.rfind(':');
        // The last colon counts, and only digits may follow it: "[::1]:9000" splits into "[::1]"
        // and 9000, while "[::1]" stays whole because "1]" is not all digits.
        if (colon != std::string::npos && colon > 0 && all_digits(host.substr(colon + 1))) {
            auto digits = host.substr(colon + 1);
            // Longer digit runs are out of range anyway; keep them from overflowing.
            port = digits.size() > 6 ? 0 : std::stoll(digits);
            host = host.substr(0, colon);
        }
    }
    address a{host, port.value_or(disc::DEFAULT_WS_PORT)};
    if (!platform::net::player_ws_url(a.host, a.port))
        throw http::http_error{400, BAD_ADDRESS};
    return a;
}

} // namespace detail

// The format comes from the caller and is checked at run time, so it needs to suit two arguments,
// the name and the URL.
void component::select(const disc::player_info& p, const char* log_format) {
    ctx_.config.update([&](json& cfg) {
        // A section that is missing or not an object is replaced first, because operator[] with a
        // key throws on a string, number or array. Other keys of an existing section are kept.
        if (!cfg.contains("player") || !cfg["player"].is_object())
            cfg["player"] = json::object();
        cfg["player"]["selected_id"] = p.id;
        if (!cfg.contains("websocket") || !cfg["websocket"].is_object())
            cfg["websocket"] = json::object();
        cfg["websocket"]["upstream_url"] = p.ws_url();
    });
    plog()->info(fmt::runtime(log_format), p.name, p.ws_url());
    json event = events::make(events::kind::upstream_retarget);
    event["url"] = p.ws_url();
    event["reason"] = "connect";
    ctx_.bus.publish(std::move(event));
    discovery_.publish_players_changed();
}

asio::awaitable<http::response> component::list_players() {
    auto& svc = discovery_;
    // The selection and the enabled flag come from this one copy, so they belong to the same state
    // of the settings.
    json cfg = ctx_.config.load();
    auto enabled = store::get_path("discovery.enabled", cfg);
    // 0.0 stands for no scan yet and is sent as null.
    json last = svc.last_scan_at != 0.0 ? json(svc.last_scan_at) : json(nullptr);
    co_return http::response::json_body(
        json{{"players", svc.registry().as_list()},
             {"selected_id", disc::selected_id(cfg)},
             {"discovery",
              {{"enabled", enabled ? util::is_set(*enabled) : false},
               {"zeroconf", true}, // the mDNS client is linked in
               {"scanning", svc.scanning()},
               {"last_scan_at", last}}}});
}

asio::awaitable<http::response> component::scan_players() {
    json result = co_await discovery_.scan_subnet();
    // Read after the await, so that the answer shows the registry and the selection as they are
    // once the scan has ended, not as they were at its start.
    result["players"] = discovery_.registry().as_list();
    result["selected_id"] = discovery_.selected_id();
    co_return http::response::json_body(result);
}

asio::awaitable<http::response> component::connect_player(http::request req) {
    std::string id = req.param("player_id");
    auto p = discovery_.registry().get(id);
    if (!p)
        throw http::http_error{404, "未知的播放器 id: " + id};
    disc::player_info chosen = *p;
    select(chosen, "选择播放器: {} ({})");
    co_return http::response::json_body(selection_answer(chosen));
}

asio::awaitable<http::response> component::connect_player_by_address(http::request req) {
    http::model_reader body(req);
    std::string host = body.req_string("host");
    std::optional<std::int64_t> ws_port = body.opt_nullable_int("ws_port");
    body.finish();
    detail::address a = detail::parse_address(host, ws_port);
    // parse_address comes first: a malformed address is a 400 without a connection attempt, and
    // the port is within range before it is narrowed to int. A 502 means the address was well
    // formed but gave no online player.
    auto p = co_await discovery_.verify_and_upsert(a.host, static_cast<int>(a.port), "manual");
    if (!p || !p->online)
        throw http::http_error{502, "无法连接 " + a.host + ":" + std::to_string(a.port) +
                                        "：不是Tolva播放器，或地址/端口不可达"};
    disc::player_info chosen = *p;
    select(chosen, "手动连接播放器: {} ({})");
    co_return http::response::json_body(selection_answer(chosen));
}

asio::awaitable<http::response> component::disconnect_player() {
    // The same two keys as in select are cleared together, so that no upstream URL is left behind
    // without a selected player.
    ctx_.config.update([](json& cfg) {
        if (!cfg.contains("player") || !cfg["player"].is_object())
            cfg["player"] = json::object();
        cfg["player"]["selected_id"] = "";
        if (!cfg.contains("websocket") || !cfg["websocket"].is_object())
            cfg["websocket"] = json::object();
        cfg["websocket"]["upstream_url"] = "";
    });
    plog()->info("断开播放器连接");
    json event = events::make(events::kind::upstream_retarget);
    event["url"] = "";
    event["reason"] = "disconnect";
    ctx_.bus.publish(std::move(event));
    discovery_.publish_players_changed();
    co_return http::response::json_body(
        json{{"ok", true}, {"selected_id", ""}, {"upstream_url", ""}});
}

// The handlers capture this, so the component has to outlive the router. The request is moved into
// the coroutine's own parameter and stays valid across its awaits.
void component::add_routes(http::router& r) {
    r.add_async("GET", "/api/players", [this](http::request) { return list_players(); });
    r.add_async("POST", "/api/players/scan", [this](http::request) { return scan_players(); });
    r.add_async("POST", "/api/players/{player_id}/connect",
                [this](http::request req) { return connect_player(std::move(req)); });
    r.add_async("POST", "/api/players/connect-by-address",
                [this](http::request req) { return connect_player_by_address(std::move(req)); });
    r.add_async("POST", "/api/players/disconnect",
                [this](http::request) { return disconnect_player(); });
}

} // namespace qd::routes::players
