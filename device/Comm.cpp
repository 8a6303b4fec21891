// The serial port on POSIX termios. Transfers are non-blocking reads and
// writes under poll(), with the five time limits counted on the monotonic
// clock; an eventfd lets Close, PurgeComm and a stop request wake them.
#include "device/Comm.h"

#include "common/Exceptions.h"
#include "common/SysUtils.h"
#include "device/CommSpeed.h"
#include "device/SerialDevices.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {
const QString ErrAccess = QStringLiteral("Error accessing specified device");
const QString ErrHandle = QStringLiteral("Invalid device handle, access denied");
const QString ErrBuffers = QStringLiteral("Error initializing Read/Write Buffers");
const QString ErrLine = QStringLiteral("Error updating DataControlBlock");
const QString ErrAssigned = QStringLiteral("Port already assigned (open)");
const QString ErrNotOpen = QStringLiteral("Port not open, unable to complete operation");
const QString ErrEscape = QStringLiteral("EscapeCommFunction failure");

// What helps with the common failures to open.
const QString HintDialout = QStringLiteral(
    "Serial ports belong to the dialout group: add your user to it "
    "(sudo adduser $USER dialout), then log out and in again.");
const QString HintBusy =
    QStringLiteral("Another program holds the port: close it, then try again.");

[[noreturn]] void AccessFailure(const QString& path, int e) {
    QString hint;
    switch (e) {
    case EACCES:
    case EPERM:
        hint = HintDialout;
        break;
    case EBUSY:
        hint = HintBusy;
        break;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO: // a built-in port's name with no UART behind it
        hint = SerialDevicesHint();
        break;
    default:
        break;
    }
    throw ECommError(ErrAccess, path + QStringLiteral(": ") + SystemErrorText(e), e, hint);
}

[[noreturn]] void NotADevice(const QString& path, mode_t mode) {
    const QString what = S_ISREG(mode)    ? QStringLiteral("a regular file")
                         : S_ISDIR(mode)  ? QStringLiteral("a folder")
                         : S_ISBLK(mode)  ? QStringLiteral("a block device")
                         : S_ISFIFO(mode) ? QStringLiteral("a named pipe")
                         : S_ISSOCK(mode) ? QStringLiteral("a socket")
                                          : QStringLiteral("no character device");
    throw ECommError(ErrHandle, path + QStringLiteral(": ") + what + QStringLiteral(", not a serial device"),
                     -1, SerialDevicesHint());
}

constexpr cc_t XonChar = 0x11;
constexpr cc_t XoffChar = 0x13;

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int ComIndex(const QString& name) {
    const QStringList names = TComm::PortNames();
    for (int i = 0; i < names.size(); ++i)
        if (name.compare(names[i], Qt::CaseInsensitive) == 0) return i;
    return -1;
}

// Unix98 pseudo-terminal slaves (majors 136..143).
bool IsPtySlave(dev_t rdev) {
    return major(rdev) >= 136 && major(rdev) <= 143;
}

// The descriptors that hold exclusive mode, for DropExclusiveModes: fd + 1,
// 0 for a free slot, so that the zeroed array starts empty.
constexpr int ExclusiveSlots = 16;
std::atomic<int> exclusiveFds[ExclusiveSlots];

void NoteExclusive(int fd) {
    for (std::atomic<int>& slot : exclusiveFds) {
        int free = 0;
        if (slot.compare_exchange_strong(free, fd + 1)) return;
    }
}

void ForgetExclusive(int fd) {
    for (std::atomic<int>& slot : exclusiveFds) {
        int mine = fd + 1;
        if (slot.compare_exchange_strong(mine, 0)) return;
    }
}

// A USB-serial driver that offers low latency hands received bytes over at
// once instead of at its latency timer (ftdi_sio sets the timer to 1 ms).
// Returns whether this call switched it on. A driver without it (a
// pseudo-terminal: ENOTTY) or one that refuses is no error.
bool RequestLowLatency(int fd) {
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0 || (ss.flags & ASYNC_LOW_LATENCY)) return false;
    ss.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &ss) == 0;
}

// The driver keeps the flag after the close; leave it as it was found.
void RestoreLatency(int fd) {
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0 || !(ss.flags & ASYNC_LOW_LATENCY)) return;
    ss.flags &= ~ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &ss);
}
} // namespace

