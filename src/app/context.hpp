#pragma once
// What a component is given when it is made: references to the application's shared parts. The
// application owns all of them and outlives every component; a component keeps its context by
// value (it is only references).

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <app/screen.hpp>
#include <async.hpp>
#include <config.hpp>
#include <effect_state.hpp>
#include <events.hpp>
#include <player_state.hpp>

namespace qd::app {

// Values the host fixes at start.
struct host_info {
    std::vector<std::string> args;                   // the command line, the program path first
    std::string version;                             // the application version
    std::filesystem::path project_root;              // base directory of the installation
    std::optional<std::filesystem::path> static_dir; // the front-end directory, when found
    int port = 8090;                                 // the port rule's result
    std::atomic<int> bound_port{0};                  // the port really listened on; 0 before
    // The port to announce: the bound one once listening, else the port rule's.
    int effective_port() const {
        int b = bound_port.load();
        return b > 0 ? b : port;
    }
};

struct context {
    boost::asio::io_context& loop;     // the event loop (run by the main thread)
    boost::asio::thread_pool& workers; // plain handlers and blocking work
    events::bus& bus;
    config::store& config;
    player_state::holder& play_state;
    effect_state::holder& effect_state;
    // The service's background tasks: cancelled after every on_stop(), before every on_finish().
    async::task_set& tasks;
    screen_arbiter& screen; // who shows lyrics on the big screen
    host_info& host;
};

} // namespace qd::app
