/*
 * Builds the common part of a chip panel (range fields, operation buttons, progress bar) and runs
 * chip operations on a worker thread. A button click goes through RunCommand to a launcher;
 * StartWorker makes the worker and starts the work procedure, which normally goes through
 * RangeWork: range check, handshake, exchange. The worker reaches the controls through Sync, and
 * WorkerDone ends the operation on the window's thread. BusyPanels holds a panel from NewWorker to
 * WorkerDone, which limits operations to one at a time and marks the images in use. A panel closed
 * during an operation lives on without a parent until WorkerDone deletes it.
 */
#include "device/ui/Device_template.h"

#include "common/ui/Command.h"
#include "common/ui/Dialogs.h"
#include "common/Exceptions.h"
#include "common/SysUtils.h"
#include "device/Comm.h"
#include "device/SendThread.h"
#include "device/ui/DeviceWindow.h"
#include "image/ui/ComboDigEdit.h"
#include "image/ui/HexGrid.h"
#include "common/ui/MessageForm.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

namespace {

// Panels whose worker has not reached its completion procedure yet,
// including closed ones. Window's thread only.
QList<TfrmDevice*>& BusyPanels() {
    // A panel enters in NewWorker and leaves in WorkerDone or its destructor, so a closed panel
    // still counts as busy while its worker runs.
    static QList<TfrmDevice*> l;
    return l;
}

// The map is built on first use, so a factory can be registered during static initialisation
// without depending on the order of the source files.
std::map<TDeviceFamily, TDevicePanelFactory>& Factories() {
    static std::map<TDeviceFamily, TDevicePanelFactory> m;
    return m;
}

} // namespace

// The pins sit 4 units apart starting at y = 6, so height has to grow with pins: 4 pins reach y =
// 18, inside a body of height 17 that ends at y = 20.5. The leads stick out 3 units on both sides,
// from left - 3 to left + 13.
void DrawChipGlyph(QPainter& p, int left, int height, int pins) {
    p.setPen(QPen(QColor(0x30, 0x30, 0x30), 1));
    p.setBrush(QColor(0x50, 0x50, 0x58));
    p.drawRect(QRectF(left + 0.5, 3.5, 9, height));
    for (int i = 0; i < pins; ++i) {
        p.drawLine(QPointF(left - 3, 6 + 4 * i), QPointF(left, 6 + 4 * i));
        p.drawLine(QPointF(left + 10, 6 + 4 * i), QPointF(left + 13, 6 + 4 * i));
    }
}

