// File names and contents for the rule that picks Intel HEX or binary, shared
// by the window's and the command line's tests.
#pragma once

#include <QByteArray>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

enum class THexRule {
    ByName,    // read as HEX for its name, no word about it
    ByContent, // another name, all records: asked (window), told (kelvora-cli)
    Binary,    // read as bytes, no word about it
};

struct THexRuleCase {
    const char* Id;
    const char* Name;
    QByteArray (*Content)();
    THexRule Rule;
};

// 01 02 03 04 at 0010h, as every HEX content below holds.
inline QByteArray RuleImage() {
    return QByteArray("\1\2\3\4", 4);
}
inline constexpr uint32_t RuleBase = 0x10;

inline QByteArray PlainRecords() {
    return ":0400100001020304E2\r\n:00000001FF\r\n";
}
// What the HEX reader allows around records: a byte-order mark, blank lines,
// blanks before and after, LF alone, a lower-case checksum, an 04 record.
inline QByteArray LooseRecords() {
    return "\xEF\xBB\xBF\n  :020000040000FA \n\n\t:0400100001020304e2\t\n:00000001FF";
}
// A NUL ends the text, as for the reader: a padded file is still records.
inline QByteArray PaddedRecords() {
    return PlainRecords() + QByteArray(300, '\0') + QByteArray("\xFF\xFE");
}
inline QByteArray BadChecksum() {
    return ":0400100001020304E3\r\n:00000001FF\r\n";
}
inline QByteArray RecordsThenText() {
    return PlainRecords() + "built by make\r\n";
}
inline QByteArray LongerThanItsCount() {
    return ":0400100001020304E2FF\r\n";
}
inline QByteArray UnknownType() {
    return ":00000006FA\r\n";
}
inline QByteArray BlankLines() {
    return "\r\n  \n\t\r\n";
}
inline QByteArray Empty() {
    return {};
}
// 16 MiB that happen to start with ":": binary, decided at once.
inline QByteArray BigBinaryColon() {
    QByteArray b(16777216, '\0');
    uint32_t x = 2463534242u;
    for (char& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x >> 24);
    }
    b[0] = ':';
    return b;
}
// 16 MiB of one line of hex digits: no record is that long.
inline QByteArray BigDigitLine() {
    QByteArray b(16777216, '0');
    b[0] = ':';
    return b;
}

inline const std::vector<THexRuleCase>& HexRuleCases() {
    static const std::vector<THexRuleCase> cases{
        {"HexName", "fw.hex", PlainRecords, THexRule::ByName},
        {"HexNameMixedCase", "fw.Hex", PlainRecords, THexRule::ByName},
        {"SdccIhx", "blink.ihx", PlainRecords, THexRule::ByName},
        {"IhexUpperCase", "BLINK.IHEX", LooseRecords, THexRule::ByName},
        {"RecordsAsTxt", "blink.txt", PlainRecords, THexRule::ByContent},
        {"RecordsNoExtension", "firmware", LooseRecords, THexRule::ByContent},
        {"RecordsAsBin", "e.hex.bin", PlainRecords, THexRule::ByContent},
        {"RecordsNulPadded", "pad.bin", PaddedRecords, THexRule::ByContent},
        {"BadChecksum", "bad.bin", BadChecksum, THexRule::Binary},
        {"RecordsThenText", "log.txt", RecordsThenText, THexRule::Binary},
        {"LongerThanItsCount", "long.bin", LongerThanItsCount, THexRule::Binary},
        {"UnknownRecordType", "t6.bin", UnknownType, THexRule::Binary},
        {"OnlyBlankLines", "blank.bin", BlankLines, THexRule::Binary},
        {"EmptyFile", "empty.bin", Empty, THexRule::Binary},
        {"BigBinaryStartingWithColon", "big.bin", BigBinaryColon, THexRule::Binary},
        {"BigLineOfDigits", "digits.bin", BigDigitLine, THexRule::Binary},
    };
    return cases;
}

inline std::string HexRuleCaseName(const ::testing::TestParamInfo<THexRuleCase>& info) {
    return info.param.Id;
}
