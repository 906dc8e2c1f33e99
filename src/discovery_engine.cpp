// The discovery engine: mDNS browsing and resolves, the probe loop, subnet scans and player
// verification. Everything runs on the event loop's thread; nothing here takes a lock.
#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <async.hpp>
#include <config.hpp>
#include <discovery.hpp>
#include <events.hpp>
#include <http/tcp_probe.hpp>
#include <http/websocket.hpp>
#include <log.hpp>
#include <platform/avahi.hpp>
#include <platform/net.hpp>
#include <util/values.hpp>

namespace qd::discovery {

namespace {

namespace asio = boost::asio;
namespace avahi = platform::avahi;
namespace net = platform::net;
using namespace std::chrono_literals;

constexpr std::size_t MAX_SCAN_HOSTS = 1016;
constexpr int VERIFY_SLOTS = 16;
// Begins with the words callers may match, then says how to name the network by hand.
const char* NO_NETWORK = "无法确定本机局域网网段（可在 discovery.scan_cidr 中指定）";

log::logger_ptr dlog() {
    return log::get("qd.discovery");
}

// The fallback serves twice: for an absent path here, and inside text_or for a value that is
// present but gives no text.
std::string cfg_text(config::store& cfg, std::string_view path, std::string fallback) {
    auto v = cfg.get_path(path);
    return v ? util::text_or(&*v, std::move(fallback)) : fallback;
}

// Only an absent path takes the fallback; a value that is present is judged by is_set, so an
// explicit false beats a fallback of true.
bool cfg_set(config::store& cfg, std::string_view path, bool fallback) {
    auto v = cfg.get_path(path);
    return v ? util::is_set(*v) : fallback;
}

bool cancelled(asio::cancellation_state cs) {
    return cs.cancelled() != asio::cancellation_type::none;
}

// Raises the error asio's own operations end with when cancelled, so callers need to know only one
// form of cancellation.
[[noreturn]] void throw_aborted() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Connect and close within `limit`; nothing is sent. A cancellation of the caller propagates.
asio::awaitable<bool> reachable(std::string host, int port, std::chrono::milliseconds limit) {
    auto r = co_await http::tcp_probe(std::move(host), port, limit);
    co_return r.reachable();
}

// ---- a counting semaphore on the loop --------------------------------------------------------

class loop_semaphore {
public:
    // Hands out slots in order of arrival. It must outlive its slots and waiters, which refer back
    // to it by plain pointer; probe_host ensures this by holding the shared scan_slots for its
    // whole run.
    loop_semaphore(asio::any_io_executor ex, std::int64_t slots) : ex_(ex), free_(slots) {}

    struct slot {
        loop_semaphore* s = nullptr;
        slot(loop_semaphore* sem) : s(sem) {}
        // The moved-from slot loses its pointer, so of the two destructors only one gives the slot
        // back.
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
        // Shared between this coroutine and the queue: release pops the entry from the deque while
        // the coroutine still has to wake up on its notification.
        auto w = std::make_shared<waiter>(ex_);
        waiters_.push_back(w);
        // Only a cancellation ends the wait early.
        auto waited = co_await async::capture(
            w->granted_note.wait_until([p = w.get()] { return p->granted; }));
        // Cancelled while still queued, the entry must go, or a later release would grant a slot
        // to nobody and it would be lost.
        if (waited.failure) {
            if (w->granted)
                release(); // the slot reached us as we left: pass it on
            else
                waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
            waited.failure.rethrow();
        }
        co_return slot(this);
    }

private:
    struct waiter {
        explicit waiter(asio::any_io_executor ex) : granted_note(ex) {}
        async::notification granted_note;
        bool granted = false;
    };

    // With a waiter queued the slot is handed over directly and free_ is not raised, so a newcomer
    // cannot take it before the waiter wakes. With one slot: A holds it (free_ 0), B queues, A
    // releases, free_ stays 0 and B is granted.
    void release() {
        if (waiters_.empty()) {
            ++free_;
            return;
        }
        auto w = waiters_.front();
        waiters_.pop_front();
        w->granted = true;
        w->granted_note.notify();
    }