void TComm::DropExclusiveModes() noexcept {
    for (std::atomic<int>& slot : exclusiveFds) {
        const int v = slot.load();
        if (v > 0) ioctl(v - 1, TIOCNXCL);
    }
}

namespace {

// The serial device: a character device on termios, woken through an eventfd.
class TSerialPort final : public TCommPort {
public:
    ~TSerialPort() override {
        if (fd >= 0) {
            if (lowLatencySet) RestoreLatency(fd);
            ioctl(fd, TIOCNXCL); // a pseudo-terminal keeps the flag after our close
            ForgetExclusive(fd);
            close(fd); // releases the flock too
        }
        if (evfd >= 0) close(evfd);
    }
    int Handle() const override { return fd; }
    void Configure(const TCommLineSettings& s, bool opening) override;
    int ModemLines() override {
        int modem = 0;
        if (ioctl(fd, TIOCMGET, &modem) != 0) modem = 0; // none on a pseudo-terminal
        return modem;
    }
    int ChangeModemLines(int bits, bool on) override {
        return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? 0 : errno;
    }
    int InQueCount() override {
        int n = 0;
        if (ioctl(fd, FIONREAD, &n) != 0) return -1;
        return n;
    }
    void Purge() override { tcflush(fd, TCIOFLUSH); }
    long Read(void* buf, unsigned long count) override { return ::read(fd, buf, count); }
    long Write(const void* buf, unsigned long count) override { return ::write(fd, buf, count); }
    short Wait(short events, int64_t until, bool& woken) override {
        for (;;) {
            pollfd fds[2] = {{fd, events, 0}, {evfd, POLLIN, 0}};
            timespec ts;
            timespec* pts = nullptr;
            if (until != INT64_MAX) {
                // Past the deadline, still look once: bytes that came while
                // this thread was not running belong to this transfer.
                const int64_t left = std::max<int64_t>(0, until - NowNs());
                ts = {time_t(left / 1000000000), long(left % 1000000000)};
                pts = &ts;
            }
            int n = ppoll(fds, 2, pts, nullptr);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw ESendThreadError(errno);
            }
            if (n == 0) return 0;
            if (fds[1].revents & POLLIN) {
                uint64_t v;
                ssize_t r = read(evfd, &v, sizeof v);
                (void)r;
                woken = true;
            }
            return fds[0].revents;
        }
    }
    void Wake() override {
        uint64_t one = 1;
        ssize_t r = write(evfd, &one, sizeof one);
        (void)r; // a full counter still wakes
    }

    int fd = -1;
    int evfd = -1;
    bool pty = false;
    bool lowLatencySet = false; // switched on by Open, off again at the close
};

std::unique_ptr<TCommPort> OpenSerialDevice(const QString& path) {
    const QByteArray p = QFile::encodeName(path);
    struct stat st;
    if (stat(p.constData(), &st) != 0) AccessFailure(path, errno);
    if (!S_ISCHR(st.st_mode)) NotADevice(path, st.st_mode);
    int fd = open(p.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) AccessFailure(path, errno);
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        close(fd);
        NotADevice(path, st.st_mode);
    }
    // TIOCEXCL keeps out other programs, but not root; the lock keeps out
    // every other user of this program, root included.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // The lock's EWOULDBLOCK is the busy port that TIOCEXCL reports as
        // EBUSY: one text, whoever holds it.
        int e = errno == EWOULDBLOCK ? EBUSY : errno;
        close(fd);
        AccessFailure(path, e);
    }
    auto port = std::make_unique<TSerialPort>();
    port->fd = fd;
    NoteExclusive(fd);
    ioctl(fd, TIOCEXCL);
    port->pty = IsPtySlave(st.st_rdev);
    port->lowLatencySet = RequestLowLatency(fd);
    port->evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (port->evfd < 0) AccessFailure(path, errno); // ~TSerialPort closes fd
    return port;
}

} // namespace

struct TComm::Line {
    std::unique_ptr<TCommPort> port;
    QString path;
    std::atomic<bool> closing{false};
    std::atomic<uint32_t> purges{0};
    std::atomic<uint32_t> stops{0};
    std::mutex m;
    std::condition_variable idle;
    int users = 0; // transfers in progress

