// The number entry field, driven through the real widget: typed keys go
// through the key filter, the button switches the notation.
#include "common/Exceptions.h"
#include "image/ui/ComboDigEdit.h"
#include "tests/support/Responder.h"

#include <QApplication>
#include <QClipboard>
#include <QIcon>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// readable failures
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
// gtest finds PrintTo by argument-dependent lookup, so these two printers stand in the global
// namespace, where QString and QChar live. The stream goes back to decimal, or later numbers in
// the same message would print in hexadecimal. A null QChar, the mark of a discarded key, prints
// as U+0.
inline void PrintTo(QChar c, std::ostream* os) {
    *os << "U+" << std::hex << unsigned(c.unicode()) << std::dec;
}

namespace {

// QImage compares unequal when the formats differ, so both sides of a glyph comparison pass
// through here. RGB32 also leaves the alpha channel out of the comparison.
QImage Rgb(const QImage& img) {
    return img.convertToFormat(QImage::Format_RGB32);
}

// Takes the picture from the button's icon and not from Glyph, so comparing the two shows whether
// the icon really followed the notation.
QImage ButtonGlyph(const TComboDigEdit& e) {
    return Rgb(e.Button()->icon().pixmap(16, 16).toImage());
}

// A window holding the field and a second field to move the focus to.
class ComboDigEditTest : public ::testing::Test {
protected:
    void SetUp() override {
        // host owns both fields through Qt's parent link, so the raw pointers stay valid until
        // host is destroyed. The window is not shown here: tests that just call methods run on the
        // hidden field, and those that need the keyboard focus call Focus first.
        host = std::make_unique<QWidget>();
        auto* lay = new QVBoxLayout(host.get());
        edit = new TComboDigEdit(host.get());
        other = new QLineEdit(host.get());
        lay->addWidget(edit);
        lay->addWidget(other);
        host->resize(200, 80);
    }

    // Shows the window and puts the focus into the field.
    void Focus() {
        // A widget has the keyboard focus only while its window is active, so showing, activating
        // and waiting must come before setFocus; otherwise hasFocus would stay false.
        host->show();
        host->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
        // A Qt line edit selects its whole text when the focus arrives by Tab. This reason leaves
        // the text unselected, which the appending cases need: a "0" set by the program and a
        // typed "1" must give "01", not "1".
        edit->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(edit->hasFocus());
    }

    void Leave() {
        // The focus change is handled before setFocus returns, so a test may check the effects of
        // leaving right after this call.
        other->setFocus(Qt::TabFocusReason);
        ASSERT_FALSE(edit->hasFocus());
    }

    // Declared before host and therefore destroyed after it, so it still exists while the widgets
    // are being torn down.
    ScriptedResponder responder;
    std::unique_ptr<QWidget> host;
    TComboDigEdit* edit = nullptr;
    QLineEdit* other = nullptr;
};

// Nothing is set before these checks: a new field shows "0" rather than an empty text, and its
// limit is the largest signed 32-bit number, 7FFFFFFF in hexadecimal.
TEST_F(ComboDigEditTest, CreationDefaults) {
    EXPECT_EQ(edit->Text(), "0");
    EXPECT_EQ(edit->Notation(), ntHEX);
    EXPECT_EQ(edit->MaxValue(), 2147483647);
    EXPECT_EQ(edit->Value(), 0);
    EXPECT_EQ(ButtonGlyph(*edit), Rgb(TComboDigEdit::Glyph(ntHEX)));
    EXPECT_TRUE(responder.boxes.empty());
}

TEST(ComboDigEditGlyph, HAndDAreBlackLettersWithTwoPixelStrokesOnWhite) {
    const QImage h = Rgb(TComboDigEdit::Glyph(ntHEX));
    const QImage d = Rgb(TComboDigEdit::Glyph(ntDEC));
    // The loops below read pixels 0 to 15 both ways, so a wrong size has to end the test here.
    ASSERT_EQ(h.size(), QSize(16, 16));
    ASSERT_EQ(d.size(), QSize(16, 16));
    EXPECT_NE(h, d);
    for (const QImage* img : {&h, &d})
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                // RGB32 pixels carry FF in the top byte. The mask removes it, leaving 0 for black
                // and FFFFFF for white, so a grey pixel from smoothed drawing fails.
                const QRgb p = img->pixel(x, y) & 0xFFFFFF;
                EXPECT_TRUE(p == 0 || p == 0xFFFFFF) << x << "," << y;
            }
    const auto black = [](const QImage& img, int x, int y) {
        return (img.pixel(x, y) & 0xFFFFFF) == 0;
    };
    // a row through the strokes above the crossbar: two runs of two pixels
    auto runs = [&](const QImage& img, int y) {
        std::vector<int> lens;
        int len = 0;
        // Runs one step past the last column, so that a run touching the right edge is closed as
        // well: black at 14 and 15 gives len 2, which is stored at x = 16.
        for (int x = 0; x <= 16; ++x) {
            if (x < 16 && black(img, x, y)) {
                ++len;
            } else if (len) {
                lens.push_back(len);
                len = 0;
            }
        }
        return lens;
    };
    EXPECT_EQ(runs(h, 4), (std::vector<int>{2, 2}));
    EXPECT_EQ(runs(d, 6), (std::vector<int>{2, 2}));
    // H has its crossbar in the middle and no top bar; D the other way round
    EXPECT_TRUE(black(h, 7, 7));
    EXPECT_FALSE(black(h, 7, 2));
    EXPECT_FALSE(black(d, 7, 7));
    EXPECT_TRUE(black(d, 7, 2));
}

