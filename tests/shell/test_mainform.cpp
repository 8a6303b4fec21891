// The main window as a user meets it, on the offscreen platform.
#include "common/ui/Dialogs.h"
#include "image/ui/ComboDigEdit.h"
#include "ini/IniFile.h"
#include "shell/MRUManager.h"
#include "common/ui/FormScale.h"
#include "shell/MainForm.h"
#include "tests/support/Responder.h"

#include <QAction>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFile>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSplitter>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QToolButton>
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>

namespace {

struct IniEntry {
    QString key, value;
};

// Parses the written file ourselves, independent of TIniFile.
std::vector<IniEntry> ReadSectionRaw(const QString& path, const QString& section) {
    QFile f(path);
    // This function returns a value, so it cannot use ASSERT. After a failed open the result is
    // empty and later lookups give "<missing>".
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    std::vector<IniEntry> out;
    // True while the lines belong to the wanted section; each header line sets it anew.
    bool in = false;
    for (const QByteArray& raw : f.readAll().split('\n')) {
        // Trimming also removes the carriage return of a CRLF line end.
        const QString line = QString::fromUtf8(raw).trimmed();
        // The header must match as a whole, so asking for TfrmMain does not pick up the entries of
        // TfrmMain.MRUManager.
        if (line.startsWith('[')) {
            in = line == '[' + section + ']';
            continue;
        }
        // Splits at the first '=', so a value may hold further ones. "FormVersion=-1" gives eq =
        // 11, key "FormVersion" and value "-1". Lines without '=' (eq = -1) or with an empty key
        // (eq = 0) are dropped.
        const int eq = line.indexOf('=');
        if (in && eq > 0) out.push_back({line.left(eq), line.mid(eq + 1)});
    }
    return out;
}

// Returns the first match. The marker for an absent key keeps it distinct from a key stored with
// an empty value.
QString Value(const std::vector<IniEntry>& entries, const QString& key) {
    for (const auto& e : entries)
        if (e.key == key) return e.value;
    return QStringLiteral("<missing>");
}

// GoogleTest builds a new fixture for each test, so each one has its own empty directory and
// settings path. A test plays a restart by calling Stop and then Start again: both windows use the
// same ini path, and what the second one shows has come through the file.
class MainWindow : public ::testing::Test {
protected:
    // Only the path is set here. No file exists until a test writes one or a window stores its
    // settings, so a plain Start is a first start.
    void SetUp() override { ini = dir.filePath("kelvora.INI"); }

    // Waits until the window is exposed, because a window that was never shown does not store its
    // settings (see AWindowNeverShownLeavesTheSettingsFileAlone).
    std::unique_ptr<TfrmMain> Start() {
        auto w = std::make_unique<TfrmMain>(ini);
        w->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        return w;
    }
    // Closes the window before destroying it, as a user ending the program does. The pointer is
    // null afterwards, and the tests read the settings file after this call.
    void Stop(std::unique_ptr<TfrmMain>& w) {
        w->close();
        w.reset();
    }
    // Writes into the test's own directory and returns the full path. The name "kelvora.INI" puts
    // the file where the next Start looks for its settings.
    QString WriteFile(const QString& name, const QByteArray& bytes) {
        const QString p = dir.filePath(name);
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return p;
    }

    QTemporaryDir dir;
    // A test may point this elsewhere before Start, as the one for the unwritable file does.
    QString ini;
    ScriptedResponder boxes;
};

// Checks the image a start without a file gives: 256 bytes of FF in 16 columns, in either data
// size.
void ExpectFreshImage(THexGrid* g) {
    ASSERT_EQ(g->DataCount(), 256);
    // ASSERT stops at the first wrong byte instead of reporting up to 256 failures.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(g->GetByte(i), 0xFF) << i;
    EXPECT_EQ(g->GridColCount(), 16);
    // One row is the header. Bytes need 256 / 16 = 16 data rows, so 17 in all; words need 128 / 16
    // = 8, so 9.
    EXPECT_EQ(g->RowCount(), g->DataSize() == dsByte ? 17 : 9);
    EXPECT_EQ(g->BegAddr(), 0u);
    EXPECT_EQ(g->DefaultData(), 255);
}

} // namespace

