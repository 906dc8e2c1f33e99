#pragma once
// The display tool's listings read into records, and resolution values matched against them:
// pure functions over text, no tool run, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qd::routes::display {

using json = nlohmann::ordered_json;

struct display_rate {
    std::string rate; // as printed, never turned into a number
    bool current = false;
    bool preferred = false;
};

struct display_mode {
    std::string name; // "1920x1080", "1920x1080i"
    std::int64_t w = 0;
    std::int64_t h = 0;
    std::vector<display_rate> rates; // never empty
};

// The chosen output of a listing and its modes.
struct output_modes {
    std::optional<std::string> output;
    std::vector<display_mode> modes;
};

// A query of the screen: unsupported when the tool gave no result.
struct display_query {
    bool supported = false;
    std::optional<std::string> output;
    std::vector<display_mode> modes;
};
// {"supported", "output" (only when supported), "modes"}.
json to_json(const display_query& q);

namespace detail {

// The listing of "xrandr --query": the connected output marked primary, else the first
// connected one, and the mode lines of its block.
output_modes parse_modes(std::string_view listing);
// (mode name part, rate part) of a resolution value, split at its first "@".
std::pair<std::string, std::string> split_value(std::string_view value);
// The first mode of the query named exactly as the value's mode part.
const display_mode* find_mode(const display_query& q, std::string_view value);
// "name@rate" with the requested rate when listed, else the first preferred rate, else
// "60.00" when listed, else the first rate; nullopt when the mode is not listed.
std::optional<std::string> normalize(const display_query& q, std::string_view value);
// The rate a mode change passes: the rate part when given, else the first preferred rate, else
// the first rate.
std::string apply_rate(const display_mode& mode, const std::string& rate_part);

// The EDID of one output in a "xrandr --props" listing, as lower-case hex digits; "" when none.
std::string parse_edid(std::string_view listing, std::string_view output);
// "edid:" + the first 16 hex digits of the SHA-256 of the EDID text, or "output:" + name.
std::string screen_id(std::string_view output, std::string_view edid_hex);

} // namespace detail

} // namespace qd::routes::display
