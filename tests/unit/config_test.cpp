/*
 * Checks the configuration store and its free functions against real files: defaults and schema,
 * merging, dotted paths, the exact bytes on disk, and the events a save publishes. Store tests run
 * in a fixture that gives each one a fresh temporary directory, an event bus and a queue
 * subscribed before the store is used. A typical test puts bytes in the file behind the store's
 * back, calls load, save or set_path, then compares the returned document, the file, the directory
 * listing and the drained events. Recorders and injected errors from the support headers show the
 * order of disk steps and the fallbacks. Expected revisions are counted from the bus's start at 0,
 * so an extra or missing save shifts them.
 */
#include <config.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>

#include <events.hpp>
#include <log.hpp>
#include <support/disk_steps.hpp>
#include <support/loop.hpp>
#include <util/json.hpp>

namespace qd::config {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Returns the content byte for byte. A file that cannot be opened reads as the empty string, so a
// comparison with non-empty text fails instead of throwing.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes in place: an existing file is cut to nothing and refilled, so it keeps its inode and its
// mode. The stream closes on return, so the bytes are visible to the next reader.
void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Walks to the end and keeps the last key seen, which tells where a new member was put. It means
// something only because this json type iterates in insertion order. An empty object gives "".
std::string last_key(const json& obj) {
    std::string k;
    for (const auto& [key, _] : obj.items())
        k = key;
    return k;
}

// Accepts '#' and exactly six hex digits, in upper or lower case; the short form "#fff" fails on
// its length.
bool is_colour(const std::string& s) {
    return s.size() == 7 && s[0] == '#' &&
           std::all_of(s.begin() + 1, s.end(), [](char c) { return std::isxdigit(c) != 0; });
}

// "config.json.bad-" followed by a UTC stamp such as 20261216T053000Z.
bool is_moved_aside_name(const std::string& s) {
    const std::string prefix = "config.json.bad-";
    // The stamp has exactly 16 characters: eight digits, 'T', six digits, 'Z'. Checking the length
    // first keeps the loop's fixed positions valid and turns down names with a further suffix.
    if (s.rfind(prefix, 0) != 0 || s.size() != prefix.size() + 16)
        return false;
    const std::string stamp = s.substr(prefix.size());
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        const char c = stamp[i];
        // Index 8 must be 'T' and index 15 'Z'; the remaining fourteen positions must be digits.
        // Only the shape is checked, so month 99 would pass.
        const bool ok = i == 8 ? c == 'T' : i == 15 ? c == 'Z' : std::isdigit(c) != 0;
        if (!ok)
            return false;
    }
    return true;
}

// The dotted path of a given document, as the store's callers read it.
std::optional<json> get_path(std::string_view dotted, const json* cfg) {
    // The pointer parameter makes this overload distinct from the one it calls, and the qualified
    // name selects the real function. The pointer is dereferenced unchecked, so callers pass the
    // address of a live document.
    return config::get_path(dotted, *cfg);
}

// Fixture for the tests that need a store on disk. Its helpers have the names of the functions in
// the namespace and hide them inside TEST_F bodies, so an unqualified get_path or set_path there
// goes through the fixture.
class ConfigStore : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/qd-config-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Only the path is set here. No file exists until a test writes one or the store does, so
        // the first load of an untouched fixture takes the missing-file route.
        file_ = dir_ / "config.json";
        use_path(file_);
        // Subscribing before the test body runs means that the events of the first save are
        // already caught.
        queue_ = bus_.subscribe();
    }
    // Removes the directory with everything in it, including files set aside and the directories
    // some tests put in the file's place.
    void TearDown() override { fs::remove_all(dir_); }

    // Replaces the store with one on another path but the same bus, so the queue subscribed in
    // SetUp still receives its events.
    void use_path(const fs::path& p) { store_ = std::make_unique<store>(p, bus_); }
    json load() { return store_->load(); }
    void save(const json& doc) { store_->save(doc); }
    std::optional<json> get_path(std::string_view dotted) { return store_->get_path(dotted); }
    std::optional<json> get_path(std::string_view dotted, const json* cfg) {
        // Reads from the document passed in and does not touch the store; the qualification is
        // needed because the member functions hide the free one.
        return config::get_path(dotted, *cfg);
    }
    json set_path(std::string_view dotted, json value) {
        return store_->set_path(dotted, std::move(value));
    }
    // Starts from the given document instead of the stored file: what is written is that document
    // plus the new value.
    json set_path(std::string_view dotted, json value, const json* cfg) {
        return store_->set_path(dotted, std::move(value), *cfg);
    }

    // Drains the queue until try_next gives nothing. Besides returning the events it resets the
    // record, which is why several tests call it and drop the result before the step they want to
    // watch.
    std::vector<events::event_ptr> taken_events() {
        std::vector<events::event_ptr> out;
        while (auto e = queue_->try_next())
            out.push_back(e);
        return out;
    }
    std::vector<std::string> names_in_dir() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_))
            out.push_back(e.path().filename().string());
        // Directory iteration has no fixed order. After sorting, "config.json" comes before
        // "config.json.bad-...", which lets tests address the moved-aside file as the second name.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
    fs::path file_;
    // Declared before the store and the queue, so it is destroyed after them.
    events::bus bus_;
    std::unique_ptr<store> store_;
    events::queue_ptr queue_;
};

// ---- defaults, schema and places ----

