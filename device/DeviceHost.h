// What a chip's protocol code needs from the front end that runs it: the
// panel on the main window, or a command-line programmer. The protocol code
// (records, answers, the exchange loops) builds on this alone, without
// widgets, so it can be tested without a display and reused.
//
// Everything here is called on the worker's thread.
#pragma once

#include "common/DialogTypes.h"
#include "common/Exceptions.h"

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

// The range check an operation starts with, for every front end: the chip
// range, the buffer address against the image's first element (begAddr),
// and the bytes the image must then hold. A failure names its field and
// message; a sum that overflows throws EIntOverflow.
enum TRangeField { rfNone, rfChipFrom, rfBufFrom, rfChipTo };
// How long a listing from the chip that still owes data may stay quiet
// before it counts as ended short. A chip, an adapter or a busy machine can
// pause far longer than one read's limit; a pause must not pass for a
// short listing.
constexpr int ListingQuietMs = 1000;

struct TRangePlan {
    TRangeField Field = rfNone;
    QString Text;
    TDeviceRange Range;
    int32_t Bytes = 0;
};
inline TRangePlan PlanDeviceRange(int32_t bufFrom, int32_t begAddr, int32_t chipFrom,
                                  int32_t chipTo, uint8_t elementKind) {
    TRangePlan p;
    if (chipFrom > chipTo) {
        p.Field = rfChipFrom;
        p.Text = QStringLiteral("Lower Addr > Higher Addr");
        return p;
    }
    if (bufFrom < begAddr) {
        p.Field = rfBufFrom;
        p.Text = QStringLiteral("Buffer From < Grid Lower Addr");
        return p;
    }
    int32_t offset = 0, span = 0, size = 0;
    if (__builtin_sub_overflow(bufFrom, begAddr, &offset) ||
        __builtin_sub_overflow(chipTo, chipFrom, &span) || __builtin_add_overflow(span, 1, &span) ||
        __builtin_add_overflow(offset, span, &size) ||
        (elementKind == 2 && __builtin_mul_overflow(size, 2, &size)))
        throw EIntOverflow();
    if (size > 0xFFFFFF) {
        p.Field = rfChipTo;
        p.Text = QStringLiteral("Required data buffer too large!");
        return p;
    }
    p.Range = {offset, chipFrom, chipTo};
    p.Bytes = size;
    return p;
}

// What a memory operation that ended well says, in the window's status line
// and on kelvora-cli's stderr: "Read 2048 bytes 0000–07FF in 0.8 s".
// from and to are chip addresses; bytes counts the image bytes they cover.
enum TOperationKind { okRead, okProgram, okVerify, okBlankCheck };
inline QString OperationDoneText(TOperationKind kind, int64_t bytes, int64_t from, int64_t to,
                                 double seconds) {
    const QString n = QString::number(bytes);
    auto hex = [](int64_t a) {
        return QStringLiteral("%1").arg(qulonglong(a), 4, 16, QLatin1Char('0')).toUpper();
    };
    const QString span = hex(from) + QChar(0x2013) + hex(to);
    const QString took = QString::number(seconds, 'f', 1) + QStringLiteral(" s");
    switch (kind) {
    case okRead:
        return QStringLiteral("Read ") + n + QStringLiteral(" bytes ") + span +
               QStringLiteral(" in ") + took;
    case okProgram:
        return QStringLiteral("Programmed ") + n + QStringLiteral(" bytes ") + span +
               QStringLiteral(" in ") + took;
    case okVerify:
        return QStringLiteral("Verified ") + n + QStringLiteral(" bytes: no difference");
    case okBlankCheck:
        return QStringLiteral("Blank check: ") + n + QStringLiteral(" bytes blank");
    }
    return QString();
}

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
