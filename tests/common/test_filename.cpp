// File names as bytes in a QString: any byte string comes back unchanged,
// valid UTF-8 reads as Qt reads it, and the rest shows readably.
#include "common/FileName.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>

namespace {

// name becomes the test's suffix, and shown is the expected display text, with escaped bytes
// written as \x and two hex digits.
struct NameCase {
    const char* name;
    QByteArray bytes;
    QString shown;
};

class FileNameBytes : public ::testing::TestWithParam<NameCase> {};

TEST_P(FileNameBytes, ComeBackUnchangedAndShowReadably) {
    const NameCase& c = GetParam();
    const QString decoded = DecodeFileName(c.bytes);
    EXPECT_EQ(EncodeFileName(decoded), c.bytes);
    EXPECT_EQ(DisplayFileName(decoded), c.shown);
    // valid UTF-8 is what Qt makes of it
    if (!c.shown.contains(QLatin1String("\\x"))) {
        // A case without an escape in its shown text is valid UTF-8. TerminalEscapes is passed
        // over too: its bytes are valid, but control characters are shown escaped.
        EXPECT_EQ(decoded, QString::fromUtf8(c.bytes));
    }
}

// Invalid bytes are escaped one by one. In PairThenByte the first four bytes decode to the
// surrogate pair D800 DC80, and the stray B2 after it must stay separate.
INSTANTIATE_TEST_SUITE_P(
    FileName, FileNameBytes,
    ::testing::Values(NameCase{"Ascii", "/tmp/a b.hex", "/tmp/a b.hex"},
                      NameCase{"Utf8", "na\xc3\xafve \xe2\x82\xac \xf0\x9f\x98\x80.hex",
                               QString::fromUtf8("na\xc3\xafve \xe2\x82\xac \xf0\x9f\x98\x80.hex")},
                      NameCase{"Latin1", "lat\xe9.hex", "lat\\xE9.hex"},
                      NameCase{"CutSequence", "\xe2\x82.bin", "\\xE2\\x82.bin"},
                      NameCase{"Overlong", "\xc0\xaf", "\\xC0\\xAF"},
                      NameCase{"EncodedSurrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
                      NameCase{"BeyondUnicode", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
                      NameCase{"PairThenByte", "\xf0\x90\x82\x80\xb2",
                               QString::fromUtf8("\xf0\x90\x82\x80") + "\\xB2"},
                      NameCase{"TerminalEscapes", "a\x1b]2;x\x07\x1b[2J\x7f\xc2\x9b.hex",
                               "a\\x1B]2;x\\x07\\x1B[2J\\x7F\\x9B.hex"},
                      NameCase{"ReplacementCharacterItself", "\xef\xbf\xbd",
                               QString::fromUtf8("\xef\xbf\xbd")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileName, AnyBytesComeBackUnchanged) {
    // The fixed seed gives the same names in every run, so a failure can be repeated.
    QRandomGenerator rng(17);
    for (int round = 0; round < 20000; ++round) {
        QByteArray b(int(rng.bounded(1, 12)), '\0');
        // Upper bounds are exclusive: names have 1 to 11 bytes with values 1 to 255. Zero is left
        // out because no file name can contain it.
        for (char& c : b)
            c = char(rng.bounded(1, 256));
        ASSERT_EQ(EncodeFileName(DecodeFileName(b)), b) << b.toHex().toStdString();
    }
}

} // namespace
