#include "routes/ws_proxy.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "../config.hpp"
#include "discovery.hpp"
#include "events.hpp"
#include "http/websocket.hpp"
#include "log.hpp"
#include "player_state.hpp"
#include "routes/ws_proxy_frames.hpp"
#include "util/values.hpp"

namespace qd::routes::ws_proxy {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

auto logger() {
    return log::get("qd.ws_proxy");
}

const http::ws_client_options UPSTREAM_OPTIONS{
    .open_timeout = 5s, .ping_interval = 20s, .close_timeout = 5s, .max_message = 4194304};
// A close that waits behind a write which does not drain ends the connection after this.
constexpr auto STALLED_WRITE_LIMIT = 5s;

asio::awaitable<void> throw_if_cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

std::string message_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code().message();
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Completion of one queued job; the loop thread only.
class job_done {
public:
    explicit job_done(asio::any_io_executor ex) : timer_(std::move(ex)) {
        timer_.expires_at(asio::steady_timer::time_point::max());
    }
    void finish(boost::system::error_code ec) {
        done_ = true;
        ec_ = ec;
        timer_.cancel();
    }
    bool done() const { return done_; }
    // Waits for the job; gives its error (none for a close).
    asio::awaitable<boost::system::error_code> wait() {
        while (!done_) {
            boost::system::error_code ignored;
            co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            co_await throw_if_cancelled();
        }
        co_return ec_;
    }

private:
    asio::steady_timer timer_;
    bool done_ = false;
    boost::system::error_code ec_;
};

// The one writer of a socket: frames and the close go out one at a time, in the order asked,
// so a close never overtakes a frame and never overlaps a write.
class outbox : public std::enable_shared_from_this<outbox> {
public:
    static std::shared_ptr<outbox> start(asio::any_io_executor ex,
                                         std::shared_ptr<http::websocket> ws) {
        auto box = std::shared_ptr<outbox>(new outbox(ex, std::move(ws)));
        asio::co_spawn(ex, write_loop(box), asio::detached);
        return box;
    }

    // Waits until the frame is written; throws when it could not be.
    asio::awaitable<void> send(http::ws_message msg) {
        if (jobs_.empty() && !writing_ && !ended_ && !stopped_) {
            // Nothing queued ahead: write from the caller's pump at once instead of waking the
            // writer and waiting for it, which costs two trips through the loop per frame. A
            // close asked meanwhile still waits behind this write (the socket orders writers).
            writing_ = true;
            boost::system::error_code ec;
            try {
                co_await ws_->write(std::move(msg));
            } catch (const boost::system::system_error& e) {
                ec = e.code();
            } catch (const std::exception&) {
                ec = asio::error::broken_pipe;
            }
            writing_ = false;
            if (!jobs_.empty())
                wake_.cancel();
            if (ec) {
                end_all(ec);
                throw boost::system::system_error(ec);
            }
            co_return;
        }
        auto done = enqueue(job{std::move(msg), 0, {}, nullptr});
        auto ec = co_await done->wait();
        if (ec)
            throw boost::system::system_error(ec);
    }

    // Closes the socket after what is queued; never fails.
    asio::awaitable<void> close(int code, std::string reason) {
        auto done = request_close(code, std::move(reason));
        co_await done->wait();
    }

    std::shared_ptr<job_done> request_close(int code, std::string reason) {
        auto done = enqueue(job{std::nullopt, code, std::move(reason), nullptr});
        if (writing_ && !done->done()) {
            auto guard = std::make_shared<asio::steady_timer>(ex_, STALLED_WRITE_LIMIT);
            guard->async_wait([guard, done, weak = weak_from_this()](boost::system::error_code ec) {
                if (ec || done->done())
                    return;
                if (auto self = weak.lock())
                    self->ws_->abort();
            });
        }
        return done;
    }

