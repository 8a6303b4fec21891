// The hex grid on screen: cell and header texts, typing through the real
// in-place editor, selection painting, mouse and keyboard, large images.
#include "common/Exceptions.h"
#include "common/ui/FormScale.h"
#include "image/ui/HexGrid.h"
#include "tests/support/Responder.h"

#include <QFontMetricsF>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QRawFont>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <vector>

// Readable failure output for texts.
void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {


// The tests count on how the grid starts: 16 data columns and 16 data rows of FF bytes behind
// header column 0 and header row 0. Cell (1, 1) therefore shows byte 0 and cell (1, 2), one row
// down, byte 16.
class GridTest : public ::testing::Test {
protected:
    void SetUp() override {
        grid = std::make_unique<THexGrid>();
        ApplyFormDefaults(*grid);
        // Large enough for all 17 columns and 17 rows at their default sizes, which the test
        // counting drawn cells relies on.
        grid->resize(640, 400);
        grid->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(grid.get()));
    }

    void StartEditing(TDataSize size, TViewMode mode, int col = 1, int row = 1) {
        // Width, notation and cell are set before the options, because goAlwaysShowEditor opens
        // the editor at once and it takes its text from the cell as it is then. That text starts
        // out replaceable: the first typed key takes its place instead of being added to "FF".
        grid->SetDataSize(size);
        grid->SetViewMode(mode);
        grid->FocusCell(col, row);
        grid->SetOptions(grid->Options() | goEditing | goAlwaysShowEditor);
        editor = grid->InplaceEditor();
        ASSERT_TRUE(grid->EditorMode());
        ASSERT_TRUE(editor->isVisible());
    }

    // '\b' is Backspace, '\x1b' Escape; everything else is typed as it is.
    void Type(const QString& keys) {
        // Every character is a key event of its own, so the grid gets the chance to store after
        // each one, as it would with a user typing.
        for (QChar ch : keys) {
            if (ch == QLatin1Char('\b'))
                QTest::keyClick(editor, Qt::Key_Backspace);
            else if (ch == QLatin1Char('\x1b'))
                QTest::keyClick(editor, Qt::Key_Escape);
            else
                QTest::keyClicks(editor, QString(ch));
        }
    }

    QImage Render() {
        QImage img(grid->viewport()->size(), QImage::Format_ARGB32);
        // A colour the grid does not use, so a spot left unpainted stands out.
        img.fill(Qt::magenta);
        QPainter p(&img);
        // Calls the paint routine directly with the whole viewport as the clip. The in-place
        // editor is a widget of its own and does not appear in the picture.
        grid->PaintCells(p, img.rect());
        return img;
    }

    // A pixel inside the cell that text never reaches.
    static QPoint Inside(const QRect& r) { return {r.right() - 1, r.bottom() - 1}; }

    QPoint Center(int col, int row) const { return grid->CellRect(col, row).center(); }

    // Reads by byte index and not by cell, so a word is returned as two bytes, the high one first.
    std::vector<uint8_t> Bytes(int from, int n) const {
        std::vector<uint8_t> b;
        for (int i = from; i < from + n; ++i)
            b.push_back(grid->GetByte(i));
        return b;
    }

    // Comes before grid so that it outlives it: members are destroyed in reverse order.
    ScriptedResponder responder;
    std::unique_ptr<THexGrid> grid;
    // Null until StartEditing has run, so Type may not be called before that. It points to the
    // grid's own editor and is not deleted here.
    QLineEdit* editor = nullptr;
};

} // namespace

// ---- texts ----------------------------------------------------------------

struct TextCase {
    TDataSize size;
    TViewMode mode;
    // For a word the high byte comes first on screen too: 0x4142 shows as "AB" in ASCII. A byte
    // case uses the low eight bits alone.
    uint16_t value;
    QString text;
};

// Texts have a fixed width, filled with leading zeros: 2 or 4 digits in hexadecimal, 8 or 16 in
// binary, 3 or 5 in decimal. 0x00FF as a decimal word is therefore "00255". ASCII keeps even a
// control character such as 0x0A as it is.
TEST(CellText, EveryWidthAndNotation) {
    const TextCase cases[] = {
        {dsByte, vmHEX, 0x0A, "0A"},
        {dsByte, vmBIN, 0x0A, "00001010"},
        {dsByte, vmDEC, 0x0A, "010"},
        {dsByte, vmASCII, 0x41, "A"},
        {dsByte, vmHEX, 0xFF, "FF"},
        {dsByte, vmBIN, 0x80, "10000000"},
        {dsByte, vmDEC, 0xFF, "255"},
        {dsByte, vmASCII, 0x0A, QString(QChar(0x0A))},
        {dsByte, vmASCII, 0xE9, QString(QChar(0xE9))},
        {dsWord, vmHEX, 0x00FF, "00FF"},
        {dsWord, vmBIN, 0x00FF, "0000000011111111"},
        {dsWord, vmDEC, 0x00FF, "00255"},
        {dsWord, vmHEX, 0x4142, "4142"},
        {dsWord, vmBIN, 0x4142, "0100000101000010"},
        {dsWord, vmDEC, 0x4142, "16706"},
        {dsWord, vmDEC, 0xFFFF, "65535"},
        {dsWord, vmASCII, 0x4142, "AB"},
        {dsWord, vmHEX, 0xABCD, "ABCD"},
    };
    THexGrid g;
    for (const TextCase& c : cases) {
        g.SetDataSize(c.size);
        g.SetViewMode(c.mode);
        EXPECT_EQ(g.CellText(c.value), c.text)
            << int(c.size) << "/" << int(c.mode) << " " << c.value;
    }
}

