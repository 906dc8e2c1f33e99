#pragma once
// The shared parts a component is made with, owned by one test: a configuration store on a file
// of the test's choosing, a bus (attached to no loop until the test says so), the holders, a loop
// that runs only when the test runs it, two workers and the task set. `ctx` refers to them all.

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <app/context.hpp>

namespace qd::test {

struct parts {
    explicit parts(const std::filesystem::path& config_path,
                   player_state::holder::clock clock = player_state::steady_seconds)
        : store(config_path, bus), play_state(std::move(clock)),
          tasks(loop.get_executor()), ctx{loop,         workers, bus,    store, play_state,
                                          effect_state, tasks,   screen, host} {}

    events::bus bus;
    config::store store;
    player_state::holder play_state;
    effect_state::holder effect_state;
    app::screen_arbiter screen{play_state};
    app::host_info host;
    boost::asio::io_context loop{1};
    boost::asio::thread_pool workers{2};
    async::task_set tasks;
    app::context ctx;
};

} // namespace qd::test
