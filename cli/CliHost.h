// The command line's host for the chip protocol code: the port and its
// worker, the two images as byte buffers, boxes as lines on stderr with the
// questions answered from the options, and the progress on stderr.
#pragma once

#include "device/Comm.h"
#include "device/DeviceHost.h"

#include <QString>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

// How a question is answered; Ask asks on the terminal, and where there is
// none takes the safe answer (abort, cancel).
enum class TDifferenceAnswer { Ask, Abort, Ignore };
enum class TRefusalAnswer { Ask, Repeat, Ignore, Cancel };
enum class TProgressStyle { None, Lines, Bar };

struct TCliBox {
    QString Text;
    TMsgDlgType Kind;
};

class TCliHost : public TDeviceHost {
public:
    // err: where boxes, notices and progress go; in: where questions are
    // read from when it is a terminal (nullptr: never asked).
    TCliHost(FILE* err, FILE* in);
    ~TCliHost() override;

    TComm Comm;
    std::vector<uint8_t> Code, EEPROM;
    uint8_t Fill = 0xFF; // what grown bytes hold

    TDifferenceAnswer OnDifference = TDifferenceAnswer::Ask;
    TRefusalAnswer OnRefusal = TRefusalAnswer::Ask;
    // A refused step is sent again at most this often, then cancelled:
    // a chip that always refuses must not keep a script waiting.
    int MaxRepeats = 3;
    TProgressStyle Progress = TProgressStyle::Lines;

    // Every box shown so far, in order.
    std::vector<TCliBox> Boxes;
    // Of those, the ones a repeat that was asked for made good: the failure
    // and its question. A repeat that fails again shows boxes of its own.
    size_t Repeated = 0;

    // Runs work on a worker of its own and returns when it has ended.
    // True when work returned; false when it was aborted (what the user is
    // to know has been said) or failed (its message has been written).
    // timeoutMs > 0: the operation is stopped after that long.
    bool Run(const std::function<void()>& work, int timeoutMs = 0);
    // From any thread: asks the running operation to stop.
    void Stop();
    bool Stopped() const { return stopped_; }
    bool TimedOut() const { return timedOut_; }

    // TDeviceHost.
    TSendThread& Line() override;
    int Message(const QString& text, TMsgDlgType kind, TMsgDlgButtons buttons) override;
    void SetProgress(int32_t pos, int32_t max) override;
    void AddProgress(int32_t n) override;
    void Notice(const QString& text) override;
    uint8_t* ImageData(TImageKind kind) override;
    int32_t ImageSize(TImageKind kind) override;
    void SetImageSize(TImageKind kind, int32_t count) override;
    void Sync(const std::function<void()>& fn) override; // no window: runs fn here

    // Progress 0 of max, shown with the first step (a panel's PrepareRange).
    void PresetProgress(int32_t max) {
        pos_ = 0;
        max_ = max;
        shown_ = -1;
    }

    // A line of text on err, after the progress bar's line is closed.
    void Say(const QString& text);

private:
    std::vector<uint8_t>& Image(TImageKind kind) { return kind == ikEEPROM ? EEPROM : Code; }
    void ShowProgress();
    void EndBar();
    int Ask(const QString& question, const QString& choices);

    FILE* err_;
    FILE* in_;
    std::mutex mu_; // the worker pointer, against Stop from a signal thread
    TSendThread* worker_ = nullptr;
    bool stopped_ = false;
    bool timedOut_ = false;
    int repeats_ = 0;
    size_t settled_ = 0; // boxes before the last question's answer
    int64_t pos_ = 0, max_ = 0;
    int shown_ = -1; // the percentage last shown
    bool barOpen_ = false;
};

// The message of an exception, for the error line.
QString FailureText(std::exception_ptr e);