TEST(ConfigDefaults, SectionsValuesAndOrder) {
    const json& d = default_config();
    std::vector<std::string> sections;
    std::size_t values = 0;
    for (const auto& [k, v] : d.items()) {
        sections.push_back(k);
        ASSERT_TRUE(v.is_object()) << k;
        // Counts the direct members of each section; an object inside a section, such as
        // mood.fonts, adds one however much it holds.
        values += v.size();
    }
    EXPECT_EQ(sections, (std::vector<std::string>{"qd", "websocket", "player", "discovery",
                                                  "lyrics", "manual_lyrics", "remote", "receiver",
                                                  "kiosk", "bluetooth", "mood", "effects", "debug",
                                                  "display", "broadcast", "desktop"}));
    EXPECT_EQ(values, 66u);
    EXPECT_EQ(d["qd"].begin().key(), "videos_dir");
    EXPECT_EQ(d["qd"]["videos_dir"], (get_user_data_dir() / "videos").string());
    EXPECT_EQ(d["qd"]["logos_dir"], (get_user_data_dir() / "logos").string());
    EXPECT_EQ(d["remote"]["server_url"], DEFAULT_REMOTE_SERVER_URL);
    EXPECT_EQ(d["lyrics"]["font_family"], "PingFang SC");
    // The numeric kind matters as well as the value, since a float is written as 1.0 and an
    // integer as 1.
    EXPECT_TRUE(d["effects"]["particle_density"].is_number_float());
    EXPECT_TRUE(d["receiver"]["baudrate"].is_number_integer());
    EXPECT_EQ(d["broadcast"]["name"], "QD 后台");
    EXPECT_EQ(d["mood"]["fonts"], json::object());
    EXPECT_EQ(mood_keys().size(), 12u);
    EXPECT_EQ(mood_keys()[4], "平静");
}

// Ties the schema to the defaults: each schema path must lead to a default value that the field's
// own rules accept. A field added with a mistyped path, a default out of range or a choice not in
// its list fails here.
TEST(ConfigDefaults, SchemaShapeAndEveryDefaultFitsIt) {
    const json& s = config_schema();
    ASSERT_EQ(s.size(), 47u);
    EXPECT_EQ(s.begin().key(), "qd.videos_dir");
    EXPECT_EQ(last_key(s), "desktop.auto_update");
    EXPECT_EQ(s["qd.videos_dir"], (json{{"type", "path"},
                                        {"label", "QD 视频目录"},
                                        {"required", true},
                                        {"must_be_dir", true}}));
    // Comparing dumped text pins the member order and the number form too: a minimum held as 5.0
    // would compare equal to 5 but print differently.
    const std::string probe =
        R"x({"type":"number","label":"播放器探活周期 (s)","min":5,"max":300})x";
    const std::string density = R"({"type":"number","label":"粒子密度","min":0.1,"max":3.0})";
    EXPECT_EQ(s["discovery.probe_interval_s"].dump(), probe);
    EXPECT_EQ(s["effects.particle_density"].dump(), density);
    EXPECT_EQ(s["broadcast.hostname"]["label"], "广播主机名（如 qd → qd.local）");
    const json& variants = s["effects.manual_variant"]["choices"];
    ASSERT_EQ(variants.size(), 16u);
    EXPECT_EQ(variants.front(), "auto");
    EXPECT_EQ(variants[3], "ktv-subtitle");
    EXPECT_EQ(variants.back(), "俏皮");

    // The order in which a field's members may appear. A field leaves out what does not apply to
    // it, but those it has must keep this sequence.
    const std::vector<std::string> member_order = {"type",    "label",    "min",        "max",
                                                   "choices", "required", "must_be_dir"};
    int required = 0;
    for (const auto& [path, field] : s.items()) {
        // Members appear in the fixed order.
        std::size_t last = 0;
        for (const auto& [member, _] : field.items()) {
            auto pos = std::find(member_order.begin(), member_order.end(), member);
            ASSERT_NE(pos, member_order.end()) << path << " " << member;
            const auto idx = static_cast<std::size_t>(pos - member_order.begin());
            // The index may not fall: type, label, min, max gives 0, 1, 2, 3, while max before min
            // would give 3 and then 2. A member outside the list has already stopped the test
            // above.
            EXPECT_GE(idx, last) << path;
            last = idx;
        }
        // Holds in both directions: a number without a minimum fails, and so does a minimum on
        // another type. The range check further down relies on it when it reads min and max.
        EXPECT_EQ(field.contains("min"), field["type"] == "number") << path;
        EXPECT_EQ(field.contains("choices"), field["type"] == "enum") << path;
        if (field.contains("required"))
            ++required;
        // The particle density is the one field with fractional limits, 0.1 to 3.0; the others
        // must hold integers so that they print without a decimal point.
        if (field.contains("min") && path != "effects.particle_density") {
            EXPECT_TRUE(field["min"].is_number_integer()) << path;
            EXPECT_TRUE(field["max"].is_number_integer()) << path;
        }

        const json defaults = default_config();
        const auto value = get_path(path, &defaults);
        // An absent value stops the test at once, because the checks below dereference it.
        ASSERT_TRUE(value.has_value()) << path;
        const std::string type = field["type"];
        if (type == "bool") {
            EXPECT_TRUE(value->is_boolean()) << path;
        } else if (type == "number") {
            ASSERT_TRUE(value->is_number()) << path;
            EXPECT_GE(value->get<double>(), field["min"].get<double>()) << path;
            EXPECT_LE(value->get<double>(), field["max"].get<double>()) << path;
        } else if (type == "enum") {
            const auto& c = field["choices"];
            EXPECT_NE(std::find(c.begin(), c.end(), *value), c.end()) << path;
        } else if (type == "color") {
            EXPECT_TRUE(is_colour(value->get<std::string>())) << path;
        } else {
            // The remaining types need only a string default, which may be empty unless the field
            // is marked as required.
            EXPECT_TRUE(value->is_string()) << path;
        }
        if (field.contains("required")) {
            EXPECT_FALSE(value->get<std::string>().empty()) << path;
        }
    }
    EXPECT_EQ(required, 1);
}

