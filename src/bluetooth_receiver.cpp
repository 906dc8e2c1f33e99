/*
 * Follows BlueZ media players over D-Bus and turns their Track and Status properties into a state
 * record, log entries and published events. One loop task, run(), opens the connection and passes
 * it to watch(), which walks the object tree again and again to attach new players and detach
 * vanished ones. First reads and later change signals both end in handle_track() and
 * handle_status(), which alter state_ and may open or end a session. A non-empty session claims
 * the screen; the decision comes back through take_verdict(). The code relies on running on one
 * event loop, so state can change at a co_await but not between two.
 */
#include <bluetooth_receiver.hpp>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <events.hpp>
#include <log.hpp>
#include <util/json.hpp>
#include <util/values.hpp>

namespace qd::bluetooth_receiver {

namespace asio = boost::asio;
namespace dbus = platform::dbus;

namespace {

constexpr const char* BLUEZ = "org.bluez";
constexpr const char* ROOT = "/org/bluez";
constexpr const char* PLAYER_IFACE = "org.bluez.MediaPlayer1";
constexpr const char* DEVICE_IFACE = "org.bluez.Device1";
constexpr const char* PROPERTIES_IFACE = "org.freedesktop.DBus.Properties";

// Proxies are made from these documents, so player and device objects are never introspected.
constexpr std::string_view PLAYER_XML = R"(
<node>
  <interface name="org.bluez.MediaPlayer1">
    <property name="Track" type="a{sv}" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="Equalizer" type="s" access="readwrite"/>
    <property name="Repeat" type="s" access="readwrite"/>
    <property name="Shuffle" type="b" access="readwrite"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface" type="s" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <signal name="PropertiesChanged">
      <arg name="interface" type="s"/>
      <arg name="changed" type="a{sv}"/>
      <arg name="invalidated" type="as"/>
    </signal>
  </interface>
</node>
)";

constexpr std::string_view DEVICE_XML = R"(
<node>
  <interface name="org.bluez.Device1">
    <property name="Alias" type="s" access="read"/>
    <property name="Name" type="s" access="read"/>
    <property name="Address" type="s" access="read"/>
    <property name="Connected" type="b" access="read"/>
  </interface>
</node>
)";

// Monotonic time, so that setting the wall clock cannot stretch or shrink the window in which
// handle_lyric() drops a repeated line.
double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A value as text the way track fields are read: unset values give "".
std::string text_of(const json* v) {
    return v && util::is_set(*v) ? util::plain_text(*v) : std::string();
}

using util::member;

// The child nodes of one object; none when it cannot be introspected, unless the connection is
// gone or the task is cancelled.
asio::awaitable<std::vector<std::string>> node_children(std::shared_ptr<dbus::connection> bus,
                                                        std::string path) {
    auto doc = co_await async::capture(bus->introspect(BLUEZ, path));
    if (doc)
        co_return dbus::parse_introspection(*doc.value).children;
    // Both cases must reach the caller. A swallowed cancellation would let the walk go on, and a
    // dropped connection would look like a device without players, so watch() would keep polling a
    // dead bus.
    if (doc.failure.cancelled() || !bus->is_open())
        doc.failure.rethrow();
    co_return std::vector<std::string>{};
}

// A text the phone sent, cut at a character once past MAX_TRACK_TEXT_BYTES; `cut` tells that it
// was.
std::string capped(std::string text, bool& cut) {
    if (text.size() <= MAX_TRACK_TEXT_BYTES)
        return text;
    // Set here but never cleared, so handle_track() can pass one flag through three calls and log
    // a single note. A text of exactly MAX_TRACK_TEXT_BYTES is returned unchanged.
    cut = true;
    return util::trim(util::utf8_prefix(text, MAX_TRACK_TEXT_BYTES));
}

} // namespace

