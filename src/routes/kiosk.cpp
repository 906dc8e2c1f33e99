/*
 * Turns kiosk requests into runs of desktop tools and scripts, and reports what those show.
 * Requests about the mode, the settings window and fullscreen go through on_tool_threads to a
 * small pool, where the control calls pgrep, wmctrl, xprop, a browser or bash. An operation yields
 * a JSON document or a refusal, which answer_of throws as an http_error. Each of these requests
 * first opens and checks the configured switch script again, since that decides whether the kiosk
 * counts as set up. The heartbeat routes run on the event loop with plain fields, so code on the
 * pool must not touch those; the atomic fullscreen intent is what both sides share.
 */
#include <routes/kiosk.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <async.hpp>
#include <http/model.hpp>
#include <log.hpp>
#include <lyrics_cache.hpp>
#include <routes/dirs.hpp>
#include <util/values.hpp>

namespace qd::routes::kiosk {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace process = platform::process;

constexpr const char* NOT_SET_UP = "本机未配置 kiosk.switch_script";
// Kept as text because both browsers take them as command-line arguments: Firefox as separate
// words, Chrome joined into "--window-size=1440,950".
constexpr const char* WINDOW_SIZE_W = "1440";
constexpr const char* WINDOW_SIZE_H = "950";

// The function-local static fetches the logger on first use, and only once even when both tool
// threads arrive together.
log::logger_ptr logger() {
    static const auto l = log::get("qd.kiosk");
    return l;
}

// Whether `inner` lies inside `outer` (or is it), both absolute and free of links and dots.
bool within(const fs::path& inner, const fs::path& outer) {
    // Whole path elements are compared, not characters: "/srv/qd2/x" against "/srv/qd" matches "/"
    // and "srv", then "qd2" differs from "qd", so it lies outside although the text begins the
    // same.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) // a trailing separator
            continue;
        if (i == inner.end() || *i != *o)
            return false;
    }
    // Nothing in `outer` was left unmatched. An `outer` with no elements also ends here and so
    // contains every path, which is why checked_script has to skip empty directories.
    return true;
}

// Output that does not decode makes a failed run, as for the display tool.
bool decodes(const process::run_result& r) {
    return util::valid_utf8(r.out) && util::valid_utf8(r.err);
}

// Handler and request are taken by value: the job uses them by reference from another thread, and
// they stay alive in this coroutine's frame until the co_await is over.
asio::awaitable<http::response> run_on_tools(asio::thread_pool& pool, http::plain_handler handler,
                                             http::request req) {
    co_return co_await async::run_on_worker(pool, [&] { return handler(req); });
}

// The options with the configuration file's directory among the service's own.
options with_config_dir(options o, const fs::path& config_path) {
    // The path is made absolute before its parent is taken: a bare "config.json" has an empty
    // parent, which checked_script would skip. With "/srv/qd" as working directory it becomes
    // "/srv/qd/config.json", and "/srv/qd" joins the list.
    std::error_code ec;
    if (fs::path p = fs::absolute(config_path, ec); !ec)
        o.service_dirs.push_back(p.parent_path());
    return o;
}

// A blocking handler run on `pool`, its request waiting on the loop meanwhile.
http::async_handler on_tool_threads(asio::thread_pool& pool, http::plain_handler handler) {
    // The handler is copied for each request, since several runs of one route may be under way.
    // The pool is held by reference and has to outlive the routes.
    return [&pool, handler = std::move(handler)](http::request req) {
        return run_on_tools(pool, handler, std::move(req));
    };
}

// bash on an opened script with `arg`, reading it through the descriptor handed over: /dev/fd/N
// opens that descriptor's own file on Linux, whatever the path names by now. "$0" stays the
// path as stored, for a script that finds its place by it.
std::optional<std::string> start_script(const detail::opened_script& script,
                                        const std::string& arg) {
    // Sourcing with "$@" passes `arg` on as the script's $1: for mode "locked", bash gets the
    // stored path as $0 and "locked" as $1. Neither is pasted into the command text, so spaces or
    // quotes in them need no escaping.
    const std::string source =
        ". /dev/fd/" + std::to_string(process::HANDED_DESCRIPTOR) + " \"$@\"";
    return process::start_detached("bash", {"-c", source, script.path(), arg}, std::nullopt,
                                   script.fd());
}

// A refusal as the routes answer it.
control::answer done(json answer) {
    return control::answer(boost::system::in_place_value, std::move(answer));
}

