// `make bench`, manual lyrics: what the whole record published on every step costs the service
// while pages do not read the monitor. Resident memory of the service is read from /proc beside
// its own idle figure taken at the start of the same run.
//
//   qd_bench manual-memory PORT PID STEPS PAGES
//     -> idle_kib; oversized_lines, oversized_status (a start of 250,000 one-letter lines, 1 MB);
//        cap_status, cap_kib (the largest start taken, then STEPS "next");
//        semi_status, semi_kib (the same with time tags, then STEPS "next"); failed_steps

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <bench_common.hpp>
#include <manual_lyrics.hpp>

namespace qd::bench {

namespace {

using json = nlohmann::ordered_json;

int connect_to(int port, int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    if (rcvbuf > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

// One POST on a connection of its own, read to its end: the answer's status, 0 when none came.
int post(int port, const std::string& path, const std::string& body) {
    int fd = connect_to(port);
    send_all(fd, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                     "Content-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string answer;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
}

// A monitor page that asks for the upgrade and then never reads a byte, with a small receive
// buffer: everything the service sends it piles up on the service's side.
int silent_page(int port) {
    int fd = connect_to(port, 4096);
    send_all(fd, "GET /api/monitor HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n");
    return fd;
}

// The resident memory once the service has settled after the last request.
long settled_rss_kib(int pid) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return rss_kib(pid);
}

int steps(int port, int count) {
    int failed = 0;
    for (int i = 0; i < count; ++i)
        if (post(port, "/api/manual-lyrics/next", "") != 200)
            ++failed;
    return failed;
}

} // namespace

int cmd_manual_memory(int port, int pid, int step_count, int page_count) {
    const long idle = rss_kib(pid);
    std::vector<int> pages;
    for (int i = 0; i < page_count; ++i)
        pages.push_back(silent_page(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // The request of the report: a megabyte of one-letter lines.
    const int oversized = 250000;
    json lines = json::array();
    for (int i = 0; i < oversized; ++i)
        lines.push_back("a");
    const int oversized_status =
        post(port, "/api/manual-lyrics/start", json{{"lines", lines}}.dump());
    int failed = steps(port, step_count);

    // The largest start taken: as many lines as allowed, their text filling the byte bound.
    const std::size_t n = manual_lyrics::MAX_LINES;
    const std::string line(manual_lyrics::MAX_TEXT_BYTES / n, 'y');
    lines = json::array();
    for (std::size_t i = 0; i < n; ++i)
        lines.push_back(line);
    const int cap_status = post(port, "/api/manual-lyrics/start", json{{"lines", lines}}.dump());
    failed += steps(port, step_count);
    const long cap = settled_rss_kib(pid);

    // The same bound shared between the lines and the texts of their time tags.
    const std::string half(manual_lyrics::MAX_TEXT_BYTES / n / 2, 'z');
    lines = json::array();
    json timed = json::array();
    for (std::size_t i = 0; i < n; ++i) {
        lines.push_back(half);
        timed.push_back(json{{"time", static_cast<double>(i)}, {"text", half}});
    }
    const int semi_status = post(port, "/api/manual-lyrics/start",
                                 json{{"lines", lines}, {"mode", "semi"}, {"timed", timed}}.dump());
    failed += steps(port, step_count);
    const long semi = settled_rss_kib(pid);

    for (int fd : pages)
        ::close(fd);
    std::printf("idle_kib=%ld\noversized_lines=%d\noversized_status=%d\ncap_lines=%zu\n"
                "cap_bytes=%zu\ncap_status=%d\ncap_kib=%ld\nsemi_status=%d\nsemi_kib=%ld\n"
                "failed_steps=%d\n",
                idle, oversized, oversized_status, n, line.size() * n, cap_status, cap, semi_status,
                semi, failed);
    return 0;
}

} // namespace qd::bench
