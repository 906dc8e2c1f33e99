#include "remote_lyrics.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "events.hpp"
#include "http/client.hpp"
#include "http/tls_client.hpp"
#include "http/websocket.hpp"
#include "log.hpp"
#include "remote_lyrics_pairing.hpp"
#include "util/json.hpp"
#include "util/values.hpp"

namespace qd::remote_lyrics {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// An attempt of the supervisor that failed before any connection was made.
class attempt_failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The relay or the network ended an open link.
class link_closed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using util::member;

using signature = std::array<std::string, 5>;

// The relay settings that make the supervisor reconnect when they change.
signature signature_of(const json& section) {
    return {
        util::is_set(member(section, "enabled") ? *member(section, "enabled") : json()) ? "1" : "0",
        util::text_form(member(section, "server_url")), util::text_form(member(section, "code")),
        util::text_form(member(section, "secret")), role_of(member(section, "role"))};
}

json remote_section(const json& doc) {
    const json* s = member(doc, "remote");
    return s && s->is_object() ? *s : json::object();
}

std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& s) {
        return s.code().message();
    } catch (const std::exception& s) {
        return s.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string kind_of_failure(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const attempt_failure&) {
        return "ClaimFailed";
    } catch (const link_closed&) {
        return "ConnectionClosed";
    } catch (const http::status_error&) {
        return "InvalidStatus";
    } catch (const boost::system::system_error&) {
        return "ConnectionError";
    } catch (const std::exception&) {
        return "Error";
    } catch (...) {
        return "Error";
    }
}

bool cancelled_by(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& s) {
        return s.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

int status_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const http::status_error& s) {
        return s.status();
    } catch (...) {
        return 0;
    }
}

// Why an open link ended, in the words of its close.
std::string close_text(const http::ws_close_info& info) {
    if (info.close_frame)
        return info.reason.empty()
                   ? fmt::format("received close frame {}", info.code)
                   : fmt::format("received close frame {} ({})", info.code, info.reason);
    return info.error.empty() ? std::string("no close frame received") : info.error;
}

asio::awaitable<void> close_link(std::shared_ptr<http::websocket> ws) {
    std::string no_reason;
    co_await ws->close(1000, std::move(no_reason));
}

asio::awaitable<void> send_text(std::shared_ptr<http::websocket> ws, std::string text) {
    try {
        http::ws_message m{std::move(text)};
        co_await ws->write(std::move(m));
    } catch (...) {
        // The session learns of a broken link from its own receive.
    }
}

} // namespace

struct client::settings {
    json section;
    std::string server_url, code, secret, role;
    std::string pair_base; // the relay base recorded beside the secret
};

struct client::owner_pair {
    std::string code, secret, base;
};

struct client::inbox {
    explicit inbox(asio::any_io_executor ex) : ready(std::move(ex)) {}
    std::deque<std::optional<http::ws_message>> frames; // nullopt: the link has ended
    async::notification ready;
};

json remote_state::to_json() const {
    json j{{"enabled", enabled},
           {"code", code},
           {"role", role},
           {"screens", screens},
           {"screen_online", screen_online},
           {"pusher_online", pusher_online},
           {"has_full_sync", has_full_sync},
           {"active", active},
           {"player_yielding", player_yielding},
           {"error", error}};
    if (relay_caps)
        j["relay_caps"] = *relay_caps;
    return j;
}

client::client(app::context ctx, options opts)
    : ctx_(ctx), opts_(opts), sync_(opts.transfer_ttl), transfer_timer_(ctx.loop),
      wake_signal_(ctx.loop.get_executor()), tasks_(ctx.loop.get_executor()) {}

client::~client() = default;

// ---- state record, events, take-over -------------------------------------------------------

json client::get_state() const {
    std::lock_guard lk(mu_);
    return state_.to_json();
}

void client::add_snapshot(app::snapshot& s) const {
    s.set("remote", get_state());
}

