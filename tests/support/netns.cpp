/*
 * Makes network namespaces with the ip tool, run through the shell, and moves single threads in
 * and out of them with setns. The namespace exists from the constructor to the destructor, so
 * launcher prefixes and entered scopes are for use while the object lives.
 */
#include <support/netns.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace qd::test {

int run_command(const std::string& command) {
    int st = std::system(command.c_str());
    // A command that could not be run or was ended by a signal gives -1, so comparing with 0
    // catches every failure.
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string netns::usable() {
    if (::geteuid() != 0)
        return "needs root to make network namespaces";
    for (const char* tool : {"ip", "nsenter"})
        if (run_command(std::string("command -v ") + tool + " >/dev/null") != 0)
            return std::string(tool) + " is not installed";
    return "";
}

netns::netns(const std::string& label) : name_("qd-" + label + "-" + std::to_string(::getpid())) {
    if (run_command("ip netns add " + name_) != 0)
        throw std::runtime_error("ip netns add " + name_ + " failed");
    if (!ip("link set lo up")) {
        // No destructor runs after a throwing constructor, so the namespace is deleted here.
        run_command("ip netns del " + name_);
        throw std::runtime_error("loopback of " + name_ + " did not come up");
    }
}

netns::~netns() {
    run_command("ip netns del " + name_);
}

std::vector<std::string> netns::launcher() const {
    return {"nsenter", "--net=" + path(), "--"};
}

bool netns::ip(const std::string& args) const {
    return run_command("ip -n " + name_ + " " + args) == 0;
}

netns::entered::entered(const netns& ns) {
    // A namespace belongs to a thread, so the way back is the calling thread's own entry, not the
    // process's.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = ::open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = home_ >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0;
    if (there >= 0)
        ::close(there);
    if (!ok) {
        if (home_ >= 0)
            ::close(home_);
        throw std::runtime_error("cannot enter " + ns.path());
    }
}

netns::entered::~entered() {
    // A thread left in the other namespace would make every later socket of the test there.
    if (::setns(home_, CLONE_NEWNET) != 0)
        std::abort();
    ::close(home_);
}

} // namespace qd::test
