// The directory check of the real service against a small tree made by the test.
#include <memory>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <support/service.hpp>

namespace qd::test {
namespace {

// Instances are filled by position, so the field order must match the brace lists below: {true,
// true, false, true, true, true} is an existing, readable and writable directory that is ok.
struct verdict {
    bool exists, is_dir, is_file, readable, writable, ok;
};

json answer_of(const std::string& path, const verdict& v) {
    return json{{"path", path},
                {"exists", v.exists},
                {"is_dir", v.is_dir},
                {"is_file", v.is_file},
                {"readable", v.readable},
                {"writable", v.writable},
                {"ok", v.ok}};
}

constexpr verdict NOTHING{false, false, false, false, false, false};
constexpr verdict GOOD_DIR{true, true, false, true, true, true};

class DirsValidate : public ::testing::Test {
protected:
    // Runs once for the suite, so its tests share one service and one tree. The tree is built
    // first because HOME points into it.
    static void SetUpTestSuite() {
        tree_ = std::make_unique<temp_dir>();
        const fs::path t = tree_->path();
        fs::create_directories(t / "home" / "sub");
        fs::create_directories(t / "d");
        write_file(t / "d" / "f.txt", "x");
        fs::create_directory_symlink(t / "d", t / "link-to-d");
        // The target is never created. The row for this link expects exists to be false, so the
        // link is judged by what it points to.
        fs::create_symlink(t / "missing", t / "dangling");
        service_options o;
        o.env["HOME"] = (t / "home").string() + "//";
        svc_ = std::make_unique<service>(o);
    }
    static void TearDownTestSuite() {
        // The service goes before the tree, since its HOME lies inside that tree.
        svc_.reset();
        tree_.reset();
    }

    static http_result check(const json& body) {
        return http_json(svc_->port(), "POST", "/api/dirs/validate", body);
    }
    static std::string tree() { return tree_->path().string(); }

