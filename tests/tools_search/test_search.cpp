// The go-to and search windows on the real main window, offscreen.
#include "common/ui/Dialogs.h"
#include "image/ui/ComboDigEdit.h"
#include "shell/MainForm.h"
#include "tests/support/MainWindowTest.h"
#include "tests/support/Responder.h"
#include "tools/ui/GoToForm.h"
#include "tools/ui/SearchForm.h"

#include <QAction>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// One-based grid position. A row holds sixteen elements, so element i sits at column i % 16 + 1
// and row i / 16 + 1: element 40 is (9,3).
struct Cell {
    int col, row;
    bool operator==(const Cell&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Cell& c) {
    return os << "(" << c.col << "," << c.row << ")";
}

class Tools : public MainWindowTest {
protected:
    // An image of the given bytes (or `count` bytes of `fill`) at `base`.
    void Image(int count, uint8_t fill, uint32_t base = 0, TDataSize size = dsByte) {
        g->SetDataCount(count);
        for (int i = 0; i < count; ++i)
            g->SetByte(i, fill);
        g->SetBegAddr(base);
        g->SetDataSize(size);
    }
    // Overwrites only the leading bytes, so it belongs after Image(), whose fill stays in the
    // rest; the list must not be longer than the image.
    void Bytes(const std::vector<uint8_t>& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i)
            g->SetByte(int(i), bytes[i]);
    }

    Cell Current() const { return {g->Col(), g->Row()}; }
    void Put(Cell c) {
        g->SetCol(c.col);
        g->SetRow(c.row);
    }
    // A successful jump or search leaves three marks: the cursor on the cell, a selection shrunk
    // to that one cell, and a non-empty cell rectangle, which means the grid has scrolled to it.
    void ExpectCollapsedOn(Cell c) {
        EXPECT_EQ(Current(), c);
        EXPECT_EQ(g->Selection(), (TGridRect{c.col, c.row, c.col, c.row}));
        EXPECT_FALSE(g->CellRect(c.col, c.row).isEmpty()) << "scrolled into view";
    }

    // The window pointer is null until the action has run once, so it is read after trigger();
    // later calls bring back the same window.
    TfrmGoTo* GoTo() {
        w->GotoAddr->trigger();
        return w->GoToWindow;
    }
    TfrmSearch* Find() {
        w->Search->trigger();
        return w->SearchWindow;
    }
    void GoToText(const QString& text) {
        TfrmGoTo* f = GoTo();
        f->edGotoAddr->SetText(text);
        f->bbGoto->click();
    }
    // The tests read the cursor and the message boxes straight after this returns, so they rely on
    // click() finishing the search first.
    void FindValue(const QString& text, bool next = false) {
        TfrmSearch* f = Find();
        f->edValue->SetText(text);
        (next ? f->bbFindNext : f->bbFind)->click();
    }
};

} // namespace

TEST_F(Tools, GoToAddressCases) {
    // Addresses count elements, not bytes: with words at base 0x100, 17F is element 0x7F = 127,
    // hence column 16, row 8, while 180 is already outside the 256 / 2 = 128 elements.
    struct Case {
        const char* what;
        // In bytes. Five bytes shown as words make three elements, the last one half filled, and a
        // jump may still land on that one.
        int count;
        // Address of the first element. With 0x80000000 even the largest address the field takes,
        // 7FFFFFFF, is one too low and has to be refused.
        uint32_t base;
        TDataSize size;
        const char* text;
        bool inside;
        Cell cell; // when inside
    } table[] = {
        {"below the base", 256, 0x100, dsByte, "FF", false, {}},
        {"first element", 256, 0x100, dsByte, "100", true, {1, 1}},
        {"last element", 256, 0x100, dsByte, "1FF", true, {16, 16}},
        {"one past the end", 256, 0x100, dsByte, "200", false, {}},
        {"word: last of 128", 256, 0x100, dsWord, "17F", true, {16, 8}},
        {"word: one past 128", 256, 0x100, dsWord, "180", false, {}},
        {"word: partial third element", 5, 0x40, dsWord, "42", true, {3, 1}},
        {"word: past the partial one", 5, 0x40, dsWord, "43", false, {}},
        {"far row is scrolled to", 0x10000, 0, dsByte, "FFF3", true, {4, 4096}},
        {"lower-case hex", 0x10000, 0x1000, dsByte, "1a5b", true, {12, 0xA5B / 16 + 1}},
        {"largest address, base 0", 16, 0, dsByte, "7FFFFFFF", false, {}},
        {"base near the top", 256, 0x7FFFFF00, dsByte, "7FFFFFFF", true, {16, 16}},
        {"base above the field's maximum", 256, 0x80000000, dsByte, "7FFFFFFF", false, {}},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        Image(c.count, 0xFF, c.base, c.size);
        // No row expects (2,1), so a jump that does nothing cannot pass as a hit.
        const Cell before{2, 1};
        Put(before);
        g->SetSelection({2, 1, 4, 1}); // a range, which a jump collapses
        boxes.Clear();
        GoToText(c.text);
        if (c.inside) {
            EXPECT_TRUE(boxes.boxes.empty());
            ExpectCollapsedOn(c.cell);
        } else {
            ASSERT_EQ(boxes.boxes.size(), 1u);
            EXPECT_EQ(boxes.boxes[0].Text, "Address out of range");
            EXPECT_EQ(boxes.boxes[0].Kind, mtWarning);
            EXPECT_EQ(boxes.boxes[0].Buttons, TMsgDlgButtons(mbAbort));
            EXPECT_EQ(Current(), before);
            EXPECT_EQ(g->Selection(), (TGridRect{2, 1, 4, 1}));
        }
    }
}

