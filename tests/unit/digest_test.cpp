/*
 * Compares SHA-256 hex digests and single base64 digit values with fixed expected results.
 */
#include <util/digest.hpp>

#include <gtest/gtest.h>

namespace qd::util {
namespace {

TEST(Digest, Sha256HexOfKnownInputs) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The explicit length keeps the leading zero byte; without it the string would end there and
    // hash as empty.
    EXPECT_EQ(sha256_hex(std::string("\0\xff", 2)),
              "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8");
}

// Padding, URL-safe digits, white space and bytes from 0x80 up all give -1.
TEST(Digest, Base64DigitsOfTheStandardAlphabetOnly) {
    const std::pair<unsigned char, int> rows[] = {
        {'A', 0},  {'Z', 25}, {'a', 26}, {'z', 51}, {'0', 52},  {'9', 61},  {'+', 62},  {'/', 63},
        {'=', -1}, {'-', -1}, {'_', -1}, {' ', -1}, {'\n', -1}, {0x00, -1}, {0x80, -1}, {0xff, -1},
    };
    for (const auto& [c, want] : rows)
        EXPECT_EQ(base64_digit(c), want) << int(c);
}

} // namespace
} // namespace qd::util
