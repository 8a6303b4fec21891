// The serial layer over a real pseudo-terminal: time limits, wake-ups,
// purge, the error texts and the line settings.
#include "common/Exceptions.h"
#include "device/Comm.h"
#include "device/CommSpeed.h"
#include "device/SendThread.h"
#include "sim/Simulator.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Prints the time a case took, for the log.
void Report(const char* name, double ms) {
    std::printf("    [time] %-48s %8.2f ms\n", name, ms);
}

QString ErrorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Exception& e) {
        return e.Message();
    }
    return QStringLiteral("<no error>");
}

// Waits (bounded) until the peer's XOFF has stopped the port's output: a
// stopped line is no longer writable.
bool OutputHeld(int fd) {
    for (int i = 0; i < 400; ++i) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

QByteArray Bytes(int n, char first = 'a') {
    QByteArray b;
    for (int i = 0; i < n; ++i)
        b.append(char(first + i % 26));
    return b;
}

class CommTest : public ::testing::Test {
protected:
    void OpenOn(const QString& path) {
        comm.SetDeviceName(path);
        comm.Open();
        ASSERT_TRUE(comm.Enabled());
    }
    TComm comm;
};

// --- Reads under the time limits -------------------------------------------

enum class PeerDoes { Echo, SendsTen, Silent, TenThenTenLater, Floods };

struct ReadCase {
    const char* name;
    PeerDoes peer;
    TCommTimeouts limits;
    uint32_t count;
    uint32_t expected;
    double minMs; // the read must not end before this
    double maxMs; // generous: only where not waiting is the point
    int floorMs = TComm::DefaultGapFloorMs;
};

class CommReadTable : public CommTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(CommReadTable, ReturnsWhatArrivedWithinItsLimits) {
    const ReadCase& c = GetParam();
    TEchoPeer peer;
    peer.SetEcho(c.peer == PeerDoes::Echo);
    peer.SetCharTimeUs(200); // the echo trickles in while the read waits
    peer.Start();
    OpenOn(peer.SlavePath());
    comm.SetTimeouts(c.limits);
    comm.SetGapFloorMs(c.floorMs);

    std::thread later;
    if (c.peer == PeerDoes::Echo) comm.Write(Bytes(27).constData(), 27);
    if (c.peer == PeerDoes::SendsTen || c.peer == PeerDoes::TenThenTenLater) {
        peer.Send(Bytes(10));
        ASSERT_TRUE(peer.WaitSent(10, 2000));
    }
    if (c.peer == PeerDoes::Floods) peer.Send(QByteArray(1 << 20, 'f'));
    if (c.peer == PeerDoes::TenThenTenLater) {
        later = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            peer.Send(Bytes(10, 'A'));
        });
    }

    char buf[64] = {};
    const auto t0 = Clock::now();
    const uint32_t got = comm.Read(buf, c.count);
    const double ms = MsSince(t0);
    if (later.joinable()) later.join();
    Report(c.name, ms);
    SCOPED_TRACE(peer.TranscriptText().toStdString());
    EXPECT_EQ(got, c.expected);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, c.maxMs);
    if (c.peer == PeerDoes::Echo) {
        EXPECT_EQ(QByteArray(buf, int(got)), Bytes(27));
    }
}

