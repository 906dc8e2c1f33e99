/*
 * Runs the service from the command line to its exit status. main answers --help, builds and
 * assembles the application, settles the port and spawns run_server on the event loop, then blocks
 * in application->run() on the same thread. run_server starts the application, binds the port,
 * waits for SIGINT or SIGTERM, drains the connections and stops the application, in that order. It
 * hands its result back through the exit_status pointer, and its loop.stop() is what lets main go
 * on. main then flushes the logs and ends the process with that status, or by raising SIGTERM
 * again.
 */
#include <server.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <app/application.hpp>
#include <assembly.hpp>
#include <async.hpp>
#include <config.hpp>
#include <http/server.hpp>
#include <log.hpp>
#include <util/json.hpp>
#include <util/values.hpp>

namespace qd::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// ---- start-up and shut-down ---------------------------------------------------------------

void flush_and_exit(int status) {
    // std::_Exit runs no static destructors or atexit handlers and need not flush streams, so the
    // log is drained, spdlog shut down and stdio flushed by hand first.
    log::drain();
    spdlog::shutdown();
    std::fflush(nullptr);
    std::_Exit(status);
}

// Status 3 means that start-up or binding failed, 130 an end by SIGINT, and -SIGTERM tells main to
// die by that signal. The status is set before loop.stop(), because main reads it once run()
// returns.
asio::awaitable<void> run_server(app::application* application, int port, int* exit_status) {
    auto log = log::get("qd.http");
    auto& loop = application->loop();
    // Registered before start-up: Asio queues a signal that arrives while nothing waits, so a
    // Ctrl+C during start() is picked up by the first async_wait instead of killing a half-started
    // process.
    asio::signal_set signals(loop, SIGINT, SIGTERM);
    try {
        application->start();
    } catch (const std::exception& e) {
        log->error("Application startup failed: {}", e.what());
        log->error("Application startup failed. Exiting.");
        *exit_status = 3;
        loop.stop();
        co_return;
    }
    http::server_options options;
    options.host = "0.0.0.0";
    options.port = port;
    http::server srv(loop, application->ctx().workers, application->routes(), options);
    // co_await is not allowed inside a catch block, so the handler only logs, and this flag
    // carries the failure to the code below, which can await the shut-down.
    bool listening = false;
    try {
        srv.listen();
        listening = true;
    } catch (const boost::system::system_error& e) {
        log->error("[Errno {}] error while attempting to bind on address ('0.0.0.0', {}): {}",
                   e.code().value(), port, e.code().message());
        if (e.code() == boost::system::errc::address_in_use)
            log->error("Port {} is taken by another program (perhaps a service already running). "
                       "Pick another with --port=N or QD_PORT=N (make run PORT_ARGS=--port=N).",
                       port);
    }
    if (!listening) {
        // The application has already started at this point, so it is stopped in the regular way
        // although the port was never bound.
        co_await stop_logged(*application);
        *exit_status = 3;
        loop.stop();
        co_return;
    }
    application->host().bound_port = srv.bound_port();
    log->info("Listening on http://0.0.0.0:{} (Press CTRL+C to quit)", srv.bound_port());
    auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    log->info("Shutting down");
    srv.stop();
    // A second SIGINT while connections drain forces the stop, without the shut-down hook.
    signals.async_wait([](boost::system::error_code e, int again) {
        // e is set when signals.cancel() ends this wait, which is no request to quit.
        if (!e && again == SIGINT)
            flush_and_exit(130);
    });
    // Connections drain before the application stops, so answers in progress can still use it.
    co_await srv.drained();
    co_await stop_logged(*application);
    log->info("Finished server process");
    *exit_status = sig == SIGINT ? 130 : -SIGTERM;
    signals.cancel();
    loop.stop();
}

} // namespace

// The first port argument that parses wins and a bad one is passed over: "--port abc --port=9000"
// gives 9000, while "--port abc" alone leaves the choice to QD_PORT. A set but unparsable QD_PORT
// gives nullopt rather than the fallback, so the caller can report it. The range is not checked
// here.
std::optional<long long> detect_port(const std::vector<std::string>& args, long long fallback) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--port" && i + 1 < args.size()) {
            if (auto n = util::parse_int(args[i + 1]))
                return *n;
        } else if (a.rfind("--port=", 0) == 0) {
            if (auto n = util::parse_int(a.substr(a.find('=') + 1)))
                return *n;
        }
    }
    const char* env = std::getenv("QD_PORT");
    if (!env)
        return fallback;
    if (auto n = util::parse_int(env))
        return *n;
    return std::nullopt;
}

