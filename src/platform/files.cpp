#include <platform/files.hpp>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace qd::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// The observer is looked at on every step; the flag spares the lock while there is none.
std::atomic<bool> observed{false};
std::mutex observer_mu; // a test sets the observer while writers on any thread report to it
disk_step_observer observer;

void report(disk_step step, const fs::path& p) {
    if (!observed.load(std::memory_order_acquire))
        return;
    std::lock_guard lk(observer_mu);
    if (observer)
        observer(step, p);
}

fs::path dir_of(const fs::path& target) {
    return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// The pieces in order, as few system calls as the kernel allows (a writev takes at most
// IOV_MAX of them, and may take fewer bytes than asked).
void write_all(int fd, std::span<const std::string_view> pieces, const fs::path& p,
               std::uint64_t& written) {
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    for (std::string_view piece : pieces)
        if (!piece.empty())
            iov.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
    std::span<iovec> left(iov);
    while (!left.empty()) {
        const ssize_t n = ::writev(fd, left.data(),
                                   static_cast<int>(std::min<std::size_t>(left.size(), IOV_MAX)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("cannot write", p, errno);
        written += static_cast<std::uint64_t>(n);
        auto done = static_cast<std::size_t>(n);
        while (!left.empty() && done >= left.front().iov_len) {
            done -= left.front().iov_len;
            left = left.subspan(1);
        }
        if (done > 0) {
            left.front().iov_base = static_cast<char*>(left.front().iov_base) + done;
            left.front().iov_len -= done;
        }
    }
}

void write_all(int fd, std::string_view bytes, const fs::path& p, std::uint64_t& written) {
    write_all(fd, std::span<const std::string_view>(&bytes, 1), p, written);
}

void sync_fd(int fd, const fs::path& p) {
    if (::fsync(fd) != 0)
        fail("cannot sync", p, errno);
    report(disk_step::sync_file, p);
}

// A test may make the calls of a rename without replacing fail as a file system without them
// does; the flag spares the lock while none does.
std::atomic<bool> faulted{false};
std::mutex fault_mu; // a test sets the faults while writers on any thread ask for them
disk_fault fault;

// The call's own result, or -1 with the errno a test asked for.
template <class Call> int make_call(disk_call which, Call call) {
    if (faulted.load(std::memory_order_acquire)) {
        std::lock_guard lk(fault_mu);
        if (const int err = fault ? fault(which) : 0; err != 0) {
            errno = err;
            return -1;
        }
    }
    return call();
}

[[noreturn]] void fail_rename(const fs::path& src, const fs::path& dst, int err) {
    throw fs::filesystem_error("cannot rename", src, dst,
                               std::error_code(err, std::generic_category()));
}

// A file system without no-replace renames (FUSE and network ones may answer EINVAL) still
// makes hard links, and a link never replaces either: the new name is linked, then the old one
// removed. Where links are missing too, the move is refused rather than made with a check and a
// plain rename, which could replace a name taken in between.
void move_without_replacing(const fs::path& src, const fs::path& dst) {
    if (make_call(disk_call::rename_no_replace, [&] {
            return ::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE);
        }) == 0)
        return;
    if (errno != EINVAL)
        fail_rename(src, dst, errno);
    if (make_call(disk_call::link, [&] { return ::link(src.c_str(), dst.c_str()); }) != 0) {
        const int err = errno;
        if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS)
            throw fs::filesystem_error(
                "cannot rename without replacing: the file system has neither no-replace "
                "renames nor hard links",
                src, dst, std::make_error_code(std::errc::operation_not_supported));
        fail_rename(src, dst, err);
    }
    if (make_call(disk_call::unlink, [&] { return ::unlink(src.c_str()); }) != 0) {
        const int err = errno;
        // Not moved after all: the new name goes again, and the file keeps its old one.
        ::unlink(dst.c_str());
        fail_rename(src, dst, err);
    }
}

void rename_only(const fs::path& src, const fs::path& dst, bool replace) {
    if (!replace)
        move_without_replacing(src, dst);
    else if (::rename(src.c_str(), dst.c_str()) != 0)
        fail_rename(src, dst, errno);
    report(disk_step::rename, dst);
}

void close_fd(int fd, const fs::path& p) {
    // Linux releases the descriptor even when close reports an error; it is never retried.
    if (::close(fd) != 0 && errno != EINTR)
        fail("cannot write", p, errno);
}

// Closes a descriptor that a failure leaves open; release() hands it to close_fd instead.
struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0)
            ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// A new file of `name`'s form, created with `flags` besides O_CREAT; a random name in use is
// never taken over, and another is drawn. -1 with errno when none could be made.
int open_temporary(const fs::path& dir, const temp_name& name, int flags, mode_t mode,
                   fs::path& created) {
    // A fixed name is emptied and reused: its writer serialises its saves.
    const int how = name.random_digits == 0 ? O_TRUNC | O_NOFOLLOW : O_EXCL;
    for (int attempt = 0;; ++attempt) {
        created = dir / (name.prefix + random_hex(name.random_digits) + name.suffix);
        const int fd = ::open(created.c_str(), flags | O_CREAT | O_CLOEXEC | how, mode);
        if (fd >= 0 || errno != EEXIST || how != O_EXCL || attempt >= 100)
            return fd;
    }
}

} // namespace

