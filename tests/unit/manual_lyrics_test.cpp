/*
 * Checks the manual lyrics driver through the states it publishes and the order in which it talks
 * to the holders of the screen. The fixture gives it a clock that is a plain number, so the timing
 * tests advance that number and call step() themselves instead of waiting. Publishing and both
 * screen seats write to one shared log, which makes their relative order comparable. The loop
 * stands still during those tests; the last test runs it with a real clock to watch the tape task
 * itself. The parsing of time tags is a free function and is tested without a driver.
 */
#include <manual_lyrics.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <app/screen.hpp>
#include <support/loop.hpp>

namespace qd::manual_lyrics {
namespace {

using namespace std::chrono_literals;
using lines_t = std::vector<std::string>;

// The text is built before the entry is pushed, so it carries the entry's own index: times {0, 5}
// get the texts "t0" and "t1".
json timed_of(const std::vector<double>& times) {
    json t = json::array();
    for (double x : times)
        t.push_back(json{{"time", x}, {"text", "t" + std::to_string(t.size())}});
    return t;
}

lines_t lines_of(std::size_t n) {
    lines_t l;
    for (std::size_t i = 0; i < n; ++i)
        l.push_back("line " + std::to_string(i));
    return l;
}

// A driver on a loop that the test runs, with a clock the test sets, taking a screen whose
// receivers' and relay's seats, like its events, write down in order what they are asked.
class ManualDriver : public ::testing::Test {
protected:
    // Claims nothing itself, so the driver has no rival for the screen here. A verdict is logged
    // by name alone, without its two flags.
    struct seat : app::screen_source {
        ManualDriver& test;
        std::string name;
        seat(ManualDriver& t, std::string n) : test(t), name(std::move(n)) {}
        bool claims_screen() const override { return false; }
        void take_verdict(bool, bool) override { test.log_.push_back(name); }
        void end_session() override {
            // Records whether the driver already counts as active at this moment, which shows the
            // order inside start().
            test.log_.push_back(std::string("deactivate active=") +
                                (test.driver_.active() ? "1" : "0"));
        }
    };

    // The seats join after the driver exists, because end_session() asks it for its state.
    ManualDriver() : driver_(loop_.get_executor(), publish(), screen_, opts()) {
        screen_.join(app::seat::serial, receivers_);
        screen_.join(app::seat::relay, relay_);
    }

    std::function<void(json)> publish() {
        // Keeps just the state for the tests to compare; the kind of the event is checked on the
        // spot.
        return [this](json e) {
            EXPECT_EQ(e["kind"], "manual_lyrics");
            events_.push_back(e["state"]);
            log_.push_back("publish");
        };
    }
    options opts() {
        options o;
        o.tick = 5ms;
        // Reads the member at each call, so a test moves time by assigning to now_.
        o.clock = [this] { return now_; };
        return o;
    }
    // Hands the log over and leaves it empty, so each comparison covers what happened since the
    // previous one.
    std::vector<std::string> take_log() { return std::exchange(log_, {}); }
    // A tape a test left running ends as the service's stop ends it.
    void TearDown() override {
        runner_.run(driver_.on_stop());
        runner_.finish();
    }

    // The order of the members matters: the driver is built from the loop's executor and the
    // screen, so both are declared before it and destroyed after it.
    boost::asio::io_context loop_;
    double now_ = 1000.0;
    std::vector<json> events_;
    std::vector<std::string> log_;
    player_state::holder play_;
    app::screen_arbiter screen_{play_};
    seat receivers_{*this, "receivers"};
    seat relay_{*this, "relay"};
    driver driver_;
    test::loop_runner runner_{loop_};
};

TEST(ManualTimed, NormalisedWholeOrRefused) {
    // Numeric strings become numbers, a numeric text becomes a string, booleans count as 1 and 0,
    // and a missing text is "". Times below zero are kept.
    const auto two = normalise_timed(json::parse(R"([{"time": 1, "text": "a"},
        {"time": "12.5", "text": 7}])"),
                                     2);
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)[0].time, 1.0);
    EXPECT_EQ((*two)[0].text, "a");
    EXPECT_EQ((*two)[1].time, 12.5);
    EXPECT_EQ((*two)[1].text, "7");
    const auto flags = normalise_timed(json::parse(R"([{"time": true}, {"time": false}])"), 2);
    ASSERT_TRUE(flags);
    EXPECT_EQ((*flags)[0].time, 1.0);
    EXPECT_EQ((*flags)[1].time, 0.0);
    EXPECT_EQ((*flags)[1].text, "");
    EXPECT_EQ(normalise_timed(json::parse(R"([{"time": -3}])"), 1)->front().time, -3.0);

    // One bad entry refuses the whole list, and so does a count other than the number of lines
    // given as second argument.
    for (const char* refused_list :
         {R"(null)", R"({})", R"([{"time": 1}])", R"([{"time": 1}, 5])",
          R"([{"time": 1}, {"text": "no time"}])", R"([{"time": 1}, {"time": null}])",
          R"([{"time": 1}, {"time": "abc"}])", R"([{"time": 1}, {"time": [2]}])"})
        EXPECT_FALSE(normalise_timed(json::parse(refused_list), 2)) << refused_list;
}