    void Wake() { port->Wake(); }
};

// One transfer's hold on the line.
class TComm::Use {
public:
    explicit Use(std::shared_ptr<Line> l) : line(std::move(l)) {
        std::lock_guard<std::mutex> lock(line->m);
        ++line->users;
    }
    ~Use() {
        std::lock_guard<std::mutex> lock(line->m);
        if (--line->users == 0) line->idle.notify_all();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    // Waits for events on the port, a wake-up or the deadline (ns, INT64_MAX
    // for none). Returns the port's revents, or 0 at the deadline or when a
    // stop request ended a stoppable wait (then stopped is set).
    short Wait(short events, int64_t until, bool stoppable, bool& stopped) {
        for (;;) {
            bool woken = false;
            const short revents = line->port->Wait(events, until, woken);
            if (revents == 0 && !woken) return 0; // the deadline
            if (line->closing.load() || line->purges.load() != purges)
                throw ESendThreadError(ECANCELED);
            if (stoppable && line->stops.load() != stops) {
                stopped = true;
                return 0;
            }
            if (revents & POLLNVAL) throw ESendThreadError(EBADF);
            if (revents) return revents;
        }
    }

    std::shared_ptr<Line> line;
    uint32_t purges = 0, stops = 0;
};

TComm::TComm() = default;

TComm::~TComm() {
    Close();
}

namespace {
// What a device that went away leaves a transfer with.
bool IsHangUp(int code) {
    return code == EIO || code == ENXIO || code == ENODEV;
}
} // namespace

void TComm::Disconnect(const std::shared_ptr<Line>& l, int code) {
    // The port counts as closed from here on, so the next Open finds the
    // device again once it is back. The transfer that noticed still holds
    // the line; the descriptor closes with its last reference.
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (line_ == l) line_.reset();
    }
    l->closing = true;
    throw ECommDisconnected(l->path, code);
}

std::shared_ptr<TComm::Line> TComm::Current() const {
    std::lock_guard<std::mutex> lock(mu_);
    return line_;
}

// ---------------------------------------------------------------------------
// Settings

void TComm::CheckClosedForName() const {
    if (Enabled()) throw ECommError(ErrAssigned, -1);
}

void TComm::SetDeviceName(const QString& v) {
    if (v == deviceName_) return;
    CheckClosedForName();
    deviceName_ = v;
}

// A line setting keeps its new value even when the line refuses it; the line
// itself then keeps its previous settings.
void TComm::SetBaudRate(TBaudrate v) {
    if (v == baudRate_) return;
    baudRate_ = v;
    ApplyLine();
}
void TComm::SetDatabits(TDatabits v) {
    if (v == databits_) return;
    databits_ = v;
    ApplyLine();
}
void TComm::SetParity(TParity v) {
    if (v == parity_) return;
    parity_ = v;
    ApplyLine();
}
void TComm::SetStopbits(TStopbits v) {
    if (v == stopbits_) return;
    stopbits_ = v;
    ApplyLine();
}
void TComm::SetFlowControl(TFlowControl v) {
    if (v == flowControl_) return;
    flowControl_ = v;
    ApplyLine();
}
void TComm::SetReadBufSize(int v) {
    if (v == readBufSize_) return;
    CheckClosedForName();
    readBufSize_ = v;
}
void TComm::SetWriteBufSize(int v) {
    if (v == writeBufSize_) return;
    CheckClosedForName();
    writeBufSize_ = v;
}

QStringList TComm::PortNames() {
    return {"Com1", "Com2", "Com3", "Com4"};
}

QString TComm::PortPath(const QString& name) const {
    int i = ComIndex(name);
    if (i < 0) return {};
    auto it = portPaths_.find(PortNames()[i]);
    if (it != portPaths_.end() && !it->second.isEmpty()) return it->second;
    return QStringLiteral("/dev/ttyS%1").arg(i);
}

void TComm::SetPortPath(const QString& name, const QString& path) {
    int i = ComIndex(name);
    if (i >= 0) portPaths_[PortNames()[i]] = path;
}

QString TComm::DevicePath() const {
    if (deviceName_.startsWith(QLatin1Char('/'))) return deviceName_;
    return PortPath(deviceName_);
}

