#pragma once
// Timing helpers the bench tools share: a monotonic clock in nanoseconds and the percentiles of
// a set of samples.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace qd::bench {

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

} // namespace qd::bench
