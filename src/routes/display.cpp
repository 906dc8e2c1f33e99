/*
 * Chooses, applies and remembers a resolution for each screen by running xrandr and reading its
 * output. Requests and the start-up work share one control object, which queries the tool, forms a
 * screen id, and picks a mode from the stored map, an older single setting or a default
 * preference, in that order. A mode is written to the configuration only after it was applied.
 * Work that changes the screen or the configuration takes turns on the changes_ strand, while the
 * modes request only reads and may overlap with it.
 */
#include <routes/display.hpp>

#include <fstream>
#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <async.hpp>
#include <http/model.hpp>
#include <log.hpp>
#include <platform/process.hpp>
#include <routes/dirs.hpp>
#include <util/json.hpp>
#include <util/values.hpp>

namespace qd::routes::display {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace process = platform::process;

using util::member;

log::logger_ptr logger() {
    static const auto l = log::get("qd.display");
    return l;
}

// handler and req are taken by value so that they live in the coroutine's frame: the lambda refers
// to both while the worker runs, long after the caller's own copies may be gone.
template <class Tools>
asio::awaitable<http::response> run_on_tool_threads(Tools& tools, http::plain_handler handler,
                                                    http::request req) {
    co_return co_await async::run_on_worker(tools, [&] { return handler(req); });
}

// A blocking handler run on `tools` (the pool, or its strand of changes), its request waiting on
// the loop meanwhile.
template <class Tools>
http::async_handler on_tool_threads(Tools& tools, http::plain_handler handler) {
    // tools is held by reference and must outlive the registered route. Each call copies handler,
    // because the same lambda serves many requests.
    return [&tools, handler = std::move(handler)](http::request req) {
        return run_on_tool_threads(tools, handler, std::move(req));
    };
}

control::answer done(json answer) {
    return control::answer(boost::system::in_place_value, std::move(answer));
}

control::answer refused(int status, std::string detail) {
    return control::answer(boost::system::in_place_error, status, std::move(detail));
}

} // namespace

namespace detail {

// A missing or wrongly typed part counts as an empty map, so callers can look up entries without
// further checks.
json stored_map(const json& cfg) {
    const json* display = member(cfg, "display");
    const json* map = display ? member(*display, "resolutions") : nullptr;
    return map && map->is_object() ? *map : json::object();
}

// Looks for the older single setting, first in the configuration, then in the file; "" means none.
// It counts only while the map is empty: once one screen has its own entry, the old value is not
// carried over to others.
std::string legacy_mode(const json& cfg, std::string_view output,
                        const std::function<std::optional<std::string>()>& read_legacy_file) {
    if (!stored_map(cfg).empty())
        return "";
    const json* display = member(cfg, "display");
    if (const json* v = display ? member(*display, "resolution") : nullptr; v && v->is_string()) {
        const std::string t = util::trim(v->get<std::string>());
        if (!t.empty() && t != "auto")
            return t;
    }
    const auto text = read_legacy_file();
    if (!text)
        return "";
    const std::string t = util::trim(*text);
    if (t.empty() || t == "auto")
        return "";
    // The file's text is either a bare mode or output:mode. "HDMI-1:1920x1080" gives "1920x1080"
    // for output HDMI-1 and nothing for DP-1; an empty name, as in ":1920x1080", fits every
    // output.
    const auto colon = t.find(':');
    if (colon == std::string::npos)
        return t;
    const std::string out_part = util::trim(std::string_view(t).substr(0, colon));
    if (!out_part.empty() && out_part != output)
        return "";
    return util::trim(std::string_view(t).substr(colon + 1));
}

// An empty mode in the result means that the screen is left as it is. store is set only where the
// choice is new and should be remembered, so a usable stored entry is not written again.
resolution_decision decide(const display_query& q, const std::string& id, const json& cfg,
                           const std::function<std::optional<std::string>()>& read_legacy_file) {
    resolution_decision d;
    const json stored = stored_map(cfg);
    if (const json* entry = member(stored, id.c_str());
        entry && entry->is_string() && !entry->get<std::string>().empty()) {
        const std::string value = entry->get<std::string>();
        if (value == "auto") {
            d.source = "auto";
            return d;
        }
        if (auto mode = normalize(q, value)) {
            d.mode = *mode;
            d.source = "stored";
            return d;
        }
        // With this entry the map is not empty, so legacy_mode below yields nothing and the choice
        // falls to the default preference.
        d.warnings.push_back(
            fmt::format("屏幕 {} 已记忆的分辨率 {} 当前不支持，回退默认策略", id, value));
    }
    const std::string legacy = legacy_mode(cfg, q.output.value_or(""), read_legacy_file);
    if (!legacy.empty()) {
        if (auto mode = normalize(q, legacy)) {
            d.mode = *mode;
            d.source = "legacy";
            d.store = *mode;
            return d;
        }
        d.warnings.push_back(fmt::format("旧分辨率设置 {} 当前屏幕不支持，忽略", legacy));
    }
    if (auto mode = normalize(q, DEFAULT_PREFERENCE)) {
        d.mode = *mode;
        d.source = "default";
        d.store = *mode;
        return d;
    }
    d.source = "auto";
    d.store = "auto";
    return d;
}

} // namespace detail

