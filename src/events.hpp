#pragma once
// The in-process event bus: bounded subscriber queues (100 events and 18 MiB, oldest dropped; a
// watcher's queue holds its own kinds alone and never loses the newest of each), a ring of the
// last 50 events within 9 MiB, the last "ws_status" and the configuration revision.
// One bus per application. While its loop runs, the ring, the queues and the subscriber set are
// touched on the loop's thread only. The modules publish there; a publish from another thread (a
// configuration save on a worker) is handed to the loop, in order.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <async.hpp>

namespace qd::events {

using json = nlohmann::ordered_json;
// A published event: one shared, read-only object for the ring and every queue.
using event_ptr = std::shared_ptr<const json>;

inline constexpr std::size_t RECENT_BUFFER_SIZE = 50;
inline constexpr std::size_t SUBSCRIBER_QUEUE_SIZE = 100;
// Beside the counts, the bytes the ring and each queue hold, as the events' written-out texts
// measure them (`text_size`, taken once at publish). Past a budget the oldest events go; the
// newest stays, even when it alone is larger. The largest event a publisher makes is a relay
// transfer of 8 MiB forwarded whole with its record: the ring keeps one with what follows it,
// and a queue two of them, so a page that reads never loses one.
inline constexpr std::size_t RECENT_BUFFER_BYTES = 9 * 1024 * 1024;
inline constexpr std::size_t SUBSCRIBER_QUEUE_BYTES = 18 * 1024 * 1024;

// Every kind of event the service publishes, named once.
namespace kind {
inline constexpr std::string_view config_changed = "config_changed";
inline constexpr std::string_view effect_state = "effect_state";
inline constexpr std::string_view upstream_retarget = "upstream_retarget";
inline constexpr std::string_view players_changed = "players_changed";
inline constexpr std::string_view ws_status = "ws_status";
inline constexpr std::string_view message = "message";
inline constexpr std::string_view receiver = "receiver";
inline constexpr std::string_view receiver_log = "receiver_log";
inline constexpr std::string_view receiver_pending = "receiver_pending";
inline constexpr std::string_view bluetooth_receiver = "bluetooth_receiver";
inline constexpr std::string_view bluetooth_log = "bluetooth_log";
inline constexpr std::string_view bluetooth_pending = "bluetooth_pending";
inline constexpr std::string_view remote = "remote";
inline constexpr std::string_view manual_lyrics = "manual_lyrics";
inline constexpr std::string_view logo_config_changed = "logo_config_changed";
} // namespace kind

// A new event {"kind": k}; the caller adds its fields after it.
json make(std::string_view k);
// Whether `event` is an object whose "kind" is k.
bool is(const json& event, std::string_view k);

// Wall clock in epoch seconds with fraction (the stamp "ts").
double now_epoch();

// The length of `event` written out as compact JSON, estimated by one walk of it that allocates
// nothing: exact for every value but a float (within a few bytes) and a text with bytes that are
// not UTF-8 (each written as a replacement character); a raw node counts its own text.
std::size_t text_size(const json& event);
// The size of a published event as the bus measured it; an event that did not come from a bus
// is measured now.
std::size_t measured_size(const event_ptr& e);

// Events in publish order within a count and a byte budget: a push past either drops the oldest,
// never the newest, which stays even when it alone is larger than the budget.
class event_fifo {
public:
    event_fifo(std::size_t max_count, std::size_t max_bytes)
        : max_count_(max_count), max_bytes_(max_bytes) {}
    void push(event_ptr e);
    // The same, but past a bound the oldest event that a later one of its kind supersedes goes:
    // the newest event of each kind always stays, whatever the bounds.
    void push_superseding(event_ptr e);
    event_ptr pop(); // nullptr when empty
    void clear();
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    std::size_t bytes() const { return bytes_; }
    std::vector<event_ptr> all() const;

private:
    struct entry {
        event_ptr event;
        std::size_t bytes;
    };
    bool over_bounds() const {
        return items_.size() > max_count_ || (bytes_ > max_bytes_ && items_.size() > 1);
    }
    std::deque<entry> items_;
    std::size_t max_count_, max_bytes_, bytes_ = 0;
};

// The event written out as text once for every consumer that sends it so (the monitor's pages):
// the first call makes it with `write`, later calls for the same published event return that same
// text, which lives exactly as long as the event (the ring, a queue or any other holder). An
// event that did not come from a bus gets a new text each time. Loop thread only.
std::shared_ptr<const std::string>
shared_text(const event_ptr& e, const std::function<std::string(const json&)>& write);

// One subscriber's queue. Loop thread only (the bus fills it there).
class subscriber_queue {
public:
    // `keep_alive` is held as long as the queue (the context that owns `ex`, when needed).
    explicit subscriber_queue(boost::asio::any_io_executor ex,
                              std::shared_ptr<void> keep_alive = {});
    // Waits for the next event; nullptr once the queue was closed (its owner is going away).
    // A cancellation of the waiting task throws system_error(operation_aborted).
    boost::asio::awaitable<event_ptr> next();
    // Takes the next event without waiting, nullptr when empty.
    event_ptr try_next();
    std::size_t size() const { return items_.size(); }
    std::size_t bytes() const { return items_.bytes(); } // as measured at publish
    void close();
    // The reader acts on events of these kinds alone (a watcher): the queue takes no other
    // kind, so no flood of others can push one of them out, and past its bounds it drops only an
    // event that a newer one of its kind supersedes (each carries its whole state). Empty: every
    // event is queued, and past the bounds the oldest go.
    void wake_for(std::vector<std::string_view> kinds);

