#pragma once
// Helpers of the media tests: SHA-256 of bodies, seeded bytes, a raw loopback client that sends
// a request in the pieces a test chooses, and multipart uploads made on the fly.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <support/service.hpp>

namespace qd::test {

std::string sha256(std::string_view data);

// SHA-256 over bytes that arrive in pieces.
class hasher {
public:
    hasher();
    ~hasher();
    hasher(const hasher&) = delete;
    hasher& operator=(const hasher&) = delete;
    void add(std::string_view data);
    std::string hex();

private:
    void* ctx_;
};

// `n` bytes from a seeded generator.
std::string random_bytes(std::size_t n, unsigned seed);

class raw_client {
public:
    explicit raw_client(int port);
    ~raw_client();
    raw_client(const raw_client&) = delete;
    raw_client& operator=(const raw_client&) = delete;
    void send(std::string_view data);
    // One answer: status, headers and a body of the declared length; what came after it is
    // kept for the next answer.
    http_result answer();
    // At most `n` bytes of whatever comes next ("" when the peer closed).
    std::string read_some(std::size_t n);

private:
    bool fill(std::string& buf);
    int fd_ = -1;
    std::string after_; // bytes past the last answer
};

inline const std::string UPLOAD_BOUNDARY = "----qdTestBoundaryA1b2C3";

// A multipart body with one file part named "file" around content sent separately.
struct upload_body {
    std::string head, tail;
    std::uint64_t content = 0;
    std::uint64_t length() const { return head.size() + content + tail.size(); }
};
upload_body file_part(const std::string& filename, std::uint64_t content,
                      const std::string& preamble = "");
// The request line and headers of POST /api/custom-videos/upload with that length.
std::string upload_request(std::uint64_t length);

// Sends `size` bytes from a seeded generator in uneven pieces (the delimiter's first bytes
// among them), at most `stop_after`; returns the hash of what was sent.
std::string send_content(raw_client& c, std::uint64_t size, unsigned seed,
                         std::uint64_t stop_after = UINT64_MAX);

// The names of the upload temporary files in a directory.
std::vector<std::string> part_files(const std::filesystem::path& dir);

} // namespace qd::test
