#include <platform/process.hpp>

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

// What the child does between fork and exec. The service has many threads, so only
// async-signal-safe calls run there and nothing allocates: a lock that another thread held at
// the fork (in the allocator, say) is never released in the child.
struct child_setup {
    enum class kind { own_group, own_session };

    const char* const* envp;
    std::array<int, 3> stdio; // descriptors for 0, 1 and 2
    kind how;
    int handed = -1; // the program's HANDED_DESCRIPTOR, when not -1
    unsigned open_max = static_cast<unsigned>(::sysconf(_SC_OPEN_MAX)); // without close_range

    // Returns only when the program could not be executed, with errno set; `status_fd` (the
    // error pipe, closed by the exec itself) then names where to report it.
    void exec_in_child(const char* exe, const char* const* argv, int& status_fd) const {
        if (how == kind::own_session) {
            // A second fork: the grandchild runs the program, and its parent ends here at once,
            // so the service never holds a finished child that nobody waits for.
            const pid_t pid = ::fork();
            if (pid < 0)
                return;
            if (pid > 0)
                ::_exit(0);
            if (::setsid() < 0)
                return;
        } else if (::setpgid(0, 0) < 0) {
            return;
        }
        // The program starts with no blocked signals and SIGPIPE at its default, whatever the
        // service's threads had.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        static_assert(HANDED_DESCRIPTOR == 3, "the handed descriptor follows the standard three");
        const int targets = handed >= 0 ? HANDED_DESCRIPTOR + 1 : 3;
        // Lift every source (and the error pipe) above the numbers the program gets first, so no
        // dup2 below overwrites another and each target loses its close-on-exec flag.
        std::array<int, 4> fds = {stdio[0], stdio[1], stdio[2], handed};
        for (int t = 0; t < targets; ++t)
            if (fds[t] < targets && (fds[t] = ::fcntl(fds[t], F_DUPFD_CLOEXEC, targets)) < 0)
                return;
        if (status_fd < targets) {
            const int lifted = ::fcntl(status_fd, F_DUPFD_CLOEXEC, targets);
            if (lifted < 0)
                return;
            status_fd = lifted;
        }
        for (int t = 0; t < targets; ++t)
            if (::dup2(fds[t], t) < 0)
                return;
        close_others(static_cast<unsigned>(targets), status_fd);
        ::execve(exe, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    }

    // Every descriptor from `low` up but `keep`, so that no inheritable descriptor of the
    // service reaches the program.
    void close_others(unsigned low, int keep) const {
        auto close_span = [&](unsigned from, unsigned high) {
            if (high >= from && ::close_range(from, high, 0) != 0)
                for (unsigned fd = from; fd <= high && fd < open_max; ++fd)
                    ::close(static_cast<int>(fd));
        };
        if (keep < static_cast<int>(low)) {
            close_span(low, ~0U);
            return;
        }
        close_span(low, static_cast<unsigned>(keep) - 1);
        close_span(static_cast<unsigned>(keep) + 1, ~0U);
    }
};

error_code child_setup_error() {
    return {errno, boost::system::system_category()};
}

std::string in_quotes(std::string_view s) {
    // Appended in place: GCC 12 at -O3 warns wrongly about chains of temporaries here.
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('\'');
    out.append(s);
    out.push_back('\'');
    return out;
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

// Forks and executes `exe`; the child's pid, or -1 with `ec` set when it could not be
// executed (that child is reaped here then). The exec's errno comes back through a pipe that
// the exec closes.
pid_t launch(const std::filesystem::path& exe, const std::vector<std::string>& args,
             const child_setup& setup, error_code& ec) {
    std::vector<const char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(exe.c_str());
    for (const auto& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);

    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
        ec = child_setup_error();
        return -1;
    }
    fd_guard status_read(status_pipe[0]), status_write(status_pipe[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ec = child_setup_error();
        return -1;
    }
    if (pid == 0) {
        int status_fd = status_write.get();
        setup.exec_in_child(exe.c_str(), argv.data(), status_fd);
        const int err = errno;
        [[maybe_unused]] const ssize_t n = ::write(status_fd, &err, sizeof err);
        ::_exit(127);
    }
    status_write.reset();
    int child_errno = 0;
    ssize_t got;
    while ((got = ::read(status_read.get(), &child_errno, sizeof child_errno)) < 0 &&
           errno == EINTR) {
    }
    if (got > 0) {
        ec = {child_errno, boost::system::system_category()};
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return pid;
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

    const child_setup setup{
        env.get(), {null_in.get(), out_write.get(), err_write.get()}, child_setup::kind::own_group};
    error_code ec;
    const pid_t pid = launch(*exe, args, setup, ec);
    // Only the child keeps the write ends: the reads below end when it (and whatever it left
    // running) closes them.
    out_write.reset();
    err_write.reset();
    null_in.reset();
    if (ec) {
        result.failure = start_error(ec, *exe);
        return result;
    }
    asio::io_context ctx;
    bp::process proc(ctx.get_executor(), pid);
    asio::readable_pipe out(ctx, out_read.release());
    asio::readable_pipe err(ctx, err_read.release());
    asio::steady_timer deadline(ctx, options.timeout);
    int open_parts = 3; // the two pipes and the process
    std::optional<std::string> read_error;
    bool too_much = false;

    auto part_done = [&] {
        if (--open_parts == 0)
            deadline.cancel();
    };
    // Ends the child and whatever it left in its group; the pipes' reads end with it.
    auto stop_child = [&] {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        error_code ignored;
        out.close(ignored);
        err.close(ignored);
    };
    struct reader {
        asio::readable_pipe& pipe;
        std::string& into;
        std::size_t limit;
        std::optional<std::string>& read_error;
        bool& too_much;
        std::function<void()> stop;
        std::function<void()> done;
        std::array<char, 8192> buf{};
        void start() {
            pipe.async_read_some(asio::buffer(buf), [this](error_code rec, std::size_t n) {
                if (n > limit - into.size()) {
                    too_much = true;
                    stop();
                    return done();
                }
                into.append(buf.data(), n);
                if (!rec)
                    return start();
                if (rec != asio::error::eof && rec != asio::error::operation_aborted && !read_error)
                    read_error = rec.message();
                done();
            });
        }
    };
    reader out_reader{out,      result.out, options.max_output, read_error,
                      too_much, stop_child, part_done};
    reader err_reader{err,      result.err, options.max_output, read_error,
                      too_much, stop_child, part_done};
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
        stop_child();
    });
    ctx.run();
    // Reaped by the wait above; a handle left attached would probe that pid again later.
    proc.detach();

    if (result.timed_out)
        result.failure = fmt::format("timed out after {:g} s", options.timeout.count() / 1000.0);
    else if (too_much)
        result.failure = fmt::format("output passed {} bytes", options.max_output);
    else if (read_error)
        result.failure = "cannot read the output: " + *read_error;
    return result;
}

std::optional<std::string> start_detached(std::string_view program,
                                          const std::vector<std::string>& args,
                                          const std::optional<environment>& env,
                                          std::optional<int> hand_over) {
    const auto exe = find_program(program);
    if (!exe)
        return not_found(program);
    const env_block block(env ? *env : current_environment());
    fd_guard null_dev(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_dev.get() < 0)
        return std::string(std::strerror(errno));

    const child_setup setup{block.get(),
                            {null_dev.get(), null_dev.get(), null_dev.get()},
                            child_setup::kind::own_session,
                            hand_over.value_or(-1)};
    error_code ec;
    const pid_t pid = launch(*exe, args, setup, ec);
    if (ec)
        return start_error(ec, *exe);
    // Our own child has ended right after the second fork.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

} // namespace qd::platform::process
