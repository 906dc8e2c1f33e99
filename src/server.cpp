#include "server.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "broadcast.hpp"
#include "config.hpp"
#include "discovery.hpp"
#include "events.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"
#include "log.hpp"
#include "receiver_hub.hpp"
#include "remote_lyrics.hpp"
#include "routes/config.hpp"
#include "routes/debug_logs.hpp"
#include "routes/dirs.hpp"
#include "routes/display.hpp"
#include "routes/effect_state.hpp"
#include "routes/monitor.hpp"
#include "routes/network_info.hpp"
#include "routes/players.hpp"
#include "routes/ws_proxy.hpp"
#include "util/values.hpp"

namespace qd::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

struct assembly {
    std::string version;
    fs::path project_root;
    std::optional<fs::path> static_dir;
    std::string shutdown_token;
    http::router routes;
};

assembly& app() {
    static assembly a;
    return a;
}

int g_listening_port = 0;

const std::vector<std::string> IMMUTABLE_PREFIXES = {"js/bundle/"};

fs::path exe_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

// Compares two secrets without leaking where they differ: both are hashed first, so the time
// taken depends on neither the content nor the length of the guess.
bool same_secret(const std::string& a, const std::string& b) {
    unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
    unsigned int la = 0, lb = 0;
    EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr);
    EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr);
    return la == lb && CRYPTO_memcmp(da, db, la) == 0;
}

// ---- host routes ----------------------------------------------------------------------

http::response health(http::request&) {
    return http::response::json_body(json{{"status", "ok"},
                                          {"ok", true},
                                          {"version", app().version},
                                          {"config_path", config::config_path().string()}});
}

http::response shutdown(http::request& req) {
    std::string given = req.header("X-Shutdown-Token").value_or("");
    const std::string& token = app().shutdown_token;
    if (token.empty() || !same_secret(given, token))
        throw http::http_error{403, "forbidden"};
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        log::drain();
        spdlog::shutdown();
        std::fflush(nullptr);
        std::_Exit(0);
    }).detach();
    return http::response::json_body(json{{"ok", true}});
}

http::response settings_shortcut(http::request&) {
    return http::response::redirect("/settings.html", 302);
}

http::response root_no_static(http::request&) {
    return http::response::json_body(
        json{{"error", "QD static files not found"},
             {"hint", "Copy QD/ into qd-backend/static/ or symlink it."}});
}

