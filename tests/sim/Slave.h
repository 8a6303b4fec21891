// The port's end of a simulator's pseudo-terminal, without the serial layer,
// for the simulator tests.
#pragma once

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace simtest {
using Clock = std::chrono::steady_clock;

inline double MsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The port's end, without the serial layer.
class Slave {
public:
    explicit Slave(const QString& path) {
        fd_ = open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd_, 0) << strerror(errno);
    }
    ~Slave() {
        if (fd_ >= 0) close(fd_);
    }
    void Write(const QByteArray& b) { EXPECT_EQ(write(fd_, b.constData(), b.size()), b.size()); }
    void Drain() { EXPECT_EQ(tcdrain(fd_), 0) << strerror(errno); }
    // Turns the driver's software flow control on, as a port would.
    void SetInputFlags(tcflag_t flags) {
        termios t;
        ASSERT_EQ(tcgetattr(fd_, &t), 0);
        t.c_iflag |= flags;
        ASSERT_EQ(tcsetattr(fd_, TCSANOW, &t), 0);
    }
    // Up to n bytes within ms; hungUp tells whether the line hung up.
    QByteArray Read(int n, int ms) {
        QByteArray got;
        const auto t0 = Clock::now();
        while (got.size() < n) {
            const int left = ms - int(MsSince(t0));
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) break;
            char buf[256];
            ssize_t r = read(fd_, buf, std::min<int>(sizeof buf, n - got.size()));
            if (r > 0) {
                got.append(buf, int(r));
            } else if (r == 0 || errno == EIO) {
                hungUp = true;
                break;
            }
        }
        return got;
    }
    bool hungUp = false;

private:
    int fd_ = -1;
};
} // namespace simtest
