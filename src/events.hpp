#pragma once
// The in-process event bus: publish from any thread, bounded subscriber queues (100, oldest
// dropped), a ring of the last 50 events, the last "ws_status" and the configuration revision.
// While the event loop runs, the ring, the queues and the subscriber set live on its thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

namespace qd::events {

using json = nlohmann::ordered_json;
// A published event: one shared, read-only object for the ring and every queue.
using event_ptr = std::shared_ptr<const json>;

inline constexpr std::size_t RECENT_BUFFER_SIZE = 50;
inline constexpr std::size_t SUBSCRIBER_QUEUE_SIZE = 100;

class subscriber_queue {
public:
    explicit subscriber_queue(boost::asio::any_io_executor ex);
    // Waits for the next event; nullptr once the queue was closed (its owner is going away).
    boost::asio::awaitable<event_ptr> next();
    // Takes the next event without waiting, nullptr when empty.
    event_ptr try_next();
    std::size_t size() const { return items_.size(); }
    void close();

    void push(event_ptr e); // called by the bus only; drops the oldest when full

private:
    std::deque<event_ptr> items_;
    boost::asio::steady_timer signal_;
    bool closed_ = false;
};
using queue_ptr = std::shared_ptr<subscriber_queue>;

// Tells the bus which loop owns the subscribers; detach when the loop stops running.
void attach_loop(boost::asio::io_context& loop);
void detach_loop();

// Stamps "ts" when absent, records a "ws_status", keeps the event in the ring and delivers it.
void publish(json event);

queue_ptr subscribe();
void unsubscribe(const queue_ptr& q);
std::vector<event_ptr> recent();

std::int64_t bump_config_revision();
std::int64_t config_revision();
json last_ws_status(); // {"state": ..., "detail": ...}

// Wall clock in epoch seconds with fraction.
double now_epoch();

namespace testing {
// Back to the state of a fresh process: empty ring and subscriber set, the start link state,
// revision 0. No loop may be attached.
void reset();
} // namespace testing

} // namespace qd::events
