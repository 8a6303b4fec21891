/*
 * Pins down the text helpers by tables of input and expected output: reading integers, formatting
 * numbers and strings, ending messages with a full stop, and naming unprintable bytes. The integer
 * and format tables run as one test per row, the others as loops inside a single test. Refused
 * input must raise EConvertError. The cases share no state, so rows can be added freely.
 */
#include "common/Exceptions.h"
#include "common/SysUtils.h"

#include <gtest/gtest.h>

// value counts only when ok is true; refused texts carry 0 there.
struct IntCase {
    const char* text;
    bool ok;
    int value;
};

class StrToIntTable : public ::testing::TestWithParam<IntCase> {};

TEST_P(StrToIntTable, FollowsDelphiRules) {
    const IntCase c = GetParam();
    const QString s = QString::fromLatin1(c.text);
    if (c.ok) {
        EXPECT_EQ(StrToInt(s), c.value) << c.text;
    } else {
        try {
            StrToInt(s);
            FAIL() << "accepted " << c.text;
        } catch (const EConvertError& e) {
            // The message quotes the text exactly as given, spaces included: '12 ' keeps its
            // space.
            EXPECT_EQ(e.Message(), QStringLiteral("'%1' is not a valid integer value").arg(s));
        }
    }
}

// Leading spaces pass, trailing ones do not. Hex digits fill 32 bits and are then read as signed,
// so $FFFFFFFF gives -1, while decimal 2147483648 is out of range. A sign may stand before the $:
// -$10 is -16.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrToIntTable,
    ::testing::Values(IntCase{"0", true, 0}, IntCase{"123", true, 123}, IntCase{"  42", true, 42},
                      IntCase{"-1", true, -1}, IntCase{"+7", true, 7},
                      IntCase{"2147483647", true, 2147483647},
                      IntCase{"-2147483648", true, INT32_MIN}, IntCase{"2147483648", false, 0},
                      IntCase{"$FF", true, 255}, IntCase{"$ff", true, 255}, IntCase{"xFF", true, 255},
                      IntCase{"XfF", true, 255}, IntCase{"0x1F", true, 31}, IntCase{"0X1f", true, 31},
                      IntCase{"$FFFFFFFF", true, -1}, IntCase{"$80000000", true, INT32_MIN},
                      IntCase{"$123456789", false, 0}, IntCase{"$", false, 0}, IntCase{"", false, 0},
                      IntCase{" ", false, 0}, IntCase{"12 ", false, 0}, IntCase{"1G", false, 0},
                      IntCase{"$1G", false, 0}, IntCase{"- 1", false, 0}, IntCase{"1.0", false, 0},
                      IntCase{"-$10", true, -16}, IntCase{"0x", false, 0}));

struct FmtCase {
    const char* fmt;
    long long value;
    const char* expect;
};

class FormatTable : public ::testing::TestWithParam<FmtCase> {};

TEST_P(FormatTable, MatchesDelphiOutput) {
    const FmtCase c = GetParam();
    EXPECT_EQ(Format(QString::fromLatin1(c.fmt), {c.value}), QString::fromLatin1(c.expect)) << c.fmt;
}

// Precision is a minimum number of digits and cuts nothing: 1FF stays whole under %.2x. The sign
// is not counted, so -5 under %.3d is -005. Hex of -1 has eight digits although the value is
// passed as long long.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatTable,
    ::testing::Values(FmtCase{"%.2x", 0x0A, "0A"}, FmtCase{"%.2x", 0x1FF, "1FF"},
                      FmtCase{"%.4x", 0xab, "00AB"}, FmtCase{"%.6x", 0x1000, "001000"},
                      FmtCase{"%.6x", 16777216, "1000000"}, FmtCase{"%.8x", -1, "FFFFFFFF"},
                      FmtCase{"%x", 255, "FF"}, FmtCase{"%x", 0, "0"}, FmtCase{"%.3d", 10, "010"},
                      FmtCase{"%.5d", 255, "00255"}, FmtCase{"%d", -5, "-5"},
                      FmtCase{"%.3d", -5, "-005"}, FmtCase{"Item_%d", 3, "Item_3"},
                      FmtCase{"%4d|", 7, "   7|"}, FmtCase{"%-4d|", 7, "7   |"},
                      FmtCase{"100%%=%d", 1, "100%=1"}));

TEST(Format, MixesStringsAndNumbers) {
    EXPECT_EQ(Format("Buff addr.: %.6x [%.2x]  Chip addr.: %.4x [%.2x]", {0x100, 0xAB, 0x10, 0xCD}),
              QStringLiteral("Buff addr.: 000100 [AB]  Chip addr.: 0010 [CD]"));
    EXPECT_EQ(Format("(%dx%d) %s", {1920, 1080, QStringLiteral("ok")}), QStringLiteral("(1920x1080) ok"));
    // Too few arguments and an argument of the wrong type are both refused.
    EXPECT_THROW(Format("%d %d", {1}), EConvertError);
    EXPECT_THROW(Format("%d", {QStringLiteral("x")}), EConvertError);
}

TEST(FullStop, AddedOnlyAfterCharactersSortingAfterDot) {
    // The last character decides. Space (20 hex), ! (21) and ) (29) sort before the dot (2E) and
    // get nothing, nor does a dot itself; the colon (3A), digits and letters get one. Empty text
    // stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"Range check error", "Range check error."},
        {"Device enabled!", "Device enabled!"},
        {"Port already assigned (open) (Error: -1) ", "Port already assigned (open) (Error: -1) "},
        {"(Error: 5)", "(Error: 5)"},
        {"Done.", "Done."},
        {"Answer:", "Answer:."},
        {"Code 7", "Code 7."},
        {"", ""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(WithFullStop(in), QString::fromLatin1(out)) << in;
}

TEST(IntToHex, PadsAndUppercases) {
    EXPECT_EQ(IntToHex(0xabc, 6), "000ABC");
    EXPECT_EQ(IntToHex(0x1234567, 2), "1234567");
}

TEST(PrintableText, EveryByteThatIsNotPrintableAsciiIsNamed) {
    // Bytes are named one at a time, without decoding UTF-8: C3 A9 gives two names, not one
    // letter. The row starting with a zero byte needs its length given, or it would be empty.
    const std::pair<QByteArray, const char*> cases[] = {
        {"", ""},
        {" !<a href=x>~", " !<a href=x>~"},
        {"\r\n", "<CR><LF>"},
        {QByteArray("\x00\x07\x09\x1b\x1f", 5), "<00><07><09><1B><1F>"},
        {"\x7f\x80\x9b\xc3\xa9\xff", "<7F><80><9B><C3><A9><FF>"},
        {"\x1b]2;x\x07\x1b[2J", "<1B>]2;x<07><1B>[2J"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(PrintableText(in), QString::fromLatin1(out)) << in.toHex().toStdString();
}