// ---- typing ----

struct TypingCase {
    const char* name;
    // Wider than int because the address cases set 0xFFFFFFFF. A 32-bit int would hold that as -1,
    // and -1 is the limit under which no digit is accepted.
    int64_t maxValue;
    TNotation notation;
    const char* start; // text before typing, set by the program
    bool selectAll;    // the whole text selected before typing
    int caret;         // caret position before typing; -1: at the end
    const char* keys;
    const char* expected;
};
// Without this gtest would print the raw bytes of the struct when a case fails.
void PrintTo(const TypingCase& c, std::ostream* os) {
    *os << c.name;
}

class ComboDigEditTyping : public ComboDigEditTest,
                           public ::testing::WithParamInterface<TypingCase> {};

TEST_P(ComboDigEditTyping, FilterKeepsOnlyDigitsWithinTheLimit) {
    const TypingCase& c = GetParam();
    // The start text is set last because the two calls before it can write the text themselves: a
    // lowered limit clamps the number, and a change of notation rewrites it.
    edit->SetMaxValue(c.maxValue);
    edit->SetNotation(c.notation);
    edit->SetText(QString::fromLatin1(c.start));
    Focus();
    // Selection and caret are set after the focus has arrived, so that gaining it cannot disturb
    // them. With a caret of -1 the position stays where SetText left it, at the end.
    if (c.selectAll) edit->selectAll();
    if (c.caret >= 0) edit->setCursorPosition(c.caret);
    QTest::keyClicks(edit, QString::fromLatin1(c.keys));
    EXPECT_EQ(edit->Text(), QString::fromLatin1(c.expected));
    EXPECT_TRUE(responder.boxes.empty()) << "a discarded key must make no message";
}

