// The "CRC" box on the real main window: the three scopes.
#include "image/ui/ComboDigEdit.h"
#include "shell/MainForm.h"
#include "tests/support/MainWindowTest.h"
#include "tests/support/Responder.h"
#include "tools/CRC.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

// Readable failure output.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

class CrcBox : public MainWindowTest {
protected:
    // Works through the real controls, so the click handler does the sum. Scope 0 is All, 1 is
    // Selection and 2 is Range. A model name that is not in the list selects index -1, and the old
    // text comes back.
    QString Calc(const QString& model, int scope) {
        w->cbCRC->setCurrentIndex(w->cbCRC->findText(model));
        w->SetRgRangeItemIndex(scope);
        w->sbCalculateCRC->click();
        return w->edCRC->text();
    }
    // Runs the engine directly over the bytes the box should have fed, so a difference points to
    // the choice of bytes or the formatting. The text has Width / 4 hex digits: four for a 16-bit
    // model, where 0xC73 reads 0C73, and eight for a 32-bit one.
    static QString Expected(const QString& model, const std::vector<uint8_t>& bytes) {
        TCRC c;
        for (const TCRCModel& m : CRCModels())
            if (m.Name == model) c.SetCRC(m);
        c.Start();
        c.AddBlock(bytes.data(), int(bytes.size()));
        return QStringLiteral("%1")
            .arg(c.Finish(), c.CRC().Width / 4, 16, QLatin1Char('0'))
            .toUpper();
    }
};

const std::vector<uint8_t> kCheck{'1', '2', '3', '4', '5', '6', '7', '8', '9'};

} // namespace

TEST_F(CrcBox, ListAndLook) {
    ASSERT_EQ(w->cbCRC->count(), 7);
    // The combo index must equal the index in CRCModels(), as the tests below select and compare
    // by position.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(w->cbCRC->itemText(i), CRCModels()[size_t(i)].Name);
    EXPECT_EQ(w->cbCRC->currentIndex(), -1);
    EXPECT_TRUE(w->cbCRC->font().fixedPitch());
    EXPECT_TRUE(w->edCRC->font().bold());
    // the box's captions, each label naming the control beside it
    auto* box = w->findChild<QGroupBox*>("GroupBox2");
    // Fatal, since the box is used right after.
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->title(), "CRC");
    const struct {
        const char* name;
        const char* text;
        QWidget* buddy;
    } labels[] = {{"Label6", "Type:", w->cbCRC}, {"Label5", "Value:", w->edCRC}};
    for (const auto& l : labels) {
        SCOPED_TRACE(l.name);
        auto* label = box->findChild<QLabel*>(l.name);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), l.text);
        EXPECT_EQ(label->buddy(), l.buddy);
        EXPECT_TRUE(label->isVisible());
    }
    EXPECT_EQ(w->sbCalculateCRC->text(), "Calculate");
}