// Scans backwards from the end. For "Song #12" plus a line break (9 bytes), end becomes 8, the
// digits take i to 6, the '#' to 5 and the space to 4; erasing 4 bytes from 4 leaves "Song" and
// the line break, which the last trim removes. An unset value gives an empty title.
std::string clean_title(const json& raw) {
    std::string text = util::is_set(raw) ? util::plain_text(raw) : std::string();
    // The suffix " #<digits>" at the end, or just before a final line break; digits by Unicode
    // rules, white space as util::is_space reads it everywhere else.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto end = static_cast<std::int32_t>(text.size());
    if (end > 0 && text[std::size_t(end) - 1] == '\n')
        --end;
    std::int32_t i = end;
    std::int32_t digits = 0;
    while (i > 0) {
        std::int32_t prev = i;
        UChar32 cp = 0;
        // U8_PREV moves prev back over one whole code point and yields a negative cp for
        // ill-formed bytes, which ends the run. Stepping by bytes would split digits outside
        // ASCII.
        U8_PREV(bytes, 0, prev, cp);
        if (cp < 0 || !u_isdigit(cp))
            break;
        i = prev;
        ++digits;
    }
    // Both the digits and the '#' are required: "Blink 182" stays whole, while "Song#3" becomes
    // "Song" because the white space before the '#' is optional. A title of just "#12" becomes
    // empty.
    if (digits > 0 && i > 0 && text[std::size_t(i) - 1] == '#') {
        --i;
        while (i > 0) {
            std::int32_t prev = i;
            UChar32 cp = 0;
            U8_PREV(bytes, 0, prev, cp);
            if (cp < 0 || !util::is_space(static_cast<char32_t>(cp)))
                break;
            i = prev;
        }
        text.erase(std::size_t(i), std::size_t(end - i));
    }
    return util::trim(text);
}

// Texts beyond these three, such as the seek states of BlueZ, have no stream value;
// handle_status() then leaves the record as it was.
std::optional<std::string> status_to_stream(std::string_view status) {
    if (status == "playing")
        return "play";
    if (status == "paused")
        return "suspend";
    if (status == "stopped")
        return "stop";
    return std::nullopt;
}

json to_json(const record& r) {
    // The json type keeps insertion order, so the order of these lines is the order in which the
    // fields are shown.
    return json{{"available", r.available},
                {"connected", r.connected},
                {"port", r.port},
                {"bt", r.bt},
                {"avrcp", r.avrcp},
                {"ble", r.ble},
                {"auth", r.auth},
                {"stream", r.stream},
                {"seq", r.seq},
                {"session", r.session},
                {"active", r.active},
                {"player_yielding", r.player_yielding},
                {"lyric", r.lyric},
                {"title", r.title},
                {"artist", r.artist},
                {"mood", r.mood}};
}

// Asks the watcher to stop; each pause of the watcher ends when it is set or woken.
struct receiver::stop_event {
    explicit stop_event(asio::any_io_executor ex) : changed(ex) {}
    bool set = false;
    // A count instead of a flag, so a waiter compares it with the value it read on entry and
    // nobody has to reset it.
    std::uint64_t wakes = 0;
    async::notification changed;
};

receiver::receiver(app::context ctx, options o) : ctx_(ctx), opts_(std::move(o)) {
    // After this the clock is always callable, and handle_lyric() uses it without a check.
    if (!opts_.clock)
        opts_.clock = steady_seconds;
    ctx_.screen.join(app::seat::bluetooth, *this);
}

receiver::~receiver() {
    ctx_.screen.leave(app::seat::bluetooth, *this);
    stop();
}

// ---- state, ring, events ----

json receiver::get_state() const {
    return to_json(state());
}

record receiver::state() const {
    return state_;
}

bool receiver::active() const {
    return state_.active;
}

json receiver::get_logs() const {
    json out = json::array();
    for (const auto& e : logs_)
        out.push_back(e);
    return out;
}

void receiver::publish(json event) {
    ctx_.bus.publish(std::move(event));
}

void receiver::log(const std::string& text) {
    json entry{{"ts", events::now_epoch()}, {"dir", "sys"}, {"text", text}};
    // Copied into the ring, because the entry itself is moved into the event below.
    logs_.push_back(entry);
    while (logs_.size() > LOG_BUFFER_SIZE)
        logs_.pop_front();
    auto e = events::make(events::kind::bluetooth_log);
    e["entry"] = std::move(entry);
    publish(std::move(e));
}