// A key must pass two checks, made on the text as it would become. The length may not exceed that
// of the limit in the current notation: "01234" plus "5" is refused under 65535 although 12345 is
// in range. The number may not exceed the limit: "100000" plus "1" has the seven digits of 1000000
// but is one too large. With the caret inside "15", F would make 1F5, which is 501: refused under
// 255, accepted under 4095.
const TypingCase kTyping[] = {
    {"HexFourF", 65535, ntHEX, "", false, -1, "FFFF", "FFFF"},
    {"HexFifthFDiscarded", 65535, ntHEX, "", false, -1, "FFFFF", "FFFF"},
    {"HexSelectionReplaced", 65535, ntHEX, "FFFF", true, -1, "1", "1"},
    {"DecLastSixWouldExceed", 65535, ntDEC, "", false, -1, "65536", "6553"},
    {"DecLeadingZerosCountInLength", 65535, ntDEC, "", false, -1, "012345", "01234"},
    {"HexCountLimitSevenDigits", 16777216, ntHEX, "", false, -1, "1000000", "1000000"},
    {"HexCountLimitRefusedByValue", 16777216, ntHEX, "", false, -1, "1000001", "100000"},
    {"HexTopBitRefusedUnderDefault", 2147483647, ntHEX, "", false, -1, "80000000", "8000000"},
    {"HexLargestDefault", 2147483647, ntHEX, "", false, -1, "7FFFFFFF", "7FFFFFFF"},
    {"HexNinthDigitRefused", 2147483647, ntHEX, "", false, -1, "7FFFFFFF0", "7FFFFFFF"},
    {"HexLowerCaseTurnedUpper", 65535, ntHEX, "", false, -1, "fa", "FA"},
    {"HexOtherKeysDiscarded", 65535, ntHEX, "", false, -1, "1g x$-2", "12"},
    {"DecLettersDiscarded", 65535, ntDEC, "", false, -1, "1a F-2", "12"},
    {"HexLeadingZeroOverLength", 65535, ntHEX, "", false, -1, "0FFFF", "0FFF"},
    {"InsertAtCaretChecksTheCopy", 255, ntHEX, "15", false, 1, "F", "15"},
    {"InsertAtCaretAccepted", 4095, ntHEX, "15", false, 1, "F", "1F5"},
    {"TypedAfterProgramText", 65535, ntHEX, "0", false, -1, "1", "01"},
    {"BackspaceAlwaysPasses", 65535, ntHEX, "FFFF", false, -1, "\b\b", "FF"},
    {"NegativeLimitRefusesAll", -1, ntDEC, "", false, -1, "0", ""},
    {"HexAddressTakesTopBit", 0xFFFFFFFF, ntHEX, "", false, -1, "FFFFFFFF0", "FFFFFFFF"},
    {"DecAddressTakesTopBit", 0xFFFFFFFF, ntDEC, "", false, -1, "42949672950", "4294967295"},
    {"DecAddressPastTopRefused", 0xFFFFFFFF, ntDEC, "", false, -1, "4294967296", "429496729"},
};

// A field wider than Integer reads eight hexadecimal digits as a Cardinal,
// and shows the value it was given, in either notation.
TEST_F(ComboDigEditTest, AddressFieldReadsAndShowsAllThirtyTwoBits) {
    // Must come before SetValue: under the default limit 0x80000000 would be clamped to 7FFFFFFF.
    edit->SetMaxValue(0xFFFFFFFF);
    for (int64_t v : {int64_t(0x12340000), int64_t(0x80000000), int64_t(0xFFFFFFFF)}) {
        // The previous round ends in decimal, so the notation is set back before the hexadecimal
        // text is compared.
        edit->SetNotation(ntHEX);
        edit->SetValue(v);
        EXPECT_EQ(edit->Text(), QString::number(v, 16).toUpper());
        EXPECT_EQ(edit->Value(), v);
        edit->SetNotation(ntDEC);
        EXPECT_EQ(edit->Text(), QString::number(v));
        EXPECT_EQ(edit->Value(), v);
    }
}

// The generator makes the case name part of the test name. gtest wants such names unique and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Keys, ComboDigEditTyping, ::testing::ValuesIn(kTyping),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ComboDigEditTest, FilterKeyOnTriesTheKeyOnTheCopy) {
    struct Case {
        const char* text;
        // pos is where the key goes in and sel is how many characters from there are removed
        // first. "FF" with 1, 1 and 'a' becomes "FA", which is 250 and fits under 255.
        int pos, sel;
        char key;
        TNotation n;
        int max;
        // The character to insert, upper-cased if needed; a null QChar means the key is refused.
        QChar expected;
    } cases[] = {
        {"FFFF", 0, 4, '1', ntHEX, 65535, QChar('1')}, // selection removed first
        {"FFFF", 4, 0, '1', ntHEX, 65535, QChar()},    // too long
        {"FF", 1, 1, 'a', ntHEX, 255, QChar('A')},     // upper case, fits
        {"99", 2, 0, '9', ntDEC, 998, QChar()},        // 999 > 998
        {"99", 2, 0, '8', ntDEC, 998, QChar('8')},
        {"", 0, 0, '\b', ntDEC, 0, QChar('\b')},      // control keys untouched
        {"1", 1, 0, '\x03', ntHEX, 1, QChar('\x03')}, // Ctrl+C
    };
    for (const Case& c : cases)
        EXPECT_EQ(TComboDigEdit::FilterKeyOn(QString::fromLatin1(c.text), c.pos, c.sel,
                                             QChar(c.key), c.n, c.max),
                  c.expected)
            << c.text << " " << c.key;
}