QStringList TComm::DetectedDevices() {
    QStringList out;
    for (const TSerialDevice& d : FindSerialDevices())
        out << d.Path;
    return out;
}

QString TComm::OpenPath() const {
    auto l = Current();
    return l ? l->path : QString();
}

// ---------------------------------------------------------------------------
// Open and close

void TComm::SetPortFactory(TCommPortFactory factory) {
    CheckClosedForName();
    portFactory_ = std::move(factory);
}

void TComm::Open() {
    if (Enabled()) return;
    const QString path = DevicePath();
    if (path.isEmpty())
        throw ECommError(ErrAccess,
                         deviceName_.isEmpty()
                             ? QStringLiteral("(none): no port is chosen")
                             : deviceName_ +
                                   QStringLiteral(": neither a port name (Com1 to Com4) nor a "
                                                  "device path"),
                         ENOENT, SerialDevicesHint());
    auto line = std::make_shared<Line>();
    line->path = path;
    try {
        line->port = portFactory_ ? portFactory_(path) : OpenSerialDevice(path);
    } catch (const ECommError& e) {
        if (Tracing()) Trace(TCommTraceKind::Failure, QStringLiteral("open failed: ") + e.Message().section(QLatin1Char('\n'), 0, 0).trimmed());
        throw;
    }
    if (!line->port) throw ECommError(ErrAccess, ENODEV);
    const int modem = line->port->ModemLines();
    {
        std::lock_guard<std::mutex> lock(mu_);
        line_ = line;
        timeouts_ = {MaxDword, 0, 0, 0, 0};
        modemLines_ = modem & (TIOCM_DTR | TIOCM_RTS);
    }
    if (Tracing()) Trace(TCommTraceKind::Open, path);
    // From here a failure leaves the device open, as the port component does:
    // the next panel finds it open and uses it.
    ApplyLine(true);
    // Linux has no settable queue sizes; only nonsense is refused.
    if (readBufSize_ <= 0 || writeBufSize_ <= 0) throw ECommError(ErrBuffers, EINVAL);
}

void TComm::Close() {
    std::shared_ptr<Line> l;
    {
        std::lock_guard<std::mutex> lock(mu_);
        l.swap(line_);
    }
    if (!l) return;
    if (Tracing()) Trace(TCommTraceKind::Close);
    l->closing = true;
    l->Wake();
    // The woken transfer lets go at once; wait for it so that the device is
    // free for the next Open. The descriptor closes with the last reference.
    std::unique_lock<std::mutex> lock(l->m);
    l->idle.wait_for(lock, std::chrono::seconds(2), [&] { return l->users == 0; });
}

bool TComm::Enabled() const {
    return Current() != nullptr;
}

bool TComm::DeviceGone() const {
    auto l = Current();
    if (!l) return false;
    bool woken = false;
    try {
        // No events asked: poll still reports a hang-up, and returns at once.
        return (l->port->Wait(0, NowNs(), woken) & (POLLHUP | POLLERR)) != 0;
    } catch (const ESendThreadError&) {
        return true;
    }
}

int TComm::Handle() const {
    auto l = Current();
    return l ? l->port->Handle() : -1;
}

// ---------------------------------------------------------------------------
// Line settings

/* How the flow-control modes map onto Linux. Each mode sets the whole
   handshake: what it does not switch on is switched off (CRTSCTS, IXON,
   IXOFF, IXANY). A tty keeps its settings between opens and between
   programs, so a mode that only added would inherit another family's or
   another program's handshake: CRTSCTS left on holds every write on a board
   without CTS wired.
   - fcNone:     no handshake; DTR and RTS lowered.
   - fcCTS:      CRTSCTS: the transmitter waits while CTS is off and the
                 driver raises and lowers RTS as the receive handshake.
   - fcDTR:      Linux has no DSR/DTR handshake: no handshake in termios;
                 DTR is raised and held, so a peer that watches it may send.
   - fcSoftware: IXON|IXOFF (IXANY off: only XON restarts the output). The
                 kernel sends XOFF/XON at thresholds of its own; the
                 1024-byte limits cannot be set.
   - fcDefault:  the driver's own default for a raw line, which on Linux is
                 no handshake at all; unlike fcNone it leaves DTR and RTS as
                 they are (the driver raises both when the device opens).
                 Keeping whatever handshake the line happens to have would
                 keep another program's.
   - fcKelVora:  CRTSCTS for the CTS-held transmitter; the DTR receive
                 handshake has no counterpart, so DTR is raised and held, and
                 the driver drives RTS.
   Every mode runs in binary (raw) mode with XON 11h and XOFF 13h, and all
   five options off: no parity check on input (INPCK), no NUL or
   error-character handling. */
