#pragma once
// The lyric receiver's serial line protocol without any I/O: cutting bytes into lines, telling
// frames apart, the event table, title lines and status reports. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd::serial_protocol {

// The longest line the device may send, in bytes before its line feed (carriage returns
// included). A lyric line or a status report is some dozens of bytes; a longer line is no line of
// the protocol, and every line is kept in the 300-entry log and sent to every page.
inline constexpr std::size_t MAX_LINE_BYTES = 1024;

// Cuts received bytes at every line feed. Lines are cut on bytes and only then decoded, so a
// character split across two reads arrives whole; invalid UTF-8 becomes U+FFFD. Each byte is
// looked at once. A line longer than MAX_LINE_BYTES is dropped: once it passes the bound its
// bytes are skipped up to its line feed, however long it goes on.
class line_splitter {
public:
    struct result {
        std::vector<std::string> lines; // the complete lines, in order, without line feeds
        // One entry per line that passed MAX_LINE_BYTES in these bytes: how many of `lines` came
        // before it passed the bound.
        std::vector<std::size_t> dropped;
    };
    // Appends bytes and returns the complete lines they finish.
    result feed(std::string_view bytes);
    // Drops the bytes after the last line feed.
    void clear() {
        pending_.clear();
        skipping_ = false;
    }
    std::size_t pending() const { return pending_.size(); }

private:
    std::string pending_;
    bool skipping_ = false; // inside a line that passed the bound
};

// The wire form of a command: its text and one line feed.
std::string command_bytes(std::string_view command);

enum class frame_kind {
    ignored, // empty once trailing carriage returns are gone
    text,    // not a frame: logged only
    pong,    // exactly "$PONG"
    lyric,   // "$LYRIC:" text
    event,   // "$EVT:" name [, parameter]
    status,  // "$STATUS:" payload
    other,   // any other line beginning with "$"
};

struct frame {
    frame_kind kind = frame_kind::ignored;
    std::string line;  // the line without its trailing carriage returns
    std::string body;  // lyric text (untrimmed), event name (trimmed), status payload (untrimmed)
    std::string param; // event parameter (trimmed)
};

// Classifies one decoded line (without its line feed).
frame parse_frame(std::string_view line);

// What an event name does to the receiver record; nullopt for a name in no row.
struct event_row {
    std::optional<std::string> stream;
    std::optional<int> bt, avrcp, ble, auth;
};
std::optional<event_row> event_effect(std::string_view name);

// A title line: the song's title and artist, cut at the first two consecutive spaces; nullopt
// when the text holds no such pair. An empty artist is no artist.
struct title_line {
    std::string title;
    std::optional<std::string> artist;
};
std::optional<title_line> split_title(std::string_view text);

// A status report's values that convert; each absent one leaves its field as it was.
struct status_report {
    std::optional<std::int64_t> bt, avrcp, ble, auth, seq;
    std::optional<std::string> stream;
};
// nullopt when the payload is not a JSON object (NaN, Infinity and -Infinity read as numbers
// that convert to nothing).
std::optional<status_report> parse_status(std::string_view payload);

} // namespace qd::serial_protocol