void client::publish(json event) {
    // Once started, every event goes through the loop, so that the relay's events reach the bus
    // in the order they were made, whichever thread made them.
    if (loop_stored_.load() && !ctx_.loop.stopped()) {
        asio::post(ctx_.loop, [&bus = ctx_.bus, e = std::move(event)]() mutable {
            bus.publish(std::move(e));
        });
        return;
    }
    ctx_.bus.publish(std::move(event));
}

void client::publish_state(const relay_message* msg) {
    json state = get_state();
    if (msg)
        state["msg"] = util::raw_json(msg->text);
    json event = events::make(events::kind::remote);
    event["state"] = std::move(state);
    publish(std::move(event));
}

bool client::manual_active() const {
    try {
        return ctx_.screen.manual && ctx_.screen.manual->active();
    } catch (...) {
        return false;
    }
}

bool client::receiver_active() const {
    try {
        return ctx_.screen.receivers && ctx_.screen.receivers->receiver_active();
    } catch (...) {
        return false;
    }
}

std::shared_ptr<const relay_message> client::cached(const std::string& type) const {
    std::lock_guard lk(mu_);
    auto it = cache_.find(type);
    return it == cache_.end() ? nullptr : it->second;
}

void client::clear_cache() {
    // Without its cached lyrics the relay must not count as holding full lyrics: a take-over
    // would show nothing.
    std::lock_guard lk(mu_);
    cache_.clear();
    state_.has_full_sync = false;
}

void client::evaluate() {
    const bool yielding = ctx_.play_state.is_yielding();
    bool changed = false, active = false;
    {
        std::lock_guard lk(mu_);
        state_.player_yielding = yielding;
        const bool should = state_.enabled && state_.screen_online && state_.pusher_online &&
                            state_.has_full_sync && yielding && !manual_active() &&
                            !receiver_active();
        changed = should != state_.active;
        state_.active = active = should;
    }
    if (!changed)
        return;
    logger()->info("远程投屏{}大屏", active ? "接管" : "让出");
    if (!active) {
        publish_state();
        return;
    }
    auto full = cached("FULL_SYNC");
    publish_state(full.get());
    for (const char* type : {"PLAYBACK_STATE", "LYRICS", "SONG_MOOD"})
        if (auto m = cached(type))
            publish_state(m.get());
}

// ---- control events and relay messages -----------------------------------------------------

asio::awaitable<void> client::handle_control(const json& payload) {
    const json* ev = member(payload, "event");
    const std::string event = ev && ev->is_string() ? ev->get<std::string>() : std::string();
    if (event == "welcome") {
        welcome w = read_welcome(payload);
        {
            std::lock_guard lk(mu_);
            state_.pusher_online = w.pusher_online;
            state_.screens = w.screens;
            if (w.role)
                state_.role = *w.role;
            if (w.capabilities)
                state_.relay_caps = std::move(w.capabilities);
        }
    } else if (event == "pusher_online") {
        std::lock_guard lk(mu_);
        state_.pusher_online = true;
    } else if (event == "pusher_offline") {
        {
            std::lock_guard lk(mu_);
            state_.pusher_online = false;
        }
        clear_cache();
        reset_transfer("pusher_offline");
    } else if (event == "screens_changed") {
        auto screens = read_screens_changed(payload);
        std::lock_guard lk(mu_);
        if (screens)
            state_.screens = *screens;
    } else if (event == "code_revoked") {
        std::string reason = revocation_reason(payload);
        co_await clear_code(std::move(reason));
        co_return;
    } else if (event == "error") {
        std::string detail = error_detail(payload);
        {
            std::lock_guard lk(mu_);
            state_.error = detail;
        }
        if (detail_revokes(detail))
            co_await clear_code(std::move(detail));
        co_return;
    } else {
        co_return;
    }
    publish_state();
    evaluate();
}

