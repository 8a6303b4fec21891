/*
 * Parses integers from text, formats values into text and renders raw bytes and errno codes
 * readable. The parsing rules live in TryStrToInt alone: StrToInt turns its empty result into
 * EConvertError and StrToIntDef into the caller's fallback. Format walks its pattern once, taking
 * one argument per specifier. The functions keep no state between calls, except for the locale
 * that SystemErrorText creates once.
 */
#include "common/SysUtils.h"
#include "common/Exceptions.h"

#include <clocale>
#include <cstring>
#include <locale.h>

// Compares code units against the ASCII ranges, so digits of other scripts give -1 as well.
int HexDigit(QChar c) {
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    return -1;
}

// Reads blanks, one sign, an optional hex prefix and then digits to the very end. Blanks are
// skipped only in front: " 12" gives 12, but "12 " fails at the last character.
std::optional<int> TryStrToInt(const QString& s) {
    const qsizetype n = s.size();
    qsizetype i = 0;
    while (i < n && s[i] == QLatin1Char(' ')) ++i;
    bool neg = false;
    if (i < n && (s[i] == QLatin1Char('-') || s[i] == QLatin1Char('+'))) {
        neg = s[i] == QLatin1Char('-');
        ++i;
    }
    // Refuses empty text, blanks alone and a lone sign, and makes the s[i] below a valid index.
    if (i >= n) return std::nullopt;

    bool hex = false;
    if (s[i] == QLatin1Char('$') || s[i] == QLatin1Char('x') || s[i] == QLatin1Char('X')) {
        hex = true;
        ++i;
    } else if (s[i] == QLatin1Char('0') && i + 1 < n &&
               (s[i + 1] == QLatin1Char('x') || s[i + 1] == QLatin1Char('X'))) {
        hex = true;
        i += 2;
    }

    if (hex) {
        const qsizetype digits = n - i;
        // Eight digits fill the 32 bits of v exactly; a ninth would shift the first one out
        // unnoticed.
        if (digits < 1 || digits > 8) return std::nullopt;
        uint32_t v = 0;
        for (; i < n; ++i) {
            const int d = HexDigit(s[i]);
            if (d < 0) return std::nullopt;
            v = (v << 4) | static_cast<uint32_t>(d);
        }
        // Negates in unsigned arithmetic, where wrapping is defined. The bits are then taken as an
        // int: "$FFFFFFFF" gives -1 and "-$10" gives -16.
        if (neg) v = 0u - v;
        return static_cast<int>(v);
    }

    int64_t v = 0;
    // The negative side reaches one further, so "-2147483648" is accepted while "2147483648" is
    // not.
    const int64_t limit = neg ? 2147483648LL : 2147483647LL;
    for (; i < n; ++i) {
        const ushort u = s[i].unicode();
        if (u < '0' || u > '9') return std::nullopt;
        v = v * 10 + (u - '0');
        // Checked after each digit, so v stays at or below the limit before the next
        // multiplication and the 64-bit value cannot overflow, however long the text is.
        if (v > limit) return std::nullopt;
    }
    return static_cast<int>(neg ? -v : v);
}

int StrToInt(const QString& s) {
    if (auto v = TryStrToInt(s)) return *v;
    throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(s));
}

// The fallback also stands in for a number out of range, not just for text that is no number.
int StrToIntDef(const QString& s, int def) { return TryStrToInt(s).value_or(def); }

