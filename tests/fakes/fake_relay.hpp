#pragma once
// The cloud relay on 127.0.0.1 (ephemeral port), plain or TLS with a certificate a test made:
// a real HTTP and WebSocket server on its own event loop and thread. It claims, refreshes and
// revokes pairing codes, accepts screens on "/remoteservice/ws/screen", sends them what a test
// queues (control events, lyric messages, chunked transfers), drops or stalls their links or
// refuses them with an HTTP status, and records every request and frame it gets.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qd::test {

struct fake_relay_options {
    // TLS with this certificate and key (PEM files); plain HTTP when empty.
    std::filesystem::path cert_file = {};
    std::filesystem::path key_file = {};
    std::string address = "127.0.0.1";
    // Accept TCP connections and never answer anything on them.
    bool stall = false;
};

struct relay_request {
    std::string method;
    std::string target; // path and query as sent
    std::string body;
    std::chrono::steady_clock::time_point at; // when it arrived
};

// One HTTP answer the fake gives to a pairing request, its body sent as it stands (a test may
// name its encoding with a header: "Content-Encoding: gzip" and a gzip_of body).
struct relay_answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {};
};

class fake_relay {
public:
    explicit fake_relay(fake_relay_options options = {});
    ~fake_relay();
    fake_relay(const fake_relay&) = delete;
    fake_relay& operator=(const fake_relay&) = delete;

    int port() const;
    // "http://host:port" or "https://host:port"; host defaults to the listening address.
    std::string base_url(const std::string& host = "") const;

    // Pairing. By default a claim issues a new pair ("100001"/"secret-1", "100002"/...), and a
    // refresh of a pair it issued and did not revoke issues the next one (403 otherwise).
    // Queued answers are given first, one per request.
    void queue_claim_answer(relay_answer a);
    void queue_refresh_answer(relay_answer a);
    // A revoked code is refused: screen connections with it get 403.
    void revoke(const std::string& code);
    std::string last_code() const;
    std::string last_secret() const;
    std::vector<relay_request> requests() const; // pairing requests and screen upgrades
    // The bytes of each pairing answer (head and body) that went out before the write ended, in
    // order: fewer than the answer's own when the client stopped reading it.
    std::vector<std::size_t> pairing_answers_written() const;

    // Screens. A refusal status answers every upgrade with that status (0: accept).
    void refuse_screens(int status);
    int handshakes() const;                          // screen connections accepted so far
    int open_screens() const;                        // screen connections open now
    int tcp_connections() const;                     // TCP connections accepted so far (all kinds)
    std::vector<std::string> screen_targets() const; // the upgrade targets, in order
    std::vector<std::string> received() const;       // text frames from screens, in order

    // To every open screen, after what was queued before.
    void send(const std::string& text);
    void send_all(const std::vector<std::string>& texts);
    // Ends every screen link: a close frame with this code, or the TCP connection cut at once.
    void close_screens(int code);
    void drop_screens();
    // Stops reading the screens' links once the frame being read has come (so their pings go
    // unanswered), or reads again.
    void stall_screens(bool stalled);

private:
    struct impl;
    std::shared_ptr<impl> impl_;
};

// The messages of one chunked transfer of `payload` (SYNC_BEGIN, the SYNC_CHUNKs in index
// order, SYNC_COMMIT), cut into chunks of `chunk_bytes`.
std::vector<std::string> chunked_transfer(const std::string& transfer_id,
                                          const std::string& payload, std::size_t chunk_bytes,
                                          const std::string& begin_extra = "");

} // namespace qd::test
