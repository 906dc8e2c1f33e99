#include "platform/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

namespace qd::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

} // namespace

std::string random_hex(std::size_t count) {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string s(count, '0');
    for (auto& c : s)
        c = digits[gen() & 0xf];
    return s;
}

void replace_file(const fs::path& target, std::string_view content) {
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        std::string name = ".";
        name += target.filename().native();
        name += '.';
        name += random_hex(12);
        name += ".tmp";
        tmp = dir / name;
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt >= 100))
            fail("cannot create temporary file", tmp, errno);
    }
    int err = 0;
    const char* what = nullptr;
    std::size_t done = 0;
    while (done < content.size() && !what) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            what = "cannot write temporary file";
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    // On the disk before the rename, so a crash cannot leave the new name on empty content.
    if (!what && ::fsync(fd) != 0) {
        err = errno;
        what = "cannot write temporary file";
    }
    if (::close(fd) != 0 && !what) {
        err = errno;
        what = "cannot write temporary file";
    }
    if (!what && ::rename(tmp.c_str(), target.c_str()) != 0) {
        err = errno;
        what = "cannot replace file";
    }
    if (what) {
        ::unlink(tmp.c_str());
        fail(what, target, err);
    }
}

} // namespace qd::platform