void TComm::ApplyLine(bool opening) {
    auto l = Current();
    if (!l) return;
    const TFlowControl flow = flowControl_;
    const TCommLineSettings settings{baudRate_, databits_, parity_, stopbits_, flow};
    // Read once: a sink set half-way would get an empty settings line.
    const bool tracing = Tracing();
    QString text;
    if (tracing)
        text = BaudRateNames().value(settings.BaudRate) + QStringLiteral(" baud, data bits ") +
               DataBitsNames().value(settings.Databits) + QStringLiteral(", parity ") +
               ParityNames().value(settings.Parity) + QStringLiteral(", stop bits ") +
               StopBitsNames().value(settings.Stopbits) + QStringLiteral(", flow control ") +
               FlowControlNames().value(flow);
    try {
        l->port->Configure(settings, opening);
    } catch (const ECommError& e) {
        if (tracing)
            Trace(TCommTraceKind::Failure,
                  QStringLiteral("settings refused: ") + text + QStringLiteral(": ") +
                      e.Message().trimmed());
        throw;
    }
    if (tracing) Trace(TCommTraceKind::Settings, text);

    // Modem lines of the mode; a pseudo-terminal has none.
    int bits = TIOCM_DTR | TIOCM_RTS;
    if (flow == fcNone) {
        l->port->ChangeModemLines(bits, false);
        NoteModemLines(0, bits);
        if (tracing) Trace(TCommTraceKind::Modem, QStringLiteral("DTR off, RTS off"));
    } else if (flow == fcDTR || flow == fcKelVora) {
        bits = TIOCM_DTR;
        l->port->ChangeModemLines(bits, true);
        NoteModemLines(bits, 0);
        if (tracing) Trace(TCommTraceKind::Modem, QStringLiteral("DTR on"));
    }
}

void TSerialPort::Configure(const TCommLineSettings& s, bool) {
    termios old;
    if (tcgetattr(fd, &old) != 0) throw ECommError(ErrLine, errno);
    int oldIn = 0, oldOut = 0;
    const bool haveOldSpeed = GetLineSpeed(fd, &oldIn, &oldOut) == 0;
    auto restore = [&] {
        tcsetattr(fd, TCSANOW, &old);
        if (haveOldSpeed && oldOut > 0) SetLineSpeed(fd, oldOut);
    };

    const TDatabits databits = s.Databits;
    const TBaudrate baudrate = s.BaudRate;
    if (databits == da4) throw ECommError(ErrLine, EINVAL); // no CS4 on Linux

    // Raw mode in full, whatever the device had: no input, output or local
    // processing at all. Of the control flags only the speed and HUPCL (a
    // choice of the user's, for boards that reset when DTR drops) are kept.
    termios t = old;
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = (t.c_cflag & (CBAUD | CIBAUD | HUPCL)) | CLOCAL | CREAD;
    // VMIN 1 with O_NONBLOCK: a read of nothing is EAGAIN, so a read of 0
    // bytes means the line hung up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_cc[VSTART] = XonChar;
    t.c_cc[VSTOP] = XoffChar;

    static const tcflag_t sizes[] = {CS5, CS5, CS6, CS7, CS8};
    t.c_cflag = (t.c_cflag & ~CSIZE) | sizes[databits];
    t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
    switch (s.Parity) {
    case paNone:
        break;
    case paOdd:
        t.c_cflag |= PARENB | PARODD;
        break;
    case paEven:
        t.c_cflag |= PARENB;
        break;
    case paMark:
        t.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case paSpace:
        t.c_cflag |= PARENB | CMSPAR;
        break;
    }
    // 1.5 stop bits: CSTOPB, which a 16550 sends as 1.5 with 5 data bits.
    if (s.Stopbits == sb10)
        t.c_cflag &= ~CSTOPB;
    else
        t.c_cflag |= CSTOPB;

    // A pseudo-terminal forces 8 data bits and no parity (and glibc reports
    // EINVAL when asked otherwise): ask it only for what it keeps.
    if (pty) t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | PARODD | CMSPAR)) | CS8;

    t.c_cflag &= ~CRTSCTS;
    switch (s.FlowControl) {
    case fcCTS:
    case fcKelVora:
        t.c_cflag |= CRTSCTS;
        break;
    case fcSoftware:
        t.c_iflag |= IXON | IXOFF;
        break;
    case fcNone:
    case fcDTR:
    case fcDefault:
        break;
    }

    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        int e = errno;
        restore();
        throw ECommError(ErrLine, e);
    }
    const int baud = BaudRateValue(baudrate);
    if (int e = SetLineSpeed(fd, baud)) {
        restore();
        throw ECommError(ErrLine, e);
    }

    // Read back what the driver kept.
    termios got;
    int gotIn = 0, gotOut = 0;
    if (tcgetattr(fd, &got) != 0 || GetLineSpeed(fd, &gotIn, &gotOut) != 0) {
        int e = errno;
        restore();
        throw ECommError(ErrLine, e);
    }
    const tcflag_t cmask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    const tcflag_t imask = IXON | IXOFF | IXANY;
    const bool speedOk = std::abs(gotOut - baud) <= baud * 3 / 100; // UART divisor rounding
    if ((got.c_cflag & cmask) != (t.c_cflag & cmask) ||
        (got.c_iflag & imask) != (t.c_iflag & imask) || !speedOk) {
        restore();
        throw ECommError(ErrLine, EINVAL);
    }
}

