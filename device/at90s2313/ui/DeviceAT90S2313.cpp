/*
 * Builds the chip's panel and runs its read, program, verify, blank check and erase operations.
 * Each public operation goes through Launch, which starts a worker on the matching work procedure;
 * that one hands RangeWork a handshake and a body, and the body calls Programmer for the exchange
 * and reports through EndedWell. The controls belong to the window's thread, so the worker touches
 * them only inside Sync or in the step callback of Program. ConfigByte and the id bytes carry what
 * was read to the boxes, while LockByte and FuseByte carry the boxes to the chip.
 */
#include "device/at90s2313/ui/DeviceAT90S2313.h"

#include "common/ui/Dialogs.h"
#include "common/SysUtils.h"
#include "device/Comm.h"
#include "device/ui/DeviceWindow.h"
#include "image/ui/ComboDigEdit.h"
#include "image/ui/HexGrid.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// 2048 bytes are 1024 two-byte words, so the last word address is 0x3FF, the limit the constructor
// gives the range fields. Change both together.
constexpr int CodeImageBytes = 0x800;
constexpr int EEPROMImageBytes = 0x80;
// How often the progress bar may follow the worker.
constexpr qint64 ProgressIntervalMs = 250;

// The erase button's image: a chip crossed out.
QIcon EraseGlyph() {
    QPixmap pm(24, 24);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    DrawChipGlyph(p, 7, 17, 4);
    p.setPen(QPen(QColor(0xe5, 0x39, 0x35), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(6, 6), QPointF(18, 18));
    p.drawLine(QPointF(18, 6), QPointF(6, 18));
    return QIcon(pm);
}

} // namespace

// Programmer receives this panel as its host and a pointer to Connected, so a handshake made
// inside the protocol object is visible here without being copied back.
TfrmAT90S2313::TfrmAT90S2313(TDeviceWindow* owner)
    : TfrmDevice(owner), Programmer(*this, &Connected) {
    Label16->setText(QStringLiteral("Atmel AT90S2313"));

    auto* box = new QWidget(pnDevice);
    box->setObjectName(QStringLiteral("pnAT90S2313"));
    auto* l = new QGridLayout(box);
    l->setContentsMargins(6, 4, 6, 4);
    auto label = [box](const char* name, const QString& text) {
        auto* lb = new QLabel(text, box);
        lb->setObjectName(QString::fromLatin1(name));
        return lb;
    };
    auto check = [box](const char* name, const QString& text, bool on) {
        auto* cb = new QCheckBox(text, box);
        cb->setObjectName(QString::fromLatin1(name));
        cb->setChecked(on);
        return cb;
    };
    // Two characters are the full width of a byte as ShowConfig formats it. The field is sized for
    // three zeros plus 12 pixels, so both digits stay visible inside the frame.
    auto idField = [box](const char* name) {
        auto* e = new QLineEdit(QStringLiteral("00"), box);
        e->setObjectName(QString::fromLatin1(name));
        e->setReadOnly(true);
        e->setMaxLength(2);
        QFont f(QStringLiteral("Courier"));
        f.setStyleHint(QFont::Monospace);
        e->setFont(f);
        e->setFixedWidth(e->fontMetrics().horizontalAdvance(QStringLiteral("000")) + 12);
        return e;
    };

    Label4 = label("Label4", QStringLiteral("Lock bits:"));
    cbBit1 = check("cbBit1", QStringLiteral("Bit1"), false);
    cbBit2 = check("cbBit2", QStringLiteral("Bit2"), false);
    Label3 = label("Label3", QStringLiteral("Fuse bits:"));
    cbSPIEN = check("cbSPIEN", QStringLiteral("SPI enabled"), false);
    cbFSTRT = check("cbFSTRT", QStringLiteral("Short start-up"), false);
    Label5 = label("Label5", QStringLiteral("Manufacturer id:"));
    edManufId = idField("edManufId");
    Label6 = label("Label6", QStringLiteral("Device id 1:"));
    edDevId1 = idField("edDevId1");
    Label8 = label("Label8", QStringLiteral("Device id 2:"));
    edDevId2 = idField("edDevId2");
    // The button takes a pointer to a TfrmDevice member, hence the cast from the derived class. It
    // is valid only because the object it is called on is a TfrmAT90S2313.
    sbErase =
        NewSpeedButton(QStringLiteral("sbErase"), QStringLiteral("Erase device"), 1, EraseGlyph(),
                       static_cast<void (TfrmDevice::*)()>(&TfrmAT90S2313::sbEraseClick));
    sbErase->setParent(box);
    Label9 = label("Label9", QStringLiteral("Erase device"));
    QPalette red = Label9->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    Label9->setPalette(red);
    QFont bold = Label9->font();
    bold.setBold(true);
    Label9->setFont(bold);
    Label2 = label("Label2", QStringLiteral("Programm what?"));
    // All four parts start ticked, so Program writes each of them unless the user unticks it.
    cbCode = check("cbCode", QStringLiteral("Code"), true);
    cbEEPROM = check("cbEEPROM", QStringLiteral("EEPROM"), true);
    cbFuse = check("cbFuse", QStringLiteral("Fuse bits"), true);
    cbLock = check("cbLock", QStringLiteral("Lock bits"), true);

    // The increment sits on the last widget of each line, so the widgets before it share the row.
    // A widget added at the end of a line must take over the row++.
    int row = 0;
    l->addWidget(Label4, row, 0);
    l->addWidget(cbBit1, row, 1);
    l->addWidget(cbBit2, row++, 2);
    l->addWidget(Label3, row, 0);
    l->addWidget(cbSPIEN, row, 1);
    l->addWidget(cbFSTRT, row++, 2);
    l->addWidget(Label5, row, 0);
    l->addWidget(edManufId, row++, 1, Qt::AlignLeft);
    l->addWidget(Label6, row, 0);
    l->addWidget(edDevId1, row++, 1, Qt::AlignLeft);
    l->addWidget(Label8, row, 0);
    l->addWidget(edDevId2, row++, 1, Qt::AlignLeft);
    l->addWidget(sbErase, row, 0, Qt::AlignLeft);
    l->addWidget(Label9, row++, 1, 1, 2);
    l->addWidget(Label2, row++, 0, 1, 3);
    l->addWidget(cbCode, row, 0);
    l->addWidget(cbEEPROM, row++, 1);
    l->addWidget(cbFuse, row, 0);
    l->addWidget(cbLock, row++, 1);
    // Column 3 holds no widget; it takes the spare width and keeps the others packed to the left.
    l->setColumnStretch(3, 1);
    // Below the range fields, above the template's stretch and buttons.
    if (auto* v = qobject_cast<QVBoxLayout*>(pnDevice->layout()))
        v->insertWidget(v->indexOf(Panel8) + 1, box);
    box->show(); // pnDevice is already on the main window

    // These are word addresses: 0x3FF is bytes 0x7FE and 0x7FF of the code image.
    edChipTo->SetMaxValue(0x3FF);
    edChipFrom->SetMaxValue(0x3FF);
    owner->ShowEEPROMPage(QStringLiteral("EEPROM memory"));
    EEGrid = owner->EEPROMGrid();
    Comm->SetFlowControl(fcCTS);
    Comm->SetBaudRate(br57600);
    SizeCodeImage(CodeImageBytes, dsWord); // the chip's addresses count words
    EEGrid->SetDataCount(EEPROMImageBytes);
    ElementKind = 2;
    owner->UpdateToolBarExecute();
    owner->UpdateStatusLine();
}

