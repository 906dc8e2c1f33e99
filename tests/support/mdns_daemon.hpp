#pragma once
// A system bus and an avahi-daemon of a suite's own, for tests of mDNS against the real daemon:
// the bus on a socket in a temporary directory, the daemon in a private mount namespace (a tmpfs
// over /run for its socket and pid file), in the test's network namespace or in one a launcher
// prefix enters. Both are ended by their PIDs. Root only, for the mount namespace.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <support/service.hpp>

namespace qd::test {

// Starts `args` (looked up on PATH) with standard input on the null device and both outputs
// appended to `out`; -1 when it could not be started.
pid_t spawn_logged(const std::vector<std::string>& args, const std::filesystem::path& out);
// Ends a process the test started, by its PID: SIGTERM, then SIGKILL after 5 s; a child is
// reaped, a forked daemon waited for. Sets `pid` to -1.
void end_process(pid_t& pid);
// What a shell command wrote to its standard output.
std::string shell_output(const std::string& command);

class mdns_daemons {
public:
    // Starts the bus and the daemon; skip_reason() says why they do not run here. `tools` are
    // the other programs the suite needs on PATH; `launcher` a prefix that runs the daemon in
    // another network namespace (netns::launcher()).
    void start(const std::vector<std::string>& tools = {}, std::vector<std::string> launcher = {});
    // The daemon alone, again, on the same bus; false when it did not come up.
    bool start_avahi();
    void stop_avahi() { end_process(avahi_pid_); }
    void stop();

    const std::string& skip_reason() const { return skip_reason_; }
    const std::string& bus() const { return bus_; }
    std::string avahi_log() const;

private:
    std::unique_ptr<temp_dir> dir_;
    std::vector<std::string> launcher_;
    std::string bus_;
    std::string skip_reason_;
    pid_t bus_pid_ = -1, avahi_pid_ = -1;
};

} // namespace qd::test