TEST_F(ManualDriver, StartFallsBackQuietlyAndRefusesNoLines) {
    EXPECT_EQ(driver_.get_state(), initial_state());
    const result none = driver_.start({});
    ASSERT_FALSE(none) << "no refusal";
    EXPECT_EQ(none.error().what, refusal::kind::refused);
    EXPECT_EQ(none.error().text, "lines must not be empty");
    EXPECT_TRUE(take_log().empty()) << "a refused start calls nothing";
    EXPECT_EQ(driver_.get_state(), initial_state());

    struct row {
        std::string mood, mode;
        json timed;
        std::string want_mood, want_mode;
        bool timed_kept;
    };
    // An unknown mood or mode falls back without an error. Semi mode needs a valid tag for each
    // line; otherwise it becomes manual and the tags are dropped, as they are when manual was
    // asked for. Each row starts over a session that is still active, which is allowed.
    const row rows[] = {
        {"开心", "auto", nullptr, "平静", "manual", false},
        {"史诗", "semi", timed_of({1, 2}), "史诗", "manual", false}, // one short
        {"平静", "semi", json::parse(R"([{"time":1},{"time":"x"},{"time":3}])"), "平静", "manual",
         false},
        {"平静", "manual", timed_of({1, 2, 3}), "平静", "manual", false},
        {"欢快", "semi", json::parse(R"([{"time":"12.5"},{"time":13},{"time":14}])"), "欢快",
         "semi", true},
    };
    for (const auto& r : rows) {
        const json s = driver_.start(lines_of(3), r.mood, "T", "A", r.mode, r.timed).value();
        EXPECT_EQ(s["mood"], r.want_mood) << r.mood;
        EXPECT_EQ(s["mode"], r.want_mode) << r.mode;
        EXPECT_EQ(s["timed"].is_array(), r.timed_kept) << r.timed.dump();
        EXPECT_EQ(s["active"], true);
        EXPECT_EQ(s["index"], 0);
        EXPECT_EQ(s["playing"], false);
    }
    // The stored tags are the normalised ones: "12.5" has become a number, and below the integer
    // 13 is written as 13.0.
    EXPECT_EQ(driver_.get_state()["timed"][0].dump(), R"({"time":12.5,"text":""})");
    EXPECT_EQ(driver_.get_state().dump(),
              R"({"active":true,"lines":["line 0","line 1","line 2"],"index":0,"mood":"欢快",)"
              R"("title":"T","artist":"A","mode":"semi","timed":[{"time":12.5,"text":""},)"
              R"({"time":13.0,"text":""},{"time":14.0,"text":""}],"playing":false})");
}

// Every step publishes the whole record, so what one start may load is bounded: lines in count,
// and the bytes of the lines with those of their time tags' texts.
TEST_F(ManualDriver, StartRefusesLyricsPastTheBoundsAndChangesNothing) {
    // A running session gives the refused starts something they could damage; the log is emptied
    // so that it shows their calls alone.
    driver_.start({"kept"});
    take_log();
    const json before = driver_.get_state();
    // Two halves fill the bound, or fall one byte short of it if it is odd. The rows with two
    // halves add two more bytes and are over it in either case.
    const std::string half(MAX_TEXT_BYTES / 2, 'x');
    json heavy_tags = json::array();
    heavy_tags.push_back(json{{"time", 1}, {"text", half}});
    heavy_tags.push_back(json{{"time", 2}, {"text", "y"}});
    struct row {
        lines_t lines;
        std::string mode;
        json timed;
        const char* why;
        std::string title = "", artist = "";
    };
    const row rows[] = {
        {lines_of(MAX_LINES + 1), "manual", nullptr, "one line too many"},
        {{std::string(MAX_TEXT_BYTES + 1, 'x')}, "manual", nullptr, "one line too long"},
        {{half, "z"}, "semi", heavy_tags, "lines and time tags together too long"},
        {{"z"}, "manual", nullptr, "a title too long", std::string(MAX_TEXT_BYTES, 't')},
        {{"z"}, "manual", nullptr, "an artist too long", "", std::string(MAX_TEXT_BYTES, 'a')},
        {{half}, "manual", nullptr, "lines, title and artist together too long", half, "ab"},
    };
    for (const auto& r : rows) {
        const result refused = driver_.start(r.lines, "平静", r.title, r.artist, r.mode, r.timed);
        EXPECT_TRUE(!refused && refused.error().what == refusal::kind::too_large) << r.why;
        EXPECT_TRUE(take_log().empty()) << r.why << ": a refused start calls nothing";
        EXPECT_EQ(driver_.get_state(), before) << r.why;
    }

    // At the bounds the start is taken; time tags that fall back to manual mode do not count.
    EXPECT_EQ(driver_.start(lines_of(MAX_LINES)).value()["lines"].size(), MAX_LINES);
    // Two halves do not exceed the bound, so the limit itself is still allowed.
    EXPECT_EQ(driver_.start({half, half}).value()["lines"][0], half);
    EXPECT_EQ(driver_.start({half, "z"}, "平静", "", "", "manual", heavy_tags).value()["mode"],
              "manual");
    // One byte of line, the title and one byte of artist add up to exactly MAX_TEXT_BYTES.
    const std::string title(MAX_TEXT_BYTES - 2, 't');
    EXPECT_EQ(driver_.start({"z"}, "平静", title, "a").value()["title"], title);
}