TEST_F(ComboDigEditTest, PastedTextIsNotFilteredNorLimited) {
    edit->SetMaxValue(65535);
    Focus();
    // The paste has to replace the initial "0", or the text would not be exactly the pasted one.
    edit->selectAll();
    QGuiApplication::clipboard()->setText(QStringLiteral("fffff"));
    if (QGuiApplication::clipboard()->text() != QStringLiteral("fffff"))
        GTEST_SKIP() << "no clipboard on this platform";
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    // Still in lower case and five digits long under a four-digit limit: neither the upper-casing
    // nor the length check ran.
    EXPECT_EQ(edit->Text(), "fffff");
    EXPECT_EQ(edit->Value(), 0xFFFFF); // the limit applies to typing and assigning only
}

// ---- OnKeyPress runs before the filter ----

TEST_F(ComboDigEditTest, OnKeyPressSeesTheRawKeyAndMayChangeOrDiscardIt) {
    std::vector<QChar> seen;
    edit->OnKeyPress = [&](TComboDigEdit*, QChar& key) {
        seen.push_back(key);
        // The four keys take different ways: b passes and becomes B, 5 is nulled here, the dot
        // becomes a and is then upper-cased to A, and g passes the handler but is dropped by the
        // filter. The handler still sees all four as typed.
        if (key == QLatin1Char('5')) key = QChar();          // discarded
        if (key == QLatin1Char('.')) key = QLatin1Char('a'); // changed, then filtered
    };
    edit->SetText(QString());
    Focus();
    QTest::keyClicks(edit, QStringLiteral("b5.g"));
    EXPECT_EQ(edit->Text(), "BA");
    EXPECT_EQ(seen, (std::vector<QChar>{QChar('b'), QChar('5'), QChar('.'), QChar('g')}));
}

// ---- Value, MaxValue, Notation ----

struct AssignCase {
    const char* name;
    int maxValue;
    TNotation notation;
    int value;
    const char* text;
    // What Value reads back. It differs from value just where the limit cuts it, as 70000 becomes
    // 65535.
    int stored;
};
void PrintTo(const AssignCase& c, std::ostream* os) {
    *os << c.name;
}

class ComboDigEditAssign : public ComboDigEditTest,
                           public ::testing::WithParamInterface<AssignCase> {};

TEST_P(ComboDigEditAssign, ValueWriteClampsAndWritesTheText) {
    const AssignCase& c = GetParam();
    edit->SetMaxValue(c.maxValue);
    edit->SetNotation(c.notation);
    edit->SetValue(c.value);
    EXPECT_EQ(edit->Text(), QString::fromLatin1(c.text));
    EXPECT_EQ(edit->Value(), c.stored);
}

// The limit works upwards only, so -5 stays -5 under 65535. In hexadecimal a negative number is
// written in 32-bit two's complement, and under a limit that fits a signed 32-bit number FFFFFFFF
// reads back as -1. The address field, whose limit is 0xFFFFFFFF, reads the same text as
// 4294967295.
const AssignCase kAssign[] = {
    {"HexClampedToLimit", 65535, ntHEX, 70000, "FFFF", 65535},
    {"DecClampedToLimit", 65535, ntDEC, 70000, "65535", 65535},
    {"HexNoLeadingZeros", 65535, ntHEX, 255, "FF", 255},
    {"HexZero", 65535, ntHEX, 0, "0", 0},
    {"HexNegativeTwosComplement", 2147483647, ntHEX, -1, "FFFFFFFF", -1},
    {"HexMostNegative", 2147483647, ntHEX, INT32_MIN, "80000000", INT32_MIN},
    {"DecNegativeNoLowerLimit", 65535, ntDEC, -5, "-5", -5},
    {"HexLargest", 2147483647, ntHEX, 2147483647, "7FFFFFFF", 2147483647},
};

INSTANTIATE_TEST_SUITE_P(Values, ComboDigEditAssign, ::testing::ValuesIn(kAssign),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ComboDigEditTest, LoweringTheLimitClampsRaisingItDoesNot) {
    edit->SetValue(200);
    // 200 is over the new limit and becomes 100, which is 64 in hexadecimal. The old 200 is not
    // remembered, so raising the limit to 1000 brings nothing back.
    edit->SetMaxValue(100);
    EXPECT_EQ(edit->Text(), "64");
    EXPECT_EQ(edit->Value(), 100);
    edit->SetMaxValue(1000);
    EXPECT_EQ(edit->Text(), "64");
    EXPECT_EQ(edit->Value(), 100);
}

