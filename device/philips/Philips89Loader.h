// The Philips 89C51Rx+ ISP loader: records, answers and exchange loops, over a TDeviceHost.
//
// The loader takes records of the Intel HEX form (":" + body + checksum),
// echoes every character and answers a command with "." CR LF. A DTR/RTS
// pulse and "U" bytes let it find the baud rate.
#pragma once

#include "device/DeviceHost.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

// What an operation takes from the panel's fields, copied on the window's thread.
struct TPhilipsInputs {
    QString OscFreq;                               // whole MHz in hexadecimal, as typed
    QString StatusByte;                            // as typed
    QString BootVector;                            // as typed
    std::array<bool, 3> Bits{false, false, false}; // security bits 1..3 to program
};

// The bytes a "Miscellaneous read" returns.
struct TPhilipsMiscInfo {
    uint8_t ManufId = 0;
    uint8_t DevId1 = 0;
    uint8_t DevId2 = 0;
    uint8_t SecurityBits = 0; // bit 0 = security bit 1
    uint8_t StatusByte = 0;
    uint8_t BootVector = 0;
};

// One erase block of the flash.
struct TPhilipsBlock {
    int Number;
    int32_t First, Last;
    uint8_t Code; // the high byte of First
};

// A line of the display answer: "AAAA=" + data + CR LF.
struct TDisplayLine {
    int32_t Address = 0;
    QByteArray Data;
};

// One chip type of the "Select device" list.
struct TPhilipsChip {
    const char* Name;
    int32_t LastAddress;
    uint8_t DevId2;
};

// A field that failed the input check, with its message.
enum TPhilipsField { pfDevice, pfOscFreq, pfStatusByte, pfBootVector };
struct TPhilipsInputError {
    TPhilipsField Field;
    QString Text;
};

class TPhilips89Loader {
public:
    // connected is the front end's flag; each Handshake sets it.
    TPhilips89Loader(TDeviceHost& host, bool& connected);

    // The chip types, in list order.
    static const std::array<TPhilipsChip, 4>& Chips();
    // The security bits 1..3 each level (0 = L1 .. 3 = L4) programs.
    static std::array<bool, 3> LevelBits(int level);
    // The level the security bits read (bit 0 = bit 1) show; -1: none.
    static int LevelOfBits(uint8_t bits);
    // The input check of the operations, every failure in the fields'
    // order: chip is the selected type's index (-1: none).
    static std::vector<TPhilipsInputError> CheckInputs(int chip, const TPhilipsInputs& in);

    static constexpr int FullLineLength = 39; // 16 bytes
    static constexpr int MaxRecordText = 1024;

    // How long the erase waits for the loader's echo and answer; 0 (the
    // panel's way) waits until they come or the user stops it. A front end
    // with no user at hand sets a limit.
    void SetEraseLimitMs(uint32_t ms) { eraseLimitMs_ = ms; }
    uint32_t EraseLimitMs() const { return eraseLimitMs_; }

    // Two upper-case digits: the two's complement of the sum of the body's
    // complete hexadecimal pairs. A pair that is not hexadecimal is an
    // EConvertError.
    static QString RecordChecksum(const QString& body);
    // ":" + body + checksum.
    static QByteArray RecordText(const QString& body);
    // The block holding addr (0..FFFF).
    static TPhilipsBlock BlockOf(int32_t addr);
    // A received line (with its line end) when it is a data line; throws for
    // a data line that does not parse (not hexadecimal).
    static std::optional<TDisplayLine> ParseDisplayLine(const QByteArray& line);

    // The exchange. All on the worker's thread.
    bool SendRecord(const QString& body, const QByteArray& expected = QByteArrayLiteral(".\r\n"));
    int QueryByte(const QString& body);
    // Wakes the loader; returns (and sets) Connected. A transfer error is
    // shown and counts as no answer; a stop request passes on.
    bool Handshake();
    // Handshake, and "No Answer!" when the loader is silent.
    bool EnsureLoader();
    // EnsureLoader, then the port purged and the default limits: the start
    // of every operation but "Reset loader".
    bool Start();
    void ResetLoaderWork();

    // The operations after their start; range as the front end checked it.
    void ReadMemory(const TDeviceRange& range);
    // bufFrom: the buffer address of the image byte at range.BufOffset.
    void VerifyMemory(const TDeviceRange& range, int64_t bufFrom);
    void BlankCheckMemory(const TDeviceRange& range);
    void ProgramMemory(const TDeviceRange& range, const TPhilipsInputs& in);
    TPhilipsMiscInfo MiscRead();
    void ProgramStatus(const TPhilipsInputs& in);
    void SetSecurity(const TPhilipsInputs& in);

    void PurgePort();
    void SetDefaultTimeouts();

private:
    enum class TDisplayUse { Read, Verify, BlankCheck };
    void Display(const TDeviceRange& range, TDisplayUse use, int64_t bufFrom);
    // One record: write, then (after settleUs) read its echo and the answer.
    bool Exchange(const QByteArray& text, const QByteArray& expected, int64_t settleUs);
    void SendOscillator(const QString& osc);
    // Sends until the loader takes it, or the user ignores (false) or cancels.
    void RepeatableStep(const QString& body, const QString& question);
    // ReadBytes, the phase's total limit stretched by the characters' wire time.
    void ReadChars(int32_t count, void* buf, uint32_t& got);
    // Takes the answers to "U"s sent before the answered one as they come,
    // up to until, and drops them.
    void DropLateAnswers(int outstanding, std::chrono::steady_clock::time_point until);
    void Pause(int ms);
    // Up to count characters under the phase's limits (see ReadChars).
    QByteArray ReadText(int32_t count);
    // Reads the echo of text; a wrong one is shown in the "Request:" box.
    bool TakeEcho(const QByteArray& text);
    uint8_t* ImageAt(const TDeviceRange& range, int32_t addr);

    TDeviceHost& host_;
    bool& connected_;
    uint32_t eraseLimitMs_ = 0;
};

// Progress in batches: a box per record would cost the window more than the
// wire time of a record. Flushes at most twice a second.
class TProgressBatch {
public:
    explicit TProgressBatch(TDeviceHost& host) : host_(host) {}
    void Add(int32_t n);
    void Flush();

private:
    TDeviceHost& host_;
    int32_t pending_ = 0;
    int64_t lastNs_ = 0;
};
