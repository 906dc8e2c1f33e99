#include <events.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>

#include <boost/asio/post.hpp>

#include <util/check.hpp>

namespace qd::events {

namespace asio = boost::asio;

json make(std::string_view k) {
    json e = json::object();
    e["kind"] = k;
    return e;
}

bool is(const json& event, std::string_view k) {
    if (!event.is_object())
        return false;
    auto it = event.find("kind");
    return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == k;
}

double now_epoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {

// The deleter of a published event, kept in its control block: there the event's size, measured
// once, and its shared text live and die with the event, whichever holder lets go of it last.
struct published {
    std::size_t bytes = 0;
    std::shared_ptr<const std::string> text;
    void operator()(const json* p) const { delete p; }
};

// A text with its quotes and escapes, as the writer puts it (UTF-8 as it is).
std::size_t quoted_size(const std::string& s) {
    std::size_t n = s.size() + 2;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            n += 1;
        else if (c < 0x20)
            n += 5; // \u00XX
    }
    return n;
}

std::size_t digits(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

std::size_t float_size(double v) {
    if (!std::isfinite(v))
        return 4; // null
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    const std::string_view text(buf, static_cast<std::size_t>(end - buf));
    // An integral value is written with ".0".
    return text.size() + (text.find_first_of(".e") == std::string_view::npos ? 2 : 0);
}

} // namespace

std::size_t text_size(const json& v) {
    switch (v.type()) {
    case json::value_t::object: {
        const auto& members = v.get_ref<const json::object_t&>();
        std::size_t n = 2 + (members.empty() ? 0 : members.size() - 1); // braces and commas
        for (const auto& [key, value] : members)
            n += quoted_size(key) + 1 + text_size(value);
        return n;
    }
    case json::value_t::array: {
        const auto& items = v.get_ref<const json::array_t&>();
        std::size_t n = 2 + (items.empty() ? 0 : items.size() - 1);
        for (const auto& item : items)
            n += text_size(item);
        return n;
    }
    case json::value_t::string:
        return quoted_size(v.get_ref<const std::string&>());
    case json::value_t::boolean:
        return v.get<bool>() ? 4 : 5;
    case json::value_t::number_integer: {
        const auto i = v.get<std::int64_t>();
        return i < 0 ? 1 + digits(0 - static_cast<std::uint64_t>(i))
                     : digits(static_cast<std::uint64_t>(i));
    }
    case json::value_t::number_unsigned:
        return digits(v.get<std::uint64_t>());
    case json::value_t::number_float:
        return float_size(v.get<double>());
    case json::value_t::binary: // a raw node: its text is written as it stands
        return v.get_binary().size();
    case json::value_t::null:
    case json::value_t::discarded:
    default:
        return 4;
    }
}

std::size_t measured_size(const event_ptr& e) {
    if (const auto* slot = std::get_deleter<published>(e))
        return slot->bytes;
    return text_size(*e);
}

void event_fifo::push(event_ptr e) {
    const std::size_t n = measured_size(e);
    items_.push_back({std::move(e), n});
    bytes_ += n;
    while (over_bounds()) {
        bytes_ -= items_.front().bytes;
        items_.pop_front();
    }
}

void event_fifo::push_superseding(event_ptr e) {
    const std::size_t n = measured_size(e);
    items_.push_back({std::move(e), n});
    bytes_ += n;
    auto same_kind = [](const entry& x, const entry& y) {
        auto k = x.event->find("kind");
        auto l = y.event->find("kind");
        const bool has_k = k != x.event->end(), has_l = l != y.event->end();
        return has_k && has_l ? *k == *l : has_k == has_l;
    };
    while (over_bounds()) {
        // The oldest event with a newer one of its kind behind it: a few thousand comparisons
        // at most, and only once a watcher has fallen that far behind.
        auto superseded = items_.end();
        for (auto i = items_.begin(); i != items_.end() && superseded == items_.end(); ++i)
            if (std::any_of(std::next(i), items_.end(),
                            [&](const entry& later) { return same_kind(*i, later); }))
                superseded = i;
        if (superseded == items_.end())
            break;
        bytes_ -= superseded->bytes;
        items_.erase(superseded);
    }
}

event_ptr event_fifo::pop() {
    if (items_.empty())
        return nullptr;
    event_ptr e = std::move(items_.front().event);
    // The budgets are only as good as this count.
    QD_CHECK(bytes_ >= items_.front().bytes);
    bytes_ -= items_.front().bytes;
    items_.pop_front();
    return e;
}

void event_fifo::clear() {
    items_.clear();
    bytes_ = 0;
}

std::vector<event_ptr> event_fifo::all() const {
    std::vector<event_ptr> out;
    out.reserve(items_.size());
    for (const auto& i : items_)
        out.push_back(i.event);
    return out;
}

std::shared_ptr<const std::string>
shared_text(const event_ptr& e, const std::function<std::string(const json&)>& write) {
    auto* slot = std::get_deleter<published>(e);
    if (slot && slot->text)
        return slot->text;
    auto text = std::make_shared<const std::string>(write(*e));
    if (slot)
        slot->text = text;
    return text;
}

subscriber_queue::subscriber_queue(asio::any_io_executor ex, std::shared_ptr<void> keep_alive)
    : keep_alive_(std::move(keep_alive)), wake_(std::move(ex)) {}

asio::awaitable<event_ptr> subscriber_queue::next() {
    co_await wake_.wait_until([this] { return !items_.empty() || closed_; });
    co_return try_next();
}

event_ptr subscriber_queue::try_next() {
    if (closed_)
        return nullptr;
    return items_.pop();
}

void subscriber_queue::close() {
    closed_ = true;
    take_ = nullptr;
    items_.clear();
    wake_.notify();
}

void subscriber_queue::wake_for(std::vector<std::string_view> kinds) {
    wake_kinds_ = std::move(kinds);
}

bool subscriber_queue::wanted(const event_ptr& e) const {
    for (auto k : wake_kinds_)
        if (is(*e, k))
            return true;
    return false;
}

void subscriber_queue::push(event_ptr e) {
    if (closed_)
        return;
    if (!wake_kinds_.empty()) {
        // A watcher's events: a flood of other kinds (a device's lyric lines) must never push
        // out the configuration change it is woken for.
        if (!wanted(e))
            return;
        items_.push_superseding(std::move(e));
        wake_.notify();
        return;
    }
    if (take_ && items_.empty() && take_(e))
        return;
    items_.push(std::move(e));
    wake_.notify();
}

// One mutex guards the bus. While the loop runs only the loop thread takes it for delivery, so
// it is never contended there; it exists for the hand-over queue, which other threads fill: the
// configuration store publishes every save on the thread that saves, a worker's for the settings
// writes of the routes and the relay client. Every module publishes on the loop.
struct bus::impl {
    mutable std::mutex mu;
    asio::io_context* loop = nullptr;
    // Owns the queues of subscribers made while no loop is attached; nobody runs it. Each such
    // queue shares it, so it outlives them.
    std::shared_ptr<asio::io_context> idle_loop = std::make_shared<asio::io_context>();
    std::deque<json> handed_over;
    event_fifo ring{RECENT_BUFFER_SIZE, RECENT_BUFFER_BYTES};
    std::vector<queue_ptr> subscribers;
    json last_ws = json{{"state", "disconnected"}, {"detail", ""}};
    std::atomic<std::int64_t> revision{0};

