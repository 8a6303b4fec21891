// The desktop's usual keys and menu items through the real main window:
// open, save in place, save as, quit, select all, copy and paste (hex text
// and raw bytes, one step of the image), and a mnemonic on every menu item.
#include "image/ui/HexGrid.h"
#include "shell/MainForm.h"
#include "tests/support/FileDialogs.h"
#include "tests/support/MainWindowTest.h"

#include <QClipboard>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QSet>

namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is i * 7 + 0x30 cut to eight bits, so Pattern(4) is 30 37 3E 45. As 7 is odd, the first
// 256 bytes all differ, and a byte stored or copied at the wrong offset shows up in a comparison.
Bytes Pattern(int n) {
    Bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        b[size_t(i)] = uint8_t(i * 7 + 0x30);
    return b;
}

// Returns a copy, so a result stays valid while later steps edit or reload the grid. The length is
// in bytes, in word mode too.
Bytes Image(const THexGrid* g) {
    return Bytes(g->Data(), g->Data() + g->DataCount());
}

// A file that can't be opened reads as empty, so a missing file fails the content checks instead
// of stopping here.
QByteArray ReadAll(const QString& name) {
    QFile f(name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ASSERT_TRUE needs a void function and leaves only this one; the caller goes on after a failure.
// The file is closed on return, so the data is on disk before a caller opens it.
void WriteAll(const QString& name, const QByteArray& data) {
    QFile f(name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

class Keys : public MainWindowTest {
protected:
    // The base set-up comes first because w and g are used right after it. Qt matches window
    // shortcuts only in the active window, so the key tests would fail without the wait.
    void SetUp() override {
        MainWindowTest::SetUp();
        w->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
        g->setFocus();
    }
    // The key, or the menu item of the same command.
    void Run(bool byMenu, QKeySequence key, QAction* action) {
        if (!byMenu) {
            QTest::keySequence(w.get(), key);
            return;
        }
        // the item as the user finds it: in a menu of the menu bar
        bool found = false;
        // Looks only at the direct items of each top menu. An action that works but was left out
        // of the menus fails here, which trigger() alone would not notice.
        for (QAction* top : w->menuBar()->actions())
            if (top->menu() && top->menu()->actions().contains(action)) found = true;
        ASSERT_TRUE(found) << action->text().toStdString();
        action->trigger();
    }
    // Gives the image a real file to be saved back to, and returns the full path so that a test
    // can read the file again.
    QString LoadFile(const QString& fileName, const Bytes& bytes) {
        const QString name = dir.filePath(fileName);
        WriteAll(name,
                 QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
        w->OpenImage(name);
        return name;
    }
    // Answers are queued before the command that asks for them; each request is recorded in order,
    // and its Save flag tells a save dialog from an open one. The count runs on through a whole
    // test.
    ScriptedFileDialogs dialogs;
};

class ByKeyOrMenu : public Keys, public ::testing::WithParamInterface<bool> {
protected:
    bool byMenu() const { return GetParam(); }
};

TEST_P(ByKeyOrMenu, OpenAsksForAFile) {
    const QString name = LoadFile("in.bin", {1, 2, 3});
    dialogs.answers.push_back(name);
    Load(Pattern(8));
    // Answers the question about the unsaved image that Load put in place of the file. It must be
    // queued before Run, as the command asks while Run is still going.
    boxes.answers.push_back(mrDiscard);
    Run(byMenu(), QKeySequence(Qt::CTRL | Qt::Key_O), w->OpenFile);
    ASSERT_EQ(dialogs.requests.size(), 1u);
    EXPECT_FALSE(dialogs.requests[0].Save);
    EXPECT_EQ(Image(g), (Bytes{1, 2, 3}));
}

TEST_P(ByKeyOrMenu, SaveWritesTheFileItCameFromWithoutADialog) {
    const QString name = LoadFile("in.bin", Pattern(32));
    // Byte 3 of the pattern is 0x45, so this is a real change and the file on disk differs until
    // it is saved.
    g->SetByte(3, 0xA5);
    Run(byMenu(), QKeySequence(Qt::CTRL | Qt::Key_S), w->Save);
    EXPECT_TRUE(dialogs.requests.empty());
    Bytes expect = Pattern(32);
    expect[3] = 0xA5;
    EXPECT_EQ(ReadAll(name), QByteArray(reinterpret_cast<const char*>(expect.data()), 32));
    EXPECT_FALSE(g->Document().Modified());
    EXPECT_EQ(w->windowTitle(), "Kel-Vora: " + name);
}

TEST_P(ByKeyOrMenu, SaveKeepsTheHexFormOfAHexFile) {
    const QString name = dir.filePath("in.hex");
    // One record of two data bytes at address 0x0100. The last byte makes the record sum to zero:
    // 02 + 01 + 00 + 00 + 11 + 22 = 36 hex, and 100 - 36 = CA. With 33 in place of 11 the sum is
    // 58, hence the A8 expected below; the address must stay 0100.
    WriteAll(name, ":020100001122CA\n:00000001FF\n");
    w->OpenImage(name);
    g->SetByte(0, 0x33);
    Run(byMenu(), QKeySequence(Qt::CTRL | Qt::Key_S), w->Save);
    EXPECT_TRUE(dialogs.requests.empty());
    EXPECT_TRUE(ReadAll(name).startsWith(":020100003322A8")) << ReadAll(name).toStdString();
}

// Images of no file ask for a name, as "Save file" does.
TEST_P(ByKeyOrMenu, SaveOfANewOrChipImageAsksForAName) {
    // Nothing has been loaded yet, so there is no file name to save to. No answer is queued; only
    // the request itself matters here.
    Run(byMenu(), QKeySequence(Qt::CTRL | Qt::Key_S), w->Save);
    ASSERT_EQ(dialogs.requests.size(), 1u);
    EXPECT_TRUE(dialogs.requests[0].Save);

    const QString name = LoadFile("in.bin", Pattern(16));
    TImageDocument& d = g->Document();
    // The direct write to Data() has to stand between BeginExternal and EndExternal, which tell
    // the document that its contents now come from the chip. From then on Save must not write to
    // in.bin, although that file was loaded last.
    d.BeginExternal(0, 16, ioChip); // what a chip Read does
    g->Data()[0] = 0x99;
    d.EndExternal();
    const QString other = dir.filePath("chip.bin");
    dialogs.answers.push_back(other);
    Run(byMenu(), QKeySequence(Qt::CTRL | Qt::Key_S), w->Save);
    ASSERT_EQ(dialogs.requests.size(), 2u);
    // QByteArray holds char, which may be signed; the cast gives both sides the same type and
    // value.
    EXPECT_EQ(ReadAll(other).at(0), char(0x99));
    EXPECT_EQ(ReadAll(name).at(0), char(Pattern(16)[0])); // the loaded file is untouched
}

TEST_P(ByKeyOrMenu, SaveAsAlwaysAsks) {
    const QString name = LoadFile("in.bin", Pattern(16));
    const QString other = dir.filePath("other.bin");
    dialogs.answers.push_back(other);
    // The action named SaveFile is the one that asks for a name; Save writes in place. Afterwards
    // the new name is the current file.
    Run(byMenu(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S), w->SaveFile);
    ASSERT_EQ(dialogs.requests.size(), 1u);
    EXPECT_TRUE(dialogs.requests[0].Save);
    EXPECT_EQ(ReadAll(other).size(), 16);
    EXPECT_EQ(w->CurrentFile, other);
}

TEST_P(ByKeyOrMenu, QuitAsksAboutUnsavedChangesFirst) {
    // An edit is needed first, since the question is about unsaved changes. "New" in its text
    // stands for an image without a file. Cancel must leave the window open, and the second try
    // with discard must close it.
    g->SetByte(0, 0x12);
    boxes.answers.push_back(mrCancel);
    Run(byMenu(), QKeySequence(Qt::CTRL | Qt::Key_Q), w->Exit);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].Text, "Save changes to New?");
    EXPECT_TRUE(w->isVisible());
    boxes.answers.push_back(mrDiscard);
    Run(byMenu(), QKeySequence(Qt::CTRL | Qt::Key_Q), w->Exit);
    EXPECT_FALSE(w->isVisible());
}

TEST_P(ByKeyOrMenu, SelectAllSelectsEveryDataCell) {
    Load(Pattern(40));
    g->FocusCell(3, 2);
    Run(byMenu(), QKeySequence(Qt::CTRL | Qt::Key_A), w->SelectAll);
    // The rectangle is left, top, right, bottom, with row 0 and column 0 taken by the headers. 40
    // bytes at 16 a row need three rows; the last has only 8 cells, yet the selection spans the
    // full width.
    EXPECT_EQ(g->Selection(), (TGridRect{1, 1, 16, 3}));
}

TEST_P(ByKeyOrMenu, CopyPutsTheSelectionAsHexText) {
    Load(Pattern(40));
    g->SetSelection({15, 1, 16, 2}); // the last two cells of rows 0 and 1
    Run(byMenu(), QKeySequence(Qt::CTRL | Qt::Key_C), w->Copy);
    const Bytes p = Pattern(40);
    auto hex = [](uint8_t b) { return QString::asprintf("%02X", b); };
    // Cells are joined by a space and rows by a line break, with none at the end. Here the text is
    // "92 99", then "02 09", which also shows that leading zeros are kept.
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              hex(p[14]) + " " + hex(p[15]) + "\n" + hex(p[30]) + " " + hex(p[31]));
}

TEST_P(ByKeyOrMenu, PasteIsOneStepOfTheImage) {
    Load(Pattern(64));
    // Leaves the paste as the only thing to undo. Otherwise CanUndo() at the end could be true
    // because of earlier steps, and would say nothing about the paste being a single one.
    g->Document().ClearHistory();
    QGuiApplication::clipboard()->setText("DE AD be ef");
    // Column 3, row 2 is (2 - 1) * 16 + (3 - 1) = 18.
    g->FocusCell(3, 2); // byte 18
    Run(byMenu(), QKeySequence(Qt::CTRL | Qt::Key_V), w->Paste);
    Bytes expect = Pattern(64);
    std::copy_n(Bytes{0xDE, 0xAD, 0xBE, 0xEF}.begin(), 4, expect.begin() + 18);
    EXPECT_EQ(Image(g), expect);
    w->UndoExecute();
    EXPECT_EQ(Image(g), Pattern(64));
    EXPECT_FALSE(g->Document().CanUndo());
}

// Runs each test of the suite twice, false by key and true by menu; the lambda puts Key or Menu
// into the test name.
INSTANTIATE_TEST_SUITE_P(Commands, ByKeyOrMenu, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "Menu" : "Key";
                         });

// In edit mode the cell editor has the focus: the keys still act on the image.
TEST_F(Keys, InTheCellEditorTheKeysActOnTheImage) {
    Load(Pattern(48));
    w->EditExecute();
    g->FocusCell(1, 1);
    QLineEdit* e = g->InplaceEditor();
    e->setFocus();
    ASSERT_TRUE(e->hasFocus());
    // The key goes to the editor itself. A QLineEdit has its own select all, copy and paste, so
    // without special handling these keys would act on the text of one cell.
    QTest::keyClick(e, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(g->Selection(), (TGridRect{1, 1, 16, 3}));
    g->SetSelection({1, 1, 4, 1});
    QTest::keyClick(e, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "30 37 3E 45");
    g->FocusCell(1, 3); // byte 32
    e->setFocus();
    QTest::keyClick(e, Qt::Key_V, Qt::ControlModifier);
    const Bytes img = Image(g);
    // The pattern has 10 hex at byte 32, so these values can only have come from the paste.
    EXPECT_EQ(Bytes(img.begin() + 32, img.begin() + 36), (Bytes{0x30, 0x37, 0x3E, 0x45}));
}

// ---- copy and paste round trips --------------------------------------------

struct PasteCase {
    // Becomes part of the test name, so it may hold only letters and digits and must be unique in
    // the table.
    const char* name;
    TDataSize size;
    // A function rather than a string, because one case sets several formats at once.
    std::function<void(QClipboard*)> put; // what the clipboard holds
    Bytes expect;                         // the bytes stored from byte 4 on
};

// Together the cases fix how a paste is read: raw bytes win over text, text made of whole hex
// pairs gives bytes, and other text gives its character codes. "ABC" has an odd number of digits
// and so is text. In word mode 4142 is stored as 41 42, in the order written.
const PasteCase PasteCases[] = {
    {"HexText", dsByte, [](QClipboard* c) { c->setText("01 02 0a FF"); }, {0x01, 0x02, 0x0A, 0xFF}},
    {"HexLinesAndWords",
     dsByte,
     [](QClipboard* c) { c->setText("0102\n0A0B\n"); },
     {1, 2, 0x0A, 0x0B}},
    {"WordHexText",
     dsWord,
     [](QClipboard* c) { c->setText("4142 4344"); },
     {0x41, 0x42, 0x43, 0x44}},
    {"OtherTextAsItsCodes",
     dsByte,
     [](QClipboard* c) { c->setText("Hi 5"); },
     {'H', 'i', ' ', '5'}},
    {"OddHexIsText", dsByte, [](QClipboard* c) { c->setText("ABC"); }, {'A', 'B', 'C'}},
    {"RawBytes",
     dsByte,
     [](QClipboard* c) {
         auto* m = new QMimeData;
         // The length is given because the data begins with a zero byte, where a plain C string
         // would end.
         m->setData("application/octet-stream", QByteArray("\x00\x0d\x0a\xff\x80", 5));
         m->setText("ignored");
         // The clipboard takes ownership of m, so it must not be deleted here.
         c->setMimeData(m);
     },
     {0x00, 0x0D, 0x0A, 0xFF, 0x80}},
};

class Paste : public Keys, public ::testing::WithParamInterface<PasteCase> {};

TEST_P(Paste, StoresAtTheSelectionAndUndoesInOneStep) {
    const PasteCase& c = GetParam();
    Load(Pattern(64), c.size);
    g->Document().ClearHistory();
    c.put(QGuiApplication::clipboard());
    // A word cell holds two bytes: (3 - 1) * 2 = 4, and for bytes 5 - 1 = 4.
    g->FocusCell(c.size == dsWord ? 3 : 5, 1); // byte 4 either way
    QTest::keyClick(w.get(), Qt::Key_V, Qt::ControlModifier);
    Bytes expect = Pattern(64);
    std::copy(c.expect.begin(), c.expect.end(), expect.begin() + 4);
    EXPECT_EQ(Image(g), expect);
    // A paste that fits must not bring up a message.
    EXPECT_TRUE(boxes.boxes.empty());
    QTest::keyClick(w.get(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(Image(g), Pattern(64));
    EXPECT_FALSE(g->Document().CanUndo());
}

INSTANTIATE_TEST_SUITE_P(Clipboard, Paste, ::testing::ValuesIn(PasteCases),
                         [](const ::testing::TestParamInfo<PasteCase>& i) { return i.param.name; });

// Copy, then paste elsewhere: the same bytes, in both element widths.
class RoundTrip : public Keys, public ::testing::WithParamInterface<TDataSize> {};

TEST_P(RoundTrip, CopyThenPasteGivesBackTheBytes) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[size_t(i)] = uint8_t(i);
    Load(all, GetParam());
    g->SetSelection({1, 1, 16, 8}); // half the image, every byte value of it
    QTest::keyClick(w.get(), Qt::Key_C, Qt::ControlModifier);
    // The selection is 16 * 8 = 128 cells, which is 128 bytes in byte mode and 256, all of the
    // image, in word mode.
    const int half = GetParam() == dsWord ? 256 : 128;
    // the text alone, as another program would hand it back
    const QString text = QGuiApplication::clipboard()->text();
    // Setting plain text drops the other formats that Copy stored, so the paste has to parse the
    // hex text and can't fall back on the raw bytes.
    QGuiApplication::clipboard()->setText(text);
    Bytes fresh(size_t(half * 2), 0);
    Load(fresh, GetParam());
    // In byte mode the paste starts at row 9, byte 8 * 16 = 128, away from where it was copied. In
    // word mode it starts at byte 0 of a 512-byte image.
    g->FocusCell(1, GetParam() == dsWord ? 1 : 9);
    QTest::keyClick(w.get(), Qt::Key_V, Qt::ControlModifier);
    const Bytes img = Image(g);
    const int at = GetParam() == dsWord ? 0 : 128;
    EXPECT_EQ(Bytes(img.begin() + at, img.begin() + at + half),
              Bytes(all.begin(), all.begin() + half));
}

INSTANTIATE_TEST_SUITE_P(Widths, RoundTrip, ::testing::Values(dsByte, dsWord),
                         [](const ::testing::TestParamInfo<TDataSize>& i) {
                             return i.param == dsWord ? "Word" : "Byte";
                         });

TEST_F(Keys, RawBytesRoundTripThroughTheClipboard) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[size_t(i)] = uint8_t(255 - i);
    Load(all);
    QTest::keyClick(w.get(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(w.get(), Qt::Key_C, Qt::ControlModifier);
    const QMimeData* m = QGuiApplication::clipboard()->mimeData();
    // Every byte value, zero included, must be in the raw format. The object belongs to the
    // clipboard and is read before anything else is put there.
    ASSERT_TRUE(m && m->hasFormat("application/octet-stream"));
    EXPECT_EQ(m->data("application/octet-stream"),
              QByteArray(reinterpret_cast<const char*>(all.data()), 256));
    Load(Bytes(256, 0));
    g->FocusCell(1, 1);
    QTest::keyClick(w.get(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(Image(g), all);
}

TEST_F(Keys, PastePastTheEndStoresWhatFitsAndSaysSo) {
    Load(Pattern(20));
    QGuiApplication::clipboard()->setText("11 22 33 44 55 66");
    g->FocusCell(1, 2); // byte 16: four bytes fit
    QTest::keyClick(w.get(), Qt::Key_V, Qt::ControlModifier);
    const Bytes img = Image(g);
    // The image must not grow. The size is asserted first because the next line takes iterators
    // from byte 16 on.
    ASSERT_EQ(img.size(), 20u);
    EXPECT_EQ(Bytes(img.begin() + 16, img.end()), (Bytes{0x11, 0x22, 0x33, 0x44}));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].Text,
              "The image ends before the pasted data: 4 of 6 bytes were pasted.");
}

// ---- mnemonics -------------------------------------------------------------

// Every menu and every item of it has its own access key.
TEST_F(Keys, EveryMenuItemHasItsOwnMnemonic) {
    // Gives the letter after the first '&' in lower case, so that F and f count as the same key,
    // or a null QChar when there is none.
    auto key = [](const QString& text) {
        const int i = text.indexOf('&');
        return i >= 0 && i + 1 < text.size() ? text.at(i + 1).toLower() : QChar();
    };
    // Put in by hand, as the loop below gathers only the menus of the menu bar.
    QList<QMenu*> menus{w->PopupMenu1};
    QSet<QChar> top;
    for (QAction* a : w->menuBar()->actions()) {
        const QChar k = key(a->text());
        EXPECT_FALSE(k.isNull()) << a->text().toStdString();
        EXPECT_FALSE(top.contains(k)) << a->text().toStdString();
        top.insert(k);
        if (a->menu()) menus << a->menu();
    }
    for (QMenu* m : menus) {
        // Starts empty for each menu: two menus may use the same letter, two items of one menu may
        // not.
        QSet<QChar> seen;
        for (QAction* a : m->actions()) {
            if (a->isSeparator()) continue;
            const QChar k = key(a->text());
            EXPECT_FALSE(k.isNull()) << a->text().toStdString();
            EXPECT_FALSE(seen.contains(k)) << a->text().toStdString();
            seen.insert(k);
        }
    }
}

TEST_F(Keys, AltFThenOOpensAFile) {
    QTest::keyClick(w.get(), Qt::Key_F, Qt::AltModifier);
    // The menu has to be on screen before the next key, which is sent to the menu and not to the
    // window.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->mnFile->isVisible(); }, 2000));
    QTest::keyClick(w->mnFile, Qt::Key_O);
    (void)QTest::qWaitFor([&] { return !dialogs.requests.empty(); }, 2000);
    // The result of the wait is dropped because this check fails in the same case and also shows
    // the count.
    ASSERT_EQ(dialogs.requests.size(), 1u);
    EXPECT_FALSE(dialogs.requests[0].Save);
}

} // namespace
