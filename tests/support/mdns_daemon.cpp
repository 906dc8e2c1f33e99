/*
 * Starts a private D-Bus daemon and an avahi-daemon on it for tests that need real mDNS, and ends
 * both again. start() checks the preconditions, brings up the bus, then avahi, which needs the bus
 * address; whatever prevents this ends up in skip_reason_ rather than in an exception. All
 * configuration, sockets and logs of the pair live in one temporary directory, except avahi's
 * runtime files, which go to a private /run. The log file doubles as the signal that avahi is
 * ready.
 */
#include <support/mdns_daemon.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace qd::test {

// Returns the child's pid, or -1 when the spawn fails. args must not be empty, as its first entry
// is the program, looked up in PATH.
pid_t spawn_logged(const std::vector<std::string>& args, const fs::path& out) {
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the spawn; the cast is there because
    // posix_spawnp takes non-const strings.
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Must follow the opening of descriptor 1: it copies that one, so both streams share a single
    // open log.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Resets the caller's pid to -1, so a second call does nothing.
void end_process(pid_t& pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    auto gone = [&] {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // waitpid answers only for own children. The bus daemon forks itself away and is not one,
        // so there waitpid fails and signal 0 tests whether the process still exists.
        return r == pid || (r < 0 && ::kill(pid, 0) != 0);
    };
    if (!wait_for(gone, std::chrono::seconds(5))) {
        ::kill(pid, SIGKILL);
        wait_for(gone, std::chrono::seconds(5));
    }
    pid = -1;
}

// Gives standard output only; an empty string stands for no output as well as for a shell that
// could not be started.
std::string shell_output(const std::string& command) {
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

void mdns_daemons::start(const std::vector<std::string>& tools, std::vector<std::string> launcher) {
    if (::geteuid() != 0) {
        skip_reason_ = "needs root for a private mount namespace for avahi-daemon";
        return;
    }
    std::vector<std::string> needed = {"dbus-daemon", "avahi-daemon", "unshare"};
    needed.insert(needed.end(), tools.begin(), tools.end());
    for (const auto& tool : needed)
        if (shell_output("command -v " + tool).empty()) {
            skip_reason_ = tool + " is not installed";
            return;
        }
    launcher_ = std::move(launcher);
    dir_ = std::make_unique<temp_dir>();
    const auto& d = dir_->path();
    write_file(d / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path=" +
                   (d / "bus").string() +
                   "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                   "<allow receive_sender=\"*\"/></policy></busconfig>\n");
    const std::string out = shell_output("dbus-daemon --config-file=" + (d / "bus.conf").string() +
                                         " --fork --print-address=1 --print-pid=1");
    // The output has two lines, the address and then the pid: for "unix:path=/x/bus\n123\n", bus_
    // becomes "unix:path=/x/bus" and bus_pid_ 123.
    const auto nl = out.find('\n');
    if (nl == std::string::npos) {
        skip_reason_ = "dbus-daemon did not start: " + out;
        return;
    }
    bus_ = out.substr(0, nl);
    bus_pid_ = std::atoi(out.substr(nl + 1).c_str());
    // The rate limit allows 1000 packets per 1000000 microseconds, that is per second.
    write_file(d / "avahi.conf", "[server]\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
                                 "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                                 "[wide-area]\nenable-wide-area=no\n"
                                 "[publish]\npublish-workstation=no\npublish-hinfo=no\n");
    if (!start_avahi()) {
        // The bus is already running here, so stop() has to end it along with whatever is left of
        // avahi.
        skip_reason_ = "avahi-daemon did not start: " + avahi_log();
        stop();
    }
}

bool mdns_daemons::start_avahi() {
    const auto& d = dir_->path();
    // Emptied before each start; otherwise the wait below could find the startup line of an
    // earlier run.
    write_file(d / "avahi.log", "");
    std::vector<std::string> args = {"env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus_};
    args.insert(args.end(), launcher_.begin(), launcher_.end());
    for (const char* a : {"unshare", "-m", "--", "sh", "-c"})
        args.push_back(a);
    // The tmpfs covers /run only inside the new mount namespace, so the host's own avahi files
    // stay untouched. exec puts the daemon in the shell's place, so a signal to that process
    // reaches avahi itself.
    args.push_back(
        "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec avahi-daemon -f " +
        (d / "avahi.conf").string() + " --no-drop-root --no-chroot --no-rlimits");
    avahi_pid_ = spawn_logged(args, d / "avahi.log");
    return avahi_pid_ > 0 && wait_for([&] {
               return avahi_log().find("Server startup complete") != std::string::npos;
           });
}

// Avahi goes first, as it is a client of the bus.
void mdns_daemons::stop() {
    end_process(avahi_pid_);
    end_process(bus_pid_);
}

// Empty when start() gave up before creating the directory; otherwise still readable after stop(),
// which keeps the files.
std::string mdns_daemons::avahi_log() const {
    return dir_ ? read_file(dir_->path() / "avahi.log") : std::string();
}

} // namespace qd::test
