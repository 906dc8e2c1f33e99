#include <http/byte_range.hpp>

#include <gtest/gtest.h>

namespace qd::http {
namespace {

using kind = range_request::kind;

constexpr range_request whole{};
constexpr range_request unsatisfiable{kind::unsatisfiable, {}};
constexpr range_request part(std::uint64_t first, std::uint64_t last) {
    return {kind::partial, {first, last}};
}

TEST(ByteRange, StrictGrammarAgainstASize) {
    struct row {
        const char* value;
        std::uint64_t size;
        range_request want;
    };
    const row rows[] = {
        {"bytes=0-499", 1000, part(0, 499)},
        {"bytes=500-999", 1000, part(500, 999)},
        {"bytes=500-", 1000, part(500, 999)},
        {"bytes=0-0", 1000, part(0, 0)},
        {"bytes=999-999", 1000, part(999, 999)},
        {"bytes=-1", 1000, part(999, 999)},
        {"bytes=-500", 1000, part(500, 999)},
        {"bytes=-5000", 1000, part(0, 999)},
        {"bytes=0-5000", 1000, part(0, 999)},
        {"bytes=0-99999999999999999999999", 1000, part(0, 999)},
        {"BYTES=1-2", 1000, part(1, 2)},
        {" bytes = 1-2 ", 1000, part(1, 2)},
        {"bytes=,1-2,", 1000, part(1, 2)},
        {"bytes=1-2 ", 1000, part(1, 2)},
        // Unsatisfiable: nothing of the representation is named.
        {"bytes=1000-", 1000, unsatisfiable},
        {"bytes=1000-2000", 1000, unsatisfiable},
        {"bytes=99999999999999999999999-", 1000, unsatisfiable},
        {"bytes=-0", 1000, unsatisfiable},
        {"bytes=0-", 0, unsatisfiable},
        {"bytes=0-0", 0, unsatisfiable},
        {"bytes=-5", 0, whole},
        // Passed over: the answer is the whole representation.
        {"", 1000, whole},
        {"bytes", 1000, whole},
        {"bytes=", 1000, whole},
        {"bytes=-", 1000, whole},
        {"bytes=5", 1000, whole},
        {"bytes=5-1", 1000, whole},
        {"bytes=a-5", 1000, whole},
        {"bytes=1 - 2", 1000, whole},
        {"bytes=+1-2", 1000, whole},
        {"bytes=1--2", 1000, whole},
        {"bytes=0-1,5-6", 1000, whole},
        {"items=0-5", 1000, whole},
        {"bytes 0-5", 1000, whole},
    };
    for (const auto& r : rows)
        EXPECT_EQ(parse_range(r.value, r.size), r.want) << '"' << r.value << "\" size " << r.size;
}

TEST(ByteRange, LenientPositionsMustFitTheRepresentation) {
    using pos = std::optional<std::int64_t>;
    struct row {
        pos first, last;
        std::uint64_t size;
        range_request want;
    };
    const pos none;
    const row rows[] = {
        {100, 199, 1000, part(100, 199)},
        {0, 999, 1000, part(0, 999)},
        {500, none, 1000, part(500, 999)},
        {none, 100, 1000, part(900, 999)},
        {none, 5000, 1000, part(0, 999)},
        {none, INT64_MAX, 1000, part(0, 999)},
        {none, none, 1000, part(0, 999)},
        // Nothing is cut to fit.
        {0, 1000, 1000, unsatisfiable},
        {1000, none, 1000, unsatisfiable},
        {500, 100, 1000, unsatisfiable},
        {0, INT64_MAX, 1000, unsatisfiable},
        {none, 0, 1000, unsatisfiable},
        {none, -5, 1000, unsatisfiable},
        {none, INT64_MIN, 1000, unsatisfiable},
        {-1, 5, 1000, unsatisfiable},
        {5, -1, 1000, unsatisfiable},
        {none, none, 0, unsatisfiable},
        {none, 10, 0, unsatisfiable},
        {0, none, 0, unsatisfiable},
    };
    for (const auto& r : rows)
        EXPECT_EQ(resolve_positions(r.first, r.last, r.size), r.want)
            << (r.first ? std::to_string(*r.first) : "_") << "-"
            << (r.last ? std::to_string(*r.last) : "_") << " size " << r.size;
}

TEST(ByteRange, HeaderValues) {
    EXPECT_EQ(content_range({100, 199}, 1000), "bytes 100-199/1000");
    EXPECT_EQ(unsatisfied_range(0), "bytes */0");
    EXPECT_EQ((byte_range{100, 199}.length()), 100u);
}

} // namespace
} // namespace qd::http