std::string random_hex(std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count);
    unsigned char buf[64];
    while (out.size() < count) {
        const std::size_t want = std::min(sizeof buf, (count - out.size() + 1) / 2);
        const ssize_t n = ::getrandom(buf, want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "getrandom");
        for (ssize_t i = 0; i < n && out.size() < count; ++i) {
            out += digits[buf[i] >> 4];
            if (out.size() < count)
                out += digits[buf[i] & 0xf];
        }
    }
    return out;
}

void sync_directory(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail("cannot open directory to sync", dir, errno);
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        fail("cannot sync directory", dir, err);
    }
    ::close(fd);
    report(disk_step::sync_directory, dir);
}

void rename_into_place(const fs::path& src, const fs::path& dst, bool replace) {
    rename_only(src, dst, replace);
    // The new name on the disk as well: without it a power cut can bring back the old file
    // after the change was answered for.
    sync_directory(dir_of(dst));
}

// ---- staged_file --------------------------------------------------------------------------

staged_file::staged_file(const fs::path& dir, const temp_name& name, file_mode mode)
    : dir_(dir.empty() ? fs::path(".") : dir) {
    fd_ = open_temporary(dir_, name, O_WRONLY, mode.mode, tmp_);
    if (fd_ < 0) {
        const int err = errno;
        fs::path failed = std::move(tmp_);
        tmp_.clear();
        fail("cannot create temporary file", failed, err);
    }
    // The umask may only narrow the mode; an exact mode is set whatever it holds.
    if (mode.exact && ::fchmod(fd_, mode.mode) != 0) {
        const int err = errno;
        discard();
        fail("cannot set the mode of temporary file", dir_, err);
    }
}

staged_file::~staged_file() {
    if (!committed_)
        discard();
}

void staged_file::write(std::string_view bytes) {
    if (fd_ < 0)
        fail("cannot write", tmp_, EBADF);
    write_all(fd_, bytes, tmp_, written_);
}

void staged_file::write(std::span<const std::string_view> pieces) {
    if (fd_ < 0)
        fail("cannot write", tmp_, EBADF);
    write_all(fd_, pieces, tmp_, written_);
}

void staged_file::start_writeback() {
    if (fd_ < 0 || written_ <= flushed_)
        return;
    // Only a hint: a failure shows at the sync again.
    ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                      SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
}

void staged_file::sync() {
    if (fd_ < 0)
        return;
    fd_guard fd{std::exchange(fd_, -1)};
    sync_fd(fd.fd, tmp_);
    close_fd(fd.release(), tmp_);
}

void staged_file::commit(const fs::path& target, bool replace) {
    if (tmp_.empty())
        fail("cannot commit a discarded file", target, EBADF);
    sync();
    rename_only(tmp_, target, replace);
    committed_ = true;
    sync_directory(dir_of(target));
}

void staged_file::discard() {
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
    if (!tmp_.empty())
        ::unlink(tmp_.c_str());
    tmp_.clear();
    written_ = flushed_ = 0;
}

int create_temporary(const fs::path& dir, const temp_name& name, fs::path& created) {
    const int fd = open_temporary(dir.empty() ? fs::path(".") : dir, name, O_RDWR, 0600, created);
    if (fd < 0)
        fail("cannot create temporary file", created, errno);
    return fd;
}

bool keeps_reserve(const fs::path& dir, std::uint64_t bytes, const disk_reserve& reserve) {
    struct statvfs v {};
    if (::statvfs(dir.c_str(), &v) != 0)
        fail("cannot read the free room of", dir, errno);
    const std::uint64_t unit = v.f_frsize ? v.f_frsize : v.f_bsize;
    const std::uint64_t free = std::uint64_t{v.f_bavail} * unit;
    const auto share =
        static_cast<std::uint64_t>(static_cast<double>(v.f_blocks) * reserve.share) * unit;
    const std::uint64_t kept = std::min(reserve.most, share);
    return free >= kept && free - kept >= bytes;
}

void replace_file(const fs::path& target, std::string_view content,
                  const replace_options& options) {
    const temp_name name =
        options.name.value_or(temp_name{"." + target.filename().string() + ".", ".tmp", 12});
    staged_file f(dir_of(target), name, options.mode);
    f.write(content);
    f.commit(target);
}

// ---- rotating_appender --------------------------------------------------------------------

void rotating_appender::append(const fs::path& file, std::string_view text) {
    const bool rotated = file != current_;
    if (rotated && !current_.empty()) {
        // Finished: its last lines on the disk too.
        const int old = ::open(current_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (old >= 0) {
            if (::fsync(old) == 0)
                report(disk_step::sync_file, current_);
            ::close(old);
        }
        current_.clear();
    }
    // A link put in the file's place must not carry the text out of its directory.
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        fail("cannot open", file, errno);
    fd_guard open_file{fd};
    std::uint64_t written = 0;
    write_all(fd, text, file, written);
    if (rotated)
        sync_fd(fd, file);
    close_fd(open_file.release(), file);
    if (rotated) {
        sync_directory(dir_of(file));
        current_ = file;
    }
}

void observe_disk_steps(disk_step_observer o) {
    std::lock_guard lk(observer_mu);
    observer = std::move(o);
    observed.store(static_cast<bool>(observer), std::memory_order_release);
}

void inject_disk_faults(disk_fault f) {
    std::lock_guard lk(fault_mu);
    fault = std::move(f);
    faulted.store(static_cast<bool>(fault), std::memory_order_release);
}

} // namespace qd::platform