// The data directory is looked up in QD_DATA_DIR, then XDG_DATA_HOME, then HOME. The environment
// belongs to the whole process, so the three variables are saved first and put back at the end.
TEST(ConfigDefaults, UserDataDirFollowsEnvironment) {
    struct saved_env {
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<saved_env> saved;
    for (const char* n : {"QD_DATA_DIR", "XDG_DATA_HOME", "HOME"}) {
        const char* v = std::getenv(n);
        // An unset variable is kept apart from an empty one, so that restoring does not turn the
        // first into the second.
        saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
    }
    struct row {
        const char* qd;
        const char* xdg;
        const char* home;
        const char* want;
    };
    // nullptr stands for an unset variable. QD_DATA_DIR is taken literally: "~/qd" is not
    // expanded, a relative path stays relative and two blanks count as a path, while the empty
    // string counts as unset. XDG_DATA_HOME is used only when it is absolute, so "relative-xdg"
    // falls through to HOME.
    const row rows[] = {
        {"/data/qd", "/xdg", "/home/u", "/data/qd"},
        {"~/qd", nullptr, "/home/u", "~/qd"},
        {"rel/dir", nullptr, "/home/u", "rel/dir"},
        {"  ", nullptr, "/home/u", "  "},
        {"", "/xdg", "/home/u", "/xdg/QD"},
        {nullptr, "/xdg", "/home/u", "/xdg/QD"},
        {nullptr, "", "/home/u", "/home/u/.local/share/QD"},
        {nullptr, "relative-xdg", "/home/u", "/home/u/.local/share/QD"},
        {nullptr, nullptr, "/home/u", "/home/u/.local/share/QD"},
    };
    const auto put = [](const char* name, const char* v) {
        if (v)
            ::setenv(name, v, 1);
        else
            ::unsetenv(name);
    };
    for (const auto& r : rows) {
        put("QD_DATA_DIR", r.qd);
        put("XDG_DATA_HOME", r.xdg);
        put("HOME", r.home);
        // A non-fatal check, so a wrong row does not return early and the restoring loop below
        // still runs.
        EXPECT_EQ(get_user_data_dir(), fs::path(r.want)) << (r.qd ? r.qd : "(unset)");
    }
    for (const auto& s : saved)
        put(s.name.c_str(), s.value ? s.value->c_str() : nullptr);
}

// /proc/self/exe is a symbolic link to the running binary. Resolving it gives the directory of the
// real file, whatever the working directory or the name the program was started by.
TEST(ConfigDefaults, ConfigFileLiesBesideTheRealExecutable) {
    const auto exe = fs::canonical("/proc/self/exe");
    EXPECT_EQ(program_dir(), exe.parent_path());
    EXPECT_EQ(default_config_path(), exe.parent_path() / "config.json");
}

// ---- merge and dotted paths ----

TEST(ConfigMerge, MergeRule) {
    struct row {
        json base, over, want;
    };
    // Objects on both sides are merged member by member, at each depth. Otherwise the overlay's
    // value replaces the base's: arrays are not joined, so [1,2,3] under [9] gives [9], and null
    // replaces an object instead of deleting the key. Keys of the base keep their place and new
    // ones follow.
    const row rows[] = {
        {{{"a", 1}, {"b", 2}}, {{"b", 3}, {"c", 4}}, {{"a", 1}, {"b", 3}, {"c", 4}}},
        {{{"s", {{"x", 1}, {"y", 2}}}},
         {{"s", {{"y", 9}, {"z", 3}}}},
         {{"s", {{"x", 1}, {"y", 9}, {"z", 3}}}}},
        {{{"a", json::array({1, 2, 3})}}, {{"a", json::array({9})}}, {{"a", json::array({9})}}},
        {{{"a", {{"x", 1}}}}, {{"a", 5}}, {{"a", 5}}},
        {{{"a", 5}}, {{"a", {{"x", 1}}}}, {{"a", {{"x", 1}}}}},
        {{{"a", {{"x", 1}}}}, {{"a", nullptr}}, {{"a", nullptr}}},
        {{{"a", {{"b", {{"c", 1}, {"d", 2}}}}}},
         {{"a", {{"b", {{"d", 3}}}}}},
         {{"a", {{"b", {{"c", 1}, {"d", 3}}}}}}},
    };
    for (const auto& r : rows) {
        // The inputs are copies, so the two checks after the merge can tell whether deep_merge
        // changed either of them.
        const json base = r.base, over = r.over;
        const json got = deep_merge(base, over);
        // Text is compared, so the order of the members and the form of the numbers have to match
        // too.
        EXPECT_EQ(got.dump(), r.want.dump()) << r.base.dump() << " <- " << r.over.dump();
        EXPECT_EQ(base, r.base);
        EXPECT_EQ(over, r.over);
    }
}

TEST(ConfigMerge, GetPathTable) {
    // The member with an empty key, holding another one, is there for the path ".", which splits
    // into two empty segments and so leads to 7.
    const json doc = {{"player", {{"selected_id", "abc"}}},
                      {"n", nullptr},
                      {"sec", 5},
                      {"", {{"", 7}}},
                      {"arr", json::array({1})}};
    struct row {
        const char* path;
        std::optional<json> want;
    };
    // A stored null reads like a missing key. A path that goes on through a string, a number or an
    // array finds nothing, and "arr.0" is no way to index an array.
    const row rows[] = {
        {"player.selected_id", json("abc")},
        {"player", json{{"selected_id", "abc"}}},
        {"player.selected_id.more", std::nullopt},
        {"player.missing", std::nullopt},
        {"n", std::nullopt},
        {"sec.x", std::nullopt},
        {".", json(7)},
        {"arr", json::array({1})},
        {"arr.0", std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(get_path(r.path, &doc), r.want) << r.path;
}

TEST_F(ConfigStore, SetPathCreatesObjectsOnTheWay) {
    const json doc = {{"a", 1}, {"sec", 5}};
    // The path is built up from nothing: neither x nor x.y exists in the document, so both are
    // created as objects on the way to z.
    json got = set_path("x.y.z", "v", &doc);
    EXPECT_EQ(got["x"], (json{{"y", {{"z", "v"}}}}));
    EXPECT_EQ(last_key(got), "x") << "new member goes after the others";
    // The file holds the given document and the new value only; the defaults are not written into
    // it.
    EXPECT_EQ(json::parse(read_bytes(file_)).dump(), R"({"a":1,"sec":5,"x":{"y":{"z":"v"}}})");
    EXPECT_EQ(doc, (json{{"a", 1}, {"sec", 5}})) << "the caller's document is untouched";

    // A section stored as a number is replaced by an object holding only the new key; the next
    // load fills the section's other keys from the defaults.
    write_bytes(file_, R"({"discovery": 5})");
    // A stored number beats the whole default section under the merge rule, so the section has no
    // members left and the path below it finds nothing.
    EXPECT_EQ(load()["discovery"], 5);
    EXPECT_EQ(get_path("discovery.enabled"), std::nullopt);
    got = set_path("discovery.enabled", false);
    EXPECT_EQ(json::parse(read_bytes(file_))["discovery"], (json{{"enabled", false}}));
    // What set_path returns has the defaults merged in, while the file holds just the one key. The
    // expected section is therefore the default one with a single value changed.
    json want = default_config()["discovery"];
    want["enabled"] = false;
    EXPECT_EQ(got["discovery"], want);
}

// ---- the stored file ----

TEST_F(ConfigStore, SavedFileHasExactBytesAndOwnerOnlyMode) {
    // The file exists beforehand with mode 0644, so the mode check further down shows that a save
    // brings its own permissions and does not inherit the old ones.
    write_bytes(file_, "{}");
    ::chmod(file_.c_str(), 0644);
    // The values cover the points where writers of JSON differ: empty containers, a whole-number
    // float, an exponent, text outside ASCII, escapes with a control character, null and a long
    // fraction.
    const json doc = {{"a", {{"b", 1}, {"c", json::array({1, "x"})}}},
                      {"e", json::object()},
                      {"f", json::array()},
                      {"g", 1.0},
                      {"h", 1e16},
                      {"i", "平静"},
                      {"j", "q\"\\\n\x01"},
                      {"k", nullptr},
                      {"l", false},
                      {"m", -0.5},
                      {"n", 123456789012345.5}};
    save(doc);
    // Two spaces per level, empty containers on one line, Chinese text unescaped, 1.0 with its
    // fraction and no newline at the end.
    const std::string want = "{\n"
                             "  \"a\": {\n"
                             "    \"b\": 1,\n"
                             "    \"c\": [\n"
                             "      1,\n"
                             "      \"x\"\n"
                             "    ]\n"
                             "  },\n"
                             "  \"e\": {},\n"
                             "  \"f\": [],\n"
                             "  \"g\": 1.0,\n"
                             "  \"h\": 1e+16,\n"
                             "  \"i\": \"平静\",\n"
                             "  \"j\": \"q\\\"\\\\\\n\\u0001\",\n"
                             "  \"k\": null,\n"
                             "  \"l\": false,\n"
                             "  \"m\": -0.5,\n"
                             "  \"n\": 123456789012345.5\n"
                             "}";
    EXPECT_EQ(read_bytes(file_), want);
    EXPECT_EQ(dump_document(doc), want);
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // The mask leaves the permission bits, without the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary is left, and the earlier "{}" was a usable file, so it was replaced and not set
    // aside.
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{"config.json"});

    // Undecodable bytes are written as replacement characters, never as broken UTF-8.
    EXPECT_EQ(dump_document(json{{"t", std::string("a\xff")}}), "{\n  \"t\": \"a\xef\xbf\xbd\"\n}");
}

// A save publishes one event, whose document is the stored one merged over the defaults, not the
// bare argument of save.
TEST_F(ConfigStore, SaveEventsCarryReadBackDocumentAndNextRevisions) {
    save(json{{"_port", 1}});
    save(json{{"player", {{"selected_id", "p1"}}}});
    const auto evs = taken_events();
    ASSERT_EQ(evs.size(), 2u);
    std::vector<std::string> keys;
    for (const auto& [k, _] : evs[0]->items())
        keys.push_back(k);
    // The order of the event's members is checked as well as their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "config", "revision", "ts"}));
    EXPECT_EQ(evs[0]->at("kind"), "config_changed");
    EXPECT_EQ(evs[0]->at("revision"), 1);
    EXPECT_EQ(evs[1]->at("revision"), 2);
    EXPECT_EQ(evs[0]->at("config"), deep_merge(default_config(), json{{"_port", 1}}));
    EXPECT_EQ(evs[1]->at("config")["player"]["selected_id"], "p1");
    // The second save replaced the whole document, so "_port" from the first is gone: 16 sections
    // and no seventeenth member.
    EXPECT_EQ(evs[1]->at("config").size(), 16u);
}

TEST_F(ConfigStore, MissingFileWritesDefaultsOnceWithRevisionOne) {
    // Neither a nor b exists, so the load has to create the parent directories before it can write
    // the defaults.
    const fs::path deep = dir_ / "a" / "b" / "config.json";
    use_path(deep);
    EXPECT_EQ(load(), default_config());
    EXPECT_EQ(read_bytes(deep), dump_document(default_config()));
    auto evs = taken_events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]->at("revision"), 1);
    EXPECT_EQ(evs[0]->at("config"), default_config());

    EXPECT_EQ(load(), default_config());
    EXPECT_TRUE(taken_events().empty()) << "a second load reads the file and publishes nothing";
}

