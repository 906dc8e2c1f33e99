// One program that stands in for the desktop tools (xrandr, wmctrl, xprop, pgrep, bash,
// google-chrome, firefox), chosen by the name it was run under. Each run appends what it was
// given (arguments, environment, process group, session, open descriptors, where its standard
// streams and any other descriptor lead) as one JSON line to calls.jsonl in the directory named
// by QD_FAKE_TOOLS, then answers from files in that directory, named after the kind of call
// ("xrandr-query", ...):
//   <kind>.out / <kind>.err   bytes for standard output / error
//   <kind>.exit               exit status (pgrep: 0 when <kind>.out exists, else 1)
//   <kind>.hold               while it exists, wait before answering (a tool that is slow
//                             for as long as the test needs)
//   <kind>.sleep              seconds to stay alive after answering
//   <kind>.spawn              leave a child in the same process group that sleeps (its pid
//                             goes to spawned.pids)
// wmctrl and xprop share a small window state: "-b add,fullscreen" on a window creates
// fs-<window id>, "remove" deletes it (unless wmctrl-change.ignore exists), and xprop reports
// _NET_WM_STATE_FULLSCREEN while it exists.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

json open_descriptors() {
    std::vector<int> fds;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return json::array();
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = std::atoi(e->d_name);
        if (fd != own)
            fds.push_back(fd);
    }
    ::closedir(d);
    std::sort(fds.begin(), fds.end());
    return fds;
}

std::string link_target(const std::string& path) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void append_line(const fs::path& p, const std::string& line) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

bool has(const std::vector<std::string>& args, const std::string& word) {
    return std::find(args.begin(), args.end(), word) != args.end();
}

std::string kind_of(const std::string& tool, const std::vector<std::string>& args) {
    if (tool == "xrandr") {
        if (has(args, "--query"))
            return "xrandr-query";
        if (has(args, "--props"))
            return "xrandr-props";
        if (has(args, "--output"))
            return "xrandr-apply";
    }
    if (tool == "wmctrl")
        return has(args, "-b") ? "wmctrl-change" : "wmctrl-list";
    if (tool == "pgrep" && !args.empty())
        return "pgrep-" + args.back();
    return tool;
}

// "-i -r <wid> -b add,fullscreen" changes the window state kept in the directory.
void change_window(const fs::path& dir, const std::vector<std::string>& args) {
    if (fs::exists(dir / "wmctrl-change.ignore"))
        return;
    const auto r = std::find(args.begin(), args.end(), "-r");
    const auto b = std::find(args.begin(), args.end(), "-b");
    if (r == args.end() || r + 1 == args.end() || b == args.end() || b + 1 == args.end())
        return;
    const fs::path flag = dir / ("fs-" + *(r + 1));
    if (*(b + 1) == "add,fullscreen")
        std::ofstream(flag) << "1";
    else if (*(b + 1) == "remove,fullscreen")
        fs::remove(flag);
}

std::string window_state(const fs::path& dir, const std::vector<std::string>& args) {
    const auto id = std::find(args.begin(), args.end(), "-id");
    if (id == args.end() || id + 1 == args.end())
        return "";
    if (fs::exists(dir / ("fs-" + *(id + 1))))
        return "_NET_WM_STATE(ATOM) = _NET_WM_STATE_ABOVE, _NET_WM_STATE_FULLSCREEN\n";
    return "_NET_WM_STATE(ATOM) = _NET_WM_STATE_ABOVE\n";
}

} // namespace

int main(int argc, char** argv) {
    // Taken before anything here opens a file.
    const json fds = open_descriptors();
    json handed = json::object(); // where each descriptor above the standard three leads
    for (const int fd : fds)
        if (fd > 2)
            handed[std::to_string(fd)] = link_target("/proc/self/fd/" + std::to_string(fd));
    const char* root = std::getenv("QD_FAKE_TOOLS");
    if (!root || !*root)
        return 99;
    const fs::path dir = root;
    const std::string tool = fs::path(argv[0]).filename().string();
    std::vector<std::string> args(argv + 1, argv + argc);

    json env = json::object();
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos)
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    json call = {{"tool", tool},
                 {"args", args},
                 {"env", env},
                 {"pid", ::getpid()},
                 {"ppid", ::getppid()},
                 {"pgid", ::getpgrp()},
                 {"sid", ::getsid(0)},
                 {"fds", fds},
                 {"handed", handed},
                 {"stdio",
                  {link_target("/proc/self/fd/0"), link_target("/proc/self/fd/1"),
                   link_target("/proc/self/fd/2")}}};
    append_line(dir / "calls.jsonl", call.dump(-1, ' ', false, json::error_handler_t::replace));

    const std::string kind = kind_of(tool, args);
    auto file = [&](const std::string& suffix) { return read_file(dir / (kind + suffix)); };

    while (fs::exists(dir / (kind + ".hold")))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (kind == "wmctrl-change")
        change_window(dir, args);
    std::optional<std::string> out = file(".out");
    if (!out && tool == "xprop")
        out = window_state(dir, args);
    if (out)
        write_all(1, *out);
    if (auto err = file(".err"))
        write_all(2, *err);

    int status = tool == "pgrep" && !out ? 1 : 0;
    if (auto code = file(".exit"))
        status = std::atoi(code->c_str());

    if (file(".spawn")) {
        const pid_t child = ::fork();
        if (child == 0) {
            append_line(dir / "spawned.pids", std::to_string(::getpid()));
            std::this_thread::sleep_for(std::chrono::seconds(60));
            _exit(0);
        }
    }
    if (auto secs = file(".sleep"))
        std::this_thread::sleep_for(
            std::chrono::milliseconds(static_cast<long>(std::atof(secs->c_str()) * 1000)));
    return status;
}
