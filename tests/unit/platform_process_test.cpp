/*
 * Runs fake command-line tools through run(), start_detached() and find_program(), then compares
 * what the child recorded about itself with what the caller got back. Each fake takes its canned
 * output, exit code or sleep from a fake_tools object. QD_FAKE_TOOLS has to be in the environment
 * handed over, because the child receives that environment and nothing of this process's own. The
 * tests that start processes end by checking that none is left for this process to reap.
 */
#include <platform/process.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fakes/fake_tools.hpp>

namespace qd::platform::process {
namespace {

using namespace std::chrono_literals;
using test::fake_tools;
using test::json;
namespace fs = std::filesystem;

// True when this test process has no child left, running or finished.
bool no_children() {
    // waitpid sets errno only when it fails, so an older ECHILD must not be left here to be
    // mistaken for its answer.
    errno = 0;
    // With WNOHANG the call returns 0 while children still run, a pid for a finished child nobody
    // reaped, and -1 with ECHILD when there are none. Only the last counts as true.
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Descriptors this process leaves inheritable (no close-on-exec), low and high, as a library
// might; no child may see them.
class inheritable_descriptors {
public:
    // Neither call asks for close-on-exec: open leaves it off without O_CLOEXEC, and dup2 clears
    // it on the copy. low_ gets the lowest free number and high_ is fixed at 60, so a child that
    // closed only the first few descriptors would still show one.
    inheritable_descriptors() : low_(::open("/dev/null", O_RDONLY)), high_(::dup2(low_, 60)) {}
    ~inheritable_descriptors() {
        ::close(low_);
        ::close(high_);
    }

private:
    // The order of declaration matters: high_ is duplicated from low_, so low_ must be initialised
    // first.
    int low_, high_;
};

void make_file(const fs::path& p, const std::string& content, fs::perms perms) {
    test::write_file(p, content);
    fs::permissions(p, perms);
}

TEST(Process, RunPassesArgumentsAsTheyAreAndCapturesBothOutputs) {
    fake_tools tools;
    tools.set_output("xrandr-query", "listing\n");
    tools.set_stderr("xrandr-query", "warning\n");
    tools.set_exit("xrandr-query", 3);
    const environment env = {{"QD_FAKE_TOOLS", tools.state_dir().string()}, {"ONLY", "this"}};
    // Nothing here is read by a shell.
    const std::vector<std::string> args = {"--query", "a b", "$(touch x); echo *", "", "'\"|>"};
    // Stays open across run(), so the check of the child's descriptors below has something to find
    // if they leak.
    const inheritable_descriptors open_here;

    const run_result r = run(tools.tool("xrandr").string(), args, {5s, env});
    // An exit code of 3 is still a completed run. Only a run that has no proper end carries a
    // failure text.
    ASSERT_TRUE(r.completed()) << *r.failure;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "listing\n");
    EXPECT_EQ(r.err, "warning\n");

    const auto calls = tools.calls("xrandr");
    ASSERT_EQ(calls.size(), 1u);
    const json& c = calls[0];
    EXPECT_EQ(c["args"], json(args));
    // The whole environment is compared, so a single variable inherited from this process, such as
    // PATH, would fail here.
    EXPECT_EQ(c["env"], json({{"ONLY", "this"}, {"QD_FAKE_TOOLS", tools.state_dir().string()}}));
    // Its own process group, so a time-out can end everything it started.
    EXPECT_EQ(c["pgid"], c["pid"]);
    // run() keeps the child in the caller's session and only gives it a group of its own;
    // start_detached() is the one that opens a new session.
    EXPECT_EQ(c["sid"], ::getsid(0));
    EXPECT_EQ(c["ppid"], ::getpid());
    EXPECT_EQ(c["fds"], json({0, 1, 2}));
    // Standard input is empty, so a tool that reads it meets the end of file instead of waiting.
    EXPECT_EQ(c["stdio"][0], "/dev/null");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(c["stdio"][1].get<std::string>().rfind("pipe:", 0), 0u);
    EXPECT_TRUE(no_children());
}

TEST(Process, TimeOutKillsTheChildAndWhatItLeftInItsGroup) {
    fake_tools tools;
    tools.set_output("xrandr-query", "partial");
    tools.set_spawn("xrandr-query");
    tools.set_sleep("xrandr-query", 60);
    const environment env = {{"QD_FAKE_TOOLS", tools.state_dir().string()}};

    // Two seconds against a sleep of sixty: the run can end in time only by killing the tool.
    const run_result r = run(tools.tool("xrandr").string(), {"--query"}, {2s, env});
    EXPECT_FALSE(r.completed());
    EXPECT_TRUE(r.timed_out);
    EXPECT_NE(r.failure->find("timed out"), std::string::npos) << *r.failure;

    const auto calls = tools.calls("xrandr");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(test::wait_for([&] { return !tools.spawned().empty(); }));
    const int child = calls[0]["pid"];
    const int grandchild = tools.spawned()[0];
    // The child must be gone at once, since run() has reaped it. The grandchild is not ours to
    // reap and may linger until its new parent does so, hence the polling on the next line.
    EXPECT_TRUE(test::process_gone(child));
    EXPECT_TRUE(test::wait_for([&] { return test::process_gone(grandchild); }));
    EXPECT_TRUE(no_children());
}

TEST(Process, OutputPastTheCapKillsTheChildAndFailsTheRun) {
    struct row {
        const char* what;
        std::size_t out, err;
        bool completes;
    };
    const std::size_t cap = MAX_CAPTURED_OUTPUT;
    // The cap holds for each stream by itself: the first row captures 1048576 bytes on both, twice
    // the cap in all, and completes, while one extra byte on either stream alone fails the run.
    const row rows[] = {
        {"both streams at the cap", cap, cap, true},
        {"standard output one byte over", cap + 1, 0, false},
        {"standard error one byte over", 0, cap + 1, false},
        {"far more than the cap", 16 * cap, 0, false},
    };
    for (const auto& r : rows) {
        fake_tools tools;
        tools.set_output("xrandr-query", std::string(r.out, 'x'));
        tools.set_stderr("xrandr-query", std::string(r.err, 'e'));
        // Past the cap: a tool that would stay for a minute once it has written it all.
        if (!r.completes)
            tools.set_sleep("xrandr-query", 60);
        const environment env = {{"QD_FAKE_TOOLS", tools.state_dir().string()}};

        // The limit of 20 seconds lies below the tool's sleep of 60. A run that waited for the
        // exit would end as a time-out, which the timed_out check below tells apart from a kill at
        // the cap.
        const run_result res = run(tools.tool("xrandr").string(), {"--query"}, {20s, env});
        EXPECT_LE(res.out.size(), cap) << r.what;
        EXPECT_LE(res.err.size(), cap) << r.what;
        if (r.completes) {
            ASSERT_TRUE(res.completed()) << r.what << ": " << *res.failure;
            EXPECT_EQ(res.out.size(), r.out);
            EXPECT_EQ(res.err.size(), r.err);
            EXPECT_EQ(res.exit_code, 0);
        } else {
            ASSERT_FALSE(res.completed()) << r.what;
            EXPECT_FALSE(res.timed_out) << r.what;
            EXPECT_EQ(*res.failure, "output passed 1048576 bytes") << r.what;
        }
        EXPECT_TRUE(test::process_gone(tools.calls("xrandr")[0]["pid"])) << r.what;
        EXPECT_TRUE(no_children()) << r.what;
    }
}

TEST(Process, ProgramsThatCannotRunAreFailuresWithTheirReason) {
    test::temp_dir dir;
    const fs::path not_a_program = dir.path() / "not-a-program";
    // Executable by its permissions but without a "#!" line or a binary header, so the exec itself
    // fails with ENOEXEC rather than for lack of permission.
    make_file(not_a_program, "plain text\n", fs::perms::owner_all);

    const run_result missing = run("qd-no-such-tool", {}, {});
    ASSERT_FALSE(missing.completed());
    EXPECT_NE(missing.failure->find("'qd-no-such-tool'"), std::string::npos) << *missing.failure;

    const run_result bad = run(not_a_program.string(), {}, {});
    ASSERT_FALSE(bad.completed());
    EXPECT_NE(bad.failure->find(std::strerror(ENOEXEC)), std::string::npos) << *bad.failure;
    EXPECT_FALSE(bad.timed_out);

    // The result is an optional error text: a value means the start failed, and an empty optional
    // means it worked.
    const auto missing_start = start_detached("qd-no-such-tool", {});
    ASSERT_TRUE(missing_start);
    EXPECT_NE(missing_start->find("'qd-no-such-tool'"), std::string::npos);
    const auto bad_start = start_detached(not_a_program.string(), {});
    ASSERT_TRUE(bad_start);
    EXPECT_NE(bad_start->find(std::strerror(ENOEXEC)), std::string::npos) << *bad_start;
    EXPECT_TRUE(no_children());
}

TEST(Process, DetachedStartLeadsANewSessionAndLeavesNoChildBehind) {
    fake_tools tools;
    tools.set_sleep("bash", 60);
    const environment env = {{"QD_FAKE_TOOLS", tools.state_dir().string()}, {"A", "1"}};
    const inheritable_descriptors open_here;

    const auto err = start_detached(tools.tool("bash").string(), {"/opt/switch.sh", "locked"}, env);
    ASSERT_FALSE(err) << *err;
    // start_detached() returns without waiting for the tool to do its work, so the record of the
    // call has to be polled for.
    ASSERT_TRUE(tools.wait_calls("bash", 1));
    const json c = tools.calls("bash")[0];
    const int pid = c["pid"];
    EXPECT_EQ(c["args"], json({"/opt/switch.sh", "locked"}));
    EXPECT_EQ(c["env"], json({{"A", "1"}, {"QD_FAKE_TOOLS", tools.state_dir().string()}}));
    // A process whose session and group ids both equal its pid is the leader of a new session, out
    // of reach of signals sent to this test's group.
    EXPECT_EQ(c["sid"], pid);
    EXPECT_EQ(c["pgid"], pid);
    EXPECT_NE(c["ppid"], ::getpid());
    EXPECT_EQ(c["stdio"], json({"/dev/null", "/dev/null", "/dev/null"}));
    EXPECT_EQ(c["fds"], json({0, 1, 2}));
    // Still running, and yet nothing here waits for it.
    EXPECT_FALSE(test::process_gone(pid));
    EXPECT_TRUE(no_children());
    ::kill(pid, SIGKILL);
}

// Where the handed descriptor sits here must not matter: at 3 itself it is close-on-exec, which a
// bare dup2 onto the same number would leave set.
TEST(Process, DetachedStartHandsOverOneDescriptorAsThree) {
    fake_tools tools;
    const environment env = {{"QD_FAKE_TOOLS", tools.state_dir().string()}};
    const fs::path script = tools.state_dir() / "switch.sh";
    test::write_file(script, "#!/bin/bash\n");
    const inheritable_descriptors open_here;

    for (const int at : {70, HANDED_DESCRIPTOR}) {
        // Without this, calls("bash")[0] in the second round would be the record of the first.
        tools.clear_calls();
        const int opened = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(opened, 0);
        // What this process held at that number, put back afterwards.
        const int saved = ::fcntl(at, F_DUPFD_CLOEXEC, 100);
        // dup3 sets close-on-exec on the copy, where dup2 would clear it. It also refuses two
        // equal numbers; open_here has already taken the lowest free descriptor, so with 0 to 2
        // open, 3 is in use before the script is opened.
        ASSERT_EQ(::dup3(opened, at, O_CLOEXEC), at);
        ::close(opened);

        const auto err = start_detached(tools.tool("bash").string(), {"-c", "x"}, env, at);
        ASSERT_FALSE(err) << *err;
        ASSERT_TRUE(tools.wait_calls("bash", 1));
        const json c = tools.calls("bash")[0];
        // The child sees the descriptor as 3 in both rounds, and 70 does not show up beside it.
        EXPECT_EQ(c["fds"], json({0, 1, 2, 3})) << at;
        EXPECT_EQ(c["handed"], json({{"3", script.string()}})) << at;
        EXPECT_EQ(c["stdio"], json({"/dev/null", "/dev/null", "/dev/null"})) << at;

        // A negative value means nothing was open at that number, so there is nothing to put back
        // and the copy is only closed.
        if (saved >= 0) {
            ::dup2(saved, at);
            ::close(saved);
        } else {
            ::close(at);
        }
    }
    // The exec's error still comes back with a descriptor handed over.
    const fs::path not_a_program = tools.state_dir() / "not-a-program";
    make_file(not_a_program, "plain text\n", fs::perms::owner_all);
    const int opened = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
    const auto bad = start_detached(not_a_program.string(), {}, env, opened);
    ::close(opened);
    ASSERT_TRUE(bad);
    EXPECT_NE(bad->find(std::strerror(ENOEXEC)), std::string::npos) << *bad;
    EXPECT_TRUE(no_children());
}

TEST(Process, FindProgramSearchesPathForAnExecutableFile) {
    test::temp_dir dir;
    // The search meets a file without execute permission in a, then a directory of the right name
    // in b, and has to pass over both to reach c.
    const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
    make_file(a / "tool", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(b / "tool");
    make_file(c / "tool", "#!/bin/sh\n", fs::perms::owner_all);

    const char* old = std::getenv("PATH");
    // Copied, because the pointer from getenv may no longer be valid once setenv has changed PATH.
    const std::string saved = old ? old : "";
    ::setenv("PATH", (a.string() + ":" + b.string() + ":" + c.string()).c_str(), 1);
    EXPECT_EQ(find_program("tool"), c / "tool");
    EXPECT_EQ(find_program("qd-no-such-tool"), std::nullopt);
    EXPECT_EQ(find_program(""), std::nullopt);
    // A name with "/" is a path and nothing is searched.
    EXPECT_EQ(find_program((c / "tool").string()), c / "tool");
    // A path given outright skips the search but must still name an executable file.
    EXPECT_EQ(find_program((a / "tool").string()), std::nullopt);
    ::setenv("PATH", saved.c_str(), 1);
}

} // namespace
} // namespace qd::platform::process