void set_cache_header(const http::static_answer_info& info, http::response& res) {
    const std::string& p = info.rel_path;
    auto ends_with = [&](const std::string& suffix) {
        return p.size() >= suffix.size() &&
               p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    bool immutable = false;
    if (!ends_with(".html"))
        for (const auto& prefix : IMMUTABLE_PREFIXES)
            if (p.compare(0, prefix.size(), prefix) == 0)
                immutable = true;
    // A year-long cache is only safe for a file that exists: a 404 page cached as immutable
    // would hide the file once it is deployed.
    if (immutable && info.file_found)
        res.set_header("Cache-Control", "public, max-age=31536000, immutable");
    else
        res.set_header("Cache-Control", "no-cache");
}

asio::awaitable<http::response> serve_static(std::shared_ptr<const http::static_files> files,
                                             http::request req) {
    std::string rel = req.param("path");
    co_return files->serve(req, rel);
}

// ---- assembly -----------------------------------------------------------------------------

void register_route_groups(http::router& r) {
    // The route groups in their fixed order. Only the front-end mount depends on the order for
    // matching, but keeping it makes the table easy to check.
    r.include(routes::config::router());
    r.include(routes::debug_logs::router());
    r.include(routes::dirs::router());
    r.include(routes::ws_proxy::router());
    r.include(routes::players::router());
    r.include(routes::monitor::router());
    r.include(routes::effect_state::router());
    r.include(routes::network_info::router());
}

void register_host_routes(http::router& r) {
    // These read only values fixed at start: they answer on the loop, without a worker hop.
    const http::route_options on_loop{.on_loop = true};
    r.add_plain("GET", "/api/health", health, on_loop);
    app().shutdown_token = std::getenv("QD_SHUTDOWN_TOKEN") ? std::getenv("QD_SHUTDOWN_TOKEN") : "";
    r.add_plain("POST", "/api/shutdown", shutdown);
    r.add_plain("GET", "/setting", settings_shortcut, on_loop);
    r.add_plain("GET", "/settings", settings_shortcut, on_loop);
}

void mount_front_end(http::router& r, const fs::path& argv0_dir) {
    auto log = log::get("qd");
    assembly& a = app();
    a.static_dir = find_qd_static(a.project_root, argv0_dir, exe_path().parent_path());
    if (a.static_dir) {
        log->info("Serving QD static files from: {}", a.static_dir->string());
        auto files =
            std::make_shared<const http::static_files>(*a.static_dir, true, set_cache_header);
        r.mount("/", [files](http::request req) { return serve_static(files, std::move(req)); });
    } else {
        log->warn(
            "Could not find QD static files. Looked in: {}, {}. API endpoints will still work, "
            "but the QD page will 404. Copy your QD/ directory to qd-backend/static/ or run "
            "`ln -s ../QD static` to link it.",
            (a.project_root / "static").string(), (a.project_root.parent_path() / "QD").string());
        r.add_plain("GET", "/", root_no_static, http::route_options{.on_loop = true});
    }
}

void assemble(const std::vector<std::string>& args) {
    config::init();
    log::setup();
    assembly& a = app();
    // A native build without a bundle: the project root is the program's own directory.
    a.project_root = config::program_dir();
    a.version = resolve_app_version(config::program_dir());
    register_route_groups(a.routes);
    register_host_routes(a.routes);
    fs::path argv0 = args.empty() ? fs::path() : fs::path(args[0]);
    fs::path argv0_dir = fs::absolute(argv0).lexically_normal().parent_path();
    if (argv0.parent_path().empty())
        argv0_dir = fs::current_path();
    mount_front_end(a.routes, argv0_dir);
}

// ---- start-up and shut-down ---------------------------------------------------------------

// The four background tasks of the start-up half, each with its own cancellation signal.
struct lifespan_tasks {
    asio::cancellation_signal startup, watcher, discovery_start, retarget;
    bool discovery_reached = false; // the deferred start got as far as the discovery service
    bool discovery_task_done = false;
    std::unique_ptr<asio::steady_timer> discovery_done_signal;
};

lifespan_tasks& tasks() {
    static lifespan_tasks t;
    return t;
}

// The event's configuration, or an empty object when it carries none.
json config_of(const json& event) {
    auto it = event.find("config");
    if (it == event.end() || !util::is_set(*it))
        return json::object();
    return *it;
}

asio::awaitable<void> advertiser_start(int port) {
    // The task first runs after the server has bound, so with "--port=0" the advertiser still
    // announces the port that really answers.
    int real = g_listening_port > 0 ? g_listening_port : port;
    co_await http::run_on_worker([real] { broadcast::start(real); });
}

// Follows configuration changes: the advertiser first (on a worker), then the receiver hub,
// then the relay client. An error in one event is logged and the watcher goes on with the next,
// so one bad change does not freeze every later one.
asio::awaitable<void> watch_broadcast_config() {
    auto queue = events::subscribe();
    struct leave {
        events::queue_ptr q;
        ~leave() { events::unsubscribe(q); }
    } on_exit{queue};
    auto log = log::get("qd");
    while (true) {
        events::event_ptr event = co_await queue->next();
        if (!event)
            co_return;
        if (!event->is_object() || event->value("kind", json()) != "config_changed")
            continue;
        std::string failure;
        try {
            co_await http::run_on_worker([] { broadcast::apply_config(); });
            json cfg = config_of(*event);
            receiver_hub::configure(cfg);
            remote_lyrics::configure(cfg);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty())
            log->error("Applying a configuration change failed: {}", failure);
    }
}

asio::awaitable<void> deferred_discovery() {
    tasks().discovery_reached = true;
    co_await discovery::start();
}

void spawn_task(asio::awaitable<void> task, asio::cancellation_signal& signal,
                std::function<void()> on_end = {}) {
    asio::co_spawn(http::loop(), std::move(task),
                   asio::bind_cancellation_slot(signal.slot(), [on_end](std::exception_ptr) {
                       if (on_end)
                           on_end();
                   }));
}

asio::awaitable<void> lifespan_startup(int port) {
    auto& t = tasks();
    auto& loop = http::loop();
    t.discovery_done_signal = std::make_unique<asio::steady_timer>(loop);
    t.discovery_done_signal->expires_at(std::chrono::steady_clock::time_point::max());
    spawn_task(advertiser_start(port), t.startup);
    spawn_task(watch_broadcast_config(), t.watcher);
    spawn_task(deferred_discovery(), t.discovery_start, [] {
        tasks().discovery_task_done = true;
        tasks().discovery_done_signal->cancel();
    });
    spawn_task(routes::ws_proxy::run_upstream_watcher(), t.retarget);
    receiver_hub::configure(config::load());
    receiver_hub::start(loop);
    routes::display::apply_configured();
    remote_lyrics::configure(config::load());
    remote_lyrics::start(loop);
    co_return;
}

// Waits for `op` at most `limit`; a time-out only ends the wait.
asio::awaitable<void> wait_at_most(asio::awaitable<void> op, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
}

asio::awaitable<void> wait_for_discovery_task() {
    auto& t = tasks();
    while (!t.discovery_task_done) {
        boost::system::error_code ec;
        t.discovery_done_signal->expires_at(std::chrono::steady_clock::time_point::max());
        co_await t.discovery_done_signal->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<void> advertiser_stop() {
    // The stop goes on by itself on its worker when the wait ends first.
    auto done = std::make_shared<asio::steady_timer>(http::loop());
    done->expires_at(std::chrono::steady_clock::time_point::max());
    asio::post(http::workers(), [done] {
        try {
            broadcast::stop();
        } catch (const std::exception& e) {
            log::get("qd")->error("Stopping the advertiser failed: {}", e.what());
        }
        asio::post(http::loop(), [done] { done->cancel(); });
    });
    boost::system::error_code ec;
    co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> lifespan_shutdown() {
    auto& t = tasks();
    remote_lyrics::stop();
    receiver_hub::stop();
    for (auto* sig : {&t.retarget, &t.watcher, &t.startup, &t.discovery_start})
        sig->emit(asio::cancellation_type::terminal);
    if (t.discovery_reached)
        co_await wait_at_most(discovery::stop(), std::chrono::seconds(3));
    else if (t.discovery_done_signal)
        co_await wait_for_discovery_task();
    co_await wait_at_most(advertiser_stop(), std::chrono::seconds(2));
}

int g_exit_status = 0;

asio::awaitable<void> lifespan_shutdown_logged() {
    std::exception_ptr failure;
    try {
        co_await lifespan_shutdown();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            log::get("qd")->error("Shut-down failed: {}", e.what());
        }
    }
}

void flush_and_exit(int status) {
    log::drain();
    spdlog::shutdown();
    std::fflush(nullptr);
    std::_Exit(status);
}

asio::awaitable<void> run_server(int port) {
    auto log = log::get("qd.http");
    asio::signal_set signals(http::loop(), SIGINT, SIGTERM);
    try {
        co_await lifespan_startup(port);
    } catch (const std::exception& e) {
        log->error("Application startup failed: {}", e.what());
        log->error("Application startup failed. Exiting.");
        g_exit_status = 3;
        http::loop().stop();
        co_return;
    }
    http::server srv(app().routes, http::server_options{"0.0.0.0", port});
    bool listening = false;
    try {
        srv.listen();
        listening = true;
    } catch (const boost::system::system_error& e) {
        log->error("[Errno {}] error while attempting to bind on address ('0.0.0.0', {}): {}",
                   e.code().value(), port, e.code().message());
    }
    if (!listening) {
        co_await lifespan_shutdown_logged();
        g_exit_status = 3;
        http::loop().stop();
        co_return;
    }
    g_listening_port = srv.bound_port();
    log->info("Listening on http://0.0.0.0:{} (Press CTRL+C to quit)", g_listening_port);
    auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    log->info("Shutting down");
    srv.stop();
    // A second SIGINT while connections drain forces the stop, without the shut-down hook.
    signals.async_wait([](boost::system::error_code e, int again) {
        if (!e && again == SIGINT)
            flush_and_exit(130);
    });
    co_await srv.drained();
    co_await lifespan_shutdown_logged();
    log->info("Finished server process");
    g_exit_status = sig == SIGINT ? 130 : -SIGTERM;
    signals.cancel();
    http::loop().stop();
}

} // namespace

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
        json doc = json::parse(text, nullptr, false);
        if (doc.is_discarded() || !doc.is_object())
            continue;
        auto it = doc.find("version");
        if (it == doc.end() || !util::is_set(*it))
            continue;
        return util::plain_text(*it);
    }
    return "0.0.0-dev";
}

