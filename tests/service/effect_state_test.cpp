// Effect reports to the real service: defaults, the three vocabularies, and refusals that
// leave the record as it was.
#include <vector>

#include <gtest/gtest.h>

#include <support/service.hpp>

namespace qd::test {
namespace {

// Lays the changes over all eight default fields, so a test names just the fields that differ. A
// key outside the defaults would be added rather than rejected, and the comparison would then
// fail.
json full_state(json changes) {
    json s = {{"song", ""},       {"family", "traditional"}, {"variant", ""},
              {"source", "auto"}, {"fallback_reason", ""},   {"mood", ""},
              {"active", true},   {"word_timing", ""}};
    for (const auto& [k, v] : changes.items())
        s[k] = v;
    return s;
}

// Takes the body as raw text rather than a json value, so that the refusal test can also send an
// empty body or text that is not JSON.
http_result report(int port, const std::string& body) {
    return http_call(port, "POST", "/api/effect-state", body,
                     {{"Content-Type", "application/json"}});
}

TEST(EffectState, ReportsReplaceTheRecordWithDefaultsFilledIn) {
    service s;
    auto r = http_get(s.port(), "/api/effect-state");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}") << "empty before the first report";

    // Order matters here: the third body names just the family after the second set a mood and a
    // variant, and both must come back empty, which shows replacement rather than merging. The
    // unknown "extra" key is dropped, and an empty word_timing counts the same as none.
    const std::vector<std::pair<std::string, json>> accepted = {
        {R"({"family": "traditional"})", full_state({})},
        {R"({"family": "veltra", "mood": "平静", "variant": "any text", "extra": [1]})",
         full_state({{"family", "veltra"}, {"mood", "平静"}, {"variant", "any text"}})},
        {R"({"family": "veltra"})", full_state({{"family", "veltra"}})},
        {R"({"family": "traditional", "mood": "not a mood", "word_timing": "exact"})",
         full_state({{"mood", "not a mood"}, {"word_timing", "exact"}})},
        {R"({"song": "歌", "family": "veltra", "source": "manual", "fallback_reason": "why",
            "active": false, "word_timing": "estimated"})",
         full_state({{"song", "歌"},
                     {"family", "veltra"},
                     {"source", "manual"},
                     {"fallback_reason", "why"},
                     {"active", false},
                     {"word_timing", "estimated"}})},
        {R"({"family": "traditional", "word_timing": ""})", full_state({})},
    };
    for (const auto& [body, state] : accepted) {
        r = report(s.port(), body);
        ASSERT_EQ(r.status, 200) << body << " " << r.body;
        EXPECT_EQ(r.json_body().dump(), (json{{"ok", true}, {"state", state}}).dump()) << body;
        // A separate read shows that the record was stored, not merely echoed in the reply.
        EXPECT_EQ(http_get(s.port(), "/api/effect-state").json_body().dump(), state.dump());
    }
}

TEST(EffectState, RefusedReportsChangeNothing) {
    service s;
    // Starts from a record with non-default values; otherwise a refusal that reset it could go
    // unnoticed.
    ASSERT_EQ(report(s.port(), R"({"family": "veltra", "mood": "平静"})").status, 200);
    const std::string before = http_get(s.port(), "/api/effect-state").body;

    const std::string families = "family 必须是 traditional/veltra";
    const std::string sources = "source 必须是 auto/manual";
    const std::string timings = "word_timing 必须是 exact/estimated";
    // Matching is exact, so case and spaces count. Bodies with two bad values fix the order of the
    // checks: family "x" with source "y" must report the family.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"family": "Veltra"})", families},
        {R"({"family": " veltra"})", families},
        {R"({"family": "x", "source": "y"})", families},
        {R"({"family": "veltra", "source": ""})", sources},
        {R"({"family": "veltra", "source": "Auto", "word_timing": "x"})", sources},
        {R"({"family": "veltra", "word_timing": "Exact"})", timings},
        {R"({"family": "veltra", "word_timing": " "})", timings},
    };
    for (const auto& [body, detail] : refused) {
        auto r = report(s.port(), body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.json_body()["detail"], detail) << body;
    }
    // These fail on form rather than vocabulary, hence 422 instead of 400: not a JSON object,
    // family missing or null, or a field of the wrong type.
    for (const std::string body :
         {"", "nope", "[]", "{}", R"({"source": "auto"})", R"({"family": null})",
          R"({"family": "veltra", "song": 5})", R"({"family": "veltra", "mood": null})",
          R"({"family": "veltra", "active": "maybe"})", R"({"family": "veltra", "active": []})"}) {
        EXPECT_EQ(report(s.port(), body).status, 422) << body;
    }
    // One comparison after all the refusals catches a change left by either loop, but does not
    // tell which body caused it.
    EXPECT_EQ(http_get(s.port(), "/api/effect-state").body, before);
}

} // namespace
} // namespace qd::test