TEST(HeaderText, AddressesAndColumnOffsets) {
    THexGrid g;
    ApplyFormDefaults(g);
    g.SetBegAddr(0x1000);
    g.SetDataSize(dsWord);
    // A row header is the base address plus 16 for each data row above it, with at least six
    // digits. A column header is the column's offset from 0, so column 16 shows 0F, with word
    // cells as well.
    EXPECT_EQ(g.HeaderText(0, 1), QStringLiteral("001000"));
    EXPECT_EQ(g.HeaderText(0, 2), QStringLiteral("001010"));
    EXPECT_EQ(g.HeaderText(0, 3), QStringLiteral("001020"));
    EXPECT_EQ(g.HeaderText(1, 0), QStringLiteral("00"));
    EXPECT_EQ(g.HeaderText(16, 0), QStringLiteral("0F"));
    EXPECT_EQ(g.HeaderText(0, 0), QString());

    // 16777216 is 1000000 in hexadecimal: six digits are the least shown, and a longer address is
    // not cut.
    g.SetBegAddr(16777216);
    EXPECT_EQ(g.HeaderText(0, 1), QStringLiteral("1000000"));
    g.SetBegAddr(0xFFFFFFF0u);
    EXPECT_EQ(g.HeaderText(0, 1), QStringLiteral("FFFFFFF0"));
    EXPECT_THROW(g.HeaderText(0, 2), EIntOverflow); // FFFFFFF0 + 16 does not fit

    // The last offset is 299, which is 12B; two digits are the minimum here and not the limit.
    g.SetGridColCount(300);
    EXPECT_EQ(g.HeaderText(300, 0), QStringLiteral("12B"));
}

