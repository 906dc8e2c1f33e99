/*
 * Checks how display modes are read, chosen and applied through xrandr. The first tests feed text
 * to functions that run no program: a listing becomes an output with its modes, a requested value
 * is normalised against them, and the properties text gives an identity for the screen. decide
 * then weighs the value remembered for that identity, the older setting and file, and a default
 * mode. The last tests run xrandr_tool against fake programs on PATH and examine arguments,
 * environment and warnings. Rates stay text, because they are matched by spelling.
 */
#include <routes/display.hpp>

#include <cstdlib>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <fakes/fake_tools.hpp>
#include <log.hpp>

namespace qd::routes::display {
namespace {

using namespace std::chrono_literals;
using namespace detail;

// Two connected outputs, the second one primary, and a disconnected one that says primary.
const char* const LISTING =
    "Screen 0: minimum 320 x 200, current 2560 x 1440, maximum 16384 x 16384\n"
    "HDMI-1 connected 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
    "   1920x1080     60.00*+  50.00    59.94\n"
    "   1280x720      60.00    50.00\n"
    "DP-1 connected primary 2560x1440+1920+0 (normal left inverted right) 597mm x 336mm\n"
    "   2560x1440     59.95*+\n"
    "   1920x1080i    60.00    50.00\n"
    "   1024x768      75.03    70.07 +  60.00\n"
    "   800x600       no rates\n"
    " 640x480       60.00\n"
    "\n"
    "   1024x768      60.00\n"
    "VGA-1 disconnected primary (normal left inverted right x axis y axis)\n"
    "   800x600       60.32\n";

std::vector<std::string> names(const std::vector<display_mode>& modes) {
    std::vector<std::string> out;
    for (const auto& m : modes)
        out.push_back(m.name);
    return out;
}

// Skips the tool and treats the query as one that worked, so supported is true even when the
// listing has no output.
display_query query_of(const std::string& listing) {
    auto parsed = parse_modes(listing);
    return {true, parsed.output, parsed.modes};
}

// In LISTING, a mode needs more than one leading blank and at least one rate, so " 640x480" and
// "800x600 no rates" are skipped. An empty line does not end the block: the second 1024x768 after
// it still belongs to DP-1 and is kept as a mode of its own.
TEST(DisplayModes, ChoosesTheOutputAndReadsOnlyItsBlock) {
    struct row {
        const char* what;
        std::string listing;
        std::optional<std::string> output;
        std::vector<std::string> modes;
    };
    // An output counts as primary when a blank stands before the word and a blank or the line's
    // end after it. Otherwise the first connected one is taken. A mode name is width, x and height
    // with at most one "i" behind, so "2x2i" passes and "3x3ii" does not.
    const row rows[] = {
        {"the primary output, though another comes first",
         LISTING,
         "DP-1",
         {"2560x1440", "1920x1080i", "1024x768", "1024x768"}},
        {"no primary: the first connected output",
         "eDP-1 disconnected\nHDMI-2 connected 1x1+0+0\n  800x600 60.00\nHDMI-3 connected\n"
         "  640x480 60.00\n",
         "HDMI-2",
         {"800x600"}},
        {"primary as the line's last word",
         "A connected\n  1x1 1.0\nB connected primary\n  2x2 2.0\n",
         "B",
         {"2x2"}},
        {"primary after a tab is not the marked word",
         "A connected\n  1x1 1.0\nB connected\tprimary\n  2x2 2.0\n",
         "A",
         {"1x1"}},
        {"primary inside another word does not count",
         "A connected\n  1x1 1.0\nB connected primaryX\n  2x2 2.0\n",
         "A",
         {"1x1"}},
        {"a disconnected primary is never chosen",
         "VGA-1 disconnected primary\n  800x600 60.00\nDP-2 connected\n  640x480 60.00\n",
         "DP-2",
         {"640x480"}},
        {"no connected output",
         "Screen 0: x\nVGA-1 disconnected primary\n  800x600 60.00\n",
         std::nullopt,
         {}},
        {"empty listing", "", std::nullopt, {}},
        {"a non-indented line ends the block",
         "A connected\n  1x1 1.0\nnot an output line\n  2x2 2.0\n",
         "A",
         {"1x1"}},
        {"mode names with other characters after the height are skipped",
         "A connected\n  1x1p 1.0\n  2x2i 2.0\n  3x3ii 3.0\n  x4 4.0\n",
         "A",
         {"2x2i"}},
        {"CRLF line breaks", "A connected\r\n  1x1 1.0\r\n", "A", {"1x1"}},
    };
    for (const auto& r : rows) {
        const auto got = parse_modes(r.listing);
        EXPECT_EQ(got.output, r.output) << r.what;
        EXPECT_EQ(names(got.modes), r.modes) << r.what;
    }
}

TEST(DisplayModes, ReadsSizesAndRateMarks) {
    const auto modes = parse_modes(LISTING).modes;
    ASSERT_EQ(modes.size(), 4u);
    EXPECT_EQ(modes[1].w, 1920); // the interlaced mode keeps its "i" only in the name
    EXPECT_EQ(modes[1].h, 1080);
    // The line reads 75.03, then 70.07 with a mark set apart, then 60.00. The lone "+" must not
    // become a fourth rate or be tied to 60.00.
    const auto& r = modes[2].rates;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].rate, "75.03");
    EXPECT_FALSE(r[0].current || r[0].preferred);
    EXPECT_EQ(r[1].rate, "70.07"); // a "+" after a blank still belongs to its rate
    EXPECT_TRUE(r[1].preferred);
    EXPECT_FALSE(r[1].current);
    EXPECT_TRUE(modes[0].rates[0].current && modes[0].rates[0].preferred);