std::optional<std::string> xrandr_tool::run(const std::vector<std::string>& args) const {
    // Checked first so that a machine without the tool gives a quiet nullopt instead of a logged
    // failure on each call.
    if (!process::find_program("xrandr"))
        return std::nullopt;
    auto env = process::current_environment();
    // emplace leaves a DISPLAY that is already set alone; ":0" serves a process started outside
    // the graphical session.
    env.emplace("DISPLAY", ":0");
    const auto r = process::run("xrandr", args, {timeout_, std::move(env)});
    std::optional<std::string> failure = r.failure;
    // Names from this output end up in JSON answers, which must be UTF-8, so other bytes count as
    // a failed run.
    if (!failure && !(util::valid_utf8(r.out) && util::valid_utf8(r.err)))
        failure = "output is not valid UTF-8";
    if (failure) {
        logger()->warn("xrandr 执行失败: {}", *failure);
        return std::nullopt;
    }
    if (r.exit_code != 0)
        return std::nullopt;
    return r.out;
}

// A failed run leaves supported false. A successful one can still have no output, which is why
// callers test both before using q.output.
display_query xrandr_tool::query() const {
    const auto text = run({"--query"});
    if (!text)
        return {};
    auto parsed = detail::parse_modes(*text);
    return {true, std::move(parsed.output), std::move(parsed.modes)};
}

std::string xrandr_tool::edid_hex(const std::string& output) const {
    return detail::parse_edid(run({"--props"}).value_or(""), output);
}

std::string xrandr_tool::screen_id(const std::string& output) const {
    return detail::screen_id(output, edid_hex(output));
}

// Returns nullopt on success, otherwise the reason as text. The modes are queried afresh, so the
// value is checked against what the screen offers now, not against the caller's earlier query.
std::optional<std::string> xrandr_tool::apply(const std::string& value) const {
    const display_query q = query();
    if (!q.supported || !q.output)
        return "无法访问显示输出（xrandr 不可用）";
    const display_mode* mode = detail::find_mode(q, value);
    if (!mode)
        return "不支持的分辨率：" + value;
    const std::string rate = detail::apply_rate(*mode, detail::split_value(value).second);
    if (!run({"--output", *q.output, "--mode", mode->name, "--rate", rate}))
        return "xrandr 应用失败（" + mode->name + "@" + rate + "）";
    return std::nullopt;
}

// The timeout is read from opt_, as o has been moved from; opt_ must therefore stay declared
// before tool_.
control::control(options o, qd::config::store& config)
    : opt_(std::move(o)), tool_(opt_.xrandr_timeout), config_(config) {}