    static std::unique_ptr<temp_dir> tree_;
    static std::unique_ptr<service> svc_;
};
std::unique_ptr<temp_dir> DirsValidate::tree_;
std::unique_ptr<service> DirsValidate::svc_;

TEST_F(DirsValidate, AnswersFollowTheEntryAndTheExpectation) {
    const std::string t = tree();
    const std::string home = t + "/home";
    const verdict file_as_dir{true, false, true, true, true, false};
    const verdict file_ok{true, false, true, true, true, true};
    struct row {
        json body;
        std::string path;
        verdict v;
    };
    // Each row holds the request, the path echoed back and the flags. Without expect a directory
    // is wanted, so f.txt gets ok false; "Dir" accepts the file as "any" does, so the match on
    // "dir" is case-sensitive. Exactly two leading slashes survive normalisation, while three
    // shrink to one. An empty path becomes ".", the service's working directory.
    const std::vector<row> rows = {
        {{{"path", t + "/d"}}, t + "/d", GOOD_DIR},
        {{{"path", t + "/d/"}, {"expect", "dir"}}, t + "/d", GOOD_DIR},
        {{{"path", t + "/d/f.txt"}}, t + "/d/f.txt", file_as_dir},
        {{{"path", t + "/d/f.txt"}, {"expect", "file"}}, t + "/d/f.txt", file_ok},
        {{{"path", t + "/d/f.txt"}, {"expect", "Dir"}}, t + "/d/f.txt", file_ok},
        {{{"path", t + "/d/f.txt"}, {"expect", "any"}}, t + "/d/f.txt", file_ok},
        {{{"path", t + "/d"}, {"expect", "file"}},
         t + "/d",
         {true, true, false, true, true, false}},
        {{{"path", t + "/link-to-d"}}, t + "/link-to-d", GOOD_DIR},
        {{{"path", t + "/dangling"}}, t + "/dangling", NOTHING},
        {{{"path", t + "/nope"}}, t + "/nope", NOTHING},
        {{{"path", t + "/d/f.txt/below"}}, t + "/d/f.txt/below", NOTHING},
        {{{"path", t + std::string("/d\0x", 4)}}, t + std::string("/d\0x", 4), NOTHING},
        // Purely textual normalisation: "." and repeated "/" go, ".." stays.
        {{{"path", "//" + t.substr(1) + "/./d//"}}, "//" + t.substr(1) + "/d", GOOD_DIR},
        {{{"path", "///" + t.substr(1) + "/d"}}, t + "/d", GOOD_DIR},
        {{{"path", t + "/d/../d"}}, t + "/d/../d", GOOD_DIR},
        // Relative paths are looked up from the service's working directory.
        {{{"path", ""}}, ".", GOOD_DIR},
        {{{"path", "./data/"}}, "data", GOOD_DIR},
        {{{"path", "config.json"}, {"expect", "file"}}, "config.json", file_ok},
        {{{"path", "$HOME/sub"}}, "$HOME/sub", NOTHING},
        // Home expansion of the first component only, trailing "/" of HOME dropped.
        {{{"path", "~"}}, home, GOOD_DIR},
        {{{"path", "~/sub/"}}, home + "/sub", GOOD_DIR},
        {{{"path", "~//sub"}}, home + "/sub", GOOD_DIR},
        {{{"path", "data/~"}}, "data/~", NOTHING},
    };
    for (const auto& r : rows) {
        auto res = check(r.body);
        ASSERT_EQ(res.status, 200) << r.body.dump() << " " << res.body;
        // Compares the whole serialised answer, so an extra or missing field fails too.
        EXPECT_EQ(res.json_body().dump(), answer_of(r.path, r.v).dump()) << r.body.dump();
    }
}

TEST_F(DirsValidate, PermissionsShowInReadableAndWritable) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "permission bits do not bind the super-user";
    const std::string t = tree();
    fs::create_directories(t + "/locked");
    fs::create_directories(t + "/readonly");
    ::chmod((t + "/locked").c_str(), 0300);
    ::chmod((t + "/readonly").c_str(), 0500);
    // Mode 0300 lets the owner write and search but not read, so the directory is writable yet not
    // ok. Mode 0500 below is the reverse: ok needs no write access.
    EXPECT_EQ(check({{"path", t + "/locked"}}).json_body().dump(),
              answer_of(t + "/locked", {true, true, false, false, true, false}).dump());
    EXPECT_EQ(check({{"path", t + "/readonly"}}).json_body().dump(),
              answer_of(t + "/readonly", {true, true, false, true, false, true}).dump());
    ::chmod((t + "/locked").c_str(), 0000);
    // With mode 0000 the lookup of x is denied, so the service cannot tell whether it exists and
    // answers 500. A missing entry gives 200 with all flags false instead.
    EXPECT_EQ(check({{"path", t + "/locked/x"}}).status, 500)
        << "a directory that cannot be searched";
    ::chmod((t + "/locked").c_str(), 0700);
    ::chmod((t + "/readonly").c_str(), 0700);
}

TEST_F(DirsValidate, RefusalsAndFailures) {
    const std::vector<std::string> unfit = {"",
                                            "not json",
                                            "[]",
                                            "{}",
                                            R"({"path": null})",
                                            R"({"path": 5})",
                                            R"({"path": "/", "expect": null})",
                                            R"({"path": "/", "expect": 1})"};
    // The text is sent as it stands, so malformed JSON reaches the service. The last two bodies
    // have a usable path and are refused for expect alone, which may be left out but not be null
    // or a number.
    for (const auto& body : unfit)
        EXPECT_EQ(http_call(svc_->port(), "POST", "/api/dirs/validate", body).status, 422) << body;
    EXPECT_EQ(check({{"path", "~no_such_user_qd"}}).status, 500);
    // On Linux 5000 characters pass the limits for one name (255) and for a path (4096), so the
    // lookup itself fails and is not reported as a missing entry.
    EXPECT_EQ(check({{"path", "/" + std::string(5000, 'a')}}).status, 500) << "name too long";
}

// Needs a service of its own, because the shared one runs with HOME set.
TEST(DirsValidateHome, AccountEntryWhenHomeIsUnset) {
    service_options o;
    o.env["HOME"] = std::nullopt;
    service s(o);
    auto r = http_json(s.port(), "POST", "/api/dirs/validate", json{{"path", "~"}});
    ASSERT_EQ(r.status, 200);
    // The result points into storage owned by the C library: it must not be freed, and a later
    // getpw call may overwrite it.
    const passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    // Only the path is compared, as the account's home need not exist. For user u with home
    // /home/u, "~" gives /home/u and "~u/x" gives /home/u/x.
    EXPECT_EQ(r.json_body()["path"], fs::path(me->pw_dir).lexically_normal().string());
    r = http_json(s.port(), "POST", "/api/dirs/validate",
                  json{{"path", std::string("~") + me->pw_name + "/x"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json_body()["path"], (fs::path(me->pw_dir) / "x").lexically_normal().string());
}

} // namespace
} // namespace qd::test
