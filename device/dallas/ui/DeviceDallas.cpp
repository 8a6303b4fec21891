/*
 * Builds the controls for the chip's MCON register, security lock and loader reset, and runs the
 * chip operations. A launcher hands a work procedure to the worker, which passes through
 * DallasWork for the shared start and error handling and then drives a TDallasLoader with this
 * panel as host. The worker reaches the controls through Sync, so values cross between the threads
 * as local copies or in Mcon. A success text is given only after the loader's procedure has
 * returned without an exception.
 */
#include "device/dallas/ui/DeviceDallas.h"

#include "common/ui/Command.h"
#include "common/ui/Dialogs.h"
#include "common/Exceptions.h"
#include "common/SysUtils.h"
#include "device/Comm.h"
#include "device/ui/DeviceWindow.h"
#include "device/SendThread.h"
#include "image/ui/ComboDigEdit.h"
#include "image/ui/HexGrid.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Changes a copy of the button's palette and sets it back, so the other colour roles stay as they
// were.
void SetTextColour(QToolButton* b, const QColor& c) {
    QPalette p = b->palette();
    p.setColor(QPalette::ButtonText, c);
    b->setPalette(p);
}

} // namespace

TfrmDeviceDallas::TfrmDeviceDallas(TDeviceWindow* owner) : TfrmDevice(owner) {
    setWindowTitle(QStringLiteral("Dallas DS5000FP"));
    Label16->setText(QStringLiteral("Dallas DS5000FP\\DS2250"));
    // The cast is unchecked: the base panel must have given pnDevice a QVBoxLayout before this
    // runs.
    auto* v = static_cast<QVBoxLayout*>(pnDevice->layout());

    using Handler = void (TfrmDevice::*)();
    // Handlers are pointers to members of the base class, hence the casts at the calls below; they
    // are valid because the object they are called on is this panel.
    auto textButton = [this](const char* name, const char* caption, Handler h) {
        return NewTextButton(QString::fromLatin1(name), QString::fromLatin1(caption), h);
    };
    const QColor teal(0x00, 0x80, 0x80), red(0xC0, 0x00, 0x00);

    // MCON.
    Panel4 = new QWidget(pnDevice);
    Panel4->setObjectName(QStringLiteral("Panel4"));
    auto* p4 = new QGridLayout(Panel4);
    p4->setContentsMargins(4, 2, 4, 2);
    rgMaxUs = new QGroupBox(QStringLiteral("Max usable address"), Panel4);
    rgMaxUs->setObjectName(QStringLiteral("rgMaxUs"));
    auto* rl = new QHBoxLayout(rgMaxUs); // two columns
    maxUsGroup_ = new QButtonGroup(this);
    for (int i = 0; i < 2; ++i) {
        rgMaxUsItems[i] =
            new QRadioButton(i == 0 ? QStringLiteral("1FFFH") : QStringLiteral("7FFFH"), rgMaxUs);
        // The button's id is its item index, which MaxUs returns and TDallasLoader::BuildMcon
        // takes: 0 for 1FFFH, 1 for 7FFFH.
        maxUsGroup_->addButton(rgMaxUsItems[i], i);
        rl->addWidget(rgMaxUsItems[i]);
    }
    p4->addWidget(rgMaxUs, 0, 0, 1, 2);
    Label6 = new QLabel(QStringLiteral("Start. address \nof Data Memory:"), Panel4);
    Label6->setObjectName(QStringLiteral("Label6"));
    p4->addWidget(Label6, 1, 0);
    cbPartition = new QComboBox(Panel4);
    cbPartition->setObjectName(QStringLiteral("cbPartition"));
    cbPartition->addItems(TDallasLoader::PartitionNames());
    // No partition is preselected, so writing MCON is refused until one is picked or a read has
    // set it.
    cbPartition->setCurrentIndex(-1);
    p4->addWidget(cbPartition, 1, 1);
    Label8 = new QLabel(QStringLiteral("Bank CE2:"), Panel4);
    Label8->setObjectName(QStringLiteral("Label8"));
    p4->addWidget(Label8, 2, 0);
    cbCE2 = new QCheckBox(Panel4); // the box alone
    cbCE2->setObjectName(QStringLiteral("cbCE2"));
    p4->addWidget(cbCE2, 2, 1);
    sbReadMCON = textButton("sbReadMCON", "Read MCON",
                            static_cast<Handler>(&TfrmDeviceDallas::sbReadMCONClick));
    sbWriteMCON = textButton("sbWriteMCON", " Write MCON",
                             static_cast<Handler>(&TfrmDeviceDallas::sbWriteMCONClick));
    SetTextColour(sbReadMCON, teal);
    SetTextColour(sbWriteMCON, red);
    auto* mb = new QHBoxLayout;
    for (QToolButton* b : {sbWriteMCON, sbReadMCON}) {
        b->setParent(Panel4);
        mb->addWidget(b);
    }
    mb->addStretch();
    p4->addLayout(mb, 3, 0, 1, 2);
    // Positions 1, 2 and 3 are filled in turn, which keeps MCON, lock and reset in this order
    // below the layout's first item.
    v->insertWidget(1, Panel4);

    // Security lock.
    Panel5 = new QWidget(pnDevice);
    Panel5->setObjectName(QStringLiteral("Panel5"));
    auto* p5 = new QHBoxLayout(Panel5);
    p5->setContentsMargins(4, 2, 4, 2);
    // Each caption says what its command does: the loader answers Z with
    // "LOCKED" and U, after erasing the chip, with "UNLOCKED".
    sbLock =
        textButton("sbLock", "Set SecLock", static_cast<Handler>(&TfrmDeviceDallas::sbLockClick));
    sbUnLock = textButton("sbUnLock", "Clear SecLock",
                          static_cast<Handler>(&TfrmDeviceDallas::sbUnLockClick));
    SetTextColour(sbLock, teal);
    SetTextColour(sbUnLock, red);
    for (QToolButton* b : {sbLock, sbUnLock}) {
        b->setParent(Panel5);
        p5->addWidget(b);
    }
    p5->addStretch();
    v->insertWidget(2, Panel5);

    Panel2 = new QWidget(pnDevice);
    Panel2->setObjectName(QStringLiteral("Panel2"));
    auto* p2 = new QHBoxLayout(Panel2);
    p2->setContentsMargins(4, 2, 4, 2);
    sbReset = textButton("sbReset", "Reset loader",
                         static_cast<Handler>(&TfrmDeviceDallas::sbResetLoaderClick));
    sbReset->setParent(Panel2);
    p2->addWidget(sbReset);
    p2->addStretch();
    v->insertWidget(3, Panel2); // above the range fields

    // BlankCheckDevice does nothing for this chip, so its button is not offered.
    sbBlankCheck->hide();

    // Creation proper.
    edChipTo->SetMaxValue(0x7FFF);
    Comm->SetFlowControl(fcSoftware); // the loader holds the line with XON/XOFF
    // 0x8000 bytes hold the addresses 0 to 0x7FFF, matching the limit set on edChipTo.
    SizeCodeImage(0x8000, dsByte);
    ElementKind = 1;
    MainWindow->UpdateToolBarExecute();
    MainWindow->UpdateStatusLine();
}

