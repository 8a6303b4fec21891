// The serial port: settings with their defaults, and the line itself on
// POSIX termios. Transfers run the five time limits in user space and can be
// woken from another thread (Close, Purge, a stop request).
#pragma once

#include "device/CommTrace.h"
#include "device/SendThread.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

// The five time limits in milliseconds, in the order of the system's record.
struct TCommTimeouts {
    uint32_t ReadInterval = 0;
    uint32_t ReadMultiplier = 0;
    uint32_t ReadConstant = 0;
    uint32_t WriteMultiplier = 0;
    uint32_t WriteConstant = 0;
    bool operator==(const TCommTimeouts&) const = default;
};

enum TCommOption { coParityCheck, coDsrSensitivity, coIgnoreXOff, coErrorChar, coNullStrip };

// The line settings a port is given (TComm's own, read together).
struct TCommLineSettings {
    TBaudrate BaudRate = br9600;
    TDatabits Databits = da8;
    TParity Parity = paNone;
    TStopbits Stopbits = sb10;
    TFlowControl FlowControl = fcDefault;
};

// What TComm needs of an open line from the system. The serial device on
// termios is what the program runs; tests can give TComm a line of their
// own (an in-memory one) through SetPortFactory. Calls come from the
// worker's thread, except Wake, which any thread may call.
class TCommPort {
public:
    virtual ~TCommPort() = default;
    // The system's descriptor, -1 for a line that has none.
    virtual int Handle() const = 0;
    // Raw mode and the settings, read back; throws ECommError
    // "Error updating DataControlBlock" and keeps the line's previous
    // settings when it refuses them. opening: the first call after Open.
    virtual void Configure(const TCommLineSettings& s, bool opening) = 0;
    // TIOCM_DTR | TIOCM_RTS as the line has them at open.
    virtual int ModemLines() = 0;
    // Raises (on) or lowers the TIOCM bits; 0 or the system error code.
    virtual int ChangeModemLines(int bits, bool on) = 0;
    virtual int InQueCount() = 0; // -1 on failure
    virtual void Purge() = 0;     // empties both queues
    // read(2) and write(2) of a non-blocking descriptor: > 0 bytes moved,
    // 0 from Read for a hang-up, -1 with errno (EAGAIN: nothing now).
    virtual long Read(void* buf, unsigned long count) = 0;
    virtual long Write(const void* buf, unsigned long count) = 0;
    // Waits until one of events (POLLIN, POLLOUT) is ready, Wake() was
    // called or the monotonic clock reaches until (ns, INT64_MAX: no limit).
    // Returns the line's ready events (POLLHUP and POLLERR included), 0 at
    // the limit or on a bare wake-up; woken is set for a wake-up. Throws
    // ESendThreadError on a system failure.
    virtual short Wait(short events, int64_t until, bool& woken) = 0;
    virtual void Wake() = 0;
};
// Opens the line at path (DevicePath) for Open; throws ECommError with the
// port component's texts.
using TCommPortFactory = std::function<std::unique_ptr<TCommPort>(const QString& path)>;

class TComm {
public:
    TComm();
    ~TComm();
    TComm(const TComm&) = delete;
    TComm& operator=(const TComm&) = delete;

    // Settings. Each setter takes effect on the line at once when open; a
    // setter given the value already set does nothing.
    QString DeviceName() const { return deviceName_; }
    void SetDeviceName(const QString& v); // "Port already assigned (open)" while open
    TBaudrate BaudRate() const { return baudRate_; }
    void SetBaudRate(TBaudrate v);
    TDatabits Databits() const { return databits_; }
    void SetDatabits(TDatabits v);
    TParity Parity() const { return parity_; }
    void SetParity(TParity v);
    TStopbits Stopbits() const { return stopbits_; }
    void SetStopbits(TStopbits v);
    TFlowControl FlowControl() const { return flowControl_; }
    void SetFlowControl(TFlowControl v);
    int ReadBufSize() const { return readBufSize_; }
    void SetReadBufSize(int v);
    int WriteBufSize() const { return writeBufSize_; }
    void SetWriteBufSize(int v);

    // "Com1".."Com4" map to device paths (default /dev/ttyS0..3), kept in the
    // settings file. An absolute DeviceName is used as it stands.
    static QStringList PortNames();
    QString PortPath(const QString& name) const;
    void SetPortPath(const QString& name, const QString& path);
    QString DevicePath() const; // the path DeviceName opens
    // The paths of the serial devices present on this machine (see
    // FindSerialDevices).
    static QStringList DetectedDevices();
    // The path the open line was opened at; empty when closed.
    QString OpenPath() const;

    void Open();          // throws ECommError with the texts of the port component
    void Close();         // closing a closed port does nothing; wakes a pending transfer
    bool Enabled() const; // open
    // The open device has gone away while no transfer ran (an adapter
    // pulled out between operations). Between transfers only.
    bool DeviceGone() const;
    int Handle() const;   // -1 when closed, or when the line has no descriptor
    // The lines Open opens from now on; an empty factory restores the serial
    // device. Set it while closed.
    void SetPortFactory(TCommPortFactory factory);

