// What the fuzz targets share: a reader over the fuzz input, a scripted peer
// on the in-memory line, and a front end (TDeviceHost) whose images are
// checked after every operation.
#pragma once

#include "device/DeviceHost.h"
#include "device/SendThread.h"
#include "tests/support/MemoryLine.h"

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Sleeps and the monotonic clock of the thread that runs an input are
// virtual while a TVirtualTime exists: a sleep moves the clock on at once,
// so the protocol's waits for the wire cost nothing.
class TVirtualTime {
public:
    TVirtualTime();
    ~TVirtualTime();
};

// The fuzz input, taken from the front. Past its end every read gives 0.
class TFuzzInput {
public:
    TFuzzInput(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool Empty() const { return p_ == end_; }
    size_t Left() const { return size_t(end_ - p_); }
    uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
    uint16_t Word() { return uint16_t(Byte() | Byte() << 8); }
    uint32_t Long() { return uint32_t(Word()) | uint32_t(Word()) << 16; }
    QByteArray Bytes(size_t n);

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// The chip's side of the line, played from the input. After each write of
// the program one control byte: its top two bits 0 = no answer, 1 = the
// echo, 2 = the echo and then literal bytes, 3 = literal bytes only; its low
// six bits the number of literal bytes that follow. When the program waits
// and nothing is queued, one control byte: 0 is silence, n > 0 the number of
// literal bytes that follow. Every byte the peer sends is counted.
class TFuzzPeer {
public:
    TFuzzPeer(TFuzzInput& in, TMemoryLine& line);
    ~TFuzzPeer();
    TFuzzPeer(const TFuzzPeer&) = delete;
    TFuzzPeer& operator=(const TFuzzPeer&) = delete;
    int64_t Sent = 0;

private:
    TFuzzInput& in_;
    TMemoryLine& line_;
};

// The one port and worker of the process: a worker is never started (its
// transfers run on the caller's thread) and is never released.
struct TFuzzLine {
    TMemoryLine Memory;
    TComm Comm;
    TSendThread* Worker;
    // The line of the process, emptied for a new input.
    static TFuzzLine& Get();
    static TFuzzLine& Fresh();

private:
    TFuzzLine();
};

// An image of exact size: a write past it is a sanitizer report.
class TFuzzImage {
public:
    void Resize(int32_t count, uint8_t fill = 0xFF);
    uint8_t* Data() { return bytes_.get(); }
    int32_t Size() const { return size_; }
    void Fill(TFuzzInput& in); // bytes from the input, the rest a pattern
    std::vector<uint8_t> Snapshot() const;

private:
    std::unique_ptr<uint8_t[]> bytes_;
    int32_t size_ = 0;
};

class TFuzzHost : public TDeviceHost {
public:
    explicit TFuzzHost(TFuzzInput& in);

    TSendThread& Line() override;
    int Message(const QString& text, TMsgDlgType kind, TMsgDlgButtons buttons) override;
    void SetProgress(int32_t pos, int32_t max) override;
    void AddProgress(int32_t n) override;
    void Notice(const QString& text) override;
    uint8_t* ImageData(TImageKind kind) override;
    int32_t ImageSize(TImageKind kind) override;
    void SetImageSize(TImageKind kind, int32_t count) override;
    void Sync(const std::function<void()>& fn) override;

    TFuzzImage Images[2];
    std::vector<QString> Messages;
    QString NoticeText;
    int SizeChanges = 0;

private:
    TFuzzInput& in_;
};

// A range the front end's check passes, for a chip whose addresses end at
// lastChip; elementKind 2 for word images. Grows the code image to hold it,
// as the panel does. False when the check refuses the fields.
bool PlanRange(TFuzzInput& in, TFuzzHost& host, int32_t lastChip, uint8_t elementKind,
               TDeviceRange& range, int32_t& bufFrom);

// Fails the run (a crash report) with text when ok is false.
void Check(bool ok, const char* text);
// The bytes of an image outside [from, to) are those of before.
void CheckUnchanged(const std::vector<uint8_t>& before, const TFuzzImage& after, int64_t from,
                    int64_t to, const char* what);

// Runs one operation the way a front end does: the failures a front end
// shows as a box are fine; a range or overflow error on a checked range, or
// an exception of another kind, is a fault. Returns true when it ended
// without an exception.
bool RunOperation(const std::function<void()>& op);
