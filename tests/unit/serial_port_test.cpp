// The serial facility against a fake sysfs tree and a real pseudo-terminal: listing, the line
// settings, and the devices it refuses to open.
#include <platform/serial_port.hpp>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <fakes/fake_serial_device.hpp>
#include <support/service.hpp>

namespace qd::platform::serial_port {
namespace {

using test::fake_serial_device;
using test::fake_sysfs;

// Sets only the three identifying fields; the rest keep the defaults of the fake, such as the
// location 1-1.2 expected for ttyUSB0 below.
fake_sysfs::usb_adapter usb(std::string name, std::string vid, std::string pid) {
    fake_sysfs::usb_adapter a;
    a.name = std::move(name);
    a.vid = std::move(vid);
    a.pid = std::move(pid);
    return a;
}

TEST(SerialPort, ListsAdaptersAsTheKernelExposesThem) {
    test::temp_dir dir;
    fake_sysfs sys(dir.path());
    auto ch340 = usb("ttyUSB0", "1a86", "7523");
    ch340.product = "USB Serial";
    sys.add_usb(ch340);
    auto acm = usb("ttyACM0", "2341", "0043");
    acm.serial = "85736323838351F0A1B2";
    acm.product = "Arduino Uno";
    acm.interface = "CDC Abstract Control Model";
    acm.location = "3-2";
    acm.acm = true;
    sys.add_usb(acm);
    auto cp210 = usb("ttyUSB1", "10c4", "ea60");
    // The device node can differ from the kernel name. The listing then gives the path from
    // devname and, as this adapter has no product text, falls back to the kernel name ttyUSB1 as
    // description.
    cp210.devname = "serial/qd-one";
    cp210.location = "1-3";
    sys.add_usb(cp210);
    sys.add_platform_uart("ttyS1", "0"); // reserved by the serial core, nothing behind it
    sys.add_platform_uart("ttyS2", "4");
    sys.add_pnp_uart("ttyS0", "PNP0501");
    sys.add_virtual("tty0");
    sys.add_virtual("ptmx");

    auto ports = list_ports(dir.path());
    // Eight entries were added; ttyS1 and the two virtual terminals drop out, which leaves five.
    ASSERT_EQ(ports.size(), 5u);
    // The order follows the kernel names: /dev/serial/qd-one comes last as ttyUSB1, though its
    // path would sort first. Vendor and product ids are shown in upper case.
    const std::vector<std::vector<std::string>> want = {
        {"/dev/ttyACM0", "Arduino Uno - CDC Abstract Control Model",
         "USB VID:PID=2341:0043 SER=85736323838351F0A1B2 LOCATION=3-2:1.0"},
        {"/dev/ttyS0", "", "PNP0501"},
        {"/dev/ttyS2", "", ""},
        {"/dev/ttyUSB0", "USB Serial", "USB VID:PID=1A86:7523 LOCATION=1-1.2:1.0"},
        {"/dev/serial/qd-one", "ttyUSB1", "USB VID:PID=10C4:EA60 LOCATION=1-3:1.0"},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(ports[i].device, want[i][0]);
        EXPECT_EQ(ports[i].description, want[i][1]) << ports[i].device;
        EXPECT_EQ(ports[i].hwid, want[i][2]) << ports[i].device;
    }
}

TEST(SerialPort, VanishedEntriesAndMissingTreesListNothing) {
    test::temp_dir dir;
    EXPECT_TRUE(list_ports(dir.path() / "nowhere").empty());

    fake_sysfs sys(dir.path());
    sys.add_usb(usb("ttyUSB0", "1a86", "7523"));
    auto second = usb("ttyUSB1", "1a86", "7523");
    // A location of its own gives this adapter a separate device directory, so removing it leaves
    // the first adapter intact.
    second.location = "1-4";
    sys.add_usb(second);
    // The device of one adapter is gone while its class entry still points at it.
    std::filesystem::remove_all(dir.path() / "devices/pci0000:00/0000:00:14.0/usb1/1-4");
    auto ports = list_ports(dir.path());
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].device, "/dev/ttyUSB0");

    ::setenv("QD_SYSFS_ROOT", dir.path().c_str(), 1);
    EXPECT_EQ(sysfs_root(), dir.path());
    ::setenv("QD_SYSFS_ROOT", "", 1);
    // An empty variable counts as unset and falls back to /sys.
    EXPECT_EQ(sysfs_root(), "/sys");
    ::unsetenv("QD_SYSFS_ROOT");
    EXPECT_EQ(sysfs_root(), "/sys");
}

