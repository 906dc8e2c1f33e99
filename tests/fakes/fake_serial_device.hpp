#pragma once
// A lyric receiver on a pseudo-terminal: the service opens the slave path, the fake holds the
// master. It records every line the service writes ("PING", "STATUS"), answers them when told
// to, and sends whatever bytes the test gives it. Closing the master is the unplug.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qd::test {

class fake_serial_device {
public:
    fake_serial_device();
    ~fake_serial_device();
    fake_serial_device(const fake_serial_device&) = delete;
    fake_serial_device& operator=(const fake_serial_device&) = delete;

    // The slave's path, for the service to open.
    const std::string& path() const { return path_; }

    // Raw bytes to the service (split reads, invalid UTF-8, CR-LF: whatever the test writes).
    void write(std::string_view bytes);
    void send_line(std::string_view line) { write(std::string(line) + "\n"); }

    // Switches: answer "PING" with "$PONG", and "STATUS" with "$STATUS:" + status_json.
    void answer_ping(bool on);
    void answer_status(std::optional<std::string> status_json);

    // Every line the service wrote so far, in order (without line feeds).
    std::vector<std::string> received() const;
    // Waits until the service has written `line` at least `count` times in all.
    bool wait_received(const std::string& line, std::size_t count = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Bytes written to the service that it has not read yet.
    std::size_t unread() const;
    // The raw bytes the service wrote, for checks of the exact wire form.
    std::string raw_received() const;

    // Closes the master: the service's reads fail, as when a device is pulled out.
    void unplug();
    bool plugged() const;

    // A child process that has the slave as its controlling terminal (like a shell on it),
    // until release_controlling_terminal().
    void hold_as_controlling_terminal();
    void release_controlling_terminal();

private:
    void read_loop();

    int master_ = -1;
    int slave_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::string path_;
    pid_t holder_ = -1;

    std::mutex write_mu_; // one writer to the master at a time; unplug() waits for it
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::string raw_;
    std::string partial_;
    bool answer_ping_ = false;
    std::optional<std::string> status_json_;
    std::thread reader_;
};

// A sysfs tree in a temp directory, with serial adapters as the kernel lays them out.
class fake_sysfs {
public:
    explicit fake_sysfs(std::filesystem::path root);
    const std::filesystem::path& root() const { return root_; }

    struct usb_adapter {
        std::string name;      // "ttyUSB0"
        std::string devname;   // node below /dev; empty: the name
        std::string vid, pid;  // "1a86", "7523"
        std::string serial;    // may be empty
        std::string product;   // may be empty
        std::string interface; // may be empty
        std::string location = "1-1.2";
        bool acm = false; // a CDC ACM line (ttyACM*): the tty hangs off the interface itself
    };
    void add_usb(const usb_adapter& a);
    // A serial line of the serial core; uart_type "0" when no UART is behind it.
    void add_platform_uart(const std::string& name, const std::string& uart_type,
                           const std::string& devname = "");
    void add_pnp_uart(const std::string& name, const std::string& pnp_id);
    // A terminal without a device behind it (tty0, ptmx, console).
    void add_virtual(const std::string& name);
    void remove(const std::string& name);

private:
    void link(const std::filesystem::path& at, const std::filesystem::path& target);
    std::filesystem::path root_;
};

} // namespace qd::test