TEST_F(MainWindow, FirstStartWithoutSettingsFile) {
    auto w = Start();
    EXPECT_EQ(w->windowTitle(), "Kel-Vora: New");
    EXPECT_EQ(w->CurrentGrid, w->HexGrid_Code);
    EXPECT_EQ(w->PageControl1->currentIndex(), 0);
    EXPECT_EQ(w->PageControl1->tabText(0), "Data");
    // The second page stays hidden while no device is open.
    EXPECT_FALSE(w->PageControl1->isTabVisible(1));
    EXPECT_EQ(w->PageControl->currentWidget(), w->tsEditing);
    ExpectFreshImage(w->HexGrid_Code);
    ExpectFreshImage(w->HexGrid_EE);
    EXPECT_EQ(w->HexGrid_Code->ViewMode(), vmHEX);
    EXPECT_EQ(w->HexGrid_Code->DataSize(), dsByte);
    EXPECT_TRUE(w->tbHEX->isChecked());
    EXPECT_TRUE(w->tb8->isChecked());
    EXPECT_FALSE(w->tbBIN->isChecked() || w->tbDEC->isChecked() || w->tbASCII->isChecked() ||
                 w->tb16->isChecked());
    EXPECT_FALSE(w->tbEdit->isChecked());
    EXPECT_EQ(w->StatusPanel0->text(), "Size: 256 bytes");
    // The port is kept under the name Com2, and the status line adds the device file that name
    // stands for.
    EXPECT_EQ(w->StatusPanel1->text(),
              "Com2 (/dev/ttyS1)/9600/None/1/8  Flow control: Default. Port close");
    // The count and the two end entries pin the list without repeating it in full.
    EXPECT_EQ(w->cbCRC->count(), 7);
    EXPECT_EQ(w->cbCRC->itemText(0), "CRC-16 standart");
    EXPECT_EQ(w->cbCRC->itemText(6), "CRC-32 reverse");
    EXPECT_EQ(w->rgRangeItemIndex(), 1);
    // The range fields are hexadecimal: 256 bytes run from 0 to FF, and the count 100 is 256.
    EXPECT_EQ(w->edBegin->Text(), "0");
    EXPECT_EQ(w->edEnd->Text(), "FF");
    EXPECT_EQ(w->edCount->Text(), "100");
    EXPECT_TRUE(boxes.boxes.empty());
}

// Pins captions and keys literally, including the trailing space in "&Comm port settings " and the
// ampersands that mark the menu letters.
TEST_F(MainWindow, ActionsMenusAndShortcuts) {
    auto w = Start();
    struct A {
        QAction* a;
        const char* caption;
        QKeySequence key;
    } table[] = {
        {w->OpenFile, "&Open file", QKeySequence(Qt::Key_F3)},
        {w->SaveFile, "Save &file", QKeySequence(Qt::Key_F9)},
        {w->Exit, "E&xit", QKeySequence(Qt::CTRL | Qt::Key_Q)},
        {w->Edit, "Edit", QKeySequence(Qt::Key_F4)},
        {w->GridSettings, "&Grid settings", QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_G)},
        {w->CommPortSettings, "&Comm port settings ", QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_P)},
        {w->OpenDallas, "Dallas DS2250T", QKeySequence()},
        {w->OpenPhilips, "Philips 89C51RC+/RD+", QKeySequence()},
        {w->OpenAT90S2313, "&Atmel AT90S2313", QKeySequence()},
        {w->DeviceClose, "Device &close", QKeySequence(Qt::Key_F10)},
        {w->GotoAddr, "Go &to", QKeySequence(Qt::CTRL | Qt::Key_G)},
        {w->DoGoToAddr, "Go to", QKeySequence()},
        {w->Search, "&Search", QKeySequence(Qt::CTRL | Qt::Key_F)},
        {w->DoSearch, "DoSearch", QKeySequence()},
        {w->DoSearchNext, "DoSearchNext", QKeySequence()},
        {w->About, "&About", QKeySequence()},
        {w->UpdateToolBar, "Update ToolBar", QKeySequence()},
        {w->Undo, "&Undo", QKeySequence(Qt::CTRL | Qt::Key_Z)},
        {w->Redo, "&Redo", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)},
        {w->Save, "&Save", QKeySequence(Qt::CTRL | Qt::Key_S)},
        {w->SelectAll, "Select &all", QKeySequence(Qt::CTRL | Qt::Key_A)},
        {w->Copy, "&Copy", QKeySequence(Qt::CTRL | Qt::Key_C)},
        {w->Paste, "&Paste", QKeySequence(Qt::CTRL | Qt::Key_V)},
    };
    for (const A& a : table) {
        EXPECT_EQ(a.a->text(), a.caption);
        // shortcut() gives just the first key of an action. The actions with a second key have
        // their whole list checked further down.
        EXPECT_EQ(a.a->shortcut(), a.key) << a.caption;
    }

    QStringList menus;
    for (QAction* a : w->menuBar()->actions()) menus << a->text();
    EXPECT_EQ(menus, QStringList({"&File", "&Edit", "&Settings", "&Device selection", "&About"}));
    // The order counts: the first key is the one shortcut() returns.
    EXPECT_EQ(w->OpenFile->shortcuts(),
              (QList<QKeySequence>{QKeySequence(Qt::Key_F3), QKeySequence(Qt::CTRL | Qt::Key_O)}));
    EXPECT_EQ(w->SaveFile->shortcuts(),
              (QList<QKeySequence>{QKeySequence(Qt::Key_F9), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S)}));
    EXPECT_EQ(w->Redo->shortcuts(), (QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z),
                                                         QKeySequence(Qt::CTRL | Qt::Key_Y)}));
    // Turns a menu into a list of texts with "-" for a separator, so the comparison covers the
    // place of the separators too.
    auto captions = [](QMenu* m) {
        QStringList l;
        for (QAction* a : m->actions()) l << (a->isSeparator() ? "-" : a->text());
        return l;
    };
    EXPECT_EQ(captions(w->mnFile), QStringList({"&Open file", "&Save", "Save &file", "-", "E&xit"}));
    EXPECT_EQ(captions(w->mnEdit), QStringList({"&Undo", "&Redo", "-", "&Copy", "&Paste", "-", "Select &all"}));
    EXPECT_EQ(captions(w->mnSettings),
              QStringList({"&Grid settings", "&Comm port settings ", "Serial &log"}));
    // These texts differ from those of the actions in the table above ("&Dallas DS2250" here,
    // "Dallas DS2250T" there). Both forms are expected, so a change to one must not be carried
    // over to the other.
    EXPECT_EQ(captions(w->mnDevice),
              QStringList({"&Dallas DS2250", "&Philips 89C51RA+/RD+", "&Atmel AT90S2313", "Device &close"}));
    EXPECT_EQ(captions(w->PopupMenu1), QStringList({"&Grid settings", "Go &to", "&Search"}));
    EXPECT_EQ(w->ToolButton4->text(), "Go to");
    EXPECT_EQ(w->ToolButton5->text(), "Search");
    // The tags count from 1: the button at index 0 carries 1 and the one at index 7 carries 8.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(w->SpeedButtons[i]->property("Tag").toInt(), i + 1);
}

