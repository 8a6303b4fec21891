/*
 * Converts file names between raw bytes and QString so that bytes which are not valid UTF-8
 * survive the round trip. DecodeFileName lets SequenceLength judge each position and stores either
 * a character or an escaped byte; EncodeFileName reverses this with PutUtf8. DisplayFileName makes
 * readable text for output only, while ResolveDialogFileName searches folders to recover names in
 * which a dialog has already lost bytes.
 */
#include "common/FileName.h"

#include <QStringList>
#include <dirent.h>
#include <memory>

namespace {

constexpr char16_t EscapeBase = 0xDC00;

// Only bytes from 0x80 up are ever escaped, so the range is U+DC80 to U+DCFF; byte 0xE9, for
// example, is held as U+DCE9.
bool IsEscape(char16_t c) {
    return c >= EscapeBase + 0x80 && c <= EscapeBase + 0xFF;
}

// Length of the valid UTF-8 sequence at p (at most n bytes), 0 when the
// byte there starts none: overlong forms, surrogates and values beyond
// U+10FFFF are not valid.
int SequenceLength(const uint8_t* p, qsizetype n, char32_t& cp) {
    // Needs n of at least 1. On a 0 result cp may hold a partial value and must not be used.
    const uint8_t b = p[0];
    int len = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        // Keeps out encoded surrogates. Without this limit the bytes ED B3 A9 would decode to
        // U+DCE9 and be mistaken for the escape of byte 0xE9.
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4, cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (int i = 1; i < len; ++i) {
        const uint8_t c = p[i];
        // The narrowed limits apply to the second byte only; later ones take the full 0x80 to
        // 0xBF.
        if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return 0;
        // For C3 A9, cp starts as 3 and becomes 3 << 6 | 0x29, which is 0xE9.
        cp = cp << 6 | (c & 0x3F);
    }
    return len;
}

void PutUtf8(QByteArray& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | cp >> 6);
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | cp >> 12);
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | cp >> 18);
        out += char(0x80 | (cp >> 12 & 0x3F));
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

} // namespace

QString DecodeFileName(QByteArrayView bytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const qsizetype n = bytes.size();
    QString out;
    out.reserve(n);
    for (qsizetype i = 0; i < n;) {
        if (p[i] < 0x80) {
            out += QChar(p[i++]);
            continue;
        }
        char32_t cp = 0;
        const int len = SequenceLength(p + i, n - i, cp);
        if (len == 0) {
            // Escapes a single byte and tries again at the next, so a cut-off E2 82 followed by
            // "A" gives two escapes and then the letter.
            out += QChar(char16_t(EscapeBase + p[i++]));
            continue;
        }
        if (cp >= 0x10000) {
            out += QChar(QChar::highSurrogate(cp));
            out += QChar(QChar::lowSurrogate(cp));
        } else {
            out += QChar(char16_t(cp));
        }
        i += len;
    }
    return out;
}

QByteArray EncodeFileName(const QString& name) {
    QByteArray out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        // Pairs are tested before escapes because a low half can fall in the escape range: U+10080
        // is stored as D800 DC80.
        if (QChar::isHighSurrogate(c) && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            PutUtf8(out, QChar::surrogateToUcs4(c, name[++i].unicode()));
        } else if (IsEscape(c)) {
            out += char(c - EscapeBase);
        } else if (QChar::isSurrogate(c)) {
            PutUtf8(out, 0xFFFD); // no decoded name holds one; as Qt writes it
        } else {
            PutUtf8(out, c);
        }
    }
    return out;
}

// The result cannot be turned back into a name, since a backslash already in the name is not
// marked.
QString DisplayFileName(const QString& name) {
    QString out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            out += name[i];
            out += name[++i];
        } else if (IsEscape(c) || c < 0x20 || (c >= 0x7F && c < 0xA0)) {
            // A control character in a name would reach the user's terminal
            // through kelvora-cli's messages: shown by its code, like a
            // byte that is not UTF-8.
            const int code = IsEscape(c) ? c - EscapeBase : c;
            // Padded to two digits, so a tab shows as \x09.
            out += QStringLiteral("\\x") +
                   QString::number(code, 16).toUpper().rightJustified(2, QLatin1Char('0'));
        } else if (QChar::isSurrogate(c)) {
            out += QChar(QChar::ReplacementCharacter);
        } else {
            out += name[i];
        }
    }
    return out;
}

QString ResolveDialogFileName(const QString& name) {
    if (!name.contains(QChar(QChar::ReplacementCharacter))) return name;
    const QStringList parts = name.split(QLatin1Char('/'));
    QString resolved;
    for (qsizetype k = 0; k < parts.size(); ++k) {
        QString part = parts[k];
        if (part.contains(QChar(QChar::ReplacementCharacter))) {
            // A relative path starts its search in the current folder. For "/a" the first part is
            // empty, so resolved is still empty at the second and the root is opened.
            const QByteArray folder = k == 0 ? QByteArray(".") : EncodeFileName(resolved);
            const std::unique_ptr<DIR, int (*)(DIR*)> dir(
                ::opendir(folder.isEmpty() ? "/" : folder.constData()), ::closedir);
            QString found;
            int matches = 0;
            // A folder that cannot be opened gives no matches, and the part stays as it was.
            while (dirent* e = dir ? ::readdir(dir.get()) : nullptr)
                if (QString::fromUtf8(e->d_name) == part) {
                    found = DecodeFileName(e->d_name);
                    ++matches;
                }
            if (matches == 1) part = found;
        }
        if (k > 0) resolved += QLatin1Char('/');
        // The recovered part goes in with its escapes, so that EncodeFileName yields the real
        // folder for the next lookup.
        resolved += part;
    }
    return resolved;
}