// The lambda copies the member pointer, because Launch may have returned by the time the worker
// calls it. The panel itself must outlive the worker.
void TfrmAT90S2313::Launch(void (TfrmAT90S2313::*work)()) {
    StartWorker([this, work] {
        // The worker's own: a click while it runs must not reset them.
        progressShown_ = -1;
        progressClock_.start();
        (this->*work)();
    });
}

void TfrmAT90S2313::ReadDevice() {
    Launch(&TfrmAT90S2313::ReadWork);
}

void TfrmAT90S2313::ProgramDevice() {
    Launch(&TfrmAT90S2313::ProgramWork);
}

void TfrmAT90S2313::VerifyDevice() {
    Launch(&TfrmAT90S2313::VerifyWork);
}

void TfrmAT90S2313::BlankCheckDevice() {
    Launch(&TfrmAT90S2313::BlankCheckWork);
}

QString TfrmAT90S2313::EraseQuestion() {
    return QStringLiteral("Erase the whole chip? Its code memory, EEPROM and lock bits are lost.");
}

void TfrmAT90S2313::sbEraseClick() {
    // One click erases the chip: ask, unless a running operation ignores it.
    if (Worker) return;
    // Any result but OK leaves the chip untouched.
    if (MessageDlg(EraseQuestion(), mtConfirmation, mbOK | mbCancel) != mrOk) return;
    Launch(&TfrmAT90S2313::EraseWork);
}

void TfrmAT90S2313::AddProgress(int32_t n) {
    // The position is advanced even when the repaint is skipped, so the next repaint shows the
    // full amount.
    ProgressPos += n;
    // A repaint for every line (one each 12 ms at 57600 baud) would cost the
    // window's thread more than the whole exchange: a few a second, the
    // first at once and the last of a phase.
    const qint64 now = progressClock_.elapsed();
    // With a repaint at 0 ms, a call at 100 ms returns here and one at 260 ms goes through; the
    // next is then due at 510 ms. Reaching ProgressMax passes at once, otherwise the bar could
    // stop short of its end.
    if (progressShown_ >= 0 && now - progressShown_ < ProgressIntervalMs &&
        ProgressPos < ProgressMax)
        return;
    progressShown_ = now;
    Sync([this] { ShowProgress(); });
}