TEST_F(ManualDriver, StartTakesTheScreenBeforeEndingReceiverSessionsAndStopGivesItBack) {
    driver_.start(lines_of(2));
    // The screen is decided before the record goes out: whoever held it has yielded by then.
    EXPECT_EQ(take_log(),
              (std::vector<std::string>{"deactivate active=1", "receivers", "relay", "publish"}));
    EXPECT_TRUE(driver_.active());

    driver_.next_line();
    const json stopped = driver_.stop();
    // The first entry belongs to next_line(). stop() publishes before the seats hear their
    // verdict, the reverse of start(), and ends no session.
    EXPECT_EQ(take_log(), (std::vector<std::string>{"publish", "publish", "receivers", "relay"}));
    EXPECT_EQ(stopped["active"], false);
    EXPECT_EQ(stopped["index"], 0);
    EXPECT_EQ(stopped["lines"], json(lines_of(2))) << "stop keeps the lines";
    // Stopping again is no special case: it publishes and informs both seats once more.
    driver_.stop();
    EXPECT_EQ(take_log(), (std::vector<std::string>{"publish", "receivers", "relay"}));

    // The kept lines can still be stepped through.
    EXPECT_EQ(driver_.next_line()["index"], 1);
    // Stepping while inactive publishes but leaves the screen alone.
    EXPECT_EQ(take_log(), (std::vector<std::string>{"publish"}));
}

TEST_F(ManualDriver, MovingByHandClampsAndAlwaysPublishes) {
    EXPECT_EQ(driver_.next_line()["index"], 0) << "no lines, no move";
    driver_.start(lines_of(5));
    // Drops the events of the first move and of the start, so the six moves below can be counted.
    events_.clear();
    EXPECT_EQ(driver_.prev_line()["index"], 0);
    // Targets outside the five lines are clamped to 0 and 4 instead of being refused.
    EXPECT_EQ(driver_.goto_line(99)["index"], 4);
    EXPECT_EQ(driver_.next_line()["index"], 4);
    EXPECT_EQ(driver_.goto_line(-3)["index"], 0);
    EXPECT_EQ(driver_.goto_line(2)["index"], 2);
    EXPECT_EQ(driver_.prev_line()["index"], 1);
    EXPECT_EQ(events_.size(), 6u) << "every move publishes, unchanged or not";
}

TEST_F(ManualDriver, PlayRefusalsAndIdempotence) {
    auto refusal = [&] {
        const result played = driver_.play();
        return played ? std::string("played") : played.error().text;
    };
    EXPECT_EQ(refusal(), "手动模式未激活");
    driver_.start(lines_of(2), "平静", "", "", "semi", timed_of({0, 1}));
    driver_.stop();
    EXPECT_EQ(refusal(), "手动模式未激活") << "the active test comes first";
    // Active but in manual mode, so this time it is the mode that refuses.
    driver_.start(lines_of(2));
    EXPECT_EQ(refusal(), "当前不是半自动模式，无法走带");

    driver_.start(lines_of(2), "平静", "", "", "semi", timed_of({0, 1}));
    events_.clear();
    EXPECT_EQ(driver_.pause()["playing"], false);
    EXPECT_TRUE(events_.empty()) << "pause while not playing publishes nothing";
    EXPECT_EQ(driver_.play().value()["playing"], true);
    EXPECT_EQ(driver_.play().value()["playing"], true);
    EXPECT_EQ(events_.size(), 1u) << "a second play changes nothing";
    EXPECT_EQ(driver_.pause()["playing"], false);
    EXPECT_EQ(events_.size(), 2u);
}