    asio::any_io_executor ex_;
    std::int64_t free_;
    std::deque<std::shared_ptr<waiter>> waiters_;
};

// ---- verification --------------------------------------------------------------------------

asio::awaitable<std::optional<greeting>> read_greeting(std::string host, int port) {
    // A host and port that give no URL count as "no player here", the same answer as a failed
    // connection.
    auto url = net::player_ws_url(host, port);
    if (!url)
        co_return std::nullopt;
    // The greeting is the one message wanted, so pings are off and the message size is capped at 1
    // MiB. Each step has its own limit, because a verification slot is held throughout: 2 s to
    // open, 3 s for the greeting, 2 s to close.
    http::ws_client_options o;
    o.open_timeout = 2s;
    o.ping_interval = std::nullopt;
    o.close_timeout = 2s;
    o.max_message = 1024 * 1024;
    // No connection is the usual answer of an address without a player.
    auto opened = co_await async::capture(http::ws_connect(*url, o));
    std::optional<http::ws_message> first;
    if (opened) {
        std::shared_ptr<http::websocket> ws = std::move(*opened.value);
        auto guard = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
        // Bounds the read below for a peer that accepts the connection and then stays silent. The
        // handler holds the socket weakly, so a pending timer does not keep it alive, and
        // cancelling the timer gives the handler an error code, which skips the abort.
        guard->expires_after(3s);
        guard->async_wait([w = std::weak_ptr<http::websocket>(ws)](boost::system::error_code ec) {
            if (auto s = w.lock(); s && !ec)
                s->abort();
        });
        first = co_await ws->read();
        guard->cancel();
        if (first && ws->is_open())
            co_await ws->close(1000, "");
    }
    // A verification cut off by its scan must not enter the player.
    if (cancelled(co_await asio::this_coro::cancellation_state))
        throw_aborted();
    if (!first)
        co_return std::nullopt;
    co_return parse_greeting(first->data, first->binary);
}

// Decides which record a verified player belongs to; nullptr means a new one. follow_host is set
// only where the record should move to the new address; otherwise the caller keeps the record's
// host.
player_ptr choose_existing(player_registry& reg, const std::string& host, int port,
                           const std::string& name, const std::string& device_id,
                           std::optional<std::string>& follow_host) {
    if (auto p = reg.find_by_addr(host, port))
        return p;
    // Without a device id only name and port can match. A record not from a scan whose id equals
    // the name wins and keeps its host. Failing that, a scan record is taken if it is the only
    // match; with two of the same name the choice would be a guess, so a new record is made.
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
            // An online scan record keeps its host, since it may still be answering there; only an
            // offline one is taken to have moved.
            if (!weak.front()->online)
                follow_host = host;
            return weak.front();
        }
        return nullptr;
    }
    // The device id names the player wherever it is, so a known one follows to the new address
    // even while online.
    if (auto known = reg.get(device_id)) {
        follow_host = host;
        return known;
    }
    return nullptr;
}

// The first matching key decides. A key without a value gives "", which callers can tell from an
// absent key (nullopt).
std::optional<std::string> txt_value(const avahi::resolved_service& r, const std::string& key) {
    for (const auto& [k, v] : r.txt)
        if (util::utf8_replacing(k) == key)
            return v ? util::utf8_replacing(*v) : std::string();
    return std::nullopt;
}

std::string joined(const std::vector<net::ipv4_network>& nets) {
    std::string out;
    for (const auto& n : nets)
        out += (out.empty() ? "" : ", ") + n.to_string();
    return out;
}

} // namespace

