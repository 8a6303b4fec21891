// The base of every chip panel: the shared buttons, range fields and progress
// bar, the range check, and the operation template the chip panels follow.
//
// An operation is three pieces:
//  - the launcher, on the window's thread: an optional input check, then
//    StartWorker(work), which ignores the click while an operation runs;
//  - the work procedure, on the worker: usually RangeWork(handshake, exchange),
//    which reaches the window only through Sync and reads only the panel's
//    fields (PrepareRange fills them on the window's thread);
//  - the completion procedure OperationDone, on the window's thread.
#pragma once

#include "device/DeviceHost.h"
#include "image/ImageDocument.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>

class QFrame;
class QPainter;
class QLabel;
class QProgressBar;
class QToolButton;
class TComboDigEdit;
class TComm;
class THexGrid;
class TSendThread;
class TfrmMessage;
class TImageDocument;
class TDeviceWindow;

class TfrmDevice : public QWidget, public TDeviceHost {
    Q_OBJECT
public:
    // Opens the main window's port when closed (throws the port's error; no
    // panel then exists) and moves pnDevice onto the main window.
    explicit TfrmDevice(TDeviceWindow* owner);
    ~TfrmDevice() override;

    // Controls. pnDevice lives on the main window's "Device" page.
    QPointer<QWidget> pnDevice;
    QFrame* Panel1 = nullptr;
    QLabel* Label16 = nullptr;
    QWidget* Panel8 = nullptr;
    TComboDigEdit* edBufFrom = nullptr;
    TComboDigEdit* edChipFrom = nullptr;
    TComboDigEdit* edChipTo = nullptr;
    QWidget* Panel3 = nullptr;
    QToolButton* sbRead = nullptr;
    QToolButton* sbProgr = nullptr;
    QToolButton* sbVerify = nullptr;
    QToolButton* sbBlankCheck = nullptr;
    QToolButton* sbStop = nullptr;
    QProgressBar* ProgressBar = nullptr;
    // Says why the range fields do not follow the image (hidden otherwise).
    QLabel* lbPlacement = nullptr;

    // Fields.
    TSendThread* Worker = nullptr;
    int32_t ProgressPos = 0;
    int32_t ProgressMax = 0;
    TDeviceWindow* MainWindow = nullptr;
    THexGrid* Grid = nullptr;
    THexGrid* EEGrid = nullptr;
    TComm* Comm = nullptr;
    bool Connected = false;
    int32_t BufOffset = 0;
    int32_t CurAddr = 0;
    int32_t ChipFrom = 0;
    int32_t ChipTo = 0;
    uint8_t ElementKind = 1;

    virtual void ReadDevice() = 0;
    virtual void ProgramDevice() = 0;
    virtual void VerifyDevice() = 0;
    virtual void BlankCheckDevice() = 0;
    virtual void StopProcess();

    void sbReadClick() { ReadDevice(); }
    void sbProgrClick() { ProgramDevice(); }
    void sbVerifyClick() { VerifyDevice(); }
    void sbBlankCheckClick() { BlankCheckDevice(); }
    void sbStopClick() { StopProcess(); }

    // Window's thread.
    void PrepareRange();
    void ShowProgress();
    void RefreshGrids();
    void EnableButtons();
    void DisableButtons();
    void NewWorker(); // silent abort while a worker exists
    void CloseDevice();
    // The code image meets the chip at its own addresses, as kelvora-cli
    // places a file: Buffer from and Chip from := BegAddr, Chip to := its
    // last whole element, within the chip's last address (edChipTo's
    // limit). An image that begins past the chip is said so on the panel,
    // and the range operations refuse to run until the user sets a field.
    void PlaceImage();
    // Creation: the code image becomes count bytes of elements of width ds,
    // in one step. It keeps its first byte's address: a base in bytes halves
    // for words (an odd one gets an FF before the data, as kelvora-cli
    // places it), a base in words doubles for bytes.
    void SizeCodeImage(int32_t count, TDataSize ds);

    // Worker's thread.
    void SetDefaultTimeouts();
    void PurgePort();

