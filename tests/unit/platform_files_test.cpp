// The one writer of stored files: data on the disk before the rename, the directory after it,
// nothing left behind by a failure; the day-file appender's syncs when the file changes; the
// random names.
#include <platform/files.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <span>
#include <string_view>

#include <gtest/gtest.h>

#include <support/disk_steps.hpp>
#include <support/service.hpp>

namespace qd::platform {
namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;
using test::read_file;
using test::write_file;

// Sorted because directory iteration has no fixed order. Names starting with a dot are listed too,
// so a temporary file left behind shows up in the comparisons.
strings names_in(const fs::path& dir) {
    strings out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FileWriter, DataReachesTheDiskBeforeTheRenameAndTheDirectoryAfter) {
    test::temp_dir tmp;
    // Must exist before the writes it is to record. take_shown() also empties the record, so each
    // check below sees only the steps since the one before; paths are shown relative to the
    // directory, with "#" for the random part of a name.
    test::disk_step_recorder steps;
    const fs::path target = tmp.path() / "doc.json";
    replace_file(target, "one");
    // The order is what makes the replacement survive a crash: the data first, so the new name
    // never points to unwritten content, then the rename, then the directory that holds the name.
    EXPECT_EQ(steps.take_shown(tmp.path()),
              (strings{"sync_file .doc.json.#.tmp", "rename doc.json", "sync_directory ."}));
    // Zero random characters make the temporary name fixed, here "doc.tmp".
    replace_file(target, "two", {.mode = {}, .name = temp_name{"doc", ".tmp", 0}});
    EXPECT_EQ(steps.take_shown(tmp.path()),
              (strings{"sync_file doc.tmp", "rename doc.json", "sync_directory ."}));
    EXPECT_EQ(read_file(target), "two");
    EXPECT_EQ(names_in(tmp.path()), strings{"doc.json"});

    // A fixed temporary name that a crash left behind is emptied and used.
    write_file(tmp.path() / "doc.tmp", std::string(1000, 'x'));
    // The stale file is longer than the new text on purpose: without truncation, "three" would be
    // followed by 995 leftover characters.
    replace_file(target, "three", {.mode = {}, .name = temp_name{"doc", ".tmp", 0}});
    EXPECT_EQ(read_file(target), "three");
    EXPECT_EQ(names_in(tmp.path()), strings{"doc.json"});
}

TEST(FileWriter, ExactModeIgnoresTheUmask) {
    test::temp_dir tmp;
    // The umask belongs to the whole process. It is put back before the assertions, so a failing
    // ASSERT cannot leave it changed for later tests.
    const mode_t old = ::umask(0);
    replace_file(tmp.path() / "secret", "s", {.mode = file_mode{0600, true}, .name = {}});
    replace_file(tmp.path() / "plain", "p");
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / "secret").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((tmp.path() / "plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST(FileWriter, StagedFileInPiecesAndItsFailures) {
    test::temp_dir tmp;
    test::disk_step_recorder steps;
    // Prefix, suffix and number of random characters.
    const temp_name name{".up-", ".part", 32};
    {
        staged_file f(tmp.path(), name, file_mode{0644});
        f.write("ab");
        f.start_writeback();
        f.write("");
        f.write("cd");
        EXPECT_EQ(f.size(), 4u);
        // Read back before the commit: written pieces are already in the file, not waiting in a
        // buffer of the object.
        EXPECT_EQ(read_file(f.temp_path()), "abcd");
        f.commit(tmp.path() / "video.mp4", false);
    }
    // Checked after the object is gone, which shows that its destructor leaves a committed file
    // alone.
    EXPECT_EQ(read_file(tmp.path() / "video.mp4"), "abcd");
    EXPECT_EQ(steps.take_shown(tmp.path()),
              (strings{"sync_file .up-#.part", "rename video.mp4", "sync_directory ."}));

    // A taken name is never replaced without `replace`; the temporary file goes with its owner.
    {
        staged_file f(tmp.path(), name);
        f.write("new");
        try {
            f.commit(tmp.path() / "video.mp4", false);
            ADD_FAILURE() << "replaced a taken name";
        } catch (const fs::filesystem_error& e) {
            // Comparing with errc works across error categories, so the code need not come from
            // the generic one.
            EXPECT_EQ(e.code(), std::errc::file_exists);
        }
    }
    EXPECT_EQ(read_file(tmp.path() / "video.mp4"), "abcd");
    EXPECT_EQ(names_in(tmp.path()), strings{"video.mp4"});

    // Dropped without a commit, or discarded: nothing stays, and nothing reached the disk.
    steps.take();
    {
        staged_file f(tmp.path(), name);
        f.write("half");
    }
    {
        staged_file f(tmp.path(), name);
        f.write("half");
        // Ends the use of the object: a later write or commit throws instead of putting a partial
        // file in place.
        f.discard();
        EXPECT_THROW(f.write("more"), fs::filesystem_error);
        EXPECT_THROW(f.commit(tmp.path() / "other.mp4"), fs::filesystem_error);
    }
    EXPECT_EQ(names_in(tmp.path()), strings{"video.mp4"});
    // A file that is never committed is not synced either, so giving up an upload costs no wait
    // for the disk.
    EXPECT_TRUE(steps.take().empty());

    // No directory: the creation fails and says where.
    try {
        // The constructor already creates the temporary file, so a missing directory is noticed
        // before any data is written.
        staged_file f(tmp.path() / "missing", name);
        ADD_FAILURE() << "created a file in a missing directory";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        // The file name has a random part, so only its directory can be compared.
        EXPECT_EQ(e.path1().parent_path(), tmp.path() / "missing");
    }
}

// A commit without replacing on file systems that lack the no-replace rename (a hard link
// then, which never replaces either) or hard links too (refused, nothing put in place), and
// the failures of each step: the taken name keeps its file, and no temporary stays.
TEST(FileWriter, NoReplaceCommitWithoutTheFileSystemsCalls) {
    using call = disk_call;
    struct row {
        const char* name;
        // The errno value each listed call is made to fail with; calls not listed work as usual.
        std::map<disk_call, int> errors;
        bool taken;
        std::error_code code; // empty: committed
    };
    // EINVAL from the rename leads on to the hard link, while EIO is a real failure and is
    // reported without trying one. EPERM and EOPNOTSUPP from the link both end as "not supported".
    // If the link succeeds but the temporary name cannot be removed, the commit counts as failed
    // and the target must not stay either.
    const row rows[] = {
        {"no-replace rename", {}, false, {}},
        {"hard link instead", {{call::rename_no_replace, EINVAL}}, false, {}},
        {"hard link to a taken name",
         {{call::rename_no_replace, EINVAL}},
         true,
         std::make_error_code(std::errc::file_exists)},
        {"neither",
         {{call::rename_no_replace, EINVAL}, {call::link, EPERM}},
         false,
         std::make_error_code(std::errc::operation_not_supported)},
        {"neither, links unsupported",
         {{call::rename_no_replace, EINVAL}, {call::link, EOPNOTSUPP}},
         false,
         std::make_error_code(std::errc::operation_not_supported)},
        {"the temporary name stays",
         {{call::rename_no_replace, EINVAL}, {call::unlink, EIO}},
         false,
         std::make_error_code(std::errc::io_error)},
        {"a rename failing otherwise",
         {{call::rename_no_replace, EIO}},
         false,
         std::make_error_code(std::errc::io_error)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test::temp_dir tmp;
        const fs::path target = tmp.path() / "video.mp4";
        if (r.taken)
            write_file(target, "old");
        test::disk_step_recorder steps;
        {
            // Declared before the staged file and so destroyed after it, which keeps the faults in
            // force during its clean-up too.
            test::disk_fault_injection faults(r.errors);
            staged_file f(tmp.path(), temp_name{".up-", ".part", 32});
            f.write("new");
            try {
                f.commit(target, false);
                // Reached only when the commit returned, so a row that expects an error fails
                // here.
                EXPECT_FALSE(r.code) << "committed";
            } catch (const fs::filesystem_error& e) {
                EXPECT_EQ(e.code(), r.code) << e.what();
                // The error names both files, and the staged file still knows its temporary path
                // after a failed commit.
                EXPECT_EQ(e.path1(), f.temp_path());
                EXPECT_EQ(e.path2(), target);
                if (r.code == std::errc::operation_not_supported) {
                    EXPECT_NE(
                        std::string(e.what()).find("neither no-replace renames nor hard links"),
                        std::string::npos)
                        << e.what();
                }
            }
        }
        if (!r.code) {
            EXPECT_EQ(read_file(target), "new");
            // The record is the same for both ways: putting the file in place by a hard link is
            // shown as a rename too.
            EXPECT_EQ(steps.take_shown(tmp.path()),
                      (strings{"sync_file .up-#.part", "rename video.mp4", "sync_directory ."}));
        } else {
            // The data is synced before the name is tried, so a refused commit has that one step
            // and no directory sync.
            EXPECT_EQ(steps.take_shown(tmp.path()), strings{"sync_file .up-#.part"});
        }
        if (r.taken) {
            EXPECT_EQ(read_file(target), "old");
        }
        // The target is there if it was committed or was there before; otherwise the directory
        // must be empty.
        EXPECT_EQ(names_in(tmp.path()), (!r.code || r.taken ? strings{"video.mp4"} : strings{}));
    }
}

// Pieces handed over together land in order, empty ones and more than one system call takes
// (IOV_MAX) among them.
TEST(FileWriter, GatheredPiecesLandInOrder) {
    test::temp_dir tmp;
    std::vector<std::string> texts;
    std::string whole;
    for (int i = 0; i < 2500; ++i) {
        // Every seventh piece is empty, and lengths and letters vary with different periods, so a
        // lost or swapped piece changes the text.
        texts.push_back(i % 7 == 0 ? std::string() : std::string(i % 13 + 1, 'a' + i % 26));
        whole += texts.back();
    }
    // Built only once `texts` is complete: push_back may move the strings, and short ones keep
    // their characters inside the object, so earlier views would dangle.
    std::vector<std::string_view> pieces(texts.begin(), texts.end());
    staged_file f(tmp.path(), temp_name{".up-", ".part", 32});
    f.write(std::span<const std::string_view>(pieces).first(3));
    // The remaining 2497 pieces exceed the 1024 that Linux takes per call, and they must continue
    // where the first three ended.
    f.write(std::span<const std::string_view>(pieces).subspan(3));
    f.write(std::span<const std::string_view>());
    EXPECT_EQ(f.size(), whole.size());
    f.commit(tmp.path() / "video.mp4");
    EXPECT_EQ(read_file(tmp.path() / "video.mp4"), whole);
}

TEST(FileWriter, RenameIntoPlaceSyncsTheDirectory) {
    test::temp_dir tmp;
    fs::create_directories(tmp.path() / "a");
    write_file(tmp.path() / "src", "x");
    test::disk_step_recorder steps;
    rename_into_place(tmp.path() / "src", tmp.path() / "a" / "dst");
    // The directory synced is the one that received the name, not the one the file came from.
    EXPECT_EQ(steps.take_shown(tmp.path()), (strings{"rename a/dst", "sync_directory a"}));
    // The source was moved away above, so this rename fails, and a failed one syncs nothing.
    EXPECT_THROW(rename_into_place(tmp.path() / "src", tmp.path() / "dst"), fs::filesystem_error);
    EXPECT_TRUE(steps.take().empty());
}

TEST(DayFileAppender, SyncsWhenTheFileChanges) {
    test::temp_dir tmp;
    const fs::path a = tmp.path() / "debug-a.log", b = tmp.path() / "debug-b.log";
    rotating_appender day;
    test::disk_step_recorder steps;
    // The first append to a file syncs it and its directory, so that the new name itself is on the
    // disk.
    day.append(a, "1\n");
    EXPECT_EQ(steps.take_shown(tmp.path()), (strings{"sync_file debug-a.log", "sync_directory ."}));
    day.append(a, "2\n");
    day.append(a, "");
    EXPECT_TRUE(steps.take().empty()) << "appends within a day are left to the write-back";
    day.append(b, "3\n");
    // Changing files syncs the old one first, because its second line had not been synced yet;
    // only then are the new file and its directory synced.
    EXPECT_EQ(steps.take_shown(tmp.path()),
              (strings{"sync_file debug-a.log", "sync_file debug-b.log", "sync_directory ."}));
    EXPECT_EQ(read_file(a), "1\n2\n");
    EXPECT_EQ(read_file(b), "3\n");

    // A link in the file's place is refused, and the next append to a usable file syncs it.
    fs::create_symlink(tmp.path() / "elsewhere", tmp.path() / "debug-c.log");
    try {
        day.append(tmp.path() / "debug-c.log", "4\n");
        ADD_FAILURE() << "followed a link";
    } catch (const fs::filesystem_error& e) {
        // The error given when a link is met where none is followed. The link points to nothing,
        // so following it would have created "elsewhere", which is checked below.
        EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels);
        EXPECT_EQ(e.path1(), tmp.path() / "debug-c.log");
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
    // Drops whatever the refused append recorded, so the next check sees only the append after it.
    steps.take();
    day.append(b, "5\n");
    // This was the file in use before the failure, yet it is synced like a new one: after a
    // refused append no file counts as current.
    EXPECT_EQ(steps.take_shown(tmp.path()), (strings{"sync_file debug-b.log", "sync_directory ."}));
    EXPECT_EQ(read_file(b), "3\n5\n");
}

TEST(RandomNames, LengthAlphabetAndSpread) {
    // The length counts digits, not bytes, so odd values must come out exact, and zero gives an
    // empty string.
    for (std::size_t n : {0, 1, 2, 10, 31, 32, 200})
        EXPECT_EQ(random_hex(n).size(), n);
    std::set<std::string> seen;
    std::set<char> digits;
    for (int i = 0; i < 200; ++i) {
        const std::string s = random_hex(32);
        EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
        seen.insert(s);
        digits.insert(s.begin(), s.end());
    }
    // 32 hex digits are 128 bits, so a repeat among 200 names would point to a broken generator
    // and not to chance. With 6400 digits drawn, all sixteen are just as sure to appear.
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(digits.size(), 16u);
}

} // namespace
} // namespace qd::platform
