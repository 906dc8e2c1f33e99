#include <config.hpp>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <events.hpp>
#include <log.hpp>
#include <platform/files.hpp>
#include <util/json.hpp>
#include <util/values.hpp>

namespace qd::config {

namespace fs = std::filesystem;

namespace {

json manual_variant_choices() {
    json choices = json::array({"auto", "veltra-classic", "veltra-partita", "ktv-subtitle"});
    for (const auto& mood : mood_keys())
        choices.push_back(mood);
    return choices;
}

json build_default_config() {
    // The three media directories follow the user data directory as it is while this runs.
    const auto media_dir = [](const char* name) { return (get_user_data_dir() / name).string(); };
    json d = json::object();
    d["qd"] = json{{"videos_dir", media_dir("videos")},
                   {"fonts_dir", media_dir("fonts")},
                   {"logos_dir", media_dir("logos")},
                   {"default_idle_video", ""},
                   {"default_end_video", ""},
                   {"custom_idle_video", ""},
                   {"custom_end_video", ""}};
    d["websocket"] = json{{"proxy", true}, {"upstream_url", ""}};
    d["player"] = json{{"selected_id", ""}};
    d["discovery"] = json{{"enabled", true},
                          {"app_key", "tl_lrc_player"},
                          {"service_type", "_http._tcp.local."},
                          {"probe_interval_s", 30},
                          {"probe_misses", 2},
                          {"offline_ttl_s", 600},
                          {"scan_prefix", 24},
                          {"scan_cidr", ""},
                          {"scan_concurrency", 64},
                          {"scan_timeout_ms", 900},
                          {"scan_on_start", true}};
    d["lyrics"] = json{{"font_family", DEFAULT_LYRICS_FONT},
                       {"font_size", 56},
                       {"font_size_unit", "px"},
                       {"color", "#ffffff"},
                       {"shadow", "#000000"},
                       {"position", "bottom"},
                       {"display_mode", "scroll"}};
    d["manual_lyrics"] = json{{"enabled", false}};
    d["remote"] = json{{"enabled", false},
                       {"server_url", DEFAULT_REMOTE_SERVER_URL},
                       {"code", ""},
                       {"secret", ""},
                       {"role", "owner"}};
    d["receiver"] =
        json{{"enabled", true}, {"port", "auto"}, {"baudrate", 115200}, {"auto_activate", true}};
    d["kiosk"] = json{{"switch_script", ""}};
    d["bluetooth"] = json{{"enabled", false}, {"auto_activate", true}};
    d["mood"] = json{{"selection", "auto"}, {"fonts", json::object()}};
    d["effects"] = json{{"particle_density", 1.0},  {"transition_duration_ms", 800},
                        {"veltra_bg", "canvas2d"},  {"veltra_hit", "auto"},
                        {"selection_mode", "auto"}, {"manual_family", "traditional"},
                        {"manual_variant", "auto"}, {"ktv_color", "red"},
                        {"ktv_color_1", "#F8FAFC"}, {"ktv_color_2", "#67E8F9"},
                        {"ktv_color_3", "#C4B5FD"}};
    d["debug"] = json{{"logging", false}};
    d["display"] = json{{"fullscreen", true},
                        {"resolution", ""},
                        {"hide_cursor_after_ms", 3000},
                        {"show_logo", true},
                        {"target_display_id", ""}};
    d["broadcast"] = json{{"enabled", true}, {"hostname", "qd"}, {"name", "QD 后台"}};
    d["desktop"] = json{{"keep_awake", false}, {"auto_launch", false}, {"auto_update", true}};
    return d;
}

json build_schema() {
    json s = json::object();
    s["qd.videos_dir"] =
        json{{"type", "path"}, {"label", "QD 视频目录"}, {"required", true}, {"must_be_dir", true}};
    s["qd.fonts_dir"] = json{{"type", "path"}, {"label", "字体目录"}, {"must_be_dir", true}};
    s["qd.logos_dir"] = json{{"type", "path"}, {"label", "Logo 目录"}, {"must_be_dir", true}};
    s["qd.default_idle_video"] = json{{"type", "string"}, {"label", "默认 Idle 视频文件名"}};
    s["qd.default_end_video"] = json{{"type", "string"}, {"label", "默认 End 视频文件名"}};
    s["qd.custom_idle_video"] = json{{"type", "string"}, {"label", "自定义 Idle 视频（后台上传）"}};
    s["qd.custom_end_video"] = json{{"type", "string"}, {"label", "自定义 End 视频（后台上传）"}};
    s["websocket.proxy"] = json{{"type", "bool"}, {"label", "代理 WebSocket（推荐开启）"}};
    s["websocket.upstream_url"] =
        json{{"type", "string"}, {"label", "手动上游 URL（兜底，选了播放器会被覆盖）"}};
    s["discovery.enabled"] = json{{"type", "bool"}, {"label", "自动发现局域网播放器"}};
    s["discovery.probe_interval_s"] =
        json{{"type", "number"}, {"label", "播放器探活周期 (s)"}, {"min", 5}, {"max", 300}};
    s["discovery.scan_on_start"] = json{{"type", "bool"}, {"label", "启动时扫描子网"}};
    s["lyrics.font_family"] = json{{"type", "string"}, {"label", "歌词字体"}};
    s["lyrics.font_size"] =
        json{{"type", "number"}, {"label", "歌词字号"}, {"min", 2}, {"max", 200}};
    s["lyrics.font_size_unit"] =
        json{{"type", "enum"}, {"label", "字号单位"}, {"choices", json::array({"px", "vw"})}};
    s["lyrics.color"] = json{{"type", "color"}, {"label", "歌词颜色"}};
    s["lyrics.shadow"] = json{{"type", "color"}, {"label", "歌词阴影颜色"}};
    s["lyrics.position"] = json{{"type", "enum"},
                                {"label", "歌词位置"},
                                {"choices", json::array({"top", "center", "bottom"})}};
    s["lyrics.display_mode"] = json{{"type", "enum"},
                                    {"label", "歌词模式"},
                                    {"choices", json::array({"scroll", "single", "multi"})}};
    s["manual_lyrics.enabled"] = json{{"type", "bool"}, {"label", "手动歌词模式"}};
    s["remote.enabled"] = json{{"type", "bool"}, {"label", "远程投屏（远程投屏源）"}};
    s["remote.server_url"] = json{{"type", "string"}, {"label", "远程投屏服务地址"}};
    s["receiver.enabled"] = json{{"type", "bool"}, {"label", "歌词接收器（USB 串口）"}};
    s["receiver.port"] = json{{"type", "string"}, {"label", "串口（auto = 自动扫描）"}};
    s["receiver.baudrate"] =
        json{{"type", "number"}, {"label", "波特率"}, {"min", 9600}, {"max", 921600}};
    s["receiver.auto_activate"] =
        json{{"type", "bool"}, {"label", "自动模式（检测到播放自动投屏）"}};
    s["effects.particle_density"] =
        json{{"type", "number"}, {"label", "粒子密度"}, {"min", 0.1}, {"max", 3.0}};
    s["effects.transition_duration_ms"] =
        json{{"type", "number"}, {"label", "过渡时长 (ms)"}, {"min", 0}, {"max", 5000}};
    s["effects.veltra_bg"] = json{{"type", "enum"},
                                  {"label", "Veltra 背景（命中 Veltra 动效时）"},
                                  {"choices", json::array({"off", "canvas2d", "webgl"})}};
    s["effects.veltra_hit"] = json{{"type", "enum"},
                                   {"label", "Veltra 命中策略（旧，已由特效选择接管）"},
                                   {"choices", json::array({"auto", "on", "off"})}};
    s["effects.selection_mode"] =
        json{{"type", "enum"}, {"label", "特效模式"}, {"choices", json::array({"auto", "manual"})}};
    s["effects.manual_family"] = json{{"type", "enum"},
                                      {"label", "手动特效家族"},
                                      {"choices", json::array({"traditional", "veltra"})}};
    s["effects.manual_variant"] =
        json{{"type", "enum"}, {"label", "手动特效样式"}, {"choices", manual_variant_choices()}};
    s["effects.ktv_color"] = json{{"type", "enum"},
                                  {"label", "KTV 字幕覆盖颜色"},
                                  {"choices", json::array({"red", "green", "blue", "yellow"})}};
    s["effects.ktv_color_1"] = json{{"type", "color"}, {"label", "KTV 字幕旧扫光颜色 1"}};
    s["effects.ktv_color_2"] = json{{"type", "color"}, {"label", "KTV 字幕旧扫光颜色 2"}};
    s["effects.ktv_color_3"] = json{{"type", "color"}, {"label", "KTV 字幕旧扫光颜色 3"}};
    s["debug.logging"] = json{{"type", "bool"}, {"label", "调试日志"}};
    s["display.fullscreen"] = json{{"type", "bool"}, {"label", "默认全屏"}};
    s["display.hide_cursor_after_ms"] =
        json{{"type", "number"}, {"label", "光标自动隐藏延迟 (ms)"}, {"min", 0}, {"max", 30000}};
    s["display.show_logo"] = json{{"type", "bool"}, {"label", "显示 Logo"}};
    s["broadcast.enabled"] = json{{"type", "bool"}, {"label", "局域网广播（Bonjour/mDNS）"}};
    s["broadcast.hostname"] = json{{"type", "string"}, {"label", "广播主机名（如 qd → qd.local）"}};
    s["broadcast.name"] = json{{"type", "string"}, {"label", "Bonjour 服务显示名"}};
    s["desktop.keep_awake"] = json{{"type", "bool"}, {"label", "后台持续运行（防休眠）"}};
    s["desktop.auto_launch"] = json{{"type", "bool"}, {"label", "开机自启"}};
    s["desktop.auto_update"] = json{{"type", "bool"}, {"label", "自动检查并下载更新"}};
    return s;
}

const std::vector<std::string>& moods() {
    static const std::vector<std::string> m = {"欢快", "悲伤", "浪漫", "励志", "平静", "激动",
                                               "怀旧", "愤怒", "紧张", "梦幻", "史诗", "俏皮"};
    return m;
}

// Outcome of reading the stored file.
struct stored_file {
    enum class status { missing, unusable, ok } state;
    json doc;           // when ok
    std::string reason; // when unusable
};

// Which file a stat describes, and its state: any write, rename or mode change moves ctime,
// which nobody can set by hand.
struct file_stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const file_stamp&) const = default;
};

