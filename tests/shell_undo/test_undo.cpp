// Undo, redo and unsaved changes through the real main window: every kind of
// step back to the exact image, the questions before an image is lost, and
// the chip operations on the real Philips panel against the simulator.
#include "common/ui/Dialogs.h"
#include "device/SendThread.h"
#include "device/philips/ui/DevicePhilips89.h"
#include "image/ui/ComboDigEdit.h"
#include "image/ui/HexGrid.h"
#include "shell/MRUManager.h"
#include "shell/MainForm.h"
#include "sim/Philips89Sim.h"
#include "tests/support/FileDialogs.h"
#include "tests/support/MainWindowTest.h"
#include "tests/support/Wait.h"

#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QToolButton>
#include <deque>
#include <functional>
#include <optional>

namespace {

using Bytes = std::vector<uint8_t>;

// The element width is not part of a State, so two images that differ only in width compare equal.
// Tests that care about the width check DataSize() apart from this.
struct State {
    Bytes bytes;
    uint32_t beg = 0;
    bool operator==(const State&) const = default;
};

// Copies the bytes out, so a State stays as it was while the grid goes on changing. DataCount()
// counts bytes here, whatever the element width.
State Take(const THexGrid* g) {
    return {Bytes(g->Data(), g->Data() + g->DataCount()), g->BegAddr()};
}

// Multiplying by 13 runs through all 256 byte values before it repeats, and the i >> 8 term shifts
// each further block of 256, so neighbouring blocks differ and misplaced data shows. With the
// default seed byte 0 is 3, byte 1 is 1 * 13 + 3 = 0x10, and byte 256 is 4 rather than 3.
Bytes Pattern(int n, uint8_t seed = 3) {
    Bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        b[size_t(i)] = uint8_t(i * 13 + seed + (i >> 8));
    return b;
}

// The question names the image, so this text fits only while the image is still called New, before
// a file has been opened or saved.
const QString Unsaved = QStringLiteral("Save changes to New?");

// ---------------------------------------------------------------------------
// Every kind of step of the window, undone and redone

struct WindowCase {
    const char* name;
    // Has to change the image in exactly one undo step and without raising a message box, as the
    // test checks both. An ASSERT inside it leaves only this function; the test itself goes on to
    // its own checks.
    std::function<void(TfrmMain*, THexGrid*, const QString& dir)> change;
};

class WindowSteps : public MainWindowTest, public ::testing::WithParamInterface<WindowCase> {};

// Runs one of the constant operations. Scope 1 works on a selection and scope 2 on the range in
// edBegin and edEnd, so the caller sets those first. The scope and the constant are set before the
// click because the click applies them.
void Press(TfrmMain* w, int scope, int button, int constant) {
    w->rgRangeItems[scope]->setChecked(true);
    w->edConstant->SetValue(constant);
    w->SpeedButtons[button]->click();
}

TEST_P(WindowSteps, UndoAndRedoGiveTheExactImage) {
    Load(Pattern(300), dsByte, 0x40);
    // Load leaves an undo step and an image that counts as changed. Clearing the history makes the
    // loaded image the starting point, so the only step later on is the one under test.
    g->Document().ClearHistory();
    w->UpdateCaption();
    EXPECT_EQ(w->windowTitle(), "Kel-Vora: New");
    EXPECT_FALSE(w->Undo->isEnabled());
    const State before = Take(g);

    GetParam().change(w.get(), g, dir.path());
    const State after = Take(g);
    // Without this check a change that did nothing would pass the comparisons below, since before
    // and after would be the same image.
    ASSERT_NE(after, before);
    EXPECT_TRUE(w->Undo->isEnabled());
    EXPECT_FALSE(w->Redo->isEnabled());

    w->Undo->trigger();
    EXPECT_EQ(Take(g), before);
    EXPECT_EQ(w->StatusPanel0->text(), QStringLiteral("Size: 300 bytes"));
    // Undo being disabled after a single trigger proves that the whole change was one step, such
    // as the two keys typed in CellEdit.
    EXPECT_FALSE(w->Undo->isEnabled());
    EXPECT_TRUE(w->Redo->isEnabled());
    // For the other cases undo returns to the clean starting image, so the star must be gone
    // again. The test tells the two groups apart by the case name.
    EXPECT_TRUE(w->windowTitle().endsWith("*") == (QString(GetParam().name).startsWith("Open")))
        << w->windowTitle().toStdString(); // a loaded file is saved; undoing it is a change
    w->Redo->trigger();
    EXPECT_EQ(Take(g), after);
    // A second round shows that redo put the step back whole and that it can be undone and redone
    // again.
    w->Undo->trigger();
    w->Redo->trigger();
    EXPECT_EQ(Take(g), after);
    // The text after << is evaluated only when the check fails, so front() is called only when
    // there is at least one box.
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits. A
// case that loads a file must have a name that begins with "Open" and the others must not, because
// the caption check relies on it.
const WindowCase WindowCases[] = {
    {"CellEdit",
     [](TfrmMain* w, THexGrid* g, const QString&) {
         w->EditExecute();
         // Column and row count from 1 and a row holds 16 bytes, so column 3 of row 2 is byte (2 -
         // 1) * 16 + (3 - 1) = 18. The pattern has 0xED there, so typing 7A is a real change.
         g->FocusCell(3, 2);
         QLineEdit* e = g->InplaceEditor();
         e->selectAll();
         QTest::keyClicks(e, "7A");
         ASSERT_EQ(g->GetByte(18), 0x7A);
     }},
    {"FillAll", [](TfrmMain* w, THexGrid*, const QString&) { Press(w, 0, 0, 0x34); }},
    {"XorSelection",
     [](TfrmMain* w, THexGrid* g, const QString&) {
         // XOR with 0xFF flips every bit, so no byte it reaches can keep its old value.
         g->SetSelection({2, 1, 5, 4});
         Press(w, 1, 3, 0xFF);
     }},
    {"MulRangeInWords",
     [](TfrmMain* w, THexGrid* g, const QString&) {
         // The width is set first because the range counts in elements: 0x45 to 0x90 is 76 words,
         // or 152 of the 300 bytes.
         g->SetDataSize(dsWord);
         w->edBegin->SetValue(0x45);
         w->edEnd->SetValue(0x90);
         Press(w, 2, 6, 3);
     }},
    {"UpdateGridRangeGrows",
     [](TfrmMain* w, THexGrid*, const QString&) {
         // The new range is 0xFFFF - 0x10 + 1 = 65520 bytes from 0x10, in place of 300 bytes from
         // 0x40. Undo therefore has to bring back the size and the base address together.
         w->edBegin->SetValue(0x10);
         w->edEnd->SetValue(0xFFFF);
         w->sbUpdateGridRange->click();
     }},
    {"UpdateGridRangeCutsToOneByte",
     [](TfrmMain* w, THexGrid*, const QString&) {
         // Here the end lies below the beginning. The test does not check the resulting size, only
         // that the image changed and that undo brings back the 300 bytes at 0x40.
         w->edBegin->SetValue(0x20);
         w->edEnd->SetValue(0x10);
         w->sbUpdateGridRange->click();
     }},
    {"OpenBinary",
     [](TfrmMain* w, THexGrid*, const QString& dir) {
         QFile f(dir + "/a.bin");
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         f.write(QByteArray(1000, 'x'));
         // Closing flushes the buffered bytes to disk; OpenImage reads the file by its name and
         // could otherwise find it short.
         f.close();
         w->OpenImage(f.fileName());
     }},
    {"OpenHex",
     [](TfrmMain* w, THexGrid*, const QString& dir) {
         QFile f(dir + "/a.hex");
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         // Two data records with a gap between them: 2 bytes at 0x0100 and 2 bytes at 0x0200, then
         // the end record. Each checksum brings its record's sum to zero: 02 + 01 + 11 + 22 = 36
         // in hex, and 36 + CA = 100.
         f.write(":020100001122CA\n:02020000334485\n:00000001FF");
         f.close();
         w->OpenImage(f.fileName());
     }},
};

INSTANTIATE_TEST_SUITE_P(Kinds, WindowSteps, ::testing::ValuesIn(WindowCases),
                         [](const ::testing::TestParamInfo<WindowCase>& i) { return i.param.name; });

class Window : public MainWindowTest {};

TEST_F(Window, TheKeysUndoAndRedo) {
    w->activateWindow();
    // Qt delivers shortcuts only to the active window, so the key clicks below would do nothing
    // before this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    Load(Pattern(64));
    g->Document().ClearHistory();
    const State before = Take(g);
    Press(w.get(), 0, 0, 0x11);
    const State after = Take(g);
    QTest::keyClick(w.get(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(Take(g), before);
    QTest::keyClick(w.get(), Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(Take(g), after);
    // Undone once more so that Ctrl+Shift+Z, the second key for redo, has a step to bring back.
    QTest::keyClick(w.get(), Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(w.get(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(Take(g), after);
}

// A QLineEdit has an undo of its own on the same keys. With the focus in the cell editor, the keys
// must still step the image's history and not just the typed text.
TEST_F(Window, TheKeysInTheCellEditorUndoTheImage) {
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    Load(Pattern(64));
    g->Document().ClearHistory();
    const State before = Take(g);
    w->EditExecute();
    g->FocusCell(2, 1);
    QLineEdit* e = g->InplaceEditor();
    e->setFocus();
    e->selectAll();
    QTest::keyClicks(e, "5C");
    const State after = Take(g);
    ASSERT_NE(after, before);
    QTest::keyClick(e, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(Take(g), before);
    EXPECT_EQ(e->text(), "10"); // the editor shows the cell again (byte 1 of the pattern)
    QTest::keyClick(e, Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(Take(g), after);
    // The typed value was a single step, so one redo uses up all there is.
    EXPECT_FALSE(w->Redo->isEnabled());
}

// The star depends on where the image stands in its history relative to the last save, not on
// whether something was edited since: undo moves away from the saved state and sets the star, redo
// comes back to it and clears it.
TEST_F(Window, TheCaptionMarksUnsavedChanges) {
    ScriptedFileDialogs dialogs;
    EXPECT_EQ(w->windowTitle(), "Kel-Vora: New");
    Press(w.get(), 0, 0, 0x42);
    EXPECT_EQ(w->windowTitle(), "Kel-Vora: New*");
    const QString file = dir.filePath("saved.bin");
    // Queued before the trigger, because the dialog is opened and answered while SaveFile runs.
    dialogs.answers = {file};
    w->SaveFile->trigger();
    EXPECT_EQ(w->windowTitle(), "Kel-Vora: " + file);
    w->Undo->trigger();
    EXPECT_EQ(w->windowTitle(), "Kel-Vora: " + file + "*");
    w->Redo->trigger();
    EXPECT_EQ(w->windowTitle(), "Kel-Vora: " + file);
    // the EEPROM image counts as well, shown or not
    w->HexGrid_EE->SetByte(0, 0);
    EXPECT_EQ(w->windowTitle(), "Kel-Vora: " + file + "*");
}

// The bytes added by growing the image must be FF in memory and in both file formats. Four bytes
// grow to 8 words, which are 16 bytes, so 12 of them are fill.
TEST_F(Window, GrowthAndSavedFilesHoldFF) {
    ScriptedFileDialogs dialogs;
    Load(Bytes(4, 0x11));
    g->SetDataSize(dsWord);
    w->edBegin->SetValue(0);
    w->edEnd->SetValue(7); // 8 words
    w->sbUpdateGridRange->click();
    Bytes want(16, 0xFF);
    std::fill(want.begin(), want.begin() + 4, 0x11);
    EXPECT_EQ(Take(g).bytes, want);
    // The same image is saved twice, and the file name's extension picks the format: raw bytes for
    // .bin, Intel HEX for .hex.
    for (const char* name : {"grown.bin", "grown.hex"}) {
        dialogs.answers = {dir.filePath(name)};
        w->SaveFile->trigger();
    }
    QFile bin(dir.filePath("grown.bin")), hex(dir.filePath("grown.hex"));
    ASSERT_TRUE(bin.open(QIODevice::ReadOnly));
    EXPECT_EQ(bin.readAll(), QByteArray(reinterpret_cast<const char*>(want.data()), 16));
    ASSERT_TRUE(hex.open(QIODevice::ReadOnly));
    // One record of 0x10 bytes at address 0. The low byte of 10 + 4 * 11 + 12 * FF is 48 in hex,
    // so the checksum is 100 - 48 = B8. The end record has no line break after it.
    EXPECT_EQ(hex.readAll().toStdString(), ":1000000011111111FFFFFFFFFFFFFFFFFFFFFFFFB8\r\n:00000001FF");
}

// ---------------------------------------------------------------------------
// The questions before unsaved changes are lost

enum TLeave { lClose, lExit, lOpen, lRecent };
// One way to leave the image combined with one answer to the question.
struct AskCase {
    const char* name;
    TLeave leave;
    int answer; // mrSave, mrDiscard or mrCancel
};

class Questions : public MainWindowTest, public ::testing::WithParamInterface<AskCase> {};

// Each way of leaving must ask exactly once, with the same text and buttons. Cancel must leave
// everything as it was, Save must write the edited image before it goes, and Discard must go on
// without a save.
TEST_P(Questions, AskBeforeUnsavedChangesGo) {
    const AskCase c = GetParam();
    ScriptedFileDialogs dialogs;
    const QString other = dir.filePath("other.bin");
    {
        QFile f(other);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(10, '\x5A'));
    }
    // Puts the file in the recent list, which the lRecent case then picks it from.
    w->MRUManager->Add(other);
    Load(Pattern(100));
    const State edited = Take(g);
    const QString title = w->windowTitle();
    ASSERT_EQ(title, "Kel-Vora: New*");
    boxes.Clear();

    const QString saveAs = dir.filePath("kept.bin");
    boxes.answers = {c.answer};
    if (c.leave == lOpen) dialogs.answers.push_back(other); // the open dialog comes after the question
    // Goes to the front because the save dialog comes before the open dialog. For OpenSave the
    // queue is kept.bin, then other.bin.
    if (c.answer == mrSave) dialogs.answers.push_front(saveAs);
    switch (c.leave) {
    case lClose: w->close(); break;
    case lExit: w->Exit->trigger(); break;
    case lOpen: w->OpenFile->trigger(); break;
    case lRecent: w->MRUManager->OnClick(other); break;
    }
    ASSERT_EQ(boxes.boxes.size(), 1u) << boxes.Texts().back().toStdString();
    EXPECT_EQ(boxes.boxes[0].Text, Unsaved);
    EXPECT_EQ(boxes.boxes[0].Kind, mtConfirmation);
    EXPECT_EQ(boxes.boxes[0].Buttons, TMsgDlgButtons(mbSave | mbDiscard | mbCancel));

    const bool leaving = c.leave == lClose || c.leave == lExit;
    if (c.answer == mrCancel) {
        // nothing changed: the image, the caption, the window
        EXPECT_EQ(Take(g), edited);
        EXPECT_EQ(w->windowTitle(), title);
        EXPECT_TRUE(w->isVisible());
        // Even for lOpen, where an answer is waiting in the queue, Cancel must stop before the
        // open dialog appears.
        EXPECT_EQ(dialogs.requests.size(), 0u);
        return;
    }
    if (c.answer == mrSave) {
        ASSERT_GE(dialogs.requests.size(), 1u);
        EXPECT_TRUE(dialogs.requests[0].Save);
        QFile f(saveAs);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // Compared with the image taken before leaving, since after lOpen the grid already holds
        // the other file.
        EXPECT_EQ(f.readAll(), QByteArray(reinterpret_cast<const char*>(edited.bytes.data()),
                                          int(edited.bytes.size())));
    }
    if (leaving) {
        EXPECT_FALSE(w->isVisible());
    } else {
        EXPECT_EQ(Take(g).bytes, Bytes(10, 0x5A));
        // No star here: an image just read from a file counts as saved.
        EXPECT_EQ(w->windowTitle(), "Kel-Vora: " + other);
    }
}

// The Save answer is tried with lClose and lOpen, one that ends in a closed window and one that
// goes on to load another image.
const AskCase AskCases[] = {
    {"CloseCancel", lClose, mrCancel},   {"CloseDiscard", lClose, mrDiscard},
    {"CloseSave", lClose, mrSave},       {"ExitCancel", lExit, mrCancel},
    {"ExitDiscard", lExit, mrDiscard},   {"OpenCancel", lOpen, mrCancel},
    {"OpenDiscard", lOpen, mrDiscard},   {"OpenSave", lOpen, mrSave},
    {"RecentCancel", lRecent, mrCancel}, {"RecentDiscard", lRecent, mrDiscard},
};

INSTANTIATE_TEST_SUITE_P(Leaving, Questions, ::testing::ValuesIn(AskCases),
                         [](const ::testing::TestParamInfo<AskCase>& i) { return i.param.name; });

TEST_F(Window, ASavedOrUntouchedImageAsksNothing) {
    ScriptedFileDialogs dialogs;
    w->close(); // the fresh image
    EXPECT_TRUE(boxes.boxes.empty());
    // Closing only hid the window; the same object is shown again for the second half, now with an
    // image that was changed and then saved.
    w->show();
    Load(Pattern(20));
    dialogs.answers = {dir.filePath("x.hex")};
    w->SaveFile->trigger();
    w->close();
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
    EXPECT_FALSE(w->isVisible());
}

TEST_F(Window, TheSaveDialogCancelledIsCancel) {
    ScriptedFileDialogs dialogs;
    Load(Pattern(20));
    boxes.answers = {mrSave};
    // An empty optional stands for a dialog the user cancelled. The save then did not happen, so
    // the close must be given up too, and the image must still count as unsaved.
    dialogs.answers = {std::nullopt};
    w->close();
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->windowTitle(), "Kel-Vora: New*");
}

// ---------------------------------------------------------------------------
// The Philips panel on the simulator

class PanelDocument : public MainWindowTest {
protected:
    // Connects the window's port to a simulated chip. The simulator is started before its path is
    // asked for, and the base SetUp comes first because it provides the window.
    void SetUp() override {
        MainWindowTest::SetUp();
        sim = std::make_unique<TPhilips89Sim>("89C51RD+");
        sim->Start();
        w->CommPort.SetDeviceName(sim->SlavePath());
        w->CommPort.SetBaudRate(br2400);
        TSimulator* s = sim.get();
        // The observer keeps a plain pointer to the simulator, so the simulator must live for as
        // long as the port can still call it.
        w->CommPort.SetModemLineObserver([s](bool dtr, bool rts) { s->SetModemLines(dtr, rts); });
    }
    void TearDown() override {
        // The window side is taken down first and the simulator freed last, because of the pointer
        // the port's observer holds. In between, the check makes sure that no send thread outlives
        // its test.
        MainWindowTest::TearDown();
        EXPECT_EQ(TSendThread::Running(), 0);
        sim.reset();
    }
    // Gives nullptr when no Philips panel came up, as when the user cancels the question about
    // unsaved changes. Callers must check the result before using it.
    TfrmDevicePhilips89* Open() {
        w->OpenPhilips->trigger();
        auto* p = qobject_cast<TfrmDevicePhilips89*>(w->DevicePanel);
        if (p) {
            p->cbDevice->setCurrentIndex(3); // 89C51RD+
            p->cbDeviceChange();
        }
        return p;
    }
    // Starts an operation and waits for its end, which shows as Worker going back to nullptr. A
    // click that starts nothing also returns at once, so callers check the result of the operation
    // itself.
    void Run(TfrmDevice* p, QToolButton* b) {
        b->click();
        ASSERT_TRUE(WaitFor([p] { return p->Worker == nullptr; }, 30000));
    }
    std::unique_ptr<TPhilips89Sim> sim;
};

// The history here is the load, the panel's resize to 64 KiB, then the read. Two undos must
// therefore pass through the resized image to the first one, and two redos must lead back to what
// was read.
TEST_F(PanelDocument, AReadIsOneStepAndSoIsThePanelsResize) {
    Load(Pattern(256));
    const State first = Take(g);
    TfrmDevicePhilips89* p = Open();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(g->DataCount(), 0x10000);
    const State sized = Take(g);
    QByteArray chip(0x400, '\0');
    for (int i = 0; i < chip.size(); ++i)
        chip[i] = char(i * 7 + 1);
    sim->SetFlash(0x1000, chip);
    // Chip addresses 0x1000 to 0x13FF are 0x400 bytes, which land at 0x200 to 0x5FF in the image.
    p->edBufFrom->SetValue(0x200);
    p->edChipFrom->SetValue(0x1000);
    p->edChipTo->SetValue(0x13FF);
    boxes.Clear();
    Run(p, p->sbRead);
    ASSERT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString(); // no question
    const State read = Take(g);
    ASSERT_EQ(QByteArray(reinterpret_cast<const char*>(read.bytes.data()) + 0x200, 0x400), chip);
    EXPECT_EQ(g->Document().Origin(), ioChip);

    w->Undo->trigger();
    EXPECT_EQ(Take(g), sized);
    w->Undo->trigger();
    EXPECT_EQ(Take(g), first);
    w->Redo->trigger();
    w->Redo->trigger();
    EXPECT_EQ(Take(g), read);
}

// A panel that changes the element width keeps the bytes' addresses, and its
// step takes width and base back together; the width alone is no step.
TEST_F(PanelDocument, ThePanelsWidthChangeIsPartOfItsStep) {
    Load(Pattern(256), dsWord, 0x80);
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(g->DataSize(), dsByte);
    // Word address 0x80 is byte address 0x80 * 2 = 0x100, so the bytes keep their place although
    // the base number changes.
    EXPECT_EQ(g->BegAddr(), 0x100u);
    EXPECT_TRUE(w->tb8->isChecked());
    w->Undo->trigger();
    EXPECT_EQ(g->DataSize(), dsWord);
    // The width is checked on the line before because State does not hold it.
    EXPECT_EQ(Take(g), (State{Pattern(256), 0x80}));
    EXPECT_TRUE(w->tb16->isChecked());
    EXPECT_EQ(w->edBegin->Value(), 0x80);
    w->Redo->trigger();
    EXPECT_EQ(g->DataSize(), dsByte);
    EXPECT_EQ(g->BegAddr(), 0x100u);
    EXPECT_TRUE(w->tb8->isChecked());

    // The image already has the panel's size and base: only the width
    // changes, which leaves nothing to undo and nothing to save.
    w->DeviceClose->trigger();
    Load(Pattern(0x10000), dsWord, 0);
    g->Document().ClearHistory();
    // Makes the loaded image count as saved, so that Modified() below can become true only through
    // the panel.
    g->Document().SetSaved();
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(g->DataSize(), dsByte);
    EXPECT_FALSE(g->Document().CanUndo());
    EXPECT_FALSE(g->Document().Modified());
}

TEST_F(PanelDocument, UndoIsRefusedWhileAnOperationUsesTheImage) {
    Load(Pattern(256));
    TfrmDevicePhilips89* p = Open();
    ASSERT_NE(p, nullptr);
    sim->SetLine(2400); // slow enough to act in the middle
    // The flash holds 0x42 throughout while the image starts with 3, so the very first byte stored
    // already makes the image differ from the one taken before the read.
    sim->SetFlash(0, QByteArray(0x10000, '\x42'));
    p->edBufFrom->SetValue(0);
    p->edChipFrom->SetValue(0);
    p->edChipTo->SetValue(0xFFFF);
    const State before = Take(g);
    boxes.Clear();
    p->sbRead->click();
    // some of the chip has come in (the bar moves after the bytes are stored)
    ASSERT_TRUE(WaitFor([&] { return p->ProgressBar->value() > 0; }, 20000));
    ASSERT_NE(p->Worker, nullptr);
    for (QAction* a : {w->Undo, w->Redo}) {
        // Undo must stay enabled during the operation: it is refused with a message when
        // triggered, not greyed out. Redo may be in either state.
        EXPECT_TRUE(a == w->Redo || a->isEnabled());
        a->trigger();
    }
    ASSERT_EQ(boxes.boxes.size(), 1u); // Redo had no step: nothing to refuse
    EXPECT_TRUE(boxes.boxes[0].Text.startsWith("This memory image is in use by a running device operation."));
    EXPECT_EQ(g->DataCount(), 0x10000);
    // closing asks first and names the operation; No keeps it running
    boxes.answers = {mrNo};
    w->close();
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(boxes.boxes.back().Text,
              "The device operation \"Read\" is still running. Stop it and exit?");
    EXPECT_NE(p->Worker, nullptr);
    p->sbStop->click();
    // The worker must have ended before the undo below, which would otherwise be refused again.
    ASSERT_TRUE(WaitFor([p] { return p->Worker == nullptr; }, 10000));
    // what the stopped Read wrote is one step: undo gives the image before it
    EXPECT_NE(Take(g), before) << "the Read wrote nothing before the stop";
    w->Undo->trigger();
    EXPECT_EQ(Take(g), before);
}

// The panel works on 0x10000 bytes, so an image of 0x12000 would lose its last 0x2000. Growing an
// image raises no question, but a cut does. Cancel must leave the panel closed, the port disabled
// and the image whole; Discard lets the cut happen, and it can still be undone.
TEST_F(PanelDocument, APanelThatCutsAnUnsavedImageAsks) {
    for (int answer : {int(mrCancel), int(mrDiscard)}) {
        SCOPED_TRACE(answer);
        Load(Pattern(0x12000));
        const State edited = Take(g);
        boxes.Clear();
        boxes.answers = {answer};
        TfrmDevicePhilips89* p = Open();
        // Comparing the whole list checks the text and also that nothing else was asked.
        ASSERT_EQ(boxes.Texts(), std::vector<QString>{Unsaved});
        if (answer == mrCancel) {
            EXPECT_EQ(p, nullptr);
            EXPECT_FALSE(w->CommPort.Enabled());
            EXPECT_EQ(Take(g), edited);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(g->DataCount(), 0x10000);
        w->Undo->trigger(); // the panel's cut
        EXPECT_EQ(Take(g), edited);
        w->DeviceClose->trigger();
    }
}

TEST_F(PanelDocument, TheChipGetsFFPastTheLoadedData) {
    // A 2 KiB file loaded before the panel: the panel grows the image to
    // 64 KiB, and Program writes FF past the file, never a pattern.
    ScriptedFileDialogs dialogs;
    const QString file = dir.filePath("small.bin");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(0x800, '\0'));
    }
    w->OpenImage(file);
    TfrmDevicePhilips89* p = Open();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Take(g).bytes, [] {
        Bytes b(0x10000, 0xFF);
        std::fill(b.begin(), b.begin() + 0x800, 0);
        return b;
    }());
    p->edBufFrom->SetValue(0);
    p->edChipFrom->SetValue(0);
    // The range is 0x2000 bytes: the file's 0x800 zeros and 0x1800 bytes past them.
    p->edChipTo->SetValue(0x1FFF);
    // Programming flash can only clear bits, so 0x55 can become 0xFF only through an erase. Any
    // 0x55 left at the end would show a part that was not erased.
    sim->SetFlash(0, QByteArray(0x2000, '\x55')); // the erase must set it all
    boxes.Clear();
    Run(p, p->sbProgr);
    ASSERT_TRUE(boxes.boxes.empty()) << boxes.Texts().front().toStdString();
    const QByteArray flash = sim->Flash();
    EXPECT_EQ(flash.left(0x800), QByteArray(0x800, '\0'));
    EXPECT_EQ(flash.mid(0x800, 0x1800), QByteArray(0x1800, '\xFF'));
}

} // namespace
