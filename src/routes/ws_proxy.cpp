#include <routes/ws_proxy.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <async.hpp>
#include <config.hpp>
#include <discovery.hpp>
#include <events.hpp>
#include <http/name_lookup.hpp>
#include <http/tcp_probe.hpp>
#include <http/websocket.hpp>
#include <log.hpp>
#include <platform/netif.hpp>
#include <player_state.hpp>
#include <routes/ws_proxy_frames.hpp>
#include <util/redact.hpp>
#include <util/values.hpp>

namespace qd::routes::ws_proxy {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

auto logger() {
    return log::get("qd.ws_proxy");
}

asio::awaitable<void> throw_if_cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

// Closes a socket after what is queued on it; the socket bounds its own close.
asio::awaitable<void> close_socket(std::shared_ptr<http::websocket> ws, int code,
                                   std::string reason) {
    co_await ws->close(code, std::move(reason));
}

std::string ended_without_normal_close(const http::ws_close_info& info) {
    if (info.code == 0)
        return "connection ended without a close frame";
    std::string text = "closed with code " + std::to_string(info.code);
    if (!info.reason.empty())
        text += ": " + info.reason;
    return text;
}

// A set text as it is; another set value in its display form; "" otherwise.
std::string event_text(const json& event, const char* key) {
    auto it = event.find(key);
    if (it == event.end() || !util::is_set(*it))
        return "";
    return util::plain_text(*it);
}

} // namespace

// One page connection and its upstream. Each socket queues its own writes and its close, so a
// frame passes one queue on its way.
struct component::session {
    std::shared_ptr<http::websocket> browser;
    std::shared_ptr<http::websocket> upstream;
    std::string url;
    // The proxy closes the upstream itself: its end is expected, not news.
    bool upstream_closing = false;
};

component::component(app::context ctx, discovery::discovery_service& discovery, options o)
    : ctx_(ctx), discovery_(discovery), options_(std::move(o)), closing_(ctx.loop.get_executor()) {}

component::~component() = default;

void component::close_soon(std::shared_ptr<http::websocket> ws, int code, std::string reason) {
    closing_.spawn(close_socket(std::move(ws), code, std::move(reason)));
}

asio::awaitable<void> component::on_finish() {
    // A close still waiting for its peer's answer is cut short: the service is going.
    closing_.cancel_all();
    co_await closing_.join();
}

void component::publish_status(std::string state, std::string detail) {
    ctx_.bus.publish(ws_status_event(std::move(state), util::mask_url_passwords(detail)));
}

asio::awaitable<void> component::browser_to_upstream(std::shared_ptr<session> s) {
    while (true) {
        auto msg = co_await s->browser->read();
        if (!msg) {
            logger()->info("browser disconnected, closing upstream");
            publish_status("disconnected", "browser closed");
            s->upstream_closing = true;
            co_await s->upstream->close(1000, "");
            co_return;
        }
        ctx_.bus.publish(
            message_event(ctx_.play_state, BROWSER_TO_UPSTREAM, msg->data, msg->binary));
        // A send to an upstream that is gone ends this direction; the other one reports it.
        if (auto sent = co_await async::capture(s->upstream->write(std::move(*msg))); !sent)
            co_return;
    }
}

asio::awaitable<std::string> component::pass_upstream(std::shared_ptr<session> s) {
    while (true) {
        auto msg = co_await s->upstream->read();
        if (!msg)
            co_return "";
        ctx_.bus.publish(
            message_event(ctx_.play_state, UPSTREAM_TO_BROWSER, msg->data, msg->binary));
        if (auto sent = co_await async::capture(s->browser->write(std::move(*msg))); !sent)
            co_return sent.failure.message();
    }
}

asio::awaitable<void> component::upstream_to_browser(std::shared_ptr<session> s) {
    std::string failure = co_await pass_upstream(s);
    if (s->upstream_closing)
        co_return;
    if (failure.empty()) {
        auto info = s->upstream->close_info();
        if (info.code == 1000 || info.code == 1001) {
            // The player left: the page must see the link go down, not a socket that stays
            // open with nobody behind it.
            logger()->info("upstream closed the connection, closing browser");
            publish_status("disconnected", "upstream closed");
            co_await s->browser->close(1000, "");
            co_return;
        }
        failure = ended_without_normal_close(info);
    }
    logger()->warn("upstream->browser error: {}", failure);
    publish_status("disconnected", "upstream error: " + failure);
    co_await s->browser->close(1000, "");
}

