#include "image/HexText.h"

#include "common/SysUtils.h"

namespace {

// The "%.2x" text of every byte, from the shared formatter, built once.
const QString& HexPairs() {
    static const QString pairs = [] {
        QString t;
        for (int v = 0; v < 256; ++v)
            t += IntToHex(uint32_t(v), 2);
        return t;
    }();
    return pairs;
}

} // namespace

QString BytesToHexText(const uint8_t* bytes, int n, int group) {
    QString s;
    s.reserve(n * 3);
    for (int i = 0; i < n; ++i) {
        if (i > 0 && i % group == 0) s += QLatin1Char(' ');
        s += QStringView(HexPairs()).mid(bytes[i] * 2, 2);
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
        const int d = HexDigit(c);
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