std::int64_t ns_of(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

file_stamp stamp_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

std::int64_t wall_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return ns_of(t);
}

// File times come from a coarse clock (a tick, or two seconds on FAT): a file changed within
// this long before it was read may change again and keep every field of its stamp. Such a read
// is checked against the bytes on the next use instead of the stamp alone.
constexpr std::int64_t SETTLED_NS = 3'000'000'000;

std::string read_all(int fd, std::string* reason) {
    std::string text;
    char buf[16384];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *reason = std::strerror(errno);
            return {};
        }
        if (n == 0)
            return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

stored_file parse_stored(const std::string& text) {
    // The parser rejects text that is not JSON and strings that are not valid UTF-8; the depth
    // limit, a file that would exhaust the stack while it is built or written out.
    if (util::json_depth(text) > util::MAX_JSON_DEPTH)
        return {stored_file::status::unusable,
                {},
                "nested deeper than " + std::to_string(util::MAX_JSON_DEPTH) + " levels"};
    json doc = util::parse_json(text);
    if (doc.is_discarded())
        return {stored_file::status::unusable, {}, "not valid JSON"};
    if (!doc.is_object())
        return {stored_file::status::unusable, {}, "not a JSON object"};
    return {stored_file::status::ok, std::move(doc), {}};
}