// Line settings belong to the terminal and not to a descriptor, so a second open reads what
// open_line has set. O_NOCTTY keeps the terminal from becoming the test's controlling one. The
// checks are EXPECTs because ASSERT cannot be used in a function that returns a value.
termios line_settings(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::tcgetattr(fd, &t), 0);
    ::close(fd);
    return t;
}

TEST(SerialPort, OpensRawEightNOneAtTheRate) {
    fake_serial_device dev;
    // Start from a cooked, echoing line so that the open has something to change.
    {
        termios cooked = line_settings(dev.path());
        cooked.c_lflag |= ICANON | ECHO;
        cooked.c_cflag |= PARENB | CSTOPB;
        cooked.c_iflag |= IXON;
        int fd = ::open(dev.path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &cooked), 0);
        ::close(fd);
    }
    // Two rates in turn show that the speed is set anew on each open and is not left over from the
    // one before.
    for (std::int64_t rate : {115200, 9600}) {
        auto opened = open_line(dev.path(), rate);
        ASSERT_TRUE(opened.fd) << opened.error;
        termios t = line_settings(dev.path());
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_NE(t.c_cflag & CREAD, 0u);
        // Without these flags input arrives byte by byte, is not echoed, and control characters
        // raise no signals.
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(::cfgetospeed(&t), rate == 9600 ? speed_t(B9600) : speed_t(B115200));
    }
    // 250000 has no termios constant, so the rate must be set by another way; only the success of
    // the open is checked.
    auto custom = open_line(dev.path(), 250000);
    EXPECT_TRUE(custom.fd) << "a rate without a B-constant: " << custom.error;
}

TEST(SerialPort, RefusesWhatIsNoSerialLine) {
    test::temp_dir dir;
    const auto file = dir.path() / "not-a-port";
    test::write_file(file, "keep");
    struct row {
        std::string path;
        std::int64_t rate;
        std::string error;
    };
    // The rate is judged before the path: the last three rows name a regular file, yet report the
    // baud rate.
    const row rows[] = {
        {file.string(), 115200, "not a terminal device"},
        {dir.path().string(), 115200, "not a terminal device"},
        {"/dev/null", 115200, "not a terminal device"},
        {(dir.path() / "missing").string(), 115200, "No such file or directory"},
        {"/dev/tty", 115200, "a console, not a serial line"},
        {"/dev/console", 115200, "a console, not a serial line"},
        {"/dev/ptmx", 115200, "a pseudo-terminal master, not a serial line"},
        {file.string(), 0, "baud rate 0 out of range"},
        {file.string(), -9600, "baud rate -9600 out of range"},
        {file.string(), 4000001, "baud rate 4000001 out of range"},
    };
    for (const auto& r : rows) {
        auto opened = open_line(r.path, r.rate);
        EXPECT_FALSE(opened.fd) << r.path;
        EXPECT_EQ(opened.error, r.error) << r.path;
    }
    // A refused open must neither truncate the file nor write to it.
    EXPECT_EQ(test::read_file(file), "keep");
}

TEST(SerialPort, RefusesSomeonesControllingTerminalWithoutWriting) {
    fake_serial_device dev;
    dev.hold_as_controlling_terminal();
    // Declared outside the lambda so that the error of the last, refused attempt is still there
    // after the wait.
    opened_line opened;
    // The child needs a moment to take the terminal.
    ASSERT_TRUE(test::wait_for([&] {
        opened = open_line(dev.path(), 115200);
        return !opened.fd;
    }));
    // rfind with position 0 tests for a prefix, since the process number at the end varies.
    EXPECT_EQ(opened.error.rfind("the controlling terminal of process ", 0), 0u) << opened.error;
    // Attempts made before the child held the terminal may have succeeded, so this also shows that
    // opening alone sends no bytes.
    EXPECT_EQ(dev.raw_received(), "");
    dev.release_controlling_terminal();
    // The release may take a moment as well, so the open is retried until it succeeds.
    EXPECT_TRUE(
        test::wait_for([&] { return static_cast<bool>(open_line(dev.path(), 115200).fd); }));
}

} // namespace
} // namespace qd::platform::serial_port