// Changes the view through the toolbar buttons, so the path from a click over the grid to the file
// and back is covered.
TEST_F(MainWindow, RestartBringsBackWordDecimalView) {
    auto w = Start();
    QTest::mouseClick(w->tb16, Qt::LeftButton);
    QTest::mouseClick(w->tbDEC, Qt::LeftButton);
    EXPECT_EQ(w->HexGrid_Code->DataSize(), dsWord);
    EXPECT_EQ(w->HexGrid_Code->ViewMode(), vmDEC);
    EXPECT_EQ(w->HexGrid_Code->DataCount(), 256); // no byte changes
    Stop(w);

    w = Start();
    EXPECT_EQ(w->HexGrid_Code->DataSize(), dsWord);
    EXPECT_EQ(w->HexGrid_Code->ViewMode(), vmDEC);
    EXPECT_TRUE(w->tb16->isChecked());
    EXPECT_TRUE(w->tbDEC->isChecked());
    // The buttons of the old choice must be released as well, since each group shows one choice at
    // a time.
    EXPECT_FALSE(w->tb8->isChecked());
    EXPECT_FALSE(w->tbHEX->isChecked());
    // The image itself is not kept over a restart. The grid is in words now, so this takes the
    // branch with 9 rows.
    ExpectFreshImage(w->HexGrid_Code);
    EXPECT_EQ(w->HexGrid_EE->DataSize(), dsByte); // only the code grid was switched
}

