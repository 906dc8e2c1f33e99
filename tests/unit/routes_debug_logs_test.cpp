#include "routes/debug_logs.hpp"

#include <gtest/gtest.h>

namespace qd::routes::debug_logs {
namespace {

TEST(DebugLogLine, FieldsDefaultsLimitsAndTextForms) {
    const std::string cjk2500 = [] {
        std::string s;
        for (int i = 0; i < 2500; ++i)
            s += "歌";
        return s;
    }();
    std::string cjk2000;
    for (int i = 0; i < 2000; ++i)
        cjk2000 += "歌";
    struct row {
        json record;
        std::optional<std::string> line;
    } rows[] = {
        {json::object(), R"({"ts":"","level":"info","src":"web","msg":""})"},
        {{{"msg", "a"}, {"src", "page"}, {"level", "warn"}, {"ts", "t"}, {"extra", 1}},
         R"({"ts":"t","level":"warn","src":"page","msg":"a"})"},
        {{{"level", "critical-error"}}, R"({"ts":"","level":"critical","src":"web","msg":""})"},
        {{{"src", std::string(32, 's')}},
         R"({"ts":"","level":"info","src":")" + std::string(32, 's') + R"(","msg":""})"},
        {{{"src", std::string(33, 's')}},
         R"({"ts":"","level":"info","src":")" + std::string(32, 's') + R"(","msg":""})"},
        {{{"ts", std::string(70, '1')}},
         R"({"ts":")" + std::string(64, '1') + R"(","level":"info","src":"web","msg":""})"},
        {{{"msg", cjk2500}}, R"({"ts":"","level":"info","src":"web","msg":")" + cjk2000 + "\"}"},
        {{{"level", nullptr}, {"ts", 12}, {"src", true}, {"msg", false}},
         R"({"ts":"12","level":"None","src":"True","msg":"False"})"},
        {{{"msg", "line one\nline two \"q\""}},
         R"({"ts":"","level":"info","src":"web","msg":"line one\nline two \"q\""})"},
        {{{"level", "警告等级非常非常高"}},
         R"({"ts":"","level":"警告等级非常非常","src":"web","msg":""})"},
        {json("text"), std::nullopt},
        {json(5), std::nullopt},
        {json(nullptr), std::nullopt},
        {json::array({1}), std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(sanitize_line(r.record), r.line) << r.record.dump();
}

} // namespace
} // namespace qd::routes::debug_logs
