// The trace of a serial line: every transfer with its time, direction and
// bytes, and the line's events. TComm writes it to a sink; nothing is made
// while no sink listens.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

enum class TCommTraceKind {
    Open,     // Text: the device path
    Close,
    Settings, // Text: the line settings
    Modem,    // Text: "DTR on", "DTR off, RTS off", ...
    Purge,
    Sent,     // Bytes
    Received, // Bytes; none: the read ended on its limit
    HangUp,
    Failure,  // Text: what failed and why
};

struct TCommTraceEvent {
    int64_t TimeNs = 0; // CLOCK_REALTIME
    TCommTraceKind Kind = TCommTraceKind::Open;
    QByteArray Bytes;
    QString Text;
};

// Called on the thread of the event (the worker's, the window's); must not
// call back into the port.
class TCommTraceSink {
public:
    virtual ~TCommTraceSink() = default;
    virtual void Trace(TCommTraceEvent&& e) = 0;
};

// The lines of an event: "12:34:56.789 TX 3A 30 ...  :0<CR><LF>"; a
// transfer of more than 16 bytes takes a line per 16. The text column is
// PrintableText: a chip's bytes never reach a terminal or a log as they are.
QStringList FormatTraceEvent(const TCommTraceEvent& e);

// Keeps the events for a reader on another thread (the window's, on a
// timer): pushing costs a lock and a move, and never wakes the reader.
class TCommTraceQueue final : public TCommTraceSink {
public:
    // At most this many events wait; beyond it new ones are only counted as
    // dropped, so a reader that falls behind cannot eat memory.
    static constexpr size_t MaxWaiting = 200000;
    void Trace(TCommTraceEvent&& e) override;
    // Everything waiting; dropped gets how many were lost since the last
    // Take, forgotten how many of the oldest went while only the newest were kept.
    std::vector<TCommTraceEvent> Take(size_t* dropped = nullptr, size_t* forgotten = nullptr);

    // With a reader that does not look (a hidden log): only the newest
    // events are kept, at most this many and this many bytes of transfers,
    // so the last operation can still be read afterwards.
    static constexpr size_t NewestEvents = 4000;
    static constexpr size_t NewestBytes = size_t(1) << 20;
    void KeepNewestOnly(bool on);

private:
    std::mutex m_;
    std::deque<TCommTraceEvent> events_;
    size_t dropped_ = 0;
    bool newestOnly_ = false;
    size_t bytes_ = 0; // of the kept events' transfers, while newestOnly_
    size_t forgotten_ = 0;
};

// Writes each event's lines at once to every stream (kelvora-cli's stderr
// and --log file).
class TCommTraceWriter final : public TCommTraceSink {
public:
    explicit TCommTraceWriter(std::vector<FILE*> streams) : streams_(std::move(streams)) {}
    void Trace(TCommTraceEvent&& e) override;

private:
    std::mutex m_;
    std::vector<FILE*> streams_;
};
