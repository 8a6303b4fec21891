// What the serial layer tells its users: the texts of a failed open on real
// paths, the serial devices it finds (over a fake sysfs and /dev), and the
// trace of an exchange with a peer on a pseudo-terminal.
#include "common/Exceptions.h"
#include "device/Comm.h"
#include "device/SerialDevices.h"
#include "sim/Simulator.h"
#include "tests/support/FakeSerialTree.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// --- Discovery ---------------------------------------------------------------

TEST(SerialDevices, ListsTheTreeWithByIdNamesAndDescriptions) {
    TFakeSerialTree tree;
    tree.AddUsb("ttyUSB0", "1-2", "FTDI", "FT232R USB UART",
                "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0");
    // ttyUSB10 enters the tree before ttyUSB2, yet the list below wants 2, 4, 10. The order goes
    // by the number in the name, not by creation or by plain text, where "10" would sort before
    // "2".
    tree.AddUsb("ttyUSB10", "1-4", "Silicon Labs", "CP2102 USB to UART Bridge Controller");
    // The product string already begins with the maker's name, so the description must show that
    // name once, not twice.
    tree.AddUsb("ttyUSB2", "1-3", "Prolific Technology Inc.",
                "Prolific Technology Inc. USB-Serial Controller");
    tree.AddUsb("ttyACM0", "1-5", "Arduino (www.arduino.cc)", "Arduino Uno",
                "usb-Arduino__www.arduino.cc__0043_7563-if00");
    tree.AddUsb("ttyUSB3", "1-6", "FTDI", "Unplugged", {}, false); // no /dev node
    // With neither string to show, the description falls back to the USB vendor and product
    // numbers, here 0403:6001.
    tree.AddUsb("ttyUSB4", "1-7", QString(), QString());           // no strings at all
    tree.AddBuiltIn("ttyS0", 4, "serial8250");
    tree.AddBuiltIn("ttyS1", 0, "serial8250"); // no UART behind the name
    tree.AddVirtual("tty0");

    // The devices in the order the search must give them: USB adapters, then ACM, then built-in
    // ports. ttyUSB3, ttyS1 and tty0 are in the tree but not here, because a device without a
    // node, without a UART or without hardware behind it is not offered.
    struct Want {
        const char *path, *byId, *description;
    } const want[] = {
        {"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",
         "FTDI FT232R USB UART"},
        {"/dev/ttyUSB2", "", "Prolific Technology Inc. USB-Serial Controller"},
        {"/dev/ttyUSB4", "", "USB device 0403:6001"},
        {"/dev/ttyUSB10", "", "Silicon Labs CP2102 USB to UART Bridge Controller"},
        {"/dev/ttyACM0", "/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_7563-if00",
         "Arduino (www.arduino.cc) Arduino Uno"},
        {"/dev/ttyS0", "", "serial8250"},
    };
    const std::vector<TSerialDevice> got = FindSerialDevices();
    // This has to stop the test on a mismatch: the loop below uses the index of one list in the
    // other.
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(want[i].path);
        EXPECT_EQ(got[i].Path, want[i].path);
        EXPECT_EQ(got[i].ById, want[i].byId);
        EXPECT_EQ(got[i].Description, want[i].description);
    }
    // A by-id link is preferred as the stable name; the second device was added without one, so
    // its plain path has to serve.
    EXPECT_EQ(got[0].StableName(), got[0].ById);
    EXPECT_EQ(got[1].StableName(), "/dev/ttyUSB2");
    EXPECT_EQ(TComm::DetectedDevices(),
              QStringList({"/dev/ttyUSB0", "/dev/ttyUSB2", "/dev/ttyUSB4", "/dev/ttyUSB10",
                           "/dev/ttyACM0", "/dev/ttyS0"}));
}

// --- The texts of a failed open ----------------------------------------------

enum class Arrange { Missing, MissingNoDevices, Folder, RegularFile, HeldByUs, NoPermission,
                     NoName, NotAName, ComNameMissing };