// Pins the complete key list and its order: 9 placement keys, 9 for dialogs, port and panel, and
// 16 for each of the two grids, 50 in all. A key that is added, dropped or moved fails here.
TEST_F(MainWindow, WrittenSettingsHoldEveryKeyInOrderAndForm) {
    auto w = Start();
    w->MRUManager->Add("/tmp/a.bin");
    w->MRUManager->Add("/tmp/b.hex");
    Stop(w);

    const auto entries = ReadSectionRaw(ini, "TfrmMain");
    QStringList keys;
    for (const auto& e : entries) keys << e.key;
    QStringList expected{"FormVersion", "Flags", "ShowCmd", "PixelsPerInch", "MinMaxPos"};
    // the screen-size forms of the placement keys
    ASSERT_GE(keys.size(), 9);
    // Keys 5 and 7 carry a screen size in parentheses, which depends on the machine, so the fixed
    // part of the name is checked. Their plain forms, MinMaxPos and NormPos, stand just before
    // them.
    EXPECT_TRUE(keys[5].startsWith("MinMaxPos(") && keys[5].endsWith(")")) << keys[5].toStdString();
    EXPECT_EQ(keys[6], "NormPos");
    EXPECT_TRUE(keys[7].startsWith("NormPos(")) << keys[7].toStdString();
    EXPECT_EQ(keys[8], "Visible");
    EXPECT_EQ(keys.mid(0, 5), expected);

    QStringList props{"OpenDialog_FileName", "SaveDialog_FileName", "CommPort_BaudRate", "CommPort_Databits",
                      "CommPort_DeviceName", "CommPort_FlowControl", "CommPort_Parity", "CommPort_Stopbits",
                      "Panel1_Width"};
    // Both grids store the same 16 properties under their own prefix, for example
    // HexGrid_EE_FontName.
    for (const char* g : {"HexGrid_Code", "HexGrid_EE"}) {
        const QString k = QString::fromLatin1(g) + "_";
        props << k + "Color" << k + "DataSize" << k + "DefaultColWidth" << k + "DefaultRowHeight"
              << k + "FixColWidth" << k + "FixedColor";
        for (const char* a : {"Charset", "Color", "Height", "Name", "Pitch", "Size", "Style"})
            props << k + "Font" + a;
        props << k + "GridColCount" << k + "Options" << k + "ViewMode";
    }
    // The first 9 keys were checked above; from there on the list must match exactly.
    EXPECT_EQ(keys.mid(9), props);

    // A grid of its own with the form's defaults supplies the width of the address texts, which
    // depends on the font of the machine and so cannot be a constant here.
    THexGrid fresh;
    ApplyFormDefaults(fresh);
    const std::pair<const char*, QString> values[] = {
        {"FormVersion", "0"},
        {"CommPort_BaudRate", "br9600"},
        {"CommPort_Databits", "da8"},
        {"CommPort_DeviceName", "Com2"},
        {"CommPort_FlowControl", "fcDefault"},
        {"CommPort_Parity", "paNone"},
        {"CommPort_Stopbits", "sb10"},
        {"HexGrid_Code_DataSize", "dsByte"},
        // the form's sizes in proportion to the desktop font; the address column fits its texts
        {"HexGrid_Code_DefaultColWidth", QString::number(FormScaleX(30))},
        {"HexGrid_Code_DefaultRowHeight", QString::number(FormScaleY(15))},
        {"HexGrid_Code_FixColWidth", QString::number(std::max(FormScaleX(30), fresh.AddressTextWidth()))},
        {"HexGrid_Code_GridColCount", "16"},
        {"HexGrid_Code_Options", "[goRangeSelect,goRowSizing,goColSizing,goThumbTracking]"},
        {"HexGrid_Code_ViewMode", "vmHEX"},
        {"HexGrid_Code_Color", "clWindow"},
        {"HexGrid_Code_FixedColor", "clBtnFace"},
        {"HexGrid_EE_ViewMode", "vmHEX"},
    };
    for (auto [k, v] : values) EXPECT_EQ(Value(entries, k), v) << k;
    // The font style is stored as a set in brackets. Its members are left open, as they depend on
    // the font in use.
    EXPECT_TRUE(Value(entries, "HexGrid_Code_FontStyle").startsWith('['));

    // The recent files have a section of their own, newest first: b.hex was added last and becomes
    // Item_0.
    const auto mru = ReadSectionRaw(ini, "TfrmMain.MRUManager");
    ASSERT_EQ(mru.size(), 2u);
    EXPECT_EQ(mru[0].key, "Item_0");
    EXPECT_EQ(mru[0].value, "/tmp/b.hex");
    EXPECT_EQ(mru[1].key, "Item_1");
    EXPECT_EQ(mru[1].value, "/tmp/a.bin");
}

// Adding puts a file at the top, so the order is the reverse of the calls. The files need not
// exist to be listed and stored.
TEST_F(MainWindow, RecentFilesComeBackInOrder) {
    auto w = Start();
    for (const char* n : {"/x/1.bin", "/x/2.bin", "/x/3.bin"}) w->MRUManager->Add(n);
    Stop(w);
    w = Start();
    EXPECT_EQ(w->MRUManager->Strings(), QStringList({"/x/3.bin", "/x/2.bin", "/x/1.bin"}));
}

struct BadSettings {
    const char* name;
    // A QByteArray carries its length, so the contents may hold NUL bytes; a C string would end at
    // the first one.
    QByteArray content;
};

class BadSettingsFile : public MainWindow, public ::testing::WithParamInterface<BadSettings> {};

