// The discovery engine: mDNS browsing and resolves, the probe loop, subnet scans and player
// verification. Everything runs on the event loop's thread; nothing here takes a lock.
#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config.hpp"
#include "discovery.hpp"
#include "events.hpp"
#include "http/websocket.hpp"
#include "log.hpp"
#include "platform/avahi.hpp"
#include "platform/net.hpp"
#include "util/values.hpp"

namespace qd::discovery {

namespace {

namespace asio = boost::asio;
namespace avahi = platform::avahi;
namespace net = platform::net;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t MAX_SCAN_HOSTS = 1016;
constexpr int VERIFY_SLOTS = 16;
const char* NO_NETWORK = "无法确定本机局域网网段";

std::shared_ptr<spdlog::logger> dlog() {
    return log::get("qd.discovery");
}

struct task_handle {
    asio::cancellation_signal signal;
    bool done = false;
    std::unique_ptr<asio::steady_timer> finished;
};

struct engine_state {
    std::optional<asio::any_io_executor> ex; // the loop's, set by start
    std::shared_ptr<avahi::browser_engine> engine;
    std::shared_ptr<task_handle> probe_task;
    std::set<std::string> resolving, pending_reresolve;
    std::map<std::string, std::string> instance_to_id;
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::vector<net::ipv4_network>>>
        nets_cache;
};

engine_state& state() {
    static engine_state s;
    return s;
}

std::optional<json> cfg_value(std::string_view path) {
    return config::get_path(path);
}

std::string cfg_text(std::string_view path, std::string fallback) {
    auto v = cfg_value(path);
    return v ? util::text_or(&*v, std::move(fallback)) : fallback;
}

bool cfg_set(std::string_view path, bool fallback) {
    auto v = cfg_value(path);
    return v ? util::is_set(*v) : fallback;
}

// Bytes from the network as UTF-8, undecodable bytes replaced by U+FFFD.
std::string utf8_replacing(const std::string& bytes) {
    return json::parse(json(bytes).dump(-1, ' ', false, json::error_handler_t::replace))
        .get<std::string>();
}

bool cancelled(asio::cancellation_state cs) {
    return cs.cancelled() != asio::cancellation_type::none;
}

[[noreturn]] void throw_aborted() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

// ---- TCP reachability -----------------------------------------------------------------------

asio::awaitable<bool> connect_once(std::string host, int port) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    std::vector<tcp::endpoint> eps;
    if (auto v4 = net::parse_ipv4(host)) {
        eps.emplace_back(asio::ip::address_v4(*v4), static_cast<unsigned short>(port));
    } else {
        tcp::resolver resolver(ex);
        auto results = co_await resolver.async_resolve(
            host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return false;
        for (const auto& r : results)
            eps.push_back(r.endpoint());
    }
    tcp::socket sock(ex);
    co_await asio::async_connect(sock, eps, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return false;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    co_return true;
}

// Connect and close within `limit`; nothing is sent. A cancellation of the caller propagates.
asio::awaitable<bool> tcp_probe(std::string host, int port, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    if (port < 1 || port > 65535)
        co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    auto r =
        co_await (connect_once(std::move(host), port) || timer.async_wait(asio::use_awaitable));
    if (cancelled(co_await asio::this_coro::cancellation_state))
        throw_aborted();
    co_return r.index() == 0 && std::get<0>(r);
}

// ---- a counting semaphore on the loop --------------------------------------------------------

class loop_semaphore {
public:
    loop_semaphore(asio::any_io_executor ex, std::int64_t slots) : ex_(ex), free_(slots) {}

    struct slot {
        loop_semaphore* s = nullptr;
        slot(loop_semaphore* sem) : s(sem) {}
        slot(slot&& o) noexcept : s(std::exchange(o.s, nullptr)) {}
        ~slot() {
            if (s)
                s->release();
        }
    };

    asio::awaitable<slot> acquire() {
        if (free_ > 0 && waiters_.empty()) {
            --free_;
            co_return slot(this);
        }
        auto w = std::make_shared<waiter>(ex_);
        waiters_.push_back(w);
        boost::system::error_code ec;
        co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!w->granted) {
            waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        co_return slot(this);
    }

private:
    struct waiter {
        explicit waiter(asio::any_io_executor ex) : timer(ex) {
            timer.expires_at(std::chrono::steady_clock::time_point::max());
        }
        asio::steady_timer timer;
        bool granted = false;
    };

    void release() {
        if (waiters_.empty()) {
            ++free_;
            return;
        }
        auto w = waiters_.front();
        waiters_.pop_front();
        w->granted = true;
        w->timer.cancel();
    }

    asio::any_io_executor ex_;
    std::int64_t free_;
    std::deque<std::shared_ptr<waiter>> waiters_;
};

// ---- verification --------------------------------------------------------------------------

asio::awaitable<std::optional<json>> read_greeting(std::string host, int port) {
    if (!HAS_WS)
        co_return std::nullopt;
    auto url = net::player_ws_url(host, port);
    if (!url)
        co_return std::nullopt;
    std::shared_ptr<http::websocket> ws;
    std::optional<http::ws_message> first;
    bool failed = false;
    try {
        http::ws_client_options o;
        o.open_timeout = 2s;
        o.ping_interval = std::nullopt;
        o.close_timeout = 2s;
        o.max_message = 1024 * 1024;
        ws = co_await http::ws_connect(*url, o);
        auto guard = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
        guard->expires_after(3s);
        guard->async_wait([w = std::weak_ptr<http::websocket>(ws)](boost::system::error_code ec) {
            if (auto s = w.lock(); s && !ec)
                s->abort();
        });
        first = co_await ws->read();
        guard->cancel();
        if (first && ws->is_open())
            co_await ws->close(1000, "");
    } catch (const std::exception&) {
        failed = true;
    }
    // A verification cut off by its scan must not enter the player.
    if (cancelled(co_await asio::this_coro::cancellation_state))
        throw_aborted();
    if (failed || !first)
        co_return std::nullopt;
    json msg = json::parse(first->data, nullptr, false);
    if (msg.is_discarded() || !msg.is_object())
        co_return std::nullopt;
    auto st = msg.find("serviceType");
    if (st == msg.end() || !st->is_string() || *st != PLAYER_SERVICE_TYPE)
        co_return std::nullopt;
    co_return msg;
}

player_ptr choose_existing(const std::string& host, int port, const std::string& name,
                           const std::string& device_id, std::optional<std::string>& follow_host) {
    auto& reg = registry();
    if (auto p = reg.find_by_addr(host, port))
        return p;
    if (device_id.empty()) {
        std::vector<player_ptr> strong, weak;
        for (const auto& p : reg.players()) {
            if (p->name != name || p->ws_port != port)
                continue;
            if (p->source != "scan" && p->id == name)
                strong.push_back(p);
            if (p->source == "scan")
                weak.push_back(p);
        }
        if (strong.size() == 1)
            return strong.front();
        if (strong.empty() && weak.size() == 1) {
            if (!weak.front()->online)
                follow_host = host;
            return weak.front();
        }
        return nullptr;
    }
    if (auto known = reg.get(device_id)) {
        follow_host = host;
        return known;
    }
    return nullptr;
}

// ---- mDNS -----------------------------------------------------------------------------------

void on_service_state_changed(const std::string& type, const std::string& name, avahi::change kind);

std::optional<std::string> txt_value(const avahi::resolved_service& r, const std::string& key) {
    for (const auto& [k, v] : r.txt)
        if (utf8_replacing(k) == key)
            return v ? utf8_replacing(*v) : std::string();
    return std::nullopt;
}

asio::awaitable<void> resolve_steps(std::string name) {
    auto& st = state();
    auto engine = st.engine;
    if (!engine)
        throw std::runtime_error("the mDNS engine is not running");
    auto r = co_await engine->resolve(service_type(), name, 2000ms);
    if (!r)
        co_return;
    std::string app_key = cfg_text("discovery.app_key", "tl_lrc_player");
    auto app = txt_value(*r, "app");
    if (!app || *app != app_key)
        co_return;
    std::vector<std::string> cands;
    for (const auto& a : r->addresses)
        if (net::parse_ipv4(a))
            cands.push_back(a);
    std::vector<std::string> routable;
    for (const auto& a : cands) {
        auto v = *net::parse_ipv4(a);
        if (!net::is_loopback(v) && !net::is_link_local(v))
            routable.push_back(a);
    }
    if (!routable.empty()) {
        cands = routable;
    } else if (!cands.empty()) {
        if (auto primary = net::primary_ipv4())
            cands = {*primary};
    }
    if (cands.empty())
        co_return;
    int ws_port = DEFAULT_WS_PORT;
    if (auto wp = txt_value(*r, "ws_port"); wp && !wp->empty())
        if (auto n = util::parse_int(*wp); n && *n >= INT32_MIN && *n <= INT32_MAX)
            ws_port = static_cast<int>(*n);
    std::string label = id_from_instance(name);
    auto id = txt_value(*r, "id");
    auto shown = txt_value(*r, "name");
    auto info = std::make_shared<player_info>(player_info{
        .id = id && !id->empty() ? *id : label,
        .name = shown && !shown->empty() ? *shown : label,
        .host = pick_address(cands, ws_port),
        .ws_port = ws_port,
        .http_port = r->port,
        .source = "mdns",
        .online = true,
        .misses = 0,
        .last_seen = events::now_epoch(),
    });
    auto& reg = registry();
    if (auto old = reg.find_by_addr(info->host, info->ws_port);
        old && old->source == "scan" && old->id != info->id) {
        bool was_selected = old->id == selected_id();
        dlog()->info("scan 条目 {} 并入 mDNS 身份 {}", old->id, info->id);
        reg.remove(old->id);
        if (was_selected)
            config::set_path("player.selected_id", info->id);
    }
    if (reg.upsert(info)) {
        dlog()->info("发现播放器: {} ({}:{})", info->name, info->host, info->ws_port);
        service().publish_players_changed();
        service().maybe_heal(*reg.get(info->id));
    }
    st.instance_to_id[name] = info->id;
}

asio::awaitable<void> resolve_and_upsert(std::string name) {
    std::string failure;
    try {
        co_await resolve_steps(name);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty())
        dlog()->error("解析播放器服务失败: {}\n{}", name, failure);
    auto& st = state();
    st.resolving.erase(name);
    if (st.pending_reresolve.erase(name))
        on_service_state_changed("", name, avahi::change::updated);
}

void on_service_state_changed(const std::string&, const std::string& name, avahi::change kind) {
    try {
        auto& st = state();
        if (kind == avahi::change::removed) {
            std::string id;
            if (auto it = st.instance_to_id.find(name); it != st.instance_to_id.end()) {
                id = it->second;
                st.instance_to_id.erase(it);
            }
            if (id.empty())
                id = id_from_instance(name);
            if (registry().mark_offline(id)) {
                dlog()->info("播放器下线（mDNS goodbye）: {}", name);
                service().publish_players_changed();
            }
            return;
        }
        if (st.resolving.count(name)) {
            st.pending_reresolve.insert(name);
            return;
        }
        st.resolving.insert(name);
        asio::co_spawn(*st.ex, resolve_and_upsert(name), asio::detached);
    } catch (const std::exception& e) {
        dlog()->error("mDNS handler error\n{}", e.what());
    }
}

// ---- probe loop -----------------------------------------------------------------------------

asio::awaitable<void> probe_cycle() {
    auto& reg = registry();
    bool changed = reg.gc(float_cfg("discovery.offline_ttl_s", 600));
    std::int64_t misses_needed = int_cfg("discovery.probe_misses", 2);
    std::vector<player_ptr> snapshot = reg.players();
    for (const auto& p : snapshot) {
        if (!p->online || p->host.empty())
            continue;
        bool ok = co_await tcp_probe(p->host, p->ws_port, 1000ms);
        if (ok) {
            p->misses = 0;
            p->last_seen = events::now_epoch();
            continue;
        }
        p->misses += 1;
        if (p->misses >= misses_needed) {
            dlog()->info("播放器探活失败 {} 次，判离线: {}", p->misses, p->name);
            if (reg.mark_offline(p->id))
                changed = true;
        }
    }
    if (changed)
        service().publish_players_changed();
}

asio::awaitable<void> probe_loop() {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (true) {
        pause.expires_after(probe_interval());
        co_await pause.async_wait(asio::use_awaitable);
        std::string failure;
        try {
            co_await probe_cycle();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (cancelled(co_await asio::this_coro::cancellation_state))
            throw_aborted();
        if (!failure.empty())
            dlog()->error("探活循环出错\n{}", failure);
    }
}

// ---- subnet scan ----------------------------------------------------------------------------

struct scan_ctx {
    scan_ctx(asio::any_io_executor ex, std::int64_t concurrency)
        : sem(ex, concurrency), verify_sem(ex, VERIFY_SLOTS), all_done(ex) {
        all_done.expires_at(std::chrono::steady_clock::time_point::max());
    }
    loop_semaphore sem, verify_sem;
    std::chrono::milliseconds timeout{900};
    std::size_t remaining = 0;
    asio::steady_timer all_done;
    std::deque<asio::cancellation_signal> signals;

    void cancel_all() {
        for (auto& s : signals)
            s.emit(asio::cancellation_type::terminal);
    }
};

asio::awaitable<void> probe_host(std::shared_ptr<scan_ctx> ctx, std::string host) {
    auto slot = co_await ctx->sem.acquire();
    if (!co_await tcp_probe(host, DEFAULT_WS_PORT, ctx->timeout))
        co_return;
    auto vslot = co_await ctx->verify_sem.acquire();
    co_await verify_and_upsert(host, DEFAULT_WS_PORT, "scan");
}

std::string joined(const std::vector<net::ipv4_network>& nets) {
    std::string out;
    for (const auto& n : nets)
        out += (out.empty() ? "" : ", ") + n.to_string();
    return out;
}

} // namespace

// ---- settings and local addresses ----------------------------------------------------------

std::string service_type() {
    return cfg_text("discovery.service_type", "_http._tcp.local.");
}

std::string id_from_instance(const std::string& full_name) {
    std::string suffix = "." + service_type();
    if (full_name.size() >= suffix.size() &&
        full_name.compare(full_name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return full_name.substr(0, full_name.size() - suffix.size());
    auto pos = full_name.find("._");
    return pos == std::string::npos ? full_name : full_name.substr(0, pos);
}

std::int64_t int_cfg(std::string_view path, std::int64_t fallback) {
    auto v = cfg_value(path);
    return util::lenient_int(v ? &*v : nullptr, fallback);
}

double float_cfg(std::string_view path, double fallback) {
    auto v = cfg_value(path);
    return util::lenient_number(v ? &*v : nullptr, fallback);
}

std::chrono::seconds probe_interval() {
    return std::chrono::seconds(
        std::max<std::int64_t>(int_cfg("discovery.probe_interval_s", 30), 1));
}

std::chrono::milliseconds scan_timeout() {
    // A negative limit would fail every connect at once and make the scan's overall limit
    // shorter than its margin.
    std::int64_t ms = int_cfg("discovery.scan_timeout_ms", 900);
    return std::chrono::milliseconds(ms > 0 ? ms : 100);
}

std::int64_t scan_concurrency() {
    return std::max<std::int64_t>(int_cfg("discovery.scan_concurrency", 64), 1);
}

std::vector<net::ipv4_network> local_networks() {
    std::string cidr = util::trim(cfg_text("discovery.scan_cidr", ""));
    if (!cidr.empty()) {
        if (auto n = net::parse_network(cidr))
            return {*n};
        dlog()->warn("discovery.scan_cidr 无效: {}", util::repr(json(cidr)));
    }
    auto& st = state();
    auto now = std::chrono::steady_clock::now();
    if (st.nets_cache && now - st.nets_cache->first < 60s)
        return st.nets_cache->second;
    std::int64_t prefix = int_cfg("discovery.scan_prefix", 24);
    std::vector<std::string> order;
    auto primary = net::primary_ipv4();
    if (primary)
        order.push_back(*primary);
    for (const auto& a : net::own_ipv4()) // sorted as texts
        if (!primary || a != *primary)
            order.push_back(a);
    std::vector<net::ipv4_network> nets;
    for (const auto& a : order) {
        auto v = net::parse_ipv4(a);
        if (!v || prefix < 0 || prefix > 32)
            continue;
        auto n = net::network_of(*v, static_cast<int>(prefix));
        if (n && std::find(nets.begin(), nets.end(), *n) == nets.end())
            nets.push_back(*n);
    }
    st.nets_cache = std::make_pair(now, nets);
    return nets;
}

std::string pick_address(const std::vector<std::string>& addrs, int ws_port) {
    if (addrs.size() == 1)
        return addrs.front();
    std::vector<std::string> cands;
    for (const auto& n : local_networks())
        for (const auto& a : addrs) {
            auto v = net::parse_ipv4(a);
            if (v && n.contains(*v) && std::find(cands.begin(), cands.end(), a) == cands.end())
                cands.push_back(a);
        }
    if (cands.empty())
        cands = addrs;
    for (const auto& c : cands)
        if (registry().find_by_addr(c, ws_port))
            return c;
    return cands.front();
}

// ---- verification ----------------------------------------------------------------------------

asio::awaitable<player_ptr> verify_and_upsert(std::string host, int port, std::string source) {
    auto msg = co_await read_greeting(host, port);
    if (!msg)
        co_return nullptr;
    std::string name =
        util::text_or(msg->contains("serverName") ? &(*msg)["serverName"] : nullptr, "");
    if (name.empty())
        name = host;
    std::string device_id =
        util::text_or(msg->contains("deviceId") ? &(*msg)["deviceId"] : nullptr, "");

    std::optional<std::string> follow_host;
    player_ptr existing = choose_existing(host, port, name, device_id, follow_host);
    player_ptr player;
    double now = events::now_epoch();
    if (existing) {
        player = std::make_shared<player_info>(*existing);
        player->name = name;
        player->host = follow_host ? *follow_host : existing->host;
        player->online = true;
        player->misses = 0;
        player->last_seen = now;
    } else {
        player = std::make_shared<player_info>(player_info{
            .id = device_id.empty() ? source + "-" + host : device_id,
            .name = name,
            .host = host,
            .ws_port = port,
            .http_port = 0,
            .source = source,
            .online = true,
            .misses = 0,
            .last_seen = now,
        });
    }
    bool changed = registry().upsert(player);
    if (changed) {
        dlog()->info("扫描发现播放器: {} ({}:{})", player->name, player->host, player->ws_port);
        service().publish_players_changed();
        service().maybe_heal(*player);
    }
    co_return player;
}

// ---- scan ------------------------------------------------------------------------------------

asio::awaitable<json> scan_subnet() {
    auto& svc = service();
    if (svc.scanning_flag)
        co_return json{{"scanning", true}, {"players", registry().as_list()}};
    svc.scanning_flag = true;
    struct clear_flag {
        ~clear_flag() { service().scanning_flag = false; }
    } clear;

    auto nets = local_networks();
    if (nets.empty())
        co_return json{{"error", NO_NETWORK}, {"players", registry().as_list()}};
    std::vector<std::string> hosts = net::usable_hosts(nets, MAX_SCAN_HOSTS);
    const auto scanned = static_cast<std::int64_t>(hosts.size());
    auto ex = co_await asio::this_coro::executor;
    const std::int64_t concurrency = scan_concurrency();
    auto ctx = std::make_shared<scan_ctx>(ex, concurrency);
    ctx->timeout = scan_timeout();
    const std::int64_t waves = std::max<std::int64_t>(1, (scanned + concurrency - 1) / concurrency);
    const auto overall = ctx->timeout * waves + 5000ms;
    dlog()->info("开始子网扫描 {}（{} 台主机）", joined(nets), scanned);

    // The per-address tasks end with the scan, also when the scan's own caller is cancelled.
    struct cancel_tasks {
        std::shared_ptr<scan_ctx> c;
        ~cancel_tasks() { c->cancel_all(); }
    } cancel_on_exit{ctx};
    ctx->remaining = hosts.size();
    for (const auto& h : hosts) {
        auto& sig = ctx->signals.emplace_back();
        asio::co_spawn(ex, probe_host(ctx, h),
                       asio::bind_cancellation_slot(sig.slot(), [ctx](std::exception_ptr) {
                           if (--ctx->remaining == 0)
                               ctx->all_done.cancel();
                       }));
    }
    auto deadline = std::chrono::steady_clock::now() + overall;
    boost::system::error_code ec;
    while (ctx->remaining > 0 && std::chrono::steady_clock::now() < deadline) {
        ctx->all_done.expires_at(deadline);
        co_await ctx->all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (cancelled(co_await asio::this_coro::cancellation_state))
            throw_aborted();
    }
    if (ctx->remaining > 0) {
        ctx->cancel_all();
        dlog()->warn("子网扫描达到总时长上限，提前结束");
        while (ctx->remaining > 0) {
            ctx->all_done.expires_at(std::chrono::steady_clock::time_point::max());
            co_await ctx->all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (cancelled(co_await asio::this_coro::cancellation_state))
                throw_aborted();
        }
    }
    svc.last_scan_at = events::now_epoch();
    svc.scanning_flag = false;
    svc.publish_players_changed();
    co_return json{{"scanned", scanned}, {"players", registry().as_list()}};
}

// ---- start and stop --------------------------------------------------------------------------

namespace {
asio::awaitable<void> startup_scan() {
    co_await scan_subnet();
}
} // namespace

asio::awaitable<void> start() {
    auto& svc = service();
    auto& st = state();
    if (svc.started)
        co_return;
    if (!HAS_ZEROCONF) {
        dlog()->warn("mDNS 组件缺失，播放器自动发现不可用");
        co_return;
    }
    if (!cfg_set("discovery.enabled", true)) {
        dlog()->info("播放器自动发现已关闭（discovery.enabled=false）");
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    st.ex = ex;
    std::string failure;
    try {
        st.engine = avahi::browser_engine::open(ex);
        st.engine->browse(service_type(), on_service_state_changed);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        dlog()->error("播放器自动发现启动失败（不影响其他功能）\n{}", failure);
        if (st.engine)
            st.engine->close();
        st.engine.reset();
        co_return;
    }
    svc.started = true;
    auto task = std::make_shared<task_handle>();
    task->finished = std::make_unique<asio::steady_timer>(ex);
    task->finished->expires_at(std::chrono::steady_clock::time_point::max());
    st.probe_task = task;
    asio::co_spawn(ex, probe_loop(),
                   asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr) {
                       task->done = true;
                       task->finished->cancel();
                   }));
    if (cfg_set("discovery.scan_on_start", true))
        asio::co_spawn(ex, startup_scan(), asio::detached);
    dlog()->info("播放器自动发现已开启（浏览 {}）", service_type());
}

asio::awaitable<void> stop() {
    auto& st = state();
    if (auto task = std::exchange(st.probe_task, nullptr)) {
        task->signal.emit(asio::cancellation_type::terminal);
        boost::system::error_code ec;
        while (!task->done) {
            co_await task->finished->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (cancelled(co_await asio::this_coro::cancellation_state))
                throw_aborted(); // the shut-down's own limit ran out
        }
    }
    if (auto engine = std::exchange(st.engine, nullptr)) {
        try {
            engine->cancel_browse();
            engine->close();
        } catch (const std::exception&) {
        }
    }
    service().started = false;
}

} // namespace qd::discovery
