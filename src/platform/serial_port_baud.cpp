// The kernel's arbitrary-rate interface (termios2 with BOTHER). Its header clashes with the C
// library's <termios.h>, so it lives alone in this file.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cstdint>

#include <platform/serial_port.hpp>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace qd::platform::serial_port::detail {

bool set_custom_baudrate(int fd, std::int64_t baudrate) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = static_cast<speed_t>(baudrate);
    t.c_ospeed = static_cast<speed_t>(baudrate);
    return ioctl(fd, TCSETS2, &t) == 0;
}

} // namespace qd::platform::serial_port::detail