void receiver::publish_state(bool force) {
    record snap = state_;
    record core = snap;
    // The comparison leaves out seq, so a change of seq alone sends nothing unless forced. The
    // event is built from snap and still carries the real number.
    core.seq = 0;
    if (!force && last_published_ && *last_published_ == core)
        return;
    last_published_ = core;
    auto e = events::make(events::kind::bluetooth_receiver);
    e["state"] = to_json(snap);
    publish(std::move(e));
}

bool receiver::manual_active() const {
    return ctx_.screen.manual_active();
}

json receiver::read_cfg(std::string_view dotted) {
    // A setting that cannot be read counts as absent: no automatic session. Said once per run of
    // failures, since every track may read it.
    try {
        auto v = ctx_.config.get_path(dotted);
        cfg_read_failed_ = false;
        return v ? *v : json();
    } catch (const std::exception& e) {
        // The exchange sets the latch and tells whether it was already set, so the first failure
        // of a run is logged and the following ones are silent until a successful read clears it.
        if (!std::exchange(cfg_read_failed_, true))
            log::get("qd.bt_receiver")
                ->warn("Reading {} from the configuration failed: {}", dotted, e.what());
        return json();
    }
}

// ---- track and status ----

void receiver::handle_track(const json& track) {
    bool cut = false;
    std::string title =
        capped(clean_title(member(track, "Title") ? *member(track, "Title") : json()), cut);
    std::string artist = capped(util::trim(text_of(member(track, "Artist"))), cut);
    std::string album = capped(util::trim(text_of(member(track, "Album"))), cut);
    if (cut)
        log(fmt::format("曲目信息过长，已截断为 {} 字节", MAX_TRACK_TEXT_BYTES));
    const json* d = member(track, "Duration");
    std::int64_t duration = util::lenient_int(d, 0);

    // Artist, album and duration tell songs apart, because the title changes with the lyric lines.
    // With the same three values, a first title "Song" becomes the song title and a later title
    // "First line" goes to handle_lyric(). The fingerprint starts unset, so the first track counts
    // as new even when all three are empty.
    auto key = std::make_tuple(artist, album, duration);
    if (!fingerprint_ || *fingerprint_ != key) {
        fingerprint_ = key;
        expect_title_ = true;
        // Title and lyric are cleared at once, so those of the previous song cannot stand beside
        // the new artist. Nothing is published here; the change goes out with the next publish.
        update([&](record& r) {
            r.lyric.clear();
            r.title.clear();
            r.artist = artist;
            ++r.seq;
        });
    }
    // expect_title_ stays set in this case, so for a new song whose title arrives in a later
    // change, that title is still taken as the song title and not as a lyric.
    if (title.empty())
        return;
    if (expect_title_) {
        expect_title_ = false;
        update([&](record& r) {
            r.title = title;
            if (!artist.empty())
                r.artist = artist;
        });
        publish_state();
        // A song title counts as a sign of playback, so a session can open even before a Status
        // has been handled.
        maybe_auto_session();
        return;
    }
    handle_lyric(title);
}

void receiver::handle_lyric(const std::string& raw) {
    std::string text = util::trim(raw);
    if (text.empty())
        return;
    double now = opts_.clock();
    // Only an immediate repeat of the last accepted line is dropped, and a dropped repeat does not
    // renew the time. With a window of 1.0 s and a line accepted at 10.0, the same text at 10.6 is
    // dropped and at 11.0 it is accepted.
    if (text == last_lyric_ && now - last_lyric_at_ < opts_.dedupe_window_s)
        return;
    last_lyric_ = text;
    last_lyric_at_ = now;
    // While manual lyrics hold the screen the line goes out as a pending event and leaves the
    // record and seq untouched. It already counts for the repeat check above.
    if (manual_active()) {
        auto e = events::make(events::kind::bluetooth_pending);
        e["state"] = json{{"lyric", text}, {"title", state_.title}};
        publish(std::move(e));
        return;
    }
    update([&](record& r) {
        r.lyric = text;
        ++r.seq;
    });
    // Without the screen the line is kept in the record but not sent; it is part of the snapshot
    // that take_verdict() publishes once the screen is won.
    if (state_.active)
        publish_state();
}

