#pragma once
// Where a request ends, decided from its header alone, and the refusals of requests whose end
// the server and another reader (a proxy in front, the client itself) could see differently: a
// body that one takes for the next request is a request nobody checked. I/O-free; the session
// answers a refusal and closes the connection, since what follows cannot be trusted either.

#include <optional>
#include <string_view>
#include <vector>

#include <util/values.hpp>

namespace qd::http::detail {

struct refusal {
    int status;
    const char* detail;
};

// The parts of a request header that frame its body.
struct framing_fields {
    unsigned version = 11;                           // 10 * major + minor
    std::vector<std::string_view> transfer_encoding; // every Transfer-Encoding field, in order
    bool content_length = false;
};

// The one transfer coding this server reads is chunked, alone: any other coding, or chunked
// applied twice or not last, leaves the body's end unknown.
inline bool only_chunked(const std::vector<std::string_view>& fields) {
    int codings = 0;
    bool chunked = false;
    for (std::string_view field : fields) {
        while (true) {
            std::size_t comma = field.find(',');
            std::string_view coding = util::trim_ows(field.substr(0, comma));
            if (!coding.empty()) { // empty list elements are allowed and mean nothing
                ++codings;
                chunked = util::iequal_ascii(coding, "chunked");
            }
            if (comma == std::string_view::npos)
                break;
            field.remove_prefix(comma + 1);
        }
    }
    return codings == 1 && chunked;
}

inline std::optional<refusal> check_framing(const framing_fields& f) {
    if (f.version < 10 || f.version >= 20)
        return refusal{400, "Unsupported HTTP version"};
    if (f.transfer_encoding.empty())
        return std::nullopt;
    // HTTP/1.0 has no transfer codings: a 1.0 hop in between would frame the body otherwise.
    if (f.version == 10)
        return refusal{400, "Transfer-Encoding is not allowed in an HTTP/1.0 request"};
    if (f.content_length)
        return refusal{400, "Transfer-Encoding and Content-Length together"};
    if (!only_chunked(f.transfer_encoding))
        return refusal{400, "Unsupported Transfer-Encoding"};
    return std::nullopt;
}

// A header block past the limit: the request line alone too long is a URI too long, anything
// else too many or too large fields.
inline refusal header_overflow(bool request_line_whole) {
    if (!request_line_whole)
        return refusal{414, "Request URI too long"};
    return refusal{431, "Request header fields too large"};
}

// A line feed not preceded by a carriage return among the bytes of a header block that is not
// yet whole. The parser waits for CRLF line ends and would otherwise wait for the idle time-out
// on a client that ends its lines with LF alone.
inline bool has_bare_lf(std::string_view header_bytes) {
    for (std::size_t i = header_bytes.find('\n'); i != std::string_view::npos;
         i = header_bytes.find('\n', i + 1))
        if (i == 0 || header_bytes[i - 1] != '\r')
            return true;
    return false;
}

} // namespace qd::http::detail