TEST_F(Tools, GoToBadTextShowsTheConversionError) {
    Image(256, 0xFF);
    Put({3, 2});
    TfrmGoTo* f = GoTo();
    f->edGotoAddr->SetText("12Q"); // the field itself complains once
    boxes.Clear();
    f->bbGoto->click();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    // The $ was not typed: the text reaches the conversion with the hex prefix in front, and the
    // message quotes it that way.
    EXPECT_EQ(boxes.boxes[0].Text, "'$12Q' is not a valid integer value.");
    EXPECT_EQ(boxes.boxes[0].Kind, mtError);
    EXPECT_EQ(Current(), (Cell{3, 2}));
}

TEST_F(Tools, FindAndFindNextInAFreshImage) {
    // No Image() call: the case relies on the grid the window starts with, 256 elements that all
    // read FF.
    FindValue("FF");
    ExpectCollapsedOn({1, 1});
    // each "Find next" moves one cell on, across the row ends; from the first
    // cell too, which would otherwise count as "from the start" and stick
    for (int i = 1; i < 256; ++i) {
        // Every cell matches, so a correct step is exactly one cell: i = 16 goes from (16,1) to
        // (1,2). Each step starts where the last one ended, hence the ASSERT that stops at the
        // first wrong cell.
        Find()->bbFindNext->click();
        ASSERT_EQ(Current(), (Cell{i % 16 + 1, i / 16 + 1})) << i;
    }
    EXPECT_TRUE(boxes.boxes.empty());
    Find()->bbFindNext->click(); // on the last cell
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].Text, "Value not found!");
    EXPECT_EQ(boxes.boxes[0].Kind, mtWarning);
    EXPECT_EQ(boxes.boxes[0].Buttons, TMsgDlgButtons(mbOK));
    EXPECT_EQ(Current(), (Cell{16, 16}));
}

