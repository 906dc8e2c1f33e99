#pragma once
// Single byte ranges (RFC 7233): reading a Range header value against a representation's size.
// Pure functions, no I/O; any thread.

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
        whole,         // no usable range: send the representation whole (200)
        partial,       // one satisfiable range (206)
        unsatisfiable, // 416 with "Content-Range: bytes */size"
    };
    kind what = kind::whole;
    byte_range range; // set for partial
    bool operator==(const range_request&) const = default;
};

// The strict grammar of RFC 7233 for one range: "bytes" (any case) "=" then "first-[last]" or
// "-suffix" with optional blanks around them. A last position beyond the end is cut to the last
// byte; a first position at or beyond the end (so any "first-" range of an empty
// representation) or a suffix of zero is unsatisfiable. Another unit, a syntax error, a last
// position before the first or a list of several ranges is passed over (whole): a server may ignore
// a Range header, and serving one range of several would answer a different question.
range_request parse_range(std::string_view value, std::uint64_t size);

// The two positions of "first-last" as a lenient reader gives them (either may be absent), to
// the range they name: both given, first to last; only the first, to the end; only the last N,
// the final N bytes (all of them when N is at least the size); neither, the whole
// representation. The result must lie inside the representation (0 <= first <= last < size),
// else it is unsatisfiable; nothing is cut to fit.
range_request resolve_positions(std::optional<std::int64_t> first, std::optional<std::int64_t> last,
                                std::uint64_t size);

// "bytes first-last/size", the value of Content-Range for a partial answer.
std::string content_range(const byte_range& r, std::uint64_t size);
// "bytes */size", the value of Content-Range for an unsatisfiable range.
std::string unsatisfied_range(std::uint64_t size);

} // namespace qd::http
