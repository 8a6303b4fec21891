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
    // A write may also wait for the driver's full queue to drain: the port
    // wakes a writer only when few characters are left of some 4 KiB (a
    // serial driver, a pseudo-terminal), seconds at 9600 baud.
    static constexpr uint32_t QueueChars = 4096;
    // The limit of one write of L at character time ct (ms).
    static uint32_t LoadWriteLimitMs(uint32_t ct) { return HeldWriteLimitMs + 2 * QueueChars * ct; }

private:
    void Start(bool defaultTimeouts = true);
    void Purge();
    void Write(const QByteArray& text);
    QByteArray ReadAnswer(int count);
    // D for the range; each LF-ended line of the answer goes to onLine,
    // which returns false to end the transfer.
    void Dump(const TDeviceRange& r, const std::function<bool(const QByteArray&)>& onLine);
    void Info(const QString& text);
    void WaitSent();
    // The closing 03h of an L that ends early (stop, error, loader error).
    void AbandonLoad();

    TDeviceHost& host_;
    bool& connected_;
};