    const auto hdmi = parse_modes("HDMI-1 connected primary\n   1920x1080     60.00*+  50.00\n");
    EXPECT_EQ(to_json({true, hdmi.output, hdmi.modes}).dump(),
              R"({"supported":true,"output":"HDMI-1","modes":[{"name":"1920x1080","w":1920,)"
              R"("h":1080,"rates":[{"rate":"60.00","current":true,"preferred":true},)"
              R"({"rate":"50.00","current":false,"preferred":false}]}]})");
    // A query that failed has no output member at all, while one that worked without finding an
    // output has it as null, so a reader of the JSON can tell the two apart.
    EXPECT_EQ(to_json(display_query{}).dump(), R"({"supported":false,"modes":[]})");
    EXPECT_EQ(to_json(display_query{true, std::nullopt, {}}).dump(),
              R"({"supported":true,"output":null,"modes":[]})");
}

TEST(DisplayModes, SplitsAndNormalisesResolutionValues) {
    // The first @ splits and nothing is trimmed, so "a@b@c" leaves "b@c" as the rate, and a blank
    // after the @ is a rate of one blank.
    EXPECT_EQ(split_value("1920x1080@60.00"),
              std::make_pair(std::string("1920x1080"), std::string("60.00")));
    EXPECT_EQ(split_value("1920x1080"), std::make_pair(std::string("1920x1080"), std::string()));
    EXPECT_EQ(split_value("a@b@c"), std::make_pair(std::string("a"), std::string("b@c")));
    EXPECT_EQ(split_value(" 1x1@ "), std::make_pair(std::string(" 1x1"), std::string(" ")));

    const display_query q = query_of("A connected primary\n"
                                     "  1920x1080 50.00 60.00*+ 59.94\n"
                                     "  1280x720  50.00 60.00 30.00\n"
                                     "  800x600   56.25 72.19\n"
                                     "  640x480i  60.00\n"
                                     "  800x600   60.32\n");
    struct row {
        const char* value;
        std::optional<std::string> want;
    };
    // The rate must match as text. "60" equals no listed rate of 1280x720, which has no preferred
    // one either, so the search falls through to "60.00". For 1920x1080, "60.00@x" misses likewise
    // and ends at the preferred 60.00.
    const row rows[] = {
        {"1920x1080@59.94", "1920x1080@59.94"}, // a listed rate is kept
        {"1920x1080@75", "1920x1080@60.00"},    // else the preferred one
        {"1280x720@60", "1280x720@60.00"},      // else 60.00 (the listing's own spelling)
        {"1280x720", "1280x720@60.00"},
        {"1280x720@", "1280x720@60.00"},
        {"800x600@1", "800x600@56.25"}, // else the first rate, of the first mode of that name
        {"800x600@60.32", "800x600@56.25"},
        {"1920x1080@60.00@x", "1920x1080@60.00"},
        {"640x480i", "640x480i@60.00"},
        {"640x480", std::nullopt}, // the "i" is part of the name
        {"1920X1080", std::nullopt},
        {" 1920x1080", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(normalize(q, r.value), r.want) << r.value;
    EXPECT_EQ(normalize(display_query{}, "1920x1080"), std::nullopt);

    const display_mode* m = find_mode(q, "800x600@anything");
    ASSERT_NE(m, nullptr);
    // An empty rate asks for the usual choice: preferred, then 60.00, then the first. 800x600 has
    // neither of the former, so it gives 56.25.
    EXPECT_EQ(apply_rate(*m, ""), "56.25");
    EXPECT_EQ(apply_rate(*m, "99"), "99"); // passed on unchecked
    EXPECT_EQ(apply_rate(*find_mode(q, "1920x1080"), ""), "60.00");
}

// DP-1's data spans two lines, mixes capitals with small letters and ends in blanks. The
// hexadecimal line under "Broadcast RGB" has 32 digits too but belongs to another property and
// must not be collected.
const char* const PROPS = "Screen 0: minimum 320 x 200\n"
                          "HDMI-1 connected 1920x1080+0+0\n"
                          "\tEDID: \n"
                          "\t\tffffffffffffffffffffffffffffffff\n"
                          "DP-1 connected primary\n"
                          "\tEDID:\n"
                          "\t\t00FFFFFFFFFFFF004C2D0F0A00000000\n"
                          "\t\t2a1b0103803c22782a8ab1a65549a226  \n"
                          "\tBroadcast RGB: Automatic\n"
                          "\t\t0123456789abcdef0123456789abcdef\n"
                          "   1920x1080     60.00*+\n";

TEST(DisplayIdentity, ReadsTheEdidOfOneOutput) {
    const std::string edid = "00ffffffffffff004c2d0f0a000000002a1b0103803c22782a8ab1a65549a226";
    EXPECT_EQ(parse_edid(PROPS, "DP-1"), edid);
    EXPECT_EQ(parse_edid(PROPS, "HDMI-1"), std::string(32, 'f'));
    // Output names are compared whole: "HDMI" does not find "HDMI-1".
    EXPECT_EQ(parse_edid(PROPS, "HDMI"), "");
    EXPECT_EQ(parse_edid("", "DP-1"), "");
    // A second EDID header in the block collects again, after the line that ended the first.
    EXPECT_EQ(parse_edid("A connected\n EDID:\n  " + std::string(32, 'a') + "\n x: 1\n  " +
                             std::string(32, 'b') + "\n EDID:\n  " + std::string(32, 'C') + "\n",
                         "A"),
              std::string(32, 'a') + std::string(32, 'c'));
    // 31 or 33 digits are no EDID line.
    EXPECT_EQ(parse_edid("A connected\n EDID:\n  " + std::string(33, 'a') + "\n", "A"), "");

    EXPECT_EQ(screen_id("DP-1", edid), "edid:3c57982ea2279ad2");
    EXPECT_EQ(screen_id("HDMI-2", edid), "edid:3c57982ea2279ad2"); // it follows the screen
    // Without an EDID the output's name has to serve, and the identity then belongs to the
    // connector, not to the screen.
    EXPECT_EQ(screen_id("DP-1", ""), "output:DP-1");
}

TEST(DisplayDecision, LegacyValueForAnOutput) {
    using json = nlohmann::ordered_json;
    struct row {
        const char* what;
        json cfg;
        std::optional<std::string> file;
        std::string want;
    };
    const json none = {{"display", {{"resolution", ""}}}};
    // The lookup goes in order. A remembered entry ends it with an empty result; then comes a
    // setting that is a text, not empty and not "auto"; then the file. A file value may carry an
    // output before its first colon: it must match, and an empty one fits whatever output is asked
    // for. "auto" is turned into nothing only without a colon, so "DP-1:auto" stays "auto".
    const row rows[] = {
        {"no setting, no file", none, std::nullopt, ""},
        {"the setting, trimmed",
         {{"display", {{"resolution", " 1280x720@60 "}}}},
         "800x600",
         "1280x720@60"},
        {"any remembered entry switches it off",
         {{"display", {{"resolution", "1280x720"}, {"resolutions", {{"output:X", "auto"}}}}}},
         "800x600",
         ""},
        {"an empty remembered object does not",
         {{"display", {{"resolution", "1280x720"}, {"resolutions", json::object()}}}},
         std::nullopt,
         "1280x720"},
        {"setting auto: the file",
         {{"display", {{"resolution", "auto"}}}},
         " 800x600\n",
         "800x600"},
        {"setting not a text: the file", {{"display", {{"resolution", 5}}}}, "800x600", "800x600"},
        {"file auto", none, "auto\n", ""},
        {"file Auto is a value", none, "Auto", "Auto"},
        {"file for this output", none, "DP-1: 1024x768 ", "1024x768"},
        {"file for another output", none, "HDMI-1:1024x768", ""},
        {"file for every output", none, " :1024x768", "1024x768"},
        {"file value auto after the colon stays", none, "DP-1:auto", "auto"},
        {"only the first colon splits", none, "DP-1:a:b", "a:b"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(legacy_mode(r.cfg, "DP-1", [&] { return r.file; }), r.want) << r.what;
}

TEST(DisplayDecision, FiveOutcomes) {
    using json = nlohmann::ordered_json;
    // The two queries differ in having 1024x768, the mode decide falls back to. It is not the
    // preferred mode of the listing, so picking it shows the default rule at work.
    const display_query with_default =
        query_of("DP-1 connected\n  1920x1080 60.00*+\n  1024x768 60.00 75.00\n");
    const display_query without_default = query_of("DP-1 connected\n  1920x1080 60.00*+\n");
    const std::string id = "edid:3c57982ea2279ad2";
    // A null entry leaves out "resolutions" altogether, which keeps the legacy value in play. A
    // real entry comes with one for another output, which must have no effect on the result.
    auto cfg = [&](json entry, json resolution = "") {
        json display = {{"resolution", resolution}};
        if (!entry.is_null())
            display["resolutions"] = {{id, entry}, {"output:other", "800x600"}};
        return json{{"display", display}};
    };
    // mode is empty when source is "auto". store is the value to remember, and nullopt means there
    // is nothing new to write. The query is held by reference, so the two above must outlive the
    // rows.
    struct row {
        const char* what;
        const display_query& q;
        json cfg;
        std::optional<std::string> file;
        std::string mode, source;
        std::optional<std::string> store;
        std::size_t warnings;
    };
    const row rows[] = {
        {"remembered auto", with_default, cfg("auto", "1920x1080"), "1920x1080", "", "auto",
         std::nullopt, 0},
        {"remembered value, normalised", with_default, cfg("1024x768"), std::nullopt,
         "1024x768@60.00", "stored", std::nullopt, 0},
        {"remembered value not listed: the default", with_default, cfg("640x480"), std::nullopt,
         "1024x768@60.00", "default", "1024x768@60.00", 1},
        {"remembered value not listed, no default", without_default, cfg("640x480"), std::nullopt,
         "", "auto", "auto", 1},
        {"only another screen remembered: no legacy value", with_default,
         json{{"display",
               {{"resolution", "1920x1080"}, {"resolutions", {{"output:other", "800x600"}}}}}},
         std::nullopt, "1024x768@60.00", "default", "1024x768@60.00", 0},
        {"remembered value not a text counts as absent", with_default,
         json{{"display", {{"resolutions", {{id, 5}}}}}}, std::nullopt, "1024x768@60.00", "default",
         "1024x768@60.00", 0},
        {"legacy setting", with_default, cfg(nullptr, " 1920x1080 "), std::nullopt,
         "1920x1080@60.00", "legacy", "1920x1080@60.00", 0},
        {"legacy file auto after the colon", with_default, cfg(nullptr), "DP-1:auto",
         "1024x768@60.00", "default", "1024x768@60.00", 1},
        {"nothing at all, no default mode", without_default, cfg(nullptr), std::nullopt, "", "auto",
         "auto", 0},
    };
    for (const auto& r : rows) {
        const auto d = decide(r.q, id, r.cfg, [&] { return r.file; });
        EXPECT_EQ(d.mode, r.mode) << r.what;
        EXPECT_EQ(d.source, r.source) << r.what;
        EXPECT_EQ(d.store, r.store) << r.what;
        EXPECT_EQ(d.warnings.size(), r.warnings) << r.what;
    }
    const auto d = decide(with_default, id, cfg("640x480"), [] { return std::nullopt; });
    ASSERT_EQ(d.warnings.size(), 1u);
    EXPECT_EQ(d.warnings[0], "屏幕 " + id + " 已记忆的分辨率 640x480 当前不支持，回退默认策略");
    const auto l = decide(with_default, id, cfg(nullptr, "5000x5000"), [] { return std::nullopt; });
    ASSERT_EQ(l.warnings.size(), 1u);
    EXPECT_EQ(l.warnings[0], "旧分辨率设置 5000x5000 当前屏幕不支持，忽略");
}

// The tool as the service runs it: the fakes first on PATH, this process's own environment.
class DisplayTool : public ::testing::Test {
protected:
    // PATH is replaced, not extended, so a removed fake cannot be answered by an installed xrandr.
    // Just the variables that exist are saved: TearDown unsets all three and restores those, which
    // leaves an absent one absent.
    void SetUp() override {
        for (const char* name : {"PATH", "QD_FAKE_TOOLS", "DISPLAY"})
            if (const char* v = std::getenv(name))
                saved_.emplace_back(name, v);
        ::setenv("PATH", tools_.bin_dir().c_str(), 1);
        ::setenv("QD_FAKE_TOOLS", tools_.state_dir().c_str(), 1);
        ::unsetenv("DISPLAY");
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
        sink_->set_formatter(log::make_formatter());
        // The logger is shared by name, so this sink must come off again in TearDown. pop_back
        // there removes the last sink, which is this one as long as nothing else is added
        // meanwhile.
        log::get("qd.display")->sinks().push_back(sink_);
    }
    void TearDown() override {
        log::get("qd.display")->sinks().pop_back();
        for (const char* name : {"PATH", "QD_FAKE_TOOLS", "DISPLAY"})
            ::unsetenv(name);
        for (const auto& [k, v] : saved_)
            ::setenv(k.c_str(), v.c_str(), 1);
    }
    // The sink keeps its last 8 messages and is not emptied by reading, so counts within a test
    // run on: 1, then 2.
    std::vector<std::string> warnings() const { return sink_->last_formatted(); }

    test::fake_tools tools_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(DisplayTool, FailuresReadAsUnsupportedAndOnlyBrokenRunsWarn) {
    const xrandr_tool tool(1500ms);
    tools_.set_exit("xrandr-query", 1);
    // A non-zero exit is an ordinary answer and stays silent; output that is not UTF-8 or a
    // timeout is a broken run and warns.
    EXPECT_EQ(to_json(tool.query()).dump(), R"({"supported":false,"modes":[]})");
    EXPECT_TRUE(warnings().empty());

    tools_.clear("xrandr-query"); // exit 0, nothing printed
    EXPECT_EQ(to_json(tool.query()).dump(), R"({"supported":true,"output":null,"modes":[]})");

    tools_.set_output("xrandr-query", "A connected\n  1x1 \xff\n");
    EXPECT_FALSE(tool.query().supported);
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_NE(warnings()[0].find("WARNING qd.display: xrandr 执行失败: "), std::string::npos)
        << warnings()[0];

    tools_.set_output("xrandr-query", LISTING);
    // The fake sleeps 30 seconds against a limit of 1500 ms, so the query has to end by its
    // timeout, and the process must not run on afterwards.
    tools_.set_sleep("xrandr-query", 30);
    EXPECT_FALSE(tool.query().supported);
    ASSERT_EQ(warnings().size(), 2u);
    EXPECT_NE(warnings()[1].find("timed out"), std::string::npos) << warnings()[1];
    const int pid = tools_.calls("xrandr").back()["pid"];
    EXPECT_TRUE(test::process_gone(pid));

    tools_.remove_tool("xrandr");
    tools_.clear_calls();
    // An absent program is silent too: the count stays at the 2 from before.
    EXPECT_FALSE(tool.query().supported);
    EXPECT_EQ(warnings().size(), 2u);
    EXPECT_TRUE(tools_.calls().empty());
}

TEST_F(DisplayTool, DisplayIsAddedOnlyWhenAbsent) {
    const xrandr_tool tool(5s);
    tools_.set_output("xrandr-query", LISTING);
    EXPECT_EQ(tool.query().output, "DP-1");
    ::setenv("DISPLAY", "", 1);
    tool.query();
    ::setenv("DISPLAY", ":7", 1);
    tool.query();
    const auto calls = tools_.calls("xrandr");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0]["env"]["DISPLAY"], ":0");
    EXPECT_EQ(calls[1]["env"]["DISPLAY"], "");
    EXPECT_EQ(calls[2]["env"]["DISPLAY"], ":7");
    EXPECT_EQ(calls[0]["args"], test::json({"--query"}));
}

TEST_F(DisplayTool, ApplyPassesTheModeAndReportsEachFailure) {
    const xrandr_tool tool(5s);
    tools_.set_output("xrandr-query", LISTING);
    tools_.set_output("xrandr-props", PROPS);
    EXPECT_EQ(tool.screen_id("DP-1"), "edid:3c57982ea2279ad2");
    EXPECT_EQ(tool.screen_id("HDMI-2"), "output:HDMI-2");

    tools_.clear_calls();
    // Success is nullopt, a failure is its message. Each apply queries first and then sets the
    // mode, so two applies make 4 calls and the setting ones are at 1 and 3.
    EXPECT_EQ(tool.apply("1024x768"), std::nullopt);
    EXPECT_EQ(tool.apply("1920x1080i@50.00"), std::nullopt);
    auto calls = tools_.calls("xrandr");
    ASSERT_EQ(calls.size(), 4u);
    // No rate was asked for, so the preferred 70.07 of the first 1024x768 entry is sent; the later
    // entry of that name offers only 60.00.
    EXPECT_EQ(calls[1]["args"],
              test::json({"--output", "DP-1", "--mode", "1024x768", "--rate", "70.07"}));
    EXPECT_EQ(calls[3]["args"],
              test::json({"--output", "DP-1", "--mode", "1920x1080i", "--rate", "50.00"}));

    tools_.clear_calls();
    // 1920x1080 exists on HDMI-1, but DP-1 is the chosen output and lists only 1920x1080i. The
    // value is refused before xrandr is told to change anything.
    EXPECT_EQ(tool.apply("1920x1080@60.00"), "不支持的分辨率：1920x1080@60.00");
    EXPECT_EQ(tools_.calls("xrandr").size(), 1u); // the query only

    tools_.set_exit("xrandr-apply", 1);
    EXPECT_EQ(tool.apply("2560x1440"), "xrandr 应用失败（2560x1440@59.95）");

    // A query that fails and one that finds no connected output end in the same message.
    tools_.set_exit("xrandr-query", 1);
    EXPECT_EQ(tool.apply("2560x1440"), "无法访问显示输出（xrandr 不可用）");
    tools_.clear("xrandr-query");
    EXPECT_EQ(tool.apply("2560x1440"), "无法访问显示输出（xrandr 不可用）"); // no output
}

} // namespace
} // namespace qd::routes::display
