#pragma once
// Timing helpers the bench tools share: a monotonic clock in nanoseconds and the percentiles of
// a set of samples.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

namespace qd::bench {

// A process's resident memory in KiB, from /proc; throws once the process is gone.
inline long rss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    throw std::runtime_error("no such process");
}

// Sends all of `s` on a blocking socket; throws when the connection fails first.
inline void send_all(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct percentiles {
    double p50 = 0, p99 = 0;
    std::size_t n = 0;
};

// p50 and p99 of samples in nanoseconds, in microseconds.
inline percentiles percentiles_us(std::vector<std::int64_t> ns) {
    percentiles p;
    p.n = ns.size();
    if (ns.empty())
        return p;
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) {
        auto i = static_cast<std::size_t>(q * static_cast<double>(ns.size()));
        return static_cast<double>(ns[std::min(i, ns.size() - 1)]) / 1000.0;
    };
    p.p50 = at(0.50);
    p.p99 = at(0.99);
    return p;
}

// The tag number a reader saw last and when, marked by the reader's thread and awaited by the
// sender's.
struct seen_mark {
    std::mutex mu;
    std::condition_variable cv;
    long long seq = -1;
    std::int64_t at_ns = 0;

    void mark(long long s, std::int64_t t) {
        std::lock_guard<std::mutex> g(mu);
        if (s > seq) {
            seq = s;
            at_ns = t;
        }
        cv.notify_all();
    }
    // The time `s` was seen, or -1 when it was not within the limit.
    std::int64_t wait(long long s) {
        std::unique_lock<std::mutex> g(mu);
        if (!cv.wait_for(g, std::chrono::seconds(2), [&] { return seq >= s; }) || seq != s)
            return -1;
        return at_ns;
    }
};

} // namespace qd::bench
