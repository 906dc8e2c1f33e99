// Libraries opened on first use: a table filled from a library that has every function, and
// the failure that a missing library or a missing function leaves for the caller to report.
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include <platform/library.hpp>

namespace qd::platform {
namespace {

struct string_functions {
    std::size_t (*strlen_fn)(const char*) = nullptr;
    int (*strcmp_fn)(const char*, const char*) = nullptr;
    std::string failure;
};

TEST(PlatformLibrary, FillsTheTableOrTellsWhyNot) {
    struct row {
        const char* soname;
        const char* second; // looked up after strlen
        bool usable;
        const char* failure_start;
    };
    const row rows[] = {
        {"libc.so.6", "strcmp", true, ""},
        {"libc.so.6", "qd_no_such_function", false, "libc.so.6 lacks qd_no_such_function"},
        {"libqd-absent.so.7", "strcmp", false, "libqd-absent.so.7 could not be loaded: "},
    };
    for (const auto& r : rows) {
        auto t = open_library<string_functions>(r.soname, [&](string_functions& t, library& lib) {
            lib.find(t.strlen_fn, "strlen");
            lib.find(t.strcmp_fn, r.second);
        });
        EXPECT_EQ(t.failure.empty(), r.usable) << r.soname << " " << r.second;
        EXPECT_EQ(t.failure.rfind(r.failure_start, 0), 0u) << t.failure;
        if (r.usable) {
            ASSERT_NE(t.strlen_fn, nullptr);
            EXPECT_EQ(t.strlen_fn("lyric"), 5u);
        }
    }
    // A check of the user's own is a failure too, and the first one stays.
    auto t = open_library<string_functions>("libc.so.6", [](string_functions&, library& lib) {
        lib.fail("not the build we need");
        lib.fail("a later reason");
    });
    EXPECT_EQ(t.failure, "not the build we need");
}

} // namespace
} // namespace qd::platform
