// The configuration API of the real service: reading, merging, single values with their schema
// tests, and the relay secret that no answer may show.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <config.hpp>
#include <support/service.hpp>

namespace qd::test {
namespace {

// Drives a running service over HTTP and compares three views of the configuration: the answer to
// a request, a later GET, and config.json as read from disk. The ConfigApi tests share one
// service, started once for the suite, so whatever a test stores is still there for those after
// it. Tests that expect refusals therefore take the file's text first and compare it afterwards.
// The last test starts a service of its own, because its upstream URL has to be in place before
// the start.
const std::vector<std::string> SECTIONS = {
    "qd",    "websocket", "player", "discovery", "lyrics", "manual_lyrics", "remote",    "receiver",
    "kiosk", "bluetooth", "mood",   "effects",   "debug",  "display",       "broadcast", "desktop"};

// A stored pair with the relay that issued it beside it, as the service records it (one
// without would be recorded at start, a save of the service's own amid the tests).
json with_secret() {
    // The remote section is then replaced whole, so it holds the five members given here and no
    // server_url.
    json c = quiet_config();
    c["remote"] = {{"enabled", false},
                   {"code", "123456"},
                   {"secret", "hunter2"},
                   {"role", "viewer"},
                   {"pair_base", config::DEFAULT_REMOTE_SERVER_URL}};
    return c;
}

// Keys come out in the object's own order, so comparing the result with a list checks the order as
// well as the names.
std::vector<std::string> keys_of(const json& obj) {
    std::vector<std::string> out;
    for (const auto& [k, v] : obj.items())
        out.push_back(k);
    return out;
}

// The service is static: it outlives each single test, and so do the changes made to its document.
// A test that needs a default value or an untouched section has to run before the tests that
// overwrite it.
class ConfigApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service_options o;
        o.config = with_secret();
        svc_ = std::make_unique<service>(o);
    }
    // Destroys the service as soon as the suite is done; a static pointer would otherwise keep it
    // until the program's statics are destroyed.
    static void TearDownTestSuite() { svc_.reset(); }

    static int port() { return svc_->port(); }
    // The raw text rather than the parsed document, so a comparison also notices a rewrite that
    // alters order or layout.
    static std::string file_text() { return read_file(svc_->dir() / "config.json"); }
    static json stored() { return json::parse(file_text()); }
    // Wraps the value as {"value": ...} and appends the path to the URL as it is; its dots
    // separate the steps, so "lyrics.color" names the member color of lyrics.
    static http_result post(const std::string& path, const json& value) {
        return http_json(port(), "POST", "/api/config/" + path, json{{"value", value}});
    }

    static std::unique_ptr<service> svc_;
};
std::unique_ptr<service> ConfigApi::svc_;

// Needs the document as the service started with it: later tests add top-level keys such as
// "schema", "zz_new" and "extra", and the exact comparison with SECTIONS would then fail.
TEST_F(ConfigApi, GetGivesSixteenSectionsAndNeverTheSecret) {
    auto r = http_get(port(), "/api/config");
    ASSERT_EQ(r.status, 200);
    json doc = r.json_body();
    EXPECT_EQ(keys_of(doc), SECTIONS);
    // server_url was not in the section given at start, yet it appears, in second place: the
    // service completes the section and settles its order.
    EXPECT_EQ(keys_of(doc["remote"]),
              (std::vector<std::string>{"enabled", "server_url", "code", "role", "pair_base"}));
    // Searches the whole body rather than one member, so a copy of the secret anywhere in the
    // answer counts. The file is checked next, to tell hiding the secret from losing it.
    EXPECT_EQ(r.body.find("hunter2"), std::string::npos);
    EXPECT_EQ(stored()["remote"]["secret"], "hunter2");
}

TEST_F(ConfigApi, SchemaIsServedWholeAndUnchanged) {
    auto r = http_get(port(), "/api/config/schema");
    ASSERT_EQ(r.status, 200);
    json schema = r.json_body();
    // Pins the number of schema entries; adding or removing one means changing this figure.
    EXPECT_EQ(schema.size(), 47u);
    // Comparing the dumped text also covers key order and number form: 1 and 1.0 are equal as JSON
    // values but differ as text.
    EXPECT_EQ(schema.dump(), config::config_schema().dump());

    // POST reaches the single-value route even at the schema's URL.
    ASSERT_EQ(post("schema", "x").status, 200);
    EXPECT_EQ(stored()["schema"], "x");
    // The value just stored under the top-level key "schema" does not shadow the schema that GET
    // serves.
    EXPECT_EQ(http_get(port(), "/api/config/schema").json_body().dump(), schema.dump());
}

