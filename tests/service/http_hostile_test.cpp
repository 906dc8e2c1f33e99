// Hostile HTTP/1.1 against the real service over raw TCP: every malformed or ambiguous request
// gets a status line and a JSON detail, then the connection closes, and nothing smuggled in a
// body is ever answered as a request of its own.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <support/media.hpp>
#include <support/service.hpp>

namespace qd::test {
namespace {

// Two tests drive a freshly started service through raw sockets. The first walks a table of
// requests, each on its own connection, and checks the status, the close header, the body and then
// that no further bytes follow. The second keeps 50 connections half-sent while ordinary calls go
// through. This constant is a complete, valid request appended after bad framing, so a service
// that carried on parsing would give itself away with a second answer.
const std::string SMUGGLED = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";

// Each name is distinct, so duplicates play no part: n = 2 gives "X-H0: v" and "X-H1: v", each
// ending in CRLF. The blank line that ends the header block is left to the caller.
std::string many_headers(int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "X-H" + std::to_string(i) + ": v\r\n";
    return out;
}

TEST(HttpHostile, MalformedRequestsAreAnsweredThenClosed) {
    using namespace std::string_literals;
    service s;
    struct row {
        const char* what;
        // A std::string keeps its length, so the row with a NUL in its path is sent whole; that
        // literal needs its s suffix for the same reason.
        std::string request;
        int status;
    };
    const std::string put = "PUT /api/config HTTP/1.1\r\nHost: x\r\n";
    // Some values are chosen to the byte. Content-Length 5 exactly covers the "0\r\n\r\n" chunked
    // ending, so both readings stop where SMUGGLED starts. 18446744073709551617 is 2^64 + 1, which
    // would wrap to 1. The last row never sends a blank line, so its 400 has to come before the
    // headers are complete.
    const std::vector<row> rows = {
        {"unknown coding", put + "Transfer-Encoding: xchunked\r\n\r\n" + SMUGGLED, 400},
        {"chunked not last", put + "Transfer-Encoding: chunked, identity\r\n\r\n" + SMUGGLED, 400},
        {"coding we do not decode", put + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
        {"chunked and a length",
         put + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + SMUGGLED, 400},
        {"a length and chunked",
         put + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + SMUGGLED, 400},
        {"unknown coding and a length",
         put + "Transfer-Encoding: xchunked\r\nContent-Length: " + std::to_string(SMUGGLED.size()) +
             "\r\n\r\n" + SMUGGLED,
         400},
        {"chunked in HTTP/1.0",
         "PUT /api/config HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"two different lengths", put + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"negative length", put + "Content-Length: -1\r\n\r\n", 400},
        {"length past 64 bits", put + "Content-Length: 18446744073709551617\r\n\r\n", 400},
        {"bad chunk size", put + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400},
        {"NUL in the path", "GET /api/he\0alth HTTP/1.1\r\nHost: x\r\n\r\n"s, 400},
        {"HTTP/2.0", "GET /api/health HTTP/2.0\r\nHost: x\r\n\r\n", 400},
        {"100 KiB URL",
         "GET /api/health?q=" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        {"100 KiB header line",
         "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'b') +
             "\r\n\r\n",
         431},
        {"10,000 headers", "GET /api/health HTTP/1.1\r\nHost: x\r\n" + many_headers(10000) + "\r\n",
         431},
        {"bare LF line ends", "GET /api/health HTTP/1.1\nHost: x\n\n", 400},
        {"one bare LF among CRLFs", "GET /api/health HTTP/1.1\r\nHost: x\nX-A: b\r\n", 400},
    };
    for (const auto& r : rows) {
        raw_client c(s.port());
        try {
            c.send(r.request);
        } catch (const std::exception& e) {
            // Recorded without ending the test, so the remaining rows still run.
            ADD_FAILURE() << r.what << ": the request was cut off: " << e.what();
            continue;
        }
        http_result a = c.answer();
        EXPECT_EQ(a.status, r.status) << r.what;
        EXPECT_EQ(a.header("Connection").value_or(""), "close") << r.what;
        EXPECT_NE(a.body.find("\"detail\""), std::string::npos) << r.what << ": " << a.body;
        std::string rest;
        // Reads on until an empty piece, collecting whatever follows the first answer.
        for (std::string piece; !(piece = c.read_some(65536)).empty();)
            rest += piece;
        EXPECT_EQ(rest, "") << r.what << ": answered a second request";
    }
    // The same service instance must still work after all the bad input.
    EXPECT_EQ(http_get(s.port(), "/api/health").status, 200);
}

// Clients that send their requests a byte at a time: everyone else is answered in between, and
// each slow request is answered once it is whole.
TEST(HttpHostile, RequestsTrickledByteByByteHoldUpNobody) {
    service s;
    const std::string request = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::unique_ptr<raw_client>> slow;
    for (int i = 0; i < 50; ++i)
        slow.push_back(std::make_unique<raw_client>(s.port()));
    // Every client advances by one byte per round, so all 50 requests stay incomplete until the
    // final round.
    for (std::size_t at = 0; at < request.size(); ++at) {
        for (auto& c : slow)
            c->send(request.substr(at, 1));
        ASSERT_EQ(http_get(s.port(), "/api/config").status, 200) << "after byte " << at;
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the clients' own pace
    }
    for (auto& c : slow)
        EXPECT_EQ(c->answer().status, 200);
}

} // namespace
} // namespace qd::test
