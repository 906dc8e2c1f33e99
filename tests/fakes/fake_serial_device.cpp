/*
 * Plays a serial device on a pseudo-terminal and builds a sysfs tree of symlinks and small
 * attribute files. A reader thread takes bytes from the master, cuts them into lines, records them
 * under mu_, wakes waiters and sends the answers through write(). Where both locks are needed,
 * write_mu_ is taken before mu_, and the reader answers only after letting mu_ go. The sysfs half
 * has no thread and no lock: each adder creates a device directory with its attributes, then links
 * it from class/tty.
 */
#include <fakes/fake_serial_device.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <stdexcept>

namespace qd::test {

namespace fs = std::filesystem;

// Raw mode passes bytes unchanged both ways: no echo back to the master, no line buffering and no
// carriage return translation. The thread starts last because read_loop() uses the master and the
// stop pipe at once.
fake_serial_device::fake_serial_device() {
    termios raw{};
    cfmakeraw(&raw);
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    path_ = name;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    reader_ = std::thread([this] { read_loop(); });
}

// The byte in the stop pipe ends read_loop(), and the join comes before unplug() and the closing
// of the pipe, so the thread never polls a descriptor closed here.
fake_serial_device::~fake_serial_device() {
    release_controlling_terminal();
    [[maybe_unused]] auto n = ::write(stop_pipe_[1], "x", 1);
    reader_.join();
    unplug();
    if (slave_ >= 0)
        ::close(slave_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

void fake_serial_device::write(std::string_view bytes) {
    // The records' lock is not held while a write may block, so the reader keeps taking what
    // the service writes; unplug() waits for the write to end before it closes the master.
    std::lock_guard wlk(write_mu_);
    int fd;
    {
        std::lock_guard lk(mu_);
        fd = master_;
    }
    while (fd >= 0 && !bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // An error drops the rest of the bytes without a report to the caller.
        if (n <= 0)
            break;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void fake_serial_device::answer_ping(bool on) {
    std::lock_guard lk(mu_);
    answer_ping_ = on;
}

// nullopt turns the answers off, while an empty string still gives the answer "$STATUS:".
void fake_serial_device::answer_status(std::optional<std::string> status_json) {
    std::lock_guard lk(mu_);
    status_json_ = std::move(status_json);
}

std::vector<std::string> fake_serial_device::received() const {
    std::lock_guard lk(mu_);
    return lines_;
}

// Asks the slave side how much input waits there, so it gives 0 once unplug() has closed that
// descriptor.
std::size_t fake_serial_device::unread() const {
    std::lock_guard lk(mu_);
    int n = 0;
    if (slave_ < 0 || ::ioctl(slave_, FIONREAD, &n) != 0)
        return 0;
    return static_cast<std::size_t>(n);
}

std::string fake_serial_device::raw_received() const {
    std::lock_guard lk(mu_);
    return raw_;
}

// Counts from the construction of the fake, not from this call, so lines that came earlier can
// satisfy it at once. False means the timeout passed first.
bool fake_serial_device::wait_received(const std::string& line, std::size_t count,
                                       std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
        return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) >= count;
    });
}

// Takes both locks, so neither a write nor a read is under way when the descriptors close. A
// second call finds -1 and does nothing.
void fake_serial_device::unplug() {
    std::lock_guard wlk(write_mu_);
    std::lock_guard lk(mu_);
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
    // The slave the fake itself held open goes too, so the path vanishes as a pulled device's
    // would.
    if (slave_ >= 0) {
        ::close(slave_);
        slave_ = -1;
    }
}

bool fake_serial_device::plugged() const {
    std::lock_guard lk(mu_);
    return master_ >= 0;
}

// setsid() makes the child a session leader without a terminal, which TIOCSCTTY requires. If fork
// fails, holder_ becomes -1 and the release has nothing to do.
void fake_serial_device::hold_as_controlling_terminal() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls here: the test process has threads.
        ::setsid();
        const int fd = ::open(path_.c_str(), O_RDWR);
        if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0)
            ::_exit(1);
        while (true)
            ::pause();
    }
    holder_ = pid;
}

void fake_serial_device::release_controlling_terminal() {
    if (holder_ > 0) {
        ::kill(holder_, SIGKILL);
        ::waitpid(holder_, nullptr, 0);
        // Keeps a second release, such as the destructor's, from signalling a pid that the system
        // may have given to another process.
        holder_ = -1;
    }
}