void receiver::handle_status(const std::string& status) {
    auto stream = status_to_stream(status);
    if (!stream)
        return;
    // Compared before update() overwrites the old stream. A repeated "playing" is no change, yet
    // it still reaches maybe_auto_session() below.
    bool changed = *stream != state_.stream;
    update([&](record& r) { r.stream = *stream; });
    if (*stream == "play") {
        maybe_auto_session();
    } else if (*stream == "stop" && state_.session == "auto") {
        log("播放停止，自动会话结束");
        // The session is cleared before evaluate(), since claims_screen() looks at nothing else. A
        // manual session outlasts a stop, and a pause ends neither kind.
        update([](record& r) { r.session.clear(); });
        evaluate();
    }
    if (changed)
        publish_state();
}

// ---- sessions and screen ownership ----

void receiver::evaluate() {
    ctx_.screen.evaluate();
}

bool receiver::claims_screen() const {
    return !state_.session.empty();
}

void receiver::take_verdict(bool owns, bool player_yields) {
    update([&](record& r) { r.player_yielding = player_yields; });
    // The yielding flag is stored on every verdict, but the log entry and the publish come only
    // when ownership flips, so repeated equal verdicts stay quiet.
    if (owns == state_.active)
        return;
    update([&](record& r) { r.active = owns; });
    log(owns ? "蓝牙接收器开始投屏" : "蓝牙接收器让出大屏");
    publish_state();
}

void receiver::maybe_auto_session() {
    if (!util::is_set(read_cfg("bluetooth.auto_activate")))
        return;
    if (manual_active()) {
        log("检测到播放，但手动歌词优先，未建立自动会话");
        return;
    }
    // An existing session is kept as it is. Turning a manual one into "auto" here would let the
    // next stop of playback end it.
    if (!state_.session.empty()) {
        evaluate();
        return;
    }
    update([](record& r) { r.session = "auto"; });
    log("自动模式：检测到蓝牙播放，建立接收器会话");
    evaluate();
}

receiver_hub::outcome receiver::activate() {
    if (manual_active())
        return serial_receiver::refused(serial_receiver::refusal::manual_lyrics_active);
    // This also converts a running automatic session, which from then on survives a stop or the
    // loss of the last player.
    update([](record& r) { r.session = "manual"; });
    log("手动激活接收器会话");
    evaluate();
    publish_state();
    return serial_receiver::done(get_state());
}

void receiver::end_session() {
    // active is cleared here without waiting for a verdict, so a later verdict of not owning the
    // screen finds no change and logs nothing more. This method does not call evaluate();
    // deactivate() does that afterwards.
    update([](record& r) {
        r.session.clear();
        r.active = false;
        r.lyric.clear();
    });
    log("接收器会话已停用");
    publish_state();
}

json receiver::deactivate() {
    end_session();
    evaluate();
    return get_state();
}

json receiver::set_mood(const std::string& mood) {
    std::string m = serial_receiver::known_mood_or_default(mood);
    update([&](record& r) { r.mood = m; });
    publish_state();
    return get_state();
}

// ---- lifecycle ----

void receiver::configure(const json& cfg) {
    // A document that is no object, or a section that is none, reads as empty.
    json section = json::object();
    json mood_section = json::object();
    if (cfg.is_object()) {
        if (auto it = cfg.find("bluetooth"); it != cfg.end() && it->is_object())
            section = *it;
        if (auto it = cfg.find("mood"); it != cfg.end() && it->is_object())
            mood_section = *it;
    }
    // A missing setting counts as switched off, although enabled_ is true until the first
    // configure().
    const json* enabled = member(section, "enabled");
    bool now_enabled = enabled && util::is_set(*enabled);
    const json* selection = member(mood_section, "selection");
    std::string mood = serial_receiver::known_mood_or_default(selection ? *selection : json());
    update([&](record& r) { r.mood = mood; });
    bool flipped = now_enabled != enabled_;
    enabled_ = now_enabled;
    // A switch takes effect at once: the watcher's pause ends and, when switched off, it leaves
    // the bus (its clean-up detaches the players).
    if (flipped && stop_event_) {
        ++stop_event_->wakes;
        stop_event_->changed.notify();
    }
}

