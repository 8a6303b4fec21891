#include "image/HexText.h"

namespace {
const char Digits[] = "0123456789ABCDEF";

int DigitValue(QChar c) {
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    return -1;
}
} // namespace

QString BytesToHexText(const uint8_t* bytes, int n, int group) {
    QString s;
    s.reserve(n * 3);
    for (int i = 0; i < n; ++i) {
        if (i > 0 && i % group == 0) s += QLatin1Char(' ');
        s += QLatin1Char(Digits[bytes[i] >> 4]);
        s += QLatin1Char(Digits[bytes[i] & 15]);
    }
    return s;
}

std::optional<QByteArray> HexTextToBytes(const QString& text) {
    QByteArray out;
    out.reserve(text.size() / 2);
    int pending = -1; // high digit of a pair not yet complete
    bool any = false;
    for (QChar c : text) {
        if (c.isSpace()) {
            if (pending >= 0) return std::nullopt; // a word of odd length
            continue;
        }
        const int d = DigitValue(c);
        if (d < 0) return std::nullopt;
        any = true;
        if (pending < 0) {
            pending = d;
        } else {
            out += char(pending << 4 | d);
            pending = -1;
        }
    }
    if (pending >= 0 || !any) return std::nullopt;
    return out;
}