control::answer refused(int status, std::string detail) {
    return control::answer(boost::system::in_place_error, status, std::move(detail));
}

// The answer of a route: the operation's document, or its refusal for the dispatcher.
http::response answer_of(control::answer a) {
    if (!a)
        throw http::http_error{a.error().status, std::move(a.error().detail)};
    return http::response::json_body(*a);
}

} // namespace

namespace detail {

std::string script_text(const std::optional<json>& value) {
    if (!value || !util::is_set(*value))
        return "";
    return util::plain_text(*value);
}

// The order of the members matters: `path` is opened first, errno is read right after that, and
// only then is `path` moved away. O_CLOEXEC keeps the descriptor out of other programs started
// meanwhile; start_script hands it over explicitly.
opened_script::opened_script(std::string path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)),
      error_(fd_ < 0 ? errno : 0), path_(std::move(path)) {}

// A negative descriptor means a failed open or an object that was moved from, and neither has
// anything to close.
opened_script::~opened_script() {
    if (fd_ >= 0)
        ::close(fd_);
}

// The source is left with -1, so exactly one object closes the descriptor. checked_script relies
// on this when it moves its script into the optional it returns.
opened_script::opened_script(opened_script&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(other.error_), path_(std::move(other.path_)) {}

std::optional<opened_script> checked_script(const std::string& path,
                                            const std::vector<fs::path>& service_dirs) {
    // A NUL inside the text would end the C string early, and open() would then get a different,
    // shorter path than the one configured.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        return std::nullopt;
    // Opened before any check: owner, mode and location are all read from this descriptor, so
    // replacing the file at the path between two checks cannot mix the properties of two files.
    opened_script script(path);
    struct stat st {};
    if (!script.is_open() || ::fstat(script.fd(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return std::nullopt;
    // The service creates every file of its own without an execute bit: one set is the
    // operator's mark on a script of theirs.
    if ((st.st_mode & S_IXUSR) == 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::nullopt;
    std::error_code ec;
    // The kernel's link for the descriptor names the file really opened, with links in the
    // configured path already followed. A link outside the service's directories that leads into
    // one is therefore judged by its target.
    const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(script.fd()), ec);
    if (ec || !target.is_absolute())
        return std::nullopt;
    for (const auto& dir : service_dirs) {
        if (dir.empty())
            continue;
        // The target has its links resolved, so the directory needs the same or the two would not
        // compare. weakly_canonical also accepts a directory that does not exist yet; if it fails,
        // the absolute path without dots is compared instead.
        fs::path resolved = fs::weakly_canonical(dir, ec);
        if (ec)
            resolved = fs::absolute(dir, ec).lexically_normal();
        if (within(target, resolved))
            return std::nullopt;
    }
    return script;
}

std::string read_kind_file(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec))
        return "";
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return "";
    std::stringstream ss;
    ss << in.rdbuf();
    // An empty file sets the fail bit of `ss` but not bad() on `in`, so it passes and gives ""
    // like the other cases without a value.
    if (in.bad())
        return "";
    const std::string text = ss.str();
    return util::valid_utf8(text) ? util::trim(text) : "";
}

std::string choose_window(std::string_view listing) {
    std::string fallback;
    for (const auto line : util::split_lines(listing)) {
        // A line reads as window id, desktop, class, then host and title. With classes
        // "localhost__settings.Google-chrome" and then "example.Google-chrome", the first is
        // passed over for its "settings" and the second becomes the fallback; a later
        // "localhost.Google-chrome" would still win.
        const auto fields = util::split_fields(line, 4);
        if (fields.size() < 3)
            continue;
        const std::string_view cls = fields[2];
        const std::string low = util::lower(cls);
        if (low.find("google-chrome") == std::string::npos)
            continue;
        if (cls == "localhost.Google-chrome")
            return std::string(fields[0]);
        if (low.find("settings") == std::string::npos && fallback.empty())
            fallback = fields[0];
    }
    return fallback;
}

process::environment x_environment(process::environment base, unsigned uid) {
    // emplace leaves a key that is already present alone, so a display the service was started
    // with is kept.
    base.emplace("DISPLAY", ":0");
    base.emplace("XDG_RUNTIME_DIR", "/run/user/" + std::to_string(uid));
    return base;
}

json heartbeat_age(double now, double last) {
    // Zero is the field's starting value and stands for "no heartbeat yet".
    if (last <= 0)
        return nullptr;
    // printf rounds the exact binary value, ties to even: 12.25 gives 12.2.
    char buf[64];
    // The rounded text is read back as a number so that the JSON holds 12.2 rather than a string.
    std::snprintf(buf, sizeof buf, "%.1f", now - last);
    return std::strtod(buf, nullptr);
}

} // namespace detail

control::control(options o, std::function<std::optional<json>()> switch_script,
                 std::function<int()> port)
    : opt_(std::move(o)), switch_script_(std::move(switch_script)), port_(std::move(port)) {}

std::string control::script() const {
    return detail::script_text(switch_script_());
}

std::optional<detail::opened_script> control::switch_script() const {
    return detail::checked_script(script(), opt_.service_dirs);
}

std::string control::kiosk_session() const {
    return detail::read_kind_file(opt_.home / ".config" / "qd-kiosk-session") == "cage" ? "cage"
                                                                                        : "lightdm";
}

std::string control::kiosk_engine() const {
    return detail::read_kind_file(opt_.home / ".config" / "qd-kiosk-engine") == "firefox"
               ? "firefox"
               : "chrome";
}

std::optional<std::set<std::string>> control::pids(const std::string& pattern) const {
    // "--" ends pgrep's own options; without it the pattern "--kiosk" would be taken for one. "-f"
    // matches against the whole command line, where the browser's switches are.
    const auto r = process::run("pgrep", {"-f", "--", pattern}, {opt_.tool_timeout, std::nullopt});
    if (r.failure || !decodes(r))
        return std::nullopt;
    std::set<std::string> out;
    // pgrep exits with 1 when nothing matches, which leaves an empty set: a valid answer, unlike
    // the nullopt of a run that failed.
    if (r.exit_code == 0)
        for (const auto word : util::split_fields(r.out))
            out.emplace(word);
    return out;
}

std::string control::current_mode() const {
    const auto kiosk = pids("--kiosk");
    if (!kiosk)
        return "unknown";
    const auto profile = pids("qd-kiosk");
    if (!profile)
        return "unknown";
    // One process has to match both patterns. With {812, 900} for "--kiosk" and {900, 950} for
    // "qd-kiosk", 900 is in both and the mode is "locked". A Chrome settings window has only the
    // profile name on its command line, so it does not count.
    for (const auto& pid : *kiosk)
        if (profile->count(pid))
            return "locked";
    return "windowed";
}

json control::get_mode() const {
    if (!supported())
        return {{"supported", false}, {"mode", "unknown"}};
    if (kiosk_session() == "cage")
        return {{"supported", true}, {"mode", "locked"}, {"session", "cage"}};
    return {{"supported", true}, {"mode", current_mode()}, {"session", "lightdm"}};
}

control::answer control::set_mode(const std::string& mode) const {
    // The opened script is kept, not just tested with supported(), because start_script below has
    // to run the very file that was checked.
    const auto checked = switch_script();
    if (!checked)
        return refused(400, NOT_SET_UP);
    if (mode != "locked" && mode != "windowed")
        return refused(400, "未知模式：" + mode);
    // In a cage session "locked" is already the state, so nothing is started. "windowed" means
    // leaving the session, which the script under the home directory does with the argument
    // "lightdm".
    if (kiosk_session() == "cage") {
        if (mode == "locked")
            return done(json{{"ok", true}, {"switching", "locked"}, {"session", "cage"}});
        logger()->info("cage 会话请求窗口化 → 切换到 lightdm 维护会话");
        // bash would start and fail inside: only a script that is there counts as started.
        const detail::opened_script fixed((opt_.home / "qd" / "switch-kiosk-session.sh").string());
        // A directory can be opened read-only too, so a successful open alone does not show that
        // there is a script to run.
        struct stat st {};
        if (!fixed.is_open())
            return refused(500, "切换维护会话失败: " + std::string(std::strerror(fixed.error())) +
                                    ": '" + fixed.path() + "'");
        if (::fstat(fixed.fd(), &st) != 0 || !S_ISREG(st.st_mode))
            return refused(500, "切换维护会话失败: not a regular file: '" + fixed.path() + "'");
        if (auto err = start_script(fixed, "lightdm"))
            return refused(500, "切换维护会话失败: " + *err);
        return done(
            json{{"ok", true},
                 {"switching", "lightdm-session"},
                 {"note", "维护完成用 switch-kiosk-session.sh cage 或重启回到 cage 生产会话"}});
    }
    // The log line itself runs pgrep up to twice through current_mode(), each run bounded by the
    // tool time-out. The answer after it says that the script was started, not that the mode has
    // changed.
    logger()->info("切换 Kiosk 模式: {} → {}（{}）", current_mode(), mode, checked->path());
    if (auto err = start_script(*checked, mode))
        return refused(500, "启动切换脚本失败: " + *err);
    return done(json{{"ok", true}, {"switching", mode}});
}

process::environment control::xenv() const {
    return detail::x_environment(process::current_environment(), ::getuid());
}

std::string control::chrome_window_id() const {
    // A failed run and a listing without a Chrome window both give "", so callers cannot tell them
    // apart.
    const auto r = process::run("wmctrl", {"-l", "-x"}, {opt_.tool_timeout, xenv()});
    if (r.failure || !decodes(r))
        return "";
    return detail::choose_window(r.out);
}

bool control::window_is_fullscreen(const std::string& wid) const {
    const auto r =
        process::run("xprop", {"-id", wid, "_NET_WM_STATE"}, {opt_.tool_timeout, xenv()});
    // A failed run reads as "not fullscreen"; set_fullscreen would then take a toggle as a request
    // to turn it on.
    if (r.failure || !decodes(r))
        return false;
    return r.out.find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
}

control::answer control::open_settings_window() const {
    if (!supported())
        return refused(400, NOT_SET_UP);
    if (kiosk_session() == "cage")
        return done(json{{"ok", true}, {"same_window", true}});
    const std::string url = "http://localhost:" + std::to_string(port_()) + "/settings.html";
    const fs::path config_dir = opt_.home / ".config";
    std::optional<std::string> err;
    // Both engines open the page with a profile directory under ".config". The port is asked for
    // at each call, so the address follows the one the service is using.
    if (kiosk_engine() == "firefox")
        err = process::start_detached("firefox",
                                      {"--profile", (config_dir / "qd-firefox-kiosk").string(),
                                       "--new-window", url, "--width", WINDOW_SIZE_W, "--height",
                                       WINDOW_SIZE_H},
                                      xenv());
    else
        err = process::start_detached(
            "google-chrome",
            {"--app=" + url, "--user-data-dir=" + (config_dir / "qd-kiosk").string(),
             "--no-first-run", "--no-default-browser-check", "--password-store=basic",
             std::string("--window-size=") + WINDOW_SIZE_W + "," + WINDOW_SIZE_H},
            xenv());
    if (err)
        return refused(500, "启动设置窗口失败: " + *err);
    return done(json{{"ok", true}});
}

json control::get_fullscreen() const {
    if (!supported())
        return {{"ok", false}, {"reason", "unsupported"}};
    const std::string wid = chrome_window_id();
    // Null says that no window was found, which differs from a window that is not fullscreen. The
    // intent is the remembered flag, not a reading of the window.
    const json fullscreen = wid.empty() ? json(nullptr) : json(window_is_fullscreen(wid));
    return {{"ok", true}, {"fullscreen", fullscreen}, {"intent", intent()}};
}

control::answer control::set_fullscreen(const std::string& action) {
    if (!supported())
        return refused(400, NOT_SET_UP);
    if (kiosk_session() == "cage")
        return done(json{{"ok", true}, {"fullscreen", true}, {"intent", intent()}});
    if (action != "on" && action != "off" && action != "toggle")
        return refused(400, "未知动作：" + action);
    // From here on problems are answered as "ok": false with a reason, while a missing set-up or
    // an unknown action above is a refusal with status 400.
    if (!process::find_program("wmctrl") || !process::find_program("xprop"))
        return done(
            json{{"ok", false}, {"reason", "缺少 wmctrl/xprop（需安装 wmctrl 与 x11-utils）"}});
    const std::string wid = chrome_window_id();
    if (wid.empty())
        return done(json{{"ok", false}, {"reason", "未找到 Chrome 窗口"}});
    const bool current = window_is_fullscreen(wid);
    // A toggle on a fullscreen window gives current true, wanted false and "remove,fullscreen".
    // When "on" meets a window that is already fullscreen, wmctrl and the wait are both skipped.
    const bool wanted = action == "toggle" ? !current : action == "on";
    if (wanted != current) {
        const auto r = process::run(
            "wmctrl", {"-i", "-r", wid, "-b", wanted ? "add,fullscreen" : "remove,fullscreen"},
            {opt_.tool_timeout, xenv()});
        if (r.failure)
            return done(json{{"ok", false}, {"reason", "wmctrl 执行失败: " + *r.failure}});
        // The window manager applies the change on its own time; reading back at once could still
        // show the old state. The wait holds a tool thread, not the event loop.
        std::this_thread::sleep_for(opt_.settle);
    }
    // The state is read again rather than assumed, so the intent and the answer record what the
    // window shows even if the request had no effect.
    const bool now = window_is_fullscreen(wid);
    fs_intent_on_.store(now);
    return done(json{{"ok", true}, {"fullscreen", now}, {"intent", now ? "on" : "off"}});
}

json control::post_heartbeat(const std::string& client_address, bool playing) {
    // Only a page on this machine counts as the display. Others get an "ok" answer but leave the
    // record as it was.
    if (client_address != "127.0.0.1" && client_address != "::1")
        return {{"ok", true}, {"ignored", true}};
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    last_heartbeat_ = now;
    last_playing_ = playing;
    return {{"ok", true}};
}

json control::get_heartbeat() const {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Before the first heartbeat this gives a null age, "ts" 0 and "playing" false.
    return {{"age", detail::heartbeat_age(now, last_heartbeat_)},
            {"ts", last_heartbeat_},
            {"playing", last_playing_},
            {"fs", intent()}};
}

namespace {

asio::awaitable<http::response> heartbeat_posted(control& c, http::request req) {
    bool playing = false;
    // The body is optional: a page may post without one.
    if (!util::trim(req.body).empty()) {
        http::model_reader body(req);
        playing = body.opt_bool("playing", false);
        body.finish();
    }
    co_return http::response::json_body(c.post_heartbeat(req.client_address, playing));
}

asio::awaitable<http::response> heartbeat_asked(const control& c) {
    co_return http::response::json_body(c.get_heartbeat());
}

} // namespace

// The lambdas keep `this`, so the control must stay at its address for as long as the routes can
// be called.
void control::add_routes(http::router& r, asio::thread_pool& tools) {
    r.add_async("GET", "/api/kiosk/mode", on_tool_threads(tools, [this](http::request&) {
                    return http::response::json_body(get_mode());
                }));
    r.add_async("POST", "/api/kiosk/mode", on_tool_threads(tools, [this](http::request& req) {
                    http::model_reader body(req);
                    const std::string mode = body.req_string("mode");
                    body.finish();
                    return answer_of(set_mode(mode));
                }));
    r.add_async("POST", "/api/kiosk/settings-window",
                on_tool_threads(
                    tools, [this](http::request&) { return answer_of(open_settings_window()); }));
    r.add_async("GET", "/api/kiosk/fullscreen", on_tool_threads(tools, [this](http::request&) {
                    return http::response::json_body(get_fullscreen());
                }));
    r.add_async("POST", "/api/kiosk/fullscreen", on_tool_threads(tools, [this](http::request& req) {
                    http::model_reader body(req);
                    const std::string action = body.opt_string("action", "toggle");
                    body.finish();
                    return answer_of(set_fullscreen(action));
                }));
    // The heartbeats read and change the control's own record and wait for nothing: the loop.
    r.add_async("POST", "/api/kiosk/heartbeat",
                [this](http::request req) { return heartbeat_posted(*this, std::move(req)); });
    r.add_async("GET", "/api/kiosk/heartbeat",
                [this](http::request) { return heartbeat_asked(*this); });
}

options component::default_options() {
    options o;
    o.home = dirs::detail::expand_home("~").value_or("~");
    // Uploads go to "custom_videos" and the page's logs to "logs" under the user data
    // directory; either may be a link to somewhere else, so each counts on its own.
    const fs::path data = qd::config::get_user_data_dir();
    o.service_dirs = {qd::config::program_dir(), lyrics_cache::default_dir(), data,
                      data / "custom_videos", data / "logs"};
    // And the temporary directory, which every program on the machine may write into.
    std::error_code ec;
    if (fs::path tmp = fs::temp_directory_path(ec); !ec)
        o.service_dirs.push_back(std::move(tmp));
    return o;
}

// Both callbacks ask at call time: a changed script setting or port takes effect without making
// the component again.
component::component(app::context ctx, options o)
    : control_(
          with_config_dir(std::move(o), ctx.config.path()),
          [&store = ctx.config] { return store.get_path("kiosk.switch_script"); },
          [&host = ctx.host] { return host.effective_port(); }) {
    // Done in the body because tools_ is the last member and exists only once control_ has been
    // made.
    async::name_threads(tools_, TOOL_THREADS, "kiosk-tool");
}

} // namespace qd::routes::kiosk