void receiver::start() {
    ctx_.screen.follow_play_state();
    if (task_ && !task_.done())
        return;
    if (ctx_.loop.stopped())
        return;
    // Each run gets its own stop event. A watcher that was told to stop keeps its old one, still
    // set, so a restart cannot revive it.
    stop_event_ = std::make_shared<stop_event>(ctx_.loop.get_executor());
    task_ = ctx_.tasks.spawn(run(stop_event_));
}

void receiver::stop() {
    if (stop_event_) {
        // The flag ends the loops at their next check, while the cancellation below breaks off a
        // wait on the bus. Clearing task_ lets start() spawn a new watcher.
        stop_event_->set = true;
        stop_event_->changed.notify();
    }
    if (task_ && !task_.done())
        task_.cancel();
    task_ = {};
}

asio::awaitable<void> receiver::wait_stop(std::shared_ptr<stop_event> stop,
                                          std::chrono::milliseconds d) {
    if (stop->set)
        co_return;
    // Read before waiting, so any later increase ends the pause, even two quick switches that
    // leave enabled_ as it was. A wake outside a pause is not lost either, because the loops check
    // enabled_ themselves.
    auto wakes = stop->wakes;
    // Named, not a temporary of the co_await expression: GCC 12 destroys such a lambda twice.
    auto woken = [stop, wakes] { return stop->set || stop->wakes != wakes; };
    auto wait = stop->changed.wait_until(woken);
    co_await async::wait_at_most(std::move(wait), d);
}

json receiver::request_disconnect() {
    log("板载蓝牙接收器请在手机侧断开蓝牙连接");
    return get_state();
}

json receiver::list_devices() const {
    return json::array();
}

// ---- the bus watcher ----

asio::awaitable<void> receiver::run(std::shared_ptr<stop_event> stop) {
    if (!stop)
        co_return;
    // With the default delay of 3000 ms this is 12 seconds.
    const auto long_pause = 4 * opts_.reconnect_delay;
    while (!stop->set) {
        if (!enabled_) {
            co_await wait_stop(stop, opts_.reconnect_delay);
            continue;
        }
        if (!opts_.bus_library || !dbus::client_library_available()) {
            // The latch starts true, so the first failure is logged and published, and further
            // tries are silent until a connection has been opened again.
            if (available_) {
                log(std::string(dbus::CLIENT_LIBRARY) + " 未安装，板载蓝牙接收器不可用");
                // The library may well be installed: the module that links it is what failed,
                // and the operator needs its path and the loader's reason to mend it.
                if (opts_.bus_library)
                    if (const std::string why = dbus::client_library_failure(); !why.empty())
                        log("蓝牙总线模块无法使用：" + why);
                available_ = false;
                update([](record& r) { r.available = false; });
                publish_state();
            }
            co_await wait_stop(stop, long_pause);
            continue;
        }
        std::shared_ptr<dbus::connection> bus;
        std::string failure;
        try {
            dbus::options o;
            o.address = opts_.bus_address;
            o.on_handler_error = [](const std::string& e) {
                log::get("qd.bt_receiver")->warn("处理蓝牙信号失败: {}", e);
            };
            bus = dbus::connection::open(co_await asio::this_coro::executor, std::move(o));
        } catch (const std::exception& e) {
            // Only the text is kept, because C++ does not allow co_await inside a catch handler;
            // the pause has to follow after it.
            failure = e.what();
        }
        if (!bus) {
            if (available_) {
                log("连接系统 D-Bus 失败: " + failure);
                available_ = false;
                update([](record& r) { r.available = false; });
                publish_state();
            }
            co_await wait_stop(stop, long_pause);
            continue;
        }
        available_ = true;
        // This is a separate flag from the latch: the record starts as unavailable, so the first
        // successful connection is published.
        if (!state_.available) {
            update([](record& r) { r.available = true; });
            publish_state();
        }
        players_.clear();

        // However the watch ends, the players are detached and the connection closed before the
        // watcher goes on (or, cancelled, ends).
        auto watched = co_await async::capture(watch(stop, bus));
        // Holds a cancellation until clean_up() has run. The pause after an ordinary failure is
        // captured for the same reason: a cancellation during it must not skip the clean-up.
        async::failure cancelled;
        if (watched.failure.cancelled()) {
            cancelled = watched.failure;
        } else if (watched.failure) {
            log("蓝牙监听异常: " + watched.failure.what());
            auto paused = co_await async::capture(wait_stop(stop, opts_.reconnect_delay));
            cancelled = paused.failure;
        }
        clean_up(bus);
        if (cancelled)
            cancelled.rethrow();
    }
}

