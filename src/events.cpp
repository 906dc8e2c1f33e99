#include "events.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qd::events {

namespace asio = boost::asio;

subscriber_queue::subscriber_queue(asio::any_io_executor ex) : signal_(std::move(ex)) {
    signal_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<event_ptr> subscriber_queue::next() {
    while (items_.empty() && !closed_) {
        // The timer never fires by itself: push() and close() cancel it to wake the waiter.
        signal_.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // A cancelled task must leave the wait, not mistake the cancel for a wake-up.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return try_next();
}

event_ptr subscriber_queue::try_next() {
    if (closed_ || items_.empty())
        return nullptr;
    event_ptr e = std::move(items_.front());
    items_.pop_front();
    return e;
}

void subscriber_queue::close() {
    closed_ = true;
    items_.clear();
    signal_.cancel();
}

void subscriber_queue::push(event_ptr e) {
    if (closed_)
        return;
    if (items_.size() >= SUBSCRIBER_QUEUE_SIZE)
        items_.pop_front();
    items_.push_back(std::move(e));
    signal_.cancel();
}

namespace {

// One mutex guards the bus. While the loop runs only the loop thread takes it for delivery,
// so it is never contended there; it exists for publishes made while no loop runs, and for the
// hand-over queue that other threads fill.
struct bus {
    std::mutex mu;
    asio::io_context* loop = nullptr;
    std::deque<json> handed_over;
    std::deque<event_ptr> ring;
    std::vector<queue_ptr> subscribers;
    json last_ws = json{{"state", "disconnected"}, {"detail", ""}};
    std::atomic<std::int64_t> revision{0};
};

// Never destroyed: queues still subscribed at exit hold timers of the loop, which may already
// be gone by then.
bus& the_bus() {
    static bus* b = new bus;
    return *b;
}

// A loop nobody runs, owning the queues of subscribers made while no loop is attached.
asio::io_context& idle_loop() {
    static auto* ctx = new asio::io_context;
    return *ctx;
}

void deliver(bus& b, json event) {
    if (event.is_object()) {
        if (!event.contains("ts"))
            event["ts"] = now_epoch();
        auto kind = event.find("kind");
        if (kind != event.end() && *kind == "ws_status") {
            auto state = event.find("state");
            auto detail = event.find("detail");
            b.last_ws = json{{"state", state != event.end() ? *state : json("")},
                             {"detail", detail != event.end() ? *detail : json("")}};
        }
    }
    auto shared = std::make_shared<const json>(std::move(event));
    if (b.ring.size() >= RECENT_BUFFER_SIZE)
        b.ring.pop_front();
    b.ring.push_back(shared);
    for (const auto& q : b.subscribers)
        q->push(shared);
}

void deliver_handed_over(bus& b) {
    while (!b.handed_over.empty()) {
        json e = std::move(b.handed_over.front());
        b.handed_over.pop_front();
        deliver(b, std::move(e));
    }
}

bool loop_runs_elsewhere(asio::io_context* loop) {
    return loop != nullptr && !loop->stopped() && !loop->get_executor().running_in_this_thread();
}

} // namespace

void attach_loop(asio::io_context& loop) {
    auto& b = the_bus();
    std::lock_guard lk(b.mu);
    b.loop = &loop;
}

void detach_loop() {
    auto& b = the_bus();
    std::lock_guard lk(b.mu);
    b.loop = nullptr;
    // Whatever was handed over but never performed is delivered now, in order, so nothing that
    // was published is lost when the loop stops.
    deliver_handed_over(b);
}

void publish(json event) {
    auto& b = the_bus();
    std::unique_lock lk(b.mu);
    if (loop_runs_elsewhere(b.loop)) {
        b.handed_over.push_back(std::move(event));
        asio::io_context& loop = *b.loop;
        lk.unlock();
        asio::post(loop, [] {
            auto& bb = the_bus();
            std::lock_guard lk2(bb.mu);
            deliver_handed_over(bb);
        });
        return;
    }
    // Earlier hand-overs go first, so events keep the order in which they were published.
    deliver_handed_over(b);
    deliver(b, std::move(event));
}

queue_ptr subscribe() {
    auto& b = the_bus();
    std::lock_guard lk(b.mu);
    auto ex = b.loop ? b.loop->get_executor() : idle_loop().get_executor();
    auto q = std::make_shared<subscriber_queue>(ex);
    b.subscribers.push_back(q);
    return q;
}

void unsubscribe(const queue_ptr& q) {
    auto& b = the_bus();
    std::lock_guard lk(b.mu);
    std::erase(b.subscribers, q);
}

std::vector<event_ptr> recent() {
    auto& b = the_bus();
    std::lock_guard lk(b.mu);
    return {b.ring.begin(), b.ring.end()};
}

std::int64_t bump_config_revision() {
    return the_bus().revision.fetch_add(1) + 1;
}

std::int64_t config_revision() {
    return the_bus().revision.load();
}

json last_ws_status() {
    auto& b = the_bus();
    std::lock_guard lk(b.mu);
    return b.last_ws;
}

double now_epoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace testing {
void reset() {
    auto& b = the_bus();
    std::lock_guard lk(b.mu);
    b.loop = nullptr;
    b.handed_over.clear();
    b.ring.clear();
    b.subscribers.clear();
    b.last_ws = json{{"state", "disconnected"}, {"detail", ""}};
    b.revision = 0;
}
} // namespace testing

} // namespace qd::events