TEST_F(ConfigStore, UnusableFilesGiveDefaultsAndStayUntouched) {
    // Brackets 100000 deep would exhaust the stack of a parser that recursed without a limit.
    const std::string too_deep = std::string(100000, '[') + std::string(100000, ']');
    // Unusable means more than bad syntax: an array or a string at the top level, an empty file,
    // invalid UTF-8 and a second value after the first all count.
    const std::string cases[] = {
        "[1, 2]",
        "not json",
        "",
        "{\"a\": 1",
        "\"text\"",
        "{\"s\": \"\xff\xfe\"}",
        "{} {}",
        // Nested past the limit every reader of outside JSON keeps: the defaults, no crash.
        "{\"qd\": " + too_deep + "}",
        "{\"qd\": " + std::string(100000, '{'),
    };
    for (const auto& bytes : cases) {
        write_bytes(file_, bytes);
        EXPECT_EQ(load(), default_config()) << bytes;
        EXPECT_EQ(get_path("player.selected_id"), json("")) << bytes;
        // A load must not repair the file, since its bytes may be all that is left of the user's
        // settings.
        EXPECT_EQ(read_bytes(file_), bytes);
    }
    EXPECT_TRUE(taken_events().empty());
    // The revision stays at 0: loading defaults in place of a broken file is not a change of the
    // configuration.
    EXPECT_EQ(bus_.config_revision(), 0);

    fs::remove(file_);
    fs::create_directory(file_);
    EXPECT_EQ(load(), default_config()) << "a directory in the file's place";
    EXPECT_TRUE(taken_events().empty());
}

