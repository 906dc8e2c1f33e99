#include "routes/display.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "http/model.hpp"
#include "log.hpp"
#include "platform/process.hpp"
#include "routes/dirs.hpp"
#include "util/digest.hpp"
#include "util/json.hpp"
#include "util/values.hpp"

namespace qd::routes::display {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace process = platform::process;

// The listing's patterns, built once. White space is the Unicode White_Space set, as everywhere
// else a text is trimmed or split.
struct listing_patterns {
    static constexpr const char* SPACES =
        "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
        "\\x{202F}\\x{205F}\\x{3000}";
    const std::string ws = std::string("[") + SPACES + "]";
    const std::string non_ws = std::string("[^") + SPACES + "]";

    const RE2 output_line{"^(" + non_ws + "+)" + ws + "+(connected|disconnected)"};
    const RE2 mode_line{"^" + ws + "{2,}([0-9]+x[0-9]+i?)" + ws + "+(.+)$"};
    const RE2 rate{"([0-9]+(?:\\.[0-9]+)?)" + ws + "*([*+ ]*)"};
    const RE2 block_end{"^" + non_ws};
    const RE2 edid_header{"^" + ws + "+EDID:" + ws + "*$"};
    const RE2 edid_line{"^" + ws + "+([0-9a-fA-F]{32})" + ws + "*$"};
};

const listing_patterns& patterns() {
    static const listing_patterns p;
    return p;
}

re2::StringPiece as_sp(std::string_view s) {
    return {s.data(), s.size()};
}

// Group 1 and 2 of an output line; nullopt when the line is none.
std::optional<std::pair<std::string, std::string>> match_output(std::string_view line) {
    std::string name, status;
    if (!RE2::PartialMatch(as_sp(line), patterns().output_line, &name, &status))
        return std::nullopt;
    return std::make_pair(std::move(name), std::move(status));
}

// Whether the line holds the word "primary" between blanks (or the line's ends); a tab or any
// other white space next to it does not count.
bool marked_primary(std::string_view line) {
    constexpr std::string_view word = "primary";
    for (auto at = line.find(word); at != std::string_view::npos; at = line.find(word, at + 1)) {
        const auto end = at + word.size();
        if ((at == 0 || line[at - 1] == ' ') && (end == line.size() || line[end] == ' '))
            return true;
    }
    return false;
}

std::optional<std::int64_t> to_int(std::string_view digits) {
    std::int64_t v = 0;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (res.ec != std::errc() || res.ptr != digits.data() + digits.size())
        return std::nullopt;
    return v;
}

std::optional<display_mode> read_mode(std::string_view line) {
    std::string name, rest;
    if (!RE2::PartialMatch(as_sp(line), patterns().mode_line, &name, &rest))
        return std::nullopt;
    std::string_view size = name;
    if (!size.empty() && size.back() == 'i')
        size.remove_suffix(1);
    const auto x = size.find('x');
    const auto w = to_int(size.substr(0, x));
    const auto h = to_int(size.substr(x + 1));
    if (!w || !h)
        return std::nullopt; // numbers no screen has, beyond 64 bits
    display_mode mode{name, *w, *h, {}};
    re2::StringPiece input(rest);
    std::string rate, marks;
    while (RE2::FindAndConsume(&input, patterns().rate, &rate, &marks))
        mode.rates.push_back(
            {rate, marks.find('*') != std::string::npos, marks.find('+') != std::string::npos});
    if (mode.rates.empty())
        return std::nullopt;
    return mode;
}

using util::member;

log::logger_ptr logger() {
    static const auto l = log::get("qd.display");
    return l;
}

} // namespace

json to_json(const display_query& q) {
    json modes = json::array();
    for (const auto& m : q.modes) {
        json rates = json::array();
        for (const auto& r : m.rates)
            rates.push_back({{"rate", r.rate}, {"current", r.current}, {"preferred", r.preferred}});
        modes.push_back({{"name", m.name}, {"w", m.w}, {"h", m.h}, {"rates", std::move(rates)}});
    }
    json out = {{"supported", q.supported}};
    if (q.supported)
        out["output"] = q.output ? json(*q.output) : json(nullptr);
    out["modes"] = std::move(modes);
    return out;
}