    void deliver(json event) {
        if (event.is_object()) {
            if (!event.contains("ts"))
                event["ts"] = now_epoch();
            if (is(event, kind::ws_status)) {
                auto state = event.find("state");
                auto detail = event.find("detail");
                last_ws = json{{"state", state != event.end() ? *state : json("")},
                               {"detail", detail != event.end() ? *detail : json("")}};
            }
        }
        // One object for the ring and every queue, whatever the number of subscribers, measured
        // once for all of them.
        const std::size_t bytes = text_size(event);
        event_ptr shared(new const json(std::move(event)), published{bytes, {}});
        ring.push(shared);
        for (const auto& q : subscribers)
            q->push(shared);
    }

    void deliver_handed_over() {
        while (!handed_over.empty()) {
            json e = std::move(handed_over.front());
            handed_over.pop_front();
            deliver(std::move(e));
        }
    }

    bool loop_runs_elsewhere() const {
        return loop != nullptr && !loop->stopped() &&
               !loop->get_executor().running_in_this_thread();
    }
};

bus::bus() : impl_(std::make_shared<impl>()) {}

bus::~bus() = default;

void bus::attach_loop(asio::io_context& loop) {
    std::lock_guard lk(impl_->mu);
    impl_->loop = &loop;
}

void bus::detach_loop() {
    std::lock_guard lk(impl_->mu);
    impl_->loop = nullptr;
    // Whatever was handed over but never performed is delivered now, in order, so nothing that
    // was published is lost when the loop stops.
    impl_->deliver_handed_over();
}

void bus::publish(json event) {
    std::unique_lock lk(impl_->mu);
    if (impl_->loop_runs_elsewhere()) {
        impl_->handed_over.push_back(std::move(event));
        asio::io_context& loop = *impl_->loop;
        lk.unlock();
        asio::post(loop, [weak = std::weak_ptr<impl>(impl_)] {
            if (auto b = weak.lock()) {
                std::lock_guard lk2(b->mu);
                b->deliver_handed_over();
            }
        });
        return;
    }
    // Earlier hand-overs go first, so events keep the order in which they were published.
    impl_->deliver_handed_over();
    impl_->deliver(std::move(event));
}

queue_ptr bus::subscribe(std::vector<std::string_view> wake_kinds) {
    std::lock_guard lk(impl_->mu);
    auto q = impl_->loop ? std::make_shared<subscriber_queue>(impl_->loop->get_executor())
                         : std::make_shared<subscriber_queue>(impl_->idle_loop->get_executor(),
                                                              impl_->idle_loop);
    q->wake_for(std::move(wake_kinds));
    impl_->subscribers.push_back(q);
    return q;
}

void bus::unsubscribe(const queue_ptr& q) {
    std::lock_guard lk(impl_->mu);
    std::erase(impl_->subscribers, q);
}

std::vector<event_ptr> bus::recent() const {
    std::lock_guard lk(impl_->mu);
    return impl_->ring.all();
}

std::int64_t bus::bump_config_revision() {
    return impl_->revision.fetch_add(1) + 1;
}

std::int64_t bus::config_revision() const {
    return impl_->revision.load();
}

json bus::last_ws_status() const {
    std::lock_guard lk(impl_->mu);
    return impl_->last_ws;
}

} // namespace qd::events