// Our own port at an address of this machine: the service listens on every interface, so that
// is this service whatever name or address the URL gives it.
asio::awaitable<bool> component::is_this_service(const std::string& url) {
    auto target = probe_target_of(url);
    const auto* t = std::get_if<probe_target>(&target);
    if (!t || t->port != ctx_.host.effective_port())
        co_return false;
    auto found = co_await async::capture(http::lookup_host(
        t->host, static_cast<std::uint16_t>(t->port), options_.upstream.open_timeout));
    if (!found) {
        if (found.failure.cancelled())
            found.failure.rethrow();
        co_return false; // the connection attempt reports it
    }
    // Without the interface list, loopback and the unspecified address are still known to be
    // ours.
    std::error_code unlisted;
    const auto local = platform::netif::ipv4_addresses(unlisted);
    for (const auto& endpoint : *found.value) {
        auto a = endpoint.address();
        if (a.is_v6() && a.to_v6().is_v4_mapped())
            a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
        if (a.is_loopback() || a.is_unspecified())
            co_return true;
        for (const auto& own : local)
            if (a.is_v4() && own.address == a.to_string())
                co_return true;
    }
    co_return false;
}

asio::awaitable<void> component::run_session(std::shared_ptr<session> s) {
    std::string url = discovery_.resolve_upstream().url.value_or("");
    if (url.empty()) {
        publish_status("error", "未选择播放器");
        co_await s->browser->close(CLOSE_NO_UPSTREAM, "no player selected");
        co_return;
    }
    s->url = url;
    publish_status("connecting", url);

    std::shared_ptr<http::websocket> conn;
    std::string refusal; // why there is no connection
    // Our own "/api/ws" would take the dialled session for a page and dial again, without end:
    // thousands of sessions a second.
    if (co_await is_this_service(url)) {
        refusal = "the upstream is this service itself";
    } else if (auto opened = co_await async::capture(http::ws_connect(url, options_.upstream))) {
        conn = std::move(*opened.value);
    } else {
        refusal = opened.failure.message();
    }
    if (!conn) {
        co_await throw_if_cancelled();
        logger()->warn("WS proxy failed to connect upstream {}: {}", url, refusal);
        std::string detail = "upstream connect failed: " + refusal;
        publish_status("error", detail);
        co_await s->browser->close(CLOSE_UPSTREAM_FAILED, cut_close_reason(detail));
        co_return;
    }

    s->upstream = conn;
    logger()->info("WS proxy connected to upstream {}", url);
    publish_status("connected", url);
    ctx_.play_state.set_connected(true);

    using namespace asio::experimental::awaitable_operators;
    // The pumps end as values, so one ending never cuts the other short; only a cancellation of
    // the session comes out of them.
    auto pumped = co_await async::capture(browser_to_upstream(s) && upstream_to_browser(s));
    publish_status("disconnected", "session ended");
    s->upstream_closing = true;
    close_soon(s->upstream, 1000, "");
    if (pumped) {
        co_await s->browser->close(1000, "");
        co_return;
    }
    close_soon(s->browser, 1000, "");
    pumped.failure.rethrow();
}

asio::awaitable<void> component::proxy_session(std::shared_ptr<http::websocket> browser) {
    auto s = std::make_shared<session>();
    s->browser = browser;
    active_.push_back(s);
    auto ran = co_await async::capture(run_session(s));
    std::erase(active_, s);
    // A session still resolving or connecting keeps the flag: it is live.
    if (active_.empty())
        ctx_.play_state.set_connected(false);
    if (!ran)
        ran.failure.rethrow();
}

asio::awaitable<void> component::on_retarget(json event) {
    std::string url = event_text(event, "url");
    std::string reason = event_text(event, "reason");
    logger()->info("上游切换（{} → {}），关闭 {} 个代理会话", reason, url.empty() ? "（无）" : url,
                   active_.size());
    if (!url.empty())
        co_await close_all_sessions(CLOSE_RETARGET, "upstream retarget: " + reason);
    else
        co_await close_all_sessions(CLOSE_NO_UPSTREAM, "upstream removed: " + reason);
}

namespace {

// ---- upstream status ----------------------------------------------------------------------

std::string failure_kind(const boost::system::error_code& ec) {
    if (ec == asio::error::connection_refused)
        return "ConnectionRefusedError";
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
        ec == asio::error::no_data || ec == asio::error::service_not_found)
        return "gaierror";
    if (ec == asio::error::timed_out)
        return "TimeoutError";
    return "OSError";
}

} // namespace

json ws_status_event(std::string state, std::string detail) {
    json e = events::make(events::kind::ws_status);
    e["state"] = std::move(state);
    e["detail"] = std::move(detail);
    return e;
}

std::string cut_close_reason(std::string_view text) {
    if (text.size() <= MAX_CLOSE_REASON)
        return std::string(text);
    std::size_t end = MAX_CLOSE_REASON;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end));
}