stored_file read_stored(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return {stored_file::status::missing, {}, {}};
        return {stored_file::status::unusable, {}, std::strerror(errno)};
    }
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {stored_file::status::unusable, {}, std::strerror(errno)};
    std::string reason;
    std::string text = read_all(fd, &reason);
    ::close(fd);
    if (!reason.empty())
        return {stored_file::status::unusable, {}, reason};
    return parse_stored(text);
}

std::string utc_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// A present file that loads cannot use would otherwise be lost to the next save; keep it
// under a name of its own first. Only regular files are moved: anything else in that place
// makes the save fail, as it always did.
void keep_unusable_file(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(p, ec)))
        return;
    auto stored = read_stored(p);
    if (stored.state != stored_file::status::unusable)
        return;
    const std::string base = p.filename().string() + ".bad-" + utc_stamp();
    for (int n = 0;; ++n) {
        fs::path target = p.parent_path() / (n == 0 ? base : base + "-" + std::to_string(n));
        // Through the writer: a name that is taken is never replaced, and the new name is on
        // the disk before the new file takes the old one.
        try {
            platform::rename_into_place(p, target, false);
        } catch (const fs::filesystem_error& e) {
            if (e.code() == std::errc::file_exists)
                continue;
            throw fs::filesystem_error("cannot move aside unusable configuration file", p,
                                       e.code());
        }
        log::get("qd.config")
            ->warn("{} could not be used ({}); moved it to {} before writing a new one", p.string(),
                   stored.reason, target.string());
        return;
    }
}

