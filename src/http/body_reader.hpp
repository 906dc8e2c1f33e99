#pragma once
// A request body read as it arrives, for routes that take their body in pieces (uploads): the
// server hands the handler a reader instead of the whole body. Loop thread only.

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

namespace qd::http {

class body_reader {
public:
    virtual ~body_reader() = default;
    // The next bytes of the body, at most `into.size()`; 0 once the body has ended. Throws
    // boost::system::system_error when the connection breaks, the client stops sending for too
    // long or the body passes the route's limit.
    virtual boost::asio::awaitable<std::size_t> read_some(std::span<char> into) = 0;
    // Whether the whole body has been read.
    virtual bool done() const = 0;
};

} // namespace qd::http
