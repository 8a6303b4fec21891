// The grid settings dialog on a real grid, and the main window's command.
#include "common/ui/Dialogs.h"
#include "image/ui/GridSettings.h"
#include "image/ui/HexGrid.h"
#include "shell/MainForm.h"
#include "tests/support/Responder.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace {

// Installs scripted font and colour pickers for one test; records what they were given.
class Pickers {
public:
    // Both handlers capture this, so the object has to stay in place while they are installed.
    // Each setter hands back the handler it replaces, and that is kept for the destructor.
    Pickers() {
        prevFont_ = SetFontDialogHandler([this](const QFont& initial) {
            fontInitial.push_back(initial);
            return font;
        });
        prevColor_ = SetColorDialogHandler([this](const QColor& initial) {
            colorInitial.push_back(initial);
            return color;
        });
    }
    ~Pickers() {
        // Puts the earlier handlers back; without this a later test could call a lambda whose
        // Pickers object is gone.
        SetFontDialogHandler(std::move(prevFont_));
        SetColorDialogHandler(std::move(prevColor_));
    }
    std::optional<QFont> font;   // nullopt: cancelled
    std::optional<QColor> color; // nullopt: cancelled
    // One entry per opening, in order, so a test can tell how often a picker was opened and what
    // it started from at each opening.
    std::vector<QFont> fontInitial;
    std::vector<QColor> colorInitial;

private:
    FontDialogHandler prevFont_;
    ColorDialogHandler prevColor_;
};

// A snapshot of the grid compared as one value through the defaulted operator==. Row and column 0
// are the ones with a size of their own; index 1 stands for those that follow the default.
struct Look {
    QColor color, fixedColor;
    QString family;
    TGridOptions options;
    int cols, defColW, colW0, colW1, defRowH, rowH0, rowH1;
    bool operator==(const Look&) const = default;
};

// Found by gtest when an EXPECT_EQ on two snapshots fails, so the message shows readable values
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Look& l) {
    return os << l.color.name().toStdString() << " " << l.fixedColor.name().toStdString() << " "
              << l.family.toStdString() << " opt " << l.options << " cols " << l.cols << " colW "
              << l.defColW << "/" << l.colW0 << "/" << l.colW1 << " rowH " << l.defRowH << "/"
              << l.rowH0 << "/" << l.rowH1;
}

// The initializer is positional: its values must stay in the order in which Look declares its
// fields. Swapping two of the ints would still compile and would compare the wrong sizes.
Look LookOf(const THexGrid& g) {
    return {g.Color(),      g.FixedColor(),   g.Font().family(),
            g.Options(),    g.GridColCount(), g.DefaultColWidth(),
            g.ColWidth(0),  g.ColWidth(1),    g.DefaultRowHeight(),
            g.RowHeight(0), g.RowHeight(1)};
}

// Members are destroyed in reverse order, so the dialog goes before the grid it edits, and both go
// before the scripted pickers and message boxes they may call.
class GridSettingsDialog : public ::testing::Test {
protected:
    void SetUp() override {
        ApplyFormDefaults(grid);
        // The sizes 27, 44, 14 and 19 and the two colours all differ, so a control filled from the
        // wrong property shows up as a wrong value.
        grid.SetColor(QColor(250, 250, 210));
        grid.SetFixedColor(QColor(10, 20, 30));
        QFont f(QStringLiteral("DejaVu Sans"));
        f.setPointSize(11);
        grid.SetFont(f);
        grid.SetOptions(goRangeSelect | goVertLine | goFixedHorzLine);
        grid.SetGridColCount(12);
        // The default comes before the width of column 0, because setting a default width also
        // resets column 0. In the other order the 44 would be lost; the row heights below follow
        // the same rule.
        grid.SetDefaultColWidth(27);
        grid.SetColWidth(0, 44);
        grid.SetDefaultRowHeight(14);
        grid.SetRowHeight(0, 19);
        // Comes last: the controls take the values the grid has at this call, and later changes to
        // the grid do not show in them.
        dlg.LoadFromGrid(&grid);
    }
    void Set(QLineEdit* e, const QString& text) { e->setText(text); }