TEST_F(ComboDigEditTest, MaxValueReadsTheTextNotTheStoredNumber) {
    edit->SetText(QStringLiteral("C8")); // 200, through Change
    // C8 is over 150, so the text is rewritten as 150 in hexadecimal, which is 96.
    edit->SetMaxValue(150);
    EXPECT_EQ(edit->Text(), "96");
}

TEST_F(ComboDigEditTest, NotationWritesTheStoredNumberWithoutReadingTheText) {
    edit->SetValue(255);
    edit->SetText(QString()); // an empty text leaves the stored number alone
    // Value must not be read at this point: on an empty text it writes "0", and the stored 255
    // that the next step shows would be lost.
    EXPECT_EQ(edit->Text(), "");
    edit->SetNotation(ntDEC);
    EXPECT_EQ(edit->Text(), "255");
    EXPECT_EQ(ButtonGlyph(*edit), Rgb(TComboDigEdit::Glyph(ntDEC)));
    edit->SetNotation(ntHEX);
    EXPECT_EQ(edit->Text(), "FF");
    EXPECT_EQ(ButtonGlyph(*edit), Rgb(TComboDigEdit::Glyph(ntHEX)));
}

TEST_F(ComboDigEditTest, EveryTextChangeRaisesOnChangeAndRefreshesTheNumber) {
    std::vector<QString> texts;
    // Set before SetText, so clearing the field gives the first entry, "". After that each typed
    // key gives one, already filtered: f arrives as F.
    edit->OnChange = [&](TComboDigEdit* e) { texts.push_back(e->Text()); };
    edit->SetText(QString());
    Focus();
    QTest::keyClicks(edit, QStringLiteral("1f"));
    EXPECT_EQ(texts, (std::vector<QString>{"", "1", "1F"}));
    // the stored number followed the text: the notation shows it without a parse
    edit->SetNotation(ntDEC);
    EXPECT_EQ(edit->Text(), "31");
}

TEST_F(ComboDigEditTest, ReadingValueOfAnEmptyTextWritesZero) {
    edit->SetValue(7);
    edit->SetText(QString());
    // This read has a side effect, it writes the "0" checked next. The two checks cannot change
    // places.
    EXPECT_EQ(edit->Value(), 0);
    EXPECT_EQ(edit->Text(), "0");
}

// ---- leaving the field ----

TEST_F(ComboDigEditTest, ClearingAndLeavingShowsZeroBeforeOnExit) {
    QString textSeenByExit;
    int exits = 0;
    // Copies the text while the handler runs, which shows that the "0" was written before OnExit
    // and not after it. The earlier 0x1234 does not come back.
    edit->OnExit = [&](TComboDigEdit* e) {
        ++exits;
        textSeenByExit = e->Text();
    };
    edit->SetValue(0x1234);
    Focus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_EQ(edit->Text(), "");
    Leave();
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(textSeenByExit, "0");
    EXPECT_EQ(edit->Text(), "0");
    EXPECT_EQ(edit->Value(), 0);
    EXPECT_TRUE(responder.boxes.empty());
}

// ---- the notation button ----

struct ButtonCase {
    const char* name;
    TNotation notation;
    const char* start;
    const char* after;
    TNotation afterNotation;
};
void PrintTo(const ButtonCase& c, std::ostream* os) {
    *os << c.name;
}

class ComboDigEditButton : public ComboDigEditTest,
                           public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(ComboDigEditButton, ClickSwitchesNotationKeepingTheNumber) {
    const ButtonCase& c = GetParam();
    // Starts as the old notation, so the later check fails if the handler runs before the switch
    // or not at all.
    TNotation seenByHandler = c.notation;
    int clicks = 0;
    edit->OnButtonClick = [&](TComboDigEdit* e) {
        ++clicks;
        seenByHandler = e->Notation();
    };
    edit->SetNotation(c.notation);
    edit->SetText(QString::fromLatin1(c.start));
    Focus();
    // A real mouse click and not click(), because only the mouse could move the focus to the
    // button, which is checked below.
    QTest::mouseClick(edit->Button(), Qt::LeftButton);
    EXPECT_EQ(edit->Text(), QString::fromLatin1(c.after));
    EXPECT_EQ(edit->Notation(), c.afterNotation);
    EXPECT_EQ(ButtonGlyph(*edit), Rgb(TComboDigEdit::Glyph(c.afterNotation)));
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(seenByHandler, c.afterNotation); // the handler runs after the switch
    EXPECT_TRUE(edit->hasFocus()) << "the button must not take the focus";
    EXPECT_TRUE(responder.boxes.empty());
}