// Whatever the file holds, the window must come up with its defaults, and closing it must replace
// the file with one that can be read again.
TEST_P(BadSettingsFile, StartsWithDefaultsAndWritesAGoodFile) {
    // The file has to be in place before Start, which reads it.
    WriteFile("kelvora.INI", GetParam().content);
    auto w = Start();
    EXPECT_EQ(w->windowTitle(), "Kel-Vora: New");
    ExpectFreshImage(w->HexGrid_Code);
    // In the case negative_version the file asks for br110, yet the default stays: a file with
    // that version has none of its values taken over.
    EXPECT_EQ(w->CommPort.BaudRate(), br9600);
    EXPECT_EQ(w->HexGrid_Code->GridColCount(), 16);
    EXPECT_EQ(w->HexGrid_Code->ViewMode(), vmHEX);
    Stop(w);
    // Read with the test's own parser, so this shows that the file on disk has become well formed
    // and not just that the program accepts it.
    EXPECT_EQ(Value(ReadSectionRaw(ini, "TfrmMain"), "CommPort_BaudRate"), "br9600");
    EXPECT_EQ(Value(ReadSectionRaw(ini, "TfrmMain"), "HexGrid_Code_GridColCount"), "16");
}

// A fixed seed repeats the same bytes on each run. bounded(256) yields 0 to 255, so line breaks,
// brackets and NUL bytes can turn up among them.
static QByteArray RandomBytes(int n, quint32 seed) {
    QRandomGenerator rng(seed);
    QByteArray b(n, 0);
    for (char& c : b) c = char(rng.bounded(256));
    return b;
}

