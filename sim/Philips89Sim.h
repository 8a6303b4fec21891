// The simulated Philips 89C51Rx+ ISP loader.
//
// What it does: answers "U" to "U" (its baud-rate detection); echoes every
// record character; answers a good command record with "." CR LF, a bad
// checksum with "X" CR LF and a refused command with "R" CR LF; answers a
// read record with two digits and ".\r\n"; answers the display record, once
// its CR has come, with LF and lines "AAAA=" + up to 16 bytes + CR LF.
// The chip: 64 KiB of NOR flash (erase sets a block to FF, programming only
// clears bits), the signature bytes of its type, three security bits, the
// status byte and the boot vector.
#pragma once

#include "sim/Simulator.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TPhilips89Sim : public TSimulator {
public:
    // type: "89C51RA+", "89C51RB+", "89C51RC+" or "89C51RD+" (device id 2
    // 8F, 8B, 89, 80); throws std::invalid_argument for another.
    explicit TPhilips89Sim(const std::string& type = "89C51RD+");
    ~TPhilips89Sim() override;

    // The chip. Callable from any thread.
    QByteArray Flash() const; // 65536 bytes
    void SetFlash(int addr, const QByteArray& bytes);
    uint8_t SecurityBits() const; // as the loader reports them: bit n = security bit n
    void SetSecurityBits(uint8_t bits);
    uint8_t StatusByte() const;
    void SetStatusByte(uint8_t v);
    uint8_t BootVector() const;
    void SetBootVector(uint8_t v);
    uint8_t Oscillator() const; // the last frequency record's value
    uint8_t DeviceId2() const;

    // Wire emulation on a fixed schedule: character n leaves one character
    // time after character n-1 (or after it was queued, when later), so that
    // late wake-ups of the peer do not add up. What the port sends is taken
    // as arriving at the same speed: nothing answers a character before it
    // has fully come in. 0 switches it off.
    void SetLine(int baud, int bitsPerChar = 10);

    // What came in: every complete record as sent (":" + body + checksum),
    // and the DTR/RTS pulses (rising edges of RTS).
    std::vector<QByteArray> Records() const;
    int Pulses() const;

    // Faults.
    // "U" is answered only from the n-th pulse on (1 = the first).
    void SetAnswerFromPulse(int n);
    // The next n "U" bytes are answered with answer instead of "U".
    void SetWrongHandshakeAnswers(int n, uint8_t answer);
    // Records whose body starts with prefix are answered "R" CR LF, the next
    // times times (-1: always).
    void RefuseRecords(const QByteArray& prefix, int times = -1);
    // The display record is answered with LF and text instead of its lines
    // (empty: the lines again).
    void SetDisplayAnswer(const QByteArray& text);
    // The display's lines start ms after its LF (the loader busy for a while).
    void SetDisplayPauseMs(int ms);
    // A read record with this body is answered with answer.
    void SetQueryAnswer(const QByteArray& body, const QByteArray& answer);
    // Loaders that answer late: each "U" is answered ms after it came; an
    // erase ms after its record (the block erased at once).
    void SetHandshakeDelayMs(int ms);
    void SetEraseDelayMs(int ms);
    // The next n data records are echoed slowly from their data on: ms
    // before each character (the machine busy for a while).
    void SetSlowDataEchoes(int n, int ms);
    // When each data record arrived, in usec of the steady clock.
    std::vector<int64_t> DataRecordTimes() const;
    // The display's last LF leaves ms after the rest: a listing that ends
    // in a later packet.
    void SetDisplayEndDelayMs(int ms);
    // After the echoed CR of the display record the loader sends no LF at
    // once: it follows ms later, before the lines.
    void SetDisplayLfDelayMs(int ms);
    // Erase records are echoed but answered only on ReleaseErase().
    void SetHoldErase(bool on);
    void ReleaseErase();
    int ErasesHeld() const;

protected:
    void OnReceive(uint8_t byte) override;
    void OnModemLines(bool dtr, bool rts) override;

private:
    void Execute(const QByteArray& text); // a complete record; mu_ held
    void Answer(const QByteArray& a);     // mu_ held
    void Out(const QByteArray& bytes);    // to the line, through the schedule
    // The same, no earlier than ms from now; what is sent later waits behind it.
    void OutLater(const QByteArray& bytes, int ms);
    void Pace();                          // the schedule's thread

    struct Paced {
        std::chrono::steady_clock::time_point due;
        char byte;
    };
    std::mutex paceMu_;
    std::condition_variable paceCv_;
    std::deque<Paced> paced_;
    std::chrono::steady_clock::time_point lastDue_{};
    std::chrono::steady_clock::time_point inDue_{}; // the last received character has come in
    void Arrive();                                  // a character from the port
    std::chrono::nanoseconds charTime_{0};
    bool paceStop_ = false;
    std::thread pacer_;

    mutable std::mutex mu_;
    QByteArray flash_;
    uint8_t security_ = 0, status_ = 0xFF, boot_ = 0xFC, osc_ = 0;
    uint8_t manuf_ = 0x15, dev1_ = 0xC2, dev2_ = 0x80;
    bool inRecord_ = false;
    QByteArray record_;
    int displayFrom_ = -1, displayTo_ = -1; // waiting for the display record's CR
    TRecordLog records_; // the newest only
    bool lastRts_ = false;
    int pulses_ = 0;
    int answerFromPulse_ = 0;
    int wrongU_ = 0;
    uint8_t wrongUAnswer_ = 0;
    QByteArray refusePrefix_;
    int refuseTimes_ = 0;
    QByteArray displayAnswer_;
    int displayPauseMs_ = 0;
    int handshakeDelayMs_ = 0, eraseDelayMs_ = 0, lateData_ = 0, lateDataMs_ = 0;
    std::vector<int64_t> dataTimes_;
    int displayEndDelayMs_ = 0, displayLfDelayMs_ = 0;
    std::map<QByteArray, QByteArray> queryAnswers_;
    bool holdErase_ = false;
    int held_ = 0;
};

// For kelvora-sim: a model set up from the command line's options after the
// family name; throws std::invalid_argument for an option it does not know.
std::unique_ptr<TSimulator> NewPhilips89Sim(const std::vector<std::string>& options);