// The engine's own state; the loop thread only.
struct discovery_service::engine {
    explicit engine(asio::any_io_executor loop) : tasks(std::move(loop)) {}
    // Shared, because a resolve under way keeps its own reference while stop takes this one away.
    std::shared_ptr<avahi::browser_engine> mdns;
    // The probe loop, resolves and the start-up scan: a stop ends the probe loop alone, the
    // service's finish ends them all and waits for them.
    async::task_set tasks;
    // Kept apart from the set so that stop can cancel and await the loop without touching resolves
    // or a scan.
    async::task probe_task;
    bool finishing = false;   // no task is started once the finish has begun
    bool daemon_lost = false; // the daemon's loss was logged and it has not come back since
    // Both hold mDNS instance names. A name in resolving has one resolve running; one in
    // pending_reresolve was announced again meanwhile and gets another resolve afterwards.
    std::set<std::string> resolving, pending_reresolve;
    // A goodbye carries only the instance name, while the player's id may have come from its TXT
    // record; this finds the id again.
    std::map<std::string, std::string> instance_to_id;
    std::optional<std::pair<std::chrono::steady_clock::time_point, std::vector<net::ipv4_network>>>
        nets_cache;
    // The interface address and segment last logged as taken for want of a route; "" while a
    // route names the address.
    std::string lan_fallback_logged;
};

