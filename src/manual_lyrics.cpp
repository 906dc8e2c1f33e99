#include "manual_lyrics.hpp"

namespace qd::manual_lyrics {

json initial_state() {
    return json{{"active", false}, {"lines", json::array()}, {"index", 0},       {"mood", "平静"},
                {"title", ""},     {"artist", ""},           {"mode", "manual"}, {"timed", nullptr},
                {"playing", false}};
}

driver::driver(app::context ctx) : ctx_(ctx) {}

json driver::get_state() const {
    return state_;
}

void driver::add_snapshot(app::snapshot& s) const {
    s.set("manual_lyrics", get_state());
}

} // namespace qd::manual_lyrics
