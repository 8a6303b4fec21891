// The Dallas DS5000FP/DS2250 ROM loader: records, answers and exchange loops, over a TDeviceHost.
//
// The loader is an ASCII command line: 03h and CR bring it to its prompt
// CR LF ">", commands are one letter ended by CR, memory travels as Intel HEX
// records, and it holds the sender with XON/XOFF while it stores records.
// The front end has done its own part of each operation's start before
// calling a work procedure here (the range check, the buttons).
#pragma once

#include "device/DeviceHost.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

// What a memory operation takes from the front end besides the range.
struct TDallasImage {
    TDeviceRange Range;
    uint32_t BegAddr = 0; // the image's base address, for the difference message
    uint8_t Fill = 0xFF;  // the value the image reads beyond its data
};

class TDallasLoader {
public:
    // connected is the front end's "the loader answered" flag; it lives as
    // long as the front end's panel and survives the operation.
    TDallasLoader(TDeviceHost& host, bool& connected);

    // Brings the loader to its prompt; returns the answer to the final 03h
    // (empty unless the loader answered a CR).
    QByteArray Handshake();
    // Handshake only while not connected; "No Answer!" when it fails.
    bool EnsureLoader();

    // The work procedures. Each runs EnsureLoader, the purge and its time
    // limits first, and does nothing more when the loader does not answer.
    // Read and Verify say so when the answer covered less than the range;
    // other failures leave as exceptions for the front end to show.
    void ResetLoaderWork();
    void ReadWork(const TDallasImage& image);
    void VerifyWork(const TDallasImage& image);
    void ProgramWork(const TDallasImage& image);
    // show gets the MCON value read, on the worker (the front end syncs).
    void ReadMconWork(const std::function<void(int mcon)>& show);
    // build gives the MCON value from the front end's controls, or -1 after
    // it has said why it cannot.
    void WriteMconWork(const std::function<int()>& build);
    void LockWork();
    void UnlockWork();

    // The MCON value of a partition item (0..15), a "Max usable address"
    // item (0: 1FFFH, 1: 7FFFH) and the CE2 bank; -1 with the reason in why
    // when an item is not chosen (-1).
    static int BuildMcon(int partition, int maxUs, bool ce2, QString& why);
    // The partition items, "0000H" .. "8000H", in MCON order.
    static const QStringList& PartitionNames();

    // Texts of the exchange.
    static QByteArray DumpCommand(int32_t chipFrom, int32_t chipTo); // "D 0000 7FFF\r"
    static QByteArray WriteMconCommand(int mcon);                    // "W 5C\r"
    static bool HasPrompt(const QByteArray& answer);                 // holds CR LF ">"
    // The MCON value in an R answer: the two characters after the first
    // CR LF. -1: no such characters ("No answer!"); -2: a loader error.
    // Characters that are not hexadecimal throw EConvertError.
    static int MconFromAnswer(const QByteArray& answer);

    // The longest line of a D answer kept: a record of 255 bytes is 523
    // characters; what lies beyond is ignored by the decoders anyway.
    static constexpr int MaxLine = 600;
    // The most bytes read at once: the exchange buffer. The port's own
    // 1024-byte queues cannot be set on Linux (the driver keeps 4 KiB or
    // more), so a larger backlog is read in pieces of this size.
    static constexpr int BufferSize = 1024;
    // The longest a write of L waits while the loader holds the line with
    // XOFF, on top of its characters' time (two character times each): the
    // loader stores a record in milliseconds, so one that never sends XON
    // again is gone.
    static constexpr uint32_t HeldWriteLimitMs = 1000;
    // The most bytes of L under way: written, their echo not yet back. The
    // echo of what is under way then always fits the input queue, so the
    // loader is never held by the program while it holds the program, and
    // few records are still queued when the loader refuses one. It covers
    // the line's round trip through an adapter at 115200 baud several times.
    static constexpr int LoadWindowBytes = 1024;
    // The limit of one write of L at character time ct (ms), and of one wait
    // for the loader's echo or answer during L: the hold, and the records
    // under way crossing the line (two character times each).
    static uint32_t LoadWriteLimitMs(uint32_t ct) {
        return HeldWriteLimitMs + 2 * (LoadWindowBytes + MaxLine) * ct;
    }

private:
    void Start(bool defaultTimeouts = true);
    void Purge();
    void Write(const QByteArray& text);
    uint32_t CharTimeMs() const;
    // The answer to what was just written, up to max bytes, ended by the
    // prompt: read as it comes and over the moment the prompt is there. The
    // limits are the exchange's, in character times: the answer's first
    // byte after the command's own echo (echo bytes) may take the total
    // limit (max x multiplier + constant), each later byte the interval;
    // the serial layer widens both to its floor. toPrompt false: over only
    // when the line has gone quiet (or max bytes came).
    QByteArray ReadAnswer(int max, int echo, uint32_t interval = 10, uint32_t multiplier = 1,
                          uint32_t constant = 1, bool toPrompt = true);
    // D for the range; each LF-ended line of the answer goes to onLine,
    // which returns false when it needs no more (the rest of the listing is
    // still read, up to its prompt).
    void Dump(const TDeviceRange& r, const std::function<bool(const QByteArray&)>& onLine);
    void Info(const QString& text);

    TDeviceHost& host_;
    bool& connected_;
};
