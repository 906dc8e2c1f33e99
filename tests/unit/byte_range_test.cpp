#include <http/byte_range.hpp>

#include <gtest/gtest.h>

namespace qd::http {
namespace {

using kind = range_request::kind;

constexpr range_request whole{};
constexpr range_request unsatisfiable{kind::unsatisfiable, {}};
constexpr range_request unreadable{kind::unreadable, {}};
constexpr range_request part(std::uint64_t first, std::uint64_t last) {
    return {kind::partial, {first, last}};
}

// The dialects a row holds for.
enum : unsigned { S = 1, L = 2, U = 4, LU = L | U };

const char* name(range_dialect d) {
    switch (d) {
    case range_dialect::strict:
        return "strict";
    case range_dialect::library:
        return "library";
    case range_dialect::upload:
        return "upload";
    }
    return "?";
}

// One Range value in the three readings: the static files' strict grammar (S), the library
// videos (L) and the uploaded videos (U).
TEST(ByteRange, OneValueInEachDialect) {
    struct row {
        unsigned in;
        std::string value;
        std::uint64_t size;
        range_request want;
    };
    const std::string max64 = "9223372036854775807";
    const row rows[] = {
        // strict: one range of RFC 7233's grammar.
        {S, "bytes=0-499", 1000, part(0, 499)},
        {S, "bytes=500-999", 1000, part(500, 999)},
        {S, "bytes=500-", 1000, part(500, 999)},
        {S, "bytes=0-0", 1000, part(0, 0)},
        {S, "bytes=999-999", 1000, part(999, 999)},
        {S, "bytes=-1", 1000, part(999, 999)},
        {S, "bytes=-500", 1000, part(500, 999)},
        {S, "bytes=-5000", 1000, part(0, 999)},
        {S, "bytes=0-5000", 1000, part(0, 999)},
        {S, "bytes=0-99999999999999999999999", 1000, part(0, 999)},
        {S, "BYTES=1-2", 1000, part(1, 2)},
        {S, " bytes = 1-2 ", 1000, part(1, 2)},
        {S, "bytes=,1-2,", 1000, part(1, 2)},
        {S, "bytes=1-2 ", 1000, part(1, 2)},
        // strict, unsatisfiable: nothing of the representation is named.
        {S, "bytes=1000-", 1000, unsatisfiable},
        {S, "bytes=1000-2000", 1000, unsatisfiable},
        {S, "bytes=99999999999999999999999-", 1000, unsatisfiable},
        {S, "bytes=-0", 1000, unsatisfiable},
        {S, "bytes=0-", 0, unsatisfiable},
        {S, "bytes=0-0", 0, unsatisfiable},
        {S, "bytes=-5", 0, whole},
        // strict, passed over: the answer is the whole representation.
        {S, "", 1000, whole},
        {S, "bytes", 1000, whole},
        {S, "bytes=", 1000, whole},
        {S, "bytes=-", 1000, whole},
        {S, "bytes=5", 1000, whole},
        {S, "bytes=5-1", 1000, whole},
        {S, "bytes=a-5", 1000, whole},
        {S, "bytes=1 - 2", 1000, whole},
        {S, "bytes=+1-2", 1000, whole},
        {S, "bytes=1--2", 1000, whole},
        {S, "bytes=0-1,5-6", 1000, whole},
        {S, "items=0-5", 1000, whole},
        {S, "bytes 0-5", 1000, whole},

        // The videos: lenient numbers, and a range must lie inside the file as asked.
        {LU, "bytes=0-", 1000, part(0, 999)},
        {LU, "bytes=0-999", 1000, part(0, 999)},
        {LU, "bytes=100-199", 1000, part(100, 199)},
        {LU, "bytes=500-", 1000, part(500, 999)},
        {LU, "bytes=-100", 1000, part(900, 999)},
        {LU, "bytes=-5000", 1000, part(0, 999)},
        {LU, "bytes=-" + max64, 1000, part(0, 999)},
        {LU, "bytes=500", 1000, part(500, 999)},
        {LU, "bytes=", 1000, part(0, 999)},
        {LU, "bytes=-", 1000, part(0, 999)},
        {L, "bytes", 1000, part(0, 999)},
        {L, " bytes =+5-6", 1000, part(5, 6)},
        {L, "bytes= 100-199", 1000, part(100, 199)},
        {U, "  bytes=1- 2 ", 1000, part(1, 2)},
        // The videos, unsatisfiable: nothing is cut to fit.
        {LU, "bytes=0-1000", 1000, unsatisfiable},
        {LU, "bytes=0-" + max64, 1000, unsatisfiable},
        {LU, "bytes=-0", 1000, unsatisfiable},
        {LU, "bytes=500-100", 1000, unsatisfiable},
        {LU, "bytes=1000-", 1000, unsatisfiable},
        {L, "bytes=1--5", 1000, unsatisfiable},
        {L, "bytes=--5", 1000, unsatisfiable},
        {L, "bytes=--9223372036854775808", 1000, unsatisfiable},
        {L, "bytes=5--1", 1000, unsatisfiable},
        {L, "bytes=0-" + std::string(30, '9'), 1000, unsatisfiable},
        {U, "bytes=5-3", 1000, unsatisfiable},
        {U, "bytes=0-" + std::string(30, '1'), 1000, unsatisfiable},
        {LU, "bytes=0-", 0, unsatisfiable},
        {LU, "bytes=-", 0, unsatisfiable},
        {LU, "bytes=-10", 0, unsatisfiable},
        {U, "bytes=-5", 0, unsatisfiable},
        // The videos, unreadable. A first position is never negative: its sign is the dash.
        {LU, "bytes=-1-5", 1000, unreadable},
        {LU, "bytes= -100", 1000, unreadable},
        {LU, "bytes=1-2-3", 1000, unreadable},
        {L, "BYTES=0-1", 1000, unreadable},
        {L, "items=0-1", 1000, unreadable},
        {L, "bytes=abc-", 1000, unreadable},
        {L, "bytes=0-99,200-299", 1000, unreadable},
        {L, "bytes=1_0-", 1000, unreadable},
        {U, "bytes=0-10,20-30", 1000, unreadable},
        {U, "bytes=a-b", 1000, unreadable},
        // Uploads pass over a value that, stripped, does not begin with "bytes=".
        {U, "items=0-5", 1000, whole},
        {U, "Bytes=0-5", 1000, whole},
        {U, "bytes =0-5", 1000, whole},
    };
    for (const auto& r : rows) {
        for (auto d : {range_dialect::strict, range_dialect::library, range_dialect::upload}) {
            if (r.in & (1u << static_cast<unsigned>(d))) {
                EXPECT_EQ(read_range(r.value, r.size, d), r.want)
                    << name(d) << " \"" << r.value << "\" size " << r.size;
            }
        }
    }
}

TEST(ByteRange, HeaderValues) {
    EXPECT_EQ(content_range({100, 199}, 1000), "bytes 100-199/1000");
    EXPECT_EQ(unsatisfied_range(0), "bytes */0");
    EXPECT_EQ((byte_range{100, 199}.length()), 100u);
}

} // namespace
} // namespace qd::http