namespace {

// ---- mDNS -----------------------------------------------------------------------------------

void on_service_state_changed(discovery_service* self, const std::string& name, avahi::change kind);

// A resolve's steps; what made it fail when it cannot run at all (no engine after a stop).
asio::awaitable<std::optional<std::string>> resolve_steps(discovery_service* self,
                                                          std::string name) {
    auto& cfg = self->ctx().config;
    // A local reference: stop may reset the engine's pointer while the resolve below is suspended.
    auto mdns = self->engine_state().mdns;
    if (!mdns)
        co_return "the mDNS engine is not running";
    // No answer within 2 s ends quietly, as does a service of another app below: nullopt here
    // means "nothing to report", not "player found".
    auto r = co_await mdns->resolve(self->service_type(), name, 2000ms);
    if (!r)
        co_return std::nullopt;
    std::string app_key = cfg_text(cfg, "discovery.app_key", "tl_lrc_player");
    // The browsed type is a general one by default, so other services turn up too; the "app" TXT
    // value has to equal the configured key.
    auto app = txt_value(*r, "app");
    if (!app || *app != app_key)
        co_return std::nullopt;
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
        co_return std::nullopt;
    // A missing, empty or non-numeric "ws_port", or one that does not fit an int, leaves the
    // default 8082. The port in the service record itself goes to http_port.
    int ws_port = DEFAULT_WS_PORT;
    if (auto wp = txt_value(*r, "ws_port"); wp && !wp->empty())
        if (auto n = util::parse_int(*wp); n && *n >= INT32_MIN && *n <= INT32_MAX)
            ws_port = static_cast<int>(*n);
    std::string label = self->id_from_instance(name);
    auto id = txt_value(*r, "id");
    auto shown = txt_value(*r, "name");
    // The id and name come from the TXT record when given and not empty, else from the instance
    // name.
    auto info = std::make_shared<player_info>(player_info{
        .id = id && !id->empty() ? *id : label,
        .name = shown && !shown->empty() ? *shown : label,
        .host = self->pick_address(cands, ws_port),
        .ws_port = ws_port,
        .http_port = r->port,
        .source = "mdns",
        .online = true,
        .misses = 0,
        .last_seen = events::now_epoch(),
    });
    auto& reg = self->registry();
    // A scan may have entered this player earlier under an id of its own. That record goes before
    // the upsert, or one address would stand in the table twice.
    if (auto old = reg.find_by_addr(info->host, info->ws_port);
        old && old->source == "scan" && old->id != info->id) {
        // A selection on the old id moves to the new one before the upsert, so the published list
        // and maybe_heal below already see this player as selected.
        bool was_selected = old->id == self->selected_id();
        dlog()->info("scan 条目 {} 并入 mDNS 身份 {}", old->id, info->id);
        reg.remove(old->id);
        if (was_selected)
            cfg.set_path("player.selected_id", info->id);
    }
    if (reg.upsert(info)) {
        dlog()->info("发现播放器: {} ({}:{})", info->name, info->host, info->ws_port);
        self->publish_players_changed();
        // The stored record is passed, not the one built here; it is there because upsert has just
        // added or merged that id.
        self->maybe_heal(*reg.get(info->id));
    }
    // Recorded even when nothing changed, so that a later goodbye still finds the right id.
    self->engine_state().instance_to_id[name] = info->id;
    co_return std::nullopt;
}

asio::awaitable<void> resolve_and_upsert(discovery_service* self, std::string name) {
    // A resolve cut off by the service's finish is no failure to report; anything else that
    // goes wrong in its steps ends it here and is logged.
    auto done = co_await async::capture(resolve_steps(self, name));
    if (done.value && *done.value)
        dlog()->error("解析播放器服务失败: {}\n{}", name, **done.value);
    else if (done.failure && !done.failure.cancelled())
        dlog()->error("解析播放器服务失败: {}\n{}", name, done.failure.what());
    // The name must leave resolving before the handler is called again; otherwise the handler
    // would see a resolve still running and only mark the name as pending, with nothing left to
    // pick it up.
    auto& st = self->engine_state();
    st.resolving.erase(name);
    if (st.pending_reresolve.erase(name))
        on_service_state_changed(self, name, avahi::change::updated);
}

// Entry point for browse events and for the repeat that resolve_and_upsert asks for. A goodbye
// takes effect at once; any other change starts a resolve, at most one per name. Exceptions end
// here in a log line and do not reach the caller.
void on_service_state_changed(discovery_service* self, const std::string& name,
                              avahi::change kind) {
    try {
        auto& st = self->engine_state();
        if (kind == avahi::change::removed) {
            std::string id;
            if (auto it = st.instance_to_id.find(name); it != st.instance_to_id.end()) {
                id = it->second;
                st.instance_to_id.erase(it);
            }
            // A service that was never resolved to a player has no mapping, so the id is derived
            // from its name; if no record has that id, mark_offline returns false and nothing is
            // published.
            if (id.empty())
                id = self->id_from_instance(name);
            if (self->registry().mark_offline(id)) {
                dlog()->info("播放器下线（mDNS goodbye）: {}", name);
                self->publish_players_changed();
            }
            return;
        }
        // Announcements during a resolve collapse into one repeat: three updates while it runs
        // lead to a single further resolve, which reads the latest data.
        if (st.resolving.count(name)) {
            st.pending_reresolve.insert(name);
            return;
        }
        if (st.finishing)
            return;
        // Marked before the spawn, because the task itself clears the mark when it ends.
        st.resolving.insert(name);
        st.tasks.spawn(resolve_and_upsert(self, name));
    } catch (const std::exception& e) {
        dlog()->error("mDNS handler error\n{}", e.what());
    }
}

// The daemon's loss and return, said once each. Players found before stay as they are: the
// probe loop tells whether they are still there, and the browse made anew on the daemon's
// return finds them again (unchanged ones then change nothing).
void on_daemon_state(discovery_service* self, avahi::daemon_state state) {
    // The flag pairs the messages: lost, lost, running gives one warning and one notice, and a
    // first "running" after a start says nothing.
    auto& st = self->engine_state();
    if (state == avahi::daemon_state::lost && !st.daemon_lost) {
        st.daemon_lost = true;
        dlog()->warn("mDNS 浏览中断: avahi-daemon 已断开，恢复后重新浏览");
    } else if (state == avahi::daemon_state::running && st.daemon_lost) {
        st.daemon_lost = false;
        dlog()->info("avahi-daemon 已恢复，重新浏览 {}", self->service_type());
    }
}

// ---- probe loop -----------------------------------------------------------------------------

asio::awaitable<void> probe_cycle(discovery_service* self) {
    // Probes the online players one after another and publishes at most once per cycle, however
    // many changed. Offline players are skipped, so the probe never brings one back; a resolve or
    // a verification does.
    auto& reg = self->registry();
    bool changed = reg.gc(self->float_cfg("discovery.offline_ttl_s", 600));
    std::int64_t misses_needed = self->int_cfg("discovery.probe_misses", 2);
    // A copy of the pointers, because other tasks may add or remove players while a probe is
    // awaited, which would invalidate iterators into the table.
    std::vector<player_ptr> snapshot = reg.players();
    for (const auto& p : snapshot) {
        if (!p->online || p->host.empty())
            continue;
        bool ok = co_await reachable(p->host, p->ws_port, 1000ms);
        if (ok) {
            p->misses = 0;
            // The offline ttl counts from this moment, so a player is forgotten only that long
            // after its last answer, not after being judged offline.
            p->last_seen = events::now_epoch();
            continue;
        }
        // With the default of 2, the first failure leaves the player online and the second in a
        // row takes it offline; a success in between resets the count. A setting of 0 or less acts
        // like 1.
        p->misses += 1;
        if (p->misses >= misses_needed) {
            dlog()->info("播放器探活失败 {} 次，判离线: {}", p->misses, p->name);
            // False when the player went offline or was removed during the await; then there is no
            // change of this cycle's own to publish.
            if (reg.mark_offline(p->id))
                changed = true;
        }
    }
    if (changed)
        self->publish_players_changed();
}

asio::awaitable<void> probe_loop(discovery_service* self) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (true) {
        // Read anew each round, so a changed interval applies from the next pause on. Pausing
        // first means that no probe runs right at the start.
        pause.expires_after(self->probe_interval());
        co_await pause.async_wait(asio::use_awaitable);
        auto cycle = co_await async::capture(probe_cycle(self));
        // capture also catches a cancellation, so it is looked for here and raised again, ending
        // the loop instead of being logged as a failed cycle.
        if (cancelled(co_await asio::this_coro::cancellation_state))
            throw_aborted();
        if (cycle.failure)
            dlog()->error("探活循环出错\n{}", cycle.failure.what());
    }
}