    ScriptedResponder boxes;
    Pickers pickers;
    THexGrid grid;
    TfrmGridSettings dlg;
};

} // namespace

TEST_F(GridSettingsDialog, LoadFromGridFillsEveryControl) {
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Настройка "));
    EXPECT_EQ(dlg.EditedGrid, &grid);
    EXPECT_EQ(dlg.edFont->text(), "DejaVu Sans");
    EXPECT_TRUE(dlg.edFont->isReadOnly());
    EXPECT_EQ(dlg.FontDialog1Font.pointSize(), 11);
    EXPECT_EQ(dlg.shColor->BrushColor(), QColor(250, 250, 210));
    EXPECT_EQ(dlg.shFixColor->BrushColor(), QColor(10, 20, 30));
    EXPECT_EQ(dlg.dlgColorColor, QColor(250, 250, 210));
    EXPECT_EQ(dlg.dlgFixColorColor, QColor(10, 20, 30));
    EXPECT_EQ(dlg.shColor->PenColor(), QColor(128, 0, 0));
    EXPECT_EQ(dlg.shColor->PenWidth(), 2);
    // The four boxes map to four separate option flags: goVertLine and goHorzLine for the data
    // cells, goFixedVertLine and goFixedHorzLine for the address cells. SetUp turned on one of
    // each pair, crosswise, so mixed-up boxes fail here.
    EXPECT_TRUE(dlg.cbVertD->isChecked());
    EXPECT_FALSE(dlg.cbHorD->isChecked());
    EXPECT_FALSE(dlg.cbVertA->isChecked());
    EXPECT_TRUE(dlg.cbHorA->isChecked());
    EXPECT_EQ(dlg.cbVertD->text(), "Show vertical lines ");
    EXPECT_EQ(dlg.edColCount->text(), "12");
    // never narrower than the addresses need in the grid's font
    EXPECT_EQ(dlg.edFixColW->text(), QString::number(std::max(44, grid.AddressTextWidth())));
    EXPECT_EQ(dlg.edDefColW->text(), "27");
    EXPECT_EQ(dlg.edFixRowH->text(), "19");
    EXPECT_EQ(dlg.edDefRowH->text(), "14");
    EXPECT_EQ(dlg.BitBtn3->text(), "Apply");
    EXPECT_TRUE(dlg.BitBtn3->isDefault());
    // nothing reaches the grid before "Apply"
    dlg.cbHorD->setChecked(true);
    // Changed without pressing the button; the grid must still hold its 12 columns and its old
    // options below.
    dlg.edColCount->setText("3");
    EXPECT_EQ(grid.Options(), TGridOptions(goRangeSelect | goVertLine | goFixedHorzLine));
    EXPECT_EQ(grid.GridColCount(), 12);
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(GridSettingsDialog, ApplyWritesEverythingInOrder) {
    // These two flags are added after the dialog was loaded. They must survive, so Apply may
    // change just the four line flags and has to leave the grid's other options as they are.
    grid.SetOptions(grid.Options() | goEditing | goAlwaysShowEditor);
    dlg.cbVertD->setChecked(false); // editing stays on
    dlg.cbHorD->setChecked(true);
    dlg.cbVertA->setChecked(true);
    dlg.cbHorA->setChecked(false);
    Set(dlg.edColCount, "20");
    Set(dlg.edFixColW, "60");
    Set(dlg.edDefColW, "25");
    Set(dlg.edFixRowH, "$20"); // the integer conversion takes hexadecimal too
    Set(dlg.edDefRowH, " 17");
    dlg.BitBtn3->click();
    EXPECT_TRUE(boxes.boxes.empty());
    // Traced from the fields: "$20" is 2 * 16 = 32 for row 0, " 17" converts despite its leading
    // space, and column 0 gets 60 unless the address text needs more. Column 1 and row 1 show the
    // defaults 25 and 17.
    const Look want{QColor(250, 250, 210),
                    QColor(10, 20, 30),
                    "DejaVu Sans",
                    goRangeSelect | goEditing | goAlwaysShowEditor | goHorzLine | goFixedVertLine,
                    20,
                    25,
                    std::max(60, grid.AddressTextWidth()),
                    25,
                    17,
                    32,
                    17};
    EXPECT_EQ(LookOf(grid), want);
    // There are 20 data columns after one fixed column, so index 20 is the last one and must have
    // the default width too.
    EXPECT_EQ(grid.ColWidth(20), 25);
    EXPECT_EQ(grid.FixedCols(), 1);
    // "Apply" may be pressed again
    Set(dlg.edColCount, "4");
    dlg.BitBtn3->click();
    EXPECT_EQ(grid.GridColCount(), 4);
    EXPECT_EQ(grid.ColWidth(0), std::max(60, grid.AddressTextWidth()));
}

// A size field that does not convert stops the steps after it; those before stay.
TEST_F(GridSettingsDialog, ConversionErrorStopsPartWay) {
    // Taken before any row runs, since each row leaves the shared grid half changed. Colours and
    // options are restored from it, the sizes from the same literals as in SetUp.
    const Look before = LookOf(grid);
    // The expected sizes follow from the order of the steps: default width, fixed width, default
    // height, fixed height. With "6O" (a letter O) as the fixed width, the default 25 is already
    // set and has reset column 0 to 25; the failure then leaves column 0 there and the rows at 14
    // and 19.
    struct Case {
        const char* what;
        const char* name;
        const char* text;
        int defColW, colW0, colW1, defRowH, rowH0, rowH1;
    } table[] = {
        {"default width empty", "edDefColW", "", 27, 44, 27, 14, 19, 14},
        {"fixed width bad", "edFixColW", "6O", 25, 25, 25, 14, 19, 14},
        {"default height bad", "edDefRowH", "1.5", 25, 60, 25, 14, 19, 14},
        {"fixed height empty", "edFixRowH", "", 25, 60, 25, 17, 17, 17},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        // back to the starting look, then a fresh dialog
        grid.SetColor(before.color);
        grid.SetFixedColor(before.fixedColor);
        grid.SetOptions(before.options);
        grid.SetGridColCount(12);
        grid.SetDefaultColWidth(27);
        grid.SetColWidth(0, 44);
        grid.SetDefaultRowHeight(14);
        grid.SetRowHeight(0, 19);
        // A new dialog per row, so no text or colour from the row before is carried over; the
        // fixture's own dialog is not used here.
        TfrmGridSettings d;
        d.LoadFromGrid(&grid);
        pickers.color = QColor(1, 2, 3);
        d.sbtColor->click();
        d.cbHorD->setChecked(true);
        Set(d.edColCount, "9");
        Set(d.edFixColW, "60");
        Set(d.edDefColW, "25");
        Set(d.edFixRowH, "33");
        Set(d.edDefRowH, "17");
        // Done after all fields have good values, so exactly one of them is bad. The table's name
        // must equal the field's object name, or findChild returns null.
        d.findChild<QLineEdit*>(QString::fromLatin1(c.name))->setText(QString::fromLatin1(c.text));
        // The responder is shared by all rows; clearing it makes the count of one box below belong
        // to this row alone.
        boxes.Clear();
        d.BitBtn3->click();
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].Caption, "Error");
        EXPECT_EQ(boxes.boxes[0].Text,
                  QStringLiteral("'%1' is not a valid integer value").arg(c.text));
        EXPECT_EQ(boxes.boxes[0].Buttons, TMsgDlgButtons(mbOK));
        // the first three steps always went through
        EXPECT_EQ(grid.Color(), QColor(1, 2, 3));
        EXPECT_TRUE(grid.Options() & goHorzLine);
        EXPECT_EQ(grid.GridColCount(), 9);
        EXPECT_EQ(grid.DefaultColWidth(), c.defColW);
        EXPECT_EQ(grid.ColWidth(0), std::max(c.colW0, grid.AddressTextWidth()));
        EXPECT_EQ(grid.ColWidth(1), c.colW1);
        EXPECT_EQ(grid.DefaultRowHeight(), c.defRowH);
        EXPECT_EQ(grid.RowHeight(0), c.rowH0);
        EXPECT_EQ(grid.RowHeight(1), c.rowH1);
    }
}

