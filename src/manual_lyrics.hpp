#pragma once
// The manual and semi-automatic lyric driver: its state record lives on the event loop and takes
// no lock; only its active flag is read from other threads.

#include <atomic>

#include <nlohmann/json.hpp>

#include "app/component.hpp"
#include "app/context.hpp"
#include "app/screen.hpp"

namespace qd::manual_lyrics {

using json = nlohmann::ordered_json;

json initial_state();

class driver : public app::component, public app::manual_link {
public:
    explicit driver(app::context ctx);

    // A copy of the driver's state record.
    json get_state() const;

    bool active() const override { return active_.load(); }

    void add_snapshot(app::snapshot& s) const override;

private:
    app::context ctx_;
    json state_ = initial_state();
    std::atomic<bool> active_{false}; // mirrors state_["active"] for other threads
};

} // namespace qd::manual_lyrics