// ---- subnet scan ----------------------------------------------------------------------------

struct scan_slots {
    // Two limits for one scan: the configured concurrency for connects, and a fixed 16 for the
    // longer WebSocket verifications.
    scan_slots(asio::any_io_executor ex, std::int64_t concurrency)
        : probes(ex, concurrency), verifications(ex, VERIFY_SLOTS) {}
    loop_semaphore probes, verifications;
    std::chrono::milliseconds timeout{900};
};

asio::awaitable<void> probe_host(discovery_service* self, std::shared_ptr<scan_slots> slots,
                                 std::string host) {
    // Held until the task ends, through the verification too, so verifying addresses count against
    // the connect limit. The slots are locals and are released before the shared scan_slots
    // parameter goes.
    auto slot = co_await slots->probes.acquire();
    if (!co_await reachable(host, DEFAULT_WS_PORT, slots->timeout))
        co_return;
    auto vslot = co_await slots->verifications.acquire();
    co_await self->verify_and_upsert(host, DEFAULT_WS_PORT, "scan");
}

asio::awaitable<void> startup_scan(discovery_service* self) {
    json result = co_await self->scan_subnet();
    if (auto error = result.find("error"); error != result.end())
        dlog()->warn("启动时的子网扫描已跳过: {}", error->get<std::string>());
    else if (result.contains("scanning"))
        dlog()->info("启动时的子网扫描已跳过: 已有一次扫描在进行");
}

// Ends every task of the engine and waits for them; nothing of discovery runs afterwards.
asio::awaitable<void> end_tasks(async::task_set& tasks) {
    // Cancelling only asks; the join is what makes sure that no task still uses the service.
    tasks.cancel_all();
    co_await tasks.join();
}

} // namespace

// ---- settings and local addresses ----------------------------------------------------------

