/*
 * Checks the kiosk helpers that decide what the service may run and what it reports: which switch
 * script is acceptable, how stored settings and one-word files become text, which window is the
 * display, which environment entries are filled in, and how a heartbeat's age is rounded. The
 * script test works on real files, links and permissions, because the answer depends on them. Most
 * checks are rows pairing an input with its wanted result, and each test that touches the disk
 * makes its own temporary directory.
 */
#include <routes/kiosk.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <support/service.hpp>

namespace qd::routes::kiosk {
namespace {

using namespace detail;
namespace fs = std::filesystem;

// Each refused file is meant to fail for one reason only, so a row that starts passing points at
// the rule that was lost. Location is judged after links and dots are resolved: a link counts by
// where it leads, not by where it lies.
TEST(KioskScript, OnlyAScriptThatNoPageCouldHavePlacedCountsAsSetUp) {
    test::temp_dir dir;
    const fs::path data = dir.path() / "data";
    const fs::path program = dir.path() / "program";
    const fs::path tmp = dir.path() / "tmp";
    // The log directory is a link to a directory elsewhere, which the service then writes into.
    const fs::path logs_target = dir.path() / "var-log";
    fs::create_directories(logs_target);
    fs::create_directories(data);
    fs::create_symlink(logs_target, data / "logs");
    // Some of these directories do not exist yet; they appear as the files below are written. The
    // logs entry is itself a link, so comparing path text alone would miss files in its target.
    const std::vector<fs::path> service_dirs = {
        program, program / "data" / "lyrics", data, data / "custom_videos", data / "logs", tmp};

    const fs::path good = dir.path() / "bin" / "switch.sh";
    test::write_file(good, "#!/bin/bash\n");
    // Read access for group and others is harmless here; it is their write bits that refuse a
    // script in the rows below.
    fs::permissions(good, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    // An operator's script (owner may run it) wherever it is put.
    auto script = [&](const fs::path& p, fs::perms perms = fs::perms::owner_all) {
        test::write_file(p, "#!/bin/bash\n");
        fs::permissions(p, perms);
        return p.string();
    };
    const fs::path upload = data / "custom_videos" / "clip.sh";
    // The upload gets the owner's execute bit and no foreign write bits, so only its directory can
    // refuse it.
    script(upload);
    fs::create_directories(dir.path() / "links");
    fs::create_symlink(good, dir.path() / "links" / "to-good");
    fs::create_symlink(upload, dir.path() / "links" / "to-upload");
    fs::create_symlink(dir.path() / "links" / "nothing", dir.path() / "links" / "dangling");
    fs::create_symlink(good, data / "link-to-good");
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    // Opened without a writer, a FIFO would hold the request for good.
    const fs::path fifo = dir.path() / "bin" / "fifo.sh";
    // Mode 0700 would pass the permission rules, which leaves the file type as the sole ground for
    // refusal.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0700), 0);

    struct row {
        const char* what;
        std::string path;
        bool usable;
    };
    // Building this table also creates files: the script() calls run here, so every file is in
    // place before the loop checks the first row.
    const row rows[] = {
        {"a private script", good.string(), true},
        {"unset", "", false},
        {"relative", "bin/switch.sh", false},
        {"missing", (dir.path() / "bin" / "none.sh").string(), false},
        {"a directory", (dir.path() / "bin").string(), false},
        {"a FIFO", fifo.string(), false},
        {"group-writable",
         script(dir.path() / "bin" / "g.sh", fs::perms::owner_all | fs::perms::group_write), false},
        {"writable by others",
         script(dir.path() / "bin" / "o.sh", fs::perms::owner_all | fs::perms::others_write),
         false},
        {"without the owner's execute bit, as the service writes files",
         script(dir.path() / "bin" / "plain.json", rw), false},
        {"executable by the group only",
         script(dir.path() / "bin" / "grp.sh", rw | fs::perms::group_exec), false},
        {"in the user data directory", upload.string(), false},
        {"through .. into the user data directory",
         (dir.path() / "bin" / ".." / "data" / "custom_videos" / "clip.sh").string(), false},
        {"beside the program (config.json)", script(program / "config.json"), false},
        {"in the lyric cache", script(program / "data" / "lyrics" / "x.json"), false},
        {"in the temporary directory", script(tmp / "qd-debug-export.zip"), false},
        {"where the linked log directory leads", script(logs_target / "web.log"), false},
        {"a link to a private script", (dir.path() / "links" / "to-good").string(), true},
        {"a link to an upload", (dir.path() / "links" / "to-upload").string(), false},
        {"a dangling link", (dir.path() / "links" / "dangling").string(), false},
        {"a link in the data directory to a private script", (data / "link-to-good").string(),
         true},
    };
    auto usable = [](const std::string& path, const std::vector<fs::path>& dirs) {
        return checked_script(path, dirs).has_value();
    };
    for (const auto& r : rows)
        EXPECT_EQ(usable(r.path, service_dirs), r.usable) << r.what;
    // A directory not made yet and an empty entry refuse nothing outside them; a directory
    // named with dots is the directory itself.
    EXPECT_TRUE(usable(good.string(), {dir.path() / "not-yet", fs::path()}));
    EXPECT_FALSE(usable(good.string(), {dir.path() / "bin" / "."}));

    // Another user's script, where this test may hand one over.
    const std::string foreign = script(dir.path() / "bin" / "foreign.sh");
    // Changing the owner normally needs root, so an ordinary run skips this check. The mode is
    // still the owner's alone, which makes ownership the only reason to refuse.
    if (::chown(foreign.c_str(), 54321, 54321) == 0) {
        EXPECT_FALSE(usable(foreign, service_dirs));
    }
}

TEST(KioskScript, ConfiguredValueReadsAsText) {
    using json = nlohmann::ordered_json;
    EXPECT_EQ(script_text(std::nullopt), "");
    // Values that are false, zero or empty all read as unset, not as the texts "false" or "0".
    for (const json& unset : {json(nullptr), json(false), json(0), json(""), json::array()})
        EXPECT_EQ(script_text(unset), "") << unset;
    EXPECT_EQ(script_text(json(" ~/s.sh ")), " ~/s.sh "); // as stored: no trim, no expansion
    EXPECT_EQ(script_text(json(5)), "5");
}

// Surrounding whitespace goes, including a carriage return, but case is kept. Content that is not
// valid UTF-8 gives an empty string as a whole rather than its readable part.
TEST(KioskFiles, SessionAndEngineFilesAreReadTrimmedAndExact) {
    test::temp_dir dir;
    const fs::path f = dir.path() / "qd-kiosk-session";
    struct row {
        std::string content;
        std::string want;
    };
    const row rows[] = {
        {"cage\n", "cage"}, {"  firefox \r\n", "firefox"}, {"Cage", "Cage"}, {"ca\xffge", ""},
        {"", ""},
    };
    for (const auto& r : rows) {
        test::write_file(f, r.content);
        EXPECT_EQ(read_kind_file(f), r.want) << r.content;
    }
    EXPECT_EQ(read_kind_file(dir.path() / "missing"), "");
    // A path that exists but is a directory gives the same empty result as a missing file, without
    // throwing.
    EXPECT_EQ(read_kind_file(dir.path()), "");
}

TEST(KioskWindows, ChoosesTheDisplayWindow) {
    struct row {
        const char* what;
        const char* listing;
        const char* want;
    };
    // The third field of a line is the window class. An exact localhost.Google-chrome wins
    // wherever it stands; failing that, the first Chrome class without "settings" in it is taken.
    // With 0x04 as other.Google-chrome and 0x05 as the exact class, 0x04 is only a fallback and
    // 0x05 is chosen. The upper-case 0x08 is accepted through the fallback, not as an exact match.
    const row rows[] = {
        {"the localhost window after a settings window",
         "0x01 0 qd-settings.Google-chrome host Settings\n"
         "0x02 0 localhost.Google-chrome host QD\n",
         "0x02"},
        {"a settings window and another Chrome window",
         "0x01 0 settings.Google-chrome host S\n0x03  0  crx_abc.Google-chrome  host  App\n",
         "0x03"},
        {"only the settings window", "0x01 0 localhost__settings.Google-chrome host S\n", ""},
        {"two localhost windows: the first",
         "0x0a 0 localhost.Google-chrome h A\n0x0b 0 localhost.Google-chrome h B\n", "0x0a"},
        {"the exact class wins over an earlier fallback",
         "0x04 0 other.Google-chrome h X\n0x05 0 localhost.Google-chrome h Y\n", "0x05"},
        {"a line of two fields is skipped", "0x06 0\n0x07 -1 Navigator.firefox h F\n", ""},
        {"the class test ignores case, the exact class does not",
         "0x08 0 LOCALHOST.GOOGLE-CHROME h Z\n", "0x08"},
        {"nothing listed", "", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(choose_window(r.listing), r.want) << r.what;
}

TEST(KioskWindows, XEnvironmentAddsOnlyWhatIsAbsent) {
    // The result is the whole environment, not just the additions, and the number passed ends up
    // in the runtime directory's path.
    const auto added = x_environment({{"PATH", "/bin"}}, 1000);
    EXPECT_EQ(added,
              (platform::process::environment{
                  {"DISPLAY", ":0"}, {"PATH", "/bin"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}));
    // An entry that is present but empty counts as set, so no default replaces it.
    const auto kept = x_environment({{"DISPLAY", ":3"}, {"XDG_RUNTIME_DIR", ""}}, 0);
    EXPECT_EQ(kept, (platform::process::environment{{"DISPLAY", ":3"}, {"XDG_RUNTIME_DIR", ""}}));
}

TEST(KioskHeartbeat, AgeIsRoundedToOneDecimal) {
    // The arguments are the current time, then the last heartbeat. A last time of zero or below
    // means there is no age to give, so the result is null rather than a huge number.
    EXPECT_TRUE(heartbeat_age(1000.0, 0.0).is_null());
    EXPECT_TRUE(heartbeat_age(1000.0, -1.0).is_null());
    EXPECT_EQ(heartbeat_age(1012.34, 1000.0), 12.3);
    // The tiny positive value gets past the zero check yet vanishes in the subtraction, leaving
    // exactly 12.25, which binary floating point can hold. Rounding halves upward would give 12.3.
    EXPECT_EQ(heartbeat_age(12.25, 0.0 + 1e-300), 12.2); // a tie goes to the even digit
    EXPECT_EQ(heartbeat_age(1000.06, 1000.0), 0.1);
    EXPECT_EQ(heartbeat_age(1000.0, 1000.0), 0.0);
}

} // namespace
} // namespace qd::routes::kiosk
