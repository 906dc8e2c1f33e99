/*
 * Turns the receiver's raw serial bytes into typed values, and commands into bytes. Bytes enter
 * through the splitter, which carries an unfinished line from one call to the next; a finished
 * line is classified by parse_frame, and the body cut out there is what event_effect, split_title
 * or parse_status reads, depending on the kind. Apart from the splitter nothing here keeps state
 * between calls. Input that fits no rule is reported through an empty optional or a frame kind.
 */
#include <serial_protocol.hpp>

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include <util/json.hpp>
#include <util/values.hpp>

namespace qd::serial_protocol {

namespace {

using json = nlohmann::ordered_json;

// substr clamps the length, so a text shorter than the prefix compares unequal instead of being
// read past its end.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// The device's JSON may carry the non-standard literals NaN, Infinity and -Infinity. They are
// numbers without an integer value, so null stands in for them: both convert to nothing.
std::string without_non_finite_literals(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Inside a string the same letters are plain text and must stay: {"a":NaN} becomes {"a":null},
    // while {"a":"NaN"} is copied as it is.
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out += c;
            // An escape is copied together with the character after it, so that \" does not count
            // as the end of the string.
            if (c == '\\' && i + 1 < text.size())
                out += text[++i];
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out += c;
            continue;
        }
        bool replaced = false;
        // The signed form needs its own entry: replacing only "Infinity" would leave "-null",
        // which is not JSON.
        for (std::string_view lit : {"-Infinity", "Infinity", "NaN"}) {
            if (text.substr(i, lit.size()) == lit) {
                out += "null";
                // One less than the literal's length, because the loop's own ++i takes the last
                // step.
                i += lit.size() - 1;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out += c;
    }
    return out;
}

} // namespace

line_splitter::result line_splitter::feed(std::string_view bytes) {
    result out;
    while (!bytes.empty()) {
        const auto nl = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, nl);
        if (!skipping_) {
            // Checked before appending, so pending_ never grows past the bound. Exactly 1024 bytes
            // still pass; 1000 pending and a piece of 25 do not.
            if (pending_.size() + piece.size() > MAX_LINE_BYTES) {
                skipping_ = true;
                pending_.clear();
                // Recorded once per line, since skipping_ keeps later pieces of it away from this
                // branch, even in later calls.
                out.dropped.push_back(out.lines.size());
            } else {
                pending_.append(piece);
            }
        }
        // The line is unfinished: pending_ and skipping_ keep their values for the next call.
        if (nl == std::string_view::npos)
            break;
        if (!skipping_)
            out.lines.push_back(util::utf8_replacing(pending_));
        // The line feed also ends a skipped line, so the next one starts with a clean slate.
        pending_.clear();
        skipping_ = false;
        bytes.remove_prefix(nl + 1);
    }
    return out;
}

std::string command_bytes(std::string_view command) {
    std::string out(command);
    out += '\n';
    return out;
}

frame parse_frame(std::string_view line) {
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    frame f;
    f.line = std::string(line);
    if (line.empty())
        return f;
    if (line.front() != '$') {
        f.kind = frame_kind::text;
        return f;
    }
    // Compared as a whole: "$PONG1" ends up as frame_kind::other.
    if (line == "$PONG") {
        f.kind = frame_kind::pong;
    } else if (starts_with(line, "$LYRIC:")) {
        f.kind = frame_kind::lyric;
        f.body = std::string(line.substr(7));
    } else if (starts_with(line, "$EVT:")) {
        f.kind = frame_kind::event;
        std::string_view rest = line.substr(5);
        const auto comma = rest.find(',');
        // Only the first comma separates: "$EVT:X, 1,2" gives the body "X" and the parameter
        // "1,2". Without a comma, substr takes all of the rest.
        f.body = util::trim(rest.substr(0, comma));
        if (comma != std::string_view::npos)
            f.param = util::trim(rest.substr(comma + 1));
    } else if (starts_with(line, "$STATUS:")) {
        f.kind = frame_kind::status;
        f.body = std::string(line.substr(8));
    } else {
        f.kind = frame_kind::other;
    }
    return f;
}

std::optional<event_row> event_effect(std::string_view name) {
    // Cannot clash with a real value, since the table sets flags only to 0 or 1.
    constexpr int keep = -1; // the field is left as it is
    struct row {
        std::string_view name;
        const char* stream;
        int bt, avrcp, ble, auth;
    };
    static constexpr std::array<row, 9> table = {{
        {"STREAM_START", "play", keep, keep, keep, keep},
        {"STREAM_RESUME", "play", keep, keep, keep, keep},
        {"STREAM_SUSPEND", "suspend", keep, keep, keep, keep},
        {"STREAM_STOP", "stop", keep, keep, keep, keep},
        {"BT_CONNECT", nullptr, 1, keep, keep, keep},
        {"BT_DISCONNECT", "stop", 0, 0, keep, keep},
        {"GATT_CONNECT", nullptr, keep, keep, 1, keep},
        {"GATT_DISCONNECT", nullptr, keep, keep, 0, 0},
        {"AUTH_OK", nullptr, keep, keep, keep, 1},
    }};
    auto flag = [](int v) { return v == keep ? std::nullopt : std::optional<int>(v); };
    for (const auto& r : table) {
        if (r.name != name)
            continue;
        event_row e;
        if (r.stream)
            e.stream = r.stream;
        e.bt = flag(r.bt);
        e.avrcp = flag(r.avrcp);
        e.ble = flag(r.ble);
        e.auth = flag(r.auth);
        return e;
    }
    return std::nullopt;
}

std::optional<title_line> split_title(std::string_view text) {
    // For "Song  Artist" the pair is at 4, the title is the first 4 characters and the artist
    // starts at 6. Further spaces are trimmed off the artist.
    const auto pair = text.find("  ");
    if (pair == std::string_view::npos)
        return std::nullopt;
    title_line t;
    t.title = util::trim(text.substr(0, pair));
    std::string artist = util::trim(text.substr(pair + 2));
    if (!artist.empty())
        t.artist = std::move(artist);
    return t;
}

std::optional<status_report> parse_status(std::string_view payload) {
    // The literals go first because the JSON grammar has no place for them, and one alone would
    // cost the whole report.
    const json doc = util::parse_json(without_non_finite_literals(payload));
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    status_report r;
    const std::pair<const char*, std::optional<std::int64_t>*> ints[] = {
        {"bt", &r.bt}, {"avrcp", &r.avrcp}, {"ble", &r.ble}, {"auth", &r.auth}, {"seq", &r.seq}};
    for (const auto& [key, slot] : ints)
        if (auto it = doc.find(key); it != doc.end())
            *slot = util::to_int(*it);
    // A stream of another type is passed over without rejecting the other fields.
    if (auto it = doc.find("stream"); it != doc.end() && it->is_string())
        r.stream = it->get<std::string>();
    return r;
}

} // namespace qd::serial_protocol
