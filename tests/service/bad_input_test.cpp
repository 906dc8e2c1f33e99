// Bad input in request bodies: numbers JSON cannot carry in a double, lone surrogates and other
// text that is not Unicode. Each gets a clear refusal, and nothing of it is stored.
#include <gtest/gtest.h>

#include <support/service.hpp>

namespace qd::test {
namespace {

TEST(BadInput, ValuesJsonCannotCarryAreRefusedAndNothingIsStored) {
    service s;
    ASSERT_EQ(
        http_json(s.port(), "PUT", "/api/config", json{{"data", {{"qd", {{"n", 1}}}}}}).status,
        200);
    const std::string before = read_file(s.dir() / "config.json");
    struct row {
        const char* what;
        std::string value; // JSON text of the value put at qd.n
        int status;
    };
    const std::vector<row> rows = {
        {"number beyond double", "1e400", 422},
        {"negative number beyond double", "-1e400", 422},
        {"lone high surrogate", R"("\ud800")", 422},
        {"lone low surrogate", R"("\udc00 tail")", 422},
        {"high surrogate then text", R"("\ud83dx")", 422},
        {"invalid UTF-8 byte", "\"\xff\"", 422},
        {"overlong UTF-8", "\"\xc0\xaf\"", 422},
        {"UTF-8 encoded surrogate", "\"\xed\xa0\x80\"", 422},
        {"truncated UTF-8", "\"\xe6\xad\"", 422},
    };
    for (const auto& r : rows) {
        const std::string body = R"({"data": {"qd": {"n": )" + r.value + "}}}";
        auto got =
            http_call(s.port(), "PUT", "/api/config", body, {{"Content-Type", "application/json"}});
        EXPECT_EQ(got.status, r.status) << r.what << ": " << got.body;
        EXPECT_NE(got.body.find("detail"), std::string::npos) << r.what;
        EXPECT_EQ(read_file(s.dir() / "config.json"), before) << r.what;
    }
    // Integers past 64 bits still read as numbers: stored as the nearest double, never wrapped.
    auto big = http_call(s.port(), "PUT", "/api/config",
                         R"({"data": {"qd": {"n": 123456789012345678901234567890}}})",
                         {{"Content-Type", "application/json"}});
    ASSERT_EQ(big.status, 200) << big.body;
    EXPECT_DOUBLE_EQ(big.json_body()["qd"]["n"].get<double>(), 1.2345678901234568e29);
    EXPECT_EQ(http_get(s.port(), "/api/health").status, 200);
}

} // namespace
} // namespace qd::test