const uint32_t Max = TComm::MaxDword;
INSTANTIATE_TEST_SUITE_P(
    Pty, CommReadTable,
    ::testing::Values(
        // The count has arrived: no timer is waited out.
        ReadCase{"27 bytes, interval 1000 ms", PeerDoes::Echo, {1000, 0, 0, 0, 0}, 27, 27, 0, 500},
        ReadCase{"27 bytes, interval and total 1000 ms",
                 PeerDoes::Echo,
                 {1000, 100, 1000, 0, 0},
                 27,
                 27,
                 0,
                 500},
        ReadCase{"partial arrival ends after the interval",
                 PeerDoes::SendsTen,
                 {100, 0, 5000, 0, 0},
                 27,
                 10,
                 90,
                 2500},
        ReadCase{"silent line: 0 bytes at the total limit",
                 PeerDoes::Silent,
                 {0, 10, 100, 0, 0},
                 5,
                 0,
                 145,
                 2500},
        ReadCase{"interval counts only after a first byte",
                 PeerDoes::Silent,
                 {20, 0, 200, 0, 0},
                 5,
                 0,
                 195,
                 2500},
        ReadCase{"all read limits 0: waits for every byte",
                 PeerDoes::TenThenTenLater,
                 {0, 0, 0, 0, 0},
                 20,
                 20,
                 140,
                 2500},
        ReadCase{"open's limits: at once with what is there",
                 PeerDoes::SendsTen,
                 {Max, 0, 0, 0, 0},
                 27,
                 10,
                 0,
                 500},
        ReadCase{"any byte: returns with the first ones",
                 PeerDoes::TenThenTenLater,
                 {Max, Max, 1000, 0, 0},
                 20,
                 10,
                 0,
                 500},
        ReadCase{"a flooding peer: the count, at once",
                 PeerDoes::Floods,
                 {0, 0, 0, 0, 0},
                 27,
                 27,
                 0,
                 500},
        // The gap floor widens the limits that are set, and only those.
        ReadCase{"floor: a pause shorter than it goes on",
                 PeerDoes::TenThenTenLater,
                 {20, 0, 5000, 0, 0},
                 20,
                 20,
                 140,
                 2500,
                 1000},
        ReadCase{"floor 0: the interval as set ends the read",
                 PeerDoes::TenThenTenLater,
                 {20, 0, 5000, 0, 0},
                 20,
                 10,
                 15,
                 140,
                 0},
        ReadCase{"floor: the least wait for a first byte",
                 PeerDoes::Silent,
                 {10, 1, 10, 0, 0},
                 5,
                 0,
                 995,
                 3000,
                 1000},
        ReadCase{"floor 0: the total limit as set",
                 PeerDoes::Silent,
                 {10, 1, 10, 0, 0},
                 5,
                 0,
                 14,
                 500,
                 0},
        ReadCase{"floor: any byte waits for the first",
                 PeerDoes::Silent,
                 {Max, Max, 10, 0, 0},
                 20,
                 0,
                 995,
                 3000,
                 1000},
        ReadCase{"floor: no wait added to open's limits",
                 PeerDoes::SendsTen,
                 {Max, 0, 0, 0, 0},
                 27,
                 10,
                 0,
                 500,
                 1000},
        ReadCase{"floor: no limit added where none is set",
                 PeerDoes::TenThenTenLater,
                 {0, 0, 0, 0, 0},
                 20,
                 20,
                 140,
                 2500,
                 TComm::MaxGapFloorMs}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// --- Wake-ups from another thread ------------------------------------------

TEST_F(CommTest, CloseFromTheWindowThreadFailsAWaitingRead) {
    TEchoPeer peer;
    peer.SetSilent(true);
    peer.Start();
    OpenOn(peer.SlavePath());
    comm.SetTimeouts({0, 0, 0, 0, 0}); // no limit at all
    std::atomic<int> code{0};
    std::atomic<bool> done{false};
    Clock::time_point failedAt;
    std::thread reader([&] {
        char b[4];
        try {
            comm.Read(b, 4);
        } catch (const ESendThreadError& e) {
            code = e.Code();
            failedAt = Clock::now();
        }
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = Clock::now();
    comm.Close();
    const double closeMs = MsSince(t0);
    reader.join();
    const double ms = std::chrono::duration<double, std::milli>(failedAt - t0).count();
    Report("close wakes a read without limits", ms);
    EXPECT_TRUE(done);
    EXPECT_EQ(code, ECANCELED);
    EXPECT_LT(ms, 100);
    EXPECT_LT(closeMs, 100);
    EXPECT_FALSE(comm.Enabled());
    EXPECT_EQ(comm.Handle(), -1);
}

TEST_F(CommTest, PurgeFailsAPendingTransferAndStopWakesOnlyOneWithoutTotal) {
    TEchoPeer peer;
    peer.SetSilent(true);
    peer.Start();
    OpenOn(peer.SlavePath());
    struct Case {
        const char* name;
        TCommTimeouts limits;
        bool purge; // else WakeStop
        bool fails;
        double minMs, maxMs;
    };
    const Case cases[] = {
        {"purge fails a read without limits", {0, 0, 0, 0, 0}, true, true, 0, 500},
        {"stop wakes a read without total limit", {50, 0, 0, 0, 0}, false, false, 0, 500},
        {"stop leaves a read with a total limit", {0, 0, 300, 0, 0}, false, false, 295, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        comm.SetTimeouts(c.limits);
        std::atomic<bool> failed{false};
        std::atomic<uint32_t> got{99};
        std::atomic<bool> stop{false};
        const auto t0 = Clock::now();
        std::thread reader([&] {
            char b[4];
            try {
                got = comm.Read(b, 4, &stop);
            } catch (const ESendThreadError&) {
                failed = true;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (c.purge) {
            comm.PurgeComm();
        } else {
            stop = true; // as the worker's Terminate does
            comm.WakeStop();
        }
        reader.join();
        const double ms = MsSince(t0);
        Report(c.name, ms);
        EXPECT_EQ(failed.load(), c.fails);
        if (!c.fails) {
            EXPECT_EQ(got.load(), 0u);
        }
        EXPECT_GE(ms, c.minMs);
        EXPECT_LT(ms, c.maxMs);
    }
    // A wake-up with no transfer pending is not kept for the next one.
    comm.PurgeComm();
    comm.WakeStop();
    peer.SetSilent(false);
    peer.Send(Bytes(3));
    comm.SetTimeouts({0, 0, 2000, 0, 0});
    char b[3];
    EXPECT_EQ(comm.Read(b, 3), 3u);
}

// A stop requested before the transfer: it does not wait, but what the line
// holds or takes at once still moves (the clean-up byte after a stop).
TEST_F(CommTest, StopFlagAlreadySetEndsOnlyTheWaiting) {
    TEchoPeer peer;
    peer.SetEcho(false);
    peer.Start();
    OpenOn(peer.SlavePath());
    comm.SetTimeouts({0, 0, 0, 0, 0});
    std::atomic<bool> stop{true};
    char b[4];
    const auto t0 = Clock::now();
    EXPECT_EQ(comm.Read(b, 4, &stop), 0u);
    comm.Write("\x03", 1, &stop);
    EXPECT_TRUE(peer.WaitReceived(1, 2000));
    EXPECT_EQ(peer.Received(), "\x03");
    peer.Send(Bytes(3));
    for (int i = 0; i < 400 && comm.InQueCount() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(comm.Read(b, 4, &stop), 3u);
    EXPECT_LT(MsSince(t0), 1500);
}

TEST_F(CommTest, HangUpInTheMiddleOfAReadIsAnError) {
    TEchoPeer peer;
    peer.SetEcho(false);
    peer.Start();
    OpenOn(peer.SlavePath());
    comm.SetTimeouts({0, 0, 0, 0, 0});
    // Armed before the bytes are queued: counting starts at the call.
    peer.HangUpAfterSent(4);
    peer.Send(Bytes(4));
    char b[10];
    int code = 0;
    const auto t0 = Clock::now();
    try {
        comm.Read(b, 10);
    } catch (const ESendThreadError& e) {
        code = e.Code();
    }
    Report("hang-up ends a read without limits", MsSince(t0));
    EXPECT_EQ(code, EIO);
    EXPECT_LT(MsSince(t0), 1000);
    EXPECT_TRUE(peer.HungUp());
    // Writing to the hung-up line fails as well, and closing still works.
    EXPECT_THROW(comm.Write("x", 1), ESendThreadError);
    comm.Close();
    EXPECT_FALSE(comm.Enabled());
}

// A peer that never reads: the write ends at its limit as a short write.
TEST_F(CommTest, WriteToAPeerThatDoesNotReadEndsAtItsLimit) {
    TPtyPair pty;
    OpenOn(pty.SlavePath());
    comm.SetTimeouts({0, 0, 0, 0, 100});
    const QByteArray big(1 << 20, 'x');
    int code = 0;
    const auto t0 = Clock::now();
    try {
        comm.Write(big.constData(), uint32_t(big.size()));
    } catch (const ESendThreadError& e) {
        code = e.Code();
    }
    const double ms = MsSince(t0);
    Report("write to a full line ends at its limit", ms);
    EXPECT_EQ(code, ETIMEDOUT);
    EXPECT_GE(ms, 95);
    EXPECT_LT(ms, 2000);
}

// --- Queues ------------------------------------------------------------------

// A pseudo-terminal has no output queue (what the port writes is with the
// peer at once); the output side of a purge shows as the failed pending write.
TEST_F(CommTest, InQueCountAndPurgeEmptyTheInputAndFailAHeldWrite) {
    EXPECT_EQ(comm.InQueCount(), -1);
    TPtyPair pty; // nobody reads the master
    comm.SetFlowControl(fcSoftware);
    OpenOn(pty.SlavePath());
    EXPECT_EQ(comm.InQueCount(), 0);
    // Seven bytes in, then XOFF: the peer holds our output.
    ASSERT_EQ(write(pty.MasterFd(), "abcdefg\x13", 8), 8);
    for (int i = 0; i < 400 && comm.InQueCount() < 7; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(comm.InQueCount(), 7);
    ASSERT_TRUE(OutputHeld(comm.Handle()));

    comm.SetTimeouts({Max, 0, 0, 0, 0}); // the write has no limit
    int code = 0;
    std::thread writer([&] {
        try {
            comm.Write("12345", 5);
        } catch (const ESendThreadError& e) {
            code = e.Code();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // A stop request does not end a transfer that has no stop flag: a short
    // write would otherwise pass for a whole one.
    comm.WakeStop();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(code, 0);
    const auto t0 = Clock::now();
    comm.PurgeComm();
    writer.join();
    Report("purge fails a held write", MsSince(t0));
    EXPECT_EQ(code, ECANCELED);
    EXPECT_EQ(comm.InQueCount(), 0);
    char b[16];
    EXPECT_EQ(comm.Read(b, 16), 0u);
    comm.Close();
    EXPECT_EQ(comm.InQueCount(), -1);
}

// --- Opening and the error texts -----------------------------------------

// The texts of a failed open: test_comm_texts.cpp.

TEST_F(CommTest, ASecondOpenOfADeviceInUseIsRefusedUntilItIsClosed) {
    TPtyPair pty;
    OpenOn(pty.SlavePath());
    TComm second;
    second.SetDeviceName(pty.SlavePath());
    const QString err = ErrorOf([&] { second.Open(); });
    EXPECT_TRUE(err.startsWith(QStringLiteral("Error accessing specified device %1: ")
                                   .arg(pty.SlavePath())))
        << err.toStdString();
    EXPECT_FALSE(err.contains(QLatin1String("-1"))) << "a system code is expected";
    EXPECT_FALSE(second.Enabled());
    comm.Close();
    second.Open(); // released, exclusive flag included
    EXPECT_TRUE(second.Enabled());
}

TEST_F(CommTest, SettingsThatAPortInUseRefuses) {
    TPtyPair pty;
    OpenOn(pty.SlavePath());
    const QString assigned = QStringLiteral("Port already assigned (open) (Error: -1) ");
    EXPECT_EQ(ErrorOf([&] { comm.SetDeviceName("Com1"); }), assigned);
    EXPECT_EQ(comm.DeviceName(), pty.SlavePath());
    EXPECT_EQ(ErrorOf([&] { comm.SetReadBufSize(8192); }), assigned);
    EXPECT_EQ(ErrorOf([&] { comm.SetWriteBufSize(1); }), assigned);
    // The value already set is no change.
    comm.SetDeviceName(pty.SlavePath());
    comm.SetReadBufSize(4096);
    comm.Open(); // open already: nothing happens
    EXPECT_TRUE(comm.Enabled());
    comm.Close();
    comm.Close(); // closing a closed port does nothing
    comm.SetDeviceName("Com1");
    EXPECT_EQ(comm.DeviceName(), "Com1");
}

TEST_F(CommTest, ModemLinesAreANoOpOnAPseudoTerminalAndRefusedWhenClosed) {
    const QString notOpen =
        QStringLiteral("Port not open, unable to complete operation (Error: -1) ");
    EXPECT_EQ(ErrorOf([&] { comm.SetDTR(true); }), notOpen);
    EXPECT_EQ(ErrorOf([&] { comm.SetRTS(false); }), notOpen);
    TPtyPair pty;
    OpenOn(pty.SlavePath());
    for (bool on : {true, false, true}) {
        EXPECT_NO_THROW(comm.SetDTR(on));
        EXPECT_NO_THROW(comm.SetRTS(on));
    }
}

// A peer that answers "U" only after a DTR/RTS pulse (RTS raised, then
// lowered), the way a loader's reset works.
class TPulsePeer : public TSimulator {
public:
    ~TPulsePeer() override { Stop(); }
    std::atomic<int> pulses{0};

protected:
    void OnModemLines(bool dtr, bool rts) override {
        if (rts) rtsHigh_ = true;
        if (dtr && !rts && rtsHigh_) {
            rtsHigh_ = false;
            ++pulses;
            armed_ = true;
        }
    }
    void OnReceive(uint8_t b) override {
        if (b == 'U' && armed_) Send("U");
    }

private:
    bool rtsHigh_ = false, armed_ = false; // peer's thread only
};

TEST_F(CommTest, APeerSeesTheModemLinesThroughTheObserver) {
    TPulsePeer peer;
    peer.Start();
    std::vector<std::pair<bool, bool>> seen;
    comm.SetModemLineObserver([&](bool dtr, bool rts) {
        seen.push_back({dtr, rts});
        peer.SetModemLines(dtr, rts);
    });
    OpenOn(peer.SlavePath());
    comm.SetTimeouts({0, 0, 200, 0, 100});
    char b[3];
    comm.Write("U", 1);
    EXPECT_EQ(comm.Read(b, 3), 0u) << "answered without a pulse";
    comm.SetDTR(true);
    comm.SetRTS(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    comm.SetRTS(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    comm.Write("U", 1);
    EXPECT_EQ(comm.Read(b, 3), 1u) << peer.TranscriptText().toStdString();
    EXPECT_EQ(peer.pulses.load(), 1);
    const std::vector<std::pair<bool, bool>> want{{true, false}, {true, true}, {true, false}};
    EXPECT_EQ(seen, want);
    EXPECT_TRUE(peer.TranscriptText().contains("DTR 1 RTS 1"))
        << peer.TranscriptText().toStdString();
    EXPECT_EQ(peer.Received(), "UU"); // line changes are not bytes
    // fcNone drops both lines.
    comm.SetFlowControl(fcNone);
    EXPECT_EQ(seen.back(), std::make_pair(false, false));
}

TEST_F(CommTest, PortNamesMapToDevicePaths) {
    struct Case {
        QString name, path;
    };
    comm.SetPortPath("Com3", "/dev/ttyUSB0");
    const Case cases[] = {
        {"Com1", "/dev/ttyS0"},
        {"com2", "/dev/ttyS1"},
        {"COM3", "/dev/ttyUSB0"},
        {"Com4", "/dev/ttyS3"},
        {"/dev/pts/7", "/dev/pts/7"},
        {"Com5", ""},
        {"ttyS0", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        comm.SetDeviceName(c.name);
        EXPECT_EQ(comm.DevicePath(), c.path);
    }
    EXPECT_EQ(comm.PortPath("Com3"), "/dev/ttyUSB0");
    EXPECT_EQ(comm.PortPath("Com9"), "");
    // A mapped name opens its device.
    TPtyPair pty;
    comm.SetPortPath("com1", pty.SlavePath());
    comm.SetDeviceName("Com1");
    comm.Open();
    EXPECT_TRUE(comm.Enabled());
    for (const QString& d : TComm::DetectedDevices())
        EXPECT_TRUE(d.startsWith("/dev/tty")) << d.toStdString();
}

// --- Line settings -----------------------------------------------------------

TEST_F(CommTest, LineSettingsApplyAtOnceWhileOpen) {
    TPtyPair pty;
    comm.SetBaudRate(br256000); // closed: stored only
    OpenOn(pty.SlavePath());
    auto speed = [&] {
        int in = 0, out = 0;
        EXPECT_EQ(GetLineSpeed(comm.Handle(), &in, &out), 0);
        return out;
    };
    auto attrs = [&] {
        termios t{};
        EXPECT_EQ(tcgetattr(comm.Handle(), &t), 0);
        return t;
    };
    EXPECT_EQ(speed(), 256000);
    termios t = attrs();
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO)) << "not raw";
    EXPECT_FALSE(t.c_iflag & IXON) << "the tty's XON/XOFF default survived the open";
    comm.SetBaudRate(br57600);
    EXPECT_EQ(speed(), 57600);
    comm.SetStopbits(sb20);
    EXPECT_TRUE(attrs().c_cflag & CSTOPB);

    comm.SetFlowControl(fcSoftware);
    t = attrs();
    EXPECT_TRUE((t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF));
    EXPECT_EQ(t.c_cc[VSTART], 0x11);
    EXPECT_EQ(t.c_cc[VSTOP], 0x13);
    comm.SetFlowControl(fcCTS); // replaces XON/XOFF
    t = attrs();
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));
    comm.SetFlowControl(fcNone);
    t = attrs();
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));

    // A refused setting keeps its value in the port, not on the line.
    EXPECT_EQ(ErrorOf([&] { comm.SetDatabits(da4); }),
              QStringLiteral("Error updating DataControlBlock (Error: %1) ").arg(EINVAL));
    EXPECT_EQ(comm.Databits(), da4);
    EXPECT_EQ(speed(), 57600);
    EXPECT_TRUE(attrs().c_cflag & CSTOPB);
    comm.SetDatabits(da7); // a pseudo-terminal keeps 8 bits; not an error there
    comm.SetParity(paEven);
}

// --- Exact line settings ----------------------------------------------------

// A tty keeps its settings between opens and between programs. This is how
// another program (a terminal, stty, an earlier run) may leave one.
void LeaveOtherSettings(const QString& slave, bool hupcl) {
    const int fd = open(QFile::encodeName(slave).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    t.c_iflag |= IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | IMAXBEL | IUTF8;
    t.c_oflag |= OPOST | ONLCR | OCRNL;
    t.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN | TOSTOP;
    t.c_cflag |= CRTSCTS | CSTOPB;
    t.c_cflag &= ~CLOCAL;
    if (hupcl)
        t.c_cflag |= HUPCL;
    else
        t.c_cflag &= ~HUPCL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;
    t.c_cc[VSTART] = 0x01;
    t.c_cc[VSTOP] = 0x02;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    close(fd);
}

termios AttrsOf(int fd) {
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    return t;
}

// The handshake of each mode, and nothing else of the line's state.
struct FlowCase {
    TFlowControl mode;
    bool crtscts;
    tcflag_t iflag;
};
const FlowCase FlowCases[] = {
    {fcNone, false, 0},    {fcCTS, true, 0},
    {fcDTR, false, 0},     {fcSoftware, false, IXON | IXOFF},
    {fcDefault, false, 0}, {fcKelVora, true, 0},
};

void PrintTo(const FlowCase& c, std::ostream* os) {
    *os << FlowControlNames()[c.mode].toStdString();
}

void ExpectExactly(const termios& t, const FlowCase& c, bool hupcl) {
    SCOPED_TRACE(FlowControlNames()[c.mode].toStdString());
    EXPECT_EQ(bool(t.c_cflag & CRTSCTS), c.crtscts);
    EXPECT_EQ(t.c_iflag, c.iflag) << std::oct << t.c_iflag;
    EXPECT_EQ(t.c_oflag, 0u) << std::oct << t.c_oflag;
    EXPECT_EQ(t.c_lflag, 0u) << std::oct << t.c_lflag;
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ(bool(t.c_cflag & HUPCL), hupcl) << "the user's choice of HUPCL";
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(t.c_cc[VSTART], 0x11);
    EXPECT_EQ(t.c_cc[VSTOP], 0x13);
}

class CommFlowTable : public CommTest,
                      public ::testing::WithParamInterface<std::tuple<FlowCase, bool>> {};

// Opened under a mode on a line that another program left with every
// handshake on and cooked: the mode's handshake only, in raw mode. Then
// every other mode while open: each replaces the one before.
TEST_P(CommFlowTable, AModeSetsTheWholeLineStateWhateverTheDeviceHad) {
    const auto [c, hupcl] = GetParam();
    TPtyPair pty;
    LeaveOtherSettings(pty.SlavePath(), hupcl);
    comm.SetFlowControl(c.mode);
    OpenOn(pty.SlavePath());
    ExpectExactly(AttrsOf(comm.Handle()), c, hupcl);
    for (const FlowCase& next : FlowCases) {
        comm.SetFlowControl(next.mode);
        ExpectExactly(AttrsOf(comm.Handle()), next, hupcl);
    }
    comm.SetFlowControl(c.mode);
    comm.Close();
    // What the next program finds.
    const int fd = open(QFile::encodeName(pty.SlavePath()).constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ExpectExactly(AttrsOf(fd), c, hupcl);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Pty, CommFlowTable,
                         ::testing::Combine(::testing::ValuesIn(FlowCases), ::testing::Bool()),
                         [](const auto& info) {
                             return FlowControlNames()[std::get<0>(info.param).mode].toStdString() +
                                    (std::get<1>(info.param) ? "_hupcl" : "_nohupcl");
                         });

// The families one after another on one device, as the window opens their
// panels (one port, the mode set once it is open, the settings kept between
// panels) and as kelvora-cli runs (a fresh port each time, the mode set
// before the open). Nothing of the AT90S2313's CTS reaches the Dallas
// loader, and nothing of either reaches the Philips loader.
class CommFamilySequence : public ::testing::TestWithParam<bool> {};

TEST_P(CommFamilySequence, NoHandshakeCarriesOverToTheNextFamily) {
    const bool window = GetParam();
    struct Family {
        const char* name;
        TFlowControl mode;
        std::optional<TBaudrate> baud;
        bool crtscts, xonxoff;
    };
    const Family families[] = {
        {"AT90S2313", fcCTS, br57600, true, false},
        {"Dallas", fcSoftware, std::nullopt, false, true},
        {"Philips", fcNone, std::nullopt, false, false},
    };
    TPtyPair pty;
    LeaveOtherSettings(pty.SlavePath(), true);
    TComm kept;
    kept.SetDeviceName(pty.SlavePath());
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        TComm fresh;
        TComm& port = window ? kept : fresh;
        port.SetDeviceName(pty.SlavePath());
        if (window) port.Open();
        port.SetFlowControl(f.mode);
        if (f.baud) port.SetBaudRate(*f.baud);
        if (!window) port.Open();
        ASSERT_TRUE(port.Enabled());
        const termios t = AttrsOf(port.Handle());
        EXPECT_EQ(bool(t.c_cflag & CRTSCTS), f.crtscts);
        EXPECT_EQ((t.c_iflag & (IXON | IXOFF | IXANY)) == (IXON | IXOFF), f.xonxoff);
        EXPECT_EQ(t.c_iflag & ~(IXON | IXOFF), 0u);
        port.Close();
    }
    // As stty would show it after the Philips run.
    const int fd = open(QFile::encodeName(pty.SlavePath()).constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    const termios t = AttrsOf(fd);
    close(fd);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | IXANY));
}

INSTANTIATE_TEST_SUITE_P(Pty, CommFamilySequence, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Window" : "Cli"; });

// --- Exclusive use -----------------------------------------------------------

bool Exclusive(const QString& slave) {
    const int fd = open(QFile::encodeName(slave).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno == EBUSY; // not root: refused while exclusive
    int excl = 0;
    EXPECT_EQ(ioctl(fd, TIOCGEXCL, &excl), 0);
    close(fd);
    return excl != 0;
}

// A pseudo-terminal keeps exclusive mode after its last close, until its
// master closes: the port drops it at its close, and a signal path that
// ends the program without closing drops it through DropExclusiveModes.
TEST_F(CommTest, ExclusiveModeEndsWithTheCloseOrOnRequest) {
    TPtyPair pty;
    OpenOn(pty.SlavePath());
    EXPECT_TRUE(Exclusive(pty.SlavePath()));
    comm.Close();
    EXPECT_FALSE(Exclusive(pty.SlavePath()));

    TPtyPair other;
    TComm second;
    second.SetDeviceName(other.SlavePath());
    OpenOn(pty.SlavePath());
    second.Open();
    ASSERT_TRUE(Exclusive(pty.SlavePath()));
    ASSERT_TRUE(Exclusive(other.SlavePath()));
    TComm::DropExclusiveModes();
    EXPECT_FALSE(Exclusive(pty.SlavePath()));
    EXPECT_FALSE(Exclusive(other.SlavePath()));
    // The advisory lock still keeps a second port of ours out.
    TComm third;
    third.SetDeviceName(pty.SlavePath());
    EXPECT_THROW(third.Open(), ECommError);
    // A closed port is no longer asked.
    second.Close();
    comm.Close();
    TComm::DropExclusiveModes();
}

// The gap floor's range.
TEST(CommGapFloor, AcceptsZeroToTenSecondsOnly) {
    TComm port;
    EXPECT_EQ(port.GapFloorMs(), TComm::DefaultGapFloorMs);
    for (int ms : {0, 1, 250, TComm::MaxGapFloorMs}) {
        port.SetGapFloorMs(ms);
        EXPECT_EQ(port.GapFloorMs(), ms);
    }
    for (int ms : {-1, TComm::MaxGapFloorMs + 1, 60000}) {
        EXPECT_EQ(ErrorOf([&] { port.SetGapFloorMs(ms); }), "Range check error");
        EXPECT_EQ(port.GapFloorMs(), TComm::MaxGapFloorMs);
    }
}

// XON/XOFF works on a pseudo-terminal: the peer's XOFF holds our writer.
TEST_F(CommTest, SoftwareFlowControlHoldsTheWriter) {
    TPtyPair pty;
    comm.SetFlowControl(fcSoftware);
    OpenOn(pty.SlavePath());
    ASSERT_EQ(write(pty.MasterFd(), "\x13", 1), 1);
    ASSERT_TRUE(OutputHeld(comm.Handle()));
    comm.SetTimeouts({Max, 0, 0, 0, 100});
    EXPECT_THROW(comm.Write("abc", 3), ESendThreadError);
    // A stop request ends a held write, limit or not: a loader's XOFF may
    // last seconds. The caller's stop check then ends the operation.
    comm.SetTimeouts({Max, 0, 0, 0, 5000});
    std::atomic<bool> stop{false};
    bool threw = false;
    const auto t0 = Clock::now();
    std::thread writer([&] {
        try {
            comm.Write("abc", 3, &stop);
        } catch (const ESendThreadError&) {
            threw = true;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop = true;
    comm.WakeStop();
    writer.join();
    Report("stop ends a held write with a limit", MsSince(t0));
    EXPECT_FALSE(threw);
    EXPECT_LT(MsSince(t0), 2000);
    ASSERT_EQ(write(pty.MasterFd(), "\x11", 1), 1);
    comm.SetTimeouts({Max, 0, 0, 0, 1000});
    comm.Write("abc", 3);
    char b[8];
    EXPECT_EQ(comm.Read(b, 8), 0u) << "flow-control characters reached the reader";
}

// --- CharTime and SetCharTimeouts ---------------------------------------

TEST(CharTime, OfDataBitsAndSpeed) {
    struct Case {
        TDatabits bits;
        TBaudrate baud;
        int ms;
    };
    const Case cases[] = {
        {da8, br110, 72}, {da8, br300, 26}, {da8, br600, 13}, {da8, br1200, 6},
        {da8, br2400, 3}, {da8, br4800, 1}, {da8, br9600, 1}, {da8, br256000, 1},
        {da7, br110, 63}, {da7, br1200, 5}, {da5, br110, 45}, {da4, br300, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(DataBitsNames()[c.bits].toStdString() + " bits at " +
                     BaudRateNames()[c.baud].toStdString());
        EXPECT_EQ(CharTime(c.bits, c.baud), c.ms);
    }
}

TEST(CharTime, SetCharTimeoutsScalesTheFiveLimits) {
    TComm port;
    auto* worker = new TSendThread(true, &port);
    struct Case {
        TBaudrate baud;
        TCommTimeouts expected;
    };
    const Case cases[] = {
        {br9600, {10, 1, 1, 0, 10}},
        {br1200, {60, 6, 6, 0, 60}},
        {br110, {720, 72, 72, 0, 720}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(BaudRateNames()[c.baud].toStdString());
        port.SetBaudRate(c.baud);
        worker->SetCharTimeouts(10, 1, 1, 0, 10);
        EXPECT_EQ(port.Timeouts(), c.expected);
    }
    // 30,000,000 × 72 is beyond the signed 32-bit range; nothing is set.
    const TCommTimeouts before = port.Timeouts();
    EXPECT_EQ(ErrorOf([&] { worker->SetCharTimeouts(1, 1, 30000000, 0, 0); }), "Integer overflow");
    EXPECT_THROW(worker->SetCharTimeouts(0, 0, 0, 0, 0x80000000u), EIntOverflow);
    EXPECT_EQ(port.Timeouts(), before);
    worker->Resume(); // nothing to do: it releases itself
    EXPECT_TRUE(TSendThread::WaitAll(5000));
}
} // namespace