// Each specifier is read as %[-][width][.precision]letter and takes the next argument. Too few
// arguments throw EConvertError; surplus ones are ignored.
QString Format(const QString& fmt, std::initializer_list<FormatArg> args) {
    QString out;
    out.reserve(fmt.size() + 16);
    auto arg = args.begin();
    const qsizetype n = fmt.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = fmt[i];
        if (c != QLatin1Char('%')) {
            out += c;
            continue;
        }
        // Only a directly doubled sign is a literal percent and takes no argument; "%5%" ends in
        // EConvertError.
        if (i + 1 < n && fmt[i + 1] == QLatin1Char('%')) {
            out += QLatin1Char('%');
            ++i;
            continue;
        }
        ++i;
        bool left = false;
        if (i < n && fmt[i] == QLatin1Char('-')) {
            left = true;
            ++i;
        }
        int width = 0;
        while (i < n && fmt[i].isDigit()) width = width * 10 + fmt[i++].digitValue();
        // -1 means that no precision was given, which differs from 0: "%.0s" cuts a string to
        // nothing, "%s" keeps it whole.
        int prec = -1;
        if (i < n && fmt[i] == QLatin1Char('.')) {
            ++i;
            prec = 0;
            while (i < n && fmt[i].isDigit()) prec = prec * 10 + fmt[i++].digitValue();
        }
        // The pattern ended inside a specifier, as in "50%", so there is no letter to read.
        if (i >= n) throw EConvertError(QStringLiteral("Format '%1' invalid or incompatible with argument").arg(fmt));
        const QChar conv = fmt[i].toLower();
        if (arg == args.end())
            throw EConvertError(QStringLiteral("Format '%1' invalid or incompatible with argument").arg(fmt));
        const FormatArg& a = *arg++;
        QString piece;
        if (conv == QLatin1Char('s')) {
            // An integer is accepted for %s and written in decimal; the reverse, a string for a
            // numeric specifier, throws below.
            piece = a.IsString() ? a.Str() : QString::number(a.Int());
            if (prec >= 0) piece.truncate(prec);
        } else if (a.IsString()) {
            throw EConvertError(QStringLiteral("Format '%1' invalid or incompatible with argument").arg(fmt));
        } else if (conv == QLatin1Char('x')) {
            // Delphi shows 32-bit values; wider ones keep their bits
            const uint64_t v = (a.Int() >= INT32_MIN && a.Int() <= UINT32_MAX)
                                   ? static_cast<uint32_t>(a.Int())
                                   : static_cast<uint64_t>(a.Int());
            piece = QString::number(v, 16).toUpper();
            // For numbers the precision is a minimum count of digits: "%.2x" of 10 gives "0A", and
            // longer values are not cut.
            if (prec > piece.size()) piece = QString(prec - piece.size(), QLatin1Char('0')) + piece;
        } else if (conv == QLatin1Char('d') || conv == QLatin1Char('u')) {
            const int64_t v = a.Int();
            // A negative signed value is negated as unsigned, because the most negative int64_t
            // has no positive counterpart.
            QString digits = QString::number(v < 0 ? -static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
            if (prec > digits.size()) digits = QString(prec - digits.size(), QLatin1Char('0')) + digits;
            // The sign joins after the zero padding, so "%.3d" of -5 gives "-005".
            piece = (v < 0 && !a.IsUnsigned() ? QStringLiteral("-") : QString()) + digits;
        } else {
            throw EConvertError(QStringLiteral("Format '%1' invalid or incompatible with argument").arg(fmt));
        }
        // Width counts the finished piece, sign and zeros included, and never shortens it: "%5d"
        // of 42 gets three blanks in front, "%-5d" three behind.
        if (piece.size() < width) {
            const QString pad(width - piece.size(), QLatin1Char(' '));
            piece = left ? piece + pad : pad + piece;
        }
        out += piece;
    }
    return out;
}

QString IntToHex(uint32_t value, int digits) {
    QString s = QString::number(value, 16).toUpper();
    // The digit count is a minimum: 10 with 2 digits gives "0A", 0x1234 with 2 digits stays
    // "1234".
    if (s.size() < digits) s = QString(digits - s.size(), QLatin1Char('0')) + s;
    return s;
}

QString WithFullStop(const QString& msg) {
    // Compares character codes: letters and digits sort after '.', so "Port 1" becomes "Port 1.";
    // '!' and ')' sort before it and stay as they are, as does a text that already ends in '.'.
    if (!msg.isEmpty() && msg.back() > QLatin1Char('.')) return msg + QLatin1Char('.');
    return msg;
}

QString PrintableText(QByteArrayView bytes) {
    QString s;
    s.reserve(bytes.size());
    for (char c : bytes) {
        // Where char is signed, a byte such as 0x80 would be negative and widen to FFFFFF80 in
        // IntToHex; as uint8_t it gives <80>.
        const auto u = uint8_t(c);
        if (u == '\r')
            s += QStringLiteral("<CR>");
        else if (u == '\n')
            s += QStringLiteral("<LF>");
        else if (u >= 0x20 && u < 0x7F)
            s += QLatin1Char(c);
        else
            s += QLatin1Char('<') + IntToHex(u, 2) + QLatin1Char('>');
    }
    return s;
}

QString SystemErrorText(int code) {
    // Created at the first call and kept for the life of the process, so no call has to free it.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    if (c == locale_t(nullptr)) return QStringLiteral("Error %1").arg(code);
    return QString::fromLocal8Bit(strerror_l(code, c));
}
