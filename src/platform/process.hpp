#pragma once
// Child processes of the service: always an argument list, never a shell. Captured runs end
// within their time-out and keep at most a bounded amount of each output (the child's whole
// process group is killed past either); detached starts get a session of their own and are never
// waited for. Blocking: call it from worker threads only.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd::platform::process {

// A child's environment, variable name to value.
using environment = std::map<std::string, std::string>;

// A copy of this process's own environment.
environment current_environment();

// The file that running `name` would execute, looked up as execvp does on this process's PATH
// (the system's default path when PATH is unset); a name holding "/" is taken as a path.
// nullopt when there is no such executable regular file.
std::optional<std::filesystem::path> find_program(std::string_view name);

// What a captured run keeps of each output stream by default: a tool's listing is kilobytes.
inline constexpr std::size_t MAX_CAPTURED_OUTPUT = 1024 * 1024;

struct run_options {
    std::chrono::milliseconds timeout{5000};
    std::optional<environment> env; // nullopt: this process's own environment
    // Bytes kept of standard output and of standard error, each; a child that writes more is
    // killed with its group and the run fails.
    std::size_t max_output = MAX_CAPTURED_OUTPUT;
};

struct run_result {
    // Why the child did not run to its own end: not found, not started, timed out, too much
    // output, output not readable. Empty when it ended by itself, whatever its exit status.
    std::optional<std::string> failure;
    bool timed_out = false;
    int exit_code = -1; // the signal number when a signal ended it
    std::string out;
    std::string err;

    bool completed() const { return !failure; }
};

// Runs `program` (looked up with find_program) with `args`, its standard input on the null
// device, and captures its standard output and error until it ends and both are closed. At the
// time-out, or once either output passes `max_output`, every process of the child's own process
// group is killed.
run_result run(std::string_view program, const std::vector<std::string>& args,
               const run_options& options);

// The number under which a detached program gets the descriptor handed over to it.
inline constexpr int HANDED_DESCRIPTOR = 3;

// Starts `program` with `args` as the leader of a new session with the null device for its
// standard input, output and error, and returns once it has been executed. It is not the
// service's child (the short-lived parent in between is reaped at once), so it leaves no zombie.
// With `hand_over`, that descriptor of the service's (left open here) is the program's
// HANDED_DESCRIPTOR; no other descriptor of the service reaches it. The reason text when it
// could not be started.
std::optional<std::string> start_detached(std::string_view program,
                                          const std::vector<std::string>& args,
                                          const std::optional<environment>& env = std::nullopt,
                                          std::optional<int> hand_over = std::nullopt);

} // namespace qd::platform::process
