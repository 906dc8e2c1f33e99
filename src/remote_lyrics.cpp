#include <remote_lyrics.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <events.hpp>
#include <http/client.hpp>
#include <http/tls_client.hpp>
#include <http/websocket.hpp>
#include <log.hpp>
#include <remote_lyrics_pairing.hpp>
#include <util/json.hpp>
#include <util/values.hpp>

namespace qd::remote_lyrics {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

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

// What a failure was, read once: its kind and its text as the log and the record name them, and
// the HTTP status of a refused handshake.
struct failure_info {
    std::string kind;
    std::string text;
    int status = 0;
};

failure_info read_failure(const async::failure& f) {
    if (const auto* refused = f.as<http::status_error>())
        return {"InvalidStatus", f.message(), refused->status()};
    if (f.as<boost::system::system_error>())
        return {"ConnectionError", f.message(), 0};
    return {"Error", f.message(), 0};
}

// A task of the client that ended by a failure of its own (not by a cancellation) logs it.
std::function<void(std::exception_ptr)> log_end(std::string_view what) {
    return [what](std::exception_ptr e) {
        const async::failure f(e);
        if (f && !f.cancelled())
            logger()->warn("{}: {}", what, read_failure(f).text);
    };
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
    http::ws_message m{std::move(text)};
    // A failed send is left alone: the session learns of a broken link from its own receive.
    [[maybe_unused]] auto sent = co_await async::capture(ws->write(std::move(m)));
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

// The signatures the client's own configuration writes will show when their echoes come back.
// The worker that writes hands them over before the file changes, so that configure, on the
// loop, knows the echo for its own: the one lock of the client.
struct client::own_writes {
    std::mutex mu;
    std::deque<signature> sigs;

    void remember(const signature& sig) {
        std::lock_guard lk(mu);
        sigs.push_back(sig);
        while (sigs.size() > 16)
            sigs.pop_front();
    }
    // Whether `sig` is an echo of ours; it and the echoes before it are spent.
    bool recognise(const signature& sig) {
        std::lock_guard lk(mu);
        auto it = std::find(sigs.begin(), sigs.end(), sig);
        if (it == sigs.end())
            return false;
        sigs.erase(sigs.begin(), it + 1);
        return true;
    }
};

// How one attempt of the supervisor ended.
struct client::attempt_end {
    bool woken = false; // the wake event ended its session
    bool idle = false;  // a viewer without a code: nothing to connect to
    // Why it failed, as the log names it ("ClaimFailed", "ConnectionClosed", "InvalidStatus",
    // "ConnectionError", "Error"); empty when it did not.
    std::string kind;
    std::string text;
    int status = 0; // the HTTP status of a refused handshake
    bool failed() const { return !kind.empty(); }
    static attempt_end failure(const async::failure& f) {
        failure_info info = read_failure(f);
        attempt_end end;
        end.kind = std::move(info.kind);
        end.text = std::move(info.text);
        end.status = info.status;
        return end;
    }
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
    : ctx_(ctx), opts_(opts), own_writes_(std::make_shared<own_writes>()), sync_(opts.transfer_ttl),
      transfer_timer_(ctx.loop), wake_signal_(ctx.loop.get_executor()),
      tasks_(ctx.loop.get_executor()) {
    ctx_.screen.join(app::seat::relay, *this);
}

client::~client() {
    ctx_.screen.leave(app::seat::relay, *this);
}

// ---- state record, events, take-over -------------------------------------------------------

json client::get_state() const {
    return state_.to_json();
}

void client::add_snapshot(app::snapshot& s) const {
    s.set("remote", get_state());
}

void client::publish(json event) {
    ctx_.bus.publish(std::move(event));
}

void client::publish_state(const relay_message* msg) {
    json state = get_state();
    if (msg)
        state["msg"] = util::raw_json(msg->text());
    json event = events::make(events::kind::remote);
    event["state"] = std::move(state);
    publish(std::move(event));
}

std::shared_ptr<const relay_message> client::cached(const std::string& type) const {
    auto it = cache_.find(type);
    return it == cache_.end() ? nullptr : it->second;
}

void client::clear_cache() {
    // Without its cached lyrics the relay must not count as holding full lyrics: a take-over
    // would show nothing.
    cache_.clear();
    state_.has_full_sync = false;
}

void client::evaluate() {
    ctx_.screen.evaluate();
}

bool client::claims_screen() const {
    return state_.enabled && state_.screen_online && state_.pusher_online && state_.has_full_sync;
}

void client::take_verdict(bool owns, bool player_yields) {
    // The refreshed player_yielding alone is not published: it goes out with the next event.
    state_.player_yielding = player_yields;
    if (owns == state_.active)
        return;
    state_.active = owns;
    logger()->info("远程投屏{}大屏", owns ? "接管" : "让出");
    if (!owns) {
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
        state_.pusher_online = w.pusher_online;
        state_.screens = w.screens;
        if (w.role)
            state_.role = *w.role;
        if (w.capabilities)
            state_.relay_caps = std::move(w.capabilities);
    } else if (event == "pusher_online") {
        state_.pusher_online = true;
    } else if (event == "pusher_offline") {
        state_.pusher_online = false;
        clear_cache();
        reset_transfer("pusher_offline");
    } else if (event == "screens_changed") {
        auto screens = read_screens_changed(payload);
        if (screens)
            state_.screens = *screens;
    } else if (event == "code_revoked") {
        std::string reason = revocation_reason(payload);
        co_await clear_code(std::move(reason));
        co_return;
    } else if (event == "error") {
        std::string detail = error_detail(payload);
        state_.error = detail;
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
    switch (kind_of(msg.value())) {
    case frame_kind::sync:
        handle_sync_envelope(msg.value());
        return;
    case frame_kind::video_info:
        return;
    case frame_kind::full_sync: {
        const json* sid_v = member(msg.value(), "songInstanceId");
        const std::string sid = sid_v && sid_v->is_string() ? sid_v->get<std::string>() : "";
        if (!sid.empty()) {
            if (auto stale = epochs_.admit(sid)) {
                logger()->info("stale epoch FULL_SYNC 拒绝: {}… order={}",
                               util::first_chars(sid, 8), *stale);
                return;
            }
        }
        const bool first = !state_.has_full_sync;
        state_.has_full_sync = true;
        auto shared = std::make_shared<const relay_message>(std::move(msg));
        cache_["FULL_SYNC"] = shared;
        if (first)
            logger()->info("远程投屏收到首批歌词（FULL_SYNC）");
        evaluate();
        forward(*shared);
        return;
    }
    default: {
        auto shared = std::make_shared<const relay_message>(std::move(msg));
        cache_[type_of(shared->value())] = shared;
        forward(*shared);
        return;
    }
    }
}

void client::forward(const relay_message& msg) {
    if (state_.active)
        publish_state(&msg);
}

std::vector<std::string> client::secrets() const {
    std::vector<std::string> out;
    auto add = [&](const std::string& s) {
        if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end())
            out.push_back(s);
    };
    add(link_secret_);
    if (relevant_sig_)
        add((*relevant_sig_)[3]);
    if (known_pair_)
        add(known_pair_->first);
    return out;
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
        relay_message msg(std::move(out.full_sync->value), secrets());
        const json* revision = member(msg.value(), "lyricRevision");
        const std::string rev = revision && !revision->is_null() ? util::plain_text(*revision) : "";
        logger()->info("分片重组提交: transfer={} {}B {}ms rev={}", out.full_sync->transfer_id,
                       out.full_sync->payload_bytes, out.full_sync->elapsed_ms,
                       util::first_chars(rev, 12));
        handle_relay_message(std::move(msg));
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
    // The session does not wait for its sends; the client's finish does.
    tasks_.spawn(send_text(ws_, std::move(text)));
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
        // A read that fails ends the link like a close: the session reads why from the close.
        auto got = co_await async::capture(ws->read());
        std::optional<http::ws_message> m;
        if (got)
            m = std::move(*got.value);
        const bool ended = !m;
        box->frames.push_back(std::move(m));
        box->ready.notify();
        if (ended)
            co_return;
    }
}

asio::awaitable<client::attempt_end> client::screen_session(std::string url) {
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
    auto opened = co_await async::capture(http::ws_connect(url, o));
    if (opened.failure.cancelled())
        opened.failure.rethrow();
    if (!opened)
        co_return attempt_end::failure(opened.failure);
    std::shared_ptr<http::websocket> ws = std::move(*opened.value);

    ws_ = ws;
    state_.screen_online = true;
    state_.error.clear();
    logger()->info("远程投屏 screen 已连接云端");
    send_uplink(screen_capabilities());
    publish_state();
    evaluate();

    auto box = std::make_shared<inbox>(co_await asio::this_coro::executor);
    inbox_ = box;
    tasks_.spawn(read_frames(ws, box));
    // However the link ends (the wake, the relay, a handler's failure, a cancellation), it is
    // cleaned up and closed before the session returns.
    auto ended = co_await async::capture(serve_link(ws, box));

    inbox_.reset();
    ws_.reset();
    reset_transfer("disconnect");
    state_.screen_online = false;
    state_.pusher_online = false;
    evaluate();
    publish_state();
    // Closed by a task of its own, so that a cancelled session still closes its link properly
    // (the close bounds itself); the client's finish waits for it.
    tasks_.spawn(close_link(ws));
    if (ended.failure)
        ended.failure.rethrow();
    co_return std::move(*ended.value);
}

asio::awaitable<client::attempt_end> client::serve_link(std::shared_ptr<http::websocket> ws,
                                                        std::shared_ptr<inbox> box) {
    while (true) {
        co_await box->ready.wait_until([&] { return !box->frames.empty() || wake_any_; });
        if (box->frames.empty()) {
            attempt_end woken;
            woken.woken = true;
            co_return woken;
        }
        auto frame = std::move(box->frames.front());
        box->frames.pop_front();
        if (!frame) {
            attempt_end closed;
            closed.kind = "ConnectionClosed";
            closed.text = close_text(ws->close_info());
            co_return closed;
        }
        auto value = read_frame(frame->data);
        if (!value)
            continue;
        relay_message msg(std::move(*value), secrets());
        // A handler's failure ends the link like a failed receive.
        async::failure failed;
        if (kind_of(msg.value()) == frame_kind::control) {
            auto handled = co_await async::capture(handle_control(msg.value()));
            failed = handled.failure;
        } else {
            try {
                handle_relay_message(std::move(msg));
            } catch (const std::exception&) {
                failed = async::failure::current();
            }
        }
        if (failed.cancelled())
            failed.rethrow();
        if (failed)
            co_return attempt_end::failure(failed);
    }
}

asio::awaitable<client::attempt_end> client::attempt(std::string& secret) {
    settings s = co_await read_settings();
    std::string url;
    if (s.role == "viewer") {
        if (s.code.empty()) {
            attempt_end idle;
            idle.idle = true;
            co_return idle;
        }
        url = screen_url(ws_base(server_base(s)), s.code, std::nullopt);
    } else {
        std::optional<owner_pair> pair = co_await ensure_code();
        if (!pair) {
            attempt_end claim;
            claim.kind = "ClaimFailed";
            claim.text = "配对码申领失败，请检查网络后重试";
            co_return claim;
        }
        // The pair as the claim found or made it, sent only to the relay that issued it.
        secret = link_secret_ = pair->secret;
        url = screen_url(ws_base(pair->base), pair->code, std::string_view(secret));
    }
    co_return co_await screen_session(std::move(url));
}

asio::awaitable<void> client::supervisor() {
    supervisor_ran_ = true;
    wake_any_ = wake_external_ = false;
    auto backoff = opts_.reconnect_min;
    while (true) {
        if (!state_.enabled) {
            const bool changed =
                state_.screen_online || state_.pusher_online || state_.has_full_sync;
            state_.screen_online = state_.pusher_online = false;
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
        std::string secret;
        // An attempt that fails by an error of its own (a configuration read or write, say)
        // fails like a lost link; a cancellation ends the supervisor.
        auto tried = co_await async::capture(attempt(secret));
        if (tried.failure.cancelled())
            tried.failure.rethrow();
        const attempt_end end =
            tried ? std::move(*tried.value) : attempt_end::failure(tried.failure);

        if (end.idle) {
            state_.screen_online = state_.pusher_online = false;
            clear_cache();
            evaluate();
            publish_state();
            wake_any_ = wake_external_ = false;
            co_await wait_wake();
            continue;
        }
        if (!end.failed())
            backoff = opts_.reconnect_min;

        if (end.failed()) {
            const std::string text = without_secret(scrub(end.text), secret);
            if (end.status == 403) {
                std::string reason = "云端拒绝（403）";
                auto cleared = co_await async::capture(clear_code(std::move(reason)));
                if (cleared.failure.cancelled())
                    cleared.failure.rethrow();
                if (cleared.failure)
                    logger()->warn("远程投屏失败处理出错: {}", read_failure(cleared.failure).text);
            } else {
                state_.error = "云端连接断开：" + text;
                publish_state();
            }
            logger()->info("远程投屏连接结束: {}('{}')", end.kind, text);
        }

        wake_any_ = wake_external_ = false;
        if (end.woken)
            continue;
        // Only a wake from outside cuts the back-off short: the echoes of the client's own
        // configuration writes (a revocation after a refusal) must not turn it into a tight loop.
        co_await wait_external_wake(backoff);
        backoff = std::min(backoff * 2, opts_.reconnect_max);
    }
}

// ---- pairing and configuration -------------------------------------------------------------

asio::awaitable<client::settings> client::read_settings() {
    // On a worker, under the store's update lock: a pair of writes (code, then secret) is never
    // seen half done. A cancelled wait leaves the read to finish by itself, so that this
    // coroutine is never resumed off the loop.
    auto doc = std::make_shared<json>();
    std::function<void()> load = [&store = ctx_.config, doc] {
        auto held = store.update_lock();
        *doc = held.load();
    };
    co_await async::run_in_background(ctx_.workers, std::move(load));
    settings s;
    s.section = remote_section(*doc);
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
    if (!known_pair_ || known_pair_->first != secret)
        known_pair_ = std::make_pair(secret, recorded.empty() ? current : recorded);
    return known_pair_->second;
}

asio::awaitable<void> client::write_remote(std::vector<std::pair<std::string, std::string>> kv) {
    // On a worker; a cancelled wait leaves the writes to finish by themselves.
    std::function<void()> write = [&store = ctx_.config, own = own_writes_, kv = std::move(kv)] {
        auto held = store.update_lock();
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
            if (const signature after = signature_of(doc["remote"]); after != before)
                own->remember(after);
            held.set_path("remote." + key, value, doc);
        }
    };
    co_await async::run_in_background(ctx_.workers, std::move(write));
}

asio::awaitable<void> client::record_issuer(std::string secret, std::string issuer) {
    // On a worker; only over the pair it was seen with, still without an issuer. The signature
    // holds no issuer, so the echo of this write wakes nobody.
    std::function<void()> write = [&store = ctx_.config, secret = std::move(secret),
                                   issuer = std::move(issuer)] {
        auto held = store.update_lock();
        json doc = held.load();
        const json section = remote_section(doc);
        if (util::text_form(member(section, "secret")) != secret ||
            !util::text_form(member(section, "pair_base")).empty())
            return;
        held.set_path("remote.pair_base", issuer, doc);
    };
    co_await async::run_in_background(ctx_.workers, std::move(write));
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
            state_.code = s.code;
            co_return owner_pair{s.code, s.secret, base};
        }
        // Another relay's pair: dropped as by becoming owner anew, and a pair claimed here.
        logger()->warn("配对码由另一云端签发（{}），不发往 {}，重新申领", issuer, base);
        std::vector<std::pair<std::string, std::string>> kv{{"code", ""}, {"secret", ""}};
        co_await write_remote(std::move(kv));
        state_.code.clear();
        state_.screens = 0;
        clear_cache();
        publish_state();
    }
    std::optional<pairing> got;
    std::string failure;
    http::fetch_request req = pairing_request(server_base(s) + "/remoteservice/api/pairing-code");
    auto sent = co_await async::capture(http::send(std::move(req)));
    if (sent.failure.cancelled())
        sent.failure.rethrow();
    if (!sent) {
        failure = read_failure(sent.failure).text;
    } else if (sent.value->status < 200 || sent.value->status > 299) {
        failure = fmt::format("HTTP {}", sent.value->status);
    } else {
        auto reply = read_pairing_reply(sent.value->body);
        if (auto* p = std::get_if<pairing>(&reply))
            got = std::move(*p);
        else
            failure = std::get<std::string>(reply);
    }
    if (!got) {
        state_.error = "申领配对码失败：" + failure;
        logger()->warn("申领配对码失败: {}", failure);
        co_return std::nullopt;
    }
    known_pair_ = std::make_pair(got->secret, base);
    std::vector<std::pair<std::string, std::string>> kv{
        {"code", got->code}, {"secret", got->secret}, {"pair_base", base}};
    co_await write_remote(std::move(kv));
    state_.code = got->code;
    state_.error.clear();
    logger()->info("已申领远程投屏配对码: {}", got->code);
    publish_state();
    co_return owner_pair{got->code, got->secret, base};
}