namespace detail {

output_modes parse_modes(std::string_view listing) {
    const auto lines = util::split_lines(listing);
    output_modes result;
    std::optional<std::string> first_connected;
    for (const auto line : lines) {
        const auto out = match_output(line);
        if (!out || out->second != "connected")
            continue;
        if (marked_primary(line)) {
            result.output = out->first;
            break;
        }
        if (!first_connected)
            first_connected = out->first;
    }
    if (!result.output)
        result.output = first_connected;
    if (!result.output)
        return result;

    bool inside = false;
    for (const auto line : lines) {
        if (const auto out = match_output(line)) {
            inside = out->first == *result.output;
            continue;
        }
        if (!inside)
            continue;
        if (RE2::PartialMatch(as_sp(line), patterns().block_end))
            break;
        if (auto mode = read_mode(line))
            result.modes.push_back(std::move(*mode));
    }
    return result;
}

std::pair<std::string, std::string> split_value(std::string_view value) {
    const auto at = value.find('@');
    if (at == std::string_view::npos)
        return {std::string(value), ""};
    return {std::string(value.substr(0, at)), std::string(value.substr(at + 1))};
}

const display_mode* find_mode(const display_query& q, std::string_view value) {
    const auto name = split_value(value).first;
    for (const auto& m : q.modes)
        if (m.name == name)
            return &m;
    return nullptr;
}

std::optional<std::string> normalize(const display_query& q, std::string_view value) {
    const auto [name, wanted] = split_value(value);
    const display_mode* mode = find_mode(q, value);
    if (!mode)
        return std::nullopt;
    auto listed = [&](const std::string& rate) {
        for (const auto& r : mode->rates)
            if (r.rate == rate)
                return true;
        return false;
    };
    std::string rate;
    if (listed(wanted)) {
        rate = wanted;
    } else {
        for (const auto& r : mode->rates)
            if (r.preferred) {
                rate = r.rate;
                break;
            }
        if (rate.empty())
            rate = listed("60.00") ? "60.00" : mode->rates.front().rate;
    }
    return mode->name + "@" + rate;
}

std::string apply_rate(const display_mode& mode, const std::string& rate_part) {
    if (!rate_part.empty())
        return rate_part;
    for (const auto& r : mode.rates)
        if (r.preferred)
            return r.rate;
    return mode.rates.front().rate;
}

std::string parse_edid(std::string_view listing, std::string_view output) {
    std::string hex;
    bool in_output = false;
    bool in_edid = false;
    for (const auto line : util::split_lines(listing)) {
        if (const auto out = match_output(line)) {
            in_output = out->first == output;
            in_edid = false;
            continue;
        }
        if (!in_output)
            continue;
        if (RE2::PartialMatch(as_sp(line), patterns().edid_header)) {
            in_edid = true;
            continue;
        }
        if (!in_edid)
            continue;
        std::string digits;
        if (RE2::PartialMatch(as_sp(line), patterns().edid_line, &digits))
            hex += util::lower_ascii(digits);
        else
            in_edid = false;
    }
    return hex;
}

std::string screen_id(std::string_view output, std::string_view edid_hex) {
    if (edid_hex.empty())
        return "output:" + std::string(output);
    return "edid:" + util::sha256_hex(edid_hex).substr(0, 16);
}

json stored_map(const json& cfg) {
    const json* display = member(cfg, "display");
    const json* map = display ? member(*display, "resolutions") : nullptr;
    return map && map->is_object() ? *map : json::object();
}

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
    const auto colon = t.find(':');
    if (colon == std::string::npos)
        return t;
    const std::string out_part = util::trim(std::string_view(t).substr(0, colon));
    if (!out_part.empty() && out_part != output)
        return "";
    return util::trim(std::string_view(t).substr(colon + 1));
}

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
    if (!process::find_program("xrandr"))
        return std::nullopt;
    auto env = process::current_environment();
    env.emplace("DISPLAY", ":0");
    const auto r = process::run("xrandr", args, {timeout_, std::move(env)});
    std::optional<std::string> failure = r.failure;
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

control::control(options o, qd::config::store& config)
    : opt_(std::move(o)), tool_(opt_.xrandr_timeout), config_(config) {}

std::optional<std::string> control::read_legacy_file() const {
    std::error_code ec;
    if (!fs::is_regular_file(opt_.legacy_file, ec))
        return std::nullopt;
    std::ifstream in(opt_.legacy_file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in || !util::valid_utf8(ss.str()))
        return std::nullopt;
    return ss.str();
}

std::pair<std::string, resolution_decision> control::decide(const display_query& q) const {
    const std::string id = tool_.screen_id(*q.output);
    auto d = detail::decide(q, id, config_.load(), [this] { return read_legacy_file(); });
    for (const auto& w : d.warnings)
        logger()->warn("{}", w);
    return {id, std::move(d)};
}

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
        if (display.contains("resolution") && util::is_set(display["resolution"]))
            display["resolution"] = "";
    });
}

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

json control::set_mode(const std::string& mode) {
    std::lock_guard lock(lock_);
    const display_query q = tool_.query();
    if (!q.supported || !q.output)
        throw http::http_error{400, "无法访问显示输出（xrandr 不可用）"};
    const std::string id = tool_.screen_id(*q.output);
    if (mode == "auto") {
        persist(id, "auto");
        return {{"ok", true}, {"screen_id", id}, {"mode", "auto"}};
    }
    const auto value = detail::normalize(q, mode);
    if (!value)
        throw http::http_error{400, "不支持的分辨率：" + mode};
    if (auto err = tool_.apply(*value))
        throw http::http_error{500, *err};
    persist(id, *value);
    return {{"ok", true}, {"screen_id", id}, {"mode", *value}};
}

control::outcome control::apply_screen(bool at_start) {
    std::lock_guard lock(lock_);
    const display_query q = tool_.query();
    if (!q.supported || !q.output)
        return {};
    const auto [id, d] = decide(q);
    if (!d.mode.empty()) {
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
    return {std::chrono::seconds(8), fs::path(home) / ".config" / "qd-kiosk-resolution"};
}

component::component(app::context ctx, control::options o)
    : ctx_(ctx), control_(std::make_shared<control>(std::move(o), ctx.config)) {}

void component::on_start() {
    // Each run of the tool may take seconds: the start hands the whole apply to a worker.
    asio::post(ctx_.workers, [c = control_] { c->apply_configured(); });
}

void component::add_routes(http::router& r) {
    r.add_plain("GET", "/api/display/modes",
                [c = control_](http::request&) { return http::response::json_body(c->state()); });
    r.add_plain("POST", "/api/display/mode", [c = control_](http::request& req) {
        http::model_reader body(req);
        const std::string mode = body.req_string("mode");
        body.finish();
        return http::response::json_body(c->set_mode(mode));
    });
    r.add_plain("POST", "/api/display/apply", [c = control_](http::request&) {
        return http::response::json_body(c->apply_current_screen());
    });
}

} // namespace qd::routes::display
