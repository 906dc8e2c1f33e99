#pragma once
// The application object that main builds: it owns the event loop, the worker pool, the event
// bus, the configuration store, the play-state and effect-state holders, the screen arbiter, the
// background tasks and one component per subsystem, in the assembly's list order, and runs the
// start-up and shut-down halves. Built on the main thread, which then runs the loop.

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <app/component.hpp>
#include <app/context.hpp>
#include <app/screen.hpp>

namespace qd::app {

struct options {
    std::filesystem::path config_path = config::default_config_path();
    std::size_t workers = 8;
    player_state::holder::clock clock = player_state::steady_seconds;
};

class application {
public:
    explicit application(options o = {});
    ~application();
    application(const application&) = delete;
    application& operator=(const application&) = delete;

    context& ctx() { return ctx_; }
    boost::asio::io_context& loop() { return loop_; }
    host_info& host() { return host_; }

    // Makes T(ctx(), args...) and appends it; the list's order is the route order.
    template <class T, class... Args> T& add(Args&&... args) {
        auto made = std::make_unique<T>(ctx_, std::forward<Args>(args)...);
        T& ref = *made;
        components_.push_back(std::move(made));
        return ref;
    }
    // Every component's routes, in list order.
    http::router routes();
    // The monitor snapshot from every component (the monitor is given this).
    snapshot_source snapshot_filler();
    // Each component's on_config, in start order, one after the other.
    boost::asio::awaitable<void> apply_config(json cfg);

    // Runs the loop on the calling thread until it stops. From the application's making until
    // then, the bus hands publishes made on other threads to this loop.
    void run();

    // Start-up half: the configuration watcher, then every on_start in start order. Returns at
    // once; throws when a start fails.
    void start();
    // Shut-down half: on_stop in reverse start order, the background tasks cancelled (newest
    // first), then on_finish in reverse start order.
    boost::asio::awaitable<void> stop();

private:
    std::vector<component*> in_start_order() const;

    // Declared so that the loop goes after the components (their I/O objects need it) and
    // before the bus and the store (coroutine frames it destroys may still unsubscribe).
    events::bus bus_;
    config::store store_;
    player_state::holder play_state_;
    effect_state::holder effect_state_;
    screen_arbiter screen_{play_state_};
    host_info host_;
    boost::asio::io_context loop_;
    boost::asio::thread_pool workers_;
    async::task_set tasks_;
    context ctx_;
    std::vector<std::unique_ptr<component>> components_;
};

} // namespace qd::app
