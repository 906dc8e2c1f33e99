#pragma once
// Broken invariants: a condition the code relies on that does not hold ends the process at once,
// in every build, naming its place and the condition on standard error. Going on would act on
// state that is known to be wrong (a second write in flight on one socket, a byte count below
// zero), which is worse for a long-running service than a restart. Any thread.

namespace qd::util {

[[noreturn]] void check_failed(const char* condition, const char* file, int line,
                               const char* function) noexcept;

} // namespace qd::util

// Aborts unless `condition` holds; kept in release builds (unlike assert).
#define QD_CHECK(condition)                                                                        \
    ((condition) ? static_cast<void>(0)                                                            \
                 : ::qd::util::check_failed(#condition, __FILE__, __LINE__, __func__))