void fake_serial_device::read_loop() {
    std::array<char, 4096> buf{};
    while (true) {
        int fd;
        {
            std::lock_guard lk(mu_);
            fd = master_;
        }
        // The 100 ms limit on the poll makes the loop look at master_ again, so it notices an
        // unplug even when no event comes.
        std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}}};
        // Without a master (unplugged) only the stop pipe is watched.
        int n = ::poll(fd >= 0 ? fds.data() : fds.data() + 1, fd >= 0 ? 2 : 1, 100);
        if (n < 0)
            continue;
        if (fds[1].revents != 0)
            return;
        if (fd < 0 || (fds[0].revents & POLLIN) == 0)
            continue;
        std::string answers;
        {
            std::lock_guard lk(mu_);
            // unplug() may have run between the poll and this lock, and the old number could by
            // now belong to another file.
            if (master_ != fd)
                continue;
            // Does not block although mu_ is held: poll reported input and only this thread reads
            // the master.
            ssize_t got = ::read(fd, buf.data(), buf.size());
            if (got <= 0)
                continue;
            raw_.append(buf.data(), static_cast<std::size_t>(got));
            partial_.append(buf.data(), static_cast<std::size_t>(got));
            // A read may end inside a line, so the tail stays in partial_. After "PI" and then
            // "NG\nSTA", the line "PING" is recorded and "STA" waits for its line feed.
            for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
                std::string line = partial_.substr(0, nl);
                partial_.erase(0, nl + 1);
                if (line == "PING" && answer_ping_)
                    answers += "$PONG\n";
                if (line == "STATUS" && status_json_)
                    answers += "$STATUS:" + *status_json_ + "\n";
                lines_.push_back(std::move(line));
            }
            cv_.notify_all();
        }
        // mu_ is free again here, as write() locks it itself and would deadlock otherwise.
        if (!answers.empty())
            write(answers);
    }
}

// ---- fake sysfs -------------------------------------------------------------------------------

namespace {

void put(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content << "\n";
}

} // namespace

fake_sysfs::fake_sysfs(fs::path root) : root_(std::move(root)) {
    for (const char* bus : {"usb", "usb-serial", "platform", "pnp"})
        fs::create_directories(root_ / "bus" / bus);
    fs::create_directories(root_ / "class" / "tty");
}

// The link is relative, so the tree does not depend on where its root lies. An existing link is
// kept, which lets several adders share one device directory.
void fake_sysfs::link(const fs::path& at, const fs::path& target) {
    fs::create_directories(at.parent_path());
    std::error_code ec;
    if (fs::is_symlink(at, ec))
        return;
    fs::create_directory_symlink(fs::relative(target, at.parent_path()), at);
}

// With location "1-1.2" and name "ttyUSB0" the tty directory is
// 1-1.2/1-1.2:1.0/ttyUSB0/tty/ttyUSB0. An ACM line named "ttyACM0" has no port level:
// 1-1.2/1-1.2:1.0/tty/ttyACM0. The "device" link leads to the port or the interface, and the
// vendor and product ids are found by going up from there.
void fake_sysfs::add_usb(const usb_adapter& a) {
    const fs::path usb = root_ / "devices/pci0000:00/0000:00:14.0/usb1" / a.location;
    put(usb / "idVendor", a.vid);
    put(usb / "idProduct", a.pid);
    if (!a.serial.empty())
        put(usb / "serial", a.serial);
    if (!a.product.empty())
        put(usb / "product", a.product);
    link(usb / "subsystem", root_ / "bus/usb");

    const fs::path iface = usb / (a.location + ":1.0");
    put(iface / "bInterfaceNumber", "00");
    if (!a.interface.empty())
        put(iface / "interface", a.interface);
    link(iface / "subsystem", root_ / "bus/usb");

    fs::path owner = iface;
    if (!a.acm) {
        owner = iface / a.name;
        fs::create_directories(owner);
        link(owner / "subsystem", root_ / "bus/usb-serial");
    }
    const fs::path tty = owner / "tty" / a.name;
    put(tty / "uevent", "MAJOR=188\nMINOR=0\nDEVNAME=" + (a.devname.empty() ? a.name : a.devname));
    link(tty / "device", owner);
    link(root_ / "class/tty" / a.name, tty);
}

// All lines added here share one serial8250 device, and each keeps its own type and uevent.
void fake_sysfs::add_platform_uart(const std::string& name, const std::string& uart_type,
                                   const std::string& devname) {
    const fs::path dev = root_ / "devices/platform/serial8250";
    fs::create_directories(dev);
    if (!fs::exists(dev / "subsystem"))
        link(dev / "subsystem", root_ / "bus/platform");
    const fs::path tty = dev / "tty" / name;
    put(tty / "type", uart_type);
    put(tty / "uevent", "DEVNAME=" + (devname.empty() ? name : devname));
    link(tty / "device", dev);
    link(root_ / "class/tty" / name, tty);
}

// The device directory is fixed, so a second call replaces the id that the first line sees too.
void fake_sysfs::add_pnp_uart(const std::string& name, const std::string& pnp_id) {
    const fs::path dev = root_ / "devices/pnp0/00:01";
    put(dev / "id", pnp_id);
    link(dev / "subsystem", root_ / "bus/pnp");
    const fs::path tty = dev / "tty" / name;
    put(tty / "type", "4");
    put(tty / "uevent", "DEVNAME=" + name);
    link(tty / "device", dev);
    link(root_ / "class/tty" / name, tty);
}

// Has no "device" link, which is what sets it apart from the other kinds.
void fake_sysfs::add_virtual(const std::string& name) {
    const fs::path tty = root_ / "devices/virtual/tty" / name;
    put(tty / "uevent", "DEVNAME=" + name);
    link(root_ / "class/tty" / name, tty);
}

// Removes only the class link. The device directory stays, and adding the same name again restores
// the link.
void fake_sysfs::remove(const std::string& name) {
    fs::remove(root_ / "class/tty" / name);
}

} // namespace qd::test