namespace {

enum class Glyph { Read, Program, Verify, Blank, Stop };

// The button images, drawn once: a chip with what the button does to it.
QIcon ButtonGlyph(Glyph g) {
    QPixmap pm(24, 24);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // With left = 7 the leads run from x = 4 to x = 20, which centres the chip in the 24-pixel
    // image.
    auto chip = [&p] { DrawChipGlyph(p, 7, 17, 4); };
    // Both arrows have the same outline mirrored top to bottom: the down arrow has its tip at y =
    // 22, the up arrow at y = 2. The outline pen is a darker shade of the fill.
    auto arrow = [&p](bool down, const QColor& c) {
        QPainterPath a;
        if (down) {
            a.moveTo(12, 22);
            a.lineTo(6, 15);
            a.lineTo(10, 15);
            a.lineTo(10, 9);
            a.lineTo(14, 9);
            a.lineTo(14, 15);
            a.lineTo(18, 15);
        } else {
            a.moveTo(12, 2);
            a.lineTo(18, 9);
            a.lineTo(14, 9);
            a.lineTo(14, 15);
            a.lineTo(10, 15);
            a.lineTo(10, 9);
            a.lineTo(6, 9);
        }
        a.closeSubpath();
        p.setPen(QPen(c.darker(160), 1));
        p.setBrush(c);
        p.drawPath(a);
    };
    switch (g) {
    case Glyph::Read:
        chip();
        arrow(true, QColor(0x2e, 0x9d, 0x32));
        break;
    case Glyph::Program:
        chip();
        arrow(false, QColor(0xe5, 0x39, 0x35));
        break;
    case Glyph::Verify: {
        chip();
        QPainterPath c;
        c.moveTo(5, 13);
        c.lineTo(10, 19);
        c.lineTo(20, 6);
        p.setPen(QPen(QColor(0x1e, 0x88, 0xe5), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(c);
        break;
    }
    case Glyph::Blank:
        chip();
        p.setPen(QPen(QColor(0xff, 0xd5, 0x4f), 2, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRectF(9.5, 6.5, 5, 11));
        break;
    case Glyph::Stop: {
        QPolygonF oct;
        for (int i = 0; i < 8; ++i) {
            // Starting at 22.5 degrees instead of 0 gives the octagon flat sides at top, bottom,
            // left and right; the first corner lies at about (20.8, 15.6).
            const double a = (22.5 + 45.0 * i) * 3.14159265358979 / 180.0;
            oct << QPointF(12 + 9.5 * std::cos(a), 12 + 9.5 * std::sin(a));
        }
        p.setPen(QPen(QColor(0x8e, 0x1b, 0x1b), 1));
        p.setBrush(QColor(0xd3, 0x2f, 0x2f));
        p.drawPolygon(oct);
        p.fillRect(QRectF(7, 10.5, 10, 3), Qt::white);
        break;
    }
    }
    return QIcon(pm);
}

} // namespace

// Returns the factory registered before, empty if there was none, so the caller can put it back.
// Registering an empty factory has the effect of removing the entry, because TDeviceCommands then
// falls back to its default panel.
TDevicePanelFactory SetDevicePanelFactory(TDeviceFamily family, TDevicePanelFactory factory) {
    TDevicePanelFactory prev = Factories()[family];
    Factories()[family] = std::move(factory);
    return prev;
}

TDevicePanelFactory DevicePanelFactory(TDeviceFamily family) {
    // Looks up with find, as operator[] would add an empty entry for a family that was merely
    // asked about.
    auto it = Factories().find(family);
    return it == Factories().end() ? TDevicePanelFactory() : it->second;
}

// Lays out the whole panel under the form first, then opens the port, and only after that touches
// the main window. Keep that order: an exception from the port must leave the window's caption and
// pages unchanged.
TfrmDevice::TfrmDevice(TDeviceWindow* owner) : QWidget(owner->WindowWidget()), MainWindow(owner) {
    // The form itself is never shown; only pnDevice is, on the main window.
    setObjectName(QStringLiteral("frmDevice"));
    hide();

    pnDevice = new QWidget(this);
    pnDevice->setObjectName(QStringLiteral("pnDevice"));
    auto* v = new QVBoxLayout(pnDevice);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(2);

    Panel1 = new QFrame(pnDevice);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameShape(QFrame::StyledPanel);
    Panel1->setAutoFillBackground(true);
    QPalette dark = Panel1->palette();
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x40));
    dark.setColor(QPalette::WindowText, Qt::yellow);
    Panel1->setPalette(dark);
    auto* tl = new QHBoxLayout(Panel1);
    tl->setContentsMargins(6, 4, 6, 4);
    Label16 = new QLabel(QStringLiteral("Device:"), Panel1);
    Label16->setObjectName(QStringLiteral("Label16"));
    QFont bold = Label16->font();
    bold.setBold(true);
    Label16->setFont(bold);
    tl->addWidget(Label16);
    tl->addStretch();
    v->addWidget(Panel1);

    Panel8 = new QWidget(pnDevice);
    Panel8->setObjectName(QStringLiteral("Panel8"));
    auto* fl = new QGridLayout(Panel8);
    fl->setContentsMargins(4, 4, 4, 4);
    // Makes one column of the range row, with the label above its hexadecimal field. Returns the
    // field so that the member can keep it.
    auto field = [this, fl](int col, const QString& label, const QString& name, int value,
                            int max) {
        fl->addWidget(new QLabel(label, Panel8), 0, col);
        auto* e = new TComboDigEdit(Panel8);
        e->setObjectName(name);
        e->SetNotation(ntHEX);
        e->SetMaxValue(max);
        e->SetValue(value);
        fl->addWidget(e, 1, col);
        return e;
    };
    edBufFrom = field(0, QStringLiteral("Buffer from:"), QStringLiteral("edBufFrom"), 0, 65535);
    edChipFrom = field(1, QStringLiteral("Chip from:"), QStringLiteral("edChipFrom"), 0, 65535);
    // The upper limit of this field has a second use: PlaceImage takes it as the chip's last
    // address when it decides whether the image fits.
    edChipTo = field(2, QStringLiteral("Chip to:"), QStringLiteral("edChipTo"), 65535, 2147483647);
    lbPlacement = new QLabel(Panel8);
    lbPlacement->setObjectName(QStringLiteral("lbPlacement"));
    lbPlacement->setWordWrap(true);
    QPalette warn = lbPlacement->palette();
    warn.setColor(QPalette::WindowText, Qt::red);
    lbPlacement->setPalette(warn);
    lbPlacement->hide();
    fl->addWidget(lbPlacement, 2, 0, 1, 3);
    // A field the user sets is the range he chose.
    for (TComboDigEdit* e : {edBufFrom, edChipFrom, edChipTo})
        connect(e, &QLineEdit::textChanged, this, [this] {
            // Values written by PlaceImage itself do not count as a choice by the user. With no
            // refusal standing there is nothing to take down.
            if (placing_ || placementRefusal_.isEmpty()) return;
            placementRefusal_.clear();
            lbPlacement->hide();
        });
    v->addWidget(Panel8);
    v->addStretch(1); // chip panels put their own controls above it

    Panel3 = new QWidget(pnDevice);
    Panel3->setObjectName(QStringLiteral("Panel3"));
    auto* bl = new QVBoxLayout(Panel3);
    bl->setContentsMargins(4, 4, 4, 4);
    auto* row = new QHBoxLayout;
    row->setSpacing(2);
    // The tag 1 marks a button that starts an operation and is disabled while one runs. Stop gets
    // 0 and so stays usable during the operation.
    sbRead = NewSpeedButton(QStringLiteral("sbRead"), QStringLiteral("Read"), 1,
                            ButtonGlyph(Glyph::Read), &TfrmDevice::sbReadClick);
    sbProgr = NewSpeedButton(QStringLiteral("sbProgr"), QStringLiteral("Program"), 1,
                             ButtonGlyph(Glyph::Program), &TfrmDevice::sbProgrClick);
    sbVerify = NewSpeedButton(QStringLiteral("sbVerify"), QStringLiteral("Verify"), 1,
                              ButtonGlyph(Glyph::Verify), &TfrmDevice::sbVerifyClick);
    sbBlankCheck = NewSpeedButton(QStringLiteral("sbBlankCheck"), QStringLiteral("Blank check "), 1,
                                  ButtonGlyph(Glyph::Blank), &TfrmDevice::sbBlankCheckClick);
    sbStop = NewSpeedButton(QStringLiteral("sbStop"), QStringLiteral("Stop process"), 0,
                            ButtonGlyph(Glyph::Stop), &TfrmDevice::sbStopClick);
    for (QToolButton* b : {sbRead, sbProgr, sbVerify, sbBlankCheck, sbStop}) {
        // NewSpeedButton creates its buttons on pnDevice, so they are moved to the button bar
        // here.
        b->setParent(Panel3);
        row->addWidget(b);
    }
    row->addStretch();
    bl->addLayout(row);
    ProgressBar = new QProgressBar(Panel3);
    ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
    ProgressBar->setRange(0, 100);
    ProgressBar->setValue(0);
    bl->addWidget(ProgressBar);
    v->addWidget(Panel3);

    // Creation proper. The port is opened first: when that fails no panel
    // exists and the main window is as it was.
    Comm = &owner->Port();
    if (!Comm->Enabled()) Comm->Open();
    // The grid belongs to the main window; the panel just points to it and must not delete it.
    Grid = owner->CodeGrid();
    edBufFrom->SetValue(static_cast<int>(Grid->BegAddr()));
    owner->SetCodePageCaption(QStringLiteral("Code memory"));
    QWidget* page = owner->ShowDevicePage();
    Worker = nullptr;
    Connected = false;
    // The page may still have the layout an earlier panel gave it. A widget takes one layout, so
    // that one is reused.
    QLayout* host = page->layout();
    if (!host) {
        host = new QVBoxLayout(page);
        host->setContentsMargins(0, 0, 0, 0);
    }
    pnDevice->setParent(page);
    host->addWidget(pnDevice);
    pnDevice->show();
    // Bytes per chip address. A panel for a chip addressed in words needs 2 here, since
    // PlaceImage, PrepareRange and RangeDoneText all convert with it.
    ElementKind = 1;
}

// A closed panel has already left the main window in CloseDevice and may outlive it, so closed_ is
// tested before MainWindow is used.
TfrmDevice::~TfrmDevice() {
    BusyPanels().removeAll(this);
    if (!closed_ && MainWindow && MainWindow->OpenPanel() == this)
        MainWindow->SetOpenPanel(nullptr);
    // pnDevice sits on the main window unless the panel was detached.
    if (pnDevice && pnDevice->parent() != this) delete pnDevice.data();
}

// Creates an icon button whose click runs handler through RunCommand. The handler is a member
// pointer, so a derived panel's launcher has to be cast or overridden to fit.
QToolButton* TfrmDevice::NewSpeedButton(const QString& name, const QString& hint, int tag,
                                        const QIcon& glyph, void (TfrmDevice::*handler)()) {
    auto* b = new QToolButton(pnDevice);
    b->setObjectName(name);
    b->setAutoRaise(true);
    b->setFixedSize(47, 37);
    b->setIcon(glyph);
    b->setIconSize(QSize(24, 24));
    b->setToolTip(hint);
    b->setProperty("Tag", tag);
    b->setFocusPolicy(Qt::NoFocus);
    connect(b, &QToolButton::clicked, this, [this, handler, b] {
        // StartWorker copies this name into OperationName, so it must be set before the handler
        // runs. An icon button has no text and uses its hint; trimming turns "Blank check " into
        // "Blank check".
        clicked_ = b->text().isEmpty() ? b->toolTip().trimmed() : b->text().trimmed();
        RunCommand([&] { (this->*handler)(); });
        clicked_.clear();
    });
    return b;
}

QToolButton* TfrmDevice::NewTextButton(const QString& name, const QString& caption,
                                       void (TfrmDevice::*handler)()) {
    QToolButton* b = NewSpeedButton(name, caption, 1, QIcon(), handler);
    // Lifts the fixed 47 x 37 size set by NewSpeedButton, so the button can fit its caption.
    b->setMinimumSize(0, 0);
    b->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    b->setText(caption);
    return b;
}

// Only asks the worker to end. The panel stays busy and Worker stays set until WorkerDone has run.
void TfrmDevice::StopProcess() {
    if (Worker) Worker->Terminate();
}

// Sets the three range fields so that the image meets the chip at its own addresses. With
// ElementKind 2, an image of 256 bytes at 0x100 has 128 elements and gives Chip to = 0x17F. If the
// image begins beyond what the fields can hold, the refusal text is kept and PrepareRange stops
// operations on it until the user edits a field.
void TfrmDevice::PlaceImage() {
    const int64_t beg = Grid->BegAddr();
    // The lower bound of 1 avoids a division by zero. The sums are done in 64 bits, so a high base
    // address plus the length cannot overflow.
    const int64_t elements = Grid->DataCount() / std::max<int>(ElementKind, 1);
    const int64_t last = edChipTo->MaxValue();
    placing_ = true;
    edBufFrom->SetValue(beg);
    edChipFrom->SetValue(beg);
    // An empty image at address 0 would give -1 here; the clamp makes it 0.
    edChipTo->SetValue(std::clamp<int64_t>(beg + elements - 1, 0, last));
    placing_ = false;
    if (beg <= last && beg <= edChipFrom->MaxValue() && beg <= edBufFrom->MaxValue()) {
        placementRefusal_.clear();
        lbPlacement->hide();
        return;
    }
    // Programming it anywhere else would put the bytes where the file does
    // not have them.
    placementRefusal_ = Format(QStringLiteral("The image begins at %x, past the chip's last address "
                                              "%x. Set Buffer from and Chip from."),
                               {static_cast<long long>(beg), static_cast<long long>(last)});
    lbPlacement->setText(placementRefusal_);
    lbPlacement->show();
}

// Gives the code image count bytes and the element width ds while keeping its place in the chip.
// The base address counts elements, so it is halved from bytes to words and doubled the other way.
void TfrmDevice::SizeCodeImage(int32_t count, TDataSize ds) {
    TStepGroup step(Grid->Document());
    const TDataSize was = Grid->DataSize();
    const uint32_t beg = Grid->BegAddr();
    // The size is set before the copy below, which reads count - 1 bytes from the grid's data.
    Grid->SetDataCount(count);
    if (was == dsByte && ds == dsWord) {
        // A word cannot begin at an odd byte, so an FF goes in front. For example, base 0x101
        // becomes word address 0x80, which is byte 0x100: the FF fills 0x100 and the old first
        // byte stays at 0x101. The length remains count, so the last byte drops out; AskBeforeCut
        // counts this extra byte.
        if (beg % 2 && count > 0) {
            TImageBlock b = NewBlock(count);
            b[4] = 0xFF;
            // Image bytes start at offset 4 of the block; offset 5 leaves room for the FF.
            std::memcpy(b + 5, Grid->Data(), size_t(count - 1));
            Grid->AssignData(b);
        }
        Grid->SetBegAddr(beg / 2);
    } else if (was == dsWord && ds == dsByte && beg <= 0x7FFFFFFFu) {
        // The bound above keeps the doubled address within 32 bits: 0x80000000 * 2 would wrap to
        // 0.
        Grid->SetBegAddr(beg * 2);
    }
    Grid->SetDataSize(ds);
}

// Turns the range fields into BufOffset, ChipFrom and ChipTo, or shows why it cannot and aborts.
// It uses controls and message boxes, so RangeWork calls it through Sync. Nothing of the image is
// changed before both checks have passed.
void TfrmDevice::PrepareRange() {
    if (!placementRefusal_.isEmpty()) {
        edChipFrom->setFocus();
        MessageDlg(placementRefusal_, mtError, mbOK);
        Abort();
    }
    const TRangePlan plan =
        PlanDeviceRange(edBufFrom->Value(), static_cast<int32_t>(Grid->BegAddr()),
                        edChipFrom->Value(), edChipTo->Value(), ElementKind);
    if (plan.Field != rfNone) {
        // Indexed by plan.Field, so the order must follow the values of that enum. The null slot
        // belongs to rfNone, which the test above has ruled out.
        TComboDigEdit* const fields[] = {nullptr, edChipFrom, edBufFrom, edChipTo};
        fields[plan.Field]->setFocus();
        MessageDlg(plan.Text, mtError, mbOK);
        Abort();
    }
    // The operation may write the range (a Read): from here to its end the
    // image's document keeps the old bytes, and the growth below joins them,
    // so the whole operation is one step.
    const int32_t first = plan.Range.BufOffset * ElementKind;
    Grid->Document().BeginExternal(first, plan.Bytes - first, ioChip);
    // WorkerDone ends the external write of the documents noted here, however the operation ends.
    written_[0] = &Grid->Document();
    if (EEGrid) {
        // The range fields describe the code image, so the EEPROM image is kept whole.
        EEGrid->Document().BeginExternal(0, EEGrid->DataCount(), ioChip);
        written_[1] = &EEGrid->Document();
    }
    if (plan.Bytes > Grid->DataCount()) Grid->SetDataCount(plan.Bytes); // never shrinks here
    BufOffset = plan.Range.BufOffset;
    ChipFrom = plan.Range.ChipFrom;
    ChipTo = plan.Range.ChipTo;
    MainWindow->UpdateStatusLine();
    // This is one less than the number of addresses: 0 to 0xFF gives 255, and a single address
    // gives 0, which ShowProgress raises to 1.
    ProgressMax = ChipTo - ChipFrom;
    ProgressPos = 0;
    ShowProgress();
}

void TfrmDevice::ShowProgress() {
    // A range of one address would make 0..0, which the bar shows as "busy".
    ProgressBar->setMaximum(std::max<int32_t>(ProgressMax, 1));
    // Progress may count past the maximum, for example 256 bytes reported against 255; the clamp
    // leaves the bar full.
    ProgressBar->setValue(std::clamp<int32_t>(ProgressPos, 0, ProgressBar->maximum()));
}

// An exchange can write into the image through the pointer from ImageData, without the grid
// noticing, so both views are repainted explicitly.
void TfrmDevice::RefreshGrids() {
    Grid->viewport()->update();
    if (EEGrid) EEGrid->viewport()->update();
}

// Finds the buttons by their tag, including those a chip panel adds. pnDevice normally sits on the
// main window's page, outside this form's children, so it is searched separately. A button without
// the property reads as 0 and is left out.
QList<QToolButton*> TfrmDevice::OperationButtons() const {
    QList<QToolButton*> all = findChildren<QToolButton*>();
    if (pnDevice && pnDevice->parent() != this)
        for (QToolButton* b : pnDevice->findChildren<QToolButton*>())
            if (!all.contains(b)) all << b;
    QList<QToolButton*> tagged;
    for (QToolButton* b : all)
        if (b->property("Tag").toInt() == 1) tagged << b;
    return tagged;
}

void TfrmDevice::EnableButtons() {
    for (QToolButton* b : OperationButtons())
        b->setEnabled(true);
}

void TfrmDevice::DisableButtons() {
    for (QToolButton* b : OperationButtons())
        b->setEnabled(false);
}

void TfrmDevice::NewWorker() {
    if (Worker) Abort();
    // A closed panel's worker may still be ending; one worker at a time.
    if (!BusyPanels().isEmpty()) Abort();
    // The worker does not start before Resume, which gives StartWorker time to set its procedures.
    // The panel is listed as busy after the constructor has succeeded, so a failure there leaves
    // no stale entry.
    Worker = new TSendThread(true, Comm);
    BusyPanels() << this;
}

// Needs a worker. RangeWork calls this after the handshake, so timeouts the handshake chose do not
// carry over into the exchange.
void TfrmDevice::SetDefaultTimeouts() {
    Worker->SetCharTimeouts(10, 1, 1, 0, 10);
}

void TfrmDevice::PurgePort() {
    try {
        Comm->PurgeComm();
    } catch (const Exception&) {
        // ignored: a closed port fails the next transfer anyway
    }
}

// Takes the panel off the main window and closes the port. Without a worker the panel deletes
// itself here, so a caller must not use its pointer afterwards.
void TfrmDevice::CloseDevice() {
    if (closed_) return;
    if (MainWindow->OpenPanel() == this) MainWindow->SetOpenPanel(nullptr);
    Comm->Close(); // wakes a pending transfer, which then fails
    if (Worker) Worker->Terminate();
    MainWindow->UpdateStatusLine();
    if (!Worker) {
        delete this;
        return;
    }
    // The worker still runs: take the controls off the main window now and
    // let the completion procedure delete the panel. From here on nothing of
    // the worker's reaches the panel or the main window.
    closed_ = true;
    if (pnDevice) {
        pnDevice->hide();
        // Back under the form, the controls are no longer deleted along with the main window's
        // page.
        pnDevice->setParent(this);
    }
    setParent(nullptr); // outlives the main window if it must
}

// Called by the launchers on the window's thread. The port is reopened before the worker is
// created, so a failed Open leaves the panel idle and the next click can try again.
void TfrmDevice::StartWorker(std::function<void()> work) {
    if (Worker || !BusyPanels().isEmpty()) Abort(); // the click is ignored
    // Pulled out since the last operation: the old descriptor leads nowhere.
    if (Comm->Enabled() && Comm->DeviceGone()) Comm->Close();
    if (!Comm->Enabled()) {
        // The device was disconnected during an earlier operation: open it
        // again now that it may be back (its error box when it is not).
        Connected = false;
        Comm->Open();
        MainWindow->UpdateStatusLine();
    }
    NewWorker();
    OperationName = clicked_;
    // Boxes and result text of the previous operation must go, or EndedWell would judge this one
    // by them.
    shownBoxes_.clear();
    doneText_.clear();
    started_.start();
    MainWindow->ShowOperationResult(QString());
    // Both procedures have to be in place before Resume, as the worker may run at once.
    Worker->WorkProc = std::move(work);
    Worker->DoneProc = [this] { WorkerDone(); };
    Worker->Resume();
}

// Runs fn on the window's thread and waits for it; callers rely on the wait because they pass
// references to their own locals. Once the panel is closed it aborts instead, which ends the work
// procedure at its next Sync.
void TfrmDevice::Sync(const std::function<void()>& fn) {
    Worker->SyncCall([this, &fn] {
        if (closed_) Abort();
        fn();
    });
}

// Unlike Message, this does not note the box in shownBoxes_. RangeWork aborts right after it, so
// the operation does not go on to report success.
void TfrmDevice::SyncError(const QString& text) {
    Sync([&text] { MessageDlg(text, mtError, mbOK); });
}

void TfrmDevice::AddProgress(int32_t n) {
    // The counter is changed on the worker and read inside Sync, while the worker waits.
    ProgressPos += n;
    Sync([this] { ShowProgress(); });
}

TSendThread& TfrmDevice::Line() {
    if (!Worker) throw ESendThreadError(-1); // only an operation's work calls this
    return *Worker;
}

int TfrmDevice::Message(const QString& text, TMsgDlgType kind, TMsgDlgButtons buttons) {
    // Noted before it is shown, so that EndedWell can tell from the texts whether the operation
    // went well.
    shownBoxes_ << text;
    int answer = mrNone;
    Sync([&] { answer = MessageDlg(text, kind, buttons); });
    return answer;
}

void TfrmDevice::SetProgress(int32_t pos, int32_t max) {
    ProgressPos = pos;
    ProgressMax = max;
    Sync([this] { ShowProgress(); });
}

void TfrmDevice::Notice(const QString& text) {
    // Taking the notice down must work after a failure too, even when the
    // panel has been closed meanwhile: its window goes with the panel then.
    if (text.isEmpty()) {
        // Uses SyncCall directly, because Sync would abort on a closed panel and leave the notice
        // standing.
        Worker->SyncCall([this] {
            delete notice_;
            notice_ = nullptr;
        });
        return;
    }
    Sync([this, &text] {
        if (!notice_) notice_ = new TfrmMessage(this);
        notice_->ShowText(text);
    });
}

// Gives null for the EEPROM image when the panel has none; ImageData then returns null and
// ImageSize 0.
THexGrid* TfrmDevice::ImageGrid(TImageKind kind) const {
    return kind == ikEEPROM ? EEGrid : Grid;
}

uint8_t* TfrmDevice::ImageData(TImageKind kind) {
    THexGrid* g = ImageGrid(kind);
    return g ? g->Data() : nullptr;
}

int32_t TfrmDevice::ImageSize(TImageKind kind) {
    THexGrid* g = ImageGrid(kind);
    return g ? g->DataCount() : 0;
}

void TfrmDevice::SetImageSize(TImageKind kind, int32_t count) {
    Sync([this, kind, count] {
        if (THexGrid* g = ImageGrid(kind)) g->SetDataCount(count);
    });
}

// The common frame of a work procedure, on the worker. An empty handshake is skipped, and
// usesRange is false for operations that do not touch the range. If the chip does not answer, the
// method returns normally without running exchange, so work that depends on an answering chip
// belongs inside exchange.
void TfrmDevice::RangeWork(const std::function<bool()>& handshake,
                           const std::function<void()>& exchange, bool usesRange) {
    try {
        // The range comes first: a refused one ends the operation before the buttons are disabled
        // or the chip is addressed.
        if (usesRange) Sync([this] { PrepareRange(); });
        Sync([this] { DisableButtons(); });
        if (handshake && !handshake()) {
            Sync([] { MessageDlg(QStringLiteral("No Answer!"), mtInformation, mbOK); });
            return;
        }
        PurgePort();
        SetDefaultTimeouts();
        try {
            exchange();
        } catch (...) {
            // The first failure is held, because the refresh below can throw as well, for instance
            // on a closed panel, and must not replace it.
            const std::exception_ptr failure = std::current_exception();
            try {
                Sync([this] { RefreshGrids(); });
            } catch (...) {
            }
            std::rethrow_exception(failure);
        }
        Sync([this] { RefreshGrids(); });
    } catch (const EAbort&) {
        // An abort is silent: the user has stopped the operation, the panel was closed, or a box
        // has already explained the reason.
        throw;
    } catch (...) {
        SyncError(WithFullStop(ExceptionMessage(std::current_exception())));
        // The error has been shown, so it continues as a silent abort and is not reported twice.
        Abort();
    }
}

// Sets the result text unless a box shown through Message speaks against it. ok tells which box
// texts are harmless; without it, one box is enough to withhold the result. WorkerDone later
// passes the text to the main window.
void TfrmDevice::EndedWell(const QString& text, const std::function<bool(const QString&)>& ok) {
    for (const QString& box : shownBoxes_)
        if (!ok || !ok(box)) return;
    doneText_ = text;
}

QString TfrmDevice::RangeDoneText(TOperationKind kind) const {
    // Both ends are included: 0 to 0xFF with ElementKind 2 is 256 * 2 = 512 bytes. The 64-bit sum
    // matters because Chip to may be as high as 2147483647, where adding 1 would overflow.
    const int64_t bytes = (int64_t(ChipTo) - ChipFrom + 1) * ElementKind;
    return OperationDoneText(kind, bytes, ChipFrom, ChipTo, started_.elapsed() / 1000.0);
}

void TfrmDevice::OperationDone() {
    ProgressPos = 0;
    ShowProgress();
    EnableButtons();
    Worker = nullptr;
}

// The worker's completion procedure, on the window's thread. The panel leaves BusyPanels first,
// and the documents are finished before a closed panel deletes itself.
void TfrmDevice::WorkerDone() {
    BusyPanels().removeAll(this);
    // What the worker wrote becomes a step, also when it was stopped or the
    // panel closed meanwhile.
    for (QPointer<TImageDocument>& d : written_) {
        // The pointer is null when no range was prepared, when there is no EEPROM image, or when
        // the document has been destroyed meanwhile.
        if (d) d->EndExternal();
        d = nullptr;
    }
    if (closed_) {
        Worker = nullptr;
        // CloseDevice removed the parent, so nothing else would delete the panel. No member may be
        // used after this.
        delete this;
        return;
    }
    MainWindow->ShowOperationResult(doneText_);
    if (!Comm->Enabled()) {
        Connected = false; // disconnected: the status line says the port is closed
        MainWindow->UpdateStatusLine();
    }
    try {
        OperationDone();
    } catch (...) {
        // If Worker stayed set, StartWorker would ignore all later clicks on this panel.
        Worker = nullptr;
        throw;
    }
    Worker = nullptr;
}

QString TfrmDevice::RunningOperation() {
    if (BusyPanels().isEmpty()) return QString();
    const QString& name = BusyPanels().front()->OperationName;
    // The name is empty when the operation was not started by one of the panel's buttons, hence
    // the general text.
    return name.isEmpty() ? QStringLiteral("Device operation") : name;
}

// Covers closed panels too: their worker can still be writing to the image until WorkerDone has
// run.
bool TfrmDevice::ImageInUse(const THexGrid* grid) {
    if (!grid) return false;
    for (const TfrmDevice* p : BusyPanels())
        if (p->Grid == grid || p->EEGrid == grid) return true;
    return false;
}