std::optional<fs::path> find_qd_static(const fs::path& root, const fs::path& argv0_dir,
                                       const fs::path& exe_dir) {
    const fs::path candidates[] = {
        root / "static", root.parent_path() / "QD", root.parent_path() / "qd-frontend" / "QD",
        fs::path("QD"),  argv0_dir / "QD",          exe_dir / "QD"};
    std::set<std::string> seen;
    for (const auto& c : candidates) {
        std::error_code ec;
        std::string key = fs::exists(c, ec) ? fs::canonical(c, ec).string() : c.string();
        if (ec)
            key = c.string();
        if (!seen.insert(key).second)
            continue;
        if (fs::exists(c / "index.html", ec))
            return c;
    }
    return std::nullopt;
}

const std::string& app_version() {
    return app().version;
}
const std::optional<fs::path>& static_dir() {
    return app().static_dir;
}
const fs::path& project_root() {
    return app().project_root;
}
int listening_port() {
    return g_listening_port;
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    try {
        assemble(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error while assembling the application: %s\n", e.what());
        return 1;
    }
    auto port = detect_port(args);
    if (!port) {
        std::fprintf(stderr, "Error: QD_PORT must be a whole number, got %s\n",
                     util::repr(json(std::getenv("QD_PORT"))).c_str());
        return 1;
    }
    log::get("qd")->info("Starting QD backend on port {}", *port);
    events::attach_loop(http::loop());
    int port_value = *port < INT32_MIN || *port > INT32_MAX ? -1 : static_cast<int>(*port);
    asio::co_spawn(http::loop(), run_server(port_value), asio::detached);
    http::loop().run();
    events::detach_loop();
    if (g_exit_status == -SIGTERM) {
        log::drain();
        spdlog::shutdown();
        std::fflush(nullptr);
        std::signal(SIGTERM, SIG_DFL);
        std::raise(SIGTERM);
    }
    flush_and_exit(g_exit_status);
    return g_exit_status;
}

} // namespace qd::server