// 1F is 31 and 255 is FF. Decimal -1 turns into its 32-bit two's complement, FFFFFFFF.
const ButtonCase kButton[] = {
    {"HexToDec", ntHEX, "1F", "31", ntDEC},
    {"DecToHex", ntDEC, "255", "FF", ntHEX},
    {"EmptyBecomesZero", ntHEX, "", "0", ntDEC},
    {"NegativeDecToHex", ntDEC, "-1", "FFFFFFFF", ntHEX},
};

INSTANTIATE_TEST_SUITE_P(Clicks, ComboDigEditButton, ::testing::ValuesIn(kButton),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ComboDigEditTest, ButtonTwiceGivesTheTextBack) {
    edit->SetValue(255);
    edit->Button()->click();
    EXPECT_EQ(edit->Text(), "255");
    edit->Button()->click();
    EXPECT_EQ(edit->Text(), "FF");
    EXPECT_EQ(edit->Notation(), ntHEX);
}

// ---- unparsable text ----

struct BadTextCase {
    const char* name;
    TNotation notation;
    const char* text;
    // The text of the exception, without the full stop that the box adds. Hexadecimal text is
    // quoted with a leading $.
    const char* message;
};
void PrintTo(const BadTextCase& c, std::ostream* os) {
    *os << c.name;
}

class ComboDigEditBadText : public ComboDigEditTest,
                            public ::testing::WithParamInterface<BadTextCase> {};

// Sends one bad text through the four places that read it: the change itself, Value, leaving the
// field and the button. Value throws to its caller and makes no box; the other three show one box
// and throw nothing. The text stays as it was throughout.
TEST_P(ComboDigEditBadText, FailsWhereverTheTextIsRead) {
    const BadTextCase& c = GetParam();
    const QString message = QString::fromLatin1(c.message);
    const QString shown = message + QLatin1Char('.');
    edit->SetNotation(c.notation);
    Focus();

    // the change itself: shown at once, the text stays
    edit->SetText(QString::fromLatin1(c.text));
    EXPECT_EQ(responder.Texts(), (std::vector<QString>{shown}));
    EXPECT_EQ(edit->Text(), QString::fromLatin1(c.text));
    // Cleared between the sections, so that each counts its own boxes.
    responder.Clear();

    // another part reading Value
    try {
        edit->Value();
        ADD_FAILURE() << "Value must fail on " << c.text;
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), message);
    }
    EXPECT_EQ(edit->Text(), QString::fromLatin1(c.text));
    EXPECT_TRUE(responder.boxes.empty());

    // leaving the field: the box, and OnExit does not run
    int exits = 0;
    edit->OnExit = [&](TComboDigEdit*) { ++exits; };
    Leave();
    EXPECT_EQ(responder.Texts(), (std::vector<QString>{shown}));
    EXPECT_EQ(exits, 0);
    responder.Clear();

    // the button: one box, the notation stays
    int clicks = 0;
    edit->OnButtonClick = [&](TComboDigEdit*) { ++clicks; };
    // The focus has already moved to the other field, so click() is enough here.
    edit->Button()->click();
    EXPECT_EQ(responder.Texts(), (std::vector<QString>{shown}));
    EXPECT_EQ(edit->Notation(), c.notation);
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(edit->Text(), QString::fromLatin1(c.text));
}

// ZZ holds no hexadecimal digit, nine digits do not fit 32 bits, and 1F is no decimal number
// although it would be a hexadecimal one.
const BadTextCase kBadText[] = {
    {"Hex", ntHEX, "ZZ", "'$ZZ' is not a valid integer value"},
    {"HexTooLong", ntHEX, "123456789", "'$123456789' is not a valid integer value"},
    {"Dec", ntDEC, "1F", "'1F' is not a valid integer value"},
};

INSTANTIATE_TEST_SUITE_P(Texts, ComboDigEditBadText, ::testing::ValuesIn(kBadText),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