// One way for Open to fail, with the exact text and code of the exception. The code is an errno
// value, or -1 where the path exists but is not a serial device.
struct OpenCase {
    const char* name;
    Arrange arrange;
    int code;
    // %1: the path tried; the devices hint follows where the case names it.
    const char* text;
};

const char* const OneDeviceHint = "Serial devices found: /dev/ttyUSB0 (FTDI FT232R USB UART).";

class OpenFailure : public ::testing::TestWithParam<OpenCase> {
protected:
    void SetUp() override {
        // One adapter is present in all cases but one, so that the hint has something to list; the
        // remaining case checks the hint for an empty tree.
        if (GetParam().arrange != Arrange::MissingNoDevices)
            tree.AddUsb("ttyUSB0", "1-2", "FTDI", "FT232R USB UART");
    }
    QTemporaryDir dir;
    TFakeSerialTree tree;
};

// Root passes every permission check; a thread whose file-system user is
// another one does not (the capabilities that override them go with it).
// Returns the failure of Open on such a thread.
QString OpenWithoutPermission(TComm& port, int* code) {
    // Texts in angle brackets are marks of this test and not failure texts. This one stays if Open
    // throws nothing, and the caller skips the test on any text that starts with "<".
    QString text = QStringLiteral("<opened>");
    // On Linux setfsuid changes the calling thread only, so the switch is made on a thread of its
    // own and the rest of the test keeps its rights. The join comes before the return, because the
    // thread writes to text and code by reference.
    std::thread([&] {
        if (geteuid() == 0) {
            setfsuid(65534);
            // setfsuid reports no error: it returns the previous user, whether or not the change
            // was made. A second call with the same number therefore shows whether the first one
            // took effect.
            if (int(setfsuid(65534)) != 65534) {
                text = QStringLiteral("<setfsuid refused>");
                return;
            }
        }
        try {
            port.Open();
        } catch (const ECommError& e) {
            text = e.Message();
            *code = e.Code();
        }
        // The effective user is not touched by setfsuid, so this condition still gives the same
        // result as at the top of the thread.
        if (geteuid() == 0) setfsuid(0);
    }).join();
    return text;
}

TEST_P(OpenFailure, SaysWhatAndWhy) {
    const OpenCase& c = GetParam();
    // Declared before the two ports and so destroyed after them: the pseudo-terminal outlives
    // whatever has it open.
    std::unique_ptr<TPtyPair> pty;
    TComm holder;
    TComm port;
    // The name is what the port is given and must still report after the failure; the path is what
    // goes into %1 of the expected text. They differ where a port name stands for a path.
    QString path, name;
    switch (c.arrange) {
    case Arrange::Missing:
    case Arrange::MissingNoDevices:
        path = name = dir.filePath("ttyUSB9");
        break;
    case Arrange::Folder:
        path = name = dir.path();
        break;
    case Arrange::RegularFile: {
        path = name = dir.filePath("image.bin");
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        break;
    }
    case Arrange::HeldByUs:
    case Arrange::NoPermission:
        pty = std::make_unique<TPtyPair>();
        path = name = pty->SlavePath();
        // The holder stays open until the test ends, so the second Open meets a port in use. That
        // it is the same process makes no difference: the port still counts as held.
        if (c.arrange == Arrange::HeldByUs) {
            holder.SetDeviceName(path);
            holder.Open();
        } else {
            // An ordinary user owns the slave and is refused only when no permission bits are
            // left. As root the open runs under another file-system user, and 0600 is enough to
            // shut that one out.
            ASSERT_EQ(chmod(QFile::encodeName(path).constData(), geteuid() == 0 ? 0600 : 0), 0);
        }
        break;
    case Arrange::NoName:
        break;
    case Arrange::NotAName:
        name = QStringLiteral("ttyUSB0");
        break;
    case Arrange::ComNameMissing:
        // The name is set in another case than the one registered below, so the lookup must ignore
        // case. The failure names the path behind the port, while DeviceName still returns the
        // name as it was set.
        name = QStringLiteral("com3");
        path = dir.filePath("gone");
        port.SetPortPath("Com3", path);
        break;
    }
    port.SetDeviceName(name);
    QString text;
    int code = 0;
    if (c.arrange == Arrange::NoPermission) {
        text = OpenWithoutPermission(port, &code);
        if (text.startsWith(QLatin1Char('<')))
            GTEST_SKIP() << "no way to be refused here: " << text.toStdString();
    } else {
        try {
            port.Open();
            // An Open that succeeds leaves a text that no case expects, so the comparison below
            // fails and shows what happened.
            text = QStringLiteral("<opened>");
        } catch (const ECommError& e) {
            text = e.Message();
            code = e.Code();
        }
    }
    QString want = QString::fromUtf8(c.text);
    // QString::arg prints a warning when the text has no place marker, and the texts for a missing
    // or unknown name have none.
    if (want.contains(QLatin1String("%1"))) want = want.arg(path);
    EXPECT_EQ(text, want);
    EXPECT_EQ(code, c.code);
    // A failed Open leaves the port closed and its name unchanged, so the user can see what was
    // tried.
    EXPECT_FALSE(port.Enabled());
    EXPECT_EQ(port.DeviceName(), name);
}