std::optional<std::string> control::read_legacy_file() const {
    std::error_code ec;
    if (!fs::is_regular_file(opt_.legacy_file, ec))
        return std::nullopt;
    std::ifstream in(opt_.legacy_file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // An empty file sets the fail bit on ss, not on in, so it yields "", which legacy_mode takes
    // as no setting.
    if (!in || !util::valid_utf8(ss.str()))
        return std::nullopt;
    return ss.str();
}

// q.output must be set. Forming the id runs the tool once more, for the EDID.
std::pair<std::string, resolution_decision> control::decide(const display_query& q) const {
    const std::string id = tool_.screen_id(*q.output);
    auto d = detail::decide(q, id, config_.load(), [this] { return read_legacy_file(); });
    for (const auto& w : d.warnings)
        logger()->warn("{}", w);
    return {id, std::move(d)};
}

// nullopt means that there is nothing new to remember. Otherwise only this screen's entry changes;
// those of other screens are kept.
void control::persist(const std::string& id, const std::optional<std::string>& value) {
    if (!value)
        return;
    config_.update([&](json& doc) {
        if (!doc.contains("display") || !doc["display"].is_object())
            doc["display"] = json::object();
        json& display = doc["display"];
        json map = display.contains("resolutions") && display["resolutions"].is_object()
                       ? display["resolutions"]
                       : json::object();
        map[id] = *value;
        display["resolutions"] = std::move(map);
        // The map now has an entry, so the old setting no longer takes part; blanking it keeps the
        // two from disagreeing.
        if (display.contains("resolution") && util::is_set(display["resolution"]))
            display["resolution"] = "";
    });
}

// Leaves the decision's store value unused, so looking at the modes never writes the
// configuration.
json control::state() const {
    const display_query q = tool_.query();
    json out = to_json(q);
    if (!q.supported || !q.output) {
        out["screen_id"] = "";
        out["configured"] = "";
        out["source"] = "auto";
        return out;
    }
    const auto [id, d] = decide(q);
    out["screen_id"] = id;
    out["configured"] = d.mode;
    out["source"] = d.source;
    return out;
}

control::answer control::set_mode(const std::string& mode) {
    const display_query q = tool_.query();
    if (!q.supported || !q.output)
        return refused(400, "无法访问显示输出（xrandr 不可用）");
    const std::string id = tool_.screen_id(*q.output);
    // "auto" is only remembered; the screen keeps its present mode.
    if (mode == "auto") {
        persist(id, "auto");
        return done(json{{"ok", true}, {"screen_id", id}, {"mode", "auto"}});
    }
    const auto value = detail::normalize(q, mode);
    if (!value)
        return refused(400, "不支持的分辨率：" + mode);
    // Applying comes before storing, so a mode that the tool rejects is not tried again at the
    // next start.
    if (auto err = tool_.apply(*value))
        return refused(500, *err);
    persist(id, *value);
    return done(json{{"ok", true}, {"screen_id", id}, {"mode", *value}});
}

control::outcome control::apply_screen(bool at_start) {
    const display_query q = tool_.query();
    if (!q.supported || !q.output)
        return {};
    const auto [id, d] = decide(q);
    if (!d.mode.empty()) {
        // A failure returns before persist, so the configuration stays as it was.
        if (auto err = tool_.apply(d.mode)) {
            logger()->warn("屏幕 {} 应用分辨率失败: {}", id, *err);
            return {true, false};
        }
        if (at_start)
            logger()->info("屏幕 {} 已应用分辨率 {}（{}）", id, d.mode, d.source);
    }
    persist(id, d.store);
    return {true, !d.mode.empty()};
}

json control::apply_current_screen() {
    const outcome o = apply_screen(false);
    return {{"supported", o.supported}, {"applied", o.applied}};
}

// Runs as a posted task, where an escaping exception would end the process; failures are logged
// instead.
void control::apply_configured() noexcept {
    try {
        apply_screen(true);
    } catch (const std::exception& e) {
        logger()->error("启动时应用分辨率失败: {}", e.what());
    } catch (...) {
        logger()->error("启动时应用分辨率失败");
    }
}

control::options component::default_options() {
    const std::string home = dirs::detail::expand_home("~").value_or("~");
    // The limit holds for each run of the tool. apply_screen can make four (query, EDID, query
    // again, set), so one apply may take close to 32 seconds.
    return {std::chrono::seconds(8), fs::path(home) / ".config" / "qd-kiosk-resolution"};
}

component::component(app::context ctx, control::options o)
    : control_(std::make_shared<control>(std::move(o), ctx.config)),
      changes_(asio::make_strand(tools_.get_executor())) {
    async::name_threads(tools_, TOOL_THREADS, "display-tool");
}

// On the strand, a page's change cannot mix with the start-up apply. The captured pointer keeps
// the control object alive until the task is done.
void component::on_start() {
    // Each run of the tool may take seconds: the start hands the whole apply to the tool threads.
    asio::post(changes_, [c = control_] { c->apply_configured(); });
}

// The modes request may take any tool thread. The two POST routes share the strand, so one
// request's query, apply and store finish before the next one's begin.
void component::add_routes(http::router& r) {
    r.add_async("GET", "/api/display/modes",
                on_tool_threads(tools_, [c = control_](http::request&) {
                    return http::response::json_body(c->state());
                }));
    r.add_async("POST", "/api/display/mode",
                on_tool_threads(changes_, [c = control_](http::request& req) {
                    http::model_reader body(req);
                    const std::string mode = body.req_string("mode");
                    body.finish();
                    auto set = c->set_mode(mode);
                    if (!set)
                        throw http::http_error{set.error().status, std::move(set.error().detail)};
                    return http::response::json_body(*set);
                }));
    r.add_async("POST", "/api/display/apply",
                on_tool_threads(changes_, [c = control_](http::request&) {
                    return http::response::json_body(c->apply_current_screen());
                }));
}

} // namespace qd::routes::display