// ---------------------------------------------------------------------------
// Launchers

void TfrmDeviceDallas::ReadDevice() {
    StartWorker([this] { ReadWork(); });
}

void TfrmDeviceDallas::ProgramDevice() {
    StartWorker([this] { ProgramWork(); });
}

void TfrmDeviceDallas::VerifyDevice() {
    StartWorker([this] { VerifyWork(); });
}

void TfrmDeviceDallas::BlankCheckDevice() {}

void TfrmDeviceDallas::sbResetLoaderClick() {
    StartWorker([this] { ResetLoaderWork(); });
}

void TfrmDeviceDallas::sbLockClick() {
    StartWorker([this] { LockWork(); });
}

void TfrmDeviceDallas::sbUnLockClick() {
    // Clearing the lock erases the whole chip, and one click does it.
    if (Worker) return;
    // Asked before a worker exists; any answer but OK leaves without sending a command.
    if (MessageDlg(UnlockQuestion(), mtConfirmation, mbOK | mbCancel) != mrOk) return;
    StartWorker([this] { UnlockWork(); });
}

void TfrmDeviceDallas::sbReadMCONClick() {
    StartWorker([this] { ReadMconWork(); });
}

void TfrmDeviceDallas::sbWriteMCONClick() {
    StartWorker([this] { WriteMconWork(); });
}

