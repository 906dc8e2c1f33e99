// The host's front-end search.
#include <routes/host.hpp>

#include <gtest/gtest.h>

#include <support/service.hpp>

namespace qd::routes::host {
namespace fs = std::filesystem;
namespace {

TEST(FrontEndSearch, SkipsCandidatesWithoutIndex) {
    test::temp_dir tmp;
    fs::path root = tmp.path() / "app";
    // This directory exists but has no index.html, so the search must pass over it and take the QD
    // directory beside root.
    fs::create_directories(root / "static");
    test::write_file(tmp.path() / "QD" / "index.html", "x");
    auto found = find_qd_static(root, root, root);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, root.parent_path() / "QD");
    // With that gone, the bare static directory must still not count, so the result is empty.
    fs::remove_all(tmp.path() / "QD");
    EXPECT_FALSE(find_qd_static(root, root, root));
    test::write_file(root / "QD" / "index.html", "x");
    EXPECT_EQ(find_qd_static(root, root, root), root / "QD");
}

} // namespace
} // namespace qd::routes::host
