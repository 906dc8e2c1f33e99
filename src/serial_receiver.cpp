/*
 * Keeps a serial lyric receiver connected and turns what it sends into a state record, a log and
 * published events. The reader task picks a port, opens it on a worker, serves it until the link
 * ends, pauses and begins again. Each line read goes through handle_line to the handler for its
 * kind, which changes state_ and may begin or end a session. A session is only a claim to the
 * screen: evaluate() asks the shared screen object to decide, and take_verdict records the
 * decision. The public methods and the reader task share state_, while the worker closures touch
 * only values they captured. start() launches the reader unless one is running, and stop() cancels
 * it.
 */
#include <serial_receiver.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <log.hpp>
#include <serial_protocol.hpp>
#include <util/values.hpp>

namespace qd::serial_receiver {

namespace asio = boost::asio;
namespace proto = serial_protocol;
using boost::system::error_code;

namespace {

std::chrono::steady_clock::duration seconds_of(double s) {
    // The clock counts whole ticks, so the conversion from a fractional value has to be explicit;
    // 0.25 becomes 250 ms, and any part of a tick is cut off.
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(s));
}

// The words a failed read or write of the port is logged with.
std::string port_error_text(const error_code& ec) {
    // An unplugged serial line typically polls as readable and then yields zero bytes, which Asio
    // reports as eof.
    if (ec == asio::error::eof)
        return "device reports readiness to read but returned no data (device disconnected?)";
    // A read that is waiting when request_disconnect() closes the port ends with the first code;
    // an operation begun on a closed port gets the second.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        return "port is closed";
    return ec.message();
}

} // namespace

std::string_view text_of(refusal r) {
    switch (r) {
    case refusal::manual_lyrics_active:
        return MANUAL_LYRICS_ACTIVE;
    case refusal::bluetooth_unavailable:
        return BLUETOOTH_UNSUPPORTED;
    }
    // Reached only by a value without a case above, so a new refusal has no text until it gets its
    // own case.
    return "";
}

const std::vector<std::string>& valid_moods() {
    return config::mood_keys();
}

std::string known_mood_or_default(const json& mood) {
    // Tested first because get_ref throws when the value holds another type.
    if (mood.is_string()) {
        const auto& m = mood.get_ref<const std::string&>();
        const auto& moods = valid_moods();
        if (std::find(moods.begin(), moods.end(), m) != moods.end())
            return m;
    }
    return DEFAULT_MOOD;
}

json initial_state() {
    // "session" is "", "auto" or "manual". "artist" has no entry here: handle_lyric adds it once a
    // title line names one.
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
    // Within this receiver "dir" is "rx" for received lines, "tx" for sent commands and "sys" for
    // its own remarks.
    json e = json::object();
    e["ts"] = events::now_epoch();
    e["dir"] = dir;
    e["text"] = text;
    return e;
}