TEST_F(ConfigStore, UnusableFileIsMovedAsideBeforeItIsOverwritten) {
    // Keeps the last eight log lines in memory, formatted as the service prints them, so the
    // warnings can be compared as text.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    sink->set_formatter(log::make_formatter());
    auto logger = log::get("qd.config");
    // The sink goes on the logger the store writes to and has to come off at the end, or it would
    // go on collecting lines from later tests.
    logger->sinks().push_back(sink);

    const std::string broken = "{\"player\": {\"selected_id\": \"p1\",";
    write_bytes(file_, broken);
    EXPECT_EQ(load(), default_config());
    // Created after the load, so it records the steps of set_path alone.
    test::disk_step_recorder steps;
    json after = set_path("player.selected_id", "p2");
    EXPECT_EQ(after["player"]["selected_id"], "p2");

    const auto names = names_in_dir();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "config.json");
    EXPECT_TRUE(is_moved_aside_name(names[1])) << names[1];
    EXPECT_EQ(read_bytes(dir_ / names[1]), broken);
    // The move aside goes through the writer: its name reaches the disk as well.
    const auto shown = steps.take_shown(dir_);
    // Two renames, each followed by a sync of the directory. The new content is synced in its
    // temporary first, the old file is set aside next, and only then does the new one take the
    // name. A stop in between leaves the old bytes under one name or the other.
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[0], "sync_file .config.#.json.tmp");
    // Only the prefix is compared, because the rest of the name depends on the time of the run.
    EXPECT_EQ(shown[1].rfind("rename config.json.bad-", 0), 0u) << shown[1];
    EXPECT_EQ(shown[2], "sync_directory .");
    EXPECT_EQ(shown[3], "rename config.json");
    EXPECT_EQ(shown[4], "sync_directory .");
    const auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARNING qd.config: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(names[1]), std::string::npos) << lines[0];

    // A usable file is simply replaced; a second broken one in the same second gets its own name.
    save(load());
    EXPECT_EQ(names_in_dir().size(), 2u);
    // "[]" is valid JSON but no object, so it is unusable too: it is set aside under a third name
    // and a second warning is logged.
    write_bytes(file_, "[]");
    save(default_config());
    EXPECT_EQ(names_in_dir().size(), 3u);
    EXPECT_EQ(sink->last_formatted().size(), 2u);

    logger->sinks().pop_back();
}

// Where the file system has no no-replace rename the unusable file is moved aside by a hard
// link; where it has no hard links either, it stays in place and the save fails.
TEST_F(ConfigStore, MovingAsideWithoutNoReplaceRenames) {
    const std::string broken = "{\"player\": [";
    write_bytes(file_, broken);
    {
        // The block ends the injection, so the checks below run with the real calls again. EINVAL
        // is what Linux answers when a file system does not support the no-replace flag.
        test::disk_fault_injection faults({{platform::disk_call::rename_no_replace, EINVAL}});
        save(default_config());
    }
    auto names = names_in_dir();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(is_moved_aside_name(names[1])) << names[1];
    EXPECT_EQ(read_bytes(dir_ / names[1]), broken);
    EXPECT_EQ(load(), default_config());

    // Cleared so that the listing at the end can demand config.json alone, which shows that the
    // failed save left neither a copy nor a temporary.
    fs::remove(dir_ / names[1]);
    write_bytes(file_, broken);
    taken_events();
    {
        // Both ways of setting the file aside now fail; EPERM is the answer of a file system
        // without hard links.
        test::disk_fault_injection faults(
            {{platform::disk_call::rename_no_replace, EINVAL}, {platform::disk_call::link, EPERM}});
        // Caught by hand, since the error code and the message are checked as well as the type.
        // Reaching the line after save is itself a failure.
        try {
            save(default_config());
            ADD_FAILURE() << "saved over a file it could not keep";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), std::errc::operation_not_supported);
            EXPECT_NE(std::string(e.what()).find("cannot move aside unusable configuration file"),
                      std::string::npos)
                << e.what();
        }
    }
    // The unusable file outlives the refused save byte for byte, and no event is published.
    EXPECT_EQ(read_bytes(file_), broken);
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{"config.json"});
    EXPECT_TRUE(taken_events().empty());
}

// Shows how the old key veltra_hit is turned into the selection fields at load time, in memory
// only.
TEST_F(ConfigStore, LegacyEffectsKeyTranslation) {
    struct row {
        json effects;
        const char* mode;
        const char* family;
        const char* variant;
    };
    // Exactly "on" gives manual and veltra; exactly "off" gives manual and traditional and resets
    // the variant, even over stored values. "On" and "auto" translate nothing, so a stored family
    // stays. A stored selection_mode, even null, switches the translation off.
    const row rows[] = {
        {{{"veltra_hit", "on"}}, "manual", "veltra", "auto"},
        {{{"veltra_hit", "off"}, {"manual_family", "veltra"}, {"manual_variant", "俏皮"}},
         "manual",
         "traditional",
         "auto"},
        {{{"veltra_hit", "On"}}, "auto", "traditional", "auto"},
        {{{"veltra_hit", "auto"}, {"manual_family", "veltra"}}, "auto", "veltra", "auto"},
        {{{"veltra_hit", "on"}, {"selection_mode", nullptr}}, nullptr, "traditional", "auto"},
        {{{"veltra_hit", "on"}, {"selection_mode", "auto"}}, "auto", "traditional", "auto"},
        {json::object(), "auto", "traditional", "auto"},
    };
    for (const auto& r : rows) {
        const std::string bytes = json{{"effects", r.effects}}.dump();
        write_bytes(file_, bytes);
        const json e = load()["effects"];
        // A nullptr mode in the row expects a stored null to come through, not the default "auto".
        EXPECT_EQ(e["selection_mode"], r.mode ? json(r.mode) : json(nullptr)) << bytes;
        EXPECT_EQ(e["manual_family"], r.family) << bytes;
        EXPECT_EQ(e["manual_variant"], r.variant) << bytes;
        if (r.effects.contains("veltra_hit")) {
            EXPECT_EQ(e["veltra_hit"], r.effects["veltra_hit"]) << "veltra_hit itself stays";
        }
        EXPECT_EQ(read_bytes(file_), bytes) << "load never writes the translation back";
    }
    EXPECT_TRUE(taken_events().empty());
}