    // Ends the writer once the job in hand is done; later jobs fail at once.
    void stop() {
        stopped_ = true;
        wake_.cancel();
    }

private:
    struct job {
        std::optional<http::ws_message> frame; // none: the close
        int code;
        std::string reason;
        std::shared_ptr<job_done> done;
    };

    outbox(asio::any_io_executor ex, std::shared_ptr<http::websocket> ws)
        : ex_(ex), ws_(std::move(ws)), wake_(ex) {}

    std::shared_ptr<job_done> enqueue(job j) {
        j.done = std::make_shared<job_done>(ex_);
        auto done = j.done;
        if (ended_ || stopped_) {
            done->finish(j.frame ? boost::system::error_code(asio::error::not_connected)
                                 : boost::system::error_code());
            return done;
        }
        jobs_.push_back(std::move(j));
        wake_.cancel();
        return done;
    }

    void end_all(boost::system::error_code ec) {
        ended_ = true;
        while (!jobs_.empty()) {
            auto j = std::move(jobs_.front());
            jobs_.pop_front();
            j.done->finish(j.frame ? ec : boost::system::error_code());
        }
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<outbox> self) {
        while (true) {
            while (self->jobs_.empty() && !self->stopped_) {
                self->wake_.expires_at(asio::steady_timer::time_point::max());
                boost::system::error_code ignored;
                co_await self->wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
            if (self->jobs_.empty()) {
                self->end_all(asio::error::not_connected);
                co_return;
            }
            job j = std::move(self->jobs_.front());
            self->jobs_.pop_front();
            if (!j.frame) {
                co_await self->ws_->close(j.code, std::move(j.reason));
                j.done->finish({});
                self->end_all(asio::error::not_connected);
                co_return;
            }
            boost::system::error_code ec;
            self->writing_ = true;
            try {
                co_await self->ws_->write(std::move(*j.frame));
            } catch (const boost::system::system_error& e) {
                ec = e.code();
            } catch (const std::exception&) {
                ec = asio::error::broken_pipe;
            }
            self->writing_ = false;
            j.done->finish(ec);
            if (ec) {
                self->end_all(ec);
                co_return;
            }
        }
    }

    asio::any_io_executor ex_;
    std::shared_ptr<http::websocket> ws_;
    asio::steady_timer wake_;
    std::deque<job> jobs_;
    bool writing_ = false;
    bool ended_ = false;
    bool stopped_ = false;
};

// One page connection and its upstream.
struct session {
    std::shared_ptr<http::websocket> browser;
    std::shared_ptr<outbox> browser_out;
    std::shared_ptr<http::websocket> upstream;
    std::shared_ptr<outbox> upstream_out;
    std::string url;
    // The proxy closes the upstream itself: its end is expected, not news.
    bool upstream_closing = false;
};
using session_ptr = std::shared_ptr<session>;

std::vector<session_ptr>& active() {
    static std::vector<session_ptr> sessions;
    return sessions;
}

void publish_status(std::string state, std::string detail) {
    events::publish(ws_status_event(std::move(state), std::move(detail)));
}

asio::awaitable<void> close_upstream(session_ptr s) {
    s->upstream_closing = true;
    co_await s->upstream_out->close(1000, "");
}

asio::awaitable<void> browser_to_upstream(session_ptr s) {
    try {
        while (true) {
            auto msg = co_await s->browser->read();
            if (!msg) {
                logger()->info("browser disconnected, closing upstream");
                publish_status("disconnected", "browser closed");
                co_await close_upstream(s);
                co_return;
            }
            events::publish(message_event(BROWSER_TO_UPSTREAM, msg->data, msg->binary));
            co_await s->upstream_out->send(std::move(*msg));
        }
    } catch (const std::exception&) {
        // A send to an upstream that is gone ends this direction; the other one reports it.
    }
}

std::string ended_without_normal_close(const http::ws_close_info& info) {
    if (info.code == 0)
        return "connection ended without a close frame";
    std::string text = "closed with code " + std::to_string(info.code);
    if (!info.reason.empty())
        text += ": " + info.reason;
    return text;
}

asio::awaitable<void> upstream_to_browser(session_ptr s) {
    std::string failure;
    try {
        while (true) {
            auto msg = co_await s->upstream->read();
            if (!msg)
                break;
            events::publish(message_event(UPSTREAM_TO_BROWSER, msg->data, msg->binary));
            co_await s->browser_out->send(std::move(*msg));
        }
    } catch (const boost::system::system_error& e) {
        failure = e.code().message();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (s->upstream_closing)
        co_return;
    if (failure.empty()) {
        auto info = s->upstream->close_info();
        if (info.code == 1000 || info.code == 1001) {
            // The player left: the page must see the link go down, not a socket that stays
            // open with nobody behind it.
            logger()->info("upstream closed the connection, closing browser");
            publish_status("disconnected", "upstream closed");
            co_await s->browser_out->close(1000, "");
            co_return;
        }
        failure = ended_without_normal_close(info);
    }
    logger()->warn("upstream->browser error: {}", failure);
    publish_status("disconnected", "upstream error: " + failure);
    co_await s->browser_out->close(1000, "");
}

asio::awaitable<void> run_session(session_ptr s) {
    auto ex = co_await asio::this_coro::executor;
    std::string url = discovery::service().resolve_upstream().url.value_or("");
    if (url.empty()) {
        publish_status("error", "未选择播放器");
        co_await s->browser_out->close(CLOSE_NO_UPSTREAM, "no player selected");
        co_return;
    }
    s->url = url;
    publish_status("connecting", url);

    std::shared_ptr<http::websocket> conn;
    std::exception_ptr failure;
    try {
        conn = co_await http::ws_connect(url, UPSTREAM_OPTIONS);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await throw_if_cancelled();
        std::string text = message_of(failure);
        logger()->warn("WS proxy failed to connect upstream {}: {}", url, text);
        std::string detail = "upstream connect failed: " + text;
        publish_status("error", detail);
        co_await s->browser_out->close(CLOSE_UPSTREAM_FAILED, cut_close_reason(detail));
        co_return;
    }

    s->upstream = conn;
    s->upstream_out = outbox::start(ex, conn);
    logger()->info("WS proxy connected to upstream {}", url);
    publish_status("connected", url);
    player_state::set_connected(true);

    using namespace asio::experimental::awaitable_operators;
    std::exception_ptr interrupted;
    try {
        // Neither pump lets a failure out, so one ending never cuts the other short.
        co_await (browser_to_upstream(s) && upstream_to_browser(s));
    } catch (...) {
        interrupted = std::current_exception();
    }
    publish_status("disconnected", "session ended");
    s->upstream_closing = true;
    s->upstream_out->request_close(1000, "");
    co_await s->browser_out->close(1000, "");
    if (interrupted)
        std::rethrow_exception(interrupted);
}

asio::awaitable<void> proxy_session(std::shared_ptr<http::websocket> browser, http::request) {
    auto ex = co_await asio::this_coro::executor;
    auto s = std::make_shared<session>();
    s->browser = browser;
    s->browser_out = outbox::start(ex, browser);
    active().push_back(s);
    std::exception_ptr failure;
    try {
        co_await run_session(s);
    } catch (...) {
        failure = std::current_exception();
    }
    std::erase(active(), s);
    s->browser_out->stop();
    if (s->upstream_out)
        s->upstream_out->stop();
    // A session still resolving or connecting keeps the flag: it is live.
    if (active().empty())
        player_state::set_connected(false);
    if (failure)
        std::rethrow_exception(failure);
}

asio::awaitable<void> wait_close_at_most(std::shared_ptr<outbox> box,
                                         std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    boost::system::error_code ignored;
    co_await (box->close(1000, "") ||
              timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
}

// A set text as it is; another set value in its display form; "" otherwise.
std::string event_text(const json& event, const char* key) {
    auto it = event.find(key);
    if (it == event.end() || !util::is_set(*it))
        return "";
    return util::plain_text(*it);
}

asio::awaitable<void> on_retarget(json event) {
    std::string url = event_text(event, "url");
    std::string reason = event_text(event, "reason");
    logger()->info("上游切换（{} → {}），关闭 {} 个代理会话", reason, url.empty() ? "（无）" : url,
                   active().size());
    if (!url.empty())
        co_await close_all_sessions(CLOSE_RETARGET, "upstream retarget: " + reason);
    else
        co_await close_all_sessions(CLOSE_NO_UPSTREAM, "upstream removed: " + reason);
}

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

asio::awaitable<boost::system::error_code> open_tcp(std::string host, int port) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return ec;
    tcp::socket sock(ex);
    co_await asio::async_connect(sock, results, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
        boost::system::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
    }
    co_return ec;
}

asio::awaitable<http::response> ws_status(http::request) {
    auto up = discovery::service().resolve_upstream();
    std::string url = up.url.value_or("");
    json cfg = qd::config::load();
    auto proxy = qd::config::get_path("websocket.proxy", &cfg);
    json out{{"proxy_enabled", proxy && util::is_set(*proxy)},
             {"upstream_url", url},
             {"source", up.source},
             {"selected_id", discovery::selected_id(&cfg)},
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

    using namespace asio::experimental::awaitable_operators;
    auto started = std::chrono::steady_clock::now();
    asio::steady_timer limit(co_await asio::this_coro::executor, 1s);
    boost::system::error_code ignored;
    auto outcome = co_await (open_tcp(t.host, t.port) ||
                             limit.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
    if (outcome.index() == 1) {
        out["detail"] = "TimeoutError: ";
    } else if (auto ec = std::get<0>(outcome); ec) {
        out["detail"] = failure_kind(ec) + ": " + ec.message();
    } else {
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        out["reachable"] = true;
        out["rtt_ms"] = std::round(ms * 10.0) / 10.0;
    }
    co_return http::response::json_body(out);
}

} // namespace

json ws_status_event(std::string state, std::string detail) {
    return json{{"kind", "ws_status"}, {"state", std::move(state)}, {"detail", std::move(detail)}};
}

std::string cut_close_reason(std::string_view text) {
    if (text.size() <= MAX_CLOSE_REASON)
        return std::string(text);
    std::size_t end = MAX_CLOSE_REASON;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end));
}

std::size_t live_sessions() {
    return active().size();
}

asio::awaitable<void> close_all_sessions(int code, std::string reason) {
    auto snapshot = active();
    std::string cut = cut_close_reason(reason);
    for (const auto& s : snapshot)
        s->browser_out->request_close(code, cut);
    for (const auto& s : snapshot) {
        if (!s->upstream_out)
            continue;
        s->upstream_closing = true;
        try {
            co_await wait_close_at_most(s->upstream_out, 2s);
        } catch (const std::exception& e) {
            logger()->debug("closing an upstream failed: {}", e.what());
        }
    }
}

asio::awaitable<void> run_upstream_watcher() {
    auto queue = events::subscribe();
    struct leave {
        events::queue_ptr q;
        ~leave() { events::unsubscribe(q); }
    } on_exit{queue};
    while (true) {
        events::event_ptr event = co_await queue->next();
        if (!event) {
            logger()->warn("upstream watcher stopped: its event queue was closed");
            co_return;
        }
        if (!event->is_object() || event->value("kind", json()) != "upstream_retarget")
            continue;
        std::exception_ptr failure;
        try {
            co_await on_retarget(*event);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            co_await throw_if_cancelled();
            logger()->error("Acting on an upstream change failed: {}", message_of(failure));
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

http::router router() {
    http::router r;
    r.add_ws("/api/ws", [](std::shared_ptr<http::websocket> ws, http::request req) {
        return proxy_session(std::move(ws), std::move(req));
    });
    r.add_async("GET", "/api/ws/status",
                [](http::request req) { return ws_status(std::move(req)); });
    return r;
}

} // namespace qd::routes::ws_proxy
