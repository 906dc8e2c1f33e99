/*
 * Starts the backend as a child process in its own temporary directory and follows it through its
 * standard error. The constructor places the binary, builds the environment and spawns; a reader
 * thread then drains the pipe into log_ under mu_, since a full pipe would block the child. The
 * port is found in that log. wait_exit reaps the child and keeps its status, which stops later
 * calls from signalling or waiting for the PID again.
 */
#include <support/service.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qd::test {

temp_dir::temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "qd-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so tmpl holds the real path afterwards.
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // A directory whose owner rights a test took away could not be emptied, so they are given back
    // first. Errors go to ec because a destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_file(const fs::path& p) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, so that a condition met during the final sleep counts and a zero time-out
    // still checks once.
    return cond();
}

json quiet_config() {
    return json{{"discovery", {{"enabled", false}, {"scan_on_start", false}}},
                {"broadcast", {{"enabled", false}}},
                {"receiver", {{"enabled", false}}},
                {"bluetooth", {{"enabled", false}}},
                {"remote", {{"enabled", false}}}};
}

service::service(service_options options) {
    fs::path bin = dir() / "qd-backend";
    // QD_TEST_BACKEND names another build of the service to drive, e.g. the ThreadSanitizer one:
    // the races worth finding are in the service's threads, not in the test's.
    const char* under_test = std::getenv("QD_TEST_BACKEND");
    // An empty variable counts as unset.
    fs::path source =
        under_test && *under_test ? fs::path(under_test) : fs::path(QD_BACKEND_BINARY);
    // The system bus module is opened from the program's own directory.
    const fs::path module = source.parent_path() / "qd-bus.so";
    for (const auto& [from, to] :
         {std::pair{source, bin}, std::pair{module, dir() / module.filename()}}) {
        std::error_code ec;
        // A hard link cannot cross file systems, as when the temporary directory is a tmpfs; the
        // file is then copied, and a missing source throws.
        fs::create_hard_link(from, to, ec);
        if (ec)
            fs::copy_file(from, to);
    }
    fs::create_directories(data_dir());
    if (options.config)
        write_file(dir() / "config.json", options.config->dump(2));
    // Runs after config.json is written and before the spawn, so it can change or add what the
    // service finds at start.
    if (options.prepare)
        options.prepare(dir());

    // A map, so that the settings below replace inherited ones and no name appears twice.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos)
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env.erase("QD_PORT");
    env.erase("QD_SHUTDOWN_TOKEN");
    env["QD_DATA_DIR"] = data_dir().string();
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    // Never the machine's own system bus: a test that wants a bus starts its own and names it.
    if (!env.count("DBUS_SYSTEM_BUS_ADDRESS"))
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (dir() / "no-system-bus").string();
    // The service sets the screen mode at start through the display tool: without a display to
    // open, a real tool on the developer's PATH changes nothing.
    env["DISPLAY"] = "";
    // Never the machine's own serial ports: the receiver's automatic choice sees an empty device
    // tree unless the test hands it one.
    env["QD_SYSFS_ROOT"] = (dir() / "no-sysfs").string();
    // Applied last, so a test can override every default above, even the variables just erased.
    for (const auto& [k, v] : options.env) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    // envp and argv point into the strings of these vectors, so each vector is complete before a
    // pointer is taken: growing it could move them.
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env)
        env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings = options.launcher;
    argv_strings.push_back(bin.string());
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int pipefd[2];
    // Close-on-exec keeps both ends out of the child, apart from the copy dup2 makes as its
    // standard error. The parent closes its own write end after the spawn; otherwise the reader
    // would never see the end of the output.
    if (::pipe2(pipefd, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, dir().c_str());
    // The launcher is looked up on PATH, the program is started by its full path.
    int rc = options.launcher.empty()
                 ? posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data())
                 : posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        throw std::runtime_error("posix_spawn failed");
    }
    err_fd_ = pipefd[0];
    reader_ = std::thread([this] {
        char buf[4096];
        while (true) {
            ssize_t n = ::read(err_fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            // Locked for the append alone: holding it during read would block log() until the
            // service wrote again.
            std::lock_guard lk(mu_);
            log_.append(buf, static_cast<std::size_t>(n));
        }
    });
    if (options.wait_ready) {
        static const std::regex listening(R"(Listening on http://0\.0\.0\.0:(\d+))");
        std::smatch m;
        bool ok = wait_for(
            [&] {
                std::string l = log();
                if (std::regex_search(l, m, listening)) {
                    port_ = std::stoi(m[1].str());
                    return true;
                }
                return false;
            },
            std::chrono::seconds(30));
        if (!ok)
            throw std::runtime_error("service did not start; log:\n" + log());
    }
}

service::~service() {
    if (!exit_status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(10));
    }
    // The reader uses err_fd_ until the pipe ends, so it is joined before the descriptor is
    // closed.
    if (reader_.joinable())
        reader_.join();
    if (err_fd_ >= 0)
        ::close(err_fd_);
}

std::string service::log() const {
    std::lock_guard lk(mu_);
    return log_;
}

bool service::wait_log(const std::string& needle, std::chrono::milliseconds timeout) const {
    // Searches the log from the start, so text written before the call counts too.
    return wait_for([&] { return log().find(needle) != std::string::npos; }, timeout);
}

void service::send_signal(int sig) {
    // Once the child is reaped its PID may belong to another process, so nothing is sent.
    if (pid_ > 0 && !exit_status_)
        ::kill(pid_, sig);
}

std::optional<int> service::wait_exit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once; a second waitpid would fail, so the stored status answers
    // later calls.
    if (exit_status_)
        return exit_status_;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Exit code 3 gives 3, an end by SIGKILL (9) gives 137.
            exit_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return exit_status_;
        }
        // Checked after waitpid, so a zero time-out still notices a child that has ended.
        if (std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<std::string> http_result::header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end())
        return std::nullopt;
    return it->second;
}

json http_result::json_body() const {
    // Throws when the body is not JSON, an empty one included.
    return json::parse(body);
}

http_result http_json(int port, const std::string& method, const std::string& target,
                      const json& body) {
    return http_call(port, method, target, body.dump(), {{"Content-Type", "application/json"}});
}

} // namespace qd::test