TEST_F(ConfigStore, StoredValuesOverDefaults) {
    write_bytes(file_, R"({"_port": 8091, "player": {"selected_id": "abc"},
                         "display": {"resolutions": {"HDMI-1": "1920x1080"}},
                         "discovery": {"service_type": ["x"]}})");
    const json doc = load();
    std::vector<std::string> keys;
    for (const auto& [k, _] : doc.items())
        keys.push_back(k);
    ASSERT_EQ(keys.size(), 17u);
    EXPECT_EQ(keys.back(), "_port") << "the extra member follows the sixteen sections";
    EXPECT_EQ(doc["player"]["selected_id"], "abc");
    EXPECT_EQ(last_key(doc["display"]), "resolutions");
    // Loading does not check values against the schema: an array is kept where the default may be
    // of another kind.
    EXPECT_EQ(doc["discovery"]["service_type"], json::array({"x"}));
    json want = default_config();
    want["player"]["selected_id"] = "abc";
    EXPECT_EQ(doc["qd"], want["qd"]);

    // Members the defaults do not know survive a load and a save.
    save(doc);
    EXPECT_EQ(json::parse(read_bytes(file_))["_port"], 8091);
}

// ---- outside edits: the file is the truth on every load ----

// One way of changing the stored file from outside, and the player id it leaves there ("" for
// a file a load cannot use).
struct outside_edit {
    // The name labels failures; apply receives the path of the stored file and changes it without
    // going through a store.
    const char* name;
    std::function<void(const fs::path&)> apply;
    const char* selected_id;
};

// Ids of equal length give files of equal size, so going from "aa" to "bb" changes the content but
// not the length.
std::string with_id(const std::string& id) {
    return R"({"player": {"selected_id": ")" + id + R"("}})";
}

// Puts the access and modification times back after the rewrite. The change time cannot be set
// this way and moves on, so it still gives the edit away.
void rewrite_keeping_times(const fs::path& p, const std::string& bytes) {
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    write_bytes(p, bytes);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The new content arrives as another file with its own inode. The temporary lies in the same
// directory, because a rename does not cross file systems.
void replace_by_rename(const fs::path& p, const std::string& bytes) {
    const fs::path tmp = p.string() + ".new";
    write_bytes(tmp, bytes);
    fs::rename(tmp, p);
}

// Every edit keeps the size of the file it changes unless it says otherwise: a stamp of size
// and times alone would miss most of them.
const std::vector<outside_edit>& outside_edits() {
    // An empty expected id comes from the defaults, which a file cut off in the middle falls back
    // to. The last edit leaves the same bytes, so its id stays the same, but the file has been
    // written again all the same.
    static const std::vector<outside_edit> edits = {
        {"in place, same size", [](const fs::path& p) { write_bytes(p, with_id("bb")); }, "bb"},
        {"in place, same size, times put back",
         [](const fs::path& p) { rewrite_keeping_times(p, with_id("cc")); }, "cc"},
        {"replaced by a rename", [](const fs::path& p) { replace_by_rename(p, with_id("dd")); },
         "dd"},
        {"longer", [](const fs::path& p) { write_bytes(p, with_id("eeeeee")); }, "eeeeee"},
        {"no longer JSON", [](const fs::path& p) { write_bytes(p, "{\"player\": {\"selected"); },
         ""},
        {"same bytes again", [](const fs::path& p) { write_bytes(p, with_id("aa")); }, "aa"},
    };
    return edits;
}

TEST_F(ConfigStore, OutsideEditsAreSeenByTheNextLoad) {
    // Each edit follows a load at once, within one tick of the file clock.
    store other(file_, bus_);
    for (const auto& edit : outside_edits()) {
        write_bytes(file_, with_id("aa"));
        ASSERT_EQ(load()["player"]["selected_id"], "aa") << edit.name;
        // File times advance in coarse ticks. A write just after this read could carry the same
        // stamps as the one before it, so the store must not yet let the stat answer for the
        // content.
        EXPECT_FALSE(store_->peek()) << "a file read just after its change is not vouched for";
        edit.apply(file_);
        // The edit must be visible by every route: load, read, another store and a dotted path.
        EXPECT_EQ(load()["player"]["selected_id"], edit.selected_id) << edit.name;
        EXPECT_EQ(store_->read()["player"]["selected_id"], edit.selected_id) << edit.name;
        EXPECT_EQ(other.load()["player"]["selected_id"], edit.selected_id) << edit.name;
        EXPECT_EQ(get_path("player.selected_id"), json(edit.selected_id)) << edit.name;
    }
    EXPECT_TRUE(taken_events().empty()) << "loads write nothing while the file exists";
}

TEST_F(ConfigStore, OutsideEditsOfSettledFilesAreSeenByTheNextLoad) {
    // A file last changed seconds before it was read is known by its stat alone; its edits
    // must still show at once. One file per edit, all settling together.
    const auto& edits = outside_edits();
    // One file per edit lets a single wait serve them all, instead of several seconds for each.
    std::vector<fs::path> files;
    std::int64_t newest_change_ns = 0;
    for (std::size_t i = 0; i < edits.size(); ++i) {
        files.push_back(dir_ / ("settled-" + std::to_string(i) + ".json"));
        write_bytes(files.back(), with_id("aa"));
        struct stat st {};
        ASSERT_EQ(::stat(files.back().c_str(), &st), 0);
        // Takes the change time, in nanoseconds since the epoch, because it cannot be set back.
        // The newest of them decides how long to wait.
        newest_change_ns = std::max(
            newest_change_ns, std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec);
    }
    // The files settle with the wall clock: wait until the newest change is 4 s old.
    const auto settled = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(newest_change_ns) + std::chrono::seconds(4)));
    // Sleeps until a point in time instead of for a fixed span, so time already spent writing the
    // files counts towards the wait.
    std::this_thread::sleep_until(settled);
    for (std::size_t i = 0; i < edits.size(); ++i) {
        // A store of its own for each file, so its cache starts out empty.
        store st(files[i], bus_);
        ASSERT_EQ(st.load()["player"]["selected_id"], "aa") << edits[i].name;
        ASSERT_EQ(st.load()["player"]["selected_id"], "aa") << edits[i].name;
        const auto cached = st.peek();
        ASSERT_TRUE(cached) << edits[i].name << ": a settled file is known by its stat";
        EXPECT_EQ((*cached->doc)["player"]["selected_id"], "aa") << edits[i].name;
        // With nothing changed in between, a second look gives the same generation.
        EXPECT_EQ(st.peek()->generation, cached->generation) << edits[i].name;
        edits[i].apply(files[i]);
        // Checked before the next load, which would fill the cache again and hide a stale answer.
        EXPECT_FALSE(st.peek()) << edits[i].name << ": an edit is never answered from the cache";
        EXPECT_EQ(st.load()["player"]["selected_id"], edits[i].selected_id) << edits[i].name;
        EXPECT_EQ(st.read()["player"]["selected_id"], edits[i].selected_id) << edits[i].name;
    }
}

