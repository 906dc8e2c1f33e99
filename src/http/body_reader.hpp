#pragma once
// A request body read as it arrives, for routes that take their body in pieces (uploads): the
// server hands the handler a reader instead of the whole body. Loop thread only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

namespace qd::http {

// The server's refusal of a body: the status and detail that the request is answered with.
struct body_refusal {
    int status;
    const char* detail;
};

class body_reader {
public:
    virtual ~body_reader() = default;
    // The next bytes of the body, at most `into.size()`; 0 once the body has ended. Throws
    // boost::system::system_error when the connection breaks, the client stops sending for too
    // long or falls behind the server's floor (server_options::streamed_body), or the body
    // passes the route's limit.
    virtual boost::asio::awaitable<std::size_t> read_some(std::span<char> into) = 0;
    // Set once the server has refused the body (past the route's limit; the read failed): the
    // request is then answered with the refusal, not with what the handler made of its failure.
    virtual std::optional<body_refusal> refusal() const = 0;
    // Whether the whole body has been read.
    virtual bool done() const = 0;
    // Bytes that a read would get now, without waiting (0: the next read waits for the
    // client), so that a handler sizes its buffer to what arrives.
    virtual std::size_t available() const = 0;
    // Bytes of the body still to come, when its length was declared.
    virtual std::optional<std::uint64_t> remaining() const = 0;
};

} // namespace qd::http
