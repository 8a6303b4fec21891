/*
 * Builds the programming window for the Philips 89C51Rx+ chips and runs its operations through a
 * TPhilips89Loader that the window owns. A launcher works on the window's thread: it checks the
 * fields where the operation depends on them, copies them with Inputs() if the loader needs their
 * values, and passes a work method to StartWorker. The work method hands RangeWork its handshake
 * and a body that makes the loader call and then reports through EndedWell. Values the worker
 * needs from the grid, or wants shown in the fields, cross over inside Sync, since widgets belong
 * to the window's thread.
 */
#include "device/philips/ui/DevicePhilips89.h"

#include "common/ui/Command.h"
#include "common/ui/Dialogs.h"
#include "common/Exceptions.h"
#include "common/SysUtils.h"
#include "device/Comm.h"
#include "device/ui/DeviceWindow.h"
#include "image/ui/ComboDigEdit.h"
#include "image/ui/HexGrid.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QRadioButton>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The chip types and the level bits are the loader's: other front ends share them.
const std::array<TPhilipsChip, 4>& Chips = TPhilips89Loader::Chips();

const char* const LevelHint =
    "Level 1.MOVC instructions executed from external program memory are disabled from fetching\r\n"
    "            code bytes from internal memory.\r\n"
    "Level 2.Same as level 1, Inhibits writing to the Flash memory\r\n"
    "Level 3.Same as level 1, plus program verification is disabled,\r\n"
    "             (inhibits reading FLASH memory from outside)\r\n"
    "Level 4.Same as level 3, plus external execution is disabled.";