// These are macros and not constants because adjacent string literals are joined by the compiler,
// which lets each row below be written as one text.
#define DEVICES "\nSerial devices found: /dev/ttyUSB0 (FTDI FT232R USB UART)."
#define ACCESS "Error accessing specified device "
#define HANDLE "Invalid device handle, access denied "

// The numbers in the texts are Linux errno values: 2 for ENOENT, 13 for EACCES, 16 for EBUSY. The
// last line of a text depends on the cause: a wrong path lists the devices found, while a busy or
// forbidden port gets advice instead. The row names become test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailure,
    ::testing::Values(
        OpenCase{"Missing", Arrange::Missing, ENOENT,
                 ACCESS "%1: No such file or directory (Error: 2) " DEVICES},
        OpenCase{"MissingNoDevices", Arrange::MissingNoDevices, ENOENT,
                 ACCESS "%1: No such file or directory (Error: 2) \n"
                        "No serial device was found; is the adapter plugged in?"},
        OpenCase{"Folder", Arrange::Folder, -1,
                 HANDLE "%1: a folder, not a serial device (Error: -1) " DEVICES},
        OpenCase{"RegularFile", Arrange::RegularFile, -1,
                 HANDLE "%1: a regular file, not a serial device (Error: -1) " DEVICES},
        OpenCase{"HeldByUs", Arrange::HeldByUs, EBUSY,
                 ACCESS "%1: Device or resource busy (Error: 16) \n"
                        "Another program holds the port: close it, then try again."},
        OpenCase{"NoPermission", Arrange::NoPermission, EACCES,
                 ACCESS "%1: Permission denied (Error: 13) \n"
                        "Serial ports belong to the dialout group: add your user to it "
                        "(sudo adduser $USER dialout), then log out and in again."},
        OpenCase{"NoName", Arrange::NoName, ENOENT,
                 ACCESS "(none): no port is chosen (Error: 2) " DEVICES},
        OpenCase{"NotAName", Arrange::NotAName, ENOENT,
                 ACCESS "ttyUSB0: neither a port name (Com1 to Com4) nor a device path "
                        "(Error: 2) " DEVICES},
        OpenCase{"ComNameMissing", Arrange::ComNameMissing, ENOENT,
                 ACCESS "%1: No such file or directory (Error: 2) " DEVICES}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The trace ---------------------------------------------------------------

class TLines final : public TCommTraceSink {
public:
    // One event can give several lines, as a transfer of more than 16 bytes does. The lock covers
    // the list, which Masked reads under the same lock.
    void Trace(TCommTraceEvent&& e) override {
        std::lock_guard<std::mutex> lock(m);
        for (const QString& l : FormatTraceEvent(e))
            lines << l;
    }
    // The lines with their times masked.
    QStringList Masked() {
        std::lock_guard<std::mutex> lock(m);
        QStringList out;
        static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "));
        for (const QString& l : lines) {
            QString t = l;
            // Without this check a line with a malformed time would pass through replace
            // unchanged, and only the long list comparison would hint at it.
            EXPECT_TRUE(time.match(t).hasMatch()) << t.toStdString();
            out << t.replace(time, QStringLiteral("T "));
        }
        return out;
    }
    std::mutex m;
    QStringList lines;
};

TEST(CommTrace, AnExchangeLineByLine) {
    TEchoPeer peer;
    // The echo of the three bytes and this reply of four make the 7 bytes that the first read asks
    // for, traced as a single RX line.
    peer.SetReply(3, "OK\r\n");
    peer.Start();
    auto sink = std::make_shared<TLines>();
    TComm comm;
    comm.SetTraceSink(sink);
    EXPECT_TRUE(comm.Tracing());
    comm.SetGapFloorMs(0);
    comm.SetFlowControl(fcNone);
    comm.SetDeviceName(peer.SlavePath());
    comm.Open();
    comm.SetDTR(true);
    comm.SetRTS(false);
    comm.SetTimeouts({0, 0, 2000, 0, 0});
    comm.Write("AT\r", 3);
    char buf[32];
    ASSERT_EQ(comm.Read(buf, 7), 7u);
    // From here the peer neither echoes nor replies. A read that waits 50 ms in vain is traced as
    // "RX nothing", while the next one, which does not wait at all, leaves no line.
    peer.SetReply(0, {});
    peer.SetEcho(false);
    comm.SetTimeouts({0, 0, 50, 0, 0});
    EXPECT_EQ(comm.Read(buf, 1), 0u);
    comm.SetTimeouts({TComm::MaxDword, 0, 0, 0, 0});
    EXPECT_EQ(comm.Read(buf, 1), 0u); // returns at once: no line
    // Twenty bytes fill one line of 16 and a second of 4. The escape ends after 01 because G is
    // not a hexadecimal digit.
    comm.Write("0123456789ABCDEF\x01GHI", 20);
    comm.PurgeComm();
    comm.Close();

    // A hang-up.
    TPtyPair pair;
    comm.SetDeviceName(pair.SlavePath());
    comm.SetFlowControl(fcDefault);
    comm.Open();
    pair.HangUp();
    comm.SetTimeouts({0, 0, 2000, 0, 0});
    EXPECT_THROW(comm.Read(buf, 1), ESendThreadError);
    comm.Close();

    const QString settings = QStringLiteral(
        "T settings 9600 baud, data bits 8, parity None, stop bits 1, flow control ");
    // With flow control None the open also switches both modem lines off and traces that; with
    // Default it traces the settings and no line state.
    const QStringList want{
        "T open " + peer.SlavePath(),
        settings + "None",
        "T DTR off, RTS off",
        "T DTR on",
        "T RTS off",
        "T TX 41 54 0D                                         AT<CR>",
        "T RX 41 54 0D 4F 4B 0D 0A                             AT<CR>OK<CR><LF>",
        "T RX nothing",
        "T TX 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46  0123456789ABCDEF",
        "T TX 01 47 48 49                                      <01>GHI",
        "T purge",
        "T close",
        "T open " + pair.SlavePath(),
        settings + "Default",
        "T hang-up", // and the port counts as closed: Close has nothing left to close
    };
    EXPECT_EQ(sink->Masked(), want);

    // Without a sink nothing more is made.
    comm.SetTraceSink(nullptr);
    EXPECT_FALSE(comm.Tracing());
    TEchoPeer quiet;
    quiet.Start();
    comm.SetDeviceName(quiet.SlavePath());
    comm.Open();
    comm.Write("x", 1);
    comm.Close();
    // The test still owns the old sink, so its unchanged line count proves that the second
    // exchange was not delivered to it.
    EXPECT_EQ(sink->Masked().size(), want.size());
}

// The sink comes and goes (the pane shown and hidden) while a worker
// transfers and the window's thread sets the modem lines: every line that
// is traced is whole.
TEST(CommTrace, ASinkSwitchedWhileAWorkerTransfers) {
    TEchoPeer peer;
    peer.Start();
    TComm comm;
    comm.SetGapFloorMs(0);
    comm.SetDeviceName(peer.SlavePath());
    comm.Open();
    comm.SetTimeouts({0, 0, 2000, 0, 0});
    auto queue = std::make_shared<TCommTraceQueue>();
    // Written by the worker and checked here only after the join.
    std::atomic<bool> failed{false};
    std::thread worker([&] {
        char echo[3];
        for (int i = 0; i < 300; ++i) {
            comm.Write("AT\r", 3);
            if (comm.Read(echo, 3) != 3) failed = true;
        }
    });
    for (int i = 0; i < 60; ++i) {
        // Even rounds attach the queue and odd ones remove it. DTR goes on when i is a multiple of
        // 4, so round 0 can trace "DTR on" and round 2 "DTR off", while rounds 1 and 3 set the
        // line with no sink attached.
        comm.SetTraceSink(i % 2 ? nullptr : queue);
        comm.SetDTR(i % 4 == 0);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    worker.join();
    comm.SetTraceSink(nullptr);
    comm.Close();
    EXPECT_FALSE(failed);
    // Taken only after the worker has ended and the sink is off, so no event can still arrive.
    const std::vector<TCommTraceEvent> events = queue->Take();
    EXPECT_FALSE(events.empty());
    for (const TCommTraceEvent& e : events) {
        const QStringList lines = FormatTraceEvent(e);
        ASSERT_EQ(lines.size(), 1);
        // Cuts off the time "hh:mm:ss.mmm", which is 12 characters, and the space after it.
        const QString l = lines[0].mid(13);
        EXPECT_TRUE(l == "TX 41 54 0D                                         AT<CR>" ||
                    l == "RX 41 54 0D                                         AT<CR>" ||
                    l == "DTR on" || l == "DTR off")
            << l.toStdString();
    }
}

} // namespace

// A queue nobody reads (the hidden log) keeps the newest events only, by
// count and by bytes; switched back it keeps everything, the newest first
// kept included, and tells how many went.
TEST(TraceQueue, NewestOnlyKeepsTheNewestByCountAndBytes) {
    struct Case {
        const char* name;
        int events, bytesEach;
        size_t kept;
    };
    // At a tenth of the byte bound each, ten events fill it, so the last 10 of 100 stay. A single
    // event larger than the whole bound is kept as well: the newest one is not given up.
    const Case cases[] = {
        {"fewer than the bound", 10, 1, 10},
        {"bound by count", int(TCommTraceQueue::NewestEvents) + 7, 1, TCommTraceQueue::NewestEvents},
        {"bound by bytes", 100, int(TCommTraceQueue::NewestBytes / 10), 10},
        {"one larger than the bound", 1, int(TCommTraceQueue::NewestBytes) + 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCommTraceQueue q;
        q.KeepNewestOnly(true);
        for (int i = 0; i < c.events; ++i) {
            TCommTraceEvent e;
            e.Kind = TCommTraceKind::Sent;
            // The running number stands in for the time, so the check below can tell which events
            // were kept.
            e.TimeNs = i;
            e.Bytes = QByteArray(c.bytesEach, 'x');
            q.Trace(std::move(e));
        }
        // The switch back must not discard what was kept: the late event joins the queue behind
        // it, which gives kept + 1 in all.
        q.KeepNewestOnly(false);
        TCommTraceEvent late;
        late.TimeNs = c.events;
        q.Trace(std::move(late));
        // Starts at 1 so that the 0 expected below can only come from Take itself.
        size_t dropped = 1, forgotten = 0;
        const std::vector<TCommTraceEvent> got = q.Take(&dropped, &forgotten);
        ASSERT_EQ(got.size(), c.kept + 1);
        EXPECT_EQ(forgotten, size_t(c.events) - c.kept);
        EXPECT_EQ(dropped, 0u);
        // For 100 events with 10 kept, the numbers run from 90 to 99 and the late event is 100.
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].TimeNs, int64_t(c.events - c.kept + i));
        // Take empties the queue and also resets the count of forgotten events, so the same loss
        // is not reported twice.
        EXPECT_TRUE(q.Take(&dropped, &forgotten).empty());
        EXPECT_EQ(forgotten, 0u);
    }
}