void log_ring::push(json entry) {
    // The oldest entry leaves before the new one enters, so the ring never holds more than
    // LOG_BUFFER_SIZE entries.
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

// pick_port reads these three keys as strings, so they must keep their names and type.
json list_devices(const std::filesystem::path& sysfs_root) {
    json out = json::array();
    for (auto& p : platform::serial_port::list_ports(sysfs_root))
        out.push_back(json{{"device", std::move(p.device)},
                           {"description", std::move(p.description)},
                           {"hwid", std::move(p.hwid)}});
    return out;
}

receiver::receiver(app::context ctx, options o) : ctx_(ctx), opt_(std::move(o)) {
    ctx_.screen.join(app::seat::serial, *this);
}

receiver::~receiver() {
    ctx_.screen.leave(app::seat::serial, *this);
    // This only requests the end of the task; stop() is the form that also waits for it.
    task_.cancel();
}

// ---- state, log and publishing ----------------------------------------------------------------

json receiver::get_state() const {
    return state_;
}

json receiver::get_logs() const {
    return logs_.to_json();
}

void receiver::publish(json event) {
    ctx_.bus.publish(std::move(event));
}

void receiver::log(std::string_view dir, std::string_view text) {
    json entry = make_log_entry(dir, text);
    json event = events::make(events::kind::receiver_log);
    // Copied here, before the entry is moved into the ring on the next line.
    event["entry"] = entry;
    logs_.push(std::move(entry));
    publish(std::move(event));
}

void receiver::publish_state(bool force) {
    // The comparison leaves out "seq", so a status report in which only the counter moved
    // publishes nothing. The event itself still carries the current "seq".
    json key = state_;
    key.erase("seq");
    if (!force && key == last_published_)
        return;
    // A forced publication is remembered as well, so an unforced call right after it stays quiet.
    last_published_ = std::move(key);
    json event = events::make(events::kind::receiver);
    event["state"] = state_;
    publish(std::move(event));
}

bool receiver::manual_active() const {
    return ctx_.screen.manual_active();
}

std::optional<json> receiver::read_cfg(std::string_view dotted) {
    try {
        // Read without saving: a missing file is the defaults, and the receiver never writes it.
        auto value = ctx_.config.read_path(dotted);
        // A success rearms the warning, so the next run of failures is logged again.
        cfg_read_failed_ = false;
        return value;
    } catch (const std::exception& e) {
        // Counted as absent; said once per run of failures, since every line may read it.
        if (!std::exchange(cfg_read_failed_, true))
            qd::log::get("qd.receiver")
                ->warn("Reading {} from the configuration failed: {}", dotted, e.what());
        return std::nullopt;
    }
}

// ---- line protocol ------------------------------------------------------------------------------

void receiver::handle_line(std::string_view line) {
    proto::frame f = proto::parse_frame(line);
    if (f.kind == proto::frame_kind::ignored)
        return;
    // Plain text is logged too, so what a device that does not speak the protocol sends can be
    // seen.
    log("rx", f.line);
    if (f.kind == proto::frame_kind::text)
        return;
    // Only lines beginning with "$" get this far. A device that chatters in plain text therefore
    // still runs into the handshake time-out in talk().
    last_frame_at_ = now();

    // Any "$" line completes the handshake, not just the answer to PING. The state is published
    // before the line's own handler runs.
    if (port_open_ && !state_["connected"].get<bool>()) {
        state_["connected"] = true;
        log("sys", "接收器握手成功（" + util::first_chars(f.line, 48) + "）");
        publish_state();
    }

    switch (f.kind) {
    case proto::frame_kind::pong:
        // A pong only proves the link is alive, which has been noted by now; there is nothing to
        // evaluate.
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
    // The window runs from the last accepted copy, because a dropped one does not renew the time.
    // With a window of 2 s and copies at 0, 1.5 and 2.5 s, the second is dropped and the third
    // accepted.
    if (text == last_lyric_ && t - last_lyric_at_ < opt_.dedupe_window_s)
        return;
    last_lyric_ = text;
    last_lyric_at_ = t;

    if (expect_title_) {
        // Used up by the first line after STREAM_START even when it does not split; such a line
        // goes on below as an ordinary lyric.
        expect_title_ = false;
        if (auto title = proto::split_title(text)) {
            state_["title"] = title->title;
            if (title->artist)
                state_["artist"] = *title->artist;
            publish_state();
            return;
        }
    }

    // While manual lyrics are active the line is only announced as pending, and the stored lyric
    // stays as it was.
    if (manual_active()) {
        json event = events::make(events::kind::receiver_pending);
        event["state"] = json{{"lyric", text}, {"title", state_.value("title", "")}};
        publish(std::move(event));
        return;
    }
    // Stored even when the receiver is not on screen, so that the state published by take_verdict
    // on gaining it already has the current line.
    state_["lyric"] = text;
    if (state_["active"].get<bool>())
        publish_state();
}

void receiver::handle_event(const std::string& name, const std::string& /*param*/) {
    const auto row = proto::event_effect(name);
    if (row) {
        // The table's effects are stored before the session steps below, so whatever evaluate()
        // sets off sees the new stream value.
        if (row->stream)
            state_["stream"] = *row->stream;
        const std::pair<const char*, const std::optional<int>*> flags[] = {
            {"bt", &row->bt}, {"avrcp", &row->avrcp}, {"ble", &row->ble}, {"auth", &row->auth}};
        // The test asks whether the row has a value, not whether it is nonzero: BT_DISCONNECT has
        // to write its zeros to "bt" and "avrcp".
        for (const auto& [field, value] : flags)
            if (*value)
                state_[field] = **value;
    }
    // A start clears the old lyric and title and makes the next lyric line a title candidate. A
    // resume keeps both, since no new title is awaited.
    if (name == "STREAM_START") {
        expect_title_ = true;
        state_["lyric"] = "";
        state_["title"] = "";
        maybe_auto_session();
    } else if (name == "STREAM_RESUME") {
        maybe_auto_session();
    } else if (name == "STREAM_STOP") {
        end_auto_session("音频流停止，自动会话结束");
    }
    // Steps above may have published already; publish_state drops this call when nothing has
    // changed since.
    if (row)
        publish_state();
}

void receiver::handle_status(std::string_view payload) {
    const auto report = proto::parse_status(payload);
    if (!report)
        return;
    // Reports repeat the stream value, so only a change counts: "idle" to "play" begins a session,
    // "play" to "play" does not. Hence a session ended by deactivate() is not revived by the next
    // report of the same playback.
    bool play_begins = false, stop_begins = false;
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
        // A reference into state_, so both comparisons must be made before the assignment below
        // overwrites it.
        const json& stored = state_["stream"];
        play_begins = *report->stream == "play" && stored != "play";
        stop_begins = *report->stream == "stop" && stored != "stop";
        state_["stream"] = *report->stream;
    }
    if (play_begins)
        maybe_auto_session();
    else if (stop_begins)
        end_auto_session("STATUS 显示音频流停止，自动会话结束");
    publish_state();
}

void receiver::end_auto_session(std::string_view why) {
    // A manual session outlasts the end of the stream; only an automatic one ends with it.
    if (state_["session"] != "auto")
        return;
    log("sys", why);
    // Cleared before evaluate(), because claims_screen() answers from this field.
    state_["session"] = "";
    evaluate();
}

// ---- sessions and the screen ------------------------------------------------------------------

void receiver::evaluate() {
    ctx_.screen.evaluate();
}

bool receiver::claims_screen() const {
    // Both kinds of session claim the screen alike; they differ only in what ends them.
    return state_["session"] != "";
}

void receiver::take_verdict(bool owns, bool player_yields) {
    // Stored ahead of the early return, so it is kept even when ownership stays the same. It then
    // goes out with the next state published.
    state_["player_yielding"] = player_yields;
    // A repeated verdict changes nothing, so frequent calls of evaluate() do not fill the log.
    if (owns == state_["active"].get<bool>())
        return;
    state_["active"] = owns;
    log("sys", owns ? "接收器开始投屏" : "接收器让出大屏");
    publish_state();
}

void receiver::maybe_auto_session() {
    const auto setting = read_cfg("receiver.auto_activate");
    // A setting that is missing or cannot be read counts as off.
    if (!setting || !util::is_set(*setting))
        return;
    if (manual_active()) {
        log("sys", "检测到播放，但手动歌词优先，未建立自动会话");
        return;
    }
    // A manual session keeps its kind; turning it into an automatic one would let the next stream
    // stop end it.
    if (state_["session"] == "") {
        state_["session"] = "auto";
        log("sys", "自动模式：检测到播放，建立接收器会话");
    }
    evaluate();
}

outcome receiver::activate() {
    if (manual_active())
        return refused(refusal::manual_lyrics_active);
    // Replaces an automatic session as well, which from then on survives stream stops and the loss
    // of the port.
    state_["session"] = "manual";
    log("sys", "手动激活接收器会话");
    evaluate();
    // Needed when the verdict was already "active": take_verdict then publishes nothing, though
    // "session" may have changed.
    publish_state();
    return done(get_state());
}

void receiver::end_session() {
    state_["session"] = "";
    // Cleared directly, so a later verdict of "not active" finds no change and adds no second log
    // line. The title is kept.
    state_["active"] = false;
    state_["lyric"] = "";
    log("sys", "接收器会话已停用");
    publish_state();
}

json receiver::deactivate() {
    end_session();
    evaluate();
    return get_state();
}

json receiver::set_mood(const json& mood) {
    // Changes the record only; the next configure() sets the mood again from the configuration.
    state_["mood"] = known_mood_or_default(mood);
    publish_state();
    return get_state();
}

// ---- configuration and lifecycle --------------------------------------------------------------

json receiver::list_devices() const {
    // Qualified because the plain name would find this member function instead of the free one.
    return serial_receiver::list_devices(opt_.sysfs_root);
}

void receiver::configure(const json& cfg) {
    // Static because the lambda below returns references, which must stay valid after it returns.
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
    // Stands for the automatic choice in pick_port. A set value that is no string, such as a
    // number, is taken as its text.
    std::string port_text = "auto";
    if (port_value && util::is_set(*port_value))
        port_text = port_value->is_string() ? port_value->get<std::string>()
                                            : util::plain_text(*port_value);
    // A rate that no Linux line takes is unusable, like a missing one.
    std::int64_t baud = util::lenient_int(member(rec, "baudrate"), DEFAULT_BAUDRATE);
    if (baud <= 0 || baud > platform::serial_port::MAX_BAUDRATE)
        baud = DEFAULT_BAUDRATE;
    const json* selection = member(mood, "selection");

    // An absent key means enabled. Switching off ends a running talk() at its next pass, while a
    // new port or rate waits for the next attempt. Nothing is published here.
    enabled_ = enabled ? util::is_set(*enabled) : true;
    configured_port_ = std::move(port_text);
    configured_baud_ = baud;
    state_["mood"] = known_mood_or_default(selection ? *selection : json());
}

void receiver::start() {
    ctx_.screen.follow_play_state();
    // A reader still running is kept, so two never compete for the port; a finished one is
    // replaced.
    if (task_ && !task_.done())
        return;
    task_ = ctx_.tasks.spawn(read_ports());
}

asio::awaitable<void> receiver::stop() {
    if (!task_ || task_.done())
        co_return;
    // Cancelling only asks: the reader still has to unwind through serve_port, which releases the
    // port. The wait for that is bounded by stop_wait_s.
    task_.cancel();
    co_await async::wait_at_most(task_.wait(), seconds_of(opt_.stop_wait_s));
}

json receiver::request_disconnect() {
    // Only the descriptor is closed here. The waiting read then fails, talk() returns and
    // release_port updates the record, so the state returned below can still say connected. The
    // reader keeps running and tries again after its usual pause.
    if (port_ && port_->is_open()) {
        error_code ignored;
        port_->close(ignored);
    }
    log("sys", "用户请求断开连接");
    return get_state();
}

// ---- the reader task ----------------------------------------------------------------------------

asio::awaitable<void> receiver::pause(double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(seconds_of(seconds));
    // Throws when the task is cancelled, so a stop cuts the pause short.
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> receiver::read_ports() {
    while (true) {
        auto ended = co_await async::capture(attempt());
        // Cancellation has to leave the loop; swallowed here, it would merely start another
        // attempt and stop() would have no effect.
        if (ended.failure.cancelled())
            ended.failure.rethrow();
        if (ended.failure) {
            // An unexpected fault ends this attempt, not the reader: the port was released
            // already, and the next attempt follows the usual pause.
            qd::log::get("qd.receiver")
                ->error("Exception in task receiver-serial: {}", ended.failure.what());
            // Only the failure path pauses here, because attempt() does its own waiting when it
            // ends normally.
            co_await pause(opt_.reconnect_delay_s);
        }
    }
}

asio::awaitable<void> receiver::attempt() {
    // While disabled, the reader idles in steps of the reconnect delay and so notices a later
    // configure() without a restart.
    if (!enabled_) {
        co_await pause(opt_.reconnect_delay_s);
        co_return;
    }
    const auto chosen = co_await pick_port();
    if (!chosen) {
        co_await pause(opt_.reconnect_delay_s);
        co_return;
    }
    // A copy, so the rate that is logged is the one the line was opened with, even if configure()
    // runs in the meantime.
    const std::int64_t baud = configured_baud_;
    // Opened on a worker (it reads /proc and sets the line up). A stop does not wait for it: a
    // line opened after the stop is closed with the value that holds it.
    auto opened = std::make_shared<platform::serial_port::opened_line>();
    std::function<void()> open = [opened, path = chosen->path, baud] {
        *opened = platform::serial_port::open_line(path, baud);
    };
    co_await async::run_in_background(ctx_.workers, std::move(open));
    if (!opened->fd) {
        log("sys", "打开 " + chosen->path + " 失败: " + opened->error);
        // In the automatic choice a port that cannot be opened waits its turn too, so that the
        // next candidate is tried.
        if (chosen->automatic)
            port_cooldown_[chosen->path] = now();
        co_await pause(opt_.reconnect_delay_s);
        co_return;
    }
    // release() hands over the raw descriptor; from here serve_port must see that it is closed.
    co_await serve_port(chosen->path, opened->fd.release(), baud);
    // When switched off meanwhile there is no pause here, since the next attempt begins with one.
    if (enabled_)
        co_await pause(opt_.reconnect_delay_s);
}

asio::awaitable<std::optional<receiver::pick>> receiver::pick_port() {
    // A port named in the configuration is used as it is: no listing, no keywords and no cooldown.
    if (!configured_port_.empty() && configured_port_ != "auto")
        co_return pick{configured_port_, false};
    // The listing reads sysfs on a worker; a stop does not wait for it.
    auto devices = std::make_shared<json>();
    // Named: GCC 12 destroys some temporaries of a co_await expression twice.
    std::function<void()> list = [devices, root = opt_.sysfs_root] {
        *devices = serial_receiver::list_devices(root);
    };
    co_await async::run_in_background(ctx_.workers, std::move(list));
    const double t = now();
    // The pointers lead into *devices, which the shared pointer keeps alive until this coroutine
    // returns.
    std::vector<const json*> candidates;
    for (const auto& d : *devices) {
        auto stamp = port_cooldown_.find(d["device"].get<std::string>());
        // A port that failed sits out for port_retry_s. With 60 s and a stamp of 100, it is a
        // candidate again once t is above 160.
        if (stamp == port_cooldown_.end() || t - stamp->second > opt_.port_retry_s)
            candidates.push_back(&d);
    }
    if (candidates.empty())
        co_return std::nullopt;
    // The first listed port matching any keyword wins, so the listing's order decides, not the
    // keywords'. The text is lowercased, so the keywords have to be lowercase to match.
    for (const json* d : candidates) {
        const std::string text =
            util::lower((*d)["description"].get<std::string>() + " " +
                        (*d)["hwid"].get<std::string>() + " " + (*d)["device"].get<std::string>());
        for (auto keyword : PORT_KEYWORDS)
            if (text.find(keyword) != std::string::npos)
                co_return pick{(*d)["device"].get<std::string>(), true};
    }
    // No keyword matched, so the first candidate is simply tried. If it never sends a "$" line,
    // release_port puts it on cooldown and another gets its turn.
    const std::string first = (*candidates.front())["device"].get<std::string>();
    if (first.empty())
        co_return std::nullopt;
    co_return pick{first, true};
}

asio::awaitable<void> receiver::serve_port(std::string path, int fd, std::int64_t baud) {
    port_.emplace(co_await asio::this_coro::executor);
    error_code waited;
    port_->assign(fd, waited);
    // After a failed assign the port object does not own the descriptor, so a separate owner
    // closes it.
    if (waited) {
        // Not a descriptor the loop can wait on: like a line that cannot be opened.
        platform::serial_port::owned_fd closing(fd);
        port_.reset();
        log("sys", "打开 " + path + " 失败: " + waited.message());
        co_return;
    }
    // Must be set before talk(), because handle_line reports a handshake only while it is true.
    port_open_ = true;
    // Starts the handshake period now; a time left from an earlier port could exceed the limit at
    // once.
    last_frame_at_ = now();
    state_["connected"] = false;
    state_["port"] = path;
    log("sys", "已打开 " + path + " @" + std::to_string(baud) + "，等待接收器应答…");
    publish_state();
    // However the talk ends (the link judged lost, a read failing, a stop, a fault), the port
    // is released before the reader goes on.
    auto ended = co_await async::capture(talk());
    // Comes before the rethrow, so a stop or a fault also leaves the record reset and the port
    // closed.
    release_port(path);
    if (ended.failure)
        ended.failure.rethrow();
}

asio::awaitable<void> receiver::talk() {
    using namespace asio::experimental::awaitable_operators;
    // Prompts the device to say something; the first pass below adds a STATUS, as last_status is
    // still empty.
    co_await send("PING");
    // Local to one connection, so half a line from an earlier one is never joined to new bytes.
    proto::line_splitter lines;
    std::optional<double> last_status;
    std::array<char, READ_SIZE> buffer;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (enabled_) {
        // A pass waits at most one read time-out for bytes, so that the status tick and the
        // silence checks keep their pace while the device says nothing.
        error_code read_error, timer_error;
        timer.expires_after(seconds_of(opt_.read_timeout_s));
        auto got = co_await (
            port_->async_read_some(asio::buffer(buffer),
                                   asio::redirect_error(asio::use_awaitable, read_error)) ||
            timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
        // Both waits put their errors into variables, so a cancellation does not surface as an
        // exception. Unchecked, a stop would look like an ordinary read error and the reader would
        // carry on.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
        // Index 0 means the read finished first, index 1 that the time-out did.
        if (got.index() == 0) {
            if (read_error) {
                log("sys", "读取错误: " + port_error_text(read_error));
                co_return;
            }
            const std::size_t n = std::get<0>(got);
            const auto cut = lines.feed(std::string_view(buffer.data(), n));
            auto drop = cut.dropped.begin();
            for (std::size_t i = 0; i <= cut.lines.size(); ++i) {
                for (; drop != cut.dropped.end() && *drop == i; ++drop)
                    log("sys", fmt::format("丢弃超长行（超过 {} 字节）", proto::MAX_LINE_BYTES));
                if (i < cut.lines.size())
                    handle_line(cut.lines[i]);
            }
        }
        const double t = now();
        if (!last_status || t - *last_status >= opt_.status_interval_s) {
            // Noted before sending, so a failed send is not retried until the next interval.
            last_status = t;
            co_await send("STATUS");
            evaluate();
        }
        // Read after the lines were handled, so a handshake made in this pass already gets the
        // longer-term link limit.
        const bool connected = state_["connected"].get<bool>();
        const double limit = connected ? opt_.link_timeout_s : opt_.handshake_timeout_s;
        if (t - last_frame_at_ > limit) {
            log("sys", connected ? fmt::format("超过 {:.0f}s 无帧，判定断开", opt_.link_timeout_s)
                                 : std::string("无 $ 帧，判定非接收器，释放端口"));
            co_return;
        }
    }
}

asio::awaitable<void> receiver::send(std::string_view command) {
    if (!port_ || !port_->is_open())
        co_return;
    // Local copies, because asio::buffer only points at its text and the write may suspend; they
    // live in the coroutine until it is done.
    const std::string bytes = proto::command_bytes(command);
    const std::string text(command);
    error_code ec;
    co_await asio::async_write(*port_, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    // A failed write is only logged. The connection ends when a read fails or the silence limit in
    // talk() is passed.
    if (!ec)
        log("tx", text);
    else
        log("sys", "发送失败: " + port_error_text(ec));
}

void receiver::release_port(const std::string& path) {
    error_code ignored;
    // The port may have been closed by request_disconnect() already, and an error from closing it
    // changes nothing here.
    if (port_)
        port_->close(ignored);
    port_.reset();
    port_open_ = false;
    // Saved before the reset, since it chooses the branch at the end.
    const bool was_connected = state_["connected"].get<bool>();
    state_["connected"] = false;
    for (const char* flag : {"bt", "avrcp", "ble", "auth"})
        state_[flag] = 0;
    state_["stream"] = "idle";
    // A manual session is kept, so the receiver can claim the screen again after a reconnect.
    if (state_["session"] == "auto")
        state_["session"] = "";
    if (was_connected) {
        log("sys", "串口已断开");
        evaluate();
        // Forced so that the disconnect is announced even if evaluate() has just published the
        // same record.
        publish_state(true);
    } else {
        // Only a port that never answered is put aside. One that had a working link may be chosen
        // again at the next attempt.
        port_cooldown_[path] = now();
    }
}

} // namespace qd::serial_receiver