asio::awaitable<void> client::clear_code(std::string reason) {
    settings s = co_await read_settings();
    logger()->warn("配对码失效（{}），清除本地凭证（role={}）", reason, s.role);
    std::vector<std::pair<std::string, std::string>> kv{{"code", ""}, {"secret", ""}};
    co_await write_remote(std::move(kv));
    state_.code.clear();
    state_.screens = 0;
    state_.error = s.role == "viewer" ? "配对码已失效（主屏可能已更新配对码），请重新输入"
                                      : "配对码已失效，正在重新申领…";
    publish_state();
    // An open link with the revoked code ends; a back-off in progress is not cut short.
    wake(false);
}

asio::awaitable<bool> client::request_refresh_code() {
    settings s = co_await read_settings();
    if (s.role == "viewer") {
        state_.error = "副屏不能更新配对码，请在主屏操作";
        publish_state();
        co_return false;
    }
    // A pair of another relay counts as none: the woken supervisor claims one here.
    if (s.code.empty() || s.secret.empty() ||
        issuer_of(s.secret, s.pair_base, server_base(s)) != server_base(s)) {
        wake();
        co_return true;
    }
    if (!ever_started_)
        co_return false;
    tasks_.spawn(do_refresh(s.code, s.secret), log_end("配对码换发失败"));
    co_return true;
}

