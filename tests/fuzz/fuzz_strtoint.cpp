// StrToInt and TryStrToInt on arbitrary texts, against a parse of their
// own written from the rules: optional leading blanks and sign, then
// decimal digits in range, or "$", "x", "X", "0x", "0X" and 1 to 8
// hexadecimal digits (a sign negates the 32-bit value).
#include "common/Exceptions.h"
#include "common/SysUtils.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstring>
#include <optional>
#include <string>

namespace {

std::optional<int> Reference(const std::u16string& s) {
    size_t i = s.find_first_not_of(u' ');
    if (i == std::u16string::npos) return std::nullopt;
    bool neg = false;
    if (s[i] == u'+' || s[i] == u'-') neg = s[i++] == u'-';
    std::u16string rest = s.substr(i);
    auto isDec = [](char16_t c) { return c >= u'0' && c <= u'9'; };
    auto isHex = [&](char16_t c) {
        return isDec(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    };
    size_t prefix = 0;
    if (rest.starts_with(u"0x") || rest.starts_with(u"0X"))
        prefix = 2;
    else if (!rest.empty() && (rest[0] == u'$' || rest[0] == u'x' || rest[0] == u'X'))
        prefix = 1;
    if (prefix) {
        const std::u16string digits = rest.substr(prefix);
        if (digits.empty() || digits.size() > 8) return std::nullopt;
        uint64_t v = 0;
        for (char16_t c : digits) {
            if (!isHex(c)) return std::nullopt;
            v = v * 16 + uint64_t(isDec(c) ? c - u'0' : (c | 0x20) - u'a' + 10);
        }
        return int(uint32_t(neg ? 0 - v : v));
    }
    if (rest.empty()) return std::nullopt;
    // Decimal: leading zeros, then at most ten digits that fit.
    size_t first = 0;
    while (first + 1 < rest.size() && rest[first] == u'0')
        ++first;
    for (char16_t c : rest)
        if (!isDec(c)) return std::nullopt;
    if (rest.size() - first > 10) return std::nullopt;
    int64_t v = 0;
    for (size_t k = first; k < rest.size(); ++k)
        v = v * 10 + (rest[k] - u'0');
    if (neg ? v > 2147483648LL : v > 2147483647LL) return std::nullopt;
    return int(neg ? -v : v);
}

void CheckText(const QString& text) {
    const std::optional<int> want = Reference(text.toStdU16String());
    const std::optional<int> got = TryStrToInt(text);
    Check(got == want, "TryStrToInt differs from the reference parse");
    try {
        const int v = StrToInt(text);
        Check(want && v == *want, "StrToInt took a text the rules refuse");
    } catch (const EConvertError& e) {
        Check(!want, "StrToInt refused a text the rules take");
        Check(e.Message() == QStringLiteral("'%1' is not a valid integer value").arg(text),
              "StrToInt fails with another message");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64) return 0;
    TFuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    const QByteArray raw = in.Bytes(in.Left());
    // As typed (UTF-8), and each byte as a character.
    CheckText(QString::fromUtf8(raw));
    CheckText(QString::fromLatin1(raw));
    if (raw.size() >= 4) {
        // Numbers the program writes read back.
        int32_t v = 0;
        std::memcpy(&v, raw.constData(), 4);
        const QString blanks(mode % 4, QLatin1Char(' '));
        Check(TryStrToInt(blanks + QString::number(v)) == v, "a decimal number does not read back");
        Check(TryStrToInt(blanks + QStringLiteral("$") + IntToHex(uint32_t(v), 1 + mode % 8)) == v,
              "a hexadecimal number does not read back");
        Check(StrToIntDef(QStringLiteral("$") + IntToHex(uint32_t(v), 9), 7) == 7,
              "nine hexadecimal digits were taken");
    }
    return 0;
}