// Names one member each of remote and lyrics, so everything else in those sections has to come
// from the stored document. The code, role and color expected below are values that later tests
// overwrite.
TEST_F(ConfigApi, PutMergesWithoutSchemaAndKeepsTheSecret) {
    auto r = http_json(port(), "PUT", "/api/config",
                       json{{"data",
                             {{"remote", {{"enabled", true}}},
                              {"lyrics", {{"font_size", 1000}}},
                              {"zz_new", {{"a", 1}}}}}});
    ASSERT_EQ(r.status, 200);
    json answer = r.json_body();
    EXPECT_EQ(r.body.find("hunter2"), std::string::npos);
    EXPECT_FALSE(answer["remote"].contains("secret"));
    json file = stored();
    EXPECT_EQ(file["remote"]["secret"], "hunter2");
    EXPECT_EQ(file["remote"]["code"], "123456");
    EXPECT_EQ(file["remote"]["role"], "viewer");
    EXPECT_EQ(file["remote"]["enabled"], true);
    EXPECT_EQ(file["lyrics"]["font_size"], 1000) << "PUT applies no schema test";
    EXPECT_EQ(file["lyrics"]["color"], "#ffffff") << "other members stay";
    EXPECT_EQ(keys_of(file).back(), "zz_new") << "new keys follow the sections";
    EXPECT_EQ(answer, http_get(port(), "/api/config").json_body()) << "answer is what was saved";

    // The same value through the single-value route is refused.
    auto refused = post("lyrics.font_size", 1000);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json_body()["detail"], "lyrics.font_size: must be <= 200");
}

TEST_F(ConfigApi, PutWithEmptyDataWritesTheWholeDocument) {
    // An empty object is valid data with nothing to merge, unlike the null, the array and the text
    // refused in the next test.
    auto r = http_json(port(), "PUT", "/api/config", json{{"data", json::object()}});
    ASSERT_EQ(r.status, 200);
    json file = stored();
    for (const auto& s : SECTIONS)
        EXPECT_TRUE(file.contains(s)) << s;
    EXPECT_EQ(file["remote"]["secret"], "hunter2");
    EXPECT_EQ(file["qd"]["videos_dir"], (svc_->data_dir() / "videos").string());
}

TEST_F(ConfigApi, BodiesThatDoNotFitAreRefusedAndChangeNothing) {
    const std::string before = file_text();
    // Each route is the method and the target in one string. The loop cuts it at the first space:
    // "PUT /api/config" gives "PUT" from the 3 characters before it and "/api/config" from what
    // follows.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"PUT /api/config", ""},
        {"PUT /api/config", "not json"},
        {"PUT /api/config", "[]"},
        {"PUT /api/config", "{}"},
        {"PUT /api/config", R"({"data": null})"},
        {"PUT /api/config", R"({"data": [1, 2]})"},
        {"PUT /api/config", R"({"data": "lyrics"})"},
        {"POST /api/config/remote.code", ""},
        {"POST /api/config/remote.code", "{}"},
        {"POST /api/config/remote.code", R"({"val": 1})"},
        {"POST /api/config/remote.code", "[1]"},
    };
    for (const auto& [route, body] : cases) {
        const auto space = route.find(' ');
        auto r = http_call(port(), route.substr(0, space), route.substr(space + 1), body,
                           {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, 422) << route << " " << body;
        // A body of the wrong shape gets 422 with a list as its detail, while a value that fails
        // its schema test gets 400 with a single text.
        EXPECT_TRUE(r.json_body()["detail"].is_array()) << r.body;
    }
    EXPECT_EQ(file_text(), before);
}

