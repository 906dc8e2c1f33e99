#pragma once
// The desktop tools as fakes on a PATH of their own: a bin directory with one link per tool to
// the fake tool program, and the state directory that program answers from and records into
// (see fake_tool_main.cpp). A test gives the service PATH=bin_dir() and QD_FAKE_TOOLS=state_dir().

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <support/service.hpp>

namespace qd::test {

class fake_tools {
public:
    // Every tool the service may run; `only` narrows the bin directory to those names.
    explicit fake_tools(std::vector<std::string> only = {});

    const fs::path& bin_dir() const { return bin_; }
    const fs::path& state_dir() const { return state_; }
    fs::path tool(const std::string& name) const { return bin_ / name; }
    // Environment entries that put the fakes in front of a service (PATH holds bin_dir() only,
    // so no real tool is ever reached).
    std::map<std::string, std::optional<std::string>> service_env() const;

    // Answers of one kind of call ("xrandr-query", "pgrep---kiosk", "bash", ...).
    void set_output(const std::string& kind, const std::string& bytes) const;
    void set_stderr(const std::string& kind, const std::string& bytes) const;
    void set_exit(const std::string& kind, int status) const;
    void set_sleep(const std::string& kind, double seconds) const;
    void set_spawn(const std::string& kind) const;
    // Runs of that kind wait before answering until released.
    void hold(const std::string& kind) const;
    void release(const std::string& kind) const;
    void clear(const std::string& kind) const; // back to the defaults for that kind
    void remove_tool(const std::string& name) const;
    void set_fullscreen(const std::string& window_id, bool on) const;
    bool fullscreen(const std::string& window_id) const;
    // "-b" changes leave the window as it is (a window manager that ignores them).
    void ignore_changes(bool on) const;

    // Recorded runs in order, each {"tool", "args", "env", "pid", "ppid", "pgid", "sid", "fds",
    // "handed" (descriptor number above 2 to where it leads), "stdio"}; with a name, only that
    // tool's.
    std::vector<json> calls(const std::string& tool = "") const;
    void clear_calls() const;
    // Waits until that many runs of the tool were recorded (detached starts record later).
    bool wait_calls(const std::string& tool, std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Pids of the children the `spawn` answers left behind.
    std::vector<int> spawned() const;

private:
    temp_dir dir_;
    fs::path bin_;
    fs::path state_;
};

// A process that no longer runs (gone or a zombie).
bool process_gone(int pid);

} // namespace qd::test