TEST_F(ManualDriver, TheTapeFollowsTheTimeTagsFromTheCurrentLine) {
    // It starts at the current line's own time: 3 s to the next line, not 15.
    driver_.start(lines_of(2), "平静", "", "", "semi", timed_of({12.0, 15.0}));
    driver_.play();
    now_ += 2.9;
    // step() returns whether the line changed. The tape stands at 12 + 2.9 = 14.9 here, and at
    // 15.1 after the next advance.
    EXPECT_FALSE(driver_.step());
    now_ += 0.2;
    EXPECT_TRUE(driver_.step());
    EXPECT_EQ(driver_.get_state()["index"], 1);
    EXPECT_EQ(driver_.get_state()["playing"], false) << "the last line ends the tape";
    EXPECT_EQ(events_.back()["playing"], false);

    // Lines whose times have all passed are skipped in one step.
    driver_.start(lines_of(4), "平静", "", "", "semi", timed_of({0.0, 0.1, 0.2, 5.0}));
    driver_.play();
    now_ += 0.25;
    EXPECT_TRUE(driver_.step());
    // At 0.25 the tags 0.1 and 0.2 have passed and 5.0 has not, so the tape moves two lines and
    // runs on.
    EXPECT_EQ(driver_.get_state()["index"], 2);
    EXPECT_EQ(driver_.get_state()["playing"], true);
    // The part beyond line 2's time was dropped: 4.8 s after it, line 3 is not due yet.
    now_ += 4.79;
    EXPECT_FALSE(driver_.step());
    // prev re-anchors at line 1's time.
    EXPECT_EQ(driver_.prev_line()["index"], 1);
    // From 0.1 to 0.2 is 0.1 s: 0.09 is short of it, and the 0.02 added next goes past it.
    now_ += 0.09;
    EXPECT_FALSE(driver_.step());
    now_ += 0.02;
    EXPECT_TRUE(driver_.step());
    EXPECT_EQ(driver_.get_state()["index"], 2);

    // Unsorted times: line 0 waits for 5, then the last line comes at once.
    driver_.start(lines_of(3), "平静", "", "", "semi", timed_of({0, 5, 1}));
    driver_.play();
    now_ += 4.9;
    EXPECT_FALSE(driver_.step());
    now_ += 0.2;
    EXPECT_TRUE(driver_.step());
    EXPECT_EQ(driver_.get_state()["index"], 2);
    EXPECT_EQ(driver_.get_state()["playing"], false);

    // Moving to the last line by hand keeps the tape running, to no effect.
    driver_.start(lines_of(3), "平静", "", "", "semi", timed_of({0, 1, 2}));
    driver_.play();
    driver_.goto_line(2);
    now_ += 10;
    // No line follows the last one, so nothing changes. The tape ends when a step reaches the last
    // line, not when a move by hand does.
    EXPECT_FALSE(driver_.step());
    EXPECT_EQ(driver_.get_state()["playing"], true);
}

TEST_F(ManualDriver, TheTapeTaskRunsOnTheLoopUntilTheLastLine) {
    // A real clock here: a 5 ms tick over tags 10 ms apart.
    driver d(loop_.get_executor(), publish(), screen_, [] {
        // The clock is left at its default, the real one; the publisher and the screen are shared
        // with the fixture's driver.
        options o;
        o.tick = 5ms;
        return o;
    }());
    d.start(lines_of(4), "平静", "", "", "semi", timed_of({0.0, 0.01, 0.02, 0.03}));
    d.play();
    // Removes the events of start and play, so what remains comes from the tape task.
    events_.clear();
    ASSERT_TRUE(runner_.run_to_end()); // once the tape task has ended
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back()["index"], 3);
    EXPECT_EQ(events_.back()["playing"], false);
    // Indices must rise, but the number of events is not fixed: a late tick may skip a line and
    // publish once for both.
    for (std::size_t i = 1; i < events_.size(); ++i)
        EXPECT_GT(events_[i]["index"], events_[i - 1]["index"]) << "one event per line change";

    // A start while playing stops the tape: the old task takes no further step.
    d.start(lines_of(3), "平静", "", "", "semi", timed_of({0.0, 0.001, 0.002}));
    d.play();
    // The loop has not run since play(), so the old task has yet to take a step when the new tags
    // arrive.
    const json restarted =
        d.start(lines_of(3), "平静", "", "", "semi", timed_of({0, 50, 60})).value();
    EXPECT_EQ(restarted["playing"], false);
    events_.clear();
    // Returning at all shows that the old task ended instead of waiting for the new tag at 50 s.
    ASSERT_TRUE(runner_.run_to_end());
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(d.get_state()["index"], 0);
}

} // namespace
} // namespace qd::manual_lyrics