TEST_F(ConfigApi, SchemaRefusalsNameTheFirstFailingTest) {
    // Each row holds a path, a refused value and the text that follows the path in the answer. The
    // type is tested before the range, so "30" is no number although 30 would be in range. Bounds
    // are compared without rounding: 4.999 is below 5. A color has to match to its very end, so a
    // trailing space or newline is refused, and the wide space U+3000 counts as blank.
    const std::vector<std::tuple<std::string, json, std::string>> cases = {
        {"discovery.probe_interval_s", true, ": expected a number"},
        {"discovery.probe_interval_s", "30", ": expected a number"},
        {"discovery.probe_interval_s", nullptr, ": expected a number"},
        {"discovery.probe_interval_s", 4, ": must be >= 5"},
        {"discovery.probe_interval_s", 4.999, ": must be >= 5"},
        {"discovery.probe_interval_s", 301, ": must be <= 300"},
        {"effects.particle_density", 3.5, ": must be <= 3.0"},
        {"effects.particle_density", 0, ": must be >= 0.1"},
        {"receiver.baudrate", 921601, ": must be <= 921600"},
        {"lyrics.font_size_unit", "em", ": must be one of ['px', 'vw']"},
        {"lyrics.position", "middle", ": must be one of ['top', 'center', 'bottom']"},
        {"lyrics.position", json::array({"top"}), ": must be one of ['top', 'center', 'bottom']"},
        {"effects.manual_variant", "AUTO",
         ": must be one of ['auto', 'veltra-classic', 'veltra-partita', 'ktv-subtitle', '欢快', "
         "'悲伤', '浪漫', '励志', '平静', '激动', '怀旧', '愤怒', '紧张', '梦幻', '史诗', '俏皮']"},
        {"lyrics.color", "#fff", ": expected #rrggbb"},
        {"lyrics.color", "ffffff", ": expected #rrggbb"},
        {"lyrics.color", "#ffffff ", ": expected #rrggbb"},
        {"lyrics.color", "#ffffff\n", ": expected #rrggbb"},
        {"lyrics.color", "#gg0000", ": expected #rrggbb"},
        {"lyrics.shadow", 123456, ": expected #rrggbb"},
        {"websocket.proxy", 1, ": expected a boolean"},
        {"websocket.proxy", "true", ": expected a boolean"},
        {"qd.videos_dir", "", ": must not be empty"},
        {"qd.videos_dir", " \t", ": must not be empty"},
        {"qd.videos_dir", "\u3000", ": must not be empty"},
        {"qd.videos_dir", 5, ": expected a string"},
        {"broadcast.name", false, ": expected a string"},
    };
    const std::string before = file_text();
    for (const auto& [path, value, suffix] : cases) {
        auto r = post(path, value);
        EXPECT_EQ(r.status, 400) << path << " " << value.dump();
        EXPECT_EQ(r.json_body()["detail"], path + suffix) << value.dump();
    }
    EXPECT_EQ(file_text(), before) << "a refused value is not saved";
}

TEST_F(ConfigApi, AcceptedValuesAreStoredAsGiven) {
    // Bounds are inclusive: 5 and 300 pass, as do 3 and 0.1. Text is stored with its outer spaces,
    // and the directory need not exist. An empty broadcast.name passes where an empty videos_dir
    // does not. The last row replaces the whole lyrics section with a string, which stays for the
    // tests that follow.
    const std::vector<std::pair<std::string, json>> cases = {
        {"discovery.probe_interval_s", 5},
        {"discovery.probe_interval_s", 300},
        {"discovery.probe_interval_s", 30.5},
        {"effects.particle_density", 3},
        {"effects.particle_density", 0.1},
        {"lyrics.color", "#A1b2C3"},
        {"lyrics.font_size_unit", "vw"},
        {"effects.manual_variant", "俏皮"},
        {"websocket.proxy", false},
        {"qd.videos_dir", " /no/such/dir "},
        {"broadcast.name", ""},
        {"player.selected_id", 5},
        {"remote.role", json::array({1})},
        {"remote.code", nullptr},
        {"lyrics", "big"},
    };
    for (const auto& [path, value] : cases) {
        auto r = post(path, value);
        ASSERT_EQ(r.status, 200) << path << " " << value.dump() << " " << r.body;
        json answer = r.json_body();
        EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"path", "value", "config"}));
        EXPECT_EQ(answer["path"], path);
        // Compared as text, so an integer that came back as 3.0 would not pass for 3.
        EXPECT_EQ(answer["value"].dump(), value.dump());
        json file = stored();
        // Looks the value up in the saved file by its dotted path; null stands in where the path
        // leads nowhere.
        json at = config::get_path(path, file).value_or(nullptr);
        EXPECT_EQ(at.dump(), value.dump()) << path;
    }
}

