/*
 * Finds serial adapters in sysfs and turns a device path into a configured descriptor. Listing
 * gathers the tty entries, sorts them and lets describe() drop or fill in each, reading USB
 * devices differently from other buses. Opening is a chain in which the first failing step sets
 * the error text: rate range, device number against the kernel's drivers and consoles, the open, a
 * second look at the number, a search for a controlling process, then the line settings. The order
 * matters, because the settings act on the device itself and so come after the checks.
 */
#include <platform/serial_port.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace qd::platform::serial_port {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

// First line of a small attribute file, without its line break; nullopt when unreadable.
std::optional<std::string> read_attr(const fs::path& p) {
    std::ifstream in(p);
    if (!in)
        return std::nullopt;
    std::string line;
    // A file that opens but yields no line counts as present and blank; nullopt is kept for one
    // that cannot be opened.
    if (!std::getline(in, line))
        return std::string();
    // getline drops the line feed itself. Trailing spaces or carriage returns would otherwise
    // reach the hwid and defeat comparisons such as the one with "0" in describe().
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

std::string attr_or_empty(const fs::path& p) {
    return read_attr(p).value_or("");
}

// Brings both spellings of an id to one form: "0x8086" and "8086" give "8086", and "1a86" gives
// "1A86". Other characters pass unchanged.
std::string upper_hex(std::string s) {
    if (s.rfind("0x", 0) == 0)
        s.erase(0, 2);
    for (char& c : s)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The node name the kernel gives the device ("DEVNAME=" of its uevent), else the entry's name.
std::string device_node(const fs::path& tty_dir, const std::string& name) {
    // The prefix is 8 characters long, so "DEVNAME=ttyUSB0" yields "/dev/ttyUSB0". A line with
    // nothing after the sign is passed over, and an unreadable file also ends in the fallback.
    std::ifstream in(tty_dir / "uevent");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("DEVNAME=", 0) == 0 && line.size() > 8)
            return "/dev/" + line.substr(8);
    return "/dev/" + name;
}

// The nearest directory at or above `from` (and below `root`) that holds `marker`.
std::optional<fs::path> ancestor_with(fs::path from, const fs::path& root, const char* marker) {
    std::error_code ec;
    for (int depth = 0; depth < 32 && from.has_relative_path(); ++depth) {
        // A path no longer than the root cannot lie below it, so the climb stops there even when
        // it began outside the root. The root itself is never tested for the marker.
        if (from == root || from.string().size() <= root.string().size())
            break;
        if (fs::exists(from / marker, ec))
            return from;
        from = from.parent_path();
    }
    return std::nullopt;
}

// Climbs twice: up to the USB interface, then from its parent to the device that carries the ids.
// The first climb tests device_dir itself, so it fits a tty attached straight to the interface as
// well as one with a port directory in between. When a directory or an id is missing it returns
// before writing to info, and the port is listed with its device path alone.
void describe_usb(const fs::path& device_dir, const fs::path& root, port_info& info,
                  const std::string& name) {
    auto iface = ancestor_with(device_dir, root, "bInterfaceNumber");
    if (!iface)
        return;
    auto usb = ancestor_with(iface->parent_path(), root, "idVendor");
    if (!usb)
        return;
    const std::string vid = upper_hex(attr_or_empty(*usb / "idVendor"));
    const std::string pid = upper_hex(attr_or_empty(*usb / "idProduct"));
    if (vid.empty() || pid.empty())
        return;
    info.hwid = "USB VID:PID=" + vid + ":" + pid;
    if (auto serial = attr_or_empty(*usb / "serial"); !serial.empty())
        info.hwid += " SER=" + serial;
    // The interface directory's name tells apart ports that share ids and serial number, as
    // "1-1.2:1.0" and "1-1.2:1.1" do on one adapter.
    info.hwid += " LOCATION=" + iface->filename().string();

    std::string base = attr_or_empty(*usb / "product");
    if (base.empty())
        base = attr_or_empty(*usb / "manufacturer");
    if (base.empty())
        base = name;
    const std::string iface_text = attr_or_empty(*iface / "interface");
    // The whole || test is the condition: product "USB Serial" stays as it is when the interface
    // text is empty or the same, and becomes "USB Serial - Port A" when that text is "Port A".
    info.description = iface_text.empty() || iface_text == base ? base : base + " - " + iface_text;
}

// Leaves hwid empty for other subsystems and for a PCI device lacking either id; the description
// is never set here.
void describe_other(const fs::path& device_dir, const std::string& subsystem, port_info& info) {
    if (subsystem == "pnp") {
        info.hwid = attr_or_empty(device_dir / "id");
    } else if (subsystem == "pci") {
        const std::string vid = upper_hex(attr_or_empty(device_dir / "vendor"));
        const std::string pid = upper_hex(attr_or_empty(device_dir / "device"));
        if (!vid.empty() && !pid.empty())
            info.hwid = "PCI VID:PID=" + vid + ":" + pid;
    }
}

std::optional<port_info> describe(const fs::path& root, const fs::path& tty_dir,
                                  const std::string& name) {
    std::error_code ec;
    // Virtual terminals and pseudo-terminals have no device behind them.
    if (!fs::exists(tty_dir / "device", ec))
        return std::nullopt;
    // The serial core lists every line it reserved; type 0 means no UART answered there.
    if (auto type = read_attr(tty_dir / "type"); type && *type == "0")
        return std::nullopt;
    // Resolves the link into the real device tree, where the parent directories are the hardware's
    // own parents. Climbing from the unresolved path would only lead back through class/tty.
    const fs::path device_dir = fs::canonical(tty_dir / "device", ec);
    if (ec)
        return std::nullopt;
    // Resolved too, because ancestor_with compares the two paths as text.
    const fs::path real_root = fs::canonical(root, ec);
    if (ec)
        return std::nullopt;
    // On failure canonical returns an empty path, so the subsystem is empty and the port is still
    // listed, without hwid or description.
    const std::string subsystem = fs::canonical(device_dir / "subsystem", ec).filename().string();

    port_info info;
    info.device = device_node(tty_dir, name);
    if (subsystem == "usb" || subsystem == "usb-serial")
        describe_usb(device_dir, real_root, info, name);
    else
        describe_other(device_dir, subsystem, info);
    return info;
}

// ---- terminal checks ------------------------------------------------------------------------

struct tty_driver {
    unsigned major = 0, minor_first = 0, minor_last = 0;
    std::string type;
};

// The kernel's tty drivers and the device numbers they own; empty when unreadable.
std::vector<tty_driver> tty_drivers() {
    std::vector<tty_driver> out;
    std::ifstream in("/proc/tty/drivers");
    std::string line;
    while (std::getline(in, line)) {
        // "usbserial /dev/ttyUSB 188 0-511 serial" gives major 188, minors 0 to 511 and type
        // "serial": strtoul stops at the dash. A single minor serves as both ends of the inclusive
        // range. Lines that do not yield the five fields are skipped.
        std::istringstream fields(line);
        std::string name, node, minors;
        tty_driver d;
        if (!(fields >> name >> node >> d.major >> minors >> d.type))
            continue;
        const auto dash = minors.find('-');
        d.minor_first = static_cast<unsigned>(std::strtoul(minors.c_str(), nullptr, 10));
        d.minor_last =
            dash == std::string::npos
                ? d.minor_first
                : static_cast<unsigned>(std::strtoul(minors.c_str() + dash + 1, nullptr, 10));
        out.push_back(d);
    }
    return out;
}

bool is_console(dev_t dev) {
    std::ifstream in("/proc/consoles");
    std::string line;
    while (std::getline(in, line)) {
        // The number pair ends the line, as in "ttyS0 -W- (EC p a) 4:64". The last colon splits it
        // and the last space before that colon marks where the major starts, giving 4 and 64.
        const auto colon = line.rfind(':');
        const auto space = line.rfind(' ', colon);
        if (colon == std::string::npos || space == std::string::npos)
            continue;
        const unsigned maj =
            static_cast<unsigned>(std::strtoul(line.c_str() + space + 1, nullptr, 10));
        const unsigned min =
            static_cast<unsigned>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
        if (maj == major(dev) && min == minor(dev))
            return true;
    }
    return false;
}

// Why a character device must not be opened as a serial line; "" when it may.
std::string refuse_before_open(dev_t dev) {
    // Judges by device number, so a symbolic link to a node gets the same answer as the node. With
    // an empty driver table the console list alone decides.
    const auto drivers = tty_drivers();
    if (!drivers.empty()) {
        const tty_driver* hit = nullptr;
        for (const auto& d : drivers)
            if (d.major == major(dev) && minor(dev) >= d.minor_first && minor(dev) <= d.minor_last)
                hit = &d;
        if (!hit)
            return "not a terminal device";
        // Must precede the prefix test below, which a bare "system" would also pass and so be
        // reported as a console. The type "pty:slave" matches neither test.
        if (hit->type == "system" || hit->type == "pty:master")
            return "a pseudo-terminal master, not a serial line";
        if (hit->type.rfind("system", 0) == 0 || hit->type == "console")
            return "a console, not a serial line";
    }
    if (is_console(dev))
        return "a console, not a serial line";
    return "";
}

// The first process that has the terminal as its controlling terminal, or 0.
long controlling_process(dev_t dev) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.empty() ||
            !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::ifstream in(it->path() / "stat");
        std::string stat;
        if (!std::getline(in, stat))
            continue; // the process ended meanwhile
        // The command name stands in parentheses and may itself hold spaces and parentheses, so
        // the fields are counted from the last one.
        const auto paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(paren + 1));
        std::string state;
        long ppid = 0, pgrp = 0, session = 0, tty_nr = 0;
        if (!(rest >> state >> ppid >> pgrp >> session >> tty_nr) || tty_nr == 0)
            continue;
        const auto nr = static_cast<unsigned long>(tty_nr);
        // The kernel packs the major into bits 8 to 19 and splits the minor around it. For
        // 0x10BC05 the major is 0xBC (188), and the minor is 0x05 joined with 0x100, which makes
        // 261.
        const unsigned maj = (nr >> 8) & 0xfff;
        const unsigned min = (nr & 0xff) | ((nr >> 12) & 0xfff00);
        if (maj == major(dev) && min == minor(dev))
            return std::strtol(pid.c_str(), nullptr, 10);
    }
    return 0;
}