command_line read_command_line(const std::vector<std::string>& args) {
    // Anything else is passed over in silence: a launcher may add arguments of its own. A
    // "--help" after "--port" is no number, so the port rule takes it in its own turn as well.
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--help")
            return {command_line::action::help};
    return {};
}

std::string usage(const std::string& program) {
    return "Usage: " + program +
           " [--port N | --port=N] [--help]\n"
           "\n"
           "Runs the QD back-end service: the HTTP and WebSocket server of the QD lyric and\n"
           "visuals display on 0.0.0.0, until SIGINT or SIGTERM.\n"
           "\n"
           "Options (any other argument is passed over):\n"
           "  --port N, --port=N  the port to listen on (default: QD_PORT, else 8090)\n"
           "  --help              print this text and exit\n"
           "\n"
           "Environment: QD_PORT (the port when no --port is given), QD_DATA_DIR (the user data\n"
           "directory), QD_SHUTDOWN_TOKEN (the token POST /api/shutdown expects; unset refuses\n"
           "every shutdown). The configuration file config.json lies beside the executable.\n";
}

// The first candidate that yields a version wins. A file that is absent, unreadable, not a JSON
// object or without a set "version" only moves the search on, so a broken file never stops the
// start.
std::string resolve_app_version(const fs::path& program_dir) {
    const fs::path candidates[] = {program_dir / "app-version.json",
                                   program_dir.parent_path() / "desktop" / "package.json",
                                   program_dir.parent_path() / "package.json"};
    for (const auto& c : candidates) {
        std::error_code ec;
        if (!fs::exists(c, ec))
            continue;
        std::ifstream in(c, std::ios::binary);
        if (!in)
            continue;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        json doc = util::parse_json(text);
        if (doc.is_discarded() || !doc.is_object())
            continue;
        auto it = doc.find("version");
        if (it == doc.end() || !util::is_set(*it))
            continue;
        return util::plain_text(*it);
    }
    return "0.0.0-dev";
}

// The failure comes back as a value, so run_server still reaches its exit status and loop.stop().
asio::awaitable<void> stop_logged(app::application& application) {
    auto stopped = co_await async::capture(application.stop());
    if (stopped.failure)
        log::get("qd")->error("Shut-down failed: {}", stopped.failure.what());
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // Before anything is set up: asking for help must not start the service or write its files.
    if (read_command_line(args).what == command_line::action::help) {
        const std::string program =
            args.empty() ? "qd-backend" : fs::path(args[0]).filename().string();
        std::fputs(usage(program).c_str(), stdout);
        return 0;
    }
    std::unique_ptr<app::application> application;
    // A peer that leaves mid-answer must fail that one write, not end the service: sendfile and
    // pipes to child tools raise SIGPIPE otherwise. Child processes get it back at their exec.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        log::setup();
        application = std::make_unique<app::application>();
        application->ctx().config.check_at_start();
        auto& host = application->host();
        host.args = args;
        // A native build without a bundle: the project root is the program's own directory.
        host.project_root = config::program_dir();
        host.version = resolve_app_version(config::program_dir());
        assemble(*application);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error while assembling the application: %s\n", e.what());
        return 1;
    }
    auto port = detect_port(args);
    if (!port) {
        // getenv cannot be null here: detect_port gives nullopt only after it found QD_PORT set.
        std::fprintf(stderr, "Error: QD_PORT must be a whole number, got %s\n",
                     util::repr(json(std::getenv("QD_PORT"))).c_str());
        return 1;
    }
    log::get("qd")->info("Starting QD backend on port {}", *port);
    // A plain cast could wrap a huge number into a valid port: 4294975386 would become 8090.
    // Values outside int become -1 instead.
    int port_value = *port < INT32_MIN || *port > INT32_MAX ? -1 : static_cast<int>(*port);
    application->host().port = port_value;
    // run_server writes this through a pointer, so it must outlive the loop's run.
    int exit_status = 0;
    asio::co_spawn(application->loop(), run_server(application.get(), port_value, &exit_status),
                   asio::detached);
    application->run();
    // Raising SIGTERM under its default action lets the parent process see a death by signal, not
    // an exit code. That ends the process at once, so the flushing comes first.
    if (exit_status == -SIGTERM) {
        log::drain();
        spdlog::shutdown();
        std::fflush(nullptr);
        std::signal(SIGTERM, SIG_DFL);
        std::raise(SIGTERM);
    }
    flush_and_exit(exit_status);
    return exit_status;
}

} // namespace qd::server