void TComm::SetModemLine(int bit, bool on) {
    auto l = Current();
    if (!l) throw ECommError(ErrNotOpen, -1);
    if (const int e = l->port->ChangeModemLines(bit, on)) {
        // A pseudo-terminal has no modem lines: a no-op, seen by the observer.
        if (IsHangUp(e)) {
            if (Tracing()) Trace(TCommTraceKind::HangUp);
            Disconnect(l, e);
        }
        if (e != ENOTTY && e != EINVAL) {
            if (Tracing())
                Trace(TCommTraceKind::Failure,
                      QStringLiteral("%1 %2 failed: %3 (Error: %4)")
                          .arg(QLatin1String(bit == TIOCM_DTR ? "DTR" : "RTS"),
                               QLatin1String(on ? "on" : "off"), SystemErrorText(e))
                          .arg(e));
            throw ECommError(ErrEscape, e);
        }
    }
    NoteModemLines(on ? bit : 0, on ? 0 : bit);
    if (Tracing())
        Trace(TCommTraceKind::Modem, QStringLiteral("%1 %2").arg(QLatin1String(bit == TIOCM_DTR ? "DTR" : "RTS"),
                                                  QLatin1String(on ? "on" : "off")));
}

void TComm::NoteModemLines(int raised, int lowered) {
    std::function<void(bool, bool)> observer;
    int lines;
    {
        std::lock_guard<std::mutex> lock(mu_);
        modemLines_ = (modemLines_ | raised) & ~lowered;
        lines = modemLines_;
        observer = modemObserver_;
    }
    if (observer) observer((lines & TIOCM_DTR) != 0, (lines & TIOCM_RTS) != 0);
}

void TComm::SetModemLineObserver(std::function<void(bool dtr, bool rts)> observer) {
    std::lock_guard<std::mutex> lock(mu_);
    modemObserver_ = std::move(observer);
}

void TComm::SetDTR(bool on) {
    SetModemLine(TIOCM_DTR, on);
}
void TComm::SetRTS(bool on) {
    SetModemLine(TIOCM_RTS, on);
}

int TComm::InQueCount() const {
    auto l = Current();
    if (!l) return -1;
    return l->port->InQueCount();
}

void TComm::PurgeComm() {
    auto l = Current();
    if (!l) return;
    if (Tracing()) Trace(TCommTraceKind::Purge);
    l->port->Purge();
    ++l->purges;
    l->Wake();
}

void TComm::PurgeOutput() {
    const int fd = Handle();
    if (fd >= 0) tcflush(fd, TCOFLUSH);
}

void TComm::WakeStop() {
    auto l = Current();
    if (!l) return;
    ++l->stops;
    l->Wake();
}

// ---------------------------------------------------------------------------
// Transfers

