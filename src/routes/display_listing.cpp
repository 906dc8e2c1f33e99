#include <routes/display_listing.hpp>

#include <charconv>

#include <re2/re2.h>

#include <util/digest.hpp>
#include <util/values.hpp>

namespace qd::routes::display {

namespace {

// The listing's patterns, built once. White space is the Unicode White_Space set, as everywhere
// else a text is trimmed or split.
struct listing_patterns {
    static constexpr const char* SPACES =
        "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
        "\\x{202F}\\x{205F}\\x{3000}";
    // Must stay above the patterns: members are initialised in declaration order, and each RE2
    // below is built from ws or non_ws.
    const std::string ws = std::string("[") + SPACES + "]";
    const std::string non_ws = std::string("[^") + SPACES + "]";

    // "HDMI-1 connected primary 1920x1080+0+0" gives "HDMI-1" and "connected". The status must
    // follow the white space directly, so "disconnected" is never taken for "connected".
    const RE2 output_line{"^(" + non_ws + "+)" + ws + "+(connected|disconnected)"};
    const RE2 mode_line{"^" + ws + "{2,}([0-9]+x[0-9]+i?)" + ws + "+(.+)$"};
    // The marks may stand apart from the number: "60.00*+" gives "*+", and "59.94 +" gives "+".
    const RE2 rate{"([0-9]+(?:\\.[0-9]+)?)" + ws + "*([*+ ]*)"};
    const RE2 block_end{"^" + non_ws};
    const RE2 edid_header{"^" + ws + "+EDID:" + ws + "*$"};
    const RE2 edid_line{"^" + ws + "+([0-9a-fA-F]{32})" + ws + "*$"};
};

const listing_patterns& patterns() {
    // A function-local static is initialised once even when several threads arrive together, and
    // matching against a const RE2 needs no lock.
    static const listing_patterns p;
    return p;
}

re2::StringPiece as_sp(std::string_view s) {
    return {s.data(), s.size()};
}

// Group 1 and 2 of an output line; nullopt when the line is none.
std::optional<std::pair<std::string, std::string>> match_output(std::string_view line) {
    std::string name, status;
    if (!RE2::PartialMatch(as_sp(line), patterns().output_line, &name, &status))
        return std::nullopt;
    return std::make_pair(std::move(name), std::move(status));
}

// Whether the line holds the word "primary" between blanks (or the line's ends); a tab or any
// other white space next to it does not count.
bool marked_primary(std::string_view line) {
    constexpr std::string_view word = "primary";
    // The search resumes one character on, so "primary" inside a longer word does not hide a later
    // match: in "primary-1 connected primary" the first hit fails on the "-", the second counts.
    for (auto at = line.find(word); at != std::string_view::npos; at = line.find(word, at + 1)) {
        const auto end = at + word.size();
        if ((at == 0 || line[at - 1] == ' ') && (end == line.size() || line[end] == ' '))
            return true;
    }
    return false;
}

// The whole text must be digits that fit: an empty text, a trailing character or an overflow gives
// nullopt.
std::optional<std::int64_t> to_int(std::string_view digits) {
    std::int64_t v = 0;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (res.ec != std::errc() || res.ptr != digits.data() + digits.size())
        return std::nullopt;
    return v;
}

std::optional<display_mode> read_mode(std::string_view line) {
    std::string name, rest;
    if (!RE2::PartialMatch(as_sp(line), patterns().mode_line, &name, &rest))
        return std::nullopt;
    // The "i" is dropped for the numbers only. "1920x1080i" gives 1920 and 1080 but keeps its full
    // name, so find_mode can tell it from "1920x1080".
    std::string_view size = name;
    if (!size.empty() && size.back() == 'i')
        size.remove_suffix(1);
    const auto x = size.find('x');
    const auto w = to_int(size.substr(0, x));
    const auto h = to_int(size.substr(x + 1));
    if (!w || !h)
        return std::nullopt; // numbers no screen has, beyond 64 bits
    display_mode mode{name, *w, *h, {}};
    re2::StringPiece input(rest);
    std::string rate, marks;
    // Each match is cut off the front of the input, which ends the loop: "60.00*+  50.00" gives
    // 60.00 as current and preferred, then 50.00 with neither mark.
    while (RE2::FindAndConsume(&input, patterns().rate, &rate, &marks))
        mode.rates.push_back(
            {rate, marks.find('*') != std::string::npos, marks.find('+') != std::string::npos});
    // Keeps the rule that a mode has at least one rate; normalize and apply_rate call front() on
    // the list without checking.
    if (mode.rates.empty())
        return std::nullopt;
    return mode;
}

} // namespace

json to_json(const display_query& q) {
    json modes = json::array();
    for (const auto& m : q.modes) {
        json rates = json::array();
        for (const auto& r : m.rates)
            rates.push_back({{"rate", r.rate}, {"current", r.current}, {"preferred", r.preferred}});
        modes.push_back({{"name", m.name}, {"w", m.w}, {"h", m.h}, {"rates", std::move(rates)}});
    }
    json out = {{"supported", q.supported}};
    // A supported query without a connected output still has the key, as null.
    if (q.supported)
        out["output"] = q.output ? json(*q.output) : json(nullptr);
    out["modes"] = std::move(modes);
    return out;
}

namespace detail {

output_modes parse_modes(std::string_view listing) {
    const auto lines = util::split_lines(listing);
    output_modes result;
    std::optional<std::string> first_connected;
    // The output is settled in a pass of its own, because the primary one may come after other
    // connected outputs whose modes must not be collected.
    for (const auto line : lines) {
        const auto out = match_output(line);
        if (!out || out->second != "connected")
            continue;
        if (marked_primary(line)) {
            result.output = out->first;
            break;
        }
        if (!first_connected)
            first_connected = out->first;
    }
    if (!result.output)
        result.output = first_connected;
    if (!result.output)
        return result;

    bool inside = false;
    for (const auto line : lines) {
        // Each output line opens or closes the block, disconnected ones included, so the modes of
        // a neighbouring output are left out.
        if (const auto out = match_output(line)) {
            inside = out->first == *result.output;
            continue;
        }
        if (!inside)
            continue;
        // Mode lines are indented, so any other line that starts at the margin ends the block.
        // Indented lines that are no modes are just skipped by read_mode.
        if (RE2::PartialMatch(as_sp(line), patterns().block_end))
            break;
        if (auto mode = read_mode(line))
            result.modes.push_back(std::move(*mode));
    }
    return result;
}

std::pair<std::string, std::string> split_value(std::string_view value) {
    const auto at = value.find('@');
    if (at == std::string_view::npos)
        return {std::string(value), ""};
    // "1024x768@" gives an empty rate, the same as a value without "@"; anything after a second
    // "@" stays in the rate part.
    return {std::string(value.substr(0, at)), std::string(value.substr(at + 1))};
}

// The pointer leads into q.modes: it holds only while the query lives and its modes are not
// changed.
const display_mode* find_mode(const display_query& q, std::string_view value) {
    const auto name = split_value(value).first;
    for (const auto& m : q.modes)
        if (m.name == name)
            return &m;
    return nullptr;
}

std::optional<std::string> normalize(const display_query& q, std::string_view value) {
    const auto [name, wanted] = split_value(value);
    const display_mode* mode = find_mode(q, value);
    if (!mode)
        return std::nullopt;
    auto listed = [&](const std::string& rate) {
        for (const auto& r : mode->rates)
            if (r.rate == rate)
                return true;
        return false;
    };
    std::string rate;
    if (listed(wanted)) {
        rate = wanted;
    } else {
        for (const auto& r : mode->rates)
            if (r.preferred) {
                rate = r.rate;
                break;
            }
        if (rate.empty())
            rate = listed("60.00") ? "60.00" : mode->rates.front().rate;
    }
    return mode->name + "@" + rate;
}

// A given rate is passed on without a look at the mode's list. The fallback has no "60.00" step:
// for 75.00 and 60.00, neither preferred, this gives 75.00 where normalize gives 60.00.
std::string apply_rate(const display_mode& mode, const std::string& rate_part) {
    if (!rate_part.empty())
        return rate_part;
    for (const auto& r : mode.rates)
        if (r.preferred)
            return r.rate;
    return mode.rates.front().rate;
}

std::string parse_edid(std::string_view listing, std::string_view output) {
    std::string hex;
    bool in_output = false;
    bool in_edid = false;
    for (const auto line : util::split_lines(listing)) {
        // An output line resets both flags, so an EDID header counts only below the wanted output.
        if (const auto out = match_output(line)) {
            in_output = out->first == output;
            in_edid = false;
            continue;
        }
        if (!in_output)
            continue;
        if (RE2::PartialMatch(as_sp(line), patterns().edid_header)) {
            in_edid = true;
            continue;
        }
        if (!in_edid)
            continue;
        std::string digits;
        // Digits are joined until the first line that is not exactly 32 hex digits; the next
        // property therefore ends the EDID. Lower case gives the same text, and so the same screen
        // key, however the digits were printed.
        if (RE2::PartialMatch(as_sp(line), patterns().edid_line, &digits))
            hex += util::lower_ascii(digits);
        else
            in_edid = false;
    }
    return hex;
}

// The hash is taken over the hex text, not the decoded bytes; changing that text's form would
// change the keys under which modes are remembered. Without an EDID the key follows the output, so
// such screens share one key when plugged into the same output.
std::string screen_id(std::string_view output, std::string_view edid_hex) {
    if (edid_hex.empty())
        return "output:" + std::string(output);
    return "edid:" + util::sha256_hex(edid_hex).substr(0, 16);
}

} // namespace detail

} // namespace qd::routes::display