TEST_F(GridSettingsDialog, ColumnCountRules) {
    // The rows share one dialog and one grid. The empty row comes right after one that applied
    // 256, so its 8 is a real fallback for text that does not convert and not a leftover count.
    struct Case {
        const char* typed; // typed key by key into an emptied field
        const char* shown;
        int applied;
    } table[] = {
        {"300", "256", 256},  {"257", "256", 256}, {"256", "256", 256}, {"", "", 8},
        {"abc", "abc", 8},    {"0", "0", 1},       {"-3", "-3", 1},     {"$10", "$10", 16},
        {"$FFF", "256", 256}, {"7", "7", 7},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.typed);
        dlg.edColCount->clear();
        // Keys are sent one at a time so the limit is checked after each. For "$FFF" the field
        // passes through "$", "$F" (15) and "$FF" (255), and turns into "256" when the last key
        // makes it 4095.
        QTest::keyClicks(dlg.edColCount, QString::fromLatin1(c.typed));
        EXPECT_EQ(dlg.edColCount->text(), c.shown);
        boxes.Clear();
        dlg.BitBtn3->click();
        EXPECT_TRUE(boxes.boxes.empty());
        // Too large a count is corrected in the field while typing, but too small a one is left on
        // show and raised to 1 when applied, as "0" and "-3" demonstrate.
        EXPECT_EQ(grid.GridColCount(), c.applied);
    }
    // the other four fields share the handler: a change there checks the count too
    dlg.edColCount->blockSignals(true);
    dlg.edColCount->setText("999");
    dlg.edColCount->blockSignals(false);
    dlg.edFixRowH->setText("20");
    EXPECT_EQ(dlg.edColCount->text(), "256");
}

