/*
 * Sets and reads a line's speed as a plain number through the kernel's termios2 calls, keeping the
 * port's other settings by changing a copy just read.
 */
#include "device/CommSpeed.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

int SetLineSpeed(int fd, int baud) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    // BOTHER in both halves makes the kernel take c_ospeed and c_ispeed as numbers.
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = t.c_ospeed = static_cast<speed_t>(baud);
    if (ioctl(fd, TCSETS2, &t) != 0) return errno;
    return 0;
}

int GetLineSpeed(int fd, int* ispeed, int* ospeed) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    *ispeed = static_cast<int>(t.c_ispeed);
    *ospeed = static_cast<int>(t.c_ospeed);
    return 0;
}