// A power cut after a save, or after the load that wrote the defaults, finds the new file
// whole: its data reached the disk before the rename, and the new name after it.
TEST_F(ConfigStore, SavesReachTheDiskBeforeAndAfterTheRename) {
    test::disk_step_recorder steps;
    load(); // no file yet: the defaults are written
    save(json{{"remote", {{"code", "123456"}}}});
    // The steps of one write. The random part of the temporary's name is shown as '#', so the list
    // can be compared exactly.
    const std::vector<std::string> one = {"sync_file .config.#.json.tmp", "rename config.json",
                                          "sync_directory ."};
    std::vector<std::string> want = one;
    // Two writes are expected, the defaults and then the save, so the same three steps appear
    // twice. A fourth name in either run would show as an extra step.
    want.insert(want.end(), one.begin(), one.end());
    EXPECT_EQ(steps.take_shown(dir_), want);
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigStore, FailedSaveLeavesFileAndPublishesNothing) {
    // Gives the test a good file and a known revision to compare with; its event is drained so
    // that the queue starts empty.
    save(json{{"ok", 1}});
    const std::string before = read_bytes(file_);
    taken_events();
    const auto rev = bus_.config_revision();

    // JSON has no form for NaN or infinity. A save must throw for them instead of writing
    // something that reads back as another value.
    for (double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(save(json{{"v", bad}}), std::exception);
        EXPECT_THROW(set_path("effects.particle_density", bad), std::exception);
    }
    EXPECT_EQ(read_bytes(file_), before);
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{"config.json"}) << "no temp file left";
    EXPECT_TRUE(taken_events().empty());
    EXPECT_EQ(bus_.config_revision(), rev);

    // A failing replace: a non-empty directory stands where the file belongs.
    fs::remove(file_);
    // A file cannot be renamed over a directory, so the failure comes at the last step, after the
    // temporary has been written. The listing then shows that the temporary was cleaned up.
    fs::create_directories(file_ / "inner");
    EXPECT_THROW(save(json{{"ok", 2}}), fs::filesystem_error);
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{"config.json"});
    EXPECT_TRUE(fs::is_directory(file_)) << "a directory is never moved aside";
    EXPECT_TRUE(taken_events().empty());
    EXPECT_EQ(bus_.config_revision(), rev);
}

// A document that could not be read back, or whose written text would hold up every reader, is
// refused before anything is written.
TEST_F(ConfigStore, TooDeepOrTooLargeDocumentsAreRefusedWhole) {
    save(json{{"ok", 1}});
    const std::string before = read_bytes(file_);
    taken_events();
    const auto rev = bus_.config_revision();

    // Builds depth arrays inside one another: 1 gives [], 3 gives [[[]]]. The loop starts at 1
    // because the first array already counts as a level.
    const auto nested = [](std::size_t depth) {
        json v = json::array();
        for (std::size_t i = 1; i < depth; ++i)
            v = json::array({std::move(v)});
        return v;
    };
    struct refused_case {
        const char* what;
        json doc;
    };
    // The first two break the depth limit and the last two the size limit. The long text alone
    // fills the allowed size, so its key, quotes and braces push it over. For the indentation,
    // levels 1 to 300 at two spaces each come to about 90 KB on the way in and as much on the way
    // out; six such members make over 1 MB from almost no data.
    const std::vector<refused_case> cases = {
        // The document's own object is one level: a value 512 deep inside it makes 513.
        {"one level past the limit", json{{"qd", nested(util::MAX_JSON_DEPTH)}}},
        {"far past the limit", json{{"qd", nested(2000)}}},
        {"one long text", json{{"qd", std::string(MAX_DOCUMENT_BYTES, 'x')}}},
        // 300 levels are allowed, but their indentation makes about 180 KB of text each.
        {"indentation", json{{"a", nested(300)},
                             {"b", nested(300)},
                             {"c", nested(300)},
                             {"d", nested(300)},
                             {"e", nested(300)},
                             {"f", nested(300)}}},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(save(c.doc), document_refused) << c.what;
        // The same limits hold for update, where the callback changes the document in place. Here
        // the refused document sits one level deeper, under x.
        EXPECT_THROW(store_->update([&](json& doc) { doc["x"] = c.doc; }), document_refused)
            << c.what;
        EXPECT_EQ(read_bytes(file_), before) << c.what;
        EXPECT_EQ(names_in_dir(), std::vector<std::string>{"config.json"}) << c.what;
    }
    EXPECT_TRUE(taken_events().empty());
    EXPECT_EQ(bus_.config_revision(), rev);

    // The deepest document allowed is written and read back whole.
    const json deepest = json{{"qd", nested(util::MAX_JSON_DEPTH - 1)}};
    save(deepest);
    EXPECT_EQ(load()["qd"], deepest["qd"]);
    // The depth limit is met without breaking the size limit, so this document tests the one and
    // not the other.
    EXPECT_LE(read_bytes(file_).size(), MAX_DOCUMENT_BYTES);
}

