#include <app/application.hpp>

#include <algorithm>

#include <boost/system/system_error.hpp>

#include <log.hpp>
#include <util/values.hpp>

namespace qd::app {

namespace asio = boost::asio;

namespace {

// The event's configuration, or an empty object when it carries none.
json config_of(const json& event) {
    auto it = event.find("config");
    if (it == event.end() || !util::is_set(*it))
        return json::object();
    return *it;
}

// Follows configuration changes: every component's reaction in start order, one event at a
// time. An error in one event is logged and the watcher goes on with the next, so one bad change
// does not freeze every later one.
asio::awaitable<void> watch_config(events::bus& bus,
                                   std::function<asio::awaitable<void>(json)> apply) {
    // The watcher's queue holds configuration changes alone: no flood of other events can
    // push one out before it is applied.
    events::subscription sub(bus, {events::kind::config_changed});
    auto log = log::get("qd");
    while (true) {
        events::event_ptr event = sub.try_next();
        if (!event)
            event = co_await sub.next();
        if (!event)
            co_return;
        if (!events::is(*event, events::kind::config_changed))
            continue;
        auto applied = co_await async::capture(apply(config_of(*event)));
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
        if (applied.failure)
            log->error("Applying a configuration change failed: {}", applied.failure.what());
    }
}

class config_watcher final : public component {
public:
    config_watcher(context ctx, application& app) : ctx_(ctx), app_(app) {}
    start_slot slot() const override { return start_slot::config_watcher; }
    void on_start() override {
        ctx_.tasks.spawn(
            watch_config(ctx_.bus, [this](json cfg) { return app_.apply_config(cfg); }));
    }

private:
    context ctx_;
    application& app_;
};

} // namespace

application::application(options o)
    : store_(std::move(o.config_path), bus_), play_state_(std::move(o.clock)), loop_(1),
      workers_(o.workers),
      tasks_(loop_.get_executor()), ctx_{loop_,         workers_, bus_,    store_, play_state_,
                                         effect_state_, tasks_,   screen_, host_} {
    async::name_threads(workers_, o.workers, "qd-worker");
    bus_.attach_loop(loop_);
    add<config_watcher>(*this);
}

application::~application() {
    // Let cancelled tasks unwind while everything they may touch is still there.
    tasks_.cancel_all();
    loop_.restart();
    loop_.poll();
    bus_.detach_loop();
    // A worker's job may still use its component (a stop that timed out leaves it running).
    workers_.join();
    components_.clear();
}

http::router application::routes() {
    http::router r;
    for (const auto& c : components_)
        c->add_routes(r);
    return r;
}

snapshot_source application::snapshot_filler() {
    return [this](snapshot& s) {
        for (const auto& c : components_)
            c->add_snapshot(s);
    };
}

std::vector<component*> application::in_start_order() const {
    std::vector<component*> order;
    for (const auto& c : components_)
        order.push_back(c.get());
    std::stable_sort(order.begin(), order.end(), [](const component* a, const component* b) {
        return static_cast<int>(a->slot()) < static_cast<int>(b->slot());
    });
    return order;
}

asio::awaitable<void> application::apply_config(json cfg) {
    for (component* c : in_start_order())
        co_await c->on_config(cfg);
}

void application::run() {
    loop_.run();
    bus_.detach_loop();
}

void application::start() {
    for (component* c : in_start_order())
        c->on_start();
}

asio::awaitable<void> application::stop() {
    auto order = in_start_order();
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        co_await (*it)->on_stop();
    tasks_.cancel_all();
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        co_await (*it)->on_finish();
}

} // namespace qd::app