void client::handle_relay_message(relay_message msg) {
    switch (kind_of(msg.value)) {
    case frame_kind::sync:
        handle_sync_envelope(msg.value);
        return;
    case frame_kind::video_info:
        return;
    case frame_kind::full_sync: {
        const json* sid_v = member(msg.value, "songInstanceId");
        const std::string sid = sid_v && sid_v->is_string() ? sid_v->get<std::string>() : "";
        bool first = false;
        {
            std::lock_guard lk(mu_);
            if (!sid.empty()) {
                if (auto stale = epochs_.admit(sid)) {
                    logger()->info("stale epoch FULL_SYNC 拒绝: {}… order={}",
                                   util::first_chars(sid, 8), *stale);
                    return;
                }
            }
            first = !state_.has_full_sync;
            state_.has_full_sync = true;
        }
        auto shared = std::make_shared<const relay_message>(std::move(msg));
        {
            std::lock_guard lk(mu_);
            cache_["FULL_SYNC"] = shared;
        }
        if (first)
            logger()->info("远程投屏收到首批歌词（FULL_SYNC）");
        evaluate();
        forward(*shared);
        return;
    }
    default: {
        auto shared = std::make_shared<const relay_message>(std::move(msg));
        {
            std::lock_guard lk(mu_);
            cache_[type_of(shared->value)] = shared;
        }
        forward(*shared);
        return;
    }
    }
}

void client::forward(const relay_message& msg) {
    bool active = false;
    {
        std::lock_guard lk(mu_);
        active = state_.active;
    }
    if (active)
        publish_state(&msg);
}

std::vector<std::string> client::secrets() const {
    std::vector<std::string> out;
    auto add = [&](const std::string& s) {
        if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end())
            out.push_back(s);
    };
    add(link_secret_);
    std::lock_guard lk(mu_);
    if (relevant_sig_)
        add((*relevant_sig_)[3]);
    if (known_pair_)
        add(known_pair_->first);
    return out;
}

void client::scrub(relay_message& msg) const {
    bool changed = false;
    for (const auto& s : secrets())
        changed |= remove_secret(msg.value, s);
    if (changed)
        msg.text = http::dump_json(msg.value);
}

std::string client::scrub(std::string text) const {
    for (const auto& s : secrets())
        text = without_secret(std::move(text), s);
    return text;
}

// ---- chunked transfer and uplink -----------------------------------------------------------

void client::handle_sync_envelope(const json& payload) {
    apply(sync_.handle(payload, sync_receiver::clock::now()));
}

void client::apply(sync_receiver::outcome out) {
    arm_transfer_timer();
    for (const auto& m : out.uplink)
        send_uplink(m);
    if (out.full_sync) {
        // The chunks hid the payload's texts until now.
        scrub(*out.full_sync);
        handle_relay_message(std::move(*out.full_sync));
    }
}

void client::reset_transfer(std::string_view reason) {
    sync_.reset(reason);
    arm_transfer_timer();
}

void client::arm_transfer_timer() {
    const auto deadline = sync_.deadline();
    if (deadline == armed_deadline_)
        return;
    armed_deadline_ = deadline;
    if (!deadline) {
        transfer_timer_.cancel();
        return;
    }
    transfer_timer_.expires_at(*deadline);
    transfer_timer_.async_wait([this, deadline](boost::system::error_code ec) {
        if (ec || armed_deadline_ != deadline)
            return;
        armed_deadline_.reset();
        apply(sync_.expire(sync_receiver::clock::now()));
    });
}

void client::send_uplink(const json& msg) {
    if (!ws_)
        return;
    std::string text;
    try {
        text = http::dump_json(msg);
    } catch (const std::exception& e) {
        logger()->debug("上行发送失败: {}", e.what());
        return;
    }
    asio::co_spawn(ctx_.loop, send_text(ws_, std::move(text)), asio::detached);
}

// ---- supervisor and screen session ---------------------------------------------------------

void client::wake(bool external) {
    if (!supervisor_ran_)
        return;
    wake_any_ = true;
    if (external)
        wake_external_ = true;
    wake_signal_.notify();
    if (inbox_)
        inbox_->ready.notify();
}

