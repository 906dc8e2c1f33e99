#include <routes/monitor.hpp>

#include <exception>
#include <optional>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <async.hpp>
#include <events.hpp>
#include <log.hpp>

namespace qd::routes::monitor {

namespace asio = boost::asio;

namespace {

bool carries_secret(const json& event) {
    if (!events::is(event, events::kind::config_changed))
        return false;
    auto cfg = event.find("config");
    if (cfg == event.end() || !cfg->is_object())
        return false;
    auto remote = cfg->find("remote");
    return remote != cfg->end() && remote->is_object() && remote->contains("secret");
}

// The page's side of a connection. The handler is the only writer; a reader task runs beside it
// only to learn that the page has gone, so its subscription is freed without waiting for the
// next event.
struct connection {
    connection(std::shared_ptr<http::websocket> w, events::queue_ptr q)
        : ws(std::move(w)), queue(std::move(q)) {}
    std::shared_ptr<http::websocket> ws;
    events::queue_ptr queue;
    bool reading = true;
};

asio::awaitable<void> read_until_gone(std::shared_ptr<connection> c) {
    // What the page sends is of no interest; the end of the stream is. (A co_await in the loop's
    // condition is miscompiled by GCC 12.)
    while (true) {
        auto message = co_await c->ws->read();
        if (!message)
            break;
    }
    c->reading = false;
    c->queue->close();
}

// How the sending to a page ended: the page left or the queue was closed (neither set), the
// session was cancelled, or something failed that the page is told of.
struct send_end {
    async::failure cancelled;
    std::optional<std::string> failure;
};

// A failed send: a connection that is gone is the page leaving, nothing to report.
send_end after_failed_send(const async::failure& f) {
    send_end end;
    if (!f.as<boost::system::system_error>())
        end.failure = f.what();
    return end;
}

} // namespace

json page_copy(const json& event) {
    json copy = event;
    if (carries_secret(event))
        copy["config"]["remote"].erase("secret");
    return copy;
}

std::shared_ptr<const std::string> component::page_text(const events::event_ptr& event) {
    // Only a "config_changed" event is copied; every other event is written from the shared one.
    return events::shared_text(event, [](const json& e) {
        return carries_secret(e) ? http::dump_json(page_copy(e)) : http::dump_json(e);
    });
}

void component::add_snapshot(app::snapshot& s) const {
    s.set("kind", "snapshot");
    s.set("ws_status", ctx_.bus.last_ws_status());
    s.set("recent", json::array());
    s.set("config_revision", ctx_.bus.config_revision());
}

http::ws_message component::snapshot_message() {
    app::snapshot s;
    fill_(s);
    // Read in the same step as the fields above: the ring the snapshot was taken with.
    const auto recent = ctx_.bus.recent();
    const json doc = std::move(s).release();

    // Written member by member as dump_json writes an object (compact, keys in order), with the
    // page texts of the recent events as the parts of the list.
    static const auto comma = std::make_shared<const std::string>(",");
    http::ws_message m;
    std::string* out = &m.data;
    std::shared_ptr<std::string> tail;
    char sep = '{';
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        *out += sep;
        sep = ',';
        *out += http::dump_json(json(it.key()));
        *out += ':';
        if (it.key() != "recent") {
            *out += http::dump_json(it.value());
            continue;
        }
        *out += '[';
        for (std::size_t i = 0; i < recent.size(); ++i) {
            if (i > 0)
                m.shared.push_back(comma);
            m.shared.push_back(page_text(recent[i]));
        }
        tail = std::make_shared<std::string>("]");
        out = tail.get();
    }
    *out += '}';
    if (tail)
        m.shared.push_back(std::move(tail));
    return m;
}

