#include "platform/process.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/process/v2/posix/default_launcher.hpp>
#include <boost/process/v2/process.hpp>
#include <fmt/format.h>

extern char** environ;

namespace qd::platform::process {

namespace {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
using boost::system::error_code;

// Closes a descriptor at the end of the scope unless released.
class fd_guard {
public:
    explicit fd_guard(int fd = -1) : fd_(fd) {}
    ~fd_guard() { reset(); }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// "NAME=value" texts with the null-terminated pointer array that execve takes.
class env_block {
public:
    explicit env_block(const environment& env) {
        texts_.reserve(env.size());
        for (const auto& [k, v] : env)
            texts_.push_back(k + "=" + v);
        ptrs_.reserve(texts_.size() + 1);
        for (const auto& t : texts_)
            ptrs_.push_back(t.c_str());
        ptrs_.push_back(nullptr);
    }
    const char* const* get() const { return ptrs_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<const char*> ptrs_;
};

// What the launcher does around the fork. The child-side steps run between fork and exec, so
// they use async-signal-safe calls only.
struct child_setup {
    enum class kind { own_group, own_session };

    const char* const* envp;
    std::array<int, 3> stdio; // descriptors for 0, 1 and 2
    kind how;
    unsigned open_max = static_cast<unsigned>(::sysconf(_SC_OPEN_MAX)); // without close_range

    template <class Launcher, class Path, class Argv>
    error_code on_setup(Launcher& launcher, const Path&, Argv&) {
        launcher.env = envp;
        return {};
    }

    template <class Launcher, class Path, class Argv>
    error_code on_exec_setup(Launcher& launcher, const Path&, Argv&) {
        if (how == kind::own_session) {
            // A second fork: the grandchild runs the program, and its parent ends here at once,
            // so the service never holds a finished child that nobody waits for.
            const pid_t pid = ::fork();
            if (pid < 0)
                return last_error();
            if (pid > 0)
                ::_exit(0);
            if (::setsid() < 0)
                return last_error();
        } else if (::setpgid(0, 0) < 0) {
            return last_error();
        }
        // The program starts with no blocked signals and SIGPIPE at its default, whatever the
        // service's threads had.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        // Lift the three descriptors above 2 first, so no dup2 below overwrites another.
        std::array<int, 3> fds = stdio;
        for (int& fd : fds)
            if (fd < 3 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0)
                return last_error();
        for (int target = 0; target < 3; ++target)
            if (::dup2(fds[target], target) < 0)
                return last_error();
        close_others(launcher.fd_whitelist);
        return {};
    }

    // Every descriptor above 2 but those the launcher keeps (its error pipe): the launcher's
    // own sweep leaves the gaps between kept descriptors open, so an inheritable descriptor of
    // the service would reach the program.
    void close_others(const std::vector<int>& keep) const {
        unsigned low = 3;
        while (true) {
            unsigned next = ~0U;
            for (const int fd : keep)
                if (fd >= 0 && static_cast<unsigned>(fd) >= low && static_cast<unsigned>(fd) < next)
                    next = static_cast<unsigned>(fd);
            const unsigned high = next == ~0U ? ~0U : next - 1;
            if (high >= low && ::close_range(low, high, 0) != 0)
                for (unsigned fd = low; fd <= high && fd < open_max; ++fd)
                    ::close(static_cast<int>(fd));
            if (next == ~0U)
                return;
            low = next + 1;
        }
    }

    // The launcher's child would otherwise leave through exit(), running the parent's exit
    // handlers in a copy of a threaded process.
    template <class... Any> void on_exec_error(Any&&...) { ::_exit(127); }

