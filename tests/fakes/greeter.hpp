#pragma once
// A player at a chosen loopback address and port that only greets (or stays silent) and keeps
// each connection open until the peer closes: the fake player without its echo.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <fakes/fake_player.hpp>

namespace qd::test {

class greeter {
public:
    // Throws when the address and port cannot be bound. Port 0 takes an ephemeral one.
    greeter(std::string address, int port, std::optional<std::string> greeting, bool binary = false)
        : player_(options(std::move(address), port, std::move(greeting), binary)) {}

    int port() const { return player_.port(); }
    int handshakes() const { return player_.handshakes(); }

    // The greeting of a player: serviceType "local_player_wss" with these fields when set.
    static std::string hello(const std::string& server_name, const std::string& device_id) {
        nlohmann::json j{{"serviceType", "local_player_wss"}};
        if (!server_name.empty())
            j["serverName"] = server_name;
        if (!device_id.empty())
            j["deviceId"] = device_id;
        return j.dump();
    }

private:
    static fake_player_options options(std::string address, int port,
                                       std::optional<std::string> greeting, bool binary) {
        fake_player_options o;
        o.greet = greeting.has_value();
        o.greet_binary = binary;
        o.echo = false;
        o.greeting = std::move(greeting);
        o.address = std::move(address);
        o.port = port;
        return o;
    }

    fake_player player_;
};

} // namespace qd::test
