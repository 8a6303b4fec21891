// The simulated AT90S2313 programmer box with its chip: 1 Ki words of code
// (NOR: programming only clears bits, erase sets them), 128 bytes of EEPROM,
// fuse and lock bits and the signature bytes.
//
// It echoes every command line, answers 03h with its prompt (and stops a
// memory listing), "S1" with CR LF ">", lists code as lines of four digits a
// word and EEPROM as lines of two digits a byte, takes W transfers with
// CR LF "-" after each line and the prompt after the last, and answers
// "R 0 0 2", the fuse and lock writes and "E 01".
#pragma once

#include "sim/Simulator.h"

#include <QByteArray>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TAT90S2313Sim : public TSimulator {
public:
    static constexpr int CodeWords = 1024;
    static constexpr int EEPROMBytes = 128;

    TAT90S2313Sim();
    ~TAT90S2313Sim() override;

    // The chip. Code words are as the chip holds them (high byte = the
    // first two digits on the line).
    std::vector<uint16_t> Code() const;
    std::vector<uint8_t> EEPROM() const;
    // Code memory as an image holds it: low byte first.
    std::vector<uint8_t> CodeBytes() const;
    void SetCodeWord(int addr, uint16_t w);
    void SetEEPROMByte(int addr, uint8_t b);
    void Erase();             // code and EEPROM FFh, lock bits unprogrammed
    uint8_t FuseByte() const; // as written: bit 5 SPIEN, bit 0 FSTRT; 0 = programmed
    uint8_t LockByte() const; // bit 1 lock bit 1, bit 2 lock bit 2
    void SetFuseByte(uint8_t v);
    void SetLockByte(uint8_t v);
    // The first value of the "R 0 0 2" answer: bit 7 lock bit 1, bit 6 lock
    // bit 2, bit 5 SPIEN, bit 0 FSTRT, the rest 1.
    uint8_t ConfigByte() const;
    static constexpr uint8_t Signature[3] = {0x1E, 0x91, 0x01};

    // Counts for the wire floor: CR-ended lines and 03h bytes received.
    int64_t LinesReceived() const { return lines_.load(); }
    int64_t BreaksReceived() const { return breaks_.load(); }

    // A line of baud (10 bits a character) as a UART with a receive FIFO
    // delivers it: the box's bytes cross at the line's pace on an absolute
    // clock and reach the port up to fifo at a time. 0 switches it off. An
    // alternative to the base's SetWire, which paces byte by byte.
    void SetUartWire(int baud, int fifo = 16);

    // Fault options. Data lines count from the call, code and EEPROM alike.
    void SetS1Answer(const QByteArray& answer);   // instead of CR LF ">"
    void RefuseDataLine(int n);                   // the n-th W data line gets an error
    void RefuseCommand(const QByteArray& prefix); // the next line starting so gets an error
    void AlterEcho(const QByteArray& prefix);     // the next such line's echo has a wrong byte
    void SilentAfterDataLines(int n);             // answers nothing after n (>= 1) more data lines
    void DropCodeWord(int addr);                  // listings leave this word out
    void SetGarbageAt(int addr);                  // a code listing shows "G" in this word
    void SetExtraCodeWords(int n);                // the last code line carries n words more
    void SetEEPROMExtraBytes(int n);              // the last EEPROM line carries n bytes more
    void SetConfigAnswer(const QByteArray& answer); // instead of "DE 1E 91 01" CR LF ">"
    // Code listings send their n-th line (from 0) as text, which should end
    // with LF; an empty text leaves the line out.
    void SetCodeLineText(int n, const QByteArray& text);
    // Each listing's second line leaves ms later (the box busy for a while).
    void SetListingPauseMs(int ms);
    // The prompt that answers 03h on the command line leaves ms later
    // (not on a line paced by SetUartWire).
    void SetPromptDelayMs(int ms);
    // The last bytes of every listing that runs to its end leave ms after
    // the rest: its closing ">" alone (bytes 1), or with the end of its last
    // line before it (the CR LF: 3). Through an adapter they come in a later
    // packet, or far later from a busy box.
    void SetListingTail(int ms, int bytes = 1);
    // 03h on the command line finds this many bytes of an earlier code
    // listing, and its closing ">", still on their way (held in an adapter
    // or the host's buffers past a purge); they come before its prompt.
    // The next 03h only.
    void SetBreakBacklog(int bytes);
    void ClearFaults();

protected:
    void OnReceive(uint8_t byte) override;

private:
    enum class Mode { Command, CodeData, EEPROMData };
    void Line(const QByteArray& line); // a line without its CR
    void Command(const QByteArray& line);
    void DataLine(const QByteArray& line);
    QByteArray CodeListing(int from, int to) const;
    QByteArray EEPROMListing(int from, int to) const;
    void Stream(std::vector<QByteArray> lines, const QByteArray& end);
    void Out(const QByteArray& bytes); // the box's output, in order
    void Feed();
    void Refuse();
    uint8_t ConfigLocked() const;

    mutable std::mutex m_;
    std::array<uint16_t, CodeWords> code_;
    std::array<uint8_t, EEPROMBytes> ee_;
    uint8_t fuse_ = 0xFF, lock_ = 0xFF;

    // Peer's thread.
    QByteArray line_;
    Mode mode_ = Mode::Command;
    int next_ = 0, last_ = 0; // addresses of a W transfer
    bool alterThisEcho_ = false;

    // Faults (under m_).
    QByteArray s1Answer_ = QByteArrayLiteral("\r\n>");
    int refuseLine_ = -1, silentAfter_ = -1;
    QByteArray refusePrefix_, alterPrefix_;
    int dropWord_ = -1, garbageWord_ = -1, extraWords_ = 0, extraBytes_ = 0;
    QByteArray configAnswer_;
    int lineIndex_ = -1;
    QByteArray lineText_;
    bool mute_ = false;
    int listingPauseMs_ = 0, listed_ = 0, promptDelayMs_ = 0;
    int tailMs_ = 0, tailBytes_ = 1, backlog_ = 0;

    // A listing goes out line by line, so that 03h can stop it.
    std::thread feeder_;
    std::condition_variable feed_;
    std::deque<QByteArray> listing_;
    QByteArray listingEnd_;
    bool listing_on_ = false, stopListing_ = false, quit_ = false;
    // The box's output not yet handed to the line (under m_).
    QByteArray pending_;
    bool sending_ = false;
    int64_t charNs_ = 0, due_ = 0;
    int fifo_ = 16;

    std::atomic<int64_t> lines_{0}, breaks_{0};
};

// For kelvora-sim: options --s1-answer TEXT, --refuse-line N, --refuse PREFIX,
// --drop-word ADDR, --garbage ADDR, --silent-after-lines N, --code FILE (raw
// bytes, low byte first); throws std::invalid_argument for others.
std::unique_ptr<TSimulator> NewAT90S2313Sim(const std::vector<std::string>& options);