asio::awaitable<void> receiver::watch(std::shared_ptr<stop_event> stop,
                                      std::shared_ptr<dbus::connection> bus) {
    // Switched off, the watch ends and its clean-up detaches the players.
    while (!stop->set && enabled_) {
        auto listed = co_await discover_players(bus);
        for (const auto& path : listed) {
            // configure() can run during any of the awaits, so the switch is looked at again
            // before each player and before the pause.
            if (!enabled_)
                break;
            if (!players_.count(path))
                co_await attach_player(bus, path);
        }
        // Collected first, because detach_player() erases from players_ and would invalidate the
        // iterator of a loop over it.
        std::vector<std::string> gone;
        for (const auto& path : players_)
            if (!listed.count(path))
                gone.push_back(path);
        for (const auto& path : gone)
            detach_player(path);
        if (!enabled_)
            break;
        co_await wait_stop(stop, opts_.discover_interval);
    }
}

asio::awaitable<std::set<std::string>>
receiver::discover_players(std::shared_ptr<dbus::connection> bus) {
    std::set<std::string> found;
    auto doc = co_await async::capture(bus->introspect(BLUEZ, ROOT));
    if (!doc) {
        // A connection the bus has dropped is no walk without players: it is left, and a new
        // one is made.
        if (doc.failure.cancelled() || !bus->is_open())
            doc.failure.rethrow();
        log("内省 /org/bluez 失败: " + doc.failure.what());
        // An empty result makes watch() detach all current players; if they are listed again on a
        // later walk, they are attached anew.
        co_return found;
    }
    const dbus::node_info root = dbus::parse_introspection(*doc.value);
    for (const auto& a : root.children) {
        std::string adapter = std::string(ROOT) + "/" + a;
        for (const auto& d : co_await node_children(bus, adapter)) {
            if (!d.starts_with("dev_"))
                continue;
            std::string device = adapter + "/" + d;
            for (const auto& p : co_await node_children(bus, device))
                if (p.starts_with("player"))
                    found.insert(device + "/" + p);
        }
    }
    co_return found;
}

asio::awaitable<void> receiver::attach_player(std::shared_ptr<dbus::connection> bus,
                                              std::string path) {
    if (players_.count(path))
        co_return;
    dbus::proxy player(bus, BLUEZ, path, PLAYER_XML);
    auto props = player.get_interface(PROPERTIES_IFACE);
    auto media = player.get_interface(PLAYER_IFACE);
    // Subscribed before the first reads: a change during them is handled as it comes. One
    // subscription per listed path, ended when the player is detached.
    subscriptions_[path] =
        props.on_signal("PropertiesChanged", [this](const json& args) { on_changed(args); });

    // For "/org/bluez/hci0/dev_X/player0" the device is "/org/bluez/hci0/dev_X" and the fallback
    // name "X/player0". A path without "dev_" serves whole as the fallback.
    std::string device = path.substr(0, path.rfind('/'));
    auto dev_at = path.rfind("dev_");
    std::string fallback = dev_at == std::string::npos ? path : path.substr(dev_at + 4);
    std::string name;
    const auto device_iface =
        dbus::proxy(bus, BLUEZ, device, DEVICE_XML).get_interface(DEVICE_IFACE);
    auto alias = co_await async::capture(device_iface.get("Alias"));
    // Cancellation has to pass through each captured read. Any other failure of the alias just
    // leaves the fallback name.
    if (alias.failure.cancelled())
        alias.failure.rethrow();
    if (alias) {
        // The name shows in the record and the log like a title: bounded the same way.
        bool cut = false;
        name = capped(util::plain_text(*alias.value), cut);
        if (cut)
            log(fmt::format("设备名称过长，已截断为 {} 字节", MAX_TRACK_TEXT_BYTES));
    }
    if (name.empty())
        name = fallback;

    auto track = co_await async::capture(media.get("Track"));
    if (track.failure.cancelled())
        track.failure.rethrow();
    // A failed first read does not prevent attaching, since later change signals can still deliver
    // the value. Track comes before Status, so a title that was read is in the record before a
    // playing status asks for a session.
    if (!track)
        log("读取初始 Track 失败: " + track.failure.what());
    else if (enabled_ && track.value->is_object() && !track.value->empty())
        handle_track(*track.value);
    auto status = co_await async::capture(media.get("Status"));
    if (status.failure.cancelled())
        status.failure.rethrow();
    if (!status)
        log("读取初始 Status 失败: " + status.failure.what());
    else if (enabled_)
        handle_status(util::plain_text(*status.value));
    if (!enabled_) {
        // Switched off during the reads: not attached.
        subscriptions_.erase(path);
        co_return;
    }
    players_.insert(path);
    // A further player joins the set quietly; port keeps the name of the player that made the
    // connection.
    if (state_.connected)
        co_return;
    update([&](record& r) {
        r.connected = true;
        r.bt = 1;
        r.avrcp = 1;
        r.port = "蓝牙 " + name;
    });
    log("蓝牙播放器已连接（" + name + "）");
    publish_state(true);
}

