/*
 * Serves the page's static files, a health answer, the settings shortcuts and a shutdown guarded
 * by a token. The constructor reads the token from the environment, searches for the static
 * directory and stores it in the host record. add_routes relies on that result: it mounts the
 * files at "/" when a directory was found, else answers "/" with a hint.
 */
#include <routes/host.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <pthread.h>

#include <http/static_files.hpp>
#include <log.hpp>

namespace qd::routes::host {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Relative to the static directory. Browsers may keep files below these prefixes for a year
// without asking again, so changed content there needs a new file name.
const std::vector<std::string> IMMUTABLE_PREFIXES = {"js/bundle/"};

// Empty when the link cannot be read; find_qd_static then builds plain "QD" from it, which repeats
// an earlier candidate and is skipped.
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

http::response health(const app::context& ctx) {
    return http::response::json_body(json{{"status", "ok"},
                                          {"ok", true},
                                          {"version", ctx.host.version},
                                          {"config_path", ctx.config.path().string()}});
}

http::response shutdown(const std::string& token, const http::request& req) {
    std::string given = req.header("X-Shutdown-Token").value_or("");
    // The check for an empty token must stay: a missing header is read as "", which would
    // otherwise match an unset token. Without a configured token each request gets 403.
    if (token.empty() || !same_secret(given, token))
        throw http::http_error{403, "forbidden"};
    // The exit waits on a detached thread so that this handler can return at once; the 300 ms
    // leave time for the answer to be sent.
    std::thread([] {
        // Linux accepts thread names of up to 15 characters; this one has 14.
        pthread_setname_np(pthread_self(), "shutdown-timer");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Flushed, not torn down: the loop and the workers go on logging until the exit, and
        // a logger freed under them would be used after it is gone.
        log::drain();
        // _Exit runs no destructors or exit handlers and need not flush stdio, so open output
        // streams are flushed here first.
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
        // The length is compared first, as the unsigned subtraction would wrap for a path shorter
        // than the suffix.
        return p.size() >= suffix.size() &&
               p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // "js/bundle/app.js" becomes immutable when found, while "js/bundle/index.html" stays
    // "no-cache", which lets a browser keep its copy but makes it ask before using it.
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

// Both parameters are taken by value: the coroutine's frame then owns the request and a share of
// the files for as long as it runs.
asio::awaitable<http::response> serve_static(std::shared_ptr<const http::static_files> files,
                                             http::request req) {
    std::string rel = req.param("path");
    co_return files->serve(req, rel);
}

} // namespace

// Candidates are tried in order and the first that holds an index.html wins. It is returned as
// built, not resolved, so a relative "QD" still depends on the working directory.
std::optional<fs::path> find_qd_static(const fs::path& root, const fs::path& argv0_dir,
                                       const fs::path& exe_dir) {
    const fs::path candidates[] = {
        root / "static", root.parent_path() / "QD", root.parent_path() / "qd-frontend" / "QD",
        fs::path("QD"),  argv0_dir / "QD",          exe_dir / "QD"};
    std::set<std::string> seen;
    for (const auto& c : candidates) {
        std::error_code ec;
        // An existing directory is known by its resolved path, so a symlink to one already tried
        // is not tried again; others are known by their spelling.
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

component::component(app::context ctx) : ctx_(ctx) {
    // Read once here; a later change of the environment has no effect on the route.
    if (const char* token = std::getenv("QD_SHUTDOWN_TOKEN"))
        shutdown_token_ = token;
    auto& h = ctx_.host;
    fs::path argv0 = h.args.empty() ? fs::path() : fs::path(h.args[0]);
    // A relative command counts from the working directory: "./bin/qd" started in /srv gives
    // /srv/bin.
    fs::path argv0_dir = fs::absolute(argv0).lexically_normal().parent_path();
    if (argv0.parent_path().empty())
        argv0_dir = fs::current_path();
    h.static_dir = find_qd_static(h.project_root, argv0_dir, exe_path().parent_path());
    auto log = log::get("qd");
    if (h.static_dir) {
        log->info("Serving QD static files from: {}", h.static_dir->string());
    } else {
        log->warn(
            "Could not find QD static files. Looked in: {}, {}. API endpoints will still work, "
            "but the QD page will 404. Copy your QD/ directory to qd-backend/static/ or run "
            "`ln -s ../QD static` to link it.",
            (h.project_root / "static").string(), (h.project_root.parent_path() / "QD").string());
    }
}

void component::add_routes(http::router& r) {
    // These read only values fixed at start: they answer on the loop, without a worker hop.
    const http::route_options on_loop{.on_loop = true};
    auto ctx = ctx_;
    r.add_plain(
        "GET", "/api/health", [ctx](http::request&) { return health(ctx); }, on_loop);
    // Left off the loop, unlike the fixed answers around it; the handler holds its own copy of the
    // token.
    r.add_plain("POST", "/api/shutdown",
                [token = shutdown_token_](http::request& req) { return shutdown(token, req); });
    r.add_plain("GET", "/setting", settings_shortcut, on_loop);
    r.add_plain("GET", "/settings", settings_shortcut, on_loop);
    // Decided once, when the routes are added: a static directory created later is not picked up
    // until a restart.
    if (ctx_.host.static_dir) {
        auto files =
            std::make_shared<const http::static_files>(*ctx_.host.static_dir, set_cache_header);
        r.mount("/", [files](http::request req) { return serve_static(files, std::move(req)); });
    } else {
        r.add_plain("GET", "/", root_no_static, on_loop);
    }
}

} // namespace qd::routes::host