void translate_legacy_effects(json& doc) {
    auto it = doc.find("effects");
    if (it == doc.end() || !it->is_object() || it->contains("selection_mode"))
        return;
    auto hit = it->find("veltra_hit");
    if (hit == it->end())
        return;
    if (*hit == "on") {
        (*it)["selection_mode"] = "manual";
        (*it)["manual_family"] = "veltra";
        (*it)["manual_variant"] = "auto";
    } else if (*hit == "off") {
        (*it)["selection_mode"] = "manual";
        (*it)["manual_family"] = "traditional";
        (*it)["manual_variant"] = "auto";
    }
}

// The stored document over the defaults; the defaults when there is none to use.
json merged_over(const json& defaults, stored_file stored) {
    if (stored.state != stored_file::status::ok)
        return defaults;
    translate_legacy_effects(stored.doc);
    return deep_merge(defaults, stored.doc);
}

// The last reads of stored files: each file's stamp, when it was taken, the bytes and what a
// load over which defaults made of them. Process-wide, for any store and thread, under `mu`.
// A document depends only on the bytes and the defaults, so an entry serves whichever store
// reads that file over equal defaults.
// Outside read_cache, so that it is complete (and default-constructible) inside it for clang too.
struct read_cache_entry {
    std::string path;
    file_stamp stamp;
    std::int64_t read_at_ns = 0;
    std::string text;
    json defaults;
    bool usable = false;
    std::shared_ptr<const json> merged; // set when usable
    std::uint64_t generation = 0;       // new with each new document
};

struct read_cache {
    using entry = read_cache_entry;
    std::mutex mu; // the loop's cached reads meet the reads and saves of other threads here
    std::array<std::optional<entry>, 4> entries; // a process has one file; tests have a few
    std::size_t next = 0;
    std::uint64_t last_generation = 0;

    static read_cache& get() {
        static read_cache c;
        return c;
    }
    entry* find(const std::string& path, const json& defaults) {
        for (auto& e : entries)
            if (e && e->path == path && e->defaults == defaults)
                return &*e;
        return nullptr;
    }
    entry& slot_for(const std::string& path, const json& defaults) {
        if (entry* e = find(path, defaults))
            return *e;
        auto& slot = entries[next];
        next = (next + 1) % entries.size();
        slot.emplace();
        slot->path = path;
        slot->defaults = defaults;
        return *slot;
    }
};

// Whether an entry still describes a file of stamp `now`: the stamp is the same and was taken
// long enough after the file's last change that any change since shows in it.
bool trusted_for(const read_cache::entry& e, const file_stamp& now) {
    return e.stamp == now && e.stamp.ctime_ns < e.read_at_ns - SETTLED_NS;
}

// The stored file merged over the defaults, as read_stored and merged_over give it (the
// defaults when it is missing or unusable); parsed again only when the file may have changed
// since it was last read.
struct read_result {
    stored_file::status state;
    json doc;
};

