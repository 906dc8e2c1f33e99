#pragma once
// The display page's side of a WebSocket, blocking, on a private event loop; unlike the
// support client it tells the close code and reason the service sent.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "fakes/fake_player.hpp"

namespace qd::test {

class page_client {
public:
    explicit page_client(const std::string& url); // throws when the connection fails
    ~page_client();

    // Next frame; nullopt once the socket has ended (or on time-out).
    std::optional<fake_frame> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void send(fake_frame frame);
    void close(int code = 1000);
    // After read() gave nullopt: the peer's close frame (code 0: none).
    int close_code() const;
    std::string close_reason() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace qd::test