TEST_F(Tools, SearchValueCases) {
    struct Case {
        const char* what;
        int count;
        TDataSize size;
        // A short list leaves zeros behind it: 62 bytes of 11 in a 64-byte image make element 31
        // the first zero word, at column 16, row 2.
        std::vector<uint8_t> bytes; // over a fill of 00
        // Hex, cut to the element's width: 1FF searches bytes for FF, and 12345 searches words for
        // 2345, stored as 23 45 because the high byte comes first.
        const char* value;
        // "Find" ignores this and begins at the first element: from (9,9) it still hits (6,1).
        // "Find next" begins one element after it and stops at the end.
        Cell from; // cursor before
        bool next; // "Find next" rather than "Find"
        bool found;
        Cell cell; // when found
    } table[] = {
        // clang-format off
        {"only the low 8 bits count", 256, dsByte, {0, 0, 0, 0, 0, 0xFF}, "1FF", {9, 9}, false, true, {6, 1}},
        {"not found", 256, dsByte, {1, 2, 3}, "4", {2, 2}, false, false, {}},
        {"next starts after the cursor", 256, dsByte, {7, 0, 7, 0, 7}, "7", {3, 1}, true, true, {5, 1}},
        {"next on the first cell goes past it", 256, dsByte, {7, 0, 7}, "7", {1, 1}, true, true, {3, 1}},
        {"no wrap-around", 256, dsByte, {7}, "7", {2, 1}, true, false, {}},
        {"last byte", 256, dsByte, std::vector<uint8_t>(255, 0x11), "0", {15, 16}, true, true, {16, 16}},
        {"word: low 16 bits", 256, dsWord, {0, 0, 0, 0, 0, 0, 0x23, 0x45}, "12345", {1, 1}, false, true, {4, 1}},
        {"word: never across two elements", 256, dsWord, {0x00, 0x34, 0x12, 0x00}, "3412", {1, 1}, false, false, {}},
        {"word: high byte first", 256, dsWord, {0x34, 0x12}, "1234", {1, 1}, false, false, {}},
        {"word: next from the cursor", 64, dsWord, {0xAB, 0xCD, 0, 0, 0xAB, 0xCD, 0xAB, 0xCD}, "ABCD", {3, 1}, true, true, {4, 1}},
        {"word: next on the first cell goes past it", 256, dsWord, {7, 7, 0, 0, 7, 7}, "707", {1, 1}, true, true, {3, 1}},
        {"word: last whole element", 64, dsWord, std::vector<uint8_t>(62, 0x11), "0", {1, 1}, false, true, {16, 2}},
        {"word: odd count, partial element not searched", 5, dsWord, {0, 0, 0, 0, 0xAB}, "ABFF", {1, 1}, false, false, {}},
        {"word: odd count, partial element not searched by next", 5, dsWord, {0xAB, 0xFF, 0, 0, 0xAB}, "ABFF", {2, 1}, true, false, {}},
        // clang-format on
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        Image(c.count, 0x00, 0x2000, c.size);
        // That default is why the odd-count rows look for ABFF: the lone AB at the end would match
        // if the partial element were compared.
        Bytes(c.bytes); // a missing low byte reads as the default FF
        Put(c.from);
        boxes.Clear();
        FindValue(c.value, c.next);
        if (c.found) {
            EXPECT_TRUE(boxes.boxes.empty());
            ExpectCollapsedOn(c.cell);
        } else {
            ASSERT_EQ(boxes.boxes.size(), 1u);
            EXPECT_EQ(boxes.boxes[0].Text, "Value not found!");
            EXPECT_EQ(Current(), c.from);
        }
    }
}

// The fast scans against a plain walk of GetByte, many starts, dense hits.
TEST_F(Tools, SearchAgreesWithAPlainWalk) {
    // The fixed seed makes a failing round come up again on the next run.
    QRandomGenerator rng(20240611);
    for (TDataSize size : {dsByte, dsWord}) {
        // The odd counts leave a lone byte in word mode; a single byte holds no whole word at all,
        // so every word search there must miss.
        for (int count : {1, 2, 17, 4099}) {
            Image(count, 0, 0, size);
            for (int i = 0; i < count; ++i)
                g->SetByte(i, uint8_t(rng.bounded(3)));
            // Integer division drops a trailing half word, which the search must not match: 17
            // bytes give 8 words.
            const int elements = size == dsByte ? count : count / 2;
            for (int round = 0; round < 60; ++round) {
                // Stored bytes are 0 to 2, so 3 is a sure miss in byte mode while the other values
                // turn up often. Words are built from the same small range.
                const int value = size == dsByte ? int(rng.bounded(4))
                                                 : int(rng.bounded(3) << 8 | rng.bounded(3));
                const int startCell = int(rng.bounded(g->ElementCount()));
                const Cell from{startCell % 16 + 1, startCell / 16 + 1};
                Put(from);
                const bool next = rng.bounded(2) == 1;
                int expect = -1;
                // "Find next" from the last cell puts first at or past elements, so the walk below
                // does not run and a miss is expected.
                const int first = next ? startCell + 1 : 0;
                for (int e = first; e < elements && expect < 0; ++e) {
                    // The shift binds tighter than |, so the byte at the even offset is the high
                    // one; e < elements keeps 2 * e + 1 inside the image.
                    const int v = size == dsByte ? g->GetByte(e)
                                                 : g->GetByte(2 * e) << 8 | g->GetByte(2 * e + 1);
                    if (v == value) expect = e;
                }
                SCOPED_TRACE(testing::Message()
                             << "size " << size << " count " << count << " value " << value
                             << " from " << startCell << " next " << next);
                boxes.Clear();
                FindValue(QString::number(value, 16), next);
                if (expect < 0) {
                    ASSERT_EQ(boxes.boxes.size(), 1u);
                    ASSERT_EQ(Current(), from);
                } else {
                    ASSERT_TRUE(boxes.boxes.empty());
                    ASSERT_EQ(Current(), (Cell{expect % 16 + 1, expect / 16 + 1}));
                }
            }
        }
    }
}