asio::awaitable<void> client::wait_wake() {
    co_await wake_signal_.wait_until([this] { return wake_any_; });
}

asio::awaitable<void> client::wait_external_wake(std::chrono::milliseconds limit) {
    co_await async::wait_at_most(wake_signal_.wait_until([this] { return wake_external_; }), limit);
}

asio::awaitable<void> client::read_frames(std::shared_ptr<http::websocket> ws,
                                          std::shared_ptr<inbox> box) {
    while (true) {
        std::optional<http::ws_message> m;
        try {
            m = co_await ws->read();
        } catch (...) {
        }
        const bool ended = !m;
        box->frames.push_back(std::move(m));
        box->ready.notify();
        if (ended)
            co_return;
    }
}

asio::awaitable<bool> client::screen_session(std::string url) {
    http::ws_client_options o;
    o.open_timeout = opts_.open_timeout;
    o.ping_interval = opts_.ping_interval;
    o.ping_timeout = opts_.ping_timeout;
    o.close_timeout = opts_.close_timeout;
    // What the capabilities announce: a larger message (the relay should have chunked it) ends
    // the link as a failed receive before it is read.
    o.max_message = MAX_MESSAGE_BYTES;
    // The default trust store when it holds anything; else the bundle the service carries.
    if (url.starts_with("wss://"))
        o.trust = http::default_or_bundled_trust();
    auto ws = co_await http::ws_connect(url, o);

    ws_ = ws;
    {
        std::lock_guard lk(mu_);
        state_.screen_online = true;
        state_.error.clear();
    }
    logger()->info("远程投屏 screen 已连接云端");
    send_uplink(screen_capabilities());
    publish_state();
    evaluate();

    auto box = std::make_shared<inbox>(co_await asio::this_coro::executor);
    inbox_ = box;
    asio::co_spawn(ctx_.loop, read_frames(ws, box), asio::detached);

    bool woken = false;
    std::exception_ptr failure;
    try {
        while (true) {
            co_await box->ready.wait_until([&] { return !box->frames.empty() || wake_any_; });
            if (box->frames.empty()) {
                woken = true;
                break;
            }
            auto frame = std::move(box->frames.front());
            box->frames.pop_front();
            if (!frame)
                throw link_closed(close_text(ws->close_info()));
            auto msg = read_frame(std::move(frame->data));
            if (!msg)
                continue;
            scrub(*msg);
            if (kind_of(msg->value) == frame_kind::control)
                co_await handle_control(msg->value);
            else
                handle_relay_message(std::move(*msg));
        }
    } catch (...) {
        failure = std::current_exception();
    }

    inbox_.reset();
    ws_.reset();
    reset_transfer("disconnect");
    {
        std::lock_guard lk(mu_);
        state_.screen_online = false;
        state_.pusher_online = false;
    }
    evaluate();
    publish_state();
    // Closed by a task of its own, so that a cancelled session still closes its link properly
    // (the close bounds itself); the client's finish waits for it.
    tasks_.spawn(close_link(ws));
    if (failure)
        std::rethrow_exception(failure);
    co_return woken;
}

