/*
 * Keeps one record of loaded lyrics with a current line, and moves that line by explicit calls or
 * by a timer coroutine that compares a clock with the lines' time tags. start() loads the record,
 * play() launches the coroutine, and its ticks call step(), which jumps to the last tag reached.
 * The song position is not stored but derived from anchor_ and started_at_, which rebase() sets
 * together. Changes go out as whole-record events through publish_.
 */
#include <manual_lyrics.hpp>

#include <algorithm>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <config.hpp>
#include <events.hpp>
#include <util/values.hpp>

namespace qd::manual_lyrics {

namespace asio = boost::asio;

bool is_valid_mood(std::string_view mood) {
    const auto& moods = config::mood_keys();
    return std::find(moods.begin(), moods.end(), mood) != moods.end();
}

json initial_state() {
    return json{
        {"active", false}, {"lines", json::array()}, {"index", 0},       {"mood", DEFAULT_MOOD},
        {"title", ""},     {"artist", ""},           {"mode", "manual"}, {"timed", nullptr},
        {"playing", false}};
}

// One unusable entry rejects the whole list, so entry i of a result is the tag of line i.
std::optional<std::vector<timed_line>> normalise_timed(const json& timed, std::size_t lines) {
    if (!timed.is_array() || timed.size() != lines)
        return std::nullopt;
    std::vector<timed_line> out;
    out.reserve(lines);
    for (const auto& e : timed) {
        if (!e.is_object())
            return std::nullopt;
        auto t = e.find("time");
        if (t == e.end())
            return std::nullopt;
        timed_line line;
        if (t->is_boolean())
            line.time = t->get<bool>() ? 1.0 : 0.0;
        else if (t->is_number())
            line.time = t->get<double>();
        else if (t->is_string()) {
            auto d = util::parse_decimal(t->get_ref<const std::string&>());
            if (!d)
                return std::nullopt;
            line.time = *d;
        } else
            return std::nullopt;
        // A missing text leaves the string empty; the entry still counts for its line.
        if (auto text = e.find("text"); text != e.end())
            line.text = util::plain_text(*text);
        out.push_back(std::move(line));
    }
    return out;
}

// Set once the tape task is cancelled: a wait that had already completed then takes no step.
struct driver::tape {
    bool cancelled = false;
};

// The coroutine owns a share of the flag, so it can read it even after the driver has dropped its
// own.
asio::awaitable<void> driver::tape_loop(driver* self, std::shared_ptr<tape> t) {
    // `self` is touched only while the task is not cancelled: the driver cancels it before it
    // goes away.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // step() clears playing_ when it reaches the last tag, which ends the loop without a
    // cancellation.
    while (!t->cancelled && self->playing_) {
        timer.expires_after(self->options_.tick);
        co_await timer.async_wait(asio::use_awaitable); // a cancelled task ends here
        if (t->cancelled)
            co_return;
        self->step();
    }
}

// boost::system::result finds this function by argument-dependent lookup when value() is called on
// a refusal.
void throw_exception_from_error(const refusal& r, const boost::source_location&) {
    throw std::logic_error("a refused manual lyrics operation has no state: " + r.text);
}

namespace {

result refused(refusal::kind what, std::string text) {
    return result(boost::system::in_place_error, refusal{what, std::move(text)});
}

result done(json state) {
    return result(boost::system::in_place_value, std::move(state));
}

} // namespace

// The lambda keeps a pointer to the context's bus, so the bus must outlive the driver.
driver::driver(app::context ctx, options opts)
    : driver(
          ctx.loop.get_executor(), [bus = &ctx.bus](json event) { bus->publish(std::move(event)); },
          ctx.screen, std::move(opts)) {}

driver::driver(asio::any_io_executor loop, std::function<void(json)> publish,
               app::screen_arbiter& screen, options opts)
    : publish_(std::move(publish)), screen_(screen), options_(std::move(opts)),
      tasks_(std::move(loop)) {
    // The members are initialised by now, so the arbiter gets a source whose active() already
    // answers false.
    screen_.join(*this);
}

void driver::add_snapshot(app::snapshot& s) const {
    s.set("manual_lyrics", get_state());
}

asio::awaitable<void> driver::on_stop() {
    cancel_task();
    co_return;
}

// The tape has to be cancelled here because its coroutine holds a raw pointer to the driver.
driver::~driver() {
    screen_.leave(*this);
    cancel_task();
}

// Just differences between readings matter, so either clock may count from any starting point.
double driver::now() const {
    if (options_.clock)
        return options_.clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool driver::active() const {
    return active_;
}

json driver::get_state() const {
    json timed = nullptr;
    if (timed_) {
        timed = json::array();
        for (const auto& t : *timed_)
            timed.push_back(json{{"time", t.time}, {"text", t.text}});
    }
    return json{{"active", active()}, {"lines", lines_},           {"index", index_},
                {"mood", mood_},      {"title", title_},           {"artist", artist_},
                {"mode", mode_},      {"timed", std::move(timed)}, {"playing", playing_}};
}

void driver::publish() {
    json event = events::make(events::kind::manual_lyrics);
    event["state"] = get_state();
    publish_(std::move(event));
}

// Does nothing when no tape exists, so callers need not check first.
void driver::cancel_task() {
    if (task_)
        task_->cancelled = true;
    task_.reset();
    if (tape_task_)
        tape_task_.cancel();
    tape_task_ = {};
}

// Ties the current line's tag to a clock instant. With tag 42.0 and clock 100.0, a step() at clock
// 103.5 computes 42.0 + 3.5 = 45.5.
void driver::rebase(std::optional<double> at) {
    const bool inside = timed_ && index_ < timed_->size();
    anchor_ = inside ? (*timed_)[index_].time : 0.0;
    started_at_ = at ? *at : now();
}

void driver::start_task() {
    cancel_task();
    // A fresh flag for this run: clearing the old one would revive a loop that has not yet noticed
    // its cancellation.
    task_ = std::make_shared<tape>();
    tape_task_ = tasks_.spawn(tape_loop(this, task_));
}

// The checks come before the first write to a member, so a refusal leaves the loaded lyrics and a
// running tape untouched. An unknown mood or mode is replaced by its default, not refused.
result driver::start(std::vector<std::string> lines, std::string mood, std::string title,
                     std::string artist, std::string mode, const json& timed) {
    if (lines.empty())
        return refused(refusal::kind::refused, "lines must not be empty");
    if (lines.size() > MAX_LINES)
        return refused(refusal::kind::too_large,
                       fmt::format("List should have at most {} items after validation, not {}",
                                   MAX_LINES, lines.size()));
    if (!is_valid_mood(mood))
        mood = std::string(DEFAULT_MOOD);
    if (std::find(VALID_MODES.begin(), VALID_MODES.end(), mode) == VALID_MODES.end())
        mode = "manual";
    std::optional<std::vector<timed_line>> tags;
    if (mode == "semi") {
        // Tags that do not fit the lines turn the start into a manual one instead of refusing it.
        tags = normalise_timed(timed, lines.size());
        if (!tags)
            mode = "manual";
    }
    std::size_t bytes = title.size() + artist.size();
    for (const auto& l : lines)
        bytes += l.size();
    if (tags)
        for (const auto& t : *tags)
            bytes += t.text.size();
    if (bytes > MAX_TEXT_BYTES)
        return refused(refusal::kind::too_large,
                       fmt::format("Lyrics should have at most {} bytes of text, not {}",
                                   MAX_TEXT_BYTES, bytes));

    cancel_task();
    anchor_ = 0.0;
    started_at_ = 0.0;
    lines_ = std::move(lines);
    index_ = 0;
    mood_ = std::move(mood);
    title_ = std::move(title);
    artist_ = std::move(artist);
    mode_ = std::move(mode);
    timed_ = std::move(tags);
    playing_ = false;
    // Active before the receivers' sessions end, and the screen decided before the record goes
    // out: every source that held the screen has published its yield when the page learns that
    // manual lyrics hold it.
    active_ = true;
    screen_.end_sessions();
    publish();
    return done(get_state());
}

void driver::moved() {
    // Without the new anchor, a tape that is playing would jump forward again on the tick after
    // prev_line().
    if (playing_)
        rebase();
    publish();
}

json driver::next_line() {
    // The check for no lines keeps size() - 1 from wrapping around.
    if (!lines_.empty())
        index_ = std::min(index_ + 1, lines_.size() - 1);
    moved();
    return get_state();
}

json driver::prev_line() {
    if (index_ > 0)
        --index_;
    moved();
    return get_state();
}

json driver::goto_line(std::int64_t index) {
    if (!lines_.empty()) {
        const auto last = static_cast<std::int64_t>(lines_.size() - 1);
        // With ten lines, -3 becomes 0 and 99 becomes 9.
        index_ = static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, last));
    }
    moved();
    return get_state();
}