    // Launcher steps: NewWorker, the work procedure, OperationDone, Resume.
    void StartWorker(std::function<void()> work);
    // Runs fn on the window's thread through the worker; once the panel is
    // closed nothing runs there and the operation ends silently.
    void Sync(const std::function<void()>& fn) override;
    // The work procedure of a range operation: PrepareRange (when usesRange),
    // DisableButtons, the handshake ("No Answer!" when it returns false),
    // PurgePort, SetDefaultTimeouts, the exchange, RefreshGrids however it
    // ended; an error is shown in an error box and ends the work silently.
    void RangeWork(const std::function<bool()>& handshake, const std::function<void()>& exchange,
                   bool usesRange = true);
    // Worker: ProgressPos grows by n, and the bar follows.
    void AddProgress(int32_t n) override;

    // The rest of the protocol code's host, for the operation's worker: the
    // boxes and the notice window on the window's thread, the code image
    // (Grid) and the EEPROM image (EEGrid).
    TSendThread& Line() override;
    int Message(const QString& text, TMsgDlgType kind, TMsgDlgButtons buttons) override;
    void SetProgress(int32_t pos, int32_t max) override;
    void Notice(const QString& text) override;
    uint8_t* ImageData(TImageKind kind) override;
    int32_t ImageSize(TImageKind kind) override;
    void SetImageSize(TImageKind kind, int32_t count) override;
    // The range PrepareRange set.
    TDeviceRange Range() const { return {BufOffset, ChipFrom, ChipTo}; }
    // Worker: an error box through Sync.
    void SyncError(const QString& text);

    // Worker: the operation has ended well, unless a box was shown during
    // it that ok does not accept (by default none is: a box there tells of
    // a failure, a difference or no answer). text then goes to the status
    // line when the operation ends; a stopped or failed one leaves it empty.
    void EndedWell(const QString& text, const std::function<bool(const QString&)>& ok = {});
    // The text of a range operation that ended well, over PrepareRange's range.
    QString RangeDoneText(TOperationKind kind) const;

    // The completion procedure: progress 0, buttons enabled, no worker.
    virtual void OperationDone();

    // The panel has left the main window while its worker still runs; it is
    // deleted once the worker has ended.
    bool Closed() const { return closed_; }

    // A running operation of any panel, open or closing, uses grid's image.
    static bool ImageInUse(const THexGrid* grid);
    // The name of the button that started the running operation of any
    // panel ("Read", "Program", ...); empty when none runs.
    static QString RunningOperation();
    // What the running operation was started by.
    QString OperationName;

protected:
    // Tag-1 speed buttons of the panel, chip panels' own included.
    QList<QToolButton*> OperationButtons() const;
    QToolButton* NewSpeedButton(const QString& name, const QString& hint, int tag,
                                const QIcon& glyph, void (TfrmDevice::*handler)());
    // A Tag-1 speed button that shows its caption instead of a glyph.
    QToolButton* NewTextButton(const QString& name, const QString& caption,
                               void (TfrmDevice::*handler)());

private:
    void WorkerDone(); // DoneProc
    THexGrid* ImageGrid(TImageKind kind) const;
    bool closed_ = false;
    bool placing_ = false;
    QString placementRefusal_; // PlaceImage's, until a field is set
    TfrmMessage* notice_ = nullptr;
    QString clicked_; // the button being handled
    // The running operation's boxes, what it says when it ended well, and
    // when it started. Worker's, but for StartWorker and WorkerDone.
    QStringList shownBoxes_;
    QString doneText_;
    QElapsedTimer started_;
    // The images the running operation writes through ImageData: their
    // documents keep the old bytes until it ends, then make one step.
    QPointer<TImageDocument> written_[2];
};

// Creates the panel of one chip family on the window. One registered here
// takes the place of the family's own panel (tests register theirs).
// The chip every button image of the panels starts from: a body 9 pixels
// wide from x = left, y = 3, of the given height, with pins pins a side.
void DrawChipGlyph(QPainter& p, int left, int height, int pins);

enum TDeviceFamily { dfPhilips, dfDallas, dfAT90S2313 };
using TDevicePanelFactory = std::function<TfrmDevice*(TDeviceWindow*)>;
// Returns the factory it replaces (empty: none).
TDevicePanelFactory SetDevicePanelFactory(TDeviceFamily family, TDevicePanelFactory factory);
TDevicePanelFactory DevicePanelFactory(TDeviceFamily family);
