#include <util/check.hpp>

#include <gtest/gtest.h>

namespace qd::util {
namespace {

// A broken invariant ends the process and names where and what; a kept one costs nothing.
TEST(Check, ABrokenInvariantAbortsNamingItsPlaceAndCondition) {
    int calls = 0;
    QD_CHECK(++calls == 1);
    EXPECT_EQ(calls, 1) << "the condition is evaluated once";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(QD_CHECK(calls == 2),
                 "invariant broken at .*check_test\\.cpp:[0-9]+ in .*: calls == 2");
}

} // namespace
} // namespace qd::util