QString TfrmDeviceDallas::UnlockQuestion() {
    return QStringLiteral("Clear the security lock? The loader erases the whole chip to do it.");
}

// ---------------------------------------------------------------------------
// MCON controls

int TfrmDeviceDallas::MaxUs() const {
    // Qt gives -1 when no button is checked, the value BuildMcon takes as "not chosen".
    return maxUsGroup_->checkedId();
}

void TfrmDeviceDallas::SetMaxUs(int index) {
    if (index == 0 || index == 1) {
        rgMaxUsItems[index]->setChecked(true);
        return;
    }
    // An exclusive group does not let its checked button be cleared, so exclusivity is lifted
    // while both are unchecked and then restored.
    maxUsGroup_->setExclusive(false);
    for (QRadioButton* r : rgMaxUsItems)
        r->setChecked(false);
    maxUsGroup_->setExclusive(true);
}

// Leaves the result in Mcon, where -1 means that an item was not chosen and the reason has been
// shown. The dialog and the controls tie it to the window's thread.
void TfrmDeviceDallas::BuildMcon() {
    QString why;
    Mcon = TDallasLoader::BuildMcon(cbPartition->currentIndex(), MaxUs(), cbCE2->isChecked(), why);
    if (Mcon < 0) MessageDlg(why, mtError, mbOK);
}

// Bits 7 to 4 are the partition item, bit 3 the address limit and bit 2 the CE2 bank; bits 1 and 0
// have no control. For example, 5CH selects item 5, checks 7FFFH and ticks CE2, while 80H selects
// item 8, checks 1FFFH and clears CE2.
void TfrmDeviceDallas::ShowMcon() {
    cbPartition->setCurrentIndex((Mcon >> 4) & 0x0F);
    SetMaxUs((Mcon & 0x08) ? 1 : 0);
    cbCE2->setChecked((Mcon & 0x04) != 0);
}

// ---------------------------------------------------------------------------
// Work procedures

TDallasImage TfrmDeviceDallas::ImageOfRange() const {
    // Gathers the settings into a value, so the worker can use them during the exchange without
    // touching the controls.
    TDallasImage image;
    image.Range = Range();
    image.BegAddr = Grid->BegAddr();
    image.Fill = uint8_t(Grid->DefaultData());
    return image;
}

void TfrmDeviceDallas::DallasWork(bool usesRange, const std::function<void(TDallasLoader&)>& body) {
    // Both steps stand outside the try block, so an exception from either leaves without being
    // shown here. The range must be prepared before body calls ImageOfRange.
    if (usesRange) Sync([this] { PrepareRange(); });
    Sync([this] { DisableButtons(); });
    // The loader object is new for each operation, but Connected is passed by reference and
    // carries over, so a later operation can skip the handshake.
    TDallasLoader loader(*this, Connected);
    try {
        body(loader);
    } catch (const EAbort&) {
        // This handler must come before the general one, which would otherwise report a stop as an
        // error.
        throw; // a stop, or what has been said already
    } catch (...) {
        // A serial error or an answer that does not parse must not look
        // like a finished operation.
        SyncError(WithFullStop(ExceptionMessage(std::current_exception())));
        // The error has been shown by now, so it goes on as an abort, which callers do not report
        // again.
        Abort();
    }
}