    void SetDTR(bool on);
    void SetRTS(bool on);
    // Called on the caller's thread with the state of both lines whenever
    // SetDTR, SetRTS or a flow-control mode changes them, also where the line
    // has none: a pseudo-terminal carries neither, so a simulated peer learns
    // of the pulses this way. Set it before the port is used.
    void SetModemLineObserver(std::function<void(bool dtr, bool rts)> observer);
    int InQueCount() const; // -1 when closed
    // Empties both queues and makes a pending transfer fail.
    void PurgeComm();
    // Drops what the output queue still holds (TCOFLUSH); the input and a
    // pending transfer are left alone.
    void PurgeOutput();

    // Transfers, used by the worker's thread only; one at a time.
    // Open() sets {MaxDword, 0, 0, 0, 0}: a read returns at once with what has
    // arrived. {MaxDword, MaxDword, c, ...} returns as soon as any byte came,
    // waiting up to c ms for the first.
    static constexpr uint32_t MaxDword = 0xFFFFFFFFu;
    void SetTimeouts(const TCommTimeouts& t);
    TCommTimeouts Timeouts() const;
    // Reads up to count bytes under the read limits; returns how many came.
    // Fails with ESendThreadError when closed, purged, hung up or on an I/O error.
    uint32_t Read(void* buf, uint32_t count);
    // Writes count bytes under the write limits; a short write fails.
    void Write(const void* buf, uint32_t count);
    // The same, for a caller with a stop flag: a transfer without a total
    // limit still moves what the line takes at once, but does not start
    // waiting once *stop is set, and WakeStop() ends its wait. Without a
    // flag a transfer is never stopped.
    uint32_t Read(void* buf, uint32_t count, const std::atomic<bool>* stop);
    void Write(const void* buf, uint32_t count, const std::atomic<bool>* stop);
    // A stop request: wakes only a transfer without a total limit, which then
    // returns what it has (the caller's stop check ends the operation).
    void WakeStop();

    // The least a read waits for its first byte (the constant part of a
    // total limit, where one is set) and between bytes (the interval, where
    // one is set). A USB-serial adapter hands received bytes over in packets,
    // when 62 have gathered or its latency timer (1-32 ms, often 16) runs
    // out, so a gap of character times is no sign that an answer has ended.
    // 0 keeps the limits exactly as set; a read without limits, or one that
    // returns at once, is never affected. 100 ms covers the longest common
    // latency timer (32 ms) three times over, and a busy machine. At most
    // MaxGapFloorMs: a silent line costs every read that long, and no
    // adapter's timer goes past 255 ms.
    static constexpr int DefaultGapFloorMs = 100;
    static constexpr int MaxGapFloorMs = 10000;
    int GapFloorMs() const { return gapFloorMs_.load(); }
    void SetGapFloorMs(int ms); // "Range check error" outside 0..MaxGapFloorMs

    // The trace of the line: each transfer and line event goes to sink from
    // now on; nullptr stops it. Without a sink a transfer pays one atomic
    // load. Any thread.
    void SetTraceSink(std::shared_ptr<TCommTraceSink> sink);
    bool Tracing() const { return tracing_.load(std::memory_order_relaxed); }

    // Drops exclusive mode (TIOCNXCL) on every serial device open in this
    // process. Async-signal-safe: for a signal path that ends the program
    // without closing the port. A pseudo-terminal keeps the flag after its
    // last close, until its master closes, and other users could not open
    // it again.
    static void DropExclusiveModes() noexcept;

private:
    struct Line;
    class Use;
    void ApplyLine(bool opening = false); // speed, bits, parity, stop bits, flow control
    void CheckClosedForName() const;
    void SetModemLine(int bit, bool on);
    // Throws ECommDisconnected for the line l, which no longer counts as open.
    [[noreturn]] void Disconnect(const std::shared_ptr<Line>& l, int code);
    void NoteModemLines(int raised, int lowered);
    std::shared_ptr<Line> Current() const;
    uint32_t ReadLine(void* buf, uint32_t count, const std::atomic<bool>* stop, uint32_t& got,
                      bool& quiet);
    void WriteLine(const void* buf, uint32_t count, const std::atomic<bool>* stop, uint32_t& done);
    void Trace(TCommTraceKind kind, const QString& text = {}, QByteArray bytes = {}) const;
    void TraceFailure(const char* what, const QByteArray& moved, TCommTraceKind dir, int code) const;

    QString deviceName_ = QStringLiteral("Com2");
    // Read by the worker (CharTime) while the window's thread may set them.
    std::atomic<TBaudrate> baudRate_{br9600};
    std::atomic<TDatabits> databits_{da8};
    std::atomic<int> gapFloorMs_{DefaultGapFloorMs};
    TParity parity_ = paNone;
    TStopbits stopbits_ = sb10;
    TFlowControl flowControl_ = fcDefault;
    int readBufSize_ = 4096;
    int writeBufSize_ = 2048;
    std::map<QString, QString> portPaths_;
    TCommPortFactory portFactory_;
    // The open line. A transfer holds its own reference, so the descriptor
    // is closed only when no transfer uses it any more.
    mutable std::mutex mu_; // guards line_, timeouts_ and the modem-line state
    std::shared_ptr<Line> line_;
    TCommTimeouts timeouts_;
    int modemLines_ = 0; // TIOCM_DTR | TIOCM_RTS as last set; guarded by mu_
    std::function<void(bool, bool)> modemObserver_;
    std::atomic<bool> tracing_{false};
    mutable std::mutex traceMu_; // guards traceSink_
    std::shared_ptr<TCommTraceSink> traceSink_;
};
