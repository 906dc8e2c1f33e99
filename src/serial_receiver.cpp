#include "serial_receiver.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "serial_protocol.hpp"
#include "util/values.hpp"

namespace qd::serial_receiver {

namespace asio = boost::asio;
namespace proto = serial_protocol;
using platform::serial_port::port;
using platform::serial_port::port_ptr;

const std::vector<std::string>& valid_moods() {
    return config::mood_keys();
}

std::string known_mood_or_default(const json& mood) {
    if (mood.is_string()) {
        const auto& m = mood.get_ref<const std::string&>();
        const auto& moods = valid_moods();
        if (std::find(moods.begin(), moods.end(), m) != moods.end())
            return m;
    }
    return DEFAULT_MOOD;
}

json initial_state() {
    return json{{"connected", false},
                {"port", ""},
                {"bt", 0},
                {"avrcp", 0},
                {"ble", 0},
                {"auth", 0},
                {"stream", "idle"},
                {"seq", 0},
                {"session", ""},
                {"active", false},
                {"player_yielding", true},
                {"lyric", ""},
                {"title", ""},
                {"mood", DEFAULT_MOOD}};
}

json make_log_entry(std::string_view dir, std::string_view text) {
    json e = json::object();
    e["ts"] = events::now_epoch();
    e["dir"] = dir;
    e["text"] = text;
    return e;
}

void log_ring::push(json entry) {
    if (entries_.size() >= LOG_BUFFER_SIZE)
        entries_.pop_front();
    entries_.push_back(std::move(entry));
}

json log_ring::to_json() const {
    json out = json::array();
    for (const auto& e : entries_)
        out.push_back(e);
    return out;
}

receiver::receiver(app::context ctx, options o) : ctx_(ctx), opt_(std::move(o)) {}

receiver::~receiver() {
    stop();
    // A reader that outlived the bounded wait of stop() still uses this object: wait for it.
    if (thread_.joinable())
        thread_.join();
}

// ---- state, log and publishing ----------------------------------------------------------------

json receiver::get_state() const {
    std::lock_guard lk(mu_);
    return state_;
}

json receiver::get_logs() const {
    std::lock_guard lk(mu_);
    return logs_.to_json();
}

void receiver::publish_locked(json event) {
    // Once started, every event goes through the loop, from the loop's own thread too: the bus
    // then sees it on a later turn, in the order of these calls.
    if (to_loop_)
        asio::post(ctx_.loop, [bus = &ctx_.bus, e = std::move(event)]() mutable {
            bus->publish(std::move(e));
        });
    else
        ctx_.bus.publish(std::move(event));
}

void receiver::log(std::string_view dir, std::string_view text) {
    json entry = make_log_entry(dir, text);
    json event = events::make(events::kind::receiver_log);
    event["entry"] = entry;
    std::lock_guard lk(mu_);
    logs_.push(std::move(entry));
    publish_locked(std::move(event));
}

void receiver::publish_state(bool force) {
    std::lock_guard lk(mu_);
    json key = state_;
    key.erase("seq");
    if (!force && key == last_published_)
        return;
    last_published_ = std::move(key);
    json event = events::make(events::kind::receiver);
    event["state"] = state_;
    publish_locked(std::move(event));
}

bool receiver::manual_active() const {
    try {
        return ctx_.screen.manual != nullptr && ctx_.screen.manual->active();
    } catch (const std::exception&) {
        return false;
    }
}

void receiver::relay_evaluate() {
    try {
        if (ctx_.screen.relay)
            ctx_.screen.relay->evaluate();
    } catch (const std::exception&) {
        // The relay decides again at its next evaluation.
    }
}

std::optional<json> receiver::read_cfg(std::string_view dotted) {
    try {
        // Read without saving: this runs on the reader thread too, which must never write the
        // configuration file.
        return ctx_.config.read_path(dotted);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- line protocol ------------------------------------------------------------------------------

void receiver::handle_line(std::string_view line) {
    proto::frame f = proto::parse_frame(line);
    if (f.kind == proto::frame_kind::ignored)
        return;
    log("rx", f.line);
    if (f.kind == proto::frame_kind::text)
        return;
    last_frame_at_ = now();

    bool handshake = false;
    if (port_open()) {
        std::lock_guard lk(mu_);
        if (!state_["connected"].get<bool>()) {
            state_["connected"] = true;
            handshake = true;
        }
    }
    if (handshake) {
        log("sys", "接收器握手成功（" + util::first_chars(f.line, 48) + "）");
        publish_state();
    }

    switch (f.kind) {
    case proto::frame_kind::pong:
        return;
    case proto::frame_kind::lyric:
        handle_lyric(f.body);
        break;
    case proto::frame_kind::event:
        handle_event(f.body, f.param);
        break;
    case proto::frame_kind::status:
        handle_status(f.body);
        break;
    default:
        break;
    }
    evaluate();
}

void receiver::handle_lyric(std::string_view raw) {
    const std::string text = util::trim(raw);
    if (text.empty())
        return;
    const double t = now();
    if (text == last_lyric_ && t - last_lyric_at_ < opt_.dedupe_window_s)
        return;
    last_lyric_ = text;
    last_lyric_at_ = t;

    if (expect_title_) {
        expect_title_ = false;
        if (auto title = proto::split_title(text)) {
            {
                std::lock_guard lk(mu_);
                state_["title"] = title->title;
                if (title->artist)
                    state_["artist"] = *title->artist;
            }
            publish_state();
            return;
        }
    }

    if (manual_active()) {
        json event = events::make(events::kind::receiver_pending);
        std::lock_guard lk(mu_);
        event["state"] = json{{"lyric", text}, {"title", state_.value("title", "")}};
        publish_locked(std::move(event));
        return;
    }
    bool active;
    {
        std::lock_guard lk(mu_);
        state_["lyric"] = text;
        active = state_["active"].get<bool>();
    }
    if (active)
        publish_state();
}

void receiver::handle_event(const std::string& name, const std::string& /*param*/) {
    const auto row = proto::event_effect(name);
    if (row) {
        std::lock_guard lk(mu_);
        if (row->stream)
            state_["stream"] = *row->stream;
        const std::pair<const char*, const std::optional<int>*> flags[] = {
            {"bt", &row->bt}, {"avrcp", &row->avrcp}, {"ble", &row->ble}, {"auth", &row->auth}};
        for (const auto& [field, value] : flags)
            if (*value)
                state_[field] = **value;
    }
    if (name == "STREAM_START") {
        expect_title_ = true;
        {
            std::lock_guard lk(mu_);
            state_["lyric"] = "";
            state_["title"] = "";
        }
        maybe_auto_session();
    } else if (name == "STREAM_RESUME") {
        maybe_auto_session();
    } else if (name == "STREAM_STOP") {
        end_auto_session("音频流停止，自动会话结束");
    }
    if (row)
        publish_state();
}

void receiver::handle_status(std::string_view payload) {
    const auto report = proto::parse_status(payload);
    if (!report)
        return;
    bool play_begins = false, stop_begins = false;
    {
        std::lock_guard lk(mu_);
        const std::pair<const char*, const std::optional<std::int64_t>*> ints[] = {
            {"bt", &report->bt},
            {"avrcp", &report->avrcp},
            {"ble", &report->ble},
            {"auth", &report->auth},
            {"seq", &report->seq}};
        for (const auto& [field, value] : ints)
            if (*value)
                state_[field] = **value;
        if (report->stream) {
            const json& stored = state_["stream"];
            play_begins = *report->stream == "play" && stored != "play";
            stop_begins = *report->stream == "stop" && stored != "stop";
            state_["stream"] = *report->stream;
        }
    }
    if (play_begins)
        maybe_auto_session();
    else if (stop_begins)
        end_auto_session("STATUS 显示音频流停止，自动会话结束");
    publish_state();
}

void receiver::end_auto_session(std::string_view why) {
    {
        std::lock_guard lk(mu_);
        if (state_["session"] != "auto")
            return;
    }
    log("sys", why);
    {
        std::lock_guard lk(mu_);
        if (state_["session"] == "auto")
            state_["session"] = "";
    }
    evaluate();
}

// ---- sessions and screen ownership ------------------------------------------------------------

void receiver::evaluate() {
    const bool yielding = ctx_.play_state.is_yielding();
    std::function<bool()> peer_test;
    {
        std::lock_guard lk(mu_);
        peer_test = yield_to_peer_;
    }
    const bool peer = peer_test && peer_test();
    bool changed = false, should = false;
    {
        std::lock_guard lk(mu_);
        state_["player_yielding"] = yielding;
        should = state_["session"] != "" && yielding && !manual_active() && !peer;
        changed = should != state_["active"].get<bool>();
        if (changed)
            state_["active"] = should;
    }
    if (!changed)
        return;
    log("sys", should ? "接收器开始投屏" : "接收器让出大屏");
    publish_state();
    relay_evaluate();
}

void receiver::maybe_auto_session() {
    const auto setting = read_cfg("receiver.auto_activate");
    if (!setting || !util::is_set(*setting))
        return;
    if (manual_active()) {
        log("sys", "检测到播放，但手动歌词优先，未建立自动会话");
        return;
    }
    bool opened = false;
    {
        std::lock_guard lk(mu_);
        if (state_["session"] == "") {
            state_["session"] = "auto";
            opened = true;
        }
    }
    if (opened)
        log("sys", "自动模式：检测到播放，建立接收器会话");
    evaluate();
}

json receiver::activate() {
    if (manual_active())
        throw session_refused();
    {
        std::lock_guard lk(mu_);
        state_["session"] = "manual";
    }
    log("sys", "手动激活接收器会话");
    evaluate();
    publish_state();
    return get_state();
}

json receiver::deactivate() {
    {
        std::lock_guard lk(mu_);
        state_["session"] = "";
        state_["active"] = false;
        state_["lyric"] = "";
    }
    log("sys", "接收器会话已停用");
    publish_state();
    relay_evaluate();
    return get_state();
}

json receiver::set_mood(const json& mood) {
    {
        std::lock_guard lk(mu_);
        state_["mood"] = known_mood_or_default(mood);
    }
    publish_state();
    return get_state();
}

// ---- configuration and lifecycle --------------------------------------------------------------

json receiver::list_devices() const {
    json out = json::array();
    for (auto& p : platform::serial_port::list_ports(opt_.sysfs_root))
        out.push_back(json{{"device", std::move(p.device)},
                           {"description", std::move(p.description)},
                           {"hwid", std::move(p.hwid)}});
    return out;
}

void receiver::configure(const json& cfg) {
    static const json empty = json::object();
    auto section = [&](const char* name) -> const json& {
        if (!cfg.is_object())
            return empty;
        auto it = cfg.find(name);
        return it != cfg.end() && it->is_object() ? *it : empty;
    };
    const json& rec = section("receiver");
    const json& mood = section("mood");
    auto member = [](const json& obj, const char* key) -> const json* {
        auto it = obj.find(key);
        return it == obj.end() ? nullptr : &*it;
    };

    const json* enabled = member(rec, "enabled");
    const json* port_value = member(rec, "port");
    std::string port_text = "auto";
    if (port_value && util::is_set(*port_value))
        port_text = port_value->is_string() ? port_value->get<std::string>()
                                            : util::plain_text(*port_value);
    // A rate that no Linux line takes is unusable, like a missing one.
    std::int64_t baud = util::lenient_int(member(rec, "baudrate"), DEFAULT_BAUDRATE);
    if (baud <= 0 || baud > platform::serial_port::MAX_BAUDRATE)
        baud = DEFAULT_BAUDRATE;
    const json* selection = member(mood, "selection");

    std::lock_guard lk(mu_);
    enabled_ = enabled ? util::is_set(*enabled) : true;
    configured_port_ = std::move(port_text);
    configured_baud_ = baud;
    state_["mood"] = known_mood_or_default(selection ? *selection : json());
}

void receiver::start() {
    {
        std::lock_guard lk(mu_);
        to_loop_ = true;
    }
    ctx_.play_state.register_listener([this] { evaluate(); });
    std::lock_guard tl(thread_mu_);
    if (thread_running_)
        return;
    if (thread_.joinable())
        thread_.join();
    stop_flag_ = false;
    thread_running_ = true;
    thread_ = std::thread([this] { reader_loop(); });
}

void receiver::stop() {
    {
        std::lock_guard tl(thread_mu_);
        stop_flag_ = true;
    }
    thread_cv_.notify_all();
    port_ptr open;
    {
        std::lock_guard pl(port_mu_);
        open = serial_port_;
    }
    if (open)
        open->close();
    {
        std::unique_lock tl(thread_mu_);
        const bool ended = thread_cv_.wait_for(tl, std::chrono::duration<double>(opt_.stop_wait_s),
                                               [&] { return !thread_running_; });
        if (ended && thread_.joinable()) {
            tl.unlock();
            thread_.join();
        }
    }
    std::lock_guard lk(mu_);
    to_loop_ = false;
}

json receiver::request_disconnect() {
    port_ptr open;
    {
        std::lock_guard pl(port_mu_);
        open = serial_port_;
    }
    if (open)
        open->close();
    log("sys", "用户请求断开连接");
    return get_state();
}

void receiver::set_yield_to_peer(std::function<bool()> peer) {
    std::lock_guard lk(mu_);
    yield_to_peer_ = std::move(peer);
}

// ---- reader thread ------------------------------------------------------------------------------

bool receiver::stopping() const {
    std::lock_guard tl(thread_mu_);
    return stop_flag_;
}

bool receiver::enabled() const {
    std::lock_guard lk(mu_);
    return enabled_;
}

bool receiver::pause(double seconds) {
    std::unique_lock tl(thread_mu_);
    return thread_cv_.wait_for(tl, std::chrono::duration<double>(seconds),
                               [&] { return stop_flag_; });
}

bool receiver::port_open() const {
    std::lock_guard pl(port_mu_);
    return serial_port_ != nullptr;
}

void receiver::reader_loop() {
    pthread_setname_np(pthread_self(), "receiver-serial");
    while (!stopping()) {
        try {
            reader_pass();
        } catch (const std::exception& e) {
            // An unexpected fault ends this attempt, not the reader: the port was released
            // already, and the next attempt follows the usual pause.
            qd::log::get("qd.receiver")->error("Exception in thread receiver-serial: {}", e.what());
            pause(opt_.reconnect_delay_s);
        }
    }
    {
        std::lock_guard tl(thread_mu_);
        thread_running_ = false;
    }
    thread_cv_.notify_all();
}

void receiver::reader_pass() {
    if (!enabled()) {
        pause(opt_.reconnect_delay_s);
        return;
    }
    const auto chosen = pick_port();
    if (!chosen) {
        pause(opt_.reconnect_delay_s);
        return;
    }
    std::int64_t baud;
    {
        std::lock_guard lk(mu_);
        baud = configured_baud_;
    }
    auto opened = port::open(chosen->path, baud);
    if (!opened.handle) {
        log("sys", "打开 " + chosen->path + " 失败: " + opened.error);
        // In the automatic choice a port that cannot be opened waits its turn too, so that the
        // next candidate is tried.
        if (chosen->automatic)
            port_cooldown_[chosen->path] = now();
        pause(opt_.reconnect_delay_s);
        return;
    }
    serve_port(chosen->path, opened.handle, baud);
    if (!stopping() && enabled())
        pause(opt_.reconnect_delay_s);
}

std::optional<receiver::pick> receiver::pick_port() {
    std::string configured;
    {
        std::lock_guard lk(mu_);
        configured = configured_port_;
    }
    if (!configured.empty() && configured != "auto")
        return pick{configured, false};
    const json devices = list_devices();
    const double t = now();
    std::vector<const json*> candidates;
    for (const auto& d : devices) {
        auto stamp = port_cooldown_.find(d["device"].get<std::string>());
        if (stamp == port_cooldown_.end() || t - stamp->second > opt_.port_retry_s)
            candidates.push_back(&d);
    }
    if (candidates.empty())
        return std::nullopt;
    for (const json* d : candidates) {
        const std::string text =
            util::lower((*d)["description"].get<std::string>() + " " +
                        (*d)["hwid"].get<std::string>() + " " + (*d)["device"].get<std::string>());
        for (auto keyword : PORT_KEYWORDS)
            if (text.find(keyword) != std::string::npos)
                return pick{(*d)["device"].get<std::string>(), true};
    }
    const std::string first = (*candidates.front())["device"].get<std::string>();
    if (first.empty())
        return std::nullopt;
    return pick{first, true};
}

void receiver::send(std::string_view command) {
    port_ptr open;
    {
        std::lock_guard pl(port_mu_);
        open = serial_port_;
    }
    if (!open)
        return;
    const std::string error = open->write(proto::command_bytes(command));
    if (error.empty())
        log("tx", command);
    else
        log("sys", "发送失败: " + error);
}

void receiver::serve_port(const std::string& path, const port_ptr& handle, std::int64_t baud) {
    {
        std::lock_guard pl(port_mu_);
        serial_port_ = handle;
    }
    // A stop that came while the port was being opened closes it now.
    if (stopping())
        handle->close();
    last_frame_at_ = now();
    {
        std::lock_guard lk(mu_);
        state_["connected"] = false;
        state_["port"] = path;
    }
    try {
        log("sys", "已打开 " + path + " @" + std::to_string(baud) + "，等待接收器应答…");
        publish_state();
        send("PING");
        proto::line_splitter lines;
        std::optional<double> last_status;
        const auto read_timeout =
            std::chrono::milliseconds(static_cast<std::int64_t>(opt_.read_timeout_s * 1000.0));
        while (!stopping() && enabled()) {
            const auto got = handle->read(READ_SIZE, read_timeout);
            if (!got.ok()) {
                log("sys", "读取错误: " + got.error);
                break;
            }
            if (!got.bytes.empty()) {
                const auto cut = lines.feed(got.bytes);
                auto drop = cut.dropped.begin();
                for (std::size_t i = 0; i <= cut.lines.size(); ++i) {
                    for (; drop != cut.dropped.end() && *drop == i; ++drop)
                        log("sys",
                            fmt::format("丢弃超长行（超过 {} 字节）", proto::MAX_LINE_BYTES));
                    if (i < cut.lines.size())
                        handle_line(cut.lines[i]);
                }
            }
            const double t = now();
            if (!last_status || t - *last_status >= opt_.status_interval_s) {
                last_status = t;
                send("STATUS");
                evaluate();
            }
            bool connected;
            {
                std::lock_guard lk(mu_);
                connected = state_["connected"].get<bool>();
            }
            const double limit = connected ? opt_.link_timeout_s : opt_.handshake_timeout_s;
            if (t - last_frame_at_ > limit) {
                log("sys", connected
                               ? fmt::format("超过 {:.0f}s 无帧，判定断开", opt_.link_timeout_s)
                               : std::string("无 $ 帧，判定非接收器，释放端口"));
                break;
            }
        }
    } catch (...) {
        release_port(path, handle);
        throw;
    }
    release_port(path, handle);
}

void receiver::release_port(const std::string& path, const port_ptr& handle) {
    handle->close();
    {
        std::lock_guard pl(port_mu_);
        serial_port_.reset();
    }
    bool was_connected;
    {
        std::lock_guard lk(mu_);
        was_connected = state_["connected"].get<bool>();
        state_["connected"] = false;
        for (const char* flag : {"bt", "avrcp", "ble", "auth"})
            state_[flag] = 0;
        state_["stream"] = "idle";
        if (state_["session"] == "auto")
            state_["session"] = "";
    }
    if (was_connected) {
        log("sys", "串口已断开");
        evaluate();
        publish_state(true);
    } else {
        port_cooldown_[path] = now();
    }
}

} // namespace qd::serial_receiver
