#pragma once
// Who shows lyrics on the big screen, decided in one place by one rule: manual lyrics while they
// are active; else nobody while the lyric player plays; else, while it yields, the Bluetooth
// receiver with a session, then the serial receiver with a session, then the relay when it is
// ready. The sources report their claims when the arbiter asks and take its verdict; none of them
// decides for another. When the owner changes, the source that loses the screen takes its verdict
// (and publishes its record) before the one that wins it, so no page ever sees two owners. One
// arbiter per application; loop thread only.

#include <array>
#include <string_view>

#include <player_state.hpp>

namespace qd::app {

enum class owner { none, manual, bluetooth, serial, relay };
std::string_view name_of(owner o);

// What one decision is made of.
struct screen_facts {
    bool manual = false;       // manual lyrics are active
    bool player_yields = true; // the lyric player yields the screen
    bool bluetooth = false;    // the Bluetooth receiver holds a session
    bool serial = false;       // the serial receiver holds a session
    bool relay = false;        // the relay is enabled, linked, its pusher online, full lyrics held
};

// The rule.
owner decide(const screen_facts& f);

// The sources that take the screen while the player yields, first come first.
enum class seat { bluetooth, serial, relay };

// A receiver or the relay, as the arbiter sees it.
class screen_source {
public:
    virtual ~screen_source() = default;
    // Whether it would show its lyrics now: a receiver holds a session, the relay is ready.
    virtual bool claims_screen() const = 0;
    // The verdict of every decision: whether it owns the screen, and whether the player yields.
    // A source logs and publishes its record when its ownership flips.
    virtual void take_verdict(bool owns, bool player_yields) = 0;
    // Manual lyrics take the screen: a receiver ends its session. The relay holds none.
    virtual void end_session() {}
};

// The manual lyric driver, as the arbiter sees it.
class manual_source {
public:
    virtual ~manual_source() = default;
    virtual bool active() const = 0;
};

class screen_arbiter {
public:
    explicit screen_arbiter(player_state::holder& play);
    screen_arbiter(const screen_arbiter&) = delete;
    screen_arbiter& operator=(const screen_arbiter&) = delete;

    // A source takes its seat when it is made and leaves it when it goes. A second source of the
    // same seat takes it over; leaving frees a seat only for the source that holds it.
    void join(seat s, screen_source& source);
    void leave(seat s, const screen_source& source);
    void join(manual_source& manual);
    void leave(const manual_source& manual);

    // From now on every change of the play state is decided on (once, however often called).
    void follow_play_state();
    // Decides, and hands every seated source its verdict: the one losing the screen first, the
    // one winning it last, the others in seat order between them.
    void evaluate();
    // Ends the receivers' sessions (the Bluetooth receiver's first), then decides.
    void end_sessions();

    bool manual_active() const;
    // The facts as they stand now.
    screen_facts facts() const;
    // The owner of the last decision.
    owner current() const { return owner_; }

private:
    screen_source* at(seat s) const { return seats_[static_cast<std::size_t>(s)]; }

    player_state::holder& play_;
    std::array<screen_source*, 3> seats_{};
    manual_source* manual_ = nullptr;
    owner owner_ = owner::none;
    bool following_ = false;
    bool deciding_ = false;
    bool again_ = false;
};

} // namespace qd::app
