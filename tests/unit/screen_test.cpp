// The screen arbiter: the rule as a table, and the order in which the sources take their
// verdicts (the one losing the screen before the one winning it), with sources that write down
// what they are told.
#include <app/screen.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qd::app {
namespace {

TEST(ScreenRule, WhoOwnsTheScreen) {
    struct row {
        bool manual, yields, bluetooth, serial, relay;
        owner want;
    };
    const row rows[] = {
        {true, false, false, false, false, owner::manual},
        {true, true, true, true, true, owner::manual},
        {false, false, true, true, true, owner::none},
        {false, false, false, false, false, owner::none},
        {false, true, true, true, true, owner::bluetooth},
        {false, true, true, false, false, owner::bluetooth},
        {false, true, false, true, true, owner::serial},
        {false, true, false, true, false, owner::serial},
        {false, true, false, false, true, owner::relay},
        {false, true, false, false, false, owner::none},
    };
    for (const auto& r : rows) {
        const screen_facts f{r.manual, r.yields, r.bluetooth, r.serial, r.relay};
        EXPECT_EQ(decide(f), r.want) << r.manual << r.yields << r.bluetooth << r.serial << r.relay
                                     << " -> " << name_of(decide(f));
    }
}

// Sources that write their verdicts, and the sessions they are asked to end, into one list.
struct recorder {
    std::vector<std::string> log;
    std::vector<std::string> take() { return std::exchange(log, {}); }
};

struct source : screen_source {
    recorder& rec;
    std::string name;
    bool claims = false;
    bool owns = false;
    std::function<void()> on_verdict;
    source(recorder& r, std::string n) : rec(r), name(std::move(n)) {}
    bool claims_screen() const override { return claims; }
    void take_verdict(bool o, bool yields) override {
        rec.log.push_back(name + (o ? "+" : "-") + (yields ? "" : "(plays)"));
        owns = o;
        if (on_verdict)
            std::exchange(on_verdict, nullptr)();
    }
    void end_session() override {
        rec.log.push_back(name + " ends");
        claims = false;
    }
};

struct manual : manual_source {
    bool on = false;
    bool active() const override { return on; }
};

class ScreenArbiter : public ::testing::Test {
protected:
    ScreenArbiter() {
        screen.join(seat::bluetooth, bluetooth);
        screen.join(seat::serial, serial);
        screen.join(seat::relay, relay);
        screen.join(lyrics);
    }

    double now = 100.0;
    player_state::holder play{[this] { return now; }};
    screen_arbiter screen{play};
    recorder rec;
    source bluetooth{rec, "bluetooth"}, serial{rec, "serial"}, relay{rec, "relay"};
    manual lyrics;
};

TEST_F(ScreenArbiter, TheLoserTakesItsVerdictBeforeTheWinner) {
    relay.claims = true;
    screen.evaluate();
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"bluetooth-", "serial-", "relay+"}));
    EXPECT_EQ(screen.current(), owner::relay);

    // A serial session comes first: the relay yields before the serial receiver takes it.
    serial.claims = true;
    screen.evaluate();
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"relay-", "bluetooth-", "serial+"}));

    // Then a Bluetooth session: the serial receiver yields first.
    bluetooth.claims = true;
    screen.evaluate();
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"serial-", "relay-", "bluetooth+"}));

    // Nothing changed: every source hears the decision, in seat order.
    screen.evaluate();
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"serial-", "relay-", "bluetooth+"}));

    // Manual lyrics: whoever held the screen yields first; manual lyrics have no seat.
    lyrics.on = true;
    screen.evaluate();
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"bluetooth-", "serial-", "relay-"}));
    EXPECT_EQ(screen.current(), owner::manual);
    EXPECT_TRUE(screen.manual_active());

    // Back from manual lyrics to the first claim.
    lyrics.on = false;
    screen.evaluate();
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"serial-", "relay-", "bluetooth+"}));
}

TEST_F(ScreenArbiter, APlayingPlayerKeepsTheScreenAndItsChangesAreDecidedOn) {
    serial.claims = true;
    play.set_connected(true);
    play.update_play_state("播放中");
    screen.evaluate();
    EXPECT_EQ(rec.take(),
              (std::vector<std::string>{"bluetooth-(plays)", "serial-(plays)", "relay-(plays)"}));
    EXPECT_EQ(screen.current(), owner::none);

    // From now on a play-state change is decided on, once however often asked to follow.
    screen.follow_play_state();
    screen.follow_play_state();
    play.update_play_state("已暂停");
    EXPECT_EQ(rec.take(),
              (std::vector<std::string>{"bluetooth-(plays)", "serial-(plays)", "relay-(plays)"}))
        << "a pause yields only after 10 s";
    now += 10.0;
    play.update_play_state("stop");
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"bluetooth-", "relay-", "serial+"}));
}

TEST_F(ScreenArbiter, EndingSessionsEndsTheReceiversFirstThenDecides) {
    serial.claims = true;
    relay.claims = true;
    screen.evaluate();
    rec.take();
    lyrics.on = true;
    screen.end_sessions();
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"bluetooth ends", "serial ends", "serial-",
                                                    "bluetooth-", "relay-"}));
    EXPECT_FALSE(serial.claims);
    EXPECT_FALSE(relay.owns);
}

TEST_F(ScreenArbiter, ADecisionAskedForDuringAVerdictFollowsIt) {
    serial.claims = true;
    // The serial receiver's verdict changes a claim and asks for a decision at once.
    serial.on_verdict = [&] {
        bluetooth.claims = true;
        screen.evaluate();
    };
    screen.evaluate();
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"bluetooth-", "relay-", "serial+", "serial-",
                                                    "relay-", "bluetooth+"}));
    EXPECT_EQ(screen.current(), owner::bluetooth);
}

TEST_F(ScreenArbiter, ASourceThatLeftNeitherClaimsNorHears) {
    bluetooth.claims = true;
    screen.evaluate();
    rec.take();
    screen.leave(seat::bluetooth, bluetooth);
    source other{rec, "other"};
    screen.leave(seat::serial, other); // not its seat: nothing changes
    serial.claims = true;
    screen.evaluate();
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"relay-", "serial+"}));
    screen.leave(lyrics);
    EXPECT_FALSE(screen.manual_active());
}

} // namespace
} // namespace qd::app