read_result read_through(const fs::path& p, const json& defaults) {
    using status = stored_file::status;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return {status::missing, defaults};
        return {status::unusable, defaults};
    }
    auto& cache = read_cache::get();
    const std::string& key = p.native();
    {
        std::lock_guard lk(cache.mu);
        if (auto* e = cache.find(key, defaults); e && trusted_for(*e, stamp_of(st)))
            return {e->usable ? status::ok : status::unusable, e->usable ? *e->merged : defaults};
    }
    // The clock is read before the stamp, and the stamp taken before the bytes: a change made
    // while they are read shows in the next stat.
    const std::int64_t read_at = wall_ns();
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {status::unusable, defaults};
    struct stat fst {};
    std::string reason;
    std::string text;
    if (::fstat(fd, &fst) != 0)
        reason = std::strerror(errno);
    else
        text = read_all(fd, &reason);
    ::close(fd);
    if (!reason.empty())
        return {status::unusable, defaults};
    {
        std::lock_guard lk(cache.mu);
        if (auto* e = cache.find(key, defaults); e && e->text == text) {
            e->stamp = stamp_of(fst);
            e->read_at_ns = read_at;
            return {e->usable ? status::ok : status::unusable, e->usable ? *e->merged : defaults};
        }
    }
    stored_file stored = parse_stored(text);
    const bool usable = stored.state == status::ok;
    json merged = merged_over(defaults, std::move(stored));
    std::lock_guard lk(cache.mu);
    auto& e = cache.slot_for(key, defaults);
    e.stamp = stamp_of(fst);
    e.read_at_ns = read_at;
    e.text = std::move(text);
    e.usable = usable;
    e.merged = usable ? std::make_shared<const json>(merged) : nullptr;
    e.generation = ++cache.last_generation;
    return {usable ? status::ok : status::unusable, std::move(merged)};
}

std::vector<std::string_view> split_path(std::string_view dotted) {
    std::vector<std::string_view> steps;
    std::size_t start = 0;
    while (true) {
        auto dot = dotted.find('.', start);
        steps.push_back(
            dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start));
        if (dot == std::string_view::npos)
            return steps;
        start = dot + 1;
    }
}

void write_indent(std::string& out, int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write_text(std::string& out, const std::string& s) {
    out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

struct write_limits {
    std::size_t max_bytes;
    std::string refusal; // why the document is not written, once it is refused
};

// Checked at every opening bracket and after every member, so a refused document stops the
// writing early instead of first growing its whole text. False once refused.
bool check_room(const std::string& out, write_limits& limits) {
    if (out.size() <= limits.max_bytes)
        return true;
    limits.refusal =
        "the document takes more than " + std::to_string(limits.max_bytes) + " bytes when written";
    return false;
}

bool open_level(const std::string& out, int depth, write_limits& limits) {
    if (static_cast<std::size_t>(depth) + 1 > util::MAX_JSON_DEPTH) {
        limits.refusal = "the document is nested deeper than " +
                         std::to_string(util::MAX_JSON_DEPTH) + " levels";
        return false;
    }
    return check_room(out, limits);
}

// False when the document is refused (the reason in `limits`).
bool write_value(std::string& out, const json& v, int depth, write_limits& limits) {
    switch (v.type()) {
    case json::value_t::object: {
        if (!open_level(out, depth, limits))
            return false;
        if (v.empty()) {
            out += "{}";
            return true;
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [k, e] : v.items()) {
            if (!first)
                out.push_back(',');
            first = false;
            write_indent(out, depth + 1);
            write_text(out, k);
            out += ": ";
            if (!write_value(out, e, depth + 1, limits) || !check_room(out, limits))
                return false;
        }
        write_indent(out, depth);
        out.push_back('}');
        return true;
    }
    case json::value_t::array: {
        if (!open_level(out, depth, limits))
            return false;
        if (v.empty()) {
            out += "[]";
            return true;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first)
                out.push_back(',');
            first = false;
            write_indent(out, depth + 1);
            if (!write_value(out, e, depth + 1, limits) || !check_room(out, limits))
                return false;
        }
        write_indent(out, depth);
        out.push_back(']');
        return true;
    }
    case json::value_t::string:
        write_text(out, v.get_ref<const std::string&>());
        return true;
    case json::value_t::number_float: {
        const double d = v.get<double>();
        if (!std::isfinite(d))
            throw std::invalid_argument("Out of range float values are not JSON compliant: " +
                                        util::repr(v));
        // Shortest round-trip form with a fraction or an exponent, as a repr gives it.
        out += util::repr(v);
        return true;
    }
    case json::value_t::binary:
        throw std::invalid_argument("binary values have no JSON form");
    case json::value_t::discarded:
        throw std::invalid_argument("discarded value has no JSON form");
    default:
        out += v.dump();
        return true;
    }
}

// The stored form read back: what load() gives for a file holding `text` (no file read).
json read_back(const std::string& text, const json& defaults) {
    json back = util::parse_json(text);
    if (back.is_discarded() || !back.is_object())
        return defaults;
    translate_legacy_effects(back);
    return deep_merge(defaults, back);
}

} // namespace

