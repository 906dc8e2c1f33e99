#pragma once
// Serial ports over termios: listing the adapters that the kernel exposes in sysfs, opening a line
// (8N1, raw, no echo, no flow control, non-blocking) for an event loop to wait on, and one open
// port with blocking reads and writes. A port is read and written by one thread; close() may
// come from any thread and wakes a read or write under way.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

class port;
using port_ptr = std::shared_ptr<port>;

struct open_result {
    port_ptr handle; // set on success
    std::string error;
};

struct read_result {
    std::string bytes; // possibly empty: nothing arrived in time
    std::string error; // set when the port is closed, unplugged or failing
    bool ok() const { return error.empty(); }
};

class port {
public:
    // open_line, with the port's own blocking reads and writes.
    static open_result open(const std::string& path, std::int64_t baudrate);

    ~port();
    port(const port&) = delete;
    port& operator=(const port&) = delete;

    // Waits at most `timeout` for bytes and returns as soon as some have arrived (at most
    // `max`), or with nothing when the time is up.
    read_result read(std::size_t max, std::chrono::milliseconds timeout);
    // Writes every byte, waiting while the line is busy; the error text, or "" on success.
    std::string write(std::string_view bytes);
    // Harmless when closed already; the descriptor goes once no read or write uses it.
    void close();

private:
    port(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
    bool enter(std::string& error);
    void leave();
    void release_descriptors();

    std::mutex mu_;
    int fd_;
    int wake_fd_;
    int busy_ = 0;
    bool closed_ = false;
};

namespace detail {
// Sets a rate that has no B-constant through the kernel's arbitrary-rate interface.
bool set_custom_baudrate(int fd, std::int64_t baudrate);
} // namespace detail

} // namespace qd::platform::serial_port