void TComm::SetTimeouts(const TCommTimeouts& t) {
    std::lock_guard<std::mutex> lock(mu_);
    timeouts_ = t;
}

void TComm::SetGapFloorMs(int ms) {
    if (ms < 0 || ms > MaxGapFloorMs) throw ERangeError();
    gapFloorMs_ = ms;
}

TCommTimeouts TComm::Timeouts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return timeouts_;
}

uint32_t TComm::Read(void* buf, uint32_t count) {
    return Read(buf, count, nullptr);
}

void TComm::Write(const void* buf, uint32_t count) {
    Write(buf, count, nullptr);
}

void TComm::SetTraceSink(std::shared_ptr<TCommTraceSink> sink) {
    std::lock_guard<std::mutex> lock(traceMu_);
    tracing_ = sink != nullptr;
    traceSink_ = std::move(sink);
}

void TComm::Trace(TCommTraceKind kind, const QString& text, QByteArray bytes) const {
    std::shared_ptr<TCommTraceSink> sink;
    {
        std::lock_guard<std::mutex> lock(traceMu_);
        sink = traceSink_;
    }
    if (!sink) return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    sink->Trace({int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec, kind, std::move(bytes), text});
}

// A failed transfer: what it moved, then why it ended.
void TComm::TraceFailure(const char* what, const QByteArray& moved, TCommTraceKind dir,
                         int code) const {
    if (!moved.isEmpty()) Trace(dir, {}, moved);
    if (code == EIO)
        Trace(TCommTraceKind::HangUp);
    else if (code == ECANCELED)
        Trace(TCommTraceKind::Failure,
              QString::fromLatin1(what) + QStringLiteral(" cancelled: the port was closed or purged"));
    else
        Trace(TCommTraceKind::Failure, QStringLiteral("%1 failed: %2 (Error: %3)")
                                           .arg(QString::fromLatin1(what), SystemErrorText(code))
                                           .arg(code));
}

uint32_t TComm::Read(void* buf, uint32_t count, const std::atomic<bool>* stop) {
    uint32_t got = 0;
    bool quiet = false;
    if (!Tracing()) return ReadLine(buf, count, stop, got, quiet);
    try {
        ReadLine(buf, count, stop, got, quiet);
    } catch (const ESendThreadError& e) {
        TraceFailure("RX", QByteArray(static_cast<const char*>(buf), got),
                     TCommTraceKind::Received, e.Code());
        throw;
    }
    if (got > 0 || !quiet)
        Trace(TCommTraceKind::Received, {}, QByteArray(static_cast<const char*>(buf), got));
    return got;
}

void TComm::Write(const void* buf, uint32_t count, const std::atomic<bool>* stop) {
    uint32_t done = 0;
    if (!Tracing()) return WriteLine(buf, count, stop, done);
    try {
        WriteLine(buf, count, stop, done);
    } catch (const ESendThreadError& e) {
        TraceFailure("TX", QByteArray(static_cast<const char*>(buf), done), TCommTraceKind::Sent,
                     e.Code());
        throw;
    }
    if (done > 0) Trace(TCommTraceKind::Sent, {}, QByteArray(static_cast<const char*>(buf), done));
}

