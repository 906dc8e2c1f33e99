#pragma once
// Network namespaces of a test's own, for a service that must see other interfaces than the
// loopback of the namespace every suite shares (interfaces added there would reach every other
// suite's services). Root only: `netns::usable` says why not otherwise.

#include <string>
#include <vector>

namespace qd::test {

// A named network namespace with its loopback up, deleted with the object.
class netns {
public:
    // The name is made unique to this process.
    explicit netns(const std::string& label);
    ~netns();
    netns(const netns&) = delete;
    netns& operator=(const netns&) = delete;

    // "" when namespaces can be made here, else the reason they cannot.
    static std::string usable();

    const std::string& name() const { return name_; }
    std::string path() const { return "/run/netns/" + name_; }
    // The prefix that runs a command inside (nsenter, which runs it in its own place).
    std::vector<std::string> launcher() const;
    // Runs `ip -n <name>` with these arguments; false when it fails.
    bool ip(const std::string& args) const;

    // While it lives, the calling thread is inside the namespace: the sockets it makes belong
    // there, whichever thread uses them later.
    class entered {
    public:
        explicit entered(const netns& ns);
        ~entered();
        entered(const entered&) = delete;
        entered& operator=(const entered&) = delete;

    private:
        int home_ = -1;
    };

private:
    std::string name_;
};

// Runs a shell command; its exit status.
int run_command(const std::string& command);

} // namespace qd::test
