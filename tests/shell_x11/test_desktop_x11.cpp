// The window on a real X display, at the desktop's font and scale: no
// address or cell text is clipped at first start in any notation and
// width, a grown window gives the grid the new width, and a stored
// geometry off the screen comes back onto it.
#include "common/ui/Dialogs.h"
#include "image/ui/HexGrid.h"
#include "ini/IniFile.h"
#include "shell/MainForm.h"
#include "tests/support/Responder.h"

#include <QFontMetrics>
#include <QScreen>
#include <QSplitter>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

class Desktop : public ::testing::Test {
protected:
    void SetUp() override { ini = dir.filePath("kelvora.INI"); }
    void TearDown() override {
        if (w) w->close();
        w.reset();
    }
    void Start() {
        w = std::make_unique<TfrmMain>(ini);
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        QApplication::processEvents();
    }
    // Settings as a file of an earlier run holds them.
    void Store(const std::vector<std::pair<QString, QString>>& values) {
        TIniFile f(ini);
        for (const auto& [k, v] : values)
            f.WriteString("TfrmMain", k, v);
        f.Save();
    }
    QRect Avail() const { return w->screen()->availableGeometry(); }

    QTemporaryDir dir;
    QString ini;
    ScriptedResponder boxes;
    std::unique_ptr<TfrmMain> w;
};

// ---- no clipped text -------------------------------------------------------

struct ImageCase {
    const char* name;
    int count;
    uint32_t beg;
    std::vector<std::pair<QString, QString>> stored; // an earlier run's settings
};

const ImageCase ImageCases[] = {
    {"FirstStart", 256, 0, {}},
    {"SixteenMiB", 16777216, 0, {}},
    {"Based1000000h", 256, 0x1000000, {}},
    {"SixteenMiBBased1000000h", 16777216, 0x1000000, {}},
    // the original 30/21-pixel widths, stored with word elements by the AT90S2313 panel
    {"StoredOriginalWidthsInWordBinary",
     65536,
     0,
     {{"HexGrid_Code_DataSize", "dsWord"},
      {"HexGrid_Code_ViewMode", "vmBIN"},
      {"HexGrid_Code_DefaultColWidth", "30"},
      {"HexGrid_Code_FixColWidth", "30"}}},
};

class NoClippedText : public Desktop, public ::testing::WithParamInterface<ImageCase> {};

// Every text of the grid is drawn 2 pixels into its cell: it must end inside.
void ExpectFits(THexGrid* g, const QString& what) {
    const QFontMetrics fm(g->font());
    auto fits = [&](const QString& text, int col, const char* kind) {
        // character by character, as the grid draws them: a tab is one glyph, not a tab stop
        int width = 0;
        for (QChar ch : text)
            width += fm.horizontalAdvance(ch);
        const int need = 2 + width;
        EXPECT_LE(need, g->ColWidth(col)) << what.toStdString() << " " << kind << " \""
                                          << text.toStdString() << "\" in column " << col;
        return need <= g->ColWidth(col);
    };
    // addresses of the first and the last row (the longest)
    fits(g->HeaderText(0, 1), 0, "address");
    fits(g->HeaderText(0, g->RowCount() - 1), 0, "address");
    // element values of every byte, and word values that pair them
    std::vector<uint16_t> values;
    for (int v = 0; v < 256; ++v) {
        if (g->DataSize() == dsByte) {
            values.push_back(uint16_t(v));
        } else {
            values.push_back(uint16_t(v << 8 | v));
            values.push_back(uint16_t(v << 8 | (255 - v)));
        }
    }
    if (g->DataSize() == dsWord) values.push_back(0xFFFF), values.push_back(0x8888);
    for (int c = 1; c < g->ColCount(); ++c) {
        if (!fits(g->HeaderText(c, 0), c, "column header")) return;
        for (uint16_t v : values)
            if (!fits(g->CellText(v), c, "cell")) return; // one message per column is enough
    }
}