TEST_F(CrcBox, NoModelSelectedIgnoresTheClick) {
    // A marker that any calculation would overwrite.
    w->edCRC->setText("keep");
    w->cbCRC->setCurrentIndex(-1);
    w->sbCalculateCRC->click();
    EXPECT_EQ(w->edCRC->text(), "keep");
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(CrcBox, AllInByteAndWordMode) {
    for (TDataSize ds : {dsByte, dsWord}) {
        SCOPED_TRACE(ds);
        Load(kCheck, ds); // odd count: the word view does not change the bytes fed
        EXPECT_EQ(Calc("CRC-32", 0), "CBF43926");
        EXPECT_EQ(Calc("ARC", 0), "BB3D");
        EXPECT_EQ(Calc("CRC-16/CITT", 0), "29B1");
        EXPECT_EQ(Calc("XMODEM", 0), "0C73"); // zero-padded to four digits
    }
    Load({0x00});
    EXPECT_EQ(Calc("CRC-32", 0), "D202EF8D");
    EXPECT_EQ(Calc("CRC-16/CITT", 0), "E1F0");
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(CrcBox, InvertedRangeFeedsNothing) {
    Load(kCheck);
    w->edBegin->SetValue(5);
    w->edEnd->SetValue(4);
    // The results of an empty message, in the order of the model list: an End below Begin is no
    // error for this button.
    const char* empty[] = {"0000", "FFFF", "FFFF", "0000", "0000", "00000000", "00000000"};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(Calc(CRCModels()[size_t(i)].Name, 2), empty[i]) << i;
}

TEST_F(CrcBox, RangeInsideAndAroundTheImage) {
    std::vector<uint8_t> img(40);
    // Steps of 7 give 40 different bytes, so a range that is off by one changes the sum.
    for (size_t i = 0; i < img.size(); ++i)
        img[i] = uint8_t(i * 7 + 3);
    struct Case {
        TDataSize ds;
        int count;
        int begin, end;
        // The bytes the range should yield, with 0xFF for each address outside the image.
        std::vector<uint8_t> fed;
    };
    auto sub = [&](size_t from, size_t n) {
        return std::vector<uint8_t>(img.begin() + long(from), img.begin() + long(from + n));
    };
    auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<uint8_t> ff2(2, 0xFF), ff4(4, 0xFF);
    // The image starts at 0x100, and in word mode an address counts words. So 0x112 is word 18 at
    // byte 36, and 0x112..0x115 covers eight bytes: the last four of the image and four of 0xFF.
    const Case cases[] = {
        {dsByte, 40, 0x105, 0x10C, sub(5, 8)},            // inside
        {dsByte, 40, 0xFE, 0x101, cat(ff2, sub(0, 2))},   // starts before the image
        {dsByte, 40, 0x126, 0x129, cat(sub(38, 2), ff2)}, // runs past its end
        {dsByte, 40, 0x10, 0x11, ff2},                    // wholly before
        {dsWord, 40, 0x112, 0x115, cat(sub(36, 4), ff4)}, // words, past the end
        {dsWord, 39, 0x113, 0x113, {img[38], 0xFF}},      // the half word of an odd count
        {dsWord, 40, 0xFF, 0x100, cat(ff2, sub(0, 2))},   // one word before
        // before, the whole odd image with its half word, and after
        {dsWord, 3, 0xFF, 0x102, cat(cat(ff2, sub(0, 3)), {0xFF, 0xFF, 0xFF})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.begin << ".." << c.end << " ds " << c.ds);
        Load(sub(0, size_t(c.count)), c.ds, 0x100);
        w->edBegin->SetValue(c.begin);
        w->edEnd->SetValue(c.end);
        EXPECT_EQ(Calc("CRC-32", 2), Expected("CRC-32", c.fed));
        EXPECT_EQ(Calc("CRC-16 standart", 2), Expected("CRC-16 standart", c.fed));
    }
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(CrcBox, SelectionFeedsCellsRowByRow) {
    std::vector<uint8_t> img(20);
    for (size_t i = 0; i < img.size(); ++i)
        img[i] = uint8_t(0x10 + i);

    // Three cells in word mode: six bytes, high byte first.
    Load(img, dsWord);
    // The rectangle is left, top, right, bottom, with data starting at column 1. Elements 1 to 3
    // are bytes 2 to 7, which hold 0x12 to 0x17.
    g->SetSelection({2, 1, 4, 1}); // elements 1..3
    EXPECT_EQ(Calc("CRC-32", 1), Expected("CRC-32", {0x12, 0x13, 0x14, 0x15, 0x16, 0x17}));

    // Two rows of a rectangle, left to right in each.
    Load(img, dsByte);
    // Grows the data to cover two whole rows, then gives every byte its own index as value.
    g->SetDataCount(40);
    for (int i = 0; i < 40; ++i)
        g->SetByte(i, uint8_t(i));
    // A row has 16 bytes, so the second one adds bytes 18 and 19. Feeding column by column would
    // give 2, 18, 3, 19 and another sum.
    g->SetSelection({3, 1, 4, 2}); // columns 2..3 of rows 0 and 1
    EXPECT_EQ(Calc("ARC", 1), Expected("ARC", {2, 3, 18, 19}));

    // Past the end of the data: 0xFF for every missing byte.
    Load(img, dsByte);
    // Two rows of 16 cells over 20 bytes leave 12 to be fed as 0xFF.
    g->SetSelection({1, 1, 16, 2}); // 32 cells over 20 bytes
    std::vector<uint8_t> padded = img;
    padded.resize(32, 0xFF);
    const QString past = Calc("CRC-32", 1);
    EXPECT_EQ(past, Expected("CRC-32", padded));
    // Shows that the padding really counts: stopping at the last byte would give this other sum.
    EXPECT_NE(past, Expected("CRC-32", img));
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(CrcBox, UnreadableRangeFieldKeepsTheResult) {
    Load(kCheck);
    // A marker that must survive the failed click.
    w->edCRC->setText("1234");
    w->edBegin->SetText("ZZ");
    w->cbCRC->setCurrentIndex(5);
    w->SetRgRangeItemIndex(2);
    // Drops boxes from the steps above, so the count below is that of the click.
    boxes.Clear();
    w->sbCalculateCRC->click();
    EXPECT_EQ(w->edCRC->text(), "1234");
    ASSERT_EQ(boxes.Texts().size(), 1u);
    // The message shows the field's text with the $ that marks a hex number.
    EXPECT_EQ(boxes.Texts()[0], "'$ZZ' is not a valid integer value.");
}