// nullopt is no error: it sends configure_line to the custom-rate call, as for 250000, which the
// table lacks.
std::optional<speed_t> standard_speed(std::int64_t baud) {
    static const std::array<std::pair<std::int64_t, speed_t>, 30> speeds = {{
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    }};
    for (const auto& [rate, code] : speeds)
        if (rate == baud)
            return code;
    return std::nullopt;
}

// 8 data bits, no parity, one stop bit, no flow control, raw bytes without echo. The descriptor
// is non-blocking and VMIN is 1: a read returns what has arrived, or fails with EAGAIN when
// nothing has (with VMIN 0 it would return 0, which an event loop takes for the end of the
// line); the waiting is done with poll or the loop's reactor.
std::string configure_line(int fd, std::int64_t baud) {
    // Starting from the present settings keeps whatever is not changed below, including the old
    // speed when the rate has no constant.
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return errno_text(errno);
    cfmakeraw(&t);
    // CSIZE covers several bits, so it is cleared before CS8 is set. CLOCAL makes the line ignore
    // the modem's carrier signal, and CREAD turns the receiver on.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    const auto speed = standard_speed(baud);
    if (speed && (cfsetispeed(&t, *speed) != 0 || cfsetospeed(&t, *speed) != 0))
        return errno_text(errno);
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        return errno_text(errno);
    // Has to follow tcsetattr, which writes back the old speed still held in t and would undo a
    // custom rate set earlier.
    if (!speed && !detail::set_custom_baudrate(fd, baud))
        return "baud rate " + std::to_string(baud) + " not supported: " + errno_text(errno);
    return "";
}

} // namespace