TEST_F(GridSettingsDialog, SizesStayUsableAndStorable) {
    // These texts all convert, even 2147483647, the largest 32-bit int, so no error box appears.
    // The values are limited instead: the default row height to at least 1, the fixed row height
    // to at least 0, both widths to at most 10000.
    Set(dlg.edDefRowH, "0");
    Set(dlg.edFixRowH, "-4");
    Set(dlg.edDefColW, "99999");
    Set(dlg.edFixColW, "2147483647");
    dlg.BitBtn3->click();
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(grid.DefaultRowHeight(), 1);
    EXPECT_EQ(grid.RowHeight(0), 0);
    EXPECT_EQ(grid.DefaultColWidth(), 10000);
    EXPECT_EQ(grid.ColWidth(0), 10000);
}

TEST_F(GridSettingsDialog, PickersConfirmedAndCancelled) {
    // font: the picker starts on the grid's font; the field shows name and size either way
    QFont picked(QStringLiteral("DejaVu Serif"));
    picked.setPointSize(14);
    pickers.font = picked;
    dlg.sbtFont->click();
    ASSERT_EQ(pickers.fontInitial.size(), 1u);
    EXPECT_EQ(pickers.fontInitial[0].family(), "DejaVu Sans");
    EXPECT_EQ(dlg.edFont->text(), "DejaVu Serif,  14 pt");
    EXPECT_EQ(dlg.edFont->font().family(), "DejaVu Serif");
    // An empty optional makes the scripted picker report a cancel. The second opening must start
    // from the font picked before, and the field must keep its text.
    pickers.font.reset();
    dlg.sbtFont->click();
    EXPECT_EQ(pickers.fontInitial[1].family(), "DejaVu Serif");
    EXPECT_EQ(dlg.edFont->text(), "DejaVu Serif,  14 pt");

    // data colour confirmed, address colour cancelled
    pickers.color = QColor(0, 128, 0);
    dlg.sbtColor->click();
    pickers.color.reset();
    dlg.sbtFixColor->click();
    ASSERT_EQ(pickers.colorInitial.size(), 2u);
    EXPECT_EQ(pickers.colorInitial[0], QColor(250, 250, 210));
    EXPECT_EQ(pickers.colorInitial[1], QColor(10, 20, 30));
    EXPECT_EQ(dlg.shColor->BrushColor(), QColor(0, 128, 0));
    EXPECT_EQ(dlg.shFixColor->BrushColor(), QColor(10, 20, 30));
    EXPECT_EQ(grid.Color(), QColor(250, 250, 210)); // not before "Apply"
    // the picker opens again on what it last returned
    dlg.sbtColor->click();
    // The script still says cancel here, so this third opening proves two things: the picker
    // starts from the colour confirmed earlier, and cancelling keeps it.
    EXPECT_EQ(pickers.colorInitial[2], QColor(0, 128, 0));
    EXPECT_EQ(dlg.shColor->BrushColor(), QColor(0, 128, 0));

    dlg.BitBtn3->click();
    EXPECT_EQ(grid.Color(), QColor(0, 128, 0));
    EXPECT_EQ(grid.FixedColor(), QColor(10, 20, 30));
    EXPECT_EQ(grid.Font().family(), "DejaVu Serif");
    EXPECT_EQ(grid.Font().pointSize(), 14);
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST(GridSettingsCommand, RunsModallyOnTheCurrentGridAndReleasesTheDialog) {
    // Declared before the window, so the directory with the settings file lasts until both windows
    // are gone.
    QTemporaryDir dir;
    const QString ini = dir.filePath("kelvora.INI");
    ScriptedResponder boxes;
    // A QPointer turns null when its object is destroyed, which lets the test see after the
    // command that the dialog was deleted.
    QPointer<TfrmGridSettings> seen;
    auto w = std::make_unique<TfrmMain>(ini);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    // The hook stands in for the modal loop and runs while the dialog exists, so the checks and
    // edits of the controls belong inside it.
    TfrmGridSettings::ShowModalHook = [&](TfrmGridSettings* d) {
        seen = d;
        EXPECT_EQ(d->parent(), w.get());
        EXPECT_EQ(d->EditedGrid, w->CurrentGrid);
        EXPECT_EQ(d->edColCount->text(), "16");
        d->edColCount->setText("10");
        d->edDefColW->setText("40000"); // kept within what the settings file reads back
        d->cbHorD->setChecked(true);
        d->BitBtn3->click();
        d->BitBtn2->click();
        // The result is a cancel, yet the values stay: Apply has already written them to the grid,
        // whatever the modal run returns.
        return int(mrCancel);
    };
    w->GridSettings->trigger();
    EXPECT_TRUE(seen.isNull()) << "released after the modal run";
    // Only the grid that was current when the command ran may change; the other one keeps its 16
    // columns.
    EXPECT_EQ(w->HexGrid_Code->GridColCount(), 10);
    EXPECT_EQ(w->HexGrid_EE->GridColCount(), 16);

    // on the other page the dialog edits the EEPROM grid
    w->TabSheet2Show();
    TfrmGridSettings::ShowModalHook = [&](TfrmGridSettings* d) {
        EXPECT_EQ(d->EditedGrid, w->HexGrid_EE);
        d->edColCount->setText("5");
        d->BitBtn3->click();
        return int(mrCancel);
    };
    w->GridSettings->trigger();
    // The hook is static and its lambda refers to locals of this test, so it is removed before
    // they go out of scope.
    TfrmGridSettings::ShowModalHook = nullptr;
    EXPECT_EQ(w->HexGrid_EE->GridColCount(), 5);
    EXPECT_TRUE(boxes.boxes.empty());

    // what "Apply" set comes back at the next start, settings after the widths included
    w->close();
    // The first window is closed and destroyed before the second is built on the same settings
    // file, so the values checked below can come from that file alone.
    w.reset();
    w = std::make_unique<TfrmMain>(ini);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    EXPECT_EQ(w->HexGrid_Code->DefaultColWidth(), 10000);
    EXPECT_EQ(w->HexGrid_Code->GridColCount(), 10);
    EXPECT_TRUE(w->HexGrid_Code->Options() & goHorzLine);
    EXPECT_EQ(w->HexGrid_EE->GridColCount(), 5);
}