TEST_P(NoClippedText, InEveryNotationAndWidth) {
    const ImageCase& c = GetParam();
    Store(c.stored);
    Start();
    THexGrid* g = w->HexGrid_Code;
    g->SetDataCount(c.count);
    g->SetBegAddr(c.beg);
    ExpectFits(g, "as started");
    struct {
        QToolButton* b;
        const char* name;
    } widths[] = {{w->tb8, "8 bit"}, {w->tb16, "16 bit"}},
      modes[] = {{w->tbHEX, "HEX"}, {w->tbBIN, "BIN"}, {w->tbDEC, "DEC"}, {w->tbASCII, "ASCII"}};
    for (const auto& width : widths)
        for (const auto& mode : modes) {
            QTest::mouseClick(width.b, Qt::LeftButton);
            QTest::mouseClick(mode.b, Qt::LeftButton);
            ExpectFits(g, QStringLiteral("%1 %2").arg(width.name, mode.name));
        }
}

INSTANTIATE_TEST_SUITE_P(Images, NoClippedText, ::testing::ValuesIn(ImageCases),
                         [](const ::testing::TestParamInfo<ImageCase>& i) { return i.param.name; });

// ---- the splitter ----------------------------------------------------------

TEST_F(Desktop, AMaximisedWindowGivesTheGridTheNewWidth) {
    Store({{"NormPos", "10,10,610,410"}});
    Start();
    const int grid = w->Panel1->width(), page = w->PageControl->width();
    ASSERT_LT(w->width(), Avail().width() - 100);
    w->showMaximized();
    // Xvfb runs no window manager, which would make the window as large as
    // the screen: the test does that part.
    if (!QTest::qWaitFor([&] { return w->width() > 700; }, 300)) w->setGeometry(Avail());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->width() >= Avail().width() - 20; }, 3000));
    QApplication::processEvents();
    const int grown = w->width() - 600;
    EXPECT_EQ(w->PageControl->width(), page);
    EXPECT_NEAR(w->Panel1->width(), grid + grown, 2);
}

// ---- placement -------------------------------------------------------------

struct PlaceCase {
    const char* name;
    // the stored NormPos, from the screen's free area
    std::function<QString(const QRect& screen)> normPos;
    QSize size; // the size expected back, when it fits the screen
};

QString Pos(int l, int t, int r, int b) {
    return QStringLiteral("%1,%2,%3,%4").arg(l).arg(t).arg(r).arg(b);
}

const PlaceCase PlaceCases[] = {
    {"FarRightAndBelow",
     [](const QRect& s) {
         return Pos(s.width() * 3, s.height() * 3, s.width() * 3 + 500, s.height() * 3 + 300);
     },
     QSize(500, 300)},
    {"AboveAndLeft", [](const QRect&) { return Pos(-3000, -2000, -2500, -1700); }, QSize(500, 300)},
    {"PartlyOffTheRight",
     [](const QRect& s) { return Pos(s.width() - 100, 20, s.width() + 400, 320); },
     QSize(500, 300)},
    {"PartlyOffTheBottom",
     [](const QRect& s) { return Pos(20, s.height() - 50, 520, s.height() + 250); },
     QSize(500, 300)},
    // a window stored at twice this scale
    {"LargerThanTheScreen",
     [](const QRect& s) { return Pos(-40, -40, s.width() * 2, s.height() * 2); }, QSize()},
};

class Placement : public Desktop, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(Placement, TheWindowComesBackOnTheScreen) {
    const PlaceCase& c = GetParam();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    Store({{"NormPos", c.normPos(screen)}});
    Start();
    (void)QTest::qWaitFor([&] { return Avail().contains(w->frameGeometry()); }, 2000);
    EXPECT_TRUE(Avail().contains(w->frameGeometry()))
        << w->frameGeometry().x() << "," << w->frameGeometry().y() << " "
        << w->frameGeometry().width() << "x" << w->frameGeometry().height();
    if (c.size.isValid()) {
        EXPECT_EQ(w->size(), c.size.expandedTo(w->minimumSizeHint()));
    }
}

INSTANTIATE_TEST_SUITE_P(Stored, Placement, ::testing::ValuesIn(PlaceCases),
                         [](const ::testing::TestParamInfo<PlaceCase>& i) { return i.param.name; });

} // namespace