    static error_code last_error() { return {errno, boost::system::system_category()}; }
};

std::string in_quotes(std::string_view s) {
    return "'" + std::string(s) + "'";
}

std::string not_found(std::string_view program) {
    return std::string(std::strerror(ENOENT)) + ": " + in_quotes(program);
}

bool executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string search_path() {
    if (const char* p = std::getenv("PATH"))
        return p;
    const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n == 0)
        return "/bin:/usr/bin";
    std::string s(n, '\0');
    ::confstr(_CS_PATH, s.data(), n);
    s.resize(n - 1);
    return s;
}

// Forks and executes; the pid of the launcher's own child is reaped when the start failed, since
// the launcher forgets it then.
auto launch(asio::io_context& ctx, const std::filesystem::path& exe,
            const std::vector<std::string>& args, child_setup& setup, error_code& ec) {
    bp::posix::default_launcher launcher;
    auto proc = launcher(ctx.get_executor(), ec, exe, args, setup);
    if (ec && launcher.pid > 0) {
        int status = 0;
        while (::waitpid(launcher.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return proc;
}

std::string start_error(const error_code& ec, const std::filesystem::path& exe) {
    return ec.message() + ": " + in_quotes(exe.string());
}

} // namespace

environment current_environment() {
    environment env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view kv(*e);
        const auto eq = kv.find('=');
        if (eq == std::string_view::npos)
            continue;
        env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return env;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    if (name.empty())
        return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        if (executable_file(std::string(name)))
            return std::filesystem::path(name);
        return std::nullopt;
    }
    const std::string dirs = search_path();
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty())
            dir = ".";
        std::string candidate = dir + "/" + std::string(name);
        if (executable_file(candidate))
            return std::filesystem::path(std::move(candidate));
        start = end + 1;
    }
    return std::nullopt;
}

run_result run(std::string_view program, const std::vector<std::string>& args,
               const run_options& options) {
    run_result result;
    const auto exe = find_program(program);
    if (!exe) {
        result.failure = not_found(program);
        return result;
    }
    const env_block env(options.env ? *options.env : current_environment());

    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        result.failure = std::strerror(errno);
        return result;
    }
    fd_guard out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        result.failure = std::strerror(errno);
        return result;
    }
    fd_guard err_read(err_pipe[0]), err_write(err_pipe[1]);
    fd_guard null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_in.get() < 0) {
        result.failure = std::strerror(errno);
        return result;
    }

    asio::io_context ctx;
    child_setup setup{
        env.get(), {null_in.get(), out_write.get(), err_write.get()}, child_setup::kind::own_group};
    error_code ec;
    auto proc = launch(ctx, *exe, args, setup, ec);
    // Only the child keeps the write ends: the reads below end when it (and whatever it left
    // running) closes them.
    out_write.reset();
    err_write.reset();
    null_in.reset();
    if (ec) {
        result.failure = start_error(ec, *exe);
        return result;
    }
    const pid_t pid = proc.id();

    asio::readable_pipe out(ctx, out_read.release());
    asio::readable_pipe err(ctx, err_read.release());
    asio::steady_timer deadline(ctx, options.timeout);
    int open_parts = 3; // the two pipes and the process
    std::optional<std::string> read_error;

    auto part_done = [&] {
        if (--open_parts == 0)
            deadline.cancel();
    };
    struct reader {
        asio::readable_pipe& pipe;
        std::string& into;
        std::optional<std::string>& read_error;
        std::function<void()> done;
        std::array<char, 8192> buf{};
        void start() {
            pipe.async_read_some(asio::buffer(buf), [this](error_code rec, std::size_t n) {
                into.append(buf.data(), n);
                if (!rec)
                    return start();
                if (rec != asio::error::eof && rec != asio::error::operation_aborted && !read_error)
                    read_error = rec.message();
                done();
            });
        }
    };
    reader out_reader{out, result.out, read_error, part_done};
    reader err_reader{err, result.err, read_error, part_done};
    out_reader.start();
    err_reader.start();
    proc.async_wait([&](error_code wec, int code) {
        if (!wec)
            result.exit_code = code;
        part_done();
    });
    deadline.async_wait([&](error_code tec) {
        if (tec)
            return;
        result.timed_out = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        error_code ignored;
        out.close(ignored);
        err.close(ignored);
    });
    ctx.run();
    // Reaped by the wait above; a handle left attached would probe that pid again later.
    proc.detach();

    if (result.timed_out)
        result.failure = fmt::format("timed out after {:g} s", options.timeout.count() / 1000.0);
    else if (read_error)
        result.failure = "cannot read the output: " + *read_error;
    return result;
}

std::optional<std::string> start_detached(std::string_view program,
                                          const std::vector<std::string>& args,
                                          const std::optional<environment>& env) {
    const auto exe = find_program(program);
    if (!exe)
        return not_found(program);
    const env_block block(env ? *env : current_environment());
    fd_guard null_dev(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_dev.get() < 0)
        return std::string(std::strerror(errno));

    asio::io_context ctx;
    child_setup setup{block.get(),
                      {null_dev.get(), null_dev.get(), null_dev.get()},
                      child_setup::kind::own_session};
    error_code ec;
    auto proc = launch(ctx, *exe, args, setup, ec);
    if (ec)
        return start_error(ec, *exe);
    // The launcher's own child has ended right after the second fork.
    proc.wait(ec);
    proc.detach();
    return std::nullopt;
}

} // namespace qd::platform::process
