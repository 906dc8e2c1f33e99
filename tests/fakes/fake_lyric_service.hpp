#pragma once
// An online lyric service on 127.0.0.1 (ephemeral port), plain HTTP or TLS with a certificate
// made at start: a small HTTP/1.1 server on an event loop and thread of its own. It answers
// each path with what the test scripted (any status, headers and bytes), or stalls, drips its
// body slowly, sends one far larger than it holds or one without end, or closes without an
// answer; it records every request it receives.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <http/types.hpp>

namespace qd::test {

struct fake_answer {
    enum class mode {
        answer,        // headers and body, then the connection closes
        stall,         // reads the request and never answers
        stall_body,    // sends the headers and part of the body, then nothing
        close_at_once, // closes the connection without a byte
        endless,       // a chunked body, `body` over and over, until the peer goes away
    };
    mode how = mode::answer;
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}};
    std::string body;
    std::chrono::milliseconds delay{0}; // before the first byte of the answer
    // When set, the body goes out one byte at a time with this pause between bytes.
    std::chrono::milliseconds drip{0};
    // The body goes out this many times back to back (the length header counts them all), the
    // fake holding one copy only.
    std::uint64_t repeat = 1;

    static fake_answer json_body(const nlohmann::ordered_json& value, int status = 200);
    static fake_answer bytes(std::string body, std::string content_type, int status = 200);
    static fake_answer redirect(std::string location, int status = 302);
    static fake_answer stalled();
};

struct fake_request {
    std::string method;
    std::string target; // path and query as sent
    std::string path;
    std::string query; // after "?", as sent
    http::header_map headers;
    std::vector<std::pair<std::string, std::string>> header_list; // in the order sent
};

struct fake_service_options {
    bool tls = false;
    // The name the certificate is made for (IP address or DNS name).
    std::string tls_name = "127.0.0.1";
};

class fake_lyric_service {
public:
    explicit fake_lyric_service(fake_service_options options = {});
    ~fake_lyric_service();
    fake_lyric_service(const fake_lyric_service&) = delete;
    fake_lyric_service& operator=(const fake_lyric_service&) = delete;

    int port() const;
    std::string origin() const; // http(s)://127.0.0.1:<port>
    // The PEM file of the certificate (its own authority) when serving TLS.
    std::filesystem::path ca_file() const;

    // Every later request to this path gets this answer; a path without one answers 404.
    void answer(const std::string& path, fake_answer a);
    // The next request to this path gets this answer, before the standing one.
    void answer_once(const std::string& path, fake_answer a);

    std::vector<fake_request> requests() const;
    std::vector<fake_request> requests_to(const std::string& path) const;
    int connections() const;               // accepted so far
    std::uint64_t body_bytes_sent() const; // of every answer so far, chunk framing left out
    int open_connections() const;          // not yet closed by either side
    bool wait_requests(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct impl;
    std::shared_ptr<impl> impl_;
};

// `unit` repeated `times` times, then `tail`, gzip-compressed: a small body that inflates to a
// huge one.
std::string gzip_of(const std::string& unit, std::size_t times, const std::string& tail = "");

// Decodes a form-encoded query ("a=1&b=x+y") into its pairs, in order.
std::vector<std::pair<std::string, std::string>> decode_query(const std::string& query);

} // namespace qd::test