void receiver::on_changed(const json& args) {
    // Switched off, playback signals are not taken.
    if (!enabled_ || !args.is_array() || args.size() < 2 || args[0] != PLAYER_IFACE)
        return;
    const json& changed = args[1];
    if (auto it = changed.find("Track"); it != changed.end()) {
        if (!it->is_object()) {
            // A phone's malformed change is dropped whole; the next one is handled.
            log::get("qd.bt_receiver")
                ->warn("处理蓝牙信号失败: {}", "Track is not a mapping: " + it->dump());
            // Leaving here also skips a Status carried by the same signal.
            return;
        }
        handle_track(*it);
    }
    if (auto it = changed.find("Status"); it != changed.end())
        handle_status(util::plain_text(*it));
}

void receiver::detach_player(const std::string& path) {
    // An unknown or already detached path does nothing, so calling this twice is harmless.
    if (!players_.erase(path))
        return;
    subscriptions_.erase(path);
    if (!players_.empty())
        return;
    bool was_connected = state_.connected;
    // Reached when the last player has gone. Title, artist and port keep their values, and a
    // manual session stays open; an automatic one ends here, before evaluate() asks for a new
    // decision.
    update([](record& r) {
        r.connected = false;
        r.bt = 0;
        r.avrcp = 0;
        r.stream = "idle";
        r.lyric.clear();
        if (r.session == "auto")
            r.session.clear();
    });
    if (!was_connected)
        return;
    log("蓝牙播放器已断开");
    evaluate();
    publish_state(true);
}

void receiver::clean_up(const std::shared_ptr<dbus::connection>& bus) {
    // A copy is needed because detach_player() shrinks players_, and it still uses its path
    // argument after erasing the element.
    std::vector<std::string> left(players_.begin(), players_.end());
    for (const auto& path : left)
        detach_player(path);
    // Removes subscriptions of players whose attaching was broken off before they entered
    // players_, which the loop above cannot see.
    subscriptions_.clear();
    bus->close();
}

receiver_hub::bluetooth_load make(app::context ctx, options o) {
    // Only the exact value "1" blocks the receiver. The refusal is returned as an error with its
    // reason, not thrown.
    if (const char* v = std::getenv("QD_BLUETOOTH_UNAVAILABLE"); v && std::string_view(v) == "1")
        return receiver_hub::bluetooth_load(boost::system::in_place_error,
                                            "QD_BLUETOOTH_UNAVAILABLE=1");
    return std::unique_ptr<receiver_hub::bluetooth_source>(
        std::make_unique<receiver>(ctx, std::move(o)));
}

receiver_hub::bluetooth_loader loader(options o) {
    // The options are held by value and copied for each call, so the loader can outlive the
    // caller's object and be called more than once.
    return [o](app::context ctx) { return make(ctx, o); };
}

} // namespace qd::bluetooth_receiver
