// The grid's colours through the real main window: they follow the
// desktop palette (text, base, button, highlight), set before the start or
// while running, and colours the user chose in the grid settings are kept.
#include "image/ui/HexGrid.h"
#include "ini/IniFile.h"
#include "shell/MainForm.h"
#include "tests/support/Responder.h"

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

QPalette Dark() {
    QPalette p;
    const QColor window(0x2b, 0x2b, 0x2b), base(0x1e, 0x1e, 0x1e), text(0xe6, 0xe6, 0xe6);
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(g, QPalette::Window, window);
        p.setColor(g, QPalette::WindowText, text);
        p.setColor(g, QPalette::Base, base);
        p.setColor(g, QPalette::AlternateBase, window);
        p.setColor(g, QPalette::Text, text);
        p.setColor(g, QPalette::Button, QColor(0x35, 0x35, 0x35));
        p.setColor(g, QPalette::ButtonText, text);
        p.setColor(g, QPalette::Highlight, QColor(0x1d, 0x54, 0x8a));
        p.setColor(g, QPalette::HighlightedText, Qt::white);
        p.setColor(g, QPalette::Light, QColor(0x50, 0x50, 0x50));
        p.setColor(g, QPalette::Mid, QColor(0x40, 0x40, 0x40));
        p.setColor(g, QPalette::Dark, QColor(0x18, 0x18, 0x18));
    }
    return p;
}

// What a cell looks like: its background (a corner the text never reaches)
// and the pixel standing out most from it.
struct Look {
    QColor background, text;
};

Look LookOf(const QImage& img, const QRect& r) {
    Look l;
    l.background = img.pixelColor(r.right() - 2, r.bottom() - 1);
    double best = 0;
    for (int y = r.top() + 2; y < r.bottom(); ++y)
        for (int x = r.left() + 2; x < r.right(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (const double k = ContrastRatio(c, l.background); k > best) best = k, l.text = c;
        }
    return l;
}

class Palette : public ::testing::Test {
protected:
    void SetUp() override {
        saved = QApplication::palette();
        ini = dir.filePath("kelvora.INI");
    }
    void TearDown() override {
        if (w) w->close();
        w.reset();
        QApplication::setPalette(saved);
    }
    void Store(const std::vector<std::pair<QString, QString>>& values) {
        TIniFile f(ini);
        for (const auto& [k, v] : values)
            f.WriteString("TfrmMain", k, v);
        f.Save();
    }
    void Start() {
        w = std::make_unique<TfrmMain>(ini);
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        g = w->HexGrid_Code;
        g->SetSelection({2, 2, 4, 3});
    }
    QImage Render() {
        QApplication::processEvents();
        return g->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }
    // Every kind of cell: background as expected, text readable on it.
    void ExpectReadable(const QColor& cells, const QColor& headers) {
        const QImage img = Render();
        const QPalette& p = QApplication::palette();
        struct {
            const char* what;
            QRect rect;
            QColor background;
        } kinds[] = {
            {"data cell", g->CellRect(6, 4), cells},
            {"selected cell", g->CellRect(3, 3), p.color(QPalette::Highlight)},
            {"current cell", g->CellRect(2, 2), p.color(QPalette::Highlight)},
            {"column header", g->CellRect(6, 0), headers},
        };
        for (const auto& k : kinds) {
            const Look l = LookOf(img, k.rect);
            EXPECT_EQ(l.background, k.background) << k.what;
            EXPECT_GE(ContrastRatio(l.text, l.background), MinTextContrast) << k.what;
        }
    }

    QPalette saved;
    QTemporaryDir dir;
    QString ini;
    ScriptedResponder boxes;
    std::unique_ptr<TfrmMain> w;
    THexGrid* g = nullptr;
};

// What an earlier run on a light desktop stored: the system colours by name.
const std::vector<std::pair<QString, QString>> LightRun = {
    {"HexGrid_Code_Color", "clWindow"},
    {"HexGrid_Code_FixedColor", "clBtnFace"},
    {"HexGrid_Code_FontColor", "clWindowText"},
};

TEST_F(Palette, ADarkDesktopAtTheStart) {
    Store(LightRun);
    QApplication::setPalette(Dark());
    Start();
    ExpectReadable(Dark().color(QPalette::Base), Dark().color(QPalette::Button));
}

TEST_F(Palette, TheDesktopTurningDarkWhileRunning) {
    Store(LightRun);
    Start();
    QApplication::setPalette(Dark());
    ExpectReadable(Dark().color(QPalette::Base), Dark().color(QPalette::Button));
    // and the names of the system colours are what is stored again
    w->close();
    TIniFile f(ini);
    f.Load();
    EXPECT_EQ(f.ReadString("TfrmMain", "HexGrid_Code_Color", ""), "clWindow");
    EXPECT_EQ(f.ReadString("TfrmMain", "HexGrid_Code_FixedColor", ""), "clBtnFace");
    EXPECT_EQ(f.ReadString("TfrmMain", "HexGrid_Code_FontColor", ""), "clWindowText");
}

// Colours chosen in the grid settings stay; the rest follows the desktop,
// and the text stays readable on the chosen colours.
TEST_F(Palette, ColoursTheUserChoseAreKept) {
    Store({{"HexGrid_Code_Color", "$00D2FAFA"}, {"HexGrid_Code_FixedColor", "clAqua"}});
    Start();
    QApplication::setPalette(Dark());
    ExpectReadable(QColor(0xFA, 0xFA, 0xD2), QColor(0, 255, 255));
    w->close();
    TIniFile f(ini);
    f.Load();
    EXPECT_EQ(f.ReadString("TfrmMain", "HexGrid_Code_Color", ""), "$00D2FAFA");
    EXPECT_EQ(f.ReadString("TfrmMain", "HexGrid_Code_FixedColor", ""), "clAqua");
}

} // namespace