// Playing resumes at the current line's tag, not at the instant of the pause. Calling it while the
// tape runs changes nothing and publishes nothing.
result driver::play() {
    if (!active())
        return refused(refusal::kind::refused, "手动模式未激活");
    if (mode_ != "semi" || !timed_ || timed_->empty())
        return refused(refusal::kind::refused, "当前不是半自动模式，无法走带");
    if (playing_)
        return done(get_state());
    // Set before the tape starts, because tape_loop() leaves as soon as it sees this false.
    playing_ = true;
    rebase();
    start_task();
    publish();
    return done(get_state());
}

json driver::pause() {
    cancel_task();
    if (playing_) {
        playing_ = false;
        publish();
    }
    return get_state();
}

// Lines, title, artist and mood stay in the record after a stop.
json driver::stop() {
    cancel_task();
    active_ = false;
    index_ = 0;
    playing_ = false;
    mode_ = "manual";
    timed_.reset();
    // The record goes out before the screen is decided: the page learns that manual lyrics gave
    // it up before another source takes it.
    publish();
    screen_.evaluate();
    return get_state();
}

// Skips over several tags at once if a tick came late. At position 45.5, from index 0 with tags
// 42, 44, 45 and 47, it lands on index 2.
bool driver::step() {
    if (!active() || !playing_ || !timed_ || timed_->empty())
        return false;
    const double at = now();
    const double position = anchor_ + (at - started_at_);
    const auto& tags = *timed_;
    std::optional<std::size_t> reached;
    // The scan ends at the first later tag, so a tag out of order holds back those behind it.
    for (std::size_t i = index_ + 1; i < tags.size() && tags[i].time <= position; ++i)
        reached = i;
    if (!reached)
        return false;
    index_ = *reached;
    if (index_ + 1 >= tags.size())
        playing_ = false;
    else
        rebase(at);
    publish();
    return true;
}

} // namespace qd::manual_lyrics
