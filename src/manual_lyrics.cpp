#include "manual_lyrics.hpp"

namespace qd::manual_lyrics {

namespace {

json& state() {
    static json s =
        json{{"active", false}, {"lines", json::array()}, {"index", 0},       {"mood", "平静"},
             {"title", ""},     {"artist", ""},           {"mode", "manual"}, {"timed", nullptr},
             {"playing", false}};
    return s;
}

} // namespace

json get_state() {
    return state();
}

} // namespace qd::manual_lyrics