// Unpacks the single configuration byte into the four boxes. The ids are padded to two digits, so
// 5 appears as 05.
void TfrmAT90S2313::ShowConfig() {
    const TAT90S2313Config c = TAT90S2313Config::FromConfigByte(ConfigByte);
    cbBit1->setChecked(c.Bit1);
    cbBit2->setChecked(c.Bit2);
    cbSPIEN->setChecked(c.SPIEN);
    cbFSTRT->setChecked(c.FSTRT);
    edManufId->setText(Format(QStringLiteral("%.2x"), {int(ManufId)}));
    edDevId1->setText(Format(QStringLiteral("%.2x"), {int(DevId1)}));
    edDevId2->setText(Format(QStringLiteral("%.2x"), {int(DevId2)}));
}

// Takes the boxes as they are, whether ShowConfig or the user set them last. Programming after a
// read therefore writes back the bits that were read, unless a box was changed in between.
void TfrmAT90S2313::BuildConfig() {
    TAT90S2313Config c;
    c.Bit1 = cbBit1->isChecked();
    c.Bit2 = cbBit2->isChecked();
    c.SPIEN = cbSPIEN->isChecked();
    c.FSTRT = cbFSTRT->isChecked();
    LockByte = c.LockByte();
    FuseByte = c.FuseByte();
}

// The result comes through Connected, which the protocol object sets by way of the pointer it got
// in the constructor.
bool TfrmAT90S2313::Handshake() {
    Programmer.Handshake();
    return Connected;
}

void TfrmAT90S2313::ReadWork() {
    RangeWork([this] { return Handshake(); },
              [this] {
                  Programmer.ReadWork(Range());
                  // Without a configuration byte there is no success report, and the boxes and id
                  // fields keep their earlier contents.
                  if (!Programmer.ConfigRead) return;
                  EndedWell(RangeDoneText(okRead));
                  Sync([this] {
                      // The bytes are copied in the same Sync call that shows them, so the
                      // window's thread does not meet a half-updated set.
                      ConfigByte = Programmer.ConfigByte;
                      ManufId = Programmer.ManufId;
                      DevId1 = Programmer.DevId1;
                      DevId2 = Programmer.DevId2;
                      ShowConfig();
                  });
              });
}

// Each step fills only its own fields and leaves the rest of the inputs alone. Unticking EEPROM
// while the code is still being written therefore leaves the EEPROM out.
void TfrmAT90S2313::ProgramChoice(TAT90S2313Step step, TAT90S2313ProgramInputs& in) {
    switch (step) {
    case psCode:
        in.Code = cbCode->isChecked();
        break;
    case psEEPROM:
        in.EEPROM = cbEEPROM->isChecked();
        break;
    case psConfig:
        // Must come before the two copies, which would otherwise pass on the bytes of an earlier
        // build.
        BuildConfig();
        in.FuseByte = FuseByte;
        in.LockByte = LockByte;
        break;
    case psFuse:
        in.Fuse = cbFuse->isChecked();
        break;
    case psLock:
        in.Lock = cbLock->isChecked();
        break;
    }
}

void TfrmAT90S2313::ProgramWork() {
    // The protocol asks through Sync as each step begins.
    RangeWork([this] { return Handshake(); },
              [this] {
                  TAT90S2313ProgramInputs done;
                  Programmer.ProgramWork(Range(),
                                         [this, &done](TAT90S2313Step step,
                                                       TAT90S2313ProgramInputs& in) {
                                             ProgramChoice(step, in);
                                             // Each call overwrites the whole record, so the
                                             // summary below speaks from the last step's copy and
                                             // relies on the inputs carrying the earlier choices
                                             // along.
                                             done = in;
                                         });
                  // With only EEPROM and lock bits chosen the text is "EEPROM programmed; Lock
                  // bits written"; with no part chosen it is "Nothing to program".
                  QStringList parts;
                  if (done.Code) parts << RangeDoneText(okProgram);
                  if (done.EEPROM) parts << QStringLiteral("EEPROM programmed");
                  if (done.Fuse) parts << QStringLiteral("Fuses written");
                  if (done.Lock) parts << QStringLiteral("Lock bits written");
                  if (parts.isEmpty()) parts << QStringLiteral("Nothing to program");
                  EndedWell(parts.join(QStringLiteral("; ")));
              });
}

void TfrmAT90S2313::VerifyWork() {
    RangeWork([this] { return Handshake(); }, [this] {
        Programmer.VerifyWork(Range());
        // Reached only when the protocol call returns normally; an exception from it skips the
        // success report.
        EndedWell(RangeDoneText(okVerify));
    });
}

void TfrmAT90S2313::BlankCheckWork() {
    RangeWork([this] { return Handshake(); }, [this] {
        Programmer.BlankCheckWork(Range());
        EndedWell(RangeDoneText(okBlankCheck));
    });
}

void TfrmAT90S2313::EraseWork() {
    RangeWork([this] { return Handshake(); }, 
        [this] {
            // Erasing takes no range, unlike the other operations, and this is the one call that
            // passes RangeWork a final false.
            Programmer.EraseWork();
            // The predicate compares the whole text, so it must stay identical, exclamation mark
            // included, to the message it is meant to recognise.
            EndedWell(QStringLiteral("Chip erased"),
                      [](const QString& box) { return box == QLatin1String("Erase complete!"); });
        },
        false);
}
