#pragma once
// A minimal player greeting server at a chosen loopback address and port: each WebSocket
// connection gets one text frame (the greeting, or nothing when none is set) and stays open
// until the peer closes. Own io_context and thread.

#include <memory>
#include <optional>
#include <string>

namespace qd::test {

class greeter {
public:
    // Throws when the address and port cannot be bound. Port 0 takes an ephemeral one.
    greeter(std::string address, int port, std::optional<std::string> greeting);
    ~greeter();
    greeter(const greeter&) = delete;
    greeter& operator=(const greeter&) = delete;

    int port() const;
    int handshakes() const; // WebSocket handshakes completed

    // The greeting of a player: serviceType "local_player_wss" with these fields when set.
    static std::string hello(const std::string& server_name, const std::string& device_id);

private:
    struct impl;
    std::shared_ptr<impl> impl_;
};

} // namespace qd::test