TEST_F(ConfigStore, StartRemovesStaleTemporariesAndReportsAnUnusableFile) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    sink->set_formatter(log::make_formatter());
    auto logger = log::get("qd.config");
    logger->sinks().push_back(sink);

    const std::string broken = "{\"player\": ";
    write_bytes(file_, broken);
    // The form a save gives its temporaries: ".config.", some text, ".json.tmp". The length of the
    // middle part does not matter.
    const std::vector<std::string> stale = {".config.a1b2c3d4.json.tmp", ".config.x.json.tmp"};
    for (const auto& n : stale)
        write_bytes(dir_ / n, "{\"half\": ");
    // Names a save never makes, and a directory, stay.
    const std::vector<std::string> kept = {".config.json.tmp", "config.a1.json.tmp",
                                           ".config.a1.json", "x.config.a1.json.tmp"};
    for (const auto& n : kept)
        write_bytes(dir_ / n, "keep");
    fs::create_directory(dir_ / ".config.dir.json.tmp");

    store_->check_at_start();

    std::vector<std::string> want = kept;
    want.push_back(".config.dir.json.tmp");
    want.push_back("config.json");
    // Sorted like names_in_dir, so the two lists can be compared directly.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in_dir(), want);
    EXPECT_EQ(read_bytes(file_), broken) << "the unusable file is only reported";
    const auto lines = sink->last_formatted();
    // One line for the removal, then one for the unusable file; the directory with a matching name
    // is not among the 2 counted.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("INFO qd.config: removed 2 temporary file(s)"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("WARNING qd.config: " + file_.string() +
                            " is not usable (not valid "
                            "JSON): the service runs on the default configuration"),
              std::string::npos)
        << lines[1];
    EXPECT_TRUE(taken_events().empty());

    // A usable file and nothing stale: nothing to say.
    write_bytes(file_, "{}");
    // A second run on a clean directory adds no line, so the count stays at 2.
    store_->check_at_start();
    EXPECT_EQ(sink->last_formatted().size(), 2u);
    logger->sinks().pop_back();
}

// Needs no store, so it makes its own directory. A replace moves the source away; with the source
// missing it throws and leaves the target as it was.
TEST(ConfigReplace, ReplacesOrRaises) {
    char tmpl[] = "/tmp/qd-replace-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path d = tmpl;
    write_bytes(d / "src", "new");
    write_bytes(d / "dst", "old");
    replace_with_retry(d / "src", d / "dst");
    EXPECT_EQ(read_bytes(d / "dst"), "new");
    EXPECT_FALSE(fs::exists(d / "src"));
    EXPECT_THROW(replace_with_retry(d / "missing", d / "dst"), fs::filesystem_error);
    EXPECT_EQ(read_bytes(d / "dst"), "new");
    fs::remove_all(d);
}

// Savers on worker threads and on the loop: no change is lost, and the loop receives the
// "config_changed" events in revision order.
TEST_F(ConfigStore, ThreadsSavingConcurrentlyKeepChangesAndRevisionOrder) {
    // Uses up revision 1, so the saves below start at 2. The fixture's queue is then unsubscribed,
    // because the events of this test are taken on the loop.
    save(default_config());
    taken_events();
    bus_.unsubscribe(queue_);

    asio::io_context loop;
    test::loop_runner run(loop);
    // From here on events go out by way of the loop, whichever thread saves. It has to be detached
    // again before the local loop is destroyed, as the bus outlives it.
    bus_.attach_loop(loop);
    constexpr int workers = 4, per_worker = 10, on_loop = 5;
    // 4 * 10 + 5 = 45 saves, each under a key of its own, so a lost one can be counted.
    constexpr int total = workers * per_worker + on_loop;
    std::vector<std::int64_t> revisions;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            // Subscribed before the first worker starts; otherwise early events would be missed
            // and the loop below would wait for a count it never reaches.
            auto q = bus_.subscribe();
            std::vector<std::thread> pool;
            for (int w = 0; w < workers; ++w)
                pool.emplace_back([this, w] {
                    // Each set_path reads the document, changes it and writes it back. If two of
                    // these could overlap, the later write would drop the other's key. The
                    // worker's number is captured by value, as the loop variable moves on.
                    for (int i = 0; i < per_worker; ++i)
                        set_path("t.w" + std::to_string(w) + "_" + std::to_string(i), i);
                });
            // These saves block the loop's thread while the workers run, so they compete with them
            // for the file and must neither deadlock nor lose a change.
            for (int i = 0; i < on_loop; ++i)
                set_path("t.loop_" + std::to_string(i), i);
            while (revisions.size() < total) {
                // Waiting here gives the loop back its thread, so that the events queued by the
                // other threads can be delivered.
                auto e = co_await q->next();
                revisions.push_back(e->at("revision").get<std::int64_t>());
            }
            // After 45 events every save has published, so the workers are at their end and
            // joining holds up the loop only briefly.
            for (auto& t : pool)
                t.join();
            bus_.unsubscribe(q);
        },
        asio::detached);
    ASSERT_TRUE(run.run_to_end());
    // Done before the loop goes out of scope, and before the load below uses the store again.
    bus_.detach_loop();

    std::vector<std::int64_t> want;
    // The expected revisions are 2 to 46 without a gap. An exact comparison catches a lost event,
    // a repeated one and a swapped pair.
    for (int i = 0; i < total; ++i)
        want.push_back(2 + i);
    EXPECT_EQ(revisions, want);
    const json t = load()["t"];
    // 40 keys from the workers and 5 from the loop must all be in the file at the end.
    EXPECT_EQ(t.size(), std::size_t{total}) << t.dump();
}

} // namespace
} // namespace qd::config
