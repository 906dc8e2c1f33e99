/*
 * Steers the fake tools through small files and reads back what they recorded. The constructor
 * makes the two directories and links the tool names; after that, a setter writes or removes a
 * file named after a kind of call or a window, while calls() and spawned() parse the files the
 * runs leave behind. The object itself holds only paths: the switches live on disk, where tool
 * processes started by someone else can see them.
 */
#include <fakes/fake_tools.hpp>

#include <signal.h>

#include <sstream>

namespace qd::test {

namespace {

const std::vector<std::string>& all_tools() {
    static const std::vector<std::string> names = {"xrandr", "wmctrl",        "xprop",  "pgrep",
                                                   "bash",   "google-chrome", "firefox"};
    return names;
}

} // namespace

// dir_ is declared before bin_ and state_, so it is already made when both paths are derived from
// it; keep that order.
fake_tools::fake_tools(std::vector<std::string> only)
    : bin_(dir_.path() / "bin"), state_(dir_.path() / "state") {
    fs::create_directories(bin_);
    fs::create_directories(state_);
    // An empty list means all tools, so a bin directory without any needs remove_tool()
    // afterwards. A name given twice throws, since the second link finds the first in its place.
    for (const auto& name : only.empty() ? all_tools() : only)
        fs::create_symlink(QD_FAKE_TOOL_BINARY, bin_ / name);
}

std::map<std::string, std::optional<std::string>> fake_tools::service_env() const {
    return {{"PATH", bin_.string()}, {"QD_FAKE_TOOLS", state_.string()}};
}

void fake_tools::set_output(const std::string& kind, const std::string& bytes) const {
    write_file(state_ / (kind + ".out"), bytes);
}

void fake_tools::set_stderr(const std::string& kind, const std::string& bytes) const {
    write_file(state_ / (kind + ".err"), bytes);
}

void fake_tools::set_exit(const std::string& kind, int status) const {
    write_file(state_ / (kind + ".exit"), std::to_string(status));
}

void fake_tools::set_sleep(const std::string& kind, double seconds) const {
    // Written with six decimals: 0.25 becomes "0.250000", and anything below half a microsecond
    // becomes zero.
    write_file(state_ / (kind + ".sleep"), std::to_string(seconds));
}

void fake_tools::hold(const std::string& kind) const {
    write_file(state_ / (kind + ".hold"), "1");
}

void fake_tools::release(const std::string& kind) const {
    // Removing a file that is not there is no error, so a release without a hold does nothing.
    fs::remove(state_ / (kind + ".hold"));
}

void fake_tools::set_spawn(const std::string& kind) const {
    write_file(state_ / (kind + ".spawn"), "1");
}

void fake_tools::clear(const std::string& kind) const {
    // One suffix for each per-kind setter; a new setter needs its suffix here too. Window markers
    // and the ignore switch belong to no kind and stay.
    for (const char* suffix : {".out", ".err", ".exit", ".hold", ".sleep", ".spawn"})
        fs::remove(state_ / (kind + suffix));
}

void fake_tools::remove_tool(const std::string& name) const {
    // Only the link goes; the program behind it still serves the other names.
    fs::remove(bin_ / name);
}

void fake_tools::set_fullscreen(const std::string& window_id, bool on) const {
    if (on)
        write_file(state_ / ("fs-" + window_id), "1");
    else
        fs::remove(state_ / ("fs-" + window_id));
}

bool fake_tools::fullscreen(const std::string& window_id) const {
    return fs::exists(state_ / ("fs-" + window_id));
}

void fake_tools::ignore_changes(bool on) const {
    if (on)
        write_file(state_ / "wmctrl-change.ignore", "1");
    else
        fs::remove(state_ / "wmctrl-change.ignore");
}

std::vector<json> fake_tools::calls(const std::string& tool) const {
    std::vector<json> out;
    // The cut below keeps everything up to the last newline: "a\nb\nc" becomes "a\nb\n", and text
    // without a newline becomes empty.
    std::string text = read_file(state_ / "calls.jsonl");
    // A line still being appended is left for the next look.
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Parsing without exceptions turns a malformed line into a discarded value, which is
        // skipped instead of failing the test.
        json call = json::parse(line, nullptr, false);
        if (!call.is_discarded() && (tool.empty() || call["tool"] == tool))
            out.push_back(std::move(call));
    }
    return out;
}

void fake_tools::clear_calls() const {
    fs::remove(state_ / "calls.jsonl");
}

bool fake_tools::wait_calls(const std::string& tool, std::size_t count,
                            std::chrono::milliseconds timeout) const {
    // Each look reads the whole file again, so `count` is the total since the last clear_calls(),
    // not the number of new runs.
    return wait_for([&] { return calls(tool).size() >= count; }, timeout);
}

std::vector<int> fake_tools::spawned() const {
    std::vector<int> pids;
    std::istringstream lines(read_file(state_ / "spawned.pids"));
    for (int pid; lines >> pid;)
        pids.push_back(pid);
    return pids;
}

// A killed process keeps its /proc entry until its parent reaps it, so a zombie has to count as
// gone.
bool process_gone(int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty())
        return true;
    // The state follows the parenthesised command name.
    const auto close = stat.rfind(')');
    // In "42 (sh) Z 1" the last ')' is at 6 and the state at 8. Searching from the end copes with
    // a command name that contains ')' itself.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

} // namespace qd::test
