// Delphi-style conversions and formats; use these, never hand-rolled copies.
#pragma once

#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <optional>

// Blanks, sign, decimal digits, or "$"/"x"/"X"/"0x"/"0X" and 1..8 hex digits.
// Throws EConvertError "'%s' is not a valid integer value".
int StrToInt(const QString& s);
// Same rules; no exception.
// The value of one hexadecimal digit of either case; -1 for anything else.
int HexDigit(QChar c);

std::optional<int> TryStrToInt(const QString& s);
int StrToIntDef(const QString& s, int def);

// Delphi's Format for the specifiers the program uses: %d %u %x %s %% with
// optional width and precision ("%.2x", "%.6x", "%.3d"); %x is upper case.
// Arguments are taken as 64-bit integers or strings.
class FormatArg {
public:
    FormatArg(int v) : i_(v) {}
    FormatArg(unsigned v) : i_(v), unsigned_(true) {}
    FormatArg(long v) : i_(v) {}
    FormatArg(unsigned long v) : i_(static_cast<int64_t>(v)), unsigned_(true) {}
    FormatArg(long long v) : i_(v) {}
    FormatArg(unsigned long long v) : i_(static_cast<int64_t>(v)), unsigned_(true) {}
    FormatArg(const QString& s) : s_(s), isString_(true) {}
    FormatArg(const char* s) : s_(QString::fromUtf8(s)), isString_(true) {}
    int64_t Int() const { return i_; }
    bool IsUnsigned() const { return unsigned_; }
    bool IsString() const { return isString_; }
    const QString& Str() const { return s_; }

private:
    int64_t i_ = 0;
    QString s_;
    bool unsigned_ = false;
    bool isString_ = false;
};

QString Format(const QString& fmt, std::initializer_list<FormatArg> args);

// "%.Nx" of a 32-bit value: upper-case, zero-padded to at least Digits.
QString IntToHex(uint32_t value, int digits);

// The error box rule: a full stop is added when the last character sorts after '.'.
QString WithFullStop(const QString& msg);

// Bytes from outside (a chip's answer) as text that is safe in a box and on
// a terminal: printable ASCII as it is, CR and LF as <CR> and <LF>, every
// other byte as <XX> in hexadecimal. A terminal never sees a control byte,
// so an answer cannot retitle, clear or move it.
QString PrintableText(QByteArrayView bytes);

// The system's text for an errno value, in English whatever the locale: the
// texts go into bug reports and searches.
QString SystemErrorText(int code);