asio::awaitable<void> client::supervisor() {
    supervisor_ran_ = true;
    wake_any_ = wake_external_ = false;
    auto backoff = opts_.reconnect_min;
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    auto cancelled = [&] { return cancel_state.cancelled() != asio::cancellation_type::none; };
    while (true) {
        bool enabled = false;
        {
            std::lock_guard lk(mu_);
            enabled = state_.enabled;
        }
        if (!enabled) {
            bool changed = false;
            {
                std::lock_guard lk(mu_);
                changed = state_.screen_online || state_.pusher_online || state_.has_full_sync;
                state_.screen_online = state_.pusher_online = false;
            }
            clear_cache();
            evaluate();
            if (changed)
                publish_state();
            wake_any_ = wake_external_ = false;
            co_await wait_wake();
            continue;
        }

        // The settings are read afresh below: a wake that came before (the one that ended a
        // wait above among them) is served by that read, and must not end the next link at once.
        wake_any_ = wake_external_ = false;
        link_secret_.clear();
        bool woken = false;
        bool idle = false;
        std::string secret;
        std::exception_ptr failure;
        try {
            settings s = co_await read_settings();
            std::string url;
            if (s.role == "viewer") {
                if (s.code.empty()) {
                    idle = true;
                } else {
                    url = screen_url(ws_base(server_base(s)), s.code, std::nullopt);
                }
            } else {
                // The result is named: GCC 12 miscompiles a throw after a co_await in a condition.
                std::optional<owner_pair> pair = co_await ensure_code();
                if (!pair)
                    throw attempt_failure("配对码申领失败，请检查网络后重试");
                // The pair as the claim found or made it, sent only to the relay that issued it.
                secret = link_secret_ = pair->secret;
                url = screen_url(ws_base(pair->base), pair->code, std::string_view(secret));
            }
            if (!idle) {
                woken = co_await screen_session(url);
                backoff = opts_.reconnect_min;
            }
        } catch (...) {
            if (cancelled())
                throw;
            failure = std::current_exception();
        }

        if (idle) {
            {
                std::lock_guard lk(mu_);
                state_.screen_online = state_.pusher_online = false;
            }
            clear_cache();
            evaluate();
            publish_state();
            wake_any_ = wake_external_ = false;
            co_await wait_wake();
            continue;
        }

        if (failure) {
            const std::string text = without_secret(scrub(describe(failure)), secret);
            try {
                if (status_of(failure) == 403) {
                    std::string reason = "云端拒绝（403）";
                    co_await clear_code(std::move(reason));
                } else {
                    {
                        std::lock_guard lk(mu_);
                        state_.error = "云端连接断开：" + text;
                    }
                    publish_state();
                }
            } catch (...) {
                if (cancelled())
                    throw;
                logger()->warn("远程投屏失败处理出错: {}", describe(std::current_exception()));
            }
            logger()->info("远程投屏连接结束: {}('{}')", kind_of_failure(failure), text);
        }

        wake_any_ = wake_external_ = false;
        if (woken)
            continue;
        // Only a wake from outside cuts the back-off short: the echoes of the client's own
        // configuration writes (a revocation after a refusal) must not turn it into a tight loop.
        co_await wait_external_wake(backoff);
        backoff = std::min(backoff * 2, opts_.reconnect_max);
    }
}

// ---- pairing and configuration -------------------------------------------------------------

asio::awaitable<client::settings> client::read_settings() {
    // Under the store's update lock: a pair of writes (code, then secret) is never seen half done.
    json doc = co_await async::run_on_worker(ctx_.workers, [this] {
        auto held = ctx_.config.update_lock();
        return held.load();
    });
    settings s;
    s.section = remote_section(doc);
    s.server_url = util::text_form(member(s.section, "server_url"));
    s.code = util::text_form(member(s.section, "code"));
    s.secret = util::text_form(member(s.section, "secret"));
    s.role = role_of(member(s.section, "role"));
    s.pair_base = util::text_form(member(s.section, "pair_base"));
    co_return s;
}

http::fetch_request client::pairing_request(std::string url) const {
    // One connection per request, no redirect followed, the relay's TLS verified like the
    // screen link's.
    http::fetch_request req;
    req.method = "POST";
    req.url = std::move(url);
    req.idle_timeout = opts_.http_timeout;
    req.follow_redirects = false;
    req.body_limit = 64 * 1024; // a code and a secret
    if (req.url.starts_with("https://")) {
        if (auto bundle = http::default_or_bundled_trust().ca_file)
            req.ca_file = bundle->string();
    }
    return req;
}

std::string client::server_base(const settings& s) const {
    return remote_lyrics::server_base(member(s.section, "server_url"),
                                      config::DEFAULT_REMOTE_SERVER_URL);
}