// quiet: a read that returns at once, or of nothing asked; it leaves no
// trace when nothing came.
uint32_t TComm::ReadLine(void* buf, uint32_t count, const std::atomic<bool>* stop, uint32_t& got,
                         bool& quiet) {
    quiet = true;
    std::shared_ptr<Line> l;
    TCommTimeouts to;
    {
        std::lock_guard<std::mutex> lock(mu_);
        l = line_;
        to = timeouts_;
    }
    if (!l) throw ESendThreadError(EBADF);
    Use use(l);
    use.purges = l->purges.load();
    use.stops = l->stops.load();
    if (l->closing.load()) throw ESendThreadError(ECANCELED);
    if (count == 0) return 0;

    const bool immediate =
        to.ReadInterval == MaxDword && to.ReadMultiplier == 0 && to.ReadConstant == 0;
    quiet = immediate;
    const bool anyByte = to.ReadInterval == MaxDword && to.ReadMultiplier == MaxDword &&
                         to.ReadConstant > 0 && to.ReadConstant < MaxDword;
    // The floor widens limits that are set; it never adds one.
    const uint64_t floorMs = immediate ? 0 : uint64_t(gapFloorMs_.load());
    const uint64_t totalMs =
        anyByte ? std::max<uint64_t>(to.ReadConstant, floorMs)
        : (to.ReadMultiplier == 0 && to.ReadConstant == 0)
            ? 0
            : uint64_t(count) * to.ReadMultiplier + std::max<uint64_t>(to.ReadConstant, floorMs);
    const bool hasTotal = totalMs > 0;
    const int64_t intervalNs =
        anyByte || to.ReadInterval == 0
            ? 0
            : int64_t(std::max<uint64_t>(to.ReadInterval, floorMs)) * 1000000;
    // Only a caller with a stop flag can be stopped; it then returns what it
    // has, and its stop check ends the operation.
    const bool stoppable = !hasTotal && stop;

    const int64_t start = NowNs();
    const int64_t deadline =
        hasTotal
            ? start + int64_t(std::min<uint64_t>(totalMs, uint64_t(INT64_MAX / 2000000))) * 1000000
            : INT64_MAX;
    auto* p = static_cast<uint8_t*>(buf);
    int64_t lastByte = 0;
    bool hup = false;
    for (;;) {
        const long r = l->port->Read(p + got, count - got);
        if (r > 0) {
            got += uint32_t(r);
            lastByte = NowNs();
            if (got == count) return got;
            continue;
        }
        if (r == 0) Disconnect(l, EIO); // hung up
        if (errno == EINTR) continue;
        if (IsHangUp(errno)) Disconnect(l, errno);
        if (errno != EAGAIN) throw ESendThreadError(errno);
        if (hup) Disconnect(l, EIO);
        if (immediate || (anyByte && got > 0)) return got;
        // A stop requested before this read began: take what is there, but
        // do not start waiting.
        if (stoppable && stop->load()) return got;
        int64_t until = deadline;
        if (intervalNs > 0 && got > 0) until = std::min(until, lastByte + intervalNs);
        bool stopped = false;
        short ev = use.Wait(POLLIN, until, stoppable, stopped);
        if (ev == 0) return got; // a limit, or a stop request
        hup = (ev & (POLLHUP | POLLERR)) != 0;
    }
}

void TComm::WriteLine(const void* buf, uint32_t count, const std::atomic<bool>* stop,
                      uint32_t& done) {
    std::shared_ptr<Line> l;
    TCommTimeouts to;
    {
        std::lock_guard<std::mutex> lock(mu_);
        l = line_;
        to = timeouts_;
    }
    if (!l) throw ESendThreadError(EBADF);
    Use use(l);
    use.purges = l->purges.load();
    use.stops = l->stops.load();
    if (l->closing.load()) throw ESendThreadError(ECANCELED);
    if (count == 0) return;

    const uint64_t totalMs = uint64_t(count) * to.WriteMultiplier + to.WriteConstant;
    const bool hasTotal = totalMs > 0;
    // A write waits only while the line is held or its queue is full, which
    // may last seconds on a slow line: a stop request ends it, limit or not.
    const bool stoppable = stop != nullptr;
    const int64_t deadline =
        hasTotal ? NowNs() +
                       int64_t(std::min<uint64_t>(totalMs, uint64_t(INT64_MAX / 2000000))) * 1000000
                 : INT64_MAX;
    auto* p = static_cast<const uint8_t*>(buf);
    bool hup = false;
    for (;;) {
        const long w = l->port->Write(p + done, count - done);
        if (w > 0) {
            done += uint32_t(w);
            if (done == count) return;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && IsHangUp(errno)) Disconnect(l, errno);
        if (w < 0 && errno != EAGAIN) throw ESendThreadError(errno);
        if (hup) Disconnect(l, EIO);
        // Stopped: what the line takes at once still goes out (a clean-up
        // byte after a stop request), but the write no longer waits; the
        // caller's stop check ends the operation.
        if (stoppable && stop->load()) return;
        bool stopped = false;
        short ev = use.Wait(POLLOUT, deadline, stoppable, stopped);
        if (stopped) return;
        if (ev == 0) throw ESendThreadError(ETIMEDOUT); // a short write
        hup = (ev & (POLLHUP | POLLERR)) != 0;
    }
}