void TfrmDeviceDallas::ResetLoaderWork() {
    DallasWork(false, [this](TDallasLoader& l) {
        l.ResetLoaderWork();
        // The test accepts only a box text that begins with "Answer: ", so a text such as "No
        // Answer!" does not pass.
        EndedWell(QStringLiteral("Loader answered"),
                  [](const QString& box) { return box.startsWith(QLatin1String("Answer: ")); });
    });
}

void TfrmDeviceDallas::ReadWork() {
    DallasWork(true, [this](TDallasLoader& l) {
        TDallasImage image;
        // The lambda fills a local by reference, which relies on Sync returning only after it has
        // run.
        Sync([&] { image = ImageOfRange(); });
        try {
            l.ReadWork(image);
        } catch (...) {
            // A read that fails part way may already have stored bytes in the image, so the grids
            // are refreshed here too. A failure of that refresh is swallowed so that it does not
            // replace the read's own error.
            try {
                Sync([this] { RefreshGrids(); });
            } catch (...) {
            }
            // The inner handler has ended, so this rethrows the read's exception, not one from the
            // refresh.
            throw;
        }
        Sync([this] { RefreshGrids(); });
        EndedWell(RangeDoneText(okRead));
    });
}

void TfrmDeviceDallas::VerifyWork() {
    DallasWork(true, [this](TDallasLoader& l) {
        TDallasImage image;
        Sync([&] { image = ImageOfRange(); });
        // An exception from the loader skips the line below, so no success text follows a failed
        // verify.
        l.VerifyWork(image);
        EndedWell(RangeDoneText(okVerify));
    });
}

void TfrmDeviceDallas::ProgramWork() {
    DallasWork(true, [this](TDallasLoader& l) {
        TDallasImage image;
        Sync([&] { image = ImageOfRange(); });
        // TDallasImage carries the range, base address and fill value but no data; the loader has
        // this panel as its host for the rest.
        l.ProgramWork(image);
        EndedWell(RangeDoneText(okProgram));
    });
}

void TfrmDeviceDallas::ReadMconWork() {
    DallasWork(false, [this](TDallasLoader& l) {
        // The loader returns quietly when it gets no answer, so only the callback can tell that a
        // value arrived.
        bool read = false;
        l.ReadMconWork([this, &read](int mcon) {
            // The callback runs on the worker, so storing and showing the value are moved to the
            // window's thread together.
            Sync([this, mcon] {
                Mcon = mcon;
                ShowMcon();
            });
            read = true;
        });
        if (read) EndedWell(QStringLiteral("MCON read"));
    });
}

void TfrmDeviceDallas::WriteMconWork() {
    DallasWork(false, [this](TDallasLoader& l) {
        // A local copy is tested at the end because Mcon may still hold a value from an earlier
        // read or write.
        int mcon = -1;
        l.WriteMconWork([this, &mcon] {
            // The controls are read when the loader asks for the value, not when the button was
            // clicked. BuildMcon may open a dialog, which also needs the window's thread.
            Sync([this, &mcon] {
                BuildMcon();
                mcon = Mcon;
            });
            return mcon;
        });
        // Still -1 when the loader did not answer or an item was not chosen; neither may be
        // reported as written.
        if (mcon >= 0) EndedWell(QStringLiteral("MCON written"));
    });
}

void TfrmDeviceDallas::LockWork() {
    DallasWork(false, [this](TDallasLoader& l) {
        l.LockWork();
        // The test turns down "No answer!" in any letter case, which also covers the "No Answer!"
        // of a failed handshake.
        EndedWell(QStringLiteral("Security lock set"),
                  [](const QString& box) {
                      return box.compare(QLatin1String("No answer!"), Qt::CaseInsensitive) != 0;
                  });
    });
}

// Asks nothing itself: the confirmation is in sbUnLockClick, so another caller must obtain it
// before starting this erase.
void TfrmDeviceDallas::UnlockWork() {
    DallasWork(false, [this](TDallasLoader& l) {
        l.UnlockWork();
        EndedWell(QStringLiteral("Security lock cleared, chip erased"),
                  [](const QString& box) {
                      return box.compare(QLatin1String("No answer!"), Qt::CaseInsensitive) != 0;
                  });
    });
}
