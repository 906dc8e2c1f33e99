#include <util/check.hpp>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace qd::util {

void check_failed(const char* condition, const char* file, int line,
                  const char* function) noexcept {
    // One write of a text on the stack: the heap or the logger may be what broke.
    char text[1024];
    const int n = std::snprintf(text, sizeof text, "qd: invariant broken at %s:%d in %s: %s\n",
                                file, line, function, condition);
    if (n > 0) {
        const auto len = static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n)
                                                                   : sizeof text - 1;
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text, len);
    }
    std::abort();
}

} // namespace qd::util