namespace {

// A run of a page's backlog sent together: up to this many queued events, or their bytes.
constexpr std::size_t RUN_FRAMES = 32;
constexpr std::size_t RUN_BYTES = 256 * 1024;

http::ws_frame frame_of(const events::event_ptr& event) {
    return http::ws_frame(component::page_text(event));
}

// `first` and what is queued after it, as one run of frames.
std::vector<http::ws_frame> run_from(events::event_ptr first, events::subscriber_queue& queue) {
    std::vector<http::ws_frame> run;
    std::size_t bytes = 0;
    for (auto e = std::move(first); e; e = queue.try_next()) {
        run.push_back(frame_of(e));
        bytes += run.back().size();
        if (run.size() >= RUN_FRAMES || bytes >= RUN_BYTES)
            break;
    }
    return run;
}

// While it lives, the bus hands each event published into the page's empty queue straight to
// the page's socket, in the publish itself; what the socket does not take is queued.
class handed_straight {
public:
    handed_straight(events::subscriber_queue& q, http::websocket& ws) : q_(q) {
        q_.offer_to(
            [w = &ws](const events::event_ptr& e) { return w->try_write_now(frame_of(e)); });
    }
    ~handed_straight() { q_.offer_to(nullptr); }
    handed_straight(const handed_straight&) = delete;
    handed_straight& operator=(const handed_straight&) = delete;

private:
    events::subscriber_queue& q_;
};

asio::awaitable<send_end> send_events(component& self, std::shared_ptr<connection> c) {
    send_end failed;
    try {
        // Named messages: a temporary in a co_await argument is destroyed twice by GCC 12.
        http::ws_message first = self.snapshot_message();
        if (auto sent = co_await async::capture(c->ws->write(std::move(first))); !sent)
            co_return after_failed_send(sent.failure);
        while (true) {
            events::event_ptr event = c->queue->try_next();
            if (!event) {
                // Nothing is queued: this task sleeps until an event that the socket did not
                // take (it was full, or still sending a run) or the end.
                handed_straight straight(*c->queue, *c->ws);
                auto next = co_await async::capture(c->queue->next());
                if (!next) {
                    send_end end;
                    if (next.failure.as<boost::system::system_error>())
                        end.cancelled = std::move(next.failure);
                    else
                        end.failure = next.failure.what();
                    co_return end;
                }
                event = std::move(*next.value);
            }
            if (!event)
                co_return send_end{}; // the page went away, or the service is stopping
            // The run holds the texts, which is all it needs.
            std::vector<http::ws_frame> run = run_from(std::move(event), *c->queue);
            if (auto sent = co_await async::capture(c->ws->write_frames(std::move(run))); !sent)
                co_return after_failed_send(sent.failure);
        }
    } catch (const std::exception& e) {
        // The session's boundary: what went wrong in writing out the page's messages is logged,
        // and the page is told with 1011.
        failed.failure = e.what();
    }
    co_return failed;
}

} // namespace

asio::awaitable<void> component::serve(std::shared_ptr<http::websocket> ws) {
    auto ex = co_await asio::this_coro::executor;
    // Subscribing and reading the snapshot happen in one step of the loop: an event published
    // after the snapshot's values were read waits in the queue, none falls between the two.
    auto c = std::make_shared<connection>(ws, ctx_.bus.subscribe());
    // The session owns its reader: it waits for its end below, and a cancelled session ends it.
    async::task_set own(ex);
    const async::task reader = own.spawn(read_until_gone(c));

    send_end end = co_await send_events(*this, c);
    ctx_.bus.unsubscribe(c->queue);
    c->queue->close();
    if (end.failure)
        log::get("qd.monitor")->warn("monitor client error: {}", *end.failure);
    if (c->reading) {
        // Named arguments: GCC 12 mishandles temporaries in a co_await expression.
        int code = end.failure ? 1011 : 1000;
        std::string reason;
        co_await ws->close(code, std::move(reason));
        if (c->reading)
            ws->abort();
    }
    co_await reader.wait();
    if (end.cancelled)
        end.cancelled.rethrow();
}

void component::add_routes(http::router& r) {
    // A page has nothing to tell the monitor: what it sends is read only to see the close, so a
    // message past a few KiB is no page's and ends the connection before it is held.
    // Every event goes to every page: the pages' sends run on the sender threads, so one
    // event's fan-out is not the loop's to pay page by page.
    r.add_ws(
        "/api/monitor",
        [this](std::shared_ptr<http::websocket> ws, http::request) { return serve(std::move(ws)); },
        http::route_options{.offload_sends = true, .max_message = MAX_PAGE_MESSAGE});
}

} // namespace qd::routes::monitor