TEST_F(ConfigApi, PostCreatesMissingObjectsAfterTheSections) {
    // Neither "extra" nor "deep" exists yet, so the service has to build both objects on the way
    // to the key.
    auto r = post("extra.deep.key", 1);
    ASSERT_EQ(r.status, 200);
    json cfg = r.json_body()["config"];
    EXPECT_EQ(cfg["extra"], (json{{"deep", {{"key", 1}}}}));
    auto keys = keys_of(cfg);
    // The first 16 keys must still be the sections in their order, even though earlier tests
    // replaced some of them and added others behind them.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 16), SECTIONS);
}

TEST_F(ConfigApi, PostKeepsTheSecretAndNeverShowsIt) {
    // The posted section carries no secret, and the stored one survives although the rest of the
    // section is replaced. The answer's value repeats what was posted.
    auto r = post("remote", json{{"enabled", true}, {"code", "654321"}});
    ASSERT_EQ(r.status, 200);
    json answer = r.json_body();
    EXPECT_EQ(answer["value"], (json{{"enabled", true}, {"code", "654321"}}));
    EXPECT_FALSE(answer["config"]["remote"].contains("secret"));
    EXPECT_EQ(stored()["remote"]["secret"], "hunter2");

    r = post("remote", json{{"enabled", false}, {"secret", "given"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json_body()["value"], (json{{"enabled", false}})) << "no answer repeats a secret";
    EXPECT_EQ(r.body.find("given"), std::string::npos);
    EXPECT_EQ(stored()["remote"]["secret"], "given");

    // Addressing the secret by its own path leaves nothing that may be repeated, so the answer's
    // value is null while the file takes the new text.
    r = post("remote.secret", "fresh");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("fresh"), std::string::npos);
    EXPECT_EQ(r.json_body()["value"], nullptr);
    EXPECT_EQ(stored()["remote"]["secret"], "fresh");
    EXPECT_EQ(http_get(port(), "/api/config").body.find("fresh"), std::string::npos);

    // A whole section that is no object takes the secret with it.
    ASSERT_EQ(http_json(port(), "PUT", "/api/config", json{{"data", {{"remote", "off"}}}}).status,
              200);
    // With remote now a string there is no stored secret left to carry over, so the object posted
    // next stays without one. The final post puts the first secret back.
    EXPECT_EQ(stored()["remote"], "off");
    ASSERT_EQ(post("remote", json{{"enabled", false}}).status, 200);
    EXPECT_FALSE(stored()["remote"].contains("secret"));
    ASSERT_EQ(post("remote.secret", "hunter2").status, 200);
}

TEST_F(ConfigApi, WebsocketThatIsNoObjectStillAnswersOk) {
    // For each kind of non-object, PUT stores it as given; posting to a member below it then has
    // to replace it with an object that holds the member.
    for (const json& ws : {json("text"), json(5), json::array({1}), json(true)}) {
        auto r = http_json(port(), "PUT", "/api/config", json{{"data", {{"websocket", ws}}}});
        EXPECT_EQ(r.status, 200) << ws.dump() << " " << r.body;
        EXPECT_EQ(stored()["websocket"], ws);
        r = post("websocket.upstream_url", "ws://127.0.0.1:1/ws");
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(stored()["websocket"]["upstream_url"], "ws://127.0.0.1:1/ws");
    }
    // Leaves websocket an object again for the tests that follow.
    ASSERT_EQ(post("websocket", json{{"proxy", true}, {"upstream_url", ""}}).status, 200);
}

// What the store could not read back, or what would write a huge file, is refused with 422 and a
// clear message; the file stays as it was.
TEST_F(ConfigApi, DocumentsTooDeepOrTooLargeAreRefused) {
    const std::string before = file_text();
    // Builds arrays nested to the given depth: nested(3) is [[[]]].
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // Six members, a to f, each 300 deep and so under the limit of 512. Two spaces a level make
    // one of them about 300 * 300 * 2 = 180,000 bytes when written; six pass 1,048,576, five would
    // not.
    std::string six_deep_values;
    for (char k = 'a'; k < 'g'; ++k)
        six_deep_values += std::string(k == 'a' ? "" : ", ") + "\"" + k + "\": " + nested(300);
    // 130,000 empty arrays take about 390 KB in the body. Written out, each has a line of about 10
    // bytes (six spaces, brackets, comma, newline), 1.3 MB in all.
    std::string many_items = "[]";
    for (int i = 1; i < 130000; ++i)
        many_items += ",[]";
    struct refused_case {
        const char* what;
        const char* method;
        std::string target;
        std::string body;
        const char* says;
    };
    // The first case already fails in parsing; the others parse and are refused when stored. In
    // the last, the document, zz and a are three levels around the 510 of the value, 513 against a
    // limit of 512.
    const std::vector<refused_case> cases = {
        // 20 KB of brackets, whose indentation once wrote 200 MB.
        {"ten thousand deep", "PUT", "/api/config",
         "{\"data\": {\"qd\": {\"x\": " + nested(10000) + "}}}", "JSON decode error"},
        // A body within its own limit whose items each take a line of their own when written.
        {"many short items", "PUT", "/api/config",
         "{\"data\": {\"zz\": {\"x\": [" + many_items + "]}}}",
         "Configuration not stored: the document takes more than 1048576 bytes when written"},
        {"indentation of allowed depths", "PUT", "/api/config",
         "{\"data\": {\"zz\": {" + six_deep_values + "}}}",
         "Configuration not stored: the document takes more than 1048576 bytes when written"},
        // The path's steps add to the value's depth.
        {"path and value too deep together", "POST", "/api/config/zz.a.b",
         "{\"value\": " + nested(510) + "}",
         "Configuration not stored: the document is nested deeper than 512 levels"},
    };
    for (const auto& c : cases) {
        auto r =
            http_call(port(), c.method, c.target, c.body, {{"Content-Type", "application/json"}});
        // Messages show the first 300 characters of the answer, which keeps a failure readable if
        // a long body comes back.
        EXPECT_EQ(r.status, 422) << c.what << ": " << r.body.substr(0, 300);
        EXPECT_NE(r.body.find(c.says), std::string::npos)
            << c.what << ": " << r.body.substr(0, 300);
        EXPECT_EQ(file_text(), before) << c.what;
    }
    EXPECT_EQ(http_get(port(), "/api/config").status, 200);
}

// A configured URL's password reaches neither the upstream status nor the log, and control
// characters in it cannot forge a log line.
TEST(ConfiguredUrls, ShownWithoutPasswordAndLoggedOnOneLine) {
    service_options o;
    (*o.config)["websocket"]["upstream_url"] =
        "ws://user:secret@127.0.0.1:1/ws\n2026-01-01 00:00:00,000 INFO qd: forged";
    service s(o);
    auto status = http_get(s.port(), "/api/ws/status");
    ASSERT_EQ(status.status, 200);
    // The line break may stay in this answer, since JSON escapes it; here the password alone is
    // masked.
    EXPECT_EQ(status.json_body()["upstream_url"],
              "ws://user:***@127.0.0.1:1/ws\n2026-01-01 00:00:00,000 INFO qd: forged");
    EXPECT_EQ(status.body.find("secret"), std::string::npos) << status.body;

    // Opening the page's socket makes the proxy try the upstream, and that attempt writes the log
    // line looked for below.
    ws_client page("ws://127.0.0.1:" + std::to_string(s.port()) + "/api/ws");
    page.read(); // the proxy closes the page once the upstream fails
    // The log has to show the break as a backslash and an n, two characters on the same line.
    EXPECT_TRUE(s.wait_log("upstream ws://user:***@127.0.0.1:1/ws\\n2026-01-01 00:00:00,000 INFO "
                           "qd: forged"))
        << s.log();
    EXPECT_EQ(s.log().find("secret"), std::string::npos) << s.log();
    EXPECT_EQ(s.log().find("\n2026-01-01 00:00:00,000 INFO qd: forged"), std::string::npos)
        << s.log();
}

} // namespace
} // namespace qd::test
