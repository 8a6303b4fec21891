// The "Data edit" page on the real main window: the eight operations over
// the three scopes, the range fields and "Update grid range".
#include "image/ui/ComboDigEdit.h"
#include "shell/MainForm.h"
#include "tests/support/MainWindowTest.h"
#include "tests/support/Responder.h"
#include "tools/ElementOps.h"
#include "tools/ui/RangeCommands.h"

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <vector>

// Readable failure output.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

using Bytes = std::vector<uint8_t>;

// The values are the indexes of the radio buttons, as Click passes them on unchanged.
enum Scope { All, Selection, Range };
// Counts from 1 to match the buttons' Tag, so the button of an operation is SpeedButtons[op - 1].
enum Op { Fill = 1, And, Or, Xor, Sub, Add, Mul, Div };

class RangePage : public MainWindowTest {
protected:
    // A copy, so it keeps its bytes when the grid is loaded or edited again.
    Bytes Image() const { return Bytes(g->Data(), g->Data() + g->DataCount()); }
    // Sets the constant and the scope before pressing the button, as a user would. For Range the
    // caller must have filled Begin and End, and for Selection it must have set the grid's
    // selection.
    void Click(Op op, int constant, Scope scope) {
        w->edConstant->SetValue(constant);
        w->SetRgRangeItemIndex(scope);
        w->SpeedButtons[op - 1]->click();
    }
    void Fields(int64_t begin, int64_t end) {
        w->edBegin->SetValue(begin);
        w->edEnd->SetValue(end);
    }
};

} // namespace

TEST_F(RangePage, ButtonsAndScopes) {
    const char* captions[] = {"Fill", "And", "Or", "Xor", "Sub", "Add", "Mul", "Div"};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(w->SpeedButtons[i]->text(), captions[i]);
        // Ties the Tag to the Op values used throughout these tests.
        EXPECT_EQ(w->SpeedButtons[i]->property("Tag").toInt(), i + 1);
    }
    EXPECT_EQ(w->edCount->MaxValue(), 16777216);
    EXPECT_EQ(w->edBegin->MaxValue(), 0xFFFFFFFF);
    EXPECT_EQ(w->edEnd->MaxValue(), 0xFFFFFFFF);
    EXPECT_EQ(w->edConstant->MaxValue(), 65535);
    EXPECT_EQ(w->rgRange->title(), "Apply To");
    const char* items[] = {"All", "Selection", "Range"};
    // The order here is what gives the Scope values their meaning.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(w->rgRangeItems[i]->text(), items[i]);
    EXPECT_EQ(w->rgRangeItemIndex(), 1); // "Selection" at start
    EXPECT_EQ(w->GroupBox1->title(), "Range");
    EXPECT_EQ(w->sbUpdateGridRange->text(), "Update grid range");
}

