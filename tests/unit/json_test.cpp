#include "util/json.hpp"

#include <string>

#include <gtest/gtest.h>

namespace qd::util {
namespace {

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(OutsideJson, DepthIgnoresBracketsInStrings) {
    struct row {
        std::string text;
        std::size_t depth;
    };
    const row rows[] = {
        {"1", 0},
        {"[]", 1},
        {R"({"a":[{"b":[]}]})", 4},
        {R"(["[[[[", "\"[[["])", 1},
        {R"(["\\", [[]]])", 3},
        {"]]]][", 1},
    };
    for (const auto& r : rows)
        EXPECT_EQ(json_depth(r.text), r.depth) << r.text;
}

TEST(OutsideJson, TooDeepOrBrokenIsDiscardedNotACrash) {
    EXPECT_FALSE(parse_json(nested(MAX_JSON_DEPTH)).is_discarded());
    EXPECT_TRUE(parse_json(nested(MAX_JSON_DEPTH + 1)).is_discarded());
    EXPECT_TRUE(parse_json(nested(100000)).is_discarded());
    EXPECT_TRUE(parse_json(std::string(100000, '{')).is_discarded());
    EXPECT_TRUE(parse_json("{").is_discarded());
    EXPECT_TRUE(parse_json("").is_discarded());
    EXPECT_EQ(parse_json(R"({"k":[1,2.5,"x"]})")["k"][1], 2.5);
}

TEST(OutsideJson, RefusalsCarryTheParsersDescription) {
    std::string error;
    EXPECT_EQ(parse_json(R"({"a":1})", error)["a"], 1);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(parse_json("{\"a\":", error).is_discarded());
    EXPECT_NE(error.find("parse error"), std::string::npos) << error;
    EXPECT_TRUE(parse_json(nested(MAX_JSON_DEPTH + 1), error).is_discarded());
    EXPECT_NE(error.find("512"), std::string::npos) << error;
}

} // namespace
} // namespace qd::util
