// The AT90S2313 programmer box: command lines, answers and the exchange
// loops of every operation, over a TDeviceHost. No widgets: the panel and a
// command-line front end run the same code.
//
// The box echoes every command line, answers in text lines ended by CR LF,
// prompts with ">" and asks for the next data line of a W transfer with
// CR LF "-". Memory travels as data lines "AAAA=" + hex digits + CR LF: four
// digits a code word (high byte first), two an EEPROM byte.
#pragma once

#include "device/DeviceHost.h"

#include <QByteArray>
#include <array>
#include <cstdint>
#include <functional>

// What Program writes.
struct TAT90S2313ProgramInputs {
    bool Code = true;
    bool EEPROM = true;
    bool Fuse = true;
    bool Lock = true;
    uint8_t FuseByte = 0xFF; // bit 5 SPIEN, bit 0 FSTRT; 0 = programmed
    uint8_t LockByte = 0xFF; // bit 1 lock bit 1, bit 2 lock bit 2
};

// The lock and fuse bits as the panel's boxes show them: true = programmed.
struct TAT90S2313Config {
    bool Bit1 = false, Bit2 = false; // lock bits
    bool SPIEN = false, FSTRT = false;
    // From the first value of the "R 0 0 2" answer.
    static TAT90S2313Config FromConfigByte(uint8_t config);
    // The bytes Program writes: 0 = programmed.
    uint8_t LockByte() const;
    uint8_t FuseByte() const;
};

// The steps of Program at which the front end is asked for its choice: the
// panel answers from its boxes as each step begins, not once at the start.
enum TAT90S2313Step { psCode, psEEPROM, psConfig, psFuse, psLock };
// Runs through the host's Sync and fills the part of the inputs the step
// needs: Code, EEPROM, FuseByte and LockByte (psConfig), Fuse, Lock.
using TAT90S2313Choose = std::function<void(TAT90S2313Step, TAT90S2313ProgramInputs&)>;

class TAT90S2313Programmer {
public:
    static constexpr int32_t CodeWords = 1024;
    static constexpr int32_t EEPROMBytes = 128;
    static constexpr int IoBufferSize = 1024;
    static constexpr int BlockSize = 100; // a data transfer goes on while reads fill it

    // connected: the front end's flag the handshake sets; nullptr keeps one here.
    explicit TAT90S2313Programmer(TDeviceHost& host, bool* connected = nullptr);

    // Sends one line and compares its echo, then, when expected is not empty,
    // the answer. Each mismatch has its box; false when either failed.
    bool SendCommand(const QByteArray& text, const QByteArray& expected);
    // 03h, the prompt, "S1"; sets Connected. Shows "Device disabled!" and a
    // line error itself, never "No Answer!".
    void Handshake();
    // Handshake, and "No Answer!" when the box is not ready.
    bool EnsureProgrammer();
    // The user stopped a comparison: the box stops sending and its rest is dropped.
    void AbortComparison();

    // The operations, once the handshake found the box ready. The range is
    // the front end's checked one (ChipTo >= ChipFrom); the code image holds
    // at least 2 * (BufOffset + words) bytes. Stores never leave the range
    // or the images. A failure shows its box and ends with EAbort.
    void ReadWork(const TDeviceRange& range); // ConfigRead tells whether ShowConfig is due
    void ProgramWork(const TDeviceRange& range, const TAT90S2313ProgramInputs& in);
    void ProgramWork(const TDeviceRange& range, const TAT90S2313Choose& choose);
    void VerifyWork(const TDeviceRange& range);
    // Whether Verify compares the EEPROM too (a front end without an EEPROM
    // image to compare with leaves it out).
    bool VerifyEEPROM = true;
    void BlankCheckWork(const TDeviceRange& range);
    void EraseWork();

    // Time limits in character times.
    void SetDefaultTimeouts();
    void SetProgramTimeouts();
    void SetEraseTimeouts();

    bool Connected() const { return *connected_; }

    // State of the last exchange.
    std::array<uint8_t, IoBufferSize> IoBuffer{};
    QByteArray LastCommand;
    int32_t LastCommandLength = 0;
    uint32_t BytesRead = 0;
    int64_t CurAddr = 0; // running byte index into the image of the transfer

    // Filled by ReadWork's last step.
    bool ConfigRead = false;
    uint8_t ConfigByte = 0, ManufId = 0, DevId1 = 0, DevId2 = 0;

private:
    struct TLine {
        const QByteArray& text; // what was kept of it (see MaxKeptLine)
        int64_t length;         // characters received, CR LF included
        int64_t Digits() const { return length - 7; }
        bool Has(int64_t from, int count) const { return from + count <= text.size(); }
    };
    template <class OnLine> bool ReadDataLines(int64_t digits, OnLine onLine);
    void CodeTransfer(const TDeviceRange& range);
    void EEPROMTransfer();
    void CompareWork(const TDeviceRange& range, bool blank);
    void GrowEEPROM();
    void PurgePort();
    // One read of up to max bytes that returns as soon as some have come,
    // after waiting up to waitMs for them; 0 when none came.
    uint32_t ReadPiece(uint8_t* buf, int32_t max, uint32_t waitMs);
    // Up to max bytes, read until the last is the prompt ">", under the
    // limits set for one read of a block; fewer when the line fell silent.
    uint32_t ReadPrompt(uint8_t* buf, int32_t max);
    // The answer to the handshake's 03h, read into buf (IoBufferSize bytes)
    // up to the prompt and the quiet after it; the last read's count, or 0
    // when no prompt came.
    uint32_t AwaitPrompt(uint8_t* buf);
    // Bytes the handshake reads before it gives up on a talking line: many
    // whole listings of the code memory.
    static constexpr uint32_t MaxHandshakeBytes = 64 * 1024;
    [[noreturn]] void Fail(const QString& text);

    TDeviceHost& host_;
    bool ownConnected_ = false;
    bool* connected_;
    // The text collected since the last LF; it carries over from the code
    // transfer into the EEPROM transfer.
    QByteArray collected_;
    int64_t collectedLength_ = 0;
};