// The edge cases of the operations, each on a fresh image.
TEST_F(RangePage, OperationTable) {
    // beg is the address of the image's first element. begin and end matter for Range and sel for
    // Selection, but all are set in every case.
    struct Case {
        const char* name;
        TDataSize ds;
        Bytes image;
        uint32_t beg;
        Scope scope;
        int begin, end; // Range
        TGridRect sel;  // Selection
        Op op;
        int constant;
        Bytes want;
    };
    // zeros64 comes first because the other three start as copies of it.
    Bytes zeros64(64, 0), first16 = zeros64, at10 = zeros64, words = zeros64;
    std::fill(first16.begin(), first16.begin() + 16, 0xEE);
    std::fill(at10.begin() + 0x10, at10.begin() + 0x20, 0xEE);
    // Words 2 and 3 of the image, which the range 0x8002..0x8003 names when the image starts at
    // 0x8000: bytes 4 to 7, high byte first.
    words[4] = words[6] = 0xAB, words[5] = words[7] = 0xCD;
    // Adding 0x11 to 0x11 gives 0x22 in all twenty bytes; the selection over them has 32 cells,
    // and the missing ones are passed over.
    Bytes twenty(20, 0x11), twentyDone(20, 0x22), rect(40, 0);
    for (int i : {1, 2, 17, 18, 33, 34})
        rect[size_t(i)] = 5; // columns 1..2 of rows 0..2
    // Just the first cell, for the cases that do not work on a selection.
    const TGridRect none{1, 1, 1, 1};
    // Byte cases use the low byte of the constant: 0x0102 adds 2, so 0xFF becomes 0x01, and 0x1200
    // divides by zero, which leaves the bytes as they were. Words are read high byte first and
    // keep 16 bits: 0x1234 * 0x10 = 0x12340 is stored as 23 40.
    const Case cases[] = {
        {"byte fill uses the low byte",
         dsByte,
         {0x00, 0x55, 0xFF},
         0,
         All,
         0,
         0,
         none,
         Fill,
         0x1234,
         {0x34, 0x34, 0x34}},
        {"byte and",
         dsByte,
         {0xFF, 0x0F, 0xF0},
         0,
         All,
         0,
         0,
         none,
         And,
         0x1234,
         {0x34, 0x04, 0x30}},
        {"byte or, xor", dsByte, {0x01, 0x80}, 0, All, 0, 0, none, Or, 0x0F, {0x0F, 0x8F}},
        {"byte xor", dsByte, {0xFF, 0x0F}, 0, All, 0, 0, none, Xor, 0x0F, {0xF0, 0x00}},
        {"byte sub wraps", dsByte, {0x00, 0x05}, 0, All, 0, 0, none, Sub, 1, {0xFF, 0x04}},
        {"byte add wraps", dsByte, {0xFF, 0x05}, 0, All, 0, 0, none, Add, 0x0102, {0x01, 0x07}},
        {"byte mul keeps 8 bits", dsByte, {0x80, 0x03}, 0, All, 0, 0, none, Mul, 3, {0x80, 0x09}},
        {"byte div truncates", dsByte, {0xFF, 0x05}, 0, All, 0, 0, none, Div, 0x10, {0x0F, 0x00}},
        {"byte div by a zero low byte",
         dsByte,
         {0xFF, 0x05},
         0,
         All,
         0,
         0,
         none,
         Div,
         0x1200,
         {0xFF, 0x05}},
        {"word sub below zero", dsWord, {0x00, 0x01}, 0, All, 0, 0, none, Sub, 2, {0xFF, 0xFF}},
        {"word add wraps", dsWord, {0xFF, 0xFF}, 0, All, 0, 0, none, Add, 1, {0x00, 0x00}},
        {"word mul", dsWord, {0x12, 0x34}, 0, All, 0, 0, none, Mul, 0x10, {0x23, 0x40}},
        {"word div", dsWord, {0x12, 0x34}, 0, All, 0, 0, none, Div, 0x100, {0x00, 0x12}},
        {"word div by zero",
         dsWord,
         {0x12, 0x34, 0x56, 0x78},
         0,
         All,
         0,
         0,
         none,
         Div,
         0,
         {0x12, 0x34, 0x56, 0x78}},
        {"word and", dsWord, {0xFF, 0xFF}, 0, All, 0, 0, none, And, 0x0FF0, {0x0F, 0xF0}},
        {"word odd count",
         dsWord,
         {1, 2, 3, 4, 5},
         0,
         All,
         0,
         0,
         none,
         Fill,
         0xABCD,
         {0xAB, 0xCD, 0xAB, 0xCD, 0xAB}},
        {"word odd count add",
         dsWord,
         {0, 0, 0x12},
         0,
         All,
         0,
         0,
         none,
         Add,
         1,
         {0, 1, 0x13}}, // low byte reads FF: 12FF+1
        {"range inside", dsByte, zeros64, 0x8000, Range, 0x8010, 0x801F, none, Fill, 0xEE, at10},
        {"range from below", dsByte, zeros64, 0x8000, Range, 0x7FF0, 0x800F, none, Fill, 0xEE,
         first16},
        {"range past the end",
         dsByte,
         Bytes(4, 0),
         0x10,
         Range,
         0x12,
         0x40,
         none,
         Fill,
         0xEE,
         {0, 0, 0xEE, 0xEE}},
        {"range of words", dsWord, zeros64, 0x8000, Range, 0x8002, 0x8003, none, Fill, 0xABCD,
         words},
        {"range inverted", dsByte, zeros64, 0, Range, 0x20, 0x10, none, Fill, 0xEE, zeros64},
        {"range outside", dsByte, zeros64, 0x8000, Range, 0x10, 0x7FFF, none, Fill, 0xEE, zeros64},
        {"selection of words",
         dsWord,
         Bytes(8, 0),
         0,
         Selection,
         0,
         0,
         {2, 1, 3, 1},
         Fill,
         0xABCD,
         {0, 0, 0xAB, 0xCD, 0xAB, 0xCD, 0, 0}},
        {"selection rectangle",
         dsByte,
         Bytes(40, 0),
         0,
         Selection,
         0,
         0,
         {2, 1, 3, 3},
         Add,
         5,
         rect},
        {"selection past the data",
         dsByte,
         twenty,
         0,
         Selection,
         0,
         0,
         {1, 1, 16, 2},
         Add,
         0x11,
         twentyDone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Load(c.image, c.ds, c.beg);
        // For All the fields hold 0..0 and the selection is one cell, so in an image of several
        // elements an operation that followed either of them would stop after the first one.
        Fields(c.begin, c.end);
        g->SetSelection(c.sel);
        Click(c.op, c.constant, c.scope);
        EXPECT_EQ(Image(), c.want);
        EXPECT_TRUE(boxes.boxes.empty());
        // A failed EXPECT does not end the loop, so boxes of one case must not be counted against
        // the next.
        boxes.Clear();
    }
}

// "All" runs loops over the block; they must do what the element operations
// do one by one.
TEST_F(RangePage, AllEqualsTheElementOperations) {
    std::mt19937 rng(5);
    // An odd size, so word mode ends with a half word after 500 whole ones.
    Bytes img(1001);
    for (auto& b : img)
        b = uint8_t(rng());
    // Must stay in the order of Op, as it is indexed with op - 1.
    void (TRangeCommands::*ops[])(int) = {
        &TRangeCommands::DoFill, &TRangeCommands::DoAnd, &TRangeCommands::DoOr,
        &TRangeCommands::DoXor,  &TRangeCommands::DoSub, &TRangeCommands::DoAdd,
        &TRangeCommands::DoMul,  &TRangeCommands::DoDiv};
    TRangeCommands& range = *w->RangeCommands;
    for (TDataSize ds : {dsByte, dsWord})
        for (int op = Fill; op <= Div; ++op)
            for (int c : {0, 1, 7, 0xFF, 0x100, 0x1234, 0x8000, 0xFFFF}) {
                // Up to 0x8000 no word can overflow: 0xFFFF * 0x8000 = 0x7FFF8000 is still below
                // 2^31. Of the constants above, this skips 0xFFFF alone.
                if (op == Mul && ds == dsWord && c > 0x8000) continue; // overflows: tested below
                SCOPED_TRACE(testing::Message() << "op " << op << " ds " << ds << " c " << c);
                Load(img, ds);
                Click(Op(op), c, All);
                const Bytes all = Image();
                // Starts again from the same image, as the click has changed it.
                Load(img, ds);
                const auto action = ops[op - 1];
                // The calls below go round the button and the constant field, so the command
                // object is given its constant and action directly.
                range.EditConstant = uint16_t(c);
                range.EditAction = action;
                // The index is a byte offset, so words step by 2. The last one, 1000, is the half
                // word.
                for (int i = 0; i < g->DataCount(); i += ds == dsWord ? 2 : 1)
                    (range.*action)(i);
                ASSERT_EQ(all, Image());
            }
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(RangePage, WordMultiplicationOverflowStopsPartWay) {
    struct Case {
        const char* name;
        Bytes image;
        Scope scope;
        TGridRect sel;
        Bytes want;
    };
    // With 0x8001 the products are 0x8001, then 0x10002, stored as 0x0002, then 0x80007FFF, which
    // reaches 2^31. The work stops there, so the third word and the one after it keep their
    // values.
    const Bytes four{0x00, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0x00, 0x03};
    const Bytes fourDone{0x80, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0x00, 0x03};
    // All three scopes must stop at the same element and keep what was done before it. In the odd
    // case the half word reads 0xFFFF, overflows and keeps its byte.
    const Case cases[] = {
        {"all", four, All, {}, fourDone},
        {"range", four, Range, {}, fourDone},
        {"selection", four, Selection, {1, 1, 4, 1}, fourDone},
        // the half word of an odd count reads its low byte as FF
        {"odd count", {0x00, 0x01, 0xFF}, All, {}, {0x80, 0x01, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Load(c.image, dsWord);
        // Words 0 to 3, the whole of the four-word image.
        Fields(0, 3);
        g->SetSelection(c.sel);
        Click(Mul, 0x8001, c.scope);
        EXPECT_EQ(Image(), c.want);
        // Fatal, because the first text is read next. One box is expected however many elements
        // were left.
        ASSERT_EQ(boxes.Texts().size(), 1u);
        EXPECT_EQ(boxes.Texts()[0], "Integer overflow.");
        boxes.Clear();
    }
    // Deep inside a large image: the elements before are changed, the rest not.
    Bytes big(1 << 20, 0);
    // Each word is at most 0x00FF, and 0xFF * 0x8001 = 0x7F80FF, so nothing overflows before the
    // word planted below.
    for (size_t i = 0; i < big.size(); i += 2)
        big[i + 1] = uint8_t(i / 2);
    // Byte offset of word 300001, well inside the 524288 words of the image.
    const size_t at = 300001 * 2;
    big[at] = 0xFF, big[at + 1] = 0xFF;
    Load(big, dsWord);
    Click(Mul, 0x8001, All);
    const Bytes got = Image();
    for (size_t i = 0; i < big.size(); i += 2) {
        const uint16_t v = uint16_t(big[i] << 8 | big[i + 1]);
        // The unsigned constant makes the product unsigned, and the cast keeps its low 16 bits, as
        // the operation does.
        const uint16_t want = i < at ? uint16_t(v * 0x8001u) : v;
        ASSERT_EQ(uint16_t(got[i] << 8 | got[i + 1]), want) << i;
    }
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Integer overflow."});
}

TEST_F(RangePage, UnreadableConstantOrFieldChangesNothing) {
    Load(Bytes(16, 0x55));
    w->SetRgRangeItemIndex(Range);
    Fields(0, 15);
    // One field at a time is made unreadable: first the constant, then Begin.
    for (TComboDigEdit* e : {w->edConstant, w->edBegin}) {
        e->SetText("ZZ");
        boxes.Clear();
        w->SpeedButtons[Fill - 1]->click();
        EXPECT_EQ(Image(), Bytes(16, 0x55));
        EXPECT_EQ(boxes.Texts(), std::vector<QString>{"'$ZZ' is not a valid integer value."});
        // Makes the field readable again, so the next round has a single bad one. The constant is
        // then 0, so a Fill that ran in spite of a bad Begin would turn 0x55 into 0.
        e->SetValue(0);
    }
}

// Adds real focus and key input to RangePage, for the checks that run when a field is left or
// Enter is pressed.
class RangeFields : public RangePage {
protected:
    void SetUp() override {
        RangePage::SetUp();
        // Focus changes need an active window. A failed ASSERT in SetUp makes GoogleTest skip the
        // test body.
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    }
    // Types text into a field as the user does, replacing what it holds.
    void Type(TComboDigEdit* e, const QString& text) {
        e->setFocus(Qt::MouseFocusReason);
        // Selecting everything and deleting it first keeps the new text from being added to the
        // old.
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Backspace);
        QTest::keyClicks(e, text);
    }
};

TEST_F(RangeFields, LeavingOrEnterKeepsTheFieldsConsistent) {
    Fields(0x100, 0x100);
    // Fields are in hex, and a new Count moves End: 0x100 + 0x20 - 1 = 0x11F.
    Type(w->edCount, "20");
    w->edConstant->setFocus(Qt::TabFocusReason); // leaving the field
    EXPECT_EQ(w->edEnd->Text(), "11F");

    // A new End changes Count instead: 0x17F - 0x100 + 1 = 0x80. Enter runs the check without
    // leaving the field.
    Type(w->edEnd, "17F");
    QTest::keyClick(w->edEnd, Qt::Key_Return);
    EXPECT_EQ(w->edCount->Text(), "80");
    EXPECT_TRUE(w->edEnd->hasFocus());

    // A new Begin leaves End in place and changes Count: 0x17F - 0x170 + 1 = 0x10.
    Type(w->edBegin, "170");
    QTest::keyClick(w->edBegin, Qt::Key_Return);
    EXPECT_EQ(w->edCount->Text(), "10");
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(RangeFields, ErrorsShowTheirBoxAndKeepTheFocus) {
    // The field is a pointer to member, so the table does not depend on the window of the running
    // test. The last case fails because 0xFFFFFFF0 + 0x11 - 1 is 0x100000000, one past the largest
    // address.
    struct Case {
        const char* name;
        TComboDigEdit* TfrmMain::*field;
        int64_t begin, end, count;
        const char* typed;
        const char* message;
    } cases[] = {
        {"end below begin", &TfrmMain::edEnd, 0x100, 0x1FF, 0x100, "FF", "Value Begin > End !"},
        {"begin above end", &TfrmMain::edBegin, 0x100, 0x1FF, 0x100, "200", "Value Begin > End !"},
        {"count zero", &TfrmMain::edCount, 0x100, 0x1FF, 0x100, "0", "Value out of range!"},
        {"count past FFFFFFFF", &TfrmMain::edCount, 0xFFFFFFF0, 0xFFFFFFFF, 0x10, "11",
         "Value out of range!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool enter : {true, false}) {
            // Valid values replace the bad text of the round before, before the focus moves away
            // from that field.
            Fields(c.begin, c.end);
            w->edCount->SetValue(c.count);
            // Typing has to start from outside the field, since a failed check keeps the focus in
            // it.
            w->edConstant->setFocus(Qt::TabFocusReason);
            TComboDigEdit* f = w.get()->*c.field;
            Type(f, c.typed);
            boxes.Clear();
            // Moving on to another range field must not run that field's check too.
            TComboDigEdit* next = f == w->edEnd ? w->edCount : w->edEnd;
            // Enter checks in place, while a move of focus checks on leaving, after which the
            // focus must come back to f.
            if (enter)
                QTest::keyClick(f, Qt::Key_Return);
            else
                next->setFocus(Qt::TabFocusReason);
            // Exactly one box: a second would mean that the field moved to was checked as well.
            EXPECT_EQ(boxes.Texts(), std::vector<QString>{c.message}) << "enter " << enter;
            EXPECT_TRUE(f->hasFocus()) << "enter " << enter;
            EXPECT_EQ(f->Text(), c.typed); // the values stay as typed
            // A rejected Begin or End must not have recalculated Count.
            if (f != w->edCount) {
                EXPECT_EQ(w->edCount->Value(), c.count);
            }
        }
    }
}

TEST_F(RangePage, UpdateGridRange) {
    // count is in bytes while begin and end count elements: 0x100..0x1FF is 256 elements, which
    // makes 512 bytes in word mode.
    struct Case {
        TDataSize ds;
        int begin, end;
        int count;
    } cases[] = {
        {dsWord, 0x100, 0x1FF, 512},
        {dsByte, 0x100, 0x1FF, 256},
        {dsByte, 0x10, 0x13, 4},
        {dsByte, 0x20, 0x10, 1}, // inverted: a single byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.begin << ".." << c.end);
        Load(Bytes(300, 0x5A), c.ds);
        Fields(c.begin, c.end);
        // A value that fits none of the ranges, so any recalculation of Count would show.
        w->edCount->SetValue(7);
        w->sbUpdateGridRange->click();
        EXPECT_EQ(g->DataCount(), c.count);
        EXPECT_EQ(g->BegAddr(), uint32_t(c.begin));
        EXPECT_EQ(w->StatusPanel0->text(), QStringLiteral("Size: %1 bytes").arg(c.count));
        EXPECT_EQ(w->edCount->Value(), 7); // the range fields are not touched
        // Compares contents where the image shrinks to several bytes. The 512-byte case grows past
        // the 300 loaded, so it is not all 0x5A.
        if (c.count <= 300 && c.count > 1) {
            EXPECT_EQ(Image(), Bytes(size_t(c.count), 0x5A));
        }
    }
    // Growth appends undefined bytes, FF.
    Load(Bytes(2, 0x5A));
    // Four addresses over an image of two bytes.
    Fields(0, 3);
    w->sbUpdateGridRange->click();
    EXPECT_EQ(Image(), (Bytes{0x5A, 0x5A, 0xFF, 0xFF}));
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(RangePage, ResetRangeFields) {
    // The expected texts are hex without leading zeros, and End is Begin + Count - 1. For 256
    // bytes as words Count is 0x80, so End is 0x807F. The last case ends exactly at 0xFFFFFFFF.
    struct Case {
        TDataSize ds;
        int count;
        uint32_t beg;
        const char *begin, *end, *n;
    } cases[] = {
        {dsByte, 256, 0x8000, "8000", "80FF", "100"},
        {dsWord, 256, 0x8000, "8000", "807F", "80"},
        {dsWord, 5, 0x10, "10", "11", "2"},               // whole elements only
        {dsByte, 16, 0x1000000, "1000000", "100000F", "10"}, // above FFFFFF
        {dsWord, 16, 0xFFFFFFF8, "FFFFFFF8", "FFFFFFFF", "8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.begin);
        Load(Bytes(size_t(c.count), 0), c.ds, c.beg);
        // A stale value, to prove that Count is written again.
        w->edCount->SetValue(1234);
        w->ResetRangeFields();
        EXPECT_EQ(w->edBegin->Text(), c.begin);
        EXPECT_EQ(w->edEnd->Text(), c.end);
        EXPECT_EQ(w->edCount->Text(), c.n);
        EXPECT_TRUE(boxes.boxes.empty());
    }
    // An empty image leaves End below Begin, and says so.
    auto* block = static_cast<uint8_t*>(std::malloc(4));
    std::memset(block, 0, 4);
    // The count is not set here, and the fields below show an image without elements: End is 0x10
    // + 0 - 1 = 0xF.
    g->AssignData(block);
    g->SetDataSize(dsByte);
    g->SetBegAddr(0x10);
    w->ResetRangeFields();
    EXPECT_EQ(w->edBegin->Text(), "10");
    EXPECT_EQ(w->edEnd->Text(), "F");
    // The box comes in addition to the new values; the fields are filled all the same.
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Value Begin > End !"});
}

TEST_F(RangePage, TabPagesResetTheFieldsFromTheirGrid) {
    // Size and address are set before the page is shown, as switching to it is what fills the
    // fields: 0x200 + 0x40 - 1 = 0x23F.
    w->HexGrid_EE->SetDataCount(0x40);
    w->HexGrid_EE->SetBegAddr(0x200);
    // The page is made visible first so that it can be selected.
    w->PageControl1->setTabVisible(1, true);
    w->PageControl1->setCurrentIndex(1);
    EXPECT_EQ(w->CurrentGrid, w->HexGrid_EE);
    EXPECT_EQ(w->edBegin->Text(), "200");
    EXPECT_EQ(w->edEnd->Text(), "23F");
    EXPECT_EQ(w->edCount->Text(), "40");
    // The operations follow the current grid.
    Click(Fill, 0x12, All);
    // The last of the 0x40 bytes, so the fill covered the grid to its end.
    EXPECT_EQ(w->HexGrid_EE->GetByte(0x3F), 0x12);
    // The grid of the other page keeps its 0xFF, which shows that the click did not reach it.
    EXPECT_EQ(w->HexGrid_Code->GetByte(0), 0xFF);
}