// The cases run from contents that are no settings file at all to well-formed ones with a single
// bad version, placement or option.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSettingsFile,
    ::testing::Values(
        BadSettings{"random", RandomBytes(64 * 1024, 7)},
        BadSettings{"nul", QByteArray(4096, '\0')},
        BadSettings{"negative_version", "[TfrmMain]\nFormVersion=-1\nCommPort_BaudRate=br110\n"},
        BadSettings{"bad_placement", "[TfrmMain]\nNormPos=a,b,c\nShowCmd=x\nNormPos(1x1)=-99999,0,5,5\n"},
        BadSettings{"bad_options", "[TfrmMain]\nHexGrid_Code_Options=[goBogus]\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Good values, none of them a default, for keys all along the stored order.
const std::vector<std::pair<QString, QString>> kGoodSettings = {
    {"OpenDialog_FileName", "/data/a.hex"},
    {"CommPort_BaudRate", "br57600"},
    {"CommPort_Databits", "da7"},
    {"CommPort_DeviceName", "/dev/ttyUSB0"},
    {"CommPort_Parity", "paEven"},
    {"HexGrid_Code_Color", "clYellow"},
    {"HexGrid_Code_DataSize", "dsWord"},
    {"HexGrid_Code_DefaultColWidth", "25"},
    {"HexGrid_Code_DefaultRowHeight", "17"},
    {"HexGrid_Code_FixColWidth", "64"}, // room for the addresses in the grid font
    {"HexGrid_Code_GridColCount", "8"},
    {"HexGrid_Code_ViewMode", "vmDEC"},
    {"HexGrid_EE_DefaultColWidth", "27"},
    {"HexGrid_EE_GridColCount", "12"},
    {"HexGrid_EE_ViewMode", "vmBIN"},
};

struct BadValue {
    const char* name;
    const char* key;
    const char* value;
    const char* read; // what the key then holds; nullptr: its default
};

// GoogleTest finds this overload through the type's namespace and prints the case by its name
// instead of dumping its raw bytes.
void PrintTo(const BadValue& c, std::ostream* os) {
    *os << c.name;
}

class OneBadSetting : public MainWindow, public ::testing::WithParamInterface<BadValue> {};

// One bad value among good ones: it is clamped or keeps its default, and
// every other value is read and written back as it was.
TEST_P(OneBadSetting, IsClampedOrDefaultAndTheOthersStay) {
    // Runs the window twice: once without a file to learn this machine's defaults, then with the
    // mixed file whose rewritten form is compared.
    const BadValue& p = GetParam();
    auto w = Start(); // the defaults, as a first start writes them
    Stop(w);
    const std::vector<IniEntry> defaults = ReadSectionRaw(ini, "TfrmMain");

    // The bad value takes the place of the good one for the same key, so it sits in the middle of
    // the list and the keys after it show that reading went on. For ColWidthNegative the line
    // becomes HexGrid_Code_DefaultColWidth=-6 instead of 25.
    QByteArray text = "[TfrmMain]\n";
    for (const auto& [k, v] : kGoodSettings)
        text += (k + '=' + (k == QLatin1String(p.key) ? QString(p.value) : v) + '\n').toUtf8();
    // A key that is not among the good ones, such as HexGrid_Code_FontSize, is added at the end,
    // so the bad value is in the file in either case.
    if (!std::any_of(kGoodSettings.begin(), kGoodSettings.end(),
                     [&](const auto& kv) { return kv.first == QLatin1String(p.key); }))
        text += QByteArray(p.key) + '=' + p.value + '\n';
    WriteFile("kelvora.INI", text);
    w = Start();
    // A bad value is dealt with silently; no box may greet the user at start.
    EXPECT_TRUE(boxes.boxes.empty());
    Stop(w);

    const std::vector<IniEntry> written = ReadSectionRaw(ini, "TfrmMain");
    for (const auto& [k, v] : kGoodSettings) {
        // The key under test has its own expectation below.
        if (k == QLatin1String(p.key)) continue;
        EXPECT_EQ(Value(written, k), v) << k.toStdString();
    }
    // Defaults such as the column width scale with the desktop font, so they come from the first
    // run and not from a constant. A number out of range is clamped instead: -6 as column width is
    // written back as 0.
    const QString expected = p.read ? QString(p.read) : Value(defaults, p.key);
    EXPECT_EQ(Value(written, p.key), expected) << p.key;
}

// A case with a last value shows a limit: column width from 0, row height 1 to 10000, address
// column up to 10000, and at most 256 columns. A nullptr marks text the program cannot interpret,
// for which the default stays.
INSTANTIATE_TEST_SUITE_P(
    Keys, OneBadSetting,
    ::testing::Values(
        BadValue{"BaudRateUnknown", "CommPort_BaudRate", "br12345", nullptr},
        BadValue{"DatabitsUnknown", "CommPort_Databits", "da9", nullptr},
        BadValue{"ColorNoColour", "HexGrid_Code_Color", "$7F000000", nullptr},
        BadValue{"DataSizeUnknown", "HexGrid_Code_DataSize", "dsLong", nullptr},
        BadValue{"ColWidthNegative", "HexGrid_Code_DefaultColWidth", "-6", "0"},
        BadValue{"ColWidthNoNumber", "HexGrid_Code_DefaultColWidth", "wide", nullptr},
        BadValue{"RowHeightZero", "HexGrid_Code_DefaultRowHeight", "0", "1"},
        BadValue{"RowHeightHuge", "HexGrid_Code_DefaultRowHeight", "2147483647", "10000"},
        BadValue{"FixColWidthHuge", "HexGrid_Code_FixColWidth", "99999", "10000"},
        BadValue{"ColumnsAbsurd", "HexGrid_Code_GridColCount", "99999999", "256"},
        BadValue{"OptionsUnknown", "HexGrid_Code_Options", "[goBogus]", nullptr},
        BadValue{"ViewModeUnknown", "HexGrid_Code_ViewMode", "vmOCT", nullptr},
        BadValue{"FontSizeNoNumber", "HexGrid_Code_FontSize", "big", nullptr},
        BadValue{"EEColWidthNegative", "HexGrid_EE_DefaultColWidth", "-6", "0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindow, UnwritableSettingsFileIsReportedAndTheProgramStillEnds) {
    // a path under a regular file cannot be created, not even by root
    const QString blocker = WriteFile("blocker", "x");
    // Must come before Start, since the window takes its settings path when it is made.
    ini = blocker + "/kelvora.INI";
    auto w = Start();
    Stop(w);
    // ASSERT, because front() on an empty list is undefined.
    ASSERT_FALSE(boxes.boxes.empty());
    EXPECT_EQ(boxes.boxes.front().Kind, mtError);
}

// Works with exact pixels: it forces a known inner width, sets a known address column and then
// checks the width that "To fit" computes from them.
TEST_F(MainWindow, ToFitSizesDataColumnsOfTheCurrentGridOnly) {
    auto w = Start();
    THexGrid* g = w->HexGrid_Code;
    // the frame and scroll bar settle after a layout pass
    for (int i = 0; i < 4 && g->viewport()->width() != 390; ++i) {
        // Widens the grid by what its inner area still lacks. With a grid of 400 and an inner area
        // of 370 it becomes 400 + 390 - 370 = 420. A changed frame or scroll bar is made up for in
        // the next pass, at most four in all.
        g->setFixedWidth(g->width() + 390 - g->viewport()->width());
        QApplication::processEvents();
    }
    // The widths below hold for 390 pixels alone, so the test ends here if the layout did not
    // settle on that.
    ASSERT_EQ(g->viewport()->width(), 390);
    // an address column of 30 is too narrow for "000000" in the grid font: 50
    g->SetFixColWidth(50);
    ASSERT_EQ(g->ColWidth(0), 50);
    // Takes the widths of the other grid before the click, the address column included, to show
    // afterwards that they did not move.
    const std::vector<int> ee = [&] {
        std::vector<int> v;
        for (int c = 0; c <= 16; ++c) v.push_back(w->HexGrid_EE->ColWidth(c));
        return v;
    }();
    QTest::mouseClick(w->ToolButton1, Qt::LeftButton);
    EXPECT_EQ(g->ColWidth(0), 50);
    // The division drops the fraction, so 16 columns of 20 take 320 of the 330 pixels left.
    for (int c = 1; c <= 16; ++c) EXPECT_EQ(g->ColWidth(c), 20) << c; // (390 - 50 - 10) / 16 = 20.6
    for (int c = 0; c <= 16; ++c) EXPECT_EQ(w->HexGrid_EE->ColWidth(c), ee[size_t(c)]) << c;
}

// A panel narrower than the address column: "To fit" gives every data
// column 1 pixel, never a negative width that the settings would keep.
TEST_F(MainWindow, ToFitOnANarrowPanelKeepsOnePixel) {
    auto w = Start();
    THexGrid* g = w->HexGrid_Code;
    g->setFixedWidth(20);
    QApplication::processEvents();
    // Makes sure the case is the intended one: with less room than the address column and the 10
    // pixels kept free, the width for the data columns would come out negative.
    ASSERT_LT(g->viewport()->width(), g->ColWidth(0) + 10);
    // Kept to show that the address column itself is not squeezed.
    const int address = g->ColWidth(0);
    QTest::mouseClick(w->ToolButton1, Qt::LeftButton);
    // The default width is what goes into the settings file, so it is checked besides the widths
    // of the single columns.
    EXPECT_EQ(g->DefaultColWidth(), 1);
    for (int c = 1; c <= 16; ++c) EXPECT_EQ(g->ColWidth(c), 1) << c;
    EXPECT_EQ(g->ColWidth(0), address);
    Stop(w);
    EXPECT_EQ(Value(ReadSectionRaw(ini, "TfrmMain"), "HexGrid_Code_DefaultColWidth"), "1");
}

TEST_F(MainWindow, F4TwiceRestoresOptionsAndEditingIsStored) {
    auto w = Start();
    w->activateWindow();
    // Key presses reach the shortcut of an action only while its window is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    THexGrid* g = w->HexGrid_Code;
    const TGridOptions before = g->Options();
    QTest::keyClick(w.get(), Qt::Key_F4);
    // Editing needs both flags, and the other options have to stay as they were.
    EXPECT_EQ(g->Options(), before | goEditing | goAlwaysShowEditor);
    EXPECT_FALSE(w->tbEdit->isChecked()); // F4 does not touch the button
    QTest::keyClick(w.get(), Qt::Key_F4);
    EXPECT_EQ(g->Options(), before);

    QTest::mouseClick(w->tbEdit, Qt::LeftButton); // the button toggles itself and runs the action
    EXPECT_TRUE(w->tbEdit->isChecked());
    EXPECT_TRUE(g->Options() & goEditing);
    Stop(w);
    // The names come in a fixed order and not in the order of switching, so the two editing flags
    // stand before goThumbTracking.
    EXPECT_EQ(Value(ReadSectionRaw(ini, "TfrmMain"), "HexGrid_Code_Options"),
              "[goRangeSelect,goRowSizing,goColSizing,goEditing,goAlwaysShowEditor,goThumbTracking]");
    w = Start();
    EXPECT_TRUE(w->HexGrid_Code->Options() & goEditing);
    EXPECT_TRUE(w->tbEdit->isChecked()); // the editor is open again
}

// The toolbar, the size in the status line and the range fields follow the visible page, and a
// button acts on that page's grid alone.
TEST_F(MainWindow, PageSwitchChangesTheCurrentGrid) {
    auto w = Start();
    // A size and a view unlike those of the code grid, so a toolbar or status line that was not
    // updated shows up.
    w->HexGrid_EE->SetDataCount(128);
    w->HexGrid_EE->SetViewMode(vmASCII);
    // The page is hidden after a plain start and has to be shown before the switch.
    w->PageControl1->setTabVisible(1, true);
    w->PageControl1->setCurrentIndex(1);
    EXPECT_EQ(w->CurrentGrid, w->HexGrid_EE);
    EXPECT_EQ(w->StatusPanel0->text(), "Size: 128 bytes");
    EXPECT_TRUE(w->tbASCII->isChecked());
    // 128 bytes end at address 127, which is 7F.
    EXPECT_EQ(w->edEnd->Text(), "7F");
    QTest::mouseClick(w->tbBIN, Qt::LeftButton);
    EXPECT_EQ(w->HexGrid_EE->ViewMode(), vmBIN);
    EXPECT_EQ(w->HexGrid_Code->ViewMode(), vmHEX);

    w->PageControl1->setCurrentIndex(0);
    EXPECT_EQ(w->CurrentGrid, w->HexGrid_Code);
    EXPECT_EQ(w->StatusPanel0->text(), "Size: 256 bytes");
    // The toolbar takes its state from the code grid again, although BIN was pressed last on the
    // other page.
    EXPECT_TRUE(w->tbHEX->isChecked());
    EXPECT_EQ(w->edEnd->Text(), "FF");
    QTest::mouseClick(w->tb16, Qt::LeftButton);
    EXPECT_EQ(w->HexGrid_Code->DataSize(), dsWord);
    EXPECT_EQ(w->HexGrid_EE->DataSize(), dsByte);
}

// The tab text and the second page are altered by hand, as no device panel is open. Closing must
// then put them back without a panel to close and without a message.
TEST_F(MainWindow, DeviceCloseWithoutPanelOnlyResetsThePages) {
    auto w = Start();
    w->PageControl1->setTabText(0, "Code memory");
    w->PageControl1->setTabVisible(1, true);
    w->DeviceClose->trigger();
    EXPECT_EQ(w->PageControl1->tabText(0), "Data");
    EXPECT_FALSE(w->PageControl1->isTabVisible(1));
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(MainWindow, ElevenOpenedFilesLeaveTheTenMostRecent) {
    auto w = Start();
    QString last;
    for (int i = 0; i < 11; ++i) {
        // File i holds i + 1 bytes of the value i, so the size alone tells which file is loaded:
        // the last one, f10.bin, has 11.
        last = WriteFile(QString("f%1.bin").arg(i), QByteArray(i + 1, char(i)));
        w->OpenImage(last);
    }
    EXPECT_EQ(w->windowTitle(), "Kel-Vora: " + last);
    EXPECT_EQ(w->HexGrid_Code->DataCount(), 11);
    EXPECT_EQ(w->StatusPanel0->text(), "Size: 11 bytes");
    const QList<QAction*> entries = w->MRUManager->MenuActions();
    // The list holds ten files; the eleventh pushes out the oldest.
    ASSERT_EQ(entries.size(), 10);
    EXPECT_EQ(entries.first()->text(), "&1\t" + last);
    // The menu letters run from 1 to 9 and go on with A for the tenth entry.
    EXPECT_TRUE(entries.last()->text().startsWith("&A\t"));
    EXPECT_FALSE(w->MRUManager->Strings().contains(dir.filePath("f0.bin")));
}

TEST_F(MainWindow, ChoosingAMissingRecentFileChangesNothing) {
    auto w = Start();
    const QString good = WriteFile("good.bin", QByteArray(5, 'x'));
    w->OpenImage(good);
    const QString gone = dir.filePath("gone.bin");
    // Adding puts the missing file at the top, so the first menu entry below is the one that
    // cannot be opened.
    w->MRUManager->Add(gone);
    // Taken after the add: the failed open must neither remove the entry nor reorder the list.
    const QStringList list = w->MRUManager->Strings();
    // Drops earlier boxes, so the count below belongs to the menu choice.
    boxes.Clear();
    w->MRUManager->MenuActions().first()->trigger();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_TRUE(boxes.boxes[0].Text.contains(gone)) << boxes.boxes[0].Text.toStdString();
    EXPECT_EQ(w->windowTitle(), "Kel-Vora: " + good);
    EXPECT_EQ(w->HexGrid_Code->DataCount(), 5);
    EXPECT_EQ(w->MRUManager->Strings(), list);
}

TEST_F(MainWindow, AWindowNeverShownLeavesTheSettingsFileAlone) {
    // One key with a value other than the default. A window that stored its settings would write
    // the full key list, so any write would change the file.
    const QByteArray stored = "[TfrmMain]\nCommPort_BaudRate=br57600\n";
    WriteFile("kelvora.INI", stored);
    {
        // Made and closed without show(), and destroyed at the end of the block, so a write from
        // the destructor would be noticed as well.
        TfrmMain w(ini);
        w.close();
    }
    QFile f(ini);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), stored);
}

TEST_F(MainWindow, RightClickInEitherGridOpensTheContextMenu) {
    auto w = Start();
    for (THexGrid* g : {w->HexGrid_Code, w->HexGrid_EE}) {
        const QPoint pos(60, 40);
        // The event is built by hand and sent straight to the inner area of the grid, so the menu
        // is open by the time sendEvent returns.
        QContextMenuEvent ev(QContextMenuEvent::Mouse, pos, g->viewport()->mapToGlobal(pos));
        QApplication::sendEvent(g->viewport(), &ev);
        EXPECT_TRUE(w->PopupMenu1->isVisible()) << g->objectName().toStdString();
        // Hidden again, or the check for the second grid would pass on the menu left open by the
        // first.
        w->PopupMenu1->hide();
    }
}
