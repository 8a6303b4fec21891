// What a chip's protocol code needs from the front end that runs it: the
// panel on the main window, or a command-line programmer. The protocol code
// (records, answers, the exchange loops) builds on this alone, without
// widgets, so it can be tested without a display and reused.
//
// Everything here is called on the worker's thread.
#pragma once

#include "common/DialogTypes.h"

#include <QString>
#include <cstdint>
#include <functional>

class TSendThread;

// The two images an operation works on.
enum TImageKind { ikCode, ikEEPROM };

// Where an operation's chip addresses meet the image: chip address a is
// image element BufOffset + (a - ChipFrom).
struct TDeviceRange {
    int32_t BufOffset = 0;
    int32_t ChipFrom = 0;
    int32_t ChipTo = 0;
};

class TDeviceHost {
public:
    virtual ~TDeviceHost() = default;

    // The operation's worker: reads, writes, time limits, the stop request.
    // Its Comm is the port.
    virtual TSendThread& Line() = 0;

    // A message box with MessageDlg's contract; returns the TModalResult of
    // the answer. A front end that cannot ask answers from its options.
    virtual int Message(const QString& text, TMsgDlgType kind, TMsgDlgButtons buttons) = 0;

    // Progress of the operation, in chip addresses from ChipFrom.
    virtual void SetProgress(int32_t pos, int32_t max) = 0;
    virtual void AddProgress(int32_t n) = 0;

    // A notice that stays up during a long step (the erase); an empty text
    // takes it down. It must be taken down however the step ends.
    virtual void Notice(const QString& text) = 0;

    // The bytes of an image. The pointer stays valid until SetImageSize; the
    // front end refuses other resizes while the operation runs.
    virtual uint8_t* ImageData(TImageKind kind) = 0;
    virtual int32_t ImageSize(TImageKind kind) = 0;
    // Gives an image a new byte count; new bytes take the image's default value.
    virtual void SetImageSize(TImageKind kind, int32_t count) = 0;

    // Runs fn where the front end's own state lives (the panel: the window's
    // thread). For what the calls above do not cover.
    virtual void Sync(const std::function<void()>& fn) = 0;
};