TEST_F(Tools, WindowsAreKeptReusedAndNotModal) {
    EXPECT_EQ(w->GoToWindow, nullptr);
    EXPECT_EQ(w->SearchWindow, nullptr);
    TfrmGoTo* go = GoTo();
    TfrmSearch* find = Find();
    ASSERT_NE(go, nullptr);
    ASSERT_NE(find, nullptr);
    for (QDialog* d : {static_cast<QDialog*>(go), static_cast<QDialog*>(find)}) {
        EXPECT_EQ(d->parent(), w.get());
        EXPECT_TRUE(d->isVisible());
        EXPECT_FALSE(d->isModal());
        EXPECT_TRUE(d->windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_FALSE(d->windowFlags() &
                     (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    }
    EXPECT_EQ(go->windowTitle(), "Go to");
    EXPECT_EQ(find->windowTitle(), "Search");
    EXPECT_EQ(go->edGotoAddr->Text(), "0");
    EXPECT_EQ(find->edValue->Text(), "0");
    EXPECT_EQ(go->edGotoAddr->Notation(), ntHEX);
    EXPECT_EQ(find->edValue->MaxValue(), 2147483647);

    // typed values survive closing; the same windows come back
    go->edGotoAddr->clear();
    // Key events rather than SetText(), so the field's own input handling runs; the lower-case
    // text reads back as 3C and AB below.
    QTest::keyClicks(go->edGotoAddr, "3c");
    find->edValue->clear();
    QTest::keyClicks(find->edValue, "ab");
    go->BitBtn2->click();
    find->BitBtn2->click();
    EXPECT_FALSE(go->isVisible());
    EXPECT_FALSE(find->isVisible());
    EXPECT_EQ(GoTo(), go);
    EXPECT_EQ(Find(), find);
    EXPECT_TRUE(go->isVisible());
    EXPECT_EQ(go->edGotoAddr->Text(), "3C");
    EXPECT_EQ(find->edValue->Text(), "AB");

    // one click runs the command once (the buttons are bound once)
    Image(256, 0xAB);
    Put({5, 5});
    find->bbFind->click();
    EXPECT_EQ(Current(), (Cell{1, 1}));
    Put({5, 5});
    // Every byte is AB, so one search moves one cell; a handler bound twice would end on (7,5).
    find->bbFindNext->click();
    EXPECT_EQ(Current(), (Cell{6, 5}));
    go->bbGoto->click();
    // The field still holds 3C = 60 from before the window was closed: column 60 % 16 + 1 = 13,
    // row 60 / 16 + 1 = 4.
    EXPECT_EQ(Current(), (Cell{13, 4}));
    // Enter in the field presses "Go to"
    Put({1, 1});
    QTest::keyClick(go->edGotoAddr, Qt::Key_Return);
    EXPECT_EQ(Current(), (Cell{13, 4}));
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(Tools, ButtonsActOnTheGridCurrentWhenPressed) {
    TfrmSearch* find = Find();
    find->edValue->SetText("5A");
    // Byte 40 is cell (9,3). It is written while the code grid is still current, so the first
    // search must miss it.
    w->HexGrid_EE->SetByte(40, 0x5A);
    find->bbFind->click(); // the code grid has no 5A
    ASSERT_EQ(boxes.boxes.size(), 1u);
    w->TabSheet2Show();
    ASSERT_EQ(w->CurrentGrid, w->HexGrid_EE);
    find->bbFind->click();
    // The box from the first miss is deliberately still counted; a second miss would make it two.
    EXPECT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ((Cell{w->HexGrid_EE->Col(), w->HexGrid_EE->Row()}), (Cell{9, 3}));
    GoTo()->edGotoAddr->SetText("11");
    GoTo()->bbGoto->click();
    EXPECT_EQ((Cell{w->HexGrid_EE->Col(), w->HexGrid_EE->Row()}), (Cell{2, 2}));
    // Neither command may move the cursor of the grid that is not current.
    EXPECT_EQ((Cell{w->HexGrid_Code->Col(), w->HexGrid_Code->Row()}), (Cell{1, 1}));
}