json default_config() {
    return build_default_config();
}
const json& config_schema() {
    static const json schema = build_schema();
    return schema;
}
const std::vector<std::string>& mood_keys() {
    return moods();
}

fs::path get_user_data_dir() {
    if (const char* v = std::getenv("QD_DATA_DIR"); v && *v)
        return fs::path(v);
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/')
        return fs::path(xdg) / "QD";
    fs::path home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    return home / ".local" / "share" / "QD";
}

fs::path program_dir() {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec)
        return fs::current_path();
    return exe.parent_path();
}

fs::path default_config_path() {
    return program_dir() / "config.json";
}

boost::system::result<std::string, refused> write_document(const json& doc, std::size_t max_bytes) {
    std::string out;
    write_limits limits{max_bytes, {}};
    if (!write_value(out, doc, 0, limits) || !check_room(out, limits))
        return refused{std::move(limits.refusal)};
    return {boost::system::in_place_value, std::move(out)};
}

std::string dump_document(const json& doc, std::size_t max_bytes) {
    auto text = write_document(doc, max_bytes);
    if (!text)
        throw document_refused(text.error().reason);
    return std::move(*text);
}

json deep_merge(const json& base, const json& override_doc) {
    json result = base;
    for (const auto& [k, v] : override_doc.items()) {
        auto it = result.find(k);
        if (v.is_object() && it != result.end() && it->is_object())
            *it = deep_merge(*it, v);
        else
            result[k] = v;
    }
    return result;
}

void set_in(json& doc, std::string_view dotted, json value) {
    if (!doc.is_object())
        doc = json::object();
    const auto steps = split_path(dotted);
    json* cur = &doc;
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        json& member = (*cur)[std::string(steps[i])];
        if (!member.is_object())
            member = json::object();
        cur = &member;
    }
    (*cur)[std::string(steps.back())] = std::move(value);
}

std::optional<json> get_path(std::string_view dotted, const json& cfg) {
    const json* cur = &cfg;
    for (auto step : split_path(dotted)) {
        if (!cur->is_object())
            return std::nullopt;
        auto it = cur->find(std::string(step));
        if (it == cur->end())
            return std::nullopt;
        cur = &*it;
    }
    if (cur->is_null())
        return std::nullopt;
    return *cur;
}

void replace_with_retry(const fs::path& src, const fs::path& dst) {
    platform::rename_into_place(src, dst);
}

// ---- store ----------------------------------------------------------------------------------

store::store(fs::path path, events::bus& bus, json defaults)
    : path_(std::move(path)), defaults_(std::move(defaults)), bus_(bus) {}

store::hold::hold(store& s) : s_(s), lk_(s.mu_) {}

store::hold::~hold() {
    // Published before the next writer may save: the events leave in revision order, and the
    // bus takes no lock of the store's.
    for (auto& e : pending_)
        s_.bus_.publish(std::move(e));
}

json store::hold::load() {
    return load_noting(nullptr);
}

json store::hold::load_noting(bool* usable) {
    auto got = read_through(s_.path_, s_.defaults_);
    if (got.state == stored_file::status::missing) {
        write(s_.defaults_);
        return s_.defaults_;
    }
    if (usable)
        *usable = got.state == stored_file::status::ok;
    return std::move(got.doc);
}

void store::hold::save(const json& cfg) {
    write(cfg);
}

json store::hold::set_path(std::string_view dotted, json value, const json& cfg) {
    json doc = cfg;
    set_in(doc, dotted, std::move(value));
    return write(doc);
}

json store::hold::write(const json& cfg, bool known_usable) {
    return write_text(dump_document(cfg, MAX_DOCUMENT_BYTES), known_usable);
}

