#pragma once
// Serial ports over termios: listing the adapters that the kernel exposes in sysfs, and opening a
// line (8N1, raw, no echo, no flow control, non-blocking) for an event loop to wait on.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qd::platform::serial_port {

// The highest rate a Linux serial line takes.
inline constexpr std::int64_t MAX_BAUDRATE = 4'000'000;

struct port_info {
    std::string device;      // "/dev/ttyUSB0"
    std::string description; // "USB Serial", "" when the kernel names none
    std::string hwid;        // "USB VID:PID=1A86:7523 SER=... LOCATION=1-1.2:1.0", "" when none
};

// QD_SYSFS_ROOT when set and not empty, else "/sys".
std::filesystem::path sysfs_root();

// The serial adapters below <root>/class/tty, by device path. Virtual terminals and serial
// lines without hardware behind them are left out. Entries that vanish while they are read are
// skipped; this never throws for what the tree holds.
std::vector<port_info> list_ports(const std::filesystem::path& root);

// A descriptor, closed when it goes unless released first.
class owned_fd {
public:
    explicit owned_fd(int fd = -1) : fd_(fd) {}
    ~owned_fd();
    owned_fd(owned_fd&& o) noexcept : fd_(o.release()) {}
    owned_fd& operator=(owned_fd&& o) noexcept;
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

struct opened_line {
    owned_fd fd;       // set on success: non-blocking, the line set up
    std::string error; // why not
};

// Opens a terminal device without making it the controlling terminal, and sets the line up.
// Refused without being opened: paths that are not terminal devices, consoles and
// pseudo-terminal masters; refused without a byte written: a terminal that some process has as
// its controlling terminal. Blocking file work (it reads /proc): a worker's job.
opened_line open_line(const std::string& path, std::int64_t baudrate);

namespace detail {
// Sets a rate that has no B-constant through the kernel's arbitrary-rate interface.
bool set_custom_baudrate(int fd, std::int64_t baudrate);
} // namespace detail

} // namespace qd::platform::serial_port
