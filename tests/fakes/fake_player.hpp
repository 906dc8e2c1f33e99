#pragma once
// A lyric player on 127.0.0.1 (ephemeral port): a real WebSocket server on its own event loop
// and thread. It greets with a PlayerHello, echoes, pushes the frames a test queues, closes with
// the code a test picks, or stalls (accepts TCP and never answers the handshake). It records
// every frame it receives and the close codes its peers send.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <http/websocket.hpp>

namespace qd::test {

// A frame as the tests see it: the web layer's own message type.
using fake_frame = http::ws_message;

struct fake_player_options {
    bool greet = true;  // the PlayerHello as first frame of every connection
    bool echo = true;   // every received frame is sent back unchanged
    bool stall = false; // accept TCP connections, read nothing, answer nothing
    std::string server_name = "Fake Stage";
    std::string device_id = "fake-device-1";
    std::optional<std::string> greeting{}; // sent instead of the PlayerHello when set
    bool greet_binary = false;             // the greeting in a binary frame, its bytes as given
    std::string address = "127.0.0.1";     // any loopback address, for scans over 127.0.0.N
    int port = 0;                          // 0: an ephemeral port
};

class fake_player {
public:
    explicit fake_player(fake_player_options options = {});
    ~fake_player();
    fake_player(const fake_player&) = delete;
    fake_player& operator=(const fake_player&) = delete;

    int port() const;
    std::string ws_url() const; // ws://<address>:<port>/ws
    std::string hello() const;  // the greeting text it sends

    std::vector<fake_frame> received() const;
    int connections() const;      // accepted connections so far
    int handshakes() const;       // WebSocket handshakes completed so far
    int open_connections() const; // WebSocket connections still open
    std::vector<int> peer_close_codes() const;

    // To every open connection, after what was queued before.
    void push(fake_frame frame);
    void close_all(int code, std::string reason = "");

private:
    struct impl;
    std::shared_ptr<impl> impl_;
};

} // namespace qd::test