asio::awaitable<void> client::do_refresh(std::string code, std::string secret) {
    std::optional<pairing> got;
    std::string failure; // why no new pair came, for the log
    auto read = co_await async::capture(read_settings());
    if (read.failure.cancelled())
        read.failure.rethrow();
    if (!read) {
        failure = read_failure(read.failure).text;
    } else if (const std::string base = server_base(*read.value);
               !known_pair_ || known_pair_->first != secret || known_pair_->second != base) {
        // The relay base may have changed since the request was made.
        failure = "配对码不属于当前云端 " + base;
    } else {
        http::fetch_request req = pairing_request(base + "/remoteservice/api/pairing-code/refresh");
        req.body = http::dump_json(json{{"code", code}, {"secret", secret}});
        req.headers.emplace_back("Content-Type", "application/json");
        auto sent = co_await async::capture(http::send(std::move(req)));
        if (sent.failure.cancelled())
            sent.failure.rethrow();
        if (!sent) {
            failure = read_failure(sent.failure).text;
        } else if (sent.value->status == 200) {
            auto reply = read_pairing_reply(sent.value->body);
            if (auto* p = std::get_if<pairing>(&reply))
                got = std::move(*p);
            else
                failure = std::get<std::string>(reply);
        }
        if (got) {
            known_pair_ = std::make_pair(got->secret, base);
            std::vector<std::pair<std::string, std::string>> kv{
                {"code", got->code}, {"secret", got->secret}, {"pair_base", base}};
            auto written = co_await async::capture(write_remote(std::move(kv)));
            if (written.failure.cancelled())
                written.failure.rethrow();
            if (written.failure) {
                failure = read_failure(written.failure).text;
                got.reset();
            } else {
                logger()->info("配对码已换发: {}", got->code);
            }
        }
    }
    if (!failure.empty())
        logger()->warn("配对码换发失败: {}", without_secret(failure, secret));
    if (!got) {
        std::vector<std::pair<std::string, std::string>> kv{{"code", ""}, {"secret", ""}};
        co_await write_remote(std::move(kv));
    }
    settings now = co_await read_settings();
    state_.code = now.code;
    state_.has_full_sync = false;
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
    state_.role = "viewer";
    state_.code = *code;
    state_.screens = 0;
    state_.error.clear();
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
    state_.role = "owner";
    state_.code.clear();
    state_.screens = 0;
    state_.error.clear();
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
    // the supervisor and the refresh learn a new pair from whole reads.) A binding only
    // remembered would be lost with a restart, after which a page's change of the base would
    // bind the pair anew: one not yet recorded is written at once.
    const bool first = !relevant_sig_;
    if (first && !sig[3].empty()) {
        const std::string recorded = util::text_form(member(section, "pair_base"));
        std::string issuer =
            issuer_of(sig[3], recorded,
                      remote_lyrics::server_base(member(section, "server_url"),
                                                 config::DEFAULT_REMOTE_SERVER_URL));
        if (recorded.empty())
            tasks_.spawn(record_issuer(sig[3], std::move(issuer)),
                         log_end("配对码签发云端记录失败"));
    }
    state_.enabled = sig[0] == "1";
    state_.role = sig[4];
    state_.code = sig[2];
    const bool changed = !relevant_sig_ || *relevant_sig_ != sig;
    const bool own = changed && own_writes_->recognise(sig);
    relevant_sig_ = sig;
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
    ever_started_ = true;
    ctx_.screen.follow_play_state();
    if (started_)
        return;
    started_ = true;
    supervisor_task_ = tasks_.spawn(supervisor(), log_end("远程投屏任务结束"));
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
