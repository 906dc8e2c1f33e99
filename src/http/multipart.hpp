#pragma once
// multipart/form-data read as it arrives: one state machine fed the body in pieces of any size
// (a boundary may straddle two pieces), part headers read whole under a limit, part contents
// handed on in pieces without being kept. No I/O of its own; one parser belongs to one request
// and is used from one thread at a time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <http/types.hpp>

namespace qd::http::multipart {

// The boundary of a "multipart/form-data; boundary=..." media type (quoted or not, 1 to 70
// characters); nullopt for any other media type or a missing or unusable boundary.
std::optional<std::string> boundary_of(std::string_view content_type);

// One part's headers, read whole before its content.
struct part_info {
    header_map headers;
    std::string name;                    // the form field name ("" when absent)
    std::optional<std::string> filename; // set for a file part ("" when sent empty)
    std::string content_type;            // "" when absent
};

// Receives the parts in body order. The views are only valid during the call.
class sink {
public:
    virtual ~sink() = default;
    virtual void begin_part(const part_info& part) = 0;
    virtual void part_data(std::string_view bytes) = 0;
    virtual void end_part() = 0;
};

struct limits {
    std::size_t header_bytes = 16 * 1024; // one part's header block
    std::size_t parts = 256;
};

class parser {
public:
    enum class status { more, complete, failed };

    explicit parser(std::string boundary, limits lim = {});

    // Takes the next piece of the body. After `complete` (the closing boundary was read) the
    // rest of the body is ignored; after `failed` nothing more is taken and error() says why.
    status feed(std::string_view bytes, sink& out);
    // The body has ended: `complete` only when the closing boundary was read. A part left open
    // is not ended (no end_part), so the sink can tell a cut-off content from a whole one.
    status finish();

    status state() const { return status_; }
    const std::string& error() const { return error_; }

private:
    enum class step { start, preamble, after_delimiter, padding, headers, body, epilogue };

    // Consumes what it can of `in`; returns the number of bytes used. Stops early only when
    // it needs more bytes than `in` holds, or once the parser is done.
    std::size_t consume(std::string_view in, sink& out);
    // Length of the longest end of `in` that could begin a delimiter.
    std::size_t partial_delimiter(std::string_view in) const;
    bool read_headers(std::string_view block, part_info& part);
    void fail(std::string why);

    std::string delimiter_; // "\r\n--" + boundary
    limits limits_;
    step step_ = step::start;
    status status_ = status::more;
    std::string error_;
    std::string held_; // bytes that could not be used yet (a possible delimiter, a header block)
    std::size_t parts_ = 0;
    bool in_part_ = false;
};

} // namespace qd::http::multipart