std::string id_from_instance(const std::string& full_name, const std::string& service_type) {
    // "Den._http._tcp.local." for type "_http._tcp.local." gives "Den". A name of another type is
    // cut at its first "._", and one without that is returned whole.
    std::string suffix = "." + service_type;
    if (full_name.size() >= suffix.size() &&
        full_name.compare(full_name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return full_name.substr(0, full_name.size() - suffix.size());
    auto pos = full_name.find("._");
    return pos == std::string::npos ? full_name : full_name.substr(0, pos);
}

discovery_service::discovery_service(app::context ctx, options o)
    : ctx_(ctx), options_(o), registry_(&ctx.config),
      engine_(std::make_unique<engine>(ctx.loop.get_executor())),
      start_tasks_(ctx.loop.get_executor()) {}

// Defined here because the unique_ptr member needs the complete engine type to delete it.
discovery_service::~discovery_service() = default;

discovery_service::engine& discovery_service::engine_state() {
    return *engine_;
}

std::string discovery_service::service_type() {
    return cfg_text(ctx_.config, "discovery.service_type", "_http._tcp.local.");
}

std::string discovery_service::id_from_instance(const std::string& full_name) {
    return discovery::id_from_instance(full_name, service_type());
}

std::int64_t discovery_service::int_cfg(std::string_view path, std::int64_t fallback) {
    auto v = ctx_.config.get_path(path);
    return util::lenient_int(v ? &*v : nullptr, fallback);
}

double discovery_service::float_cfg(std::string_view path, double fallback) {
    auto v = ctx_.config.get_path(path);
    return util::lenient_number(v ? &*v : nullptr, fallback);
}

// The floor of 1 s matters: with 0 or less the probe loop's pause would end at once and it would
// spin.
std::chrono::seconds discovery_service::probe_interval() {
    return std::chrono::seconds(
        std::max<std::int64_t>(int_cfg("discovery.probe_interval_s", 30), 1));
}

std::chrono::milliseconds discovery_service::scan_timeout() {
    // A negative limit would fail every connect at once and make the scan's overall limit
    // shorter than its margin.
    std::int64_t ms = int_cfg("discovery.scan_timeout_ms", 900);
    return std::chrono::milliseconds(ms > 0 ? ms : 100);
}

// The floor of 1 is required: with no slots every probe would wait for ever, and scan_subnet
// divides by this value.
std::int64_t discovery_service::scan_concurrency() {
    return std::max<std::int64_t>(int_cfg("discovery.scan_concurrency", 64), 1);
}

std::vector<net::ipv4_network> discovery_service::local_networks() {
    std::string cidr = util::trim(cfg_text(ctx_.config, "discovery.scan_cidr", ""));
    if (!cidr.empty()) {
        // A valid setting replaces detection altogether and bypasses the cache, so a change to it
        // works at once. An invalid one is logged and detection goes on.
        if (auto n = net::parse_network(cidr))
            return {*n};
        dlog()->warn("discovery.scan_cidr 无效: {}", util::repr(json(cidr)));
    }
    auto& st = *engine_;
    auto now = std::chrono::steady_clock::now();
    if (st.nets_cache && now - st.nets_cache->first < 60s)
        return st.nets_cache->second;
    std::int64_t prefix = int_cfg("discovery.scan_prefix", 24);
    auto network = [prefix](const std::string& a) -> std::optional<net::ipv4_network> {
        auto v = net::parse_ipv4(a);
        if (!v || prefix < 0 || prefix > 32)
            return std::nullopt;
        return net::network_of(*v, static_cast<int>(prefix));
    };
    // The LAN address goes first and the order is kept in the result; pick_address relies on it to
    // prefer that network.
    std::vector<std::string> order;
    auto lan = net::lan_ipv4();
    std::optional<std::string> primary;
    if (lan) {
        primary = lan->address;
        order.push_back(*primary);
    }
    for (const auto& a : net::own_ipv4(primary)) // sorted as texts
        if (!primary || a != *primary)
            order.push_back(a);
    std::vector<net::ipv4_network> nets;
    for (const auto& a : order) {
        auto n = network(a);
        // Two own addresses in the same segment give one network, so it is not swept twice.
        if (n && std::find(nets.begin(), nets.end(), *n) == nets.end())
            nets.push_back(*n);
    }
    // Said once for each new choice, not at every recomputation.
    std::string fallback;
    // A named interface means that the address was taken for want of a default route. The text of
    // interface, address and segment serves as the key that tells a new choice from one already
    // logged.
    if (lan && !lan->interface.empty()) {
        auto n = network(lan->address);
        const std::string segment = n ? n->to_string() : "无";
        fallback = lan->interface + " " + lan->address + " " + segment;
        if (fallback != st.lan_fallback_logged)
            dlog()->info("没有默认路由，本机局域网地址取网卡 {} 的 {}（网段 {}）", lan->interface,
                         lan->address, segment);
    }
    // Becomes "" once a route names the address again, so a later loss of the route is logged
    // anew.
    st.lan_fallback_logged = fallback;
    st.nets_cache = std::make_pair(now, nets);
    return nets;
}

// Needs at least one address; resolve_steps returns before the call when it has none. A single
// address is returned without looking at the networks.
std::string discovery_service::pick_address(const std::vector<std::string>& addrs, int ws_port) {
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
    // An address already in the table wins, so a player announcing several does not switch between
    // them from one resolve to the next.
    for (const auto& c : cands)
        if (registry_.find_by_addr(c, ws_port))
            return c;
    return cands.front();
}

// ---- verification ----------------------------------------------------------------------------

asio::awaitable<player_ptr> discovery_service::verify_and_upsert(std::string host, int port,
                                                                 std::string source) {
    auto msg = co_await read_greeting(host, port);
    if (!msg)
        co_return nullptr;
    // A greeting without a server name is still a player; the host then serves as its name.
    std::string name = msg->server_name.empty() ? host : msg->server_name;
    const std::string& device_id = msg->device_id;

    std::optional<std::string> follow_host;
    player_ptr existing = choose_existing(registry_, host, port, name, device_id, follow_host);
    player_ptr player;
    double now = events::now_epoch();
    if (existing) {
        // A copy is changed, not the record itself: upsert finds changes by comparing with the
        // stored record, and given that same record it would report none. Id, port, HTTP port and
        // source stay those of the existing player.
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
    bool changed = registry_.upsert(player);
    if (changed) {
        dlog()->info("扫描发现播放器: {} ({}:{})", player->name, player->host, player->ws_port);
        publish_players_changed();
        maybe_heal(*player);
    }
    co_return player;
}

// ---- scan ------------------------------------------------------------------------------------

asio::awaitable<json> discovery_service::scan_subnet() {
    // Nothing is awaited between this test and setting the flag, so on the one loop thread two
    // scans cannot both pass it.
    if (scanning_flag)
        co_return json{{"scanning", true}, {"players", registry_.as_list()}};
    scanning_flag = true;
    // Clears the flag on every way out, including the early return below and a cancellation; a
    // flag left set would block all later scans.
    struct clear_flag {
        discovery_service* self;
        ~clear_flag() { self->scanning_flag = false; }
    } clear{this};

    auto nets = local_networks();
    if (nets.empty())
        co_return json{{"error", NO_NETWORK}, {"players", registry_.as_list()}};
    std::vector<std::string> hosts = net::usable_hosts(nets, MAX_SCAN_HOSTS);
    const auto scanned = static_cast<std::int64_t>(hosts.size());
    auto ex = co_await asio::this_coro::executor;
    const std::int64_t concurrency = scan_concurrency();
    auto slots = std::make_shared<scan_slots>(ex, concurrency);
    slots->timeout = scan_timeout();
    // Rounded up: 254 hosts at concurrency 64 make (254 + 63) / 64 = 4 waves, so at 900 ms each
    // the overall limit is 4 * 900 + 5000 = 8600 ms. The margin leaves time for verifications.
    const std::int64_t waves = std::max<std::int64_t>(1, (scanned + concurrency - 1) / concurrency);
    const auto overall = slots->timeout * waves + 5000ms;
    dlog()->info("开始子网扫描 {}（{} 台主机）", joined(nets), scanned);

    // One task per address is started at once; the semaphores in slots decide how many of them
    // work at a time.
    async::task_set probes(ex);
    for (const auto& h : hosts)
        probes.spawn(probe_host(this, slots, h));
    auto in_time = co_await async::capture(async::wait_at_most(probes.join(), overall));
    if (!in_time) {
        // The scan is cancelled: its per-address tasks end before it does, so none of them
        // works on after the service that cancelled it.
        probes.cancel_all();
        // This coroutine is itself cancelled here; without the reset the next co_await would throw
        // at once and the join would not wait for the tasks.
        co_await asio::this_coro::reset_cancellation_state();
        co_await probes.join();
        in_time.failure.rethrow();
    }
    // Running out of time is no error: players entered so far stay, and the result is given as
    // usual. "scanned" counts the addresses queued, even if some were cut off.
    if (!*in_time.value) {
        probes.cancel_all();
        dlog()->warn("子网扫描达到总时长上限，提前结束");
        co_await probes.join();
    }
    last_scan_at = events::now_epoch();
    // Cleared before the event goes out, so that a subscriber asking scanning() sees the scan as
    // over.
    scanning_flag = false;
    publish_players_changed();
    co_return json{{"scanned", scanned}, {"players", registry_.as_list()}};
}

// ---- start and stop --------------------------------------------------------------------------

asio::awaitable<void> discovery_service::start() {
    auto& st = *engine_;
    if (started)
        co_return;
    if (!cfg_set(ctx_.config, "discovery.enabled", true)) {
        dlog()->info("播放器自动发现已关闭（discovery.enabled=false）");
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    std::optional<avahi::error> failure;
    st.daemon_lost = false;
    auto on_state = [this](avahi::daemon_state state) { on_daemon_state(this, state); };
    // Opening the engine and starting the browse can each fail; both errors are collected in
    // failure and handled in one place below.
    if (auto opened = avahi::browser_engine::open(ex, on_state); !opened) {
        failure = std::move(opened.error());
    } else {
        st.mdns = std::move(*opened);
        failure =
            st.mdns->browse(service_type(), [this](const std::string&, const std::string& name,
                                                   avahi::change kind) {
                on_service_state_changed(this, name, kind);
            });
    }
    if (failure) {
        // One line that names what the operator can start.
        dlog()->error("播放器自动发现启动失败（不影响其他功能） ({}: {})",
                      failure->kind == "DaemonUnavailable" ? "avahi-daemon 未运行"
                                                           : "avahi-daemon 出错",
                      failure->message);
        // The engine may have opened before the browse failed, so it is closed here. started stays
        // false, which lets a later start try again.
        if (st.mdns)
            st.mdns->close();
        st.mdns.reset();
        co_return;
    }
    started = true;
    // The handle is kept so that stop can end this loop alone.
    st.probe_task = st.tasks.spawn(probe_loop(this));
    // Nothing waits for the scan but the service's finish.
    if (cfg_set(ctx_.config, "discovery.scan_on_start", true))
        st.tasks.spawn(startup_scan(this));
    dlog()->info("播放器自动发现已开启（浏览 {}）", service_type());
}

asio::awaitable<void> discovery_service::stop() {
    auto& st = *engine_;
    // Taking the handle out of the engine first makes a second stop find nothing to do, even while
    // this one is waiting. The same holds for the mDNS engine below.
    if (auto probe = std::exchange(st.probe_task, async::task{})) {
        probe.cancel();
        // A cancellation here is the shut-down's own limit running out.
        co_await probe.wait();
    }
    if (auto mdns = std::exchange(st.mdns, nullptr)) {
        mdns->cancel_browse();
        mdns->close();
    }
    // Cleared last, so a start that arrives while the probe loop is still ending does nothing.
    started = false;
}

asio::awaitable<void> discovery_service::deferred_start() {
    // Set before the first await, so finish can tell a start that ran at least partly, and needs a
    // stop, from one cancelled before its body began.
    start_reached_ = true;
    co_await start();
}

void discovery_service::on_start() {
    start_task_ = start_tasks_.spawn(deferred_start());
}

asio::awaitable<void> discovery_service::finish() {
    if (start_reached_)
        co_await stop();
    else
        co_await start_task_.wait();
    // Comes after stop: the browse is closed by then and finishing is set, so no new resolve joins
    // the set while it is being emptied.
    co_await end_tasks(engine_->tasks);
}

asio::awaitable<void> discovery_service::on_finish() {
    start_task_.cancel();
    // Set before anything is awaited, since browse events may still arrive during the stop and
    // must not spawn resolves. If the limit passes first, the shut-down simply goes on; only
    // failures other than a cancellation are passed up.
    engine_->finishing = true;
    auto ended = co_await async::capture(async::wait_at_most(finish(), options_.stop_limit));
    // A cancellation that reaches the shut-down here ends only this wait.
    if (ended.failure && !ended.failure.cancelled())
        ended.failure.rethrow();
}

} // namespace qd::discovery