    // While set, an event published into the empty queue is offered to `take` first, in the
    // publish itself; one it takes never enters the queue (nor wakes its waiter). The owner's way
    // to pass an event straight on while it has nothing queued. `take` must not use the bus.
    // Empty to stop.
    void offer_to(std::function<bool(const event_ptr&)> take) { take_ = std::move(take); }

    // Called by the bus only; past SUBSCRIBER_QUEUE_SIZE events or SUBSCRIBER_QUEUE_BYTES it
    // drops as wake_for says.
    void push(event_ptr e);

private:
    std::shared_ptr<void> keep_alive_; // destroyed after wake_
    bool wanted(const event_ptr& e) const;

    event_fifo items_{SUBSCRIBER_QUEUE_SIZE, SUBSCRIBER_QUEUE_BYTES};
    async::notification wake_;
    std::function<bool(const event_ptr&)> take_;
    std::vector<std::string_view> wake_kinds_;
    bool closed_ = false;
};
using queue_ptr = std::shared_ptr<subscriber_queue>;

class bus {
public:
    bus();
    ~bus();
    bus(const bus&) = delete;
    bus& operator=(const bus&) = delete;

    // The loop that owns the subscribers from now on; detach when it stops running, which
    // delivers whatever was handed over and not yet delivered.
    void attach_loop(boost::asio::io_context& loop);
    void detach_loop();

    // Stamps "ts" when absent, records a "ws_status", measures the event, keeps it in the ring and
    // puts it in every queue. Any thread; events reach every subscriber in the order of
    // publication.
    void publish(json event);

    // `wake_kinds`: the kinds the reader acts on alone (subscriber_queue::wake_for), set before
    // the queue takes its first event.
    queue_ptr subscribe(std::vector<std::string_view> wake_kinds = {});
    void unsubscribe(const queue_ptr& q);
    std::vector<event_ptr> recent() const;

    std::int64_t bump_config_revision();
    std::int64_t config_revision() const;
    json last_ws_status() const; // {"state": ..., "detail": ...}

    struct impl;

private:
    std::shared_ptr<impl> impl_;
};

// A subscription that ends with its scope (the usual shape of a watcher task).
class subscription {
public:
    explicit subscription(bus& b) : bus_(b), queue_(b.subscribe()) {}
    // A subscription whose reader acts on these kinds alone (subscriber_queue::wake_for).
    subscription(bus& b, std::vector<std::string_view> kinds)
        : bus_(b), queue_(b.subscribe(std::move(kinds))) {}
    ~subscription() { bus_.unsubscribe(queue_); }
    subscription(const subscription&) = delete;
    subscription& operator=(const subscription&) = delete;
    boost::asio::awaitable<event_ptr> next() { return queue_->next(); }
    // The next event without waiting: what a reader that skips most events takes them with.
    event_ptr try_next() { return queue_->try_next(); }
    const queue_ptr& queue() const { return queue_; }

private:
    bus& bus_;
    queue_ptr queue_;
};

} // namespace qd::events