std::size_t component::live_sessions() const {
    return active_.size();
}

asio::awaitable<void> component::close_all_sessions(int code, std::string reason) {
    auto snapshot = active_;
    std::string cut = cut_close_reason(reason);
    for (const auto& s : snapshot)
        close_soon(s->browser, code, cut);
    for (const auto& s : snapshot) {
        if (!s->upstream)
            continue;
        s->upstream_closing = true;
        // A close never fails; the wait for it is bounded and only a cancellation ends it early.
        co_await async::wait_at_most(close_socket(s->upstream, 1000, ""),
                                     options_.retarget_close_limit);
    }
}

asio::awaitable<void> component::run_upstream_watcher() {
    // The watcher's queue holds retargets alone: the frames' events, a flood of them while
    // pages talk to the player, never push one out.
    events::subscription sub(ctx_.bus, {events::kind::upstream_retarget});
    while (true) {
        events::event_ptr event = sub.try_next();
        if (!event)
            event = co_await sub.next();
        if (!event) {
            logger()->warn("upstream watcher stopped: its event queue was closed");
            co_return;
        }
        if (!events::is(*event, events::kind::upstream_retarget))
            continue;
        if (auto acted = co_await async::capture(on_retarget(*event)); !acted) {
            co_await throw_if_cancelled();
            logger()->error("Acting on an upstream change failed: {}", acted.failure.message());
        }
    }
}

std::variant<probe_target, std::string> probe_target_of(const std::string& url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) {
        if (url.find("//") == std::string::npos)
            return std::string("no host in URL");
        return parsed.error().message();
    }
    if (!parsed->has_authority() || parsed->encoded_host().empty())
        return std::string("no host in URL");
    probe_target t;
    t.host = parsed->host_type() == boost::urls::host_type::name
                 ? util::lower_ascii(parsed->host_address())
                 : std::string(parsed->host_address());
    if (t.host.empty())
        return std::string("no host in URL");
    std::string port_text = parsed->has_port() ? std::string(parsed->port()) : "";
    // After an authority the path is empty or starts with "/"; anything else is a port that
    // did not parse as digits.
    auto path = parsed->encoded_path();
    if (!path.empty() && path.front() != '/') {
        std::string rest(path.substr(0, path.find('/')));
        return "Port could not be cast to integer value as '" + port_text + rest + "'";
    }
    if (!port_text.empty()) {
        auto n = util::parse_int(port_text);
        if (!n)
            return "Port could not be cast to integer value as '" + port_text + "'";
        if (*n < 0 || *n > 65535)
            return std::string("Port out of range 0-65535");
        t.port = static_cast<int>(*n);
    }
    if (t.port == 0) {
        std::string scheme = util::lower_ascii(parsed->scheme());
        t.port = (scheme == "wss" || scheme == "https") ? 443 : 80;
    }
    return t;
}

asio::awaitable<http::response> component::ws_status() {
    auto up = discovery_.resolve_upstream();
    std::string url = up.url.value_or("");
    json cfg = ctx_.config.load();
    auto proxy = qd::config::get_path("websocket.proxy", cfg);
    json out{{"proxy_enabled", proxy && util::is_set(*proxy)},
             {"upstream_url", util::url_without_password(url)},
             {"source", up.source},
             {"selected_id", discovery::selected_id(cfg)},
             {"reachable", false},
             {"rtt_ms", nullptr}};
    if (url.empty()) {
        out["detail"] = "未选择播放器";
        co_return http::response::json_body(out);
    }
    auto target = probe_target_of(url);
    if (auto* why = std::get_if<std::string>(&target)) {
        out["detail"] = "invalid upstream_url: " + *why;
        co_return http::response::json_body(out);
    }
    const auto& t = std::get<probe_target>(target);
    auto probe = co_await http::tcp_probe(t.host, t.port, options_.probe_limit);
    if (probe.timed_out) {
        out["detail"] = "TimeoutError: ";
    } else if (probe.error) {
        out["detail"] = failure_kind(probe.error) + ": " + probe.error.message();
    } else {
        out["reachable"] = true;
        out["rtt_ms"] = std::round(probe.rtt_ms * 10.0) / 10.0;
    }
    co_return http::response::json_body(out);
}

void component::on_start() {
    ctx_.tasks.spawn(run_upstream_watcher());
}

void component::add_routes(http::router& r) {
    r.add_ws("/api/ws", [this](std::shared_ptr<http::websocket> ws, http::request) {
        return proxy_session(std::move(ws));
    });
    r.add_async("GET", "/api/ws/status", [this](http::request) { return ws_status(); });
}

} // namespace qd::routes::ws_proxy
