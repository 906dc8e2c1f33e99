/*
 * Drives the play-state holder with a clock moved by hand and checks when it yields, when it
 * notifies and what it stores. The fixture gives the holder a function that reads now_, so ten
 * seconds pass by assignment and no test sleeps. A change of text or connection is stored first
 * and then told to the listeners, while a repeated value does nothing. Yielding is worked out when
 * asked, from the stored text and, for a pause, from the time since it began.
 */
#include <player_state.hpp>

#include <stdexcept>

#include <gtest/gtest.h>

namespace qd::player_state {
namespace {

class PlayState : public ::testing::Test {
protected:
    void SetUp() override {
        // Registered before any listener of a test's own, so calls_ counts every notification from
        // the first change on.
        register_listener([this] { ++calls_; });
    }

    void update_play_state(const std::string& s) { ps_.update_play_state(s); }
    void set_connected(bool c) { ps_.set_connected(c); }
    bool is_yielding() const { return ps_.is_yielding(); }
    play_state get_state() const { return ps_.get_state(); }
    // The holder outlives the test body, so a listener that captures a local by reference dangles
    // afterwards. Change no state once the body has ended.
    void register_listener(std::function<void()> fn) { ps_.register_listener(std::move(fn)); }

    // Declared before ps_, so the clock function already reads 1000 while the holder is being
    // built.
    double now_ = 1000.0;
    int calls_ = 0;
    holder ps_{[this] { return now_; }};
};

TEST_F(PlayState, FreshRecordYieldsAndConnectKeepsYielding) {
    EXPECT_TRUE(is_yielding());
    const auto s = get_state();
    EXPECT_EQ(s.play_state, "");
    EXPECT_EQ(s.since, 0.0);
    EXPECT_FALSE(s.connected);

    set_connected(true);
    EXPECT_EQ(calls_, 1);
    EXPECT_TRUE(is_yielding()) << "connected but play state still empty";
    set_connected(true);
    EXPECT_EQ(calls_, 1) << "no change, no notification";
}

TEST_F(PlayState, PauseYieldsAfterTenSeconds) {
    set_connected(true);
    update_play_state("已暂停");
    const double t = now_;
    EXPECT_EQ(get_state().since, t);

    now_ = t + 5.0;
    update_play_state("已暂停");
    // The two calls are the connect and the first pause. If a repeat at 1005 moved since, a source
    // that keeps sending its state would never reach ten seconds.
    EXPECT_EQ(calls_, 2) << "repeating the pause changes nothing";
    EXPECT_EQ(get_state().since, t);

    now_ = t + 9.9;
    // The limit is inclusive: a pause from 1000 does not yield at 1009.9 and does at 1010.
    EXPECT_FALSE(is_yielding());
    now_ = t + 10.0;
    EXPECT_TRUE(is_yielding());
    now_ = t + 100.0;
    EXPECT_TRUE(is_yielding());

    // Playing in between restarts the pause.
    update_play_state("播放中");
    EXPECT_FALSE(is_yielding());
    const double t2 = now_;
    // The new pause starts at 1100, so it is counted from there and the hundred seconds before do
    // not help it.
    update_play_state("已暂停");
    now_ = t2 + 9.9;
    EXPECT_FALSE(is_yielding());
    now_ = t2 + 10.0;
    EXPECT_TRUE(is_yielding());
}

TEST_F(PlayState, IdleTextsMatchExactly) {
    set_connected(true);
    struct row {
        const char* text;
        bool yields;
    };
    const row rows[] = {
        {"未播放", true},      {"notPlaying", true}, {"stop", true},      {"stopped", true},
        {"idle", true},        {"Stopped", false},   {"stopped ", false}, {"Idle", false},
        {"notplaying", false}, {"playing", false},   {"播放中", false},
    };
    for (const auto& r : rows) {
        // A text that is not idle goes in between, so each row is a real change and cannot pass on
        // the state left by the row before.
        update_play_state("playing-before");
        update_play_state(r.text);
        EXPECT_EQ(is_yielding(), r.yields) << '"' << r.text << '"';
        EXPECT_EQ(is_idle_state(r.text), r.yields) << '"' << r.text << '"';
    }
    EXPECT_TRUE(is_idle_state(""));
}

TEST_F(PlayState, DisconnectEmptiesStateButKeepsSince) {
    set_connected(true);
    update_play_state("已暂停");
    const double since = get_state().since;
    now_ += 1.0;
    calls_ = 0;
    set_connected(false);
    EXPECT_EQ(calls_, 1);
    const auto s = get_state();
    EXPECT_EQ(s.play_state, "");
    // Still 1000 although the clock reads 1001: a disconnect empties the text without stamping a
    // new time.
    EXPECT_EQ(s.since, since);
    EXPECT_FALSE(s.connected);
    EXPECT_TRUE(is_yielding());
    set_connected(false);
    EXPECT_EQ(calls_, 1);

    set_connected(true);
    // Connecting again does not bring the old text back; the holder yields until a new one
    // arrives.
    EXPECT_EQ(get_state().play_state, "");
    EXPECT_TRUE(is_yielding());
    update_play_state("playing");
    EXPECT_FALSE(is_yielding());
}

TEST_F(PlayState, ListenerFailureIsSwallowedAndOthersRun) {
    int after = 0;
    register_listener([] { throw std::runtime_error("listener broke"); });
    register_listener([&] { ++after; });
    EXPECT_NO_THROW(update_play_state("playing"));
    EXPECT_EQ(calls_, 1);
    // This listener was registered after the one that throws, so its count shows that the round
    // went on past the exception.
    EXPECT_EQ(after, 1);
    EXPECT_EQ(get_state().play_state, "playing");
}

TEST_F(PlayState, ListenersSeeCompletedChangeAndRegistrationRules) {
    bool seen_yield = true;
    std::string seen_state;
    // Calls back into the holder from within a notification, which would hang if a non-recursive
    // lock were held while listeners run.
    register_listener([&] {
        seen_yield = is_yielding();
        seen_state = get_state().play_state;
    });
    set_connected(true);
    update_play_state("playing");
    EXPECT_FALSE(seen_yield);
    EXPECT_EQ(seen_state, "playing");

    int twice = 0;
    auto fn = [&] { ++twice; };
    register_listener(fn);
    // Registrations are not compared with each other: the same function added twice runs twice for
    // one change.
    register_listener(fn);
    update_play_state("other");
    EXPECT_EQ(twice, 2);

    int late = 0;
    bool registered = false;
    register_listener([&] {
        if (!registered) {
            registered = true;
            register_listener([&] { ++late; });
        }
    });
    update_play_state("third");
    // A listener added during a round waits for the next change, so a listener that registers
    // others cannot lengthen the round it runs in.
    EXPECT_EQ(late, 0) << "registered during this notification";
    update_play_state("fourth");
    EXPECT_EQ(late, 1);
}

TEST_F(PlayState, GetStateIsACopy) {
    // The text is stored although nothing has connected yet.
    update_play_state("x");
    auto s = get_state();
    s.play_state = "changed";
    s.connected = true;
    EXPECT_EQ(get_state().play_state, "x");
    EXPECT_FALSE(get_state().connected);
}

} // namespace
} // namespace qd::player_state
