// `make bench`, media library: one multipart upload of a file to the service, timed from the
// first byte sent to the answer, and the same bytes copied on the disk the service writes to.
//
//   qd_bench upload PORT FILE        -> status, mib_s, seconds, answer (first 200 bytes)
//   qd_bench copy FILE DIR           -> mib_s, seconds (read FILE, write and sync it in DIR)
//   qd_bench stalled-uploads PORT PID DIR N
//                                    -> idle_kib, stalled_kib, taken: the service's resident
//                                       memory before, and with N uploads that sent their part
//                                       header and 1 KiB and wait (once DIR holds N temporary
//                                       files)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <bench_common.hpp>

namespace qd::bench {

namespace {

using steady = std::chrono::steady_clock;

constexpr std::size_t PIECE = 1 << 20;

double seconds_since(steady::time_point t0) {
    return std::chrono::duration<double>(steady::now() - t0).count();
}

int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("connect failed");
    return fd;
}

std::size_t temporaries_in(const std::string& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().ends_with(".part"))
            ++n;
    return n;
}

} // namespace

int cmd_upload(int port, const std::string& file) {
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0)
        throw std::runtime_error("cannot open " + file);
    const std::string boundary = "----qdBenchBoundary9a1c";
    const std::string head = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; "
                             "filename=\"bench.mp4\"\r\nContent-Type: video/mp4\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    const std::uint64_t length = head.size() + static_cast<std::uint64_t>(st.st_size) + tail.size();

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("connect failed");
    const std::string request = "POST /api/custom-videos/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: multipart/form-data; boundary=" +
                                boundary + "\r\nContent-Length: " + std::to_string(length) +
                                "\r\n\r\n" + head;
    const auto t0 = steady::now();
    send_all(fd, request);
    std::vector<char> buf(PIECE);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0)
            throw std::runtime_error("read failed");
        if (n == 0)
            break;
        send_all(fd, std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    send_all(fd, tail);
    std::string answer;
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        answer.append(buf.data(), static_cast<std::size_t>(n));
        auto end = answer.find("\r\n\r\n");
        if (end == std::string::npos)
            continue;
        auto cl = answer.find("Content-Length: ");
        if (cl != std::string::npos &&
            answer.size() >= end + 4 + std::strtoull(answer.c_str() + cl + 16, nullptr, 10))
            break;
    }
    const double secs = seconds_since(t0);
    ::close(fd);
    ::close(in);
    const int status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
    std::string body = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4), 200);
    for (auto& c : body)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::printf("status=%d\nseconds=%.3f\nmib_s=%.1f\nanswer=%s\n", status, secs,
                static_cast<double>(st.st_size) / 1048576.0 / secs, body.c_str());
    return 0;
}

int cmd_stalled_uploads(int port, int pid, const std::string& dir, int count) {
    const std::string boundary = "----qdBenchBoundary9a1c";
    const std::string head = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; "
                             "filename=\"stalled.mp4\"\r\nContent-Type: video/mp4\r\n\r\n";
    // They announce 200 MiB, as a real upload would, and send 1 KiB of it.
    const std::string request =
        "POST /api/custom-videos/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: multipart/form-data; boundary=" +
        boundary + "\r\nContent-Length: " + std::to_string(head.size() + (200u << 20)) +
        "\r\n\r\n" + head + std::string(1024, 'v');
    const long idle = rss_kib(pid);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        fds.push_back(connect_loopback(port));
        send_all(fds.back(), request);
    }
    // Each has had its kilobyte written once its temporary file is there.
    const auto t0 = steady::now();
    std::size_t taken = 0;
    while ((taken = temporaries_in(dir)) < static_cast<std::size_t>(count) &&
           seconds_since(t0) < 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // whatever follows has run
    const long stalled = rss_kib(pid);
    for (int fd : fds)
        ::close(fd);
    std::printf("idle_kib=%ld\nstalled_kib=%ld\ntaken=%zu\n", idle, stalled, taken);
    return 0;
}

int cmd_copy(const std::string& file, const std::string& dir) {
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string target = (std::filesystem::path(dir) / "bench-copy.bin").string();
    if (in < 0)
        throw std::runtime_error("cannot open " + file);
    const auto t0 = steady::now();
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        throw std::runtime_error("cannot create " + target);
    std::vector<char> buf(PIECE);
    std::uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0)
            throw std::runtime_error("read failed");
        if (n == 0)
            break;
        if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n)
            throw std::runtime_error("write failed");
        total += static_cast<std::uint64_t>(n);
    }
    // The service makes each upload durable before it answers: so does the copy.
    if (::fsync(out) != 0)
        throw std::runtime_error("fsync failed");
    ::close(out);
    const double secs = seconds_since(t0);
    ::close(in);
    ::unlink(target.c_str());
    std::printf("seconds=%.3f\nmib_s=%.1f\n", secs, static_cast<double>(total) / 1048576.0 / secs);
    return 0;
}

} // namespace qd::bench
