// The simulated Dallas DS5000FP/DS2250 ROM loader.
//
// A prompt-driven command line: 03h resets it (banner and prompt CR LF ">"),
// CR gives the prompt; commands are one letter ended by CR and echoed as
// typed. D sends memory as Intel HEX records, L takes records (echoed) up to
// the end record, R and W read and write MCON, Z sets the security lock and
// U clears it, which erases the memory. The memory is 32 KiB of nonvolatile
// RAM: a record overwrites what was there.
//
// The loader is slow: after each record of L it sends XOFF, stores the
// record and then sends XON. The line is paced (TSimulator::SetPacedLine),
// so a port that obeys XOFF is held meanwhile; bytes that arrive while the
// loader is busy beyond what it can hold are lost and counted as overruns.
#pragma once

#include "sim/Simulator.h"

#include <QByteArray>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TDallasSim : public TSimulator {
public:
    static constexpr int MemorySize = 0x8000;
    static constexpr uint8_t Xoff = 0x13, Xon = 0x11;

    TDallasSim();
    ~TDallasSim() override;

    // The chip.
    QByteArray Memory() const;
    void SetMemory(int at, const QByteArray& bytes);
    uint8_t Mcon() const;
    void SetMcon(uint8_t v);
    bool Locked() const;
    void SetLocked(bool on);

    // The loader's pace. After each data record of L it is busy for
    // recordUs plus byteUs per data byte, between its XOFF and its XON
    // (both 0: no flow control at all).
    void SetRecordBusyUs(int64_t recordUs, int64_t byteUs = 0);
    // Bytes it can take in while busy; beyond that they are lost.
    void SetInputCapacity(int bytes);
    int64_t Overruns() const;      // bytes lost so far
    int64_t RecordsLoaded() const; // data records stored so far
    int64_t XoffsSent() const;
    // U: the time the erase takes before the answer.
    void SetEraseMs(int ms);

    // Faults.
    // Deaf until the n-th CR (a loader still finding the baud rate); 0: awake.
    void SetWakeAfterCrs(int n);
    // The n-th data record (1-based) of every L from now is refused with text
    // ("E:" and at least six more characters); 0: none.
    void RefuseRecord(int n, const QByteArray& text = "E:CHKSUM ERROR");
    // After each data record of L, also sends this many bytes of chatter
    // that holds "E" but never "E:".
    void FloodDuringL(int bytes);
    // D answers exactly this after its echo instead of its records and the
    // prompt (empty: the normal answer).
    void SetDumpText(const QByteArray& text);
    // R, Z or U answers exactly this after its echo (empty: the normal answer).
    void SetAnswer(char command, const QByteArray& text);
    // The end of the answer to command (D, R, W, Z or U) leaves ms later
    // than the rest: the prompt CR LF ">" after R, W, Z and U, and after the
    // records of D the last LF with the closing ">". 0: at once.
    void SetPromptDelayMs(char command, int ms);

    // Errors the loader reported during L, in order.
    std::vector<QByteArray> Errors() const;

protected:
    void OnReceive(uint8_t byte) override;

private:
    enum class Mode { Deaf, Command, Load, LoadFailed };
    void Reset();
    void Execute(const QByteArray& line);
    void LoadRecord(const QByteArray& rec);
    void Fail(const QByteArray& text);
    // Sends the answer to command, its end as SetPromptDelayMs says, after
    // delayUs.
    void Answer(char command, const QByteArray& text, int64_t delayUs = 0);
    QByteArray Dump(int from, int to) const;

    mutable std::mutex m_;
    QByteArray memory_;
    uint8_t mcon_ = 0xF8;
    bool locked_ = false;
    int64_t recordBusyUs_ = 1000, byteBusyUs_ = 0;
    int capacity_ = 64;
    int eraseMs_ = 200;
    int wakeAfterCrs_ = 0;
    int refuseAt_ = 0;
    QByteArray refuseText_;
    int flood_ = 0;
    QByteArray dumpText_;
    std::map<char, QByteArray> answers_;
    std::map<char, int> promptDelayMs_;

    // Peer's thread state.
    Mode mode_ = Mode::Command;
    int crsSeen_ = 0;
    QByteArray line_;
    int recordNo_ = 0;
    int64_t busyUntilUs_ = 0;
    int held_ = 0; // bytes taken in while busy
    int64_t overruns_ = 0, records_ = 0, xoffs_ = 0;
    TRecordLog errors_; // the newest only
};

// For kelvora-sim: a model set up from the command line's options after the
// family name; throws std::invalid_argument for an option it does not know.
//   --busy-us N     busy time after each record of L (default 1000)
//   --wake-crs N    deaf until the n-th CR
//   --locked        the security lock is set
//   --mcon XX       the MCON value (hexadecimal)
//   --refuse N [E:TEXT]  refuse the n-th record of every L, with that text
//   --prompt-delay C:MS  the end of command C's answer MS later (D R W Z U)
std::unique_ptr<TSimulator> NewDallasSim(const std::vector<std::string>& options);
