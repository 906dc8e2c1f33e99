#pragma once
// The in-process event bus: bounded subscriber queues (100, oldest dropped), a ring of the last
// 50 events, the last "ws_status" and the configuration revision. One bus per application. While
// its loop runs, the ring, the queues and the subscriber set are touched on the loop's thread
// only. The modules publish there; a publish from another thread (a configuration save on a
// worker) is handed to the loop, in order.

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
    void close();

    void push(event_ptr e); // called by the bus only; drops the oldest when full

private:
    std::shared_ptr<void> keep_alive_; // destroyed after wake_
    std::deque<event_ptr> items_;
    async::notification wake_;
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

    // Stamps "ts" when absent, records a "ws_status", keeps the event in the ring and puts it in
    // every queue. Any thread; events reach every subscriber in the order of publication.
    void publish(json event);

    queue_ptr subscribe();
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
    ~subscription() { bus_.unsubscribe(queue_); }
    subscription(const subscription&) = delete;
    subscription& operator=(const subscription&) = delete;
    boost::asio::awaitable<event_ptr> next() { return queue_->next(); }
    const queue_ptr& queue() const { return queue_; }

private:
    bus& bus_;
    queue_ptr queue_;
};

} // namespace qd::events