// A pair belongs to the relay that issued it: its secret goes to no other, whatever base a page
// names later. The base is recorded beside the secret (remote.pair_base); a pair stored without
// one is bound to the base in force when the service first sees it. Once seen, the remembered
// base counts, whatever a later edit records beside the secret (a page may write any key).
std::string client::issuer_of(const std::string& secret, const std::string& recorded,
                              const std::string& current) {
    std::lock_guard lk(mu_);
    if (!known_pair_ || known_pair_->first != secret)
        known_pair_ = std::make_pair(secret, recorded.empty() ? current : recorded);
    return known_pair_->second;
}

asio::awaitable<void> client::write_remote(std::vector<std::pair<std::string, std::string>> kv) {
    auto write = [this, kv = std::move(kv)] {
        auto held = ctx_.config.update_lock();
        for (const auto& [key, value] : kv) {
            // The echo of this write comes back through configure: it is known as our own
            // before the file changes.
            json doc = held.load();
            if (!doc["remote"].is_object())
                doc["remote"] = json::object();
            const signature before = signature_of(doc["remote"]);
            doc["remote"][key] = value;
            // A write that leaves the signature as it was wakes nobody anyway; remembered, it
            // would later mistake a page's change back to it for our own.
            if (const signature after = signature_of(doc["remote"]); after != before) {
                std::lock_guard rl(mu_);
                own_sigs_.push_back(after);
                while (own_sigs_.size() > 16)
                    own_sigs_.pop_front();
            }
            held.set_path("remote." + key, value, doc);
        }
    };
    co_await async::run_on_worker(ctx_.workers, std::move(write));
}

asio::awaitable<std::optional<client::owner_pair>> client::ensure_code() {
    settings s = co_await read_settings();
    const std::string base = server_base(s);
    if (!s.code.empty() && !s.secret.empty()) {
        const std::string issuer = issuer_of(s.secret, s.pair_base, base);
        if (issuer == base) {
            if (s.pair_base != issuer) {
                std::vector<std::pair<std::string, std::string>> kv{{"pair_base", issuer}};
                co_await write_remote(std::move(kv));
            }
            std::lock_guard lk(mu_);
            state_.code = s.code;
            co_return owner_pair{s.code, s.secret, base};
        }
        // Another relay's pair: dropped as by becoming owner anew, and a pair claimed here.
        logger()->warn("配对码由另一云端签发（{}），不发往 {}，重新申领", issuer, base);
        std::vector<std::pair<std::string, std::string>> kv{{"code", ""}, {"secret", ""}};
        co_await write_remote(std::move(kv));
        {
            std::lock_guard lk(mu_);
            state_.code.clear();
            state_.screens = 0;
        }
        clear_cache();
        publish_state();
    }
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    std::optional<pairing> got;
    std::string failure;
    try {
        http::fetch_request req =
            pairing_request(server_base(s) + "/remoteservice/api/pairing-code");
        auto res = co_await http::send(std::move(req));
        if (res.status < 200 || res.status > 299) {
            failure = fmt::format("HTTP {}", res.status);
        } else {
            auto reply = read_pairing_reply(res.body);
            if (auto* p = std::get_if<pairing>(&reply))
                got = std::move(*p);
            else
                failure = std::get<std::string>(reply);
        }
    } catch (...) {
        if (cancel_state.cancelled() != asio::cancellation_type::none)
            throw;
        failure = describe(std::current_exception());
    }
    if (!got) {
        {
            std::lock_guard lk(mu_);
            state_.error = "申领配对码失败：" + failure;
        }
        logger()->warn("申领配对码失败: {}", failure);
        co_return std::nullopt;
    }
    {
        std::lock_guard lk(mu_);
        known_pair_ = std::make_pair(got->secret, base);
    }
    std::vector<std::pair<std::string, std::string>> kv{
        {"code", got->code}, {"secret", got->secret}, {"pair_base", base}};
    co_await write_remote(std::move(kv));
    {
        std::lock_guard lk(mu_);
        state_.code = got->code;
        state_.error.clear();
    }
    logger()->info("已申领远程投屏配对码: {}", got->code);
    publish_state();
    co_return owner_pair{got->code, got->secret, base};
}