fs::path sysfs_root() {
    const char* v = std::getenv("QD_SYSFS_ROOT");
    return v && *v ? fs::path(v) : fs::path("/sys");
}

std::vector<port_info> list_ports(const fs::path& root) {
    std::vector<std::pair<std::string, fs::path>> entries;
    std::error_code ec;
    const fs::path class_dir = root / "class" / "tty";
    for (fs::directory_iterator it(class_dir, ec), end; !ec && it != end; it.increment(ec))
        entries.emplace_back(it->path().filename().string(), it->path());
    // Directory order is arbitrary. The sort is by text, so "ttyUSB10" comes before "ttyUSB2".
    std::sort(entries.begin(), entries.end());
    std::vector<port_info> out;
    for (const auto& [name, dir] : entries) {
        try {
            if (auto info = describe(root, dir, name))
                out.push_back(std::move(*info));
        } catch (const std::exception&) {
            // A device that goes away while it is described is simply not listed.
        }
    }
    return out;
}

owned_fd::~owned_fd() {
    if (fd_ >= 0)
        ::close(fd_);
}

owned_fd& owned_fd::operator=(owned_fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0)
            ::close(fd_);
        // release() leaves -1 in the source, so just one of the two objects closes the descriptor.
        fd_ = o.release();
    }
    return *this;
}

opened_line open_line(const std::string& path, std::int64_t baudrate) {
    opened_line r;
    if (baudrate <= 0 || baudrate > MAX_BAUDRATE) {
        r.error = "baud rate " + std::to_string(baudrate) + " out of range";
        return r;
    }
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) {
        r.error = errno_text(errno);
        return r;
    }
    if (!S_ISCHR(before.st_mode)) {
        r.error = "not a terminal device";
        return r;
    }
    if (r.error = refuse_before_open(before.st_rdev); !r.error.empty())
        return r;
    // O_NONBLOCK also keeps the open from waiting for a carrier, since CLOCAL is not set until
    // configure_line. O_NOCTTY stops the line from becoming this process's controlling terminal,
    // and O_CLOEXEC keeps it out of executed programs.
    owned_fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        r.error = errno_text(errno);
        return r;
    }
    struct stat after {};
    // The path may have come to name another device since stat, and the refusals above hold only
    // for the number they were given.
    if (::fstat(fd.get(), &after) != 0 || after.st_rdev != before.st_rdev || !::isatty(fd.get())) {
        r.error = "not a terminal device";
        return r;
    }
    if (long pid = controlling_process(after.st_rdev)) {
        r.error = "the controlling terminal of process " + std::to_string(pid);
        return r;
    }
    if (r.error = configure_line(fd.get(), baudrate); !r.error.empty())
        return r;
    // The descriptor is handed over only here; on the earlier returns after the open, the local
    // owner closes it.
    r.fd = std::move(fd);
    return r;
}

} // namespace qd::platform::serial_port
