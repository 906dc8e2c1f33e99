#pragma once
// Single byte ranges (RFC 7233): reading a Range header value against a representation's size,
// in each of the three readings this server has. Pure functions, no I/O; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qd::http {

// Inclusive offsets into the representation.
struct byte_range {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t length() const { return last - first + 1; }
    bool operator==(const byte_range&) const = default;
};

struct range_request {
    enum class kind {
        whole,         // no range to serve: send the representation whole (200)
        partial,       // one satisfiable range (206)
        unsatisfiable, // the range names nothing of the representation (416)
        unreadable,    // a value the dialect refuses to guess at (416); never in `strict`
    };
    kind what = kind::whole;
    byte_range range; // set for partial
    bool operator==(const range_request&) const = default;
};

// How a Range value is read. All three take one range, "first-last", "first-" or a suffix
// "-N" (the last N bytes, all of them when N is at least the size), and refuse a suffix of 0
// and any range that starts at or beyond the end; they differ in everything else:
//
//                       strict (files)          library (videos)          upload (uploads)
//   value               blanks around cut       as received               white space cut
//   unit                "bytes" in any case,    text before the first     begins with "bytes="
//                       blanks around it        "=", white space cut:     exactly
//                                               exactly "bytes"
//   another unit        whole                   unreadable                whole
//   positions           digits only             decimal integers, a sign and white space
//                                               around them allowed
//   "bytes=a-b,c-d"     list elements (empty    unreadable (the list      unreadable (more than
//                       ones skipped): several  fails as a number)        one "-")
//                       are whole
//   no "-" ("bytes=5")  whole                   "5-"                      "5-"
//   neither position    whole                   the whole representation as one range
//   other syntax        whole                   unreadable                unreadable
//   last beyond end     cut to the last byte    unsatisfiable             unsatisfiable
//   last before first   whole                   unsatisfiable             unsatisfiable
//   empty file          "first-" unsatisfiable, every range unsatisfiable
//                       a suffix whole
//
// `strict` is the grammar of RFC 7233, which lets a server ignore a Range header it cannot
// read: it never answers unreadable, and it passes over a list, since serving one range of
// several would answer a different question. The two video dialects read their numbers as
// numbers of any length (a number past 64 bits lies beyond every file) and fit nothing: a range
// must lie inside the file as asked. Whether a Range header applies at all (If-Range, an empty
// value, a method) is the caller's to decide.
enum class range_dialect { strict, library, upload };

range_request read_range(std::string_view value, std::uint64_t size, range_dialect dialect);

// "bytes first-last/size", the value of Content-Range for a partial answer.
std::string content_range(const byte_range& r, std::uint64_t size);
// "bytes */size", the value of Content-Range for an unsatisfiable range.
std::string unsatisfied_range(std::uint64_t size);

} // namespace qd::http