asio::awaitable<void> client::clear_code(std::string reason) {
    settings s = co_await read_settings();
    logger()->warn("配对码失效（{}），清除本地凭证（role={}）", reason, s.role);
    std::vector<std::pair<std::string, std::string>> kv{{"code", ""}, {"secret", ""}};
    co_await write_remote(std::move(kv));
    {
        std::lock_guard lk(mu_);
        state_.code.clear();
        state_.screens = 0;
        state_.error = s.role == "viewer" ? "配对码已失效（主屏可能已更新配对码），请重新输入"
                                          : "配对码已失效，正在重新申领…";
    }
    publish_state();
    // An open link with the revoked code ends; a back-off in progress is not cut short.
    wake(false);
}

asio::awaitable<bool> client::request_refresh_code() {
    settings s = co_await read_settings();
    if (s.role == "viewer") {
        {
            std::lock_guard lk(mu_);
            state_.error = "副屏不能更新配对码，请在主屏操作";
        }
        publish_state();
        co_return false;
    }
    // A pair of another relay counts as none: the woken supervisor claims one here.
    if (s.code.empty() || s.secret.empty() ||
        issuer_of(s.secret, s.pair_base, server_base(s)) != server_base(s)) {
        wake();
        co_return true;
    }
    if (!loop_stored_.load() || ctx_.loop.stopped())
        co_return false;
    tasks_.spawn(do_refresh(s.code, s.secret), [](std::exception_ptr e) {
        if (e && !cancelled_by(e))
            logger()->warn("配对码换发失败: {}", describe(e));
    });
    co_return true;
}

asio::awaitable<void> client::do_refresh(std::string code, std::string secret) {
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    std::optional<pairing> got;
    try {
        settings s = co_await read_settings();
        const std::string base = server_base(s);
        {
            // The relay base may have changed since the request was made.
            std::lock_guard lk(mu_);
            if (!known_pair_ || known_pair_->first != secret || known_pair_->second != base)
                throw std::runtime_error("配对码不属于当前云端 " + base);
        }
        http::fetch_request req =
            pairing_request(server_base(s) + "/remoteservice/api/pairing-code/refresh");
        req.body = http::dump_json(json{{"code", code}, {"secret", secret}});
        req.headers.emplace_back("Content-Type", "application/json");
        auto res = co_await http::send(std::move(req));
        if (res.status == 200) {
            auto reply = read_pairing_reply(res.body);
            if (auto* p = std::get_if<pairing>(&reply))
                got = std::move(*p);
            else
                throw std::runtime_error(std::get<std::string>(reply));
            {
                std::lock_guard lk(mu_);
                known_pair_ = std::make_pair(got->secret, base);
            }
            std::vector<std::pair<std::string, std::string>> kv{
                {"code", got->code}, {"secret", got->secret}, {"pair_base", base}};
            co_await write_remote(std::move(kv));
            logger()->info("配对码已换发: {}", got->code);
        }
    } catch (...) {
        if (cancel_state.cancelled() != asio::cancellation_type::none)
            throw;
        got.reset();
        logger()->warn("配对码换发失败: {}",
                       without_secret(describe(std::current_exception()), secret));
    }
    if (!got) {
        std::vector<std::pair<std::string, std::string>> kv{{"code", ""}, {"secret", ""}};
        co_await write_remote(std::move(kv));
    }
    settings now = co_await read_settings();
    {
        std::lock_guard lk(mu_);
        state_.code = now.code;
        state_.has_full_sync = false;
    }
    clear_cache();
    publish_state();
    wake();
}