json store::hold::write_text(const std::string& text, bool known_usable) {
    const fs::path& p = s_.path_;
    fs::path dir = p.parent_path();
    if (dir.empty())
        dir = ".";
    fs::create_directories(dir);

    // Owner read and write only: the file holds the relay's secret. A failure anywhere removes
    // the temporary file and leaves "config.json" as it was.
    platform::staged_file tmp(dir, platform::temp_name{".config.", ".json.tmp", 12},
                              platform::file_mode{0600, true});
    tmp.write(text);
    tmp.sync();
    // A file just read whole under this very hold needs no second look.
    if (!known_usable)
        keep_unusable_file(p);
    tmp.commit(p);

    json back = read_back(text, s_.defaults_);
    // The revision is taken under the lock, so events leave in revision order.
    json event = events::make(events::kind::config_changed);
    event["config"] = back;
    event["revision"] = s_.bus_.bump_config_revision();
    pending_.push_back(std::move(event));
    return back;
}

json store::load() {
    // A save replaces the file in one rename, so a read needs no lock; only a missing file,
    // which a load writes, is looked at again under it.
    auto got = read_through(path_, defaults_);
    if (got.state != stored_file::status::missing)
        return std::move(got.doc);
    return hold(*this).load();
}

std::optional<store::cached_doc> store::peek() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0)
        return std::nullopt;
    auto& cache = read_cache::get();
    std::lock_guard lk(cache.mu);
    const auto* e = cache.find(path_.native(), defaults_);
    if (!e || !e->usable || !trusted_for(*e, stamp_of(st)))
        return std::nullopt;
    return cached_doc{e->generation, e->merged};
}

void store::check_at_start() {
    auto log = log::get("qd.config");
    fs::path dir = path_.parent_path();
    if (dir.empty())
        dir = ".";
    std::vector<std::string> removed;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        static constexpr std::string_view head = ".config.", tail = ".json.tmp";
        if (name.size() <= head.size() + tail.size() || !name.starts_with(head) ||
            !name.ends_with(tail))
            continue;
        std::error_code kind_ec;
        if (fs::is_directory(it->symlink_status(kind_ec)) || kind_ec)
            continue;
        // Only a save makes these names, and no save of this process has begun yet.
        if (::unlink(it->path().c_str()) == 0)
            removed.push_back(name);
        else
            log->warn("cannot remove the stale temporary file {}: {}", it->path().string(),
                      std::strerror(errno));
    }
    if (!removed.empty()) {
        std::string names;
        for (std::size_t i = 0; i < removed.size() && i < 5; ++i)
            names += (i == 0 ? "" : ", ") + removed[i];
        if (removed.size() > 5)
            names += ", ...";
        log->info("removed {} temporary file(s) an interrupted save left in {}: {}", removed.size(),
                  dir.string(), names);
    }
    const auto stored = read_stored(path_);
    if (stored.state == stored_file::status::unusable)
        log->warn("{} is not usable ({}): the service runs on the default configuration, and the "
                  "first save keeps that file beside the new one",
                  path_.string(), stored.reason);
}

void store::save(const json& cfg) {
    hold(*this).save(cfg);
}

std::optional<json> store::get_path(std::string_view dotted) {
    // One value needs no copy of the whole document when the cache still holds it.
    if (auto cached = peek())
        return config::get_path(dotted, *cached->doc);
    return config::get_path(dotted, load());
}

json store::read() {
    return std::move(read_through(path_, defaults_).doc);
}

std::optional<json> store::read_path(std::string_view dotted) {
    return config::get_path(dotted, read());
}

json store::set_path(std::string_view dotted, json value) {
    return update([&](json& doc) { set_in(doc, dotted, std::move(value)); }).after;
}

json store::set_path(std::string_view dotted, json value, const json& cfg) {
    return hold(*this).set_path(dotted, std::move(value), cfg);
}

store::change store::update(const std::function<void(json& doc)>& edit) {
    hold held(*this);
    change c;
    bool usable = false;
    c.before = held.load_noting(&usable);
    json doc = c.before;
    edit(doc);
    c.after = held.write(doc, usable);
    return c;
}

boost::system::result<store::change, refused>
store::checked_update(const std::function<void(json& doc)>& edit) {
    hold held(*this);
    change c;
    bool usable = false;
    c.before = held.load_noting(&usable);
    json doc = c.before;
    edit(doc);
    auto text = write_document(doc, MAX_DOCUMENT_BYTES);
    if (!text)
        return text.error();
    c.after = held.write_text(*text, usable);
    return c;
}

} // namespace qd::config