TEST(GridOptions, TextFormBothWays) {
    const TGridOptions four = goRangeSelect | goRowSizing | goColSizing | goThumbTracking;
    EXPECT_EQ(GridOptionsToString(four),
              QStringLiteral("[goRangeSelect,goRowSizing,goColSizing,goThumbTracking]"));
    EXPECT_EQ(GridOptionsToString(0), QStringLiteral("[]"));
    // The names come out in the fixed order of the flags, whatever order the expression lists them
    // in.
    EXPECT_EQ(GridOptionsToString(goEditing | goFixedVertLine | goAlwaysShowEditor),
              QStringLiteral("[goFixedVertLine,goEditing,goAlwaysShowEditor]"));

    struct Case {
        const char* text;
        bool ok;
        TGridOptions value;
    } cases[] = {
        {"[goRangeSelect,goRowSizing,goColSizing,goThumbTracking]", true, four},
        {" [ goThumbTracking , goColSizing,goRowSizing, goRangeSelect ] ", true, four},
        {"[]", true, 0},
        {"[goHorzLine]", true, goHorzLine},
        {"[goHorzLine,goNoSuch]", false, 0},
        {"goHorzLine", false, 0},
        {"[goHorzLine,]", false, 0},
    };
    for (const Case& c : cases) {
        // The preset value shows that a failed parse leaves out alone: "[goHorzLine,goNoSuch]"
        // begins with a valid name but must not store it. Blanks and another order of the names
        // are accepted, missing brackets and an empty last name are not.
        TGridOptions out = 0xDEAD;
        EXPECT_EQ(GridOptionsFromString(QString::fromLatin1(c.text), out), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(out, c.value) << c.text;
        else
            EXPECT_EQ(out, 0xDEADu) << c.text;
    }
}

// ---- typing through the in-place editor -----------------------------------

struct TypingStep {
    QString keys;
    // The length decides how much is compared: one byte for byte cells, two for word cells.
    // Refused keys repeat the bytes of the step before.
    std::vector<uint8_t> bytes; // at the cell's index, after the keys
    QStringList boxes;          // boxes raised by these keys
};

struct TypingCase {
    const char* name;
    TDataSize size;
    TViewMode mode;
    std::vector<TypingStep> steps;
    QString finalText; // what the editor holds at the end
};

class TypingTest : public GridTest, public ::testing::WithParamInterface<TypingCase> {};

// Each step compares the stored bytes and the boxes raised by its own keys, hence the Clear before
// typing. A refused text stays in the editor, so finalText can differ from what is stored: "123"
// remains on screen while the byte is still 0x12.
TEST_P(TypingTest, StoresWhileTyping) {
    const TypingCase& c = GetParam();
    StartEditing(c.size, c.mode);
    for (const TypingStep& s : c.steps) {
        SCOPED_TRACE(s.keys.toStdString());
        responder.Clear();
        Type(s.keys);
        EXPECT_EQ(Bytes(0, int(s.bytes.size())), s.bytes);
        QStringList shown;
        for (const QString& t : responder.Texts())
            shown << t;
        EXPECT_EQ(shown, s.boxes);
    }
    EXPECT_EQ(editor->text(), c.finalText);
}

// Ends with the full stop, as the text is shown in the box.
const QString kRange = QStringLiteral("Range check error.");

// Byte cells refuse what does not fit: hexadecimal 123 is 291, decimal -1 is below 0, and nine
// binary digits make 510. Word cells keep the low 16 bits instead, so 12345 stores 23 45. Negative
// decimal words have the high byte of a division by 256 rounded towards zero: -1 gives 00 FF and
// -256 gives FF 00. In ASCII a lone A is filled up with a space, 41 20. Binary skips characters
// other than 0 and 1, so "1 0 12" is 101, or 5.
INSTANTIATE_TEST_SUITE_P(
    Editor, TypingTest,
    ::testing::Values(
        TypingCase{"ByteHex123",
                   dsByte,
                   vmHEX,
                   {{"1", {0x01}, {}}, {"2", {0x12}, {}}, {"3", {0x12}, {kRange}}},
                   "123"},
        TypingCase{"ByteHexBadDigit",
                   dsByte,
                   vmHEX,
                   {{"1", {0x01}, {}}, {"G", {0x01}, {"'$1G' is not a valid integer value."}}},
                   "1G"},
        TypingCase{"ByteBinarySkipsOtherCharacters",
                   dsByte,
                   vmBIN,
                   {{"1", {0x01}, {}}, {" 0", {0x02}, {}}, {" 1", {0x05}, {}}, {"2", {0x05}, {}}},
                   "1 0 12"},
        TypingCase{"ByteBinaryOnlyOthersIsZero", dsByte, vmBIN, {{"2", {0x00}, {}}}, "2"},
        TypingCase{"ByteBinaryNineDigitsRefused",
                   dsByte,
                   vmBIN,
                   {{"11111111", {0xFF}, {}}, {"0", {0xFF}, {kRange}}},
                   "111111110"},
        TypingCase{"ByteDecimalMinusOne",
                   dsByte,
                   vmDEC,
                   {{"-", {0xFF}, {"'-' is not a valid integer value."}}, {"1", {0xFF}, {kRange}}},
                   "-1"},
        TypingCase{"ByteDecimal", dsByte, vmDEC, {{"2", {0x02}, {}}, {"55", {0xFF}, {}}}, "255"},
        TypingCase{
            "WordDecimalMinusOne",
            dsWord,
            vmDEC,
            {{"-", {0xFF, 0xFF}, {"'-' is not a valid integer value."}}, {"1", {0x00, 0xFF}, {}}},
            "-1"},
        TypingCase{
            "WordDecimalMinus256",
            dsWord,
            vmDEC,
            {{"-", {0xFF, 0xFF}, {"'-' is not a valid integer value."}}, {"256", {0xFF, 0x00}, {}}},
            "-256"},
        TypingCase{"WordHexLosesBitsAbove16",
                   dsWord,
                   vmHEX,
                   {{"1234", {0x12, 0x34}, {}}, {"5", {0x23, 0x45}, {}}},
                   "12345"},
        TypingCase{"WordBinaryKeepsLow16Bits",
                   dsWord,
                   vmBIN,
                   {{"10000000000000001", {0x00, 0x01}, {}}},
                   "10000000000000001"},
        TypingCase{"WordAscii",
                   dsWord,
                   vmASCII,
                   {{"A", {0x41, 0x20}, {}}, {"B", {0x41, 0x42}, {}}, {"C", {0x41, 0x42}, {}}},
                   "ABC"},
        TypingCase{"ByteAsciiFirstCharacter", dsByte, vmASCII, {{"xy", {'x'}, {}}}, "xy"},
        TypingCase{"DeletingAllStoresNothing",
                   dsByte,
                   vmHEX,
                   {{"\b", {0xFF}, {}}, {"7", {0x07}, {}}},
                   "7"},
        TypingCase{"EscapeRestoresTheCell",
                   dsByte,
                   vmHEX,
                   {{"12", {0x12}, {}}, {"\x1b", {0xFF}, {}}},
                   "FF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GridTest, EditorStartsWithCellTextAndFollowsCurrentCell) {
    // Bytes 0 and 16 lie one above the other, in cells (1, 1) and (1, 2), so a single Down moves
    // from one to the other.
    grid->SetByte(0, 0x3C);
    grid->SetByte(16, 0xA5);
    StartEditing(dsByte, vmHEX);
    EXPECT_EQ(editor->text(), QStringLiteral("3C"));
    EXPECT_EQ(editor->geometry(), grid->CellRect(1, 1));

    QTest::keyClick(editor, Qt::Key_Down);
    EXPECT_EQ(grid->Row(), 2);
    EXPECT_EQ(editor->text(), QStringLiteral("A5"));
    EXPECT_EQ(editor->geometry(), grid->CellRect(1, 2));
    // The editor's text is replaceable again after the move: the result is 07 and not A5 with a
    // digit added.
    Type("7");
    EXPECT_EQ(grid->GetByte(16), 0x07);

    QTest::keyClick(editor, Qt::Key_Return); // on to the next cell
    EXPECT_EQ(grid->Col(), 2);
    EXPECT_EQ(grid->Row(), 2);
    // From (2, 2) Up goes to (2, 1) and Tab on to (3, 1). With goAlwaysShowEditor the editor goes
    // along and stays visible.
    QTest::keyClick(editor, Qt::Key_Up);
    EXPECT_EQ(grid->Row(), 1);
    QTest::keyClick(editor, Qt::Key_Tab);
    EXPECT_EQ(grid->Col(), 3);
    EXPECT_TRUE(editor->isVisible());
}

TEST_F(GridTest, WordAsciiCellShowsTwoCharactersAfterTyping) {
    StartEditing(dsWord, vmASCII);
    Type("ABC");
    // Leaving the cell and coming back makes the editor read the two stored bytes again, so the C,
    // which was never stored, is gone.
    QTest::keyClick(editor, Qt::Key_Down);
    QTest::keyClick(editor, Qt::Key_Up);
    EXPECT_EQ(editor->text(), QStringLiteral("AB"));
}

TEST_F(GridTest, TypingPastTheDataChangesNothing) {
    grid->SetDataCount(250); // row 16 ends after 10 cells
    StartEditing(dsByte, vmHEX, 12, 16);
    // Row 16 begins at byte 240 and column 12 adds 11, which gives 251. The last byte of the data
    // is 249.
    ASSERT_EQ(grid->CellIndex(12, 16), 251);
    Type("\b12");
    EXPECT_TRUE(responder.boxes.empty());
    EXPECT_EQ(grid->DataCount(), 250);
    // The block behind the grid is checked as well, since the count alone would not show that it
    // had grown.
    EXPECT_EQ(BlockCount(grid->DataBlock()), 250);
    // After "12" the caret stands behind the second digit. Two Lefts bring it to the start, and
    // the third goes to column 11.
    QTest::keyClick(editor, Qt::Key_Left);
    QTest::keyClick(editor, Qt::Key_Left);
    QTest::keyClick(editor, Qt::Key_Left); // caret at the start: leaves the cell
    EXPECT_EQ(grid->Col(), 11);
    grid->FocusCell(12, 16);
    EXPECT_EQ(editor->text(), QStringLiteral("FF")); // still the default
}

TEST_F(GridTest, EditingOnTypingAndOff) {
    grid->SetOptions(grid->Options() | goEditing); // without goAlwaysShowEditor
    grid->FocusCell(2, 1);
    EXPECT_FALSE(grid->EditorMode());
    // The key goes to the grid, as no editor is open yet. It opens one that holds the typed
    // character, and 04 is stored at once in byte 1, cell (2, 1).
    QTest::keyClicks(grid.get(), "4");
    ASSERT_TRUE(grid->EditorMode());
    EXPECT_EQ(grid->InplaceEditor()->text(), QStringLiteral("4"));
    EXPECT_EQ(grid->GetByte(1), 0x04);
    // Escape puts the old byte back and, without goAlwaysShowEditor, closes the editor too.
    QTest::keyClick(grid->InplaceEditor(), Qt::Key_Escape);
    EXPECT_FALSE(grid->EditorMode());
    EXPECT_EQ(grid->GetByte(1), 0xFF);

    grid->SetOptions(grid->Options() | goAlwaysShowEditor);
    EXPECT_TRUE(grid->InplaceEditor()->isVisible());
    grid->SetOptions(grid->Options() & ~(goEditing | goAlwaysShowEditor));
    EXPECT_FALSE(grid->EditorMode());
    EXPECT_FALSE(grid->InplaceEditor()->isVisible());
    // With goEditing off a key sent to the grid must neither open the editor nor store anything.
    QTest::keyClicks(grid.get(), "5");
    EXPECT_EQ(grid->GetByte(1), 0xFF);
}

// ---- painting -------------------------------------------------------------

TEST_F(GridTest, SelectedDataCellsTakeTheHighlightHeadersNever) {
    const QColor hilite = grid->palette().color(QPalette::Highlight);
    grid->FocusCell(2, 2);
    // The members are left, top, right and bottom, all inclusive. Cell (5, 3), one column further
    // right, is the nearest one outside.
    grid->SetSelection({2, 2, 4, 3});
    const QImage img = Render();
    EXPECT_EQ(img.pixelColor(Inside(grid->CellRect(2, 2))), hilite); // the current cell too
    EXPECT_EQ(img.pixelColor(Inside(grid->CellRect(4, 3))), hilite);
    EXPECT_NE(img.pixelColor(Inside(grid->CellRect(5, 3))), hilite);
    EXPECT_EQ(img.pixelColor(Inside(grid->CellRect(5, 3))), grid->Color());
    EXPECT_NE(img.pixelColor(Inside(grid->CellRect(0, 2))), hilite);
    EXPECT_NE(img.pixelColor(Inside(grid->CellRect(3, 0))), hilite);
    const QRect head = grid->CellRect(3, 0); // its text "02" ends far left of this pixel
    EXPECT_EQ(img.pixelColor(head.right() - 3, head.bottom() - 3), grid->FixedColor());

    // Moving the focus reduces the selection to the new cell, so the old range has to lose its
    // highlight.
    grid->FocusCell(7, 5); // a single current cell is a selection as well
    const QImage one = Render();
    EXPECT_EQ(one.pixelColor(Inside(grid->CellRect(7, 5))), hilite);
    EXPECT_NE(one.pixelColor(Inside(grid->CellRect(2, 2))), hilite);
}

TEST_F(GridTest, CellTextIsDrawnInsideTheCell) {
    grid->SetByte(0, 0x88);
    // Puts the current cell elsewhere, so that cell (1, 1) is drawn in its plain colours and dark
    // pixels can come from the text alone.
    grid->FocusCell(5, 5);
    const QImage img = Render();
    const QRect r = grid->CellRect(1, 1);
    int dark = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (img.pixelColor(x, y).lightness() < 100) ++dark;
    EXPECT_GT(dark, 5);
    // nothing left of the 2-pixel margin
    for (int y = r.top(); y <= r.bottom(); ++y)
        EXPECT_EQ(img.pixelColor(r.left(), y), grid->Color());
}

TEST_F(GridTest, GridLinesFollowOptions) {
    const QRect r = grid->CellRect(2, 2);
    // QRect::right() is the last column inside the cell, so one further is the first pixel after
    // it.
    const QPoint rightOfCell(r.right() + 1, r.center().y());
    EXPECT_EQ(Render().pixelColor(rightOfCell), grid->Color()); // no lines: cells touch
    grid->SetOptions(grid->Options() | goVertLine);
    // Read again after the option changed, because the lines move the cells apart.
    const QRect r2 = grid->CellRect(2, 2);
    EXPECT_EQ(r2.width(), FormScaleX(30));
    const QColor line = Render().pixelColor(r2.right() + 1, r2.center().y());
    EXPECT_NE(line, grid->Color());
    // The line takes one pixel between the cells and nothing from their width: right() + 1 is the
    // line and right() + 2 the next cell.
    EXPECT_EQ(grid->CellRect(3, 2).left(), r2.right() + 2);
}

// What a cell must show, drawn the plain way: each glyph on its own at its
// rounded advance, clipped to its advance and to the cell, over the opaque
// background, 2 pixels from the cell's top-left corner; a glyph without width
// ends the text.
QImage PlainCell(const QFont& font, const QString& text, QSize cell, const QColor& fg,
                 const QColor& bg) {
    const QRawFont raw = QRawFont::fromFont(font);
    const QFontMetricsF fm(font);
    const int height = qCeil(fm.height());
    QImage img(cell, QImage::Format_RGB32);
    img.fill(bg);
    QPainter p(&img);
    p.setFont(font);
    p.setPen(fg);
    int x = 2;
    for (QChar ch : text) {
        // Glyph 0 is the font's sign for a missing character. A character the font lacks is
        // measured by that glyph's advance.
        quint32 glyph = 0;
        int n = 1;
        if (!raw.glyphIndexesForChars(&ch, 1, &glyph, &n) || n != 1) glyph = 0;
        QPointF adv;
        const qreal advance =
            raw.advancesForGlyphIndexes(&glyph, &adv, 1) ? adv.x() : fm.horizontalAdvance(ch);
        const int width = std::max(qRound(advance), 0);
        // In a cell 30 pixels wide with an advance of 8, glyphs start at 2, 10, 18 and 26. The
        // fourth gets the 4 pixels left, and for the fifth w is negative, which ends the loop. A
        // glyph of width 0 ends it as well.
        const int w = std::min(width, cell.width() - x);
        if (w <= 0) break;
        // Set anew for each glyph, so that strokes reaching beyond the advance do not run into the
        // next character or out of the cell.
        p.setClipRect(x, 2, w, std::min(height, cell.height() - 2));
        p.drawText(QPointF(x, 2 + fm.ascent()), QString(ch));
        x += width;
    }
    return img;
}

struct CellLookCase {
    TDataSize size;
    TViewMode mode;
};

class CellLookTest : public GridTest, public ::testing::WithParamInterface<CellLookCase> {};

// The cached cell images must give exactly the pixels of plain drawing, for
// every value, cut or whole, plain, selected and current.
TEST_P(CellLookTest, CellsMatchPlainDrawing) {
    const CellLookCase c = GetParam();
    // Gives each of the 256 cells a value of its own, so all byte values can turn up in the
    // comparison.
    for (int i = 0; i < 256; ++i)
        grid->SetByte(i, uint8_t(i));
    grid->SetDataSize(c.size);
    grid->SetViewMode(c.mode);
    grid->FocusCell(2, 2);
    grid->SetSelection({2, 2, 4, 5});
    const QPalette& pal = grid->palette();
    struct Geometry {
        int colWidth, rowHeight;
    };
    // The narrow width cuts long binary texts and the widest size leaves room for them. The first
    // size returns at the end, so a cell image kept from another size would show up as a
    // difference.
    for (const Geometry geo :
         {Geometry{30, 15}, Geometry{60, 15}, Geometry{140, 40}, Geometry{30, 15}}) {
        for (int col = 1; col < grid->ColCount(); ++col)
            grid->SetColWidth(col, geo.colWidth);
        grid->SetDefaultRowHeight(geo.rowHeight);
        grid->FocusCell(2, 2);
        // Has to follow FocusCell, which reduces the selection to a single cell.
        grid->SetSelection({2, 2, 4, 5});
        const QImage img = Render();
        int compared = 0;
        for (int row = 1; row < grid->RowCount(); ++row) {
            for (int col = 1; col < grid->ColCount(); ++col) {
                const QRect r = grid->CellRect(col, row);
                // Cells scrolled out have an empty rectangle, and those cut by the viewport's edge
                // cannot be compared whole.
                if (r.isEmpty() || !img.rect().contains(r)) continue;
                const bool selected = col >= 2 && col <= 4 && row >= 2 && row <= 5;
                const bool current = col == 2 && row == 2;
                // the current cell is selected too: the palette's highlight
                const QColor fg = selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Text);
                const QColor bg = selected ? pal.color(QPalette::Highlight) : grid->Color();
                // A word is put together from the byte at the cell's index as the high half and
                // the byte after it as the low half.
                const QString text = grid->CellText(
                    c.size == dsByte ? grid->GetByte(grid->CellIndex(col, row))
                                     : uint16_t(grid->GetByte(grid->CellIndex(col, row)) << 8 |
                                                grid->GetByte(grid->CellIndex(col, row) + 1)));
                const QImage want = PlainCell(grid->font(), text, r.size(), fg, bg);
                // the focus outline runs along the current cell's edge
                const int m = current ? 1 : 0;
                // Once a pixel differs both loops stop, so a wrong cell gives one message and not
                // hundreds.
                bool same = true;
                for (int y = m; y < r.height() - m && same; ++y)
                    for (int x = m; x < r.width() - m && same; ++x)
                        same = img.pixel(r.left() + x, r.top() + y) == want.pixel(x, y);
                EXPECT_TRUE(same) << "cell " << col << "," << row << " text " << text.toStdString()
                                  << " width " << geo.colWidth;
                ++compared;
            }
        }
        // Makes sure the skipping above has not left the test with next to nothing to compare.
        EXPECT_GT(compared, 30);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryWidthAndNotation, CellLookTest,
                         ::testing::Values(CellLookCase{dsByte, vmHEX}, CellLookCase{dsByte, vmBIN},
                                           CellLookCase{dsByte, vmDEC},
                                           CellLookCase{dsByte, vmASCII},
                                           CellLookCase{dsWord, vmHEX}, CellLookCase{dsWord, vmBIN},
                                           CellLookCase{dsWord, vmDEC},
                                           CellLookCase{dsWord, vmASCII}));

TEST_F(GridTest, HeaderTextsMatchPlainDrawing) {
    grid->SetBegAddr(0x12340);
    const QImage img = Render();
    // Two row headers, 012340 and 0123A0, and two column headers, 02 and 0F. Row 7 lies six rows
    // of 16 below the first, which adds 60 in hexadecimal.
    for (const QPoint cell : {QPoint(0, 1), QPoint(0, 7), QPoint(3, 0), QPoint(16, 0)}) {
        const QRect r = grid->CellRect(cell.x(), cell.y());
        ASSERT_FALSE(r.isEmpty());
        const QImage want = PlainCell(grid->font(), grid->HeaderText(cell.x(), cell.y()), r.size(),
                                      grid->palette().color(QPalette::Text), grid->FixedColor());
        bool same = true; // inside the 3-D edge
        for (int y = 1; y < r.height() - 1 && same; ++y)
            for (int x = 1; x < r.width() - 1 && same; ++x)
                same = img.pixel(r.left() + x, r.top() + y) == want.pixel(x, y);
        EXPECT_TRUE(same) << cell.x() << "," << cell.y();
    }
}

// A paint of part of the viewport touches just the cells meeting it, their
// lines included, and paints every pixel of those.
TEST_F(GridTest, PartialPaintCoversExactlyTheCellsMeetingTheClip) {
    grid->SetOptions(grid->Options() | goVertLine | goHorzLine | goFixedVertLine | goFixedHorzLine);
    // The current cell has to lie among the repainted ones, columns 3 to 5 and rows 3 to 6, or its
    // outline would count as paint outside them.
    grid->FocusCell(4, 5); // its outline is drawn whatever the clip
    const QRect a = grid->CellRect(3, 3), b = grid->CellRect(5, 6);
    // Goes from the centre of one cell to the centre of another, so the outer cells are met only
    // in part. They must still be painted whole.
    const QRect clip(a.center(), b.center());
    QImage img(grid->viewport()->size(), QImage::Format_ARGB32);
    img.fill(Qt::magenta);
    {
        QPainter p(&img);
        grid->PaintCells(p, clip);
    }
    const QColor line = QColor(grid->palette().color(QPalette::Mid).rgb()); // 8 bits a channel
    const QRect painted(a.topLeft(), b.bottomRight() + QPoint(1, 1));       // with their lines
    // the area beyond the last column and row is always filled
    const QRect last = grid->CellRect(grid->ColCount() - 1, grid->RowCount() - 1);
    ASSERT_FALSE(last.isEmpty());
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const bool inside =
                painted.contains(x, y) || x > last.right() + 1 || y > last.bottom() + 1;
            // Catches both mistakes in one test: magenta inside means not painted, another colour
            // outside means painted too far. The first bad pixel ends the test, as thousands could
            // follow.
            if ((img.pixelColor(x, y) == QColor(Qt::magenta)) == inside) {
                ADD_FAILURE() << x << "," << y << (inside ? " not painted" : " painted");
                return;
            }
        }
    // These loops run over the whole painted height and width, so the points where lines cross are
    // checked from both directions.
    for (int col = 3; col <= 5; ++col) { // the line right of each cell, full height
        const QRect r = grid->CellRect(col, 3);
        for (int y = painted.top(); y <= painted.bottom(); ++y)
            EXPECT_EQ(img.pixelColor(r.right() + 1, y), line) << col << " " << y;
    }
    for (int row = 3; row <= 6; ++row) {
        const QRect r = grid->CellRect(3, row);
        for (int x = painted.left(); x <= painted.right(); ++x)
            EXPECT_EQ(img.pixelColor(x, r.bottom() + 1), line) << row << " " << x;
    }
    EXPECT_EQ(img.pixelColor(Inside(grid->CellRect(4, 4))), grid->Color());
}

TEST_F(GridTest, EveryVisibleCellIsDrawnOnceAndOverflowShowsOneBox) {
    // The rows start at FFFFFFC0, FFFFFFD0, FFFFFFE0 and FFFFFFF0; adding 16 once more passes 32
    // bits.
    grid->SetBegAddr(0xFFFFFFC0u); // the fifth row's address does not fit
    int drawn = 0, headers = 0;
    grid->OnDrawCell = [&](QObject*, int col, int row, const QRect& rc, TGridDrawState state) {
        ++drawn;
        EXPECT_EQ(rc, grid->CellRect(col, row));
        if (state & gdFixed) ++headers;
    };
    Render();
    // Of the 17 by 17 cells the address headers of rows 5 to 16 are missing, which is 12. The data
    // cells of those rows are still drawn. The headers that remain are the 17 of the top row and 4
    // addresses.
    EXPECT_EQ(drawn, 17 * 17 - 12); // the headers of rows 5.. fail before the event
    EXPECT_EQ(headers, 17 + 4);
    // Gives the event loop time to bring up the box. Twelve headers failed, yet just one box may
    // appear.
    QTest::qWait(20);
    EXPECT_EQ(responder.Texts(), std::vector<QString>{QStringLiteral("Integer overflow.")});
}

// ---- keyboard and mouse ---------------------------------------------------

TEST_F(GridTest, ShiftArrowsSelectARange) {
    grid->FocusCell(3, 3);
    QTest::keyClick(grid.get(), Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(grid.get(), Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(grid.get(), Qt::Key_Up, Qt::ShiftModifier);
    // The range stays anchored at (3, 3) while the current cell moves to (5, 2). The rectangle is
    // put in order, so its top is the row moved to and its bottom the one started from.
    EXPECT_EQ(grid->Selection(), (TGridRect{3, 2, 5, 3}));
    EXPECT_EQ(grid->Col(), 5);
    EXPECT_EQ(grid->Row(), 2);
    QTest::keyClick(grid.get(), Qt::Key_Left);
    EXPECT_EQ(grid->Selection(), (TGridRect{4, 2, 4, 2}));

    // Without goRangeSelect Shift has no effect on the arrows: Down moves the single selected cell
    // from (4, 2) to (4, 3).
    grid->SetOptions(grid->Options() & ~goRangeSelect);
    QTest::keyClick(grid.get(), Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(grid->Selection(), (TGridRect{4, 3, 4, 3}));
}

TEST_F(GridTest, NavigationKeysStayInsideTheData) {
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        int col, row;
    } cases[] = {
        {Qt::Key_Home, {}, 1, 5},
        {Qt::Key_End, {}, 16, 5},
        {Qt::Key_Home, Qt::ControlModifier, 1, 1},
        {Qt::Key_End, Qt::ControlModifier, 16, 16},
        {Qt::Key_Up, {}, 4, 4},
        {Qt::Key_Left, {}, 3, 5},
    };
    for (const Case& c : cases) {
        // Every case starts from the same cell, so the order of the table does not matter.
        grid->FocusCell(4, 5);
        QTest::keyClick(grid.get(), c.key, c.mods);
        EXPECT_EQ(grid->Col(), c.col) << c.key;
        EXPECT_EQ(grid->Row(), c.row) << c.key;
    }
    // In the first data cell Up and Left have nowhere to go, as row 0 and column 0 are headers and
    // cannot become current.
    grid->FocusCell(1, 1);
    QTest::keyClick(grid.get(), Qt::Key_Up);
    QTest::keyClick(grid.get(), Qt::Key_Left);
    EXPECT_EQ(grid->Col(), 1);
    EXPECT_EQ(grid->Row(), 1);
}

TEST_F(GridTest, MouseClickShiftClickAndDragSelect) {
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, Center(2, 2));
    EXPECT_EQ(grid->Col(), 2);
    EXPECT_EQ(grid->Row(), 2);
    // Shift extends the range from the cell clicked before, and the clicked corner becomes the
    // current cell.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::ShiftModifier, Center(5, 4));
    EXPECT_EQ(grid->Selection(), (TGridRect{2, 2, 5, 4}));
    EXPECT_EQ(grid->Col(), 5);

    // Drags down and to the left, so the selection has to be put in order: from (6, 6) to (4, 8)
    // it is columns 4 to 6 and rows 6 to 8.
    QTest::mousePress(grid->viewport(), Qt::LeftButton, {}, Center(6, 6));
    QTest::mouseMove(grid->viewport(), Center(4, 8));
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, {}, Center(4, 8));
    EXPECT_EQ(grid->Selection(), (TGridRect{4, 6, 6, 8}));

    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, Center(0, 3)); // header: no change
    EXPECT_EQ(grid->Selection(), (TGridRect{4, 6, 6, 8}));
}

TEST_F(GridTest, DraggingHeaderBordersResizes) {
    const QRect c1 = grid->CellRect(1, 0);
    // left() + width() is the first pixel after column 1, the place where its border is gripped.
    const QPoint border(c1.left() + c1.width(), c1.center().y());
    QTest::mousePress(grid->viewport(), Qt::LeftButton, {}, border);
    QTest::mouseMove(grid->viewport(), border + QPoint(20, 0));
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, {}, border + QPoint(20, 0));
    const int w = FormScaleX(30);
    EXPECT_EQ(grid->ColWidth(1), w + 20);
    EXPECT_EQ(grid->ColWidth(2), w);
    // The columns after it keep their width and move right by the 20 pixels.
    EXPECT_EQ(grid->CellRect(2, 1).left(), c1.left() + w + 20);

    const QRect r3 = grid->CellRect(0, 3);
    const QPoint rowBorder(r3.center().x(), r3.top() + r3.height());
    QTest::mousePress(grid->viewport(), Qt::LeftButton, {}, rowBorder);
    QTest::mouseMove(grid->viewport(), rowBorder + QPoint(0, 10));
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, {}, rowBorder + QPoint(0, 10));
    EXPECT_EQ(grid->RowHeight(3), FormScaleY(15) + 10);
    EXPECT_EQ(grid->RowHeight(4), FormScaleY(15));

    grid->SetOptions(grid->Options() & ~goColSizing);
    // Column 2 has moved with the first drag, so its border is looked up again. Without
    // goColSizing the same drag must leave the width alone.
    const QRect c2 = grid->CellRect(2, 0);
    const QPoint border2(c2.left() + c2.width(), c2.center().y());
    QTest::mousePress(grid->viewport(), Qt::LeftButton, {}, border2);
    QTest::mouseMove(grid->viewport(), border2 + QPoint(20, 0));
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, {}, border2 + QPoint(20, 0));
    EXPECT_EQ(grid->ColWidth(2), w);
}