asio::awaitable<std::pair<bool, std::string>> client::join_code(std::string typed) {
    auto code = read_pairing_code(typed);
    if (!code)
        co_return std::pair<bool, std::string>{false, "请输入 6 位数字配对码"};
    std::vector<std::pair<std::string, std::string>> kv{
        {"role", "viewer"}, {"code", *code}, {"secret", ""}};
    co_await write_remote(std::move(kv));
    {
        std::lock_guard lk(mu_);
        state_.role = "viewer";
        state_.code = *code;
        state_.screens = 0;
        state_.error.clear();
    }
    clear_cache();
    publish_state();
    wake();
    logger()->info("副屏加入配对码: {}", *code);
    co_return std::pair<bool, std::string>{true, ""};
}

asio::awaitable<bool> client::become_owner() {
    std::vector<std::pair<std::string, std::string>> kv{
        {"role", "owner"}, {"code", ""}, {"secret", ""}};
    co_await write_remote(std::move(kv));
    {
        std::lock_guard lk(mu_);
        state_.role = "owner";
        state_.code.clear();
        state_.screens = 0;
        state_.error.clear();
    }
    clear_cache();
    publish_state();
    wake();
    co_return true;
}

void client::configure(const json& cfg) {
    const json doc = cfg.is_object() && !cfg.empty() ? cfg : ctx_.config.load();
    const json section = remote_section(doc);
    const signature sig = signature_of(section);
    // The service's first sight of the stored pair, at start-up, binds it (issuer_of), also
    // while the relay is off: a page switching it on with another base must not have the secret
    // sent there. (Later documents are echoes of writes, possibly half done, or a page's edits:
    // the supervisor and the refresh learn a new pair from whole reads.)
    bool first = false;
    {
        std::lock_guard lk(mu_);
        first = !relevant_sig_;
    }
    if (first && !sig[3].empty())
        issuer_of(sig[3], util::text_form(member(section, "pair_base")),
                  remote_lyrics::server_base(member(section, "server_url"),
                                             config::DEFAULT_REMOTE_SERVER_URL));
    bool changed = false, own = false;
    {
        std::lock_guard lk(mu_);
        state_.enabled = sig[0] == "1";
        state_.role = sig[4];
        state_.code = sig[2];
        changed = !relevant_sig_ || *relevant_sig_ != sig;
        if (changed) {
            auto it = std::find(own_sigs_.begin(), own_sigs_.end(), sig);
            own = it != own_sigs_.end();
            if (own)
                own_sigs_.erase(own_sigs_.begin(), it + 1);
        }
        relevant_sig_ = sig;
    }
    logger()->info("relay client configured");
    evaluate();
    publish_state();
    // The echo of the client's own write wakes nobody: the supervisor acts on what it wrote
    // (a reconnection right after each claim, or a back-off cut short by a revocation, would
    // serve nothing).
    if (changed && !own)
        wake();
}

void client::start() {
    logger()->info("relay client started");
    loop_stored_ = true;
    ctx_.play_state.register_listener([this] { evaluate(); });
    if (started_)
        return;
    started_ = true;
    supervisor_task_ = tasks_.spawn(supervisor(), [](std::exception_ptr e) {
        if (e && !cancelled_by(e))
            logger()->warn("远程投屏任务结束: {}", describe(e));
    });
}

void client::stop() {
    logger()->info("relay client stopped");
    started_ = false;
    if (auto t = std::exchange(supervisor_task_, {}))
        t.cancel();
    wake();
}

void client::on_start() {
    configure(json::object());
    start();
}

asio::awaitable<void> client::on_config(json cfg) {
    if (!cfg.is_object() || cfg.empty())
        cfg = co_await async::run_on_worker(ctx_.workers, [this] { return ctx_.config.load(); });
    configure(cfg);
}

asio::awaitable<void> client::on_stop() {
    stop();
    co_return;
}

asio::awaitable<void> client::on_finish() {
    // The closes of the last link finish within their own bound; a refresh still asking the
    // relay is cut short.
    co_await async::wait_at_most(tasks_.join(), opts_.close_timeout + 1s);
    tasks_.cancel_all();
    co_await async::wait_at_most(tasks_.join(), 1s);
}

} // namespace qd::remote_lyrics
