#include "routes/monitor.hpp"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async.hpp"
#include "events.hpp"
#include "log.hpp"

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
    connection(std::shared_ptr<http::websocket> w, events::queue_ptr q, asio::any_io_executor ex)
        : ws(std::move(w)), queue(std::move(q)), reader_done(std::move(ex)) {}
    std::shared_ptr<http::websocket> ws;
    events::queue_ptr queue;
    bool reading = true;
    async::notification reader_done;
};

asio::awaitable<void> read_until_gone(std::shared_ptr<connection> c) {
    try {
        // What the page sends is of no interest; the end of the stream is.
        while (co_await c->ws->read()) {
        }
    } catch (const std::exception&) {
    }
    c->reading = false;
    c->queue->close();
    c->reader_done.notify();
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

asio::awaitable<void> component::serve(std::shared_ptr<http::websocket> ws) {
    auto ex = co_await asio::this_coro::executor;
    // Subscribing and reading the snapshot happen in one step of the loop: an event published
    // after the snapshot's values were read waits in the queue, none falls between the two.
    auto c = std::make_shared<connection>(ws, ctx_.bus.subscribe(), ex);
    asio::co_spawn(ex, read_until_gone(c), asio::detached);

    std::optional<std::string> failure;
    std::exception_ptr cancelled;
    try {
        // Named messages: a temporary in a co_await argument is destroyed twice by GCC 12.
        http::ws_message first = snapshot_message();
        co_await ws->write(std::move(first));
        while (true) {
            events::event_ptr event;
            try {
                event = co_await c->queue->next();
            } catch (const boost::system::system_error&) {
                cancelled = std::current_exception();
                break;
            }
            if (!event)
                break; // the page went away, or the service is stopping
            http::ws_message message;
            message.shared.push_back(page_text(event));
            event.reset(); // the send holds the text, which is all it needs
            co_await ws->write(std::move(message));
        }
    } catch (const boost::system::system_error&) {
        // The connection is gone: the page left. Nothing to report.
    } catch (const std::exception& e) {
        failure = e.what();
    }
    ctx_.bus.unsubscribe(c->queue);
    c->queue->close();
    if (failure)
        log::get("qd.monitor")->warn("monitor client error: {}", *failure);
    if (c->reading) {
        // Named arguments: GCC 12 mishandles temporaries in a co_await expression.
        int code = failure ? 1011 : 1000;
        std::string reason;
        co_await ws->close(code, std::move(reason));
        if (c->reading)
            ws->abort();
        co_await c->reader_done.wait_until([p = c.get()] { return !p->reading; });
    }
    if (cancelled)
        std::rethrow_exception(cancelled);
}

void component::add_routes(http::router& r) {
    // Every event goes to every page: the pages' sends run on the sender threads, so one
    // event's fan-out is not the loop's to pay page by page.
    r.add_ws(
        "/api/monitor",
        [this](std::shared_ptr<http::websocket> ws, http::request) { return serve(std::move(ws)); },
        http::route_options{.offload_sends = true});
}

} // namespace qd::routes::monitor