TEST_F(GridTest, LargeImageScrollsByRows) {
    grid->SetDataCount(16777216);
    // 16777216 bytes in rows of 16 make 1048576 data rows, and the header row is counted as well.
    ASSERT_EQ(grid->RowCount(), 1048577);
    grid->FocusCell(1, 1);
    const int page = grid->VisibleRowCount();
    ASSERT_GT(page, 5);

    // A cell scrolled out has an empty rectangle, and one cut off at the edge fails the second
    // test, so the current cell must be visible as a whole.
    auto currentVisible = [&] {
        const QRect r = grid->CellRect(grid->Col(), grid->Row());
        return !r.isEmpty() && grid->viewport()->rect().contains(r);
    };
    QTest::keyClick(grid.get(), Qt::Key_PageDown);
    EXPECT_EQ(grid->Row(), 1 + page);
    EXPECT_EQ(grid->TopRow(), 1 + page);
    EXPECT_TRUE(currentVisible());

    QTest::keyClick(grid.get(), Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(grid->Row(), 1048576);
    EXPECT_EQ(grid->Col(), 16);
    // The last page ends with row 1048576 and holds page rows, which puts its first at 1048577 -
    // page.
    EXPECT_EQ(grid->TopRow(), 1048577 - page);
    EXPECT_TRUE(currentVisible());
    // The bar counts from 0 and TopRow from 1, hence the difference of one. At the end of the data
    // the value is also the bar's maximum.
    EXPECT_EQ(grid->verticalScrollBar()->value(), grid->TopRow() - 1);
    EXPECT_EQ(grid->verticalScrollBar()->maximum(), grid->TopRow() - 1);
    // The last row starts at 1048575 times 16, or 16777200, which is FFFFF0.
    EXPECT_EQ(grid->HeaderText(0, grid->Row()), QStringLiteral("FFFFF0"));

    QTest::keyClick(grid.get(), Qt::Key_PageDown); // already at the end
    EXPECT_EQ(grid->Row(), 1048576);
    EXPECT_TRUE(currentVisible());

    grid->verticalScrollBar()->setValue(524288); // the bar counts rows
    EXPECT_EQ(grid->TopRow(), 524289);
    QTest::keyClick(grid.get(), Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(grid->TopRow(), 1);
    EXPECT_EQ(grid->Row(), 1);
}

TEST_F(GridTest, ThumbTrackingFollowsOption) {
    EXPECT_TRUE(grid->verticalScrollBar()->hasTracking());
    // Without tracking a Qt scroll bar reports its new value when the thumb is released and not
    // while it is dragged.
    grid->SetOptions(grid->Options() & ~goThumbTracking);
    EXPECT_FALSE(grid->verticalScrollBar()->hasTracking());
}

TEST_F(GridTest, ShrinkingKeepsCurrentCellInside) {
    grid->SetDataCount(4096);
    QTest::keyClick(grid.get(), Qt::Key_End, Qt::ControlModifier);
    // 40 bytes fill two rows and half of a third, four rows with the header. Current cell, top row
    // and selection were at row 256 and all have to come back into that range.
    grid->SetDataCount(40);
    EXPECT_EQ(grid->RowCount(), 4);
    EXPECT_EQ(grid->Row(), 3);
    EXPECT_EQ(grid->TopRow(), 1);
    EXPECT_LE(grid->Selection().Bottom, 3);
}

TEST_F(GridTest, EditEventsSeeOnlySuccessfulStores) {
    QStringList stored;
    // Called after a store has succeeded, with the text as typed and not the byte made from it.
    grid->OnSetEditText = [&](QObject* sender, int col, int row, const QString& v) {
        EXPECT_EQ(sender, grid.get());
        EXPECT_EQ(col, 1);
        EXPECT_EQ(row, 1);
        stored << v;
    };
    // Set before StartEditing, because the editor asks for its text when it opens.
    grid->OnGetEditText = [](QObject*, int, int, QString& v) { v += QLatin1Char('0'); };
    StartEditing(dsByte, vmHEX);
    EXPECT_EQ(editor->text(), QStringLiteral("FF0")); // the handler's say
    Type("12");
    Type("3");      // refused
    Type("\b\b\b"); // emptied: nothing to store
    // 123 is refused and raises no event. The first Backspace then leaves 12, which is stored a
    // second time, the next leaves 1, and the last empties the text, which stores nothing. The
    // byte therefore ends as 01.
    EXPECT_EQ(stored, (QStringList{"1", "12", "12", "1"}));
    EXPECT_EQ(grid->GetByte(0), 0x01);
}
