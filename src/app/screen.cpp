/*
 * Turns the claims of the seated sources, the manual driver and the play state into one owner,
 * then tells the sources. Sources join a seat first; each evaluate() gathers facts(), passes them
 * to decide(), stores the result in owner_ and hands out verdicts. Play-state changes enter
 * through the listener, while end_sessions() drops the receivers' claims before deciding.
 */
#include <app/screen.hpp>

#include <optional>

namespace qd::app {

namespace {

constexpr std::array<seat, 3> SEATS = {seat::bluetooth, seat::serial, seat::relay};

// Empty for none and manual: neither has a seat, so no source is told that it lost or won.
std::optional<seat> seat_of(owner o) {
    switch (o) {
    case owner::bluetooth:
        return seat::bluetooth;
    case owner::serial:
        return seat::serial;
    case owner::relay:
        return seat::relay;
    default:
        return std::nullopt;
    }
}

} // namespace

std::string_view name_of(owner o) {
    switch (o) {
    case owner::manual:
        return "manual";
    case owner::bluetooth:
        return "bluetooth";
    case owner::serial:
        return "serial";
    case owner::relay:
        return "relay";
    default:
        return "none";
    }
}

owner decide(const screen_facts& f) {
    if (f.manual)
        return owner::manual;
    if (!f.player_yields)
        return owner::none;
    if (f.bluetooth)
        return owner::bluetooth;
    if (f.serial)
        return owner::serial;
    if (f.relay)
        return owner::relay;
    return owner::none;
}

screen_arbiter::screen_arbiter(player_state::holder& play) : play_(play) {}

void screen_arbiter::join(seat s, screen_source& source) {
    seats_[static_cast<std::size_t>(s)] = &source;
}

// A source that was already replaced changes nothing here, so its late departure cannot evict its
// successor.
void screen_arbiter::leave(seat s, const screen_source& source) {
    auto& held = seats_[static_cast<std::size_t>(s)];
    if (held != &source)
        return;
    held = nullptr;
    // Clearing the owner keeps the next decision from counting the departed source as the loser.
    if (seat_of(owner_) == s)
        owner_ = owner::none;
}

void screen_arbiter::join(manual_source& manual) {
    manual_ = &manual;
}

void screen_arbiter::leave(const manual_source& manual) {
    if (manual_ == &manual)
        manual_ = nullptr;
}

void screen_arbiter::follow_play_state() {
    if (following_)
        return;
    following_ = true;
    play_.register_listener([this] { evaluate(); });
}

bool screen_arbiter::manual_active() const {
    return manual_ != nullptr && manual_->active();
}

screen_facts screen_arbiter::facts() const {
    auto claims = [this](seat s) {
        const screen_source* source = at(s);
        return source != nullptr && source->claims_screen();
    };
    screen_facts f;
    f.manual = manual_active();
    f.player_yields = play_.is_yielding();
    f.bluetooth = claims(seat::bluetooth);
    f.serial = claims(seat::serial);
    f.relay = claims(seat::relay);
    return f;
}

void screen_arbiter::evaluate() {
    // A verdict that asks for a decision of its own gets it once the present one is done.
    if (deciding_) {
        // Requests made during a pass collapse into one further pass with fresh facts, instead of
        // nesting verdicts inside verdicts.
        again_ = true;
        return;
    }
    // Resets the flag even when a verdict throws; left set, it would make every later call return
    // early.
    struct deciding {
        screen_arbiter& a;
        explicit deciding(screen_arbiter& x) : a(x) { a.deciding_ = true; }
        ~deciding() { a.deciding_ = false; }
    } guard(*this);
    do {
        again_ = false;
        const screen_facts f = facts();
        const owner next = decide(f);
        // Going from bluetooth to serial, bluetooth hears false, then relay false, then serial
        // true. With an unchanged owner nothing is lost, yet that owner still hears its verdict
        // last.
        const std::optional<seat> lost = owner_ != next ? seat_of(owner_) : std::nullopt;
        const std::optional<seat> won = seat_of(next);
        owner_ = next;
        auto give = [&](seat s) {
            if (screen_source* source = at(s))
                source->take_verdict(seat_of(next) == s, f.player_yields);
        };
        if (lost)
            give(*lost);
        for (seat s : SEATS)
            if (s != lost && s != won)
                give(s);
        if (won)
            give(*won);
    } while (again_);
}

void screen_arbiter::end_sessions() {
    for (seat s : {seat::bluetooth, seat::serial})
        if (screen_source* source = at(s))
            source->end_session();
    evaluate();
}

} // namespace qd::app