// The write buttons' image: a chip with a pen.
QIcon WriteGlyph() {
    QPixmap pm(20, 20);
    // A new QPixmap has undefined contents, so it has to be cleared before the glyph is drawn over
    // it.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    DrawChipGlyph(p, 5, 13, 3);
    QPainterPath pen;
    pen.moveTo(6, 15);
    pen.lineTo(16, 5);
    p.setPen(QPen(QColor(0xe5, 0x39, 0x35), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(pen);
    return QIcon(pm);
}

// Makes a field for one byte written as two hexadecimal digits, hence the length limit of 2. A
// read-only field still takes setText from code, which is how ShowMiscInfo fills the
// identification fields.
QLineEdit* NewEdit(QWidget* parent, const char* name, const char* text, bool readOnly) {
    auto* e = new QLineEdit(QString::fromLatin1(text), parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setMaxLength(2);
    e->setReadOnly(readOnly);
    e->setMaximumWidth(48);
    return e;
}

} // namespace

TfrmDevicePhilips89::TfrmDevicePhilips89(TDeviceWindow* owner) : TfrmDevice(owner) {
    setWindowTitle(QStringLiteral("Philips P89C5X"));
    Label16->setText(QStringLiteral("Philips 89C51RA+\\89C51RD+"));
    // The cast is unchecked: pnDevice must already have a QVBoxLayout from the base constructor,
    // or the insertWidget calls below are undefined behaviour.
    auto* v = static_cast<QVBoxLayout*>(pnDevice->layout());

    using Handler = void (TfrmDevice::*)();
    // Handlers are passed as pointers to members of TfrmDevice, so the methods of this class need
    // a static_cast. Calling through such a pointer is valid only on an object that really is a
    // TfrmDevicePhilips89, as this one is.
    auto textButton = [this](const char* name, const char* caption, Handler h) {
        return NewTextButton(QString::fromLatin1(name), QString::fromLatin1(caption), h);
    };

    Panel2 = new QWidget(pnDevice);
    Panel2->setObjectName(QStringLiteral("Panel2"));
    auto* p2 = new QHBoxLayout(Panel2);
    p2->setContentsMargins(4, 2, 4, 2);
    sbReset = textButton("sbReset", "Reset loader",
                         static_cast<Handler>(&TfrmDevicePhilips89::sbResetClick));
    sbMiscRead = textButton("sbMiscRead", "Miscellaneous read",
                            static_cast<Handler>(&TfrmDevicePhilips89::sbMiscReadClick));
    for (QToolButton* b : {sbReset, sbMiscRead}) {
        b->setParent(Panel2);
        p2->addWidget(b);
    }
    p2->addStretch();
    v->insertWidget(1, Panel2); // above the range fields

    PageControl1 = new QTabWidget(pnDevice);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    PageControl1->setUsesScrollButtons(false); // tabs wrap rather than scroll

    // "Security"
    TabSheet1 = new QWidget;
    TabSheet1->setObjectName(QStringLiteral("TabSheet1"));
    auto* sl = new QGridLayout(TabSheet1);
    rgSecurityLevel = new QGroupBox(QStringLiteral("Security level"), TabSheet1);
    rgSecurityLevel->setObjectName(QStringLiteral("rgSecurityLevel"));
    rgSecurityLevel->setToolTip(QString::fromLatin1(LevelHint));
    auto* rl = new QHBoxLayout(rgSecurityLevel);
    levels_ = new QButtonGroup(this);
    // The button ids 0..3 are the level numbers that LevelBits takes and LevelOfBits returns, so
    // L1 has id 0 and L4 id 3. Renumbering them would program the wrong bits.
    for (int i = 0; i < 4; ++i) {
        auto* r = new QRadioButton(QStringLiteral("L%1").arg(i + 1), rgSecurityLevel);
        r->setObjectName(QStringLiteral("rgSecurityLevelL%1").arg(i + 1));
        rgSecurityLevelItems[i] = r;
        levels_->addButton(r, i);
        rl->addWidget(r);
    }
    // idClicked comes from a user's click and not from setChecked, so SetSecurityLevel can show a
    // level read from the chip without rgSecurityLevelClick overwriting the three bit boxes.
    connect(levels_, &QButtonGroup::idClicked, this,
            [this](int) { RunCommand([this] { rgSecurityLevelClick(); }); });
    sl->addWidget(rgSecurityLevel, 0, 0, 1, 3);
    // Pointers to the member pointers let one loop create the three boxes and store them in cbBit1
    // to cbBit3.
    QCheckBox** bits[] = {&cbBit1, &cbBit2, &cbBit3};
    for (int i = 0; i < 3; ++i) {
        sl->addWidget(new QLabel(QStringLiteral("Bit%1").arg(i + 1), TabSheet1), 1, i);
        *bits[i] = new QCheckBox(TabSheet1);
        (*bits[i])->setObjectName(QStringLiteral("cbBit%1").arg(i + 1));
        (*bits[i])->setEnabled(false); // set through the level only
        sl->addWidget(*bits[i], 2, i);
    }
    sl->addWidget(new QLabel(QStringLiteral("Set Security level:"), TabSheet1), 3, 0, 1, 2);
    sbSetSecurityLevel = NewSpeedButton(
        QStringLiteral("sbSetSecurityLevel"), QStringLiteral("Set Security level"), 1, WriteGlyph(),
        static_cast<Handler>(&TfrmDevicePhilips89::sbSetSecurityLevelClick));
    sbSetSecurityLevel->setParent(TabSheet1);
    sl->addWidget(sbSetSecurityLevel, 3, 2);
    sl->setRowStretch(4, 1);

    // "Misc"
    Misc = new QWidget;
    Misc->setObjectName(QStringLiteral("Misc"));
    auto* ml = new QGridLayout(Misc);
    auto label = [this, ml](const char* text, int row, int col) {
        ml->addWidget(new QLabel(QString::fromLatin1(text), Misc), row, col);
    };
    label("Select device:", 0, 0);
    cbDevice = new QComboBox(Misc);
    cbDevice->setObjectName(QStringLiteral("cbDevice"));
    for (const TPhilipsChip& c : Chips)
        cbDevice->addItem(QString::fromLatin1(c.Name));
    // No type is preselected: addItem selects the first entry of an empty combo box, and this
    // undoes it. CheckInputs receives -1 until the user picks a type or a miscellaneous read
    // recognises one.
    cbDevice->setCurrentIndex(-1);
    connect(cbDevice, &QComboBox::activated, this,
            [this](int) { RunCommand([this] { cbDeviceChange(); }); });
    ml->addWidget(cbDevice, 0, 1, 1, 3);
    label("Oscillator Frequency:", 1, 0);
    // The frequency is whole MHz in hexadecimal, so the initial 0B means 11 MHz, and 16 MHz is
    // entered as 10.
    edOscFreq = NewEdit(Misc, "edOscFreq", "0B", false);
    ml->addWidget(edOscFreq, 1, 1);
    label("Manufacturer id:", 2, 0);
    edManufId = NewEdit(Misc, "edManufId", "00", true);
    ml->addWidget(edManufId, 2, 1);
    label("Device id 1:", 3, 0);
    edDevId1 = NewEdit(Misc, "edDevId1", "00", true);
    ml->addWidget(edDevId1, 3, 1);
    label("Device id 2:", 4, 0);
    edDevId2 = NewEdit(Misc, "edDevId2", "00", true);
    ml->addWidget(edDevId2, 4, 1);
    label("Status Byte:", 1, 2);
    edStatusByte = NewEdit(Misc, "edStatusByte", "FF", false);
    ml->addWidget(edStatusByte, 1, 3);
    label("Boot Vector:", 2, 2);
    // The user cannot edit the boot vector. It stays FC until ShowMiscInfo puts the chip's own
    // value here, and Inputs() passes on whichever of the two is shown.
    edBootVector = NewEdit(Misc, "edBootVector", "FC", true);
    ml->addWidget(edBootVector, 2, 3);
    label("Program status and vector:", 3, 2);
    sbProgrStatus = NewSpeedButton(QStringLiteral("sbProgrStatus"),
                                   QStringLiteral("Program status and vector"), 1, WriteGlyph(),
                                   static_cast<Handler>(&TfrmDevicePhilips89::sbProgrStatusClick));
    sbProgrStatus->setParent(Misc);
    ml->addWidget(sbProgrStatus, 4, 3);
    ml->setRowStretch(5, 1);

    PageControl1->addTab(TabSheet1, QStringLiteral("Security"));
    PageControl1->addTab(Misc, QStringLiteral("Misc"));
    PageControl1->setCurrentWidget(Misc);
    // Index 3 counts Panel2, which was inserted at 1 above and moved the range fields down to 2.
    // Swapping the two insertions would change the order on the panel.
    v->insertWidget(3, PageControl1); // below the range fields

    // The loader keeps references to this window, as its host, and to Connected, so a handshake
    // updates the window's flag directly. It must not outlive the window.
    loader_ = std::make_unique<TPhilips89Loader>(*this, Connected);

    // Creation proper.
    edChipTo->SetMaxValue(65535);
    Comm->SetFlowControl(fcNone);
    // 65536 bytes match the highest address 65535 set above. Picking a chip type later narrows the
    // address limit in cbDeviceChange.
    SizeCodeImage(65536, dsByte);
    ElementKind = 1;
    MainWindow->UpdateToolBarExecute();
    MainWindow->UpdateStatusLine();
}

// Defined here because destroying the unique_ptr needs the complete TPhilips89Loader type.
TfrmDevicePhilips89::~TfrmDevicePhilips89() = default;

// ---------------------------------------------------------------------------
// Window's thread

bool TfrmDevicePhilips89::CheckInputs() {
    // Indexed by TPhilipsField, so the order must stay that of the enum: device, oscillator,
    // status byte, boot vector.
    QWidget* const fields[] = {cbDevice, edOscFreq, edStatusByte, edBootVector};
    bool ok = true;
    // Each failure gets its own message, one after another, and the focus is left on the last
    // field that failed. With two bad fields the user sees two boxes before the operation is
    // refused.
    for (const TPhilipsInputError& e :
         TPhilips89Loader::CheckInputs(cbDevice->currentIndex(), Inputs())) {
        fields[e.Field]->setFocus();
        MessageDlg(e.Text, mtError, mbOK);
        ok = false;
    }
    return ok;
}

void TfrmDevicePhilips89::cbDeviceChange() {
    const int i = cbDevice->currentIndex();
    // With no type selected the previous address limit stays in force, at first the 65535 from the
    // constructor.
    if (i < 0 || i >= int(std::size(Chips))) return;
    edChipTo->SetMaxValue(Chips[i].LastAddress);
    PlaceImage(); // the chip's own limit, the image's own addresses
}

int TfrmDevicePhilips89::SecurityLevel() const {
    return levels_->checkedId();
}

// Checks the button for 0..3. Any other index, such as the -1 that LevelOfBits gives for bits
// matching no level, leaves all four unchecked. The bit boxes are not touched.
void TfrmDevicePhilips89::SetSecurityLevel(int index) {
    if (index >= 0 && index < 4) {
        rgSecurityLevelItems[index]->setChecked(true);
        return;
    }
    // An exclusive group cannot uncheck its last button.
    levels_->setExclusive(false);
    for (QRadioButton* r : rgSecurityLevelItems)
        r->setChecked(false);
    levels_->setExclusive(true);
}

// Copies the chosen level into the bit boxes. The boxes, not the radio buttons, are what Inputs()
// reads, so they decide what gets programmed.
void TfrmDevicePhilips89::rgSecurityLevelClick() {
    const int i = SecurityLevel();
    if (i < 0) return;
    const std::array<bool, 3> bits = TPhilips89Loader::LevelBits(i);
    cbBit1->setChecked(bits[0]);
    cbBit2->setChecked(bits[1]);
    cbBit3->setChecked(bits[2]);
}

// Shows the bytes of the last miscellaneous read. The masks follow the loader's bit order:
// SecurityBits of 3 checks Bit1 and Bit2 and clears Bit3.
void TfrmDevicePhilips89::ShowMiscInfo() {
    cbBit1->setChecked(SecurityBits & 1);
    cbBit2->setChecked(SecurityBits & 2);
    cbBit3->setChecked(SecurityBits & 4);
    SetSecurityLevel(TPhilips89Loader::LevelOfBits(SecurityBits));
    edManufId->setText(IntToHex(ManufId, 2));
    edDevId1->setText(IntToHex(DevId1, 2));
    edDevId2->setText(IntToHex(DevId2, 2));
    // An unknown DevId2 matches no entry and leaves the current selection alone.
    for (int i = 0; i < int(std::size(Chips)); ++i)
        if (Chips[i].DevId2 == DevId2) cbDevice->setCurrentIndex(i);
    // setCurrentIndex does not emit activated, so the new type's address limit has to be applied
    // by hand.
    cbDeviceChange();
    edStatusByte->setText(IntToHex(StatusByte, 2));
    edBootVector->setText(IntToHex(BootVector, 2));
}

// Takes a copy of the fields, so that later typing cannot change an operation already under way.
// Call it on the window's thread, as it reads widgets.
TPhilipsInputs TfrmDevicePhilips89::Inputs() const {
    TPhilipsInputs in;
    in.OscFreq = edOscFreq->text();
    in.StatusByte = edStatusByte->text();
    in.BootVector = edBootVector->text();
    in.Bits = {cbBit1->isChecked(), cbBit2->isChecked(), cbBit3->isChecked()};
    return in;
}

// ---------------------------------------------------------------------------
// Launchers

void TfrmDevicePhilips89::ReadDevice() {
    if (!CheckInputs()) return;
    StartWorker([this] { ReadWork(); });
}

void TfrmDevicePhilips89::ProgramDevice() {
    if (!CheckInputs()) return;
    // The init-capture calls Inputs() here, before the worker starts, and the closure owns the
    // copy that ProgramWork refers to.
    StartWorker([this, in = Inputs()] { ProgramWork(in); });
}

void TfrmDevicePhilips89::VerifyDevice() {
    if (!CheckInputs()) return;
    StartWorker([this] { VerifyWork(); });
}

void TfrmDevicePhilips89::BlankCheckDevice() {
    if (!CheckInputs()) return;
    StartWorker([this] { BlankCheckWork(); });
}

void TfrmDevicePhilips89::sbResetClick() {
    StartWorker([this] { ResetLoaderWork(); });
}

// Skips CheckInputs on purpose of use: this read can itself select the chip type and fill the
// fields, so it has to work while they are still empty or wrong.
void TfrmDevicePhilips89::sbMiscReadClick() {
    StartWorker([this] { MiscReadWork(); });
}

void TfrmDevicePhilips89::sbProgrStatusClick() {
    if (!CheckInputs()) return;
    StartWorker([this, in = Inputs()] { ProgramStatusWork(in); });
}

void TfrmDevicePhilips89::sbSetSecurityLevelClick() {
    if (!CheckInputs()) return;
    StartWorker([this, in = Inputs()] { SecurityWork(in); });
}

// ---------------------------------------------------------------------------
// Work procedures

bool TfrmDevicePhilips89::Handshake() {
    return loader_->Handshake();
}

void TfrmDevicePhilips89::ResetLoaderWork() {
    // Passes no handshake step, as waking the loader is the job of the operation itself.
    RangeWork(
        nullptr,
        [this] {
            loader_->ResetLoaderWork();
            // The predicate accepts only a box whose text is exactly "Device enabled!", so it must
            // stay in step with the text shown when the loader answers.
            EndedWell(QStringLiteral("Loader answered"),
                      [](const QString& box) { return box == QLatin1String("Device enabled!"); });
        },
        false);
}

void TfrmDevicePhilips89::ReadWork() {
    RangeWork([this] { return Handshake(); }, [this] {
        loader_->ReadMemory(Range());
        // Reached only when ReadMemory returns normally; an exception from it skips the success
        // message. The other work methods rely on the same order.
        EndedWell(RangeDoneText(okRead));
    });
}

void TfrmDevicePhilips89::ProgramWork(const TPhilipsInputs& in) {
    // Captures in by reference, which is valid as long as RangeWork runs the body before it
    // returns. The same holds for the status and security work below.
    RangeWork([this] { return Handshake(); }, [this, &in] {
        loader_->ProgramMemory(Range(), in);
        EndedWell(RangeDoneText(okProgram));
    });
}

void TfrmDevicePhilips89::VerifyWork() {
    RangeWork([this] { return Handshake(); },
              [this] {
                  int64_t bufFrom = 0;
                  // Finds the buffer address of the first image byte to compare: a grid starting
                  // at 0x1000 with a BufOffset of 0x20 gives 0x1020. The cast comes first so that
                  // the sum is made in 64 bits. Sync has to finish before the next line, which
                  // uses the result.
                  Sync([&] { bufFrom = int64_t(Grid->BegAddr()) + BufOffset; });
                  loader_->VerifyMemory(Range(), bufFrom);
                  EndedWell(RangeDoneText(okVerify));
              });
}

void TfrmDevicePhilips89::BlankCheckWork() {
    RangeWork([this] { return Handshake(); }, [this] {
        loader_->BlankCheckMemory(Range());
        EndedWell(RangeDoneText(okBlankCheck));
    });
}

void TfrmDevicePhilips89::MiscReadWork() {
    RangeWork([this] { return Handshake(); },
              [this] {
                  const TPhilipsMiscInfo m = loader_->MiscRead();
                  // The chip is read on the worker first, and only the finished result is copied
                  // into the window's fields, together with the refresh of the widgets.
                  Sync([&] {
                      ManufId = m.ManufId;
                      DevId1 = m.DevId1;
                      DevId2 = m.DevId2;
                      SecurityBits = m.SecurityBits;
                      StatusByte = m.StatusByte;
                      BootVector = m.BootVector;
                      ShowMiscInfo();
                  });
                  EndedWell(QStringLiteral("Signature and status read"));
              },
              false);
}

void TfrmDevicePhilips89::ProgramStatusWork(const TPhilipsInputs& in) {
    RangeWork([this] { return Handshake(); }, [this, &in] {
        loader_->ProgramStatus(in);
        EndedWell(QStringLiteral("Status byte written"));
    });
}

void TfrmDevicePhilips89::SecurityWork(const TPhilipsInputs& in) {
    RangeWork([this] { return Handshake(); }, [this, &in] {
        loader_->SetSecurity(in);
        EndedWell(QStringLiteral("Security bits written"));
    });
}
