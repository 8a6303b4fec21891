#include "files/RUtilites.h"

#include "common/Exceptions.h"
#include "common/SysUtils.h"

#include <QString>
#include <algorithm>
#include <array>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <memory>

namespace {

constexpr char Digits[] = "0123456789ABCDEF";

// Value of a hex digit of either case, -1 for anything else (line ends and
// NUL included, which is what lets the fast path run without finding the
// line end first).
constexpr std::array<int8_t, 256> DigitTable = [] {
    std::array<int8_t, 256> t{};
    for (int i = 0; i < 256; ++i)
        t[size_t(i)] = -1;
    for (int i = 0; i < 10; ++i)
        t[size_t('0' + i)] = int8_t(i);
    for (int i = 0; i < 6; ++i) {
        t[size_t('A' + i)] = int8_t(10 + i);
        t[size_t('a' + i)] = int8_t(10 + i);
    }
    return t;
}();

// The two text characters of every byte value, in memory order.
constexpr std::array<std::array<char, 2>, 256> PairTable = [] {
    std::array<std::array<char, 2>, 256> t{};
    for (int i = 0; i < 256; ++i)
        t[size_t(i)] = {Digits[i >> 4], Digits[i & 15]};
    return t;
}();

inline int Digit(char c) {
    return DigitTable[uint8_t(c)];
}

// Value of every pair of characters read as two hex digits, -1 when either
// is not one: one lookup per byte on the fast path.
constexpr std::array<int16_t, 65536> PairValues = [] {
    std::array<int16_t, 65536> t{};
    for (int i = 0; i < 65536; ++i) {
        const int h = DigitTable[size_t(i >> 8)], l = DigitTable[size_t(i & 0xFF)];
        t[size_t(i)] = int16_t(h < 0 || l < 0 ? -1 : h << 4 | l);
    }
    return t;
}();

inline int PairValue(const char* p) {
    return PairValues[size_t(uint8_t(p[0])) << 8 | uint8_t(p[1])];
}

// The 32 digits of a full data record into 16 bytes, adding them to sum;
// false when a character is not a hex digit.
inline bool DecodeSixteen(const char* d, uint8_t* out, unsigned& sum) {
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    __m128i bad = zero;
    auto nibbles = [&](__m128i c) {
        const __m128i digit = _mm_sub_epi8(c, _mm_set1_epi8('0'));
        const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
        const __m128i letter =
            _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
        const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_or_si128(isDigit, isLetter), zero));
        const __m128i v =
            _mm_or_si128(_mm_and_si128(isDigit, digit),
                         _mm_and_si128(isLetter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
        // high digit first: byte pairs (h, l) become h << 4 | l in 16-bit lanes
        return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0xFF)), 4),
                            _mm_srli_epi16(v, 8));
    };
    const __m128i a = nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d)));
    const __m128i b = nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 16)));
    const __m128i bytes = _mm_packus_epi16(a, b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
    const __m128i sums = _mm_sad_epu8(bytes, zero);
    sum += unsigned(_mm_cvtsi128_si32(sums)) + unsigned(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    return _mm_movemask_epi8(bad) == 0;
#else
    int bad = 0;
    for (int k = 0; k < 16; ++k) {
        const int v = PairValue(d + 2 * k);
        bad |= v;
        out[k] = uint8_t(v);
        sum += unsigned(v);
    }
    return bad >= 0;
#endif
}

inline char* PutByte(char* o, unsigned v) {
    std::memcpy(o, PairTable[v & 0xFF].data(), 2);
    return o + 2;
}

// 16 bytes into their 32 upper-case digits, adding them to sum.
inline char* EncodeSixteen(const uint8_t* b, char* o, unsigned& sum) {
#ifdef __SSE2__
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), mask), lo = _mm_and_si128(x, mask);
    auto ascii = [](__m128i n) {
        const __m128i letter =
            _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8('A' - '0' - 10));
        return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), letter);
    };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), ascii(_mm_unpacklo_epi8(hi, lo)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), ascii(_mm_unpackhi_epi8(hi, lo)));
    const __m128i sums = _mm_sad_epu8(x, _mm_setzero_si128());
    sum += unsigned(_mm_cvtsi128_si32(sums)) + unsigned(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    return o + 32;
#else
    for (int k = 0; k < 16; ++k) {
        std::memcpy(o + 2 * k, PairTable[b[k]].data(), 2);
        sum += b[k];
    }
    return o + 32;
#endif
}

inline bool IsLineEnd(char c) {
    return c == '\r' || c == '\n' || c == '\0';
}

inline bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

int32_t BlockCount(const uint8_t* block) {
    if (!block) return 0;
    return int32_t(uint32_t(block[0]) | uint32_t(block[1]) << 8 | uint32_t(block[2]) << 16 |
                   uint32_t(block[3]) << 24);
}

// A line cut to what a message box can show.
QString LineText(const char* s, size_t n) {
    constexpr size_t Shown = 1024;
    static_assert(Shown < HexLineKept, "a cut line must still show as the whole one");
    if (n <= Shown) return PrintableText(QByteArrayView(s, qsizetype(n)));
    return PrintableText(QByteArrayView(s, qsizetype(Shown))) + QStringLiteral("...");
}

[[noreturn]] void FailLine(const QString& message, const char* s, size_t n) {
    throw Exception(message + QStringLiteral("\r\n") + LineText(s, n));
}

// StrToInt('$' + Copy(Line, Pos, Width)) for Pos counted from 1: a field cut
// off by the end of the line is shorter, an empty field fails.
bool Field(const char* s, size_t n, size_t pos, size_t width, unsigned& v) {
    const size_t from = pos - 1;
    if (from >= n) return false;
    const size_t len = std::min(width, n - from);
    v = 0;
    for (size_t i = 0; i < len; ++i) {
        const int d = Digit(s[from + i]);
        if (d < 0) return false;
        v = v << 4 | unsigned(d);
    }
    return true;
}

// Throws the conversion error of the field, as StrToInt words it.
[[noreturn]] void FailField(const char* s, size_t n, size_t pos, size_t width) {
    const size_t from = std::min(pos - 1, n);
    const size_t len = std::min(width, n - from);
    StrToInt(QStringLiteral("$") + PrintableText(QByteArrayView(s + from, qsizetype(len))));
    throw EConvertError(QStringLiteral("'$' is not a valid integer value")); // not reached
}

unsigned FieldOrFail(const char* s, size_t n, size_t pos, size_t width) {
    unsigned v = 0;
    if (!Field(s, n, pos, width, v)) FailField(s, n, pos, width);
    return v;
}

bool TextIs01(const char* s, size_t n) {
    return n >= 9 && s[7] == '0' && s[8] == '1';
}

// As values: "e7" is the checksum E7.
bool ChecksumMatches(const char* s, size_t n, unsigned count, unsigned computed) {
    const size_t at = 9 + 2 * size_t(count);
    return n >= at + 2 && PairValue(s + at) == int(computed);
}

const QString& AddressMessage() {
    static const QString m = QString::fromUtf8("Невозможна конвертация адресной части HEX строки:");
    return m;
}
const QString& DataMessage() {
    static const QString m = QString::fromUtf8("Невозможна конвертация данных HEX строки:");
    return m;
}
const QString& ChecksumMessage() {
    static const QString m = QString::fromUtf8("Несовпадение контрольной суммы в HEX строке:");
    return m;
}

// One record line, decoded as HexToBytes does; base is the byte address of
// offset 0 of the following data records, and segment says a type 02 record
// set it (their addresses wrap within the 64 KiB segment). Blanks before the
// ":" are no part of the record.
int DecodeLine(const char* s, size_t n, uint16_t& address, uint32_t& base, bool& segment,
               uint8_t* bytes) {
    address = 0;
    while (n > 0 && IsBlank(s[0])) {
        ++s;
        --n;
    }
    if (n == 0 || s[0] != ':') return 0;
    if (TextIs01(s, n)) return 0; // the end record; later lines are still read
    unsigned count = 0, addr = 0;
    if (!Field(s, n, 2, 2, count) || !Field(s, n, 4, 4, addr)) FailLine(AddressMessage(), s, n);
    address = uint16_t(addr);
    unsigned sum = 0;
    for (unsigned k = 0; k < count; ++k) {
        unsigned b = 0;
        if (!Field(s, n, 10 + 2 * size_t(k), 2, b)) FailLine(DataMessage(), s, n);
        bytes[k] = uint8_t(b);
        sum += b;
    }
    // Left to right, as the sum is written: the first field that is no
    // number fails with the conversion error.
    const unsigned hi = FieldOrFail(s, n, 4, 2);
    const unsigned lo = FieldOrFail(s, n, 6, 2);
    const unsigned type = FieldOrFail(s, n, 8, 2);
    const unsigned computed = (0u - (hi + sum + count + lo + type)) & 0xFF;
    if (!ChecksumMatches(s, n, count, computed))
        throw Exception(ChecksumMessage() + QStringLiteral("\r\n") + LineText(s, n) +
                        QStringLiteral("\r\nCRC=") +
                        QString::fromLatin1(PairTable[computed].data(), 2));
    switch (type) {
    case 0x00:
        return int(count);
    case 0x02:
    case 0x04: {
        if (count != 2)
            FailLine(QStringLiteral("Invalid extended address record in HEX line:"), s, n);
        const uint32_t v = uint32_t(bytes[0]) << 8 | bytes[1];
        base = type == 0x04 ? v << 16 : v << 4;
        segment = type == 0x02;
        return 0;
    }
    case 0x01: // only a cut-off "1" gets here, and it failed the checksum above
    case 0x03: // start addresses are no data
    case 0x05:
        return 0;
    default:
        FailLine(QStringLiteral("Unsupported record type in HEX line:"), s, n);
    }
}

const char* FindLineEnd(const char* p, const char* end) {
    while (p < end && !IsLineEnd(*p))
        ++p;
    return p;
}

// Calls onData(address, bytes, count, lineStart, lineEnd) for every data
// record of a piece of text, in file order; a record that runs past the end
// of its segment comes in two calls, the rest from the segment's start.
// Type 00 records with a good checksum take the fast path, everything else
// goes through DecodeLine. Unless final, it stops before a line whose end is
// not in the piece and returns how much it consumed; st carries the base,
// the stop at a NUL and the count of lines that are no record.
// A record after a type 02 record that runs past its segment's end: the rest
// goes on at the segment's start.
template <class OnData>
[[gnu::noinline]] void PutWrapped(OnData& onData, uint32_t base, unsigned address,
                                  const uint8_t* bytes, int n, const char* line,
                                  const char* lineEnd) {
    const int first = int(0x10000 - address);
    onData(uint64_t(base) + address, bytes, first, line, lineEnd);
    onData(uint64_t(base), bytes + first, n - first, line, lineEnd);
}

template <class OnData>
size_t ForEachRecord(const char* text, size_t size, bool final, THexStream& st, OnData&& onData) {
    const char* p = text;
    const char* const end = text + size;
    if (st.Stopped) return size;
    if (!st.Started) {
        // an editor's byte-order mark before the first record
        static constexpr char Bom[] = "\xEF\xBB\xBF";
        const size_t have = std::min<size_t>(size, 3);
        if (std::memcmp(p, Bom, have) == 0 && have < 3 && !final) return 0;
        st.Started = true;
        if (have == 3 && std::memcmp(p, Bom, 3) == 0) p += 3;
    }
    uint32_t base = st.Base; // locals: stores through onData may alias st
    bool segment = st.Segment;
    uint8_t bytes[256];
    while (p < end) {
        const char c = *p;
        if (c == '\r' || c == '\n' || IsBlank(c)) {
            ++p;
            continue;
        }
        if (c == '\0') {
            st.Stopped = true;
            return size;
        }
        const size_t left = size_t(end - p);
        if (c == ':' && left >= 11) {
            const int count = PairValue(p + 1), hi = PairValue(p + 3), lo = PairValue(p + 5);
            // type 00 only; anything else, the end record included, goes the long way
            if ((count | hi | lo) >= 0 && PairValue(p + 7) == 0 && left >= 11 + 2 * size_t(count)) {
                unsigned sum = unsigned(count + hi + lo);
                int bad = 0;
                const char* d = p + 9;
                if (count == 16) {
                    if (!DecodeSixteen(d, bytes, sum)) bad = -1;
                } else {
                    for (int k = 0; k < count; ++k) {
                        const int v = PairValue(d + 2 * k);
                        bad |= v;
                        bytes[k] = uint8_t(v);
                        sum += unsigned(v);
                    }
                }
                d += 2 * count;
                // the digits as written: a lower-case checksum takes the long way
                const unsigned computed = (0u - sum) & 0xFF;
                if (bad >= 0 && d[0] == Digits[computed >> 4] && d[1] == Digits[computed & 15]) {
                    const char* lineEnd = FindLineEnd(d + 2, end);
                    if (lineEnd == end && !final) break; // its end is in the next piece
                    const unsigned a16 = unsigned(hi << 8 | lo);
                    if (segment && a16 + unsigned(count) > 0x10000)
                        PutWrapped(onData, base, a16, bytes, count, p, lineEnd);
                    else if (count > 0)
                        onData(uint64_t(base) + a16, bytes, count, p, lineEnd);
                    p = lineEnd;
                    continue;
                }
            }
        }
        const char* lineEnd = FindLineEnd(p, end);
        if (lineEnd == end && !final) break;
        if (c != ':') {
            ++st.NotRecords;
        } else {
            uint16_t address = 0;
            const int n = DecodeLine(p, size_t(lineEnd - p), address, base, segment, bytes);
            if (segment && address + unsigned(n) > 0x10000)
                PutWrapped(onData, base, address, bytes, n, p, lineEnd);
            else if (n > 0)
                onData(uint64_t(base) + address, bytes, n, p, lineEnd);
        }
        p = lineEnd;
    }
    st.Base = base;
    st.Segment = segment;
    return size_t(p - text);
}

} // namespace

QByteArray ByteToHex(unsigned value) {
    return QByteArray(PairTable[value & 0xFF].data(), 2);
}

QByteArray WordToHex(uint16_t upper) {
    QByteArray r(17, Qt::Uninitialized);
    char* o = r.data();
    std::memcpy(o, ":02000004", 9);
    o = PutByte(o + 9, upper >> 8);
    o = PutByte(o, upper & 0xFF);
    o = PutByte(o, 0u - (6u + (upper >> 8) + (upper & 0xFF)));
    o[0] = '\r';
    o[1] = '\n';
    return r;
}

QByteArray BufferToHex(uint16_t count, uint16_t address, int index, const uint8_t* block) {
    if (count == 0) return QByteArrayLiteral(":00000001FF\r");
    QByteArray r(12 + 2 * qsizetype(count), Qt::Uninitialized);
    char* o = r.data();
    *o++ = ':';
    unsigned sum = count + (address >> 8) + (address & 0xFF);
    o = PutByte(o, count);
    o = PutByte(o, address >> 8);
    o = PutByte(o, address & 0xFF);
    *o++ = '0';
    *o++ = '0';
    const uint8_t* b = block + 4 + index;
    for (unsigned k = 0; k < count; ++k) {
        o = PutByte(o, b[k]);
        sum += b[k];
    }
    o = PutByte(o, 0u - sum);
    *o = '\r';
    return r;
}

int HexToBytes(QByteArrayView line, uint16_t& address, uint32_t& base, uint8_t* bytes) {
    bool segment = false;
    return DecodeLine(line.data(), size_t(line.size()), address, base, segment, bytes);
}

int HexToBytes(QByteArrayView line, uint16_t& address, uint16_t& upper, uint8_t* bytes) {
    uint32_t base = uint32_t(upper) << 16;
    bool segment = false;
    const int n = DecodeLine(line.data(), size_t(line.size()), address, base, segment, bytes);
    if (base & 0xFFFF)
        FailLine(QStringLiteral("Extended segment address not on a 64 KiB boundary in HEX line:"),
                 line.data(), size_t(line.size()));
    upper = uint16_t(base >> 16);
    return n;
}

uint16_t HexToBuffer(QByteArrayView line, int base, uint8_t* block) {
    const char* s = line.data();
    size_t n = size_t(line.size());
    while (n > 0 && IsBlank(s[0])) { // as HexToBytes reads the line
        ++s;
        --n;
    }
    if (n == 0 || s[0] != ':') return 0;
    if (TextIs01(s, n)) return 0;
    const unsigned count = FieldOrFail(s, n, 2, 2);
    const unsigned address = FieldOrFail(s, n, 4, 4);
    unsigned sum = 0;
    for (unsigned k = 0; k < count; ++k)
        sum += FieldOrFail(s, n, 10 + 2 * size_t(k), 2);
    // The type is not in this sum, so only a type 00 record can match.
    const unsigned hi = FieldOrFail(s, n, 4, 2);
    const unsigned lo = FieldOrFail(s, n, 6, 2);
    const unsigned computed = (0u - (hi + sum + count + lo)) & 0xFF;
    if (!ChecksumMatches(s, n, count, computed)) return 0;
    const int64_t blockCount = BlockCount(block);
    for (unsigned k = 0; k < count; ++k) {
        const int64_t at = int64_t(base) + address + k;
        if (at >= 0 && at < blockCount) {
            unsigned b = 0;
            Field(s, n, 10 + 2 * size_t(k), 2, b);
            block[4 + at] = uint8_t(b);
        }
    }
    return uint16_t(count);
}

size_t ScanHexChunk(const char* text, size_t size, bool final, THexStream& st, THexSpan& span) {
    const size_t used = ForEachRecord(
        text, size, final, st,
        [&](uint64_t a, const uint8_t*, int n, const char* line, const char* lineEnd) {
            const uint64_t last = a + uint64_t(n) - 1;
            if (last > 0xFFFFFFFFu)
                FailLine(QStringLiteral("Address beyond FFFFFFFF in HEX line:"), line,
                         size_t(lineEnd - line));
            if (!span.HasData) span.Min = UINT64_MAX;
            span.Min = std::min(span.Min, a);
            span.Max = std::max(span.Max, last);
            span.HasData = true;
        });
    span.NotRecords = st.NotRecords;
    return used;
}

size_t StoreHexChunk(const char* text, size_t size, bool final, THexStream& st,
                     const THexSpan& span, uint8_t* data) {
    const uint64_t count = span.Size();
    return ForEachRecord(text, size, final, st,
                         [&](uint64_t a, const uint8_t* bytes, int n, const char*, const char*) {
                             // the file may have changed since the scan: stay inside the span
                             if (a < span.Min || a - span.Min + uint64_t(n) > count) return;
                             std::memcpy(data + (a - span.Min), bytes, size_t(n));
                         });
}

void ForEachHexPiece(std::vector<char>& buf, const THexRead& read, const THexUse& use) {
    if (buf.empty()) buf.resize(HexLineKept);
    uint64_t at = 0;
    size_t kept = 0;
    for (;;) {
        if (kept == buf.size()) { // one line fills the buffer
            if (buf.size() < HexLineKept) {
                buf.resize(std::min(buf.size() * 2, HexLineKept));
            } else {
                use(buf.data(), kept, true);
                kept = 0;
                for (;;) { // to the line's end, where the next piece starts
                    const size_t got = read(buf.data(), buf.size(), at);
                    const char* const e = std::find_if(buf.data(), buf.data() + got,
                                                       [](char c) { return IsLineEnd(c); });
                    at += uint64_t(e - buf.data());
                    if (got == 0 || e != buf.data() + got) break;
                }
            }
        }
        const size_t got = read(buf.data() + kept, buf.size() - kept, at);
        at += got;
        const size_t have = kept + got;
        const size_t used = use(buf.data(), have, got == 0);
        if (got == 0) return;
        kept = have - used;
        std::memmove(buf.data(), buf.data() + used, kept);
    }
}

THexSpan ScanHexText(const char* text, size_t size) {
    THexSpan span;
    THexStream st;
    ScanHexChunk(text, size, true, st, span);
    return span;
}

void StoreHexText(const char* text, size_t size, const THexSpan& span, uint8_t* data) {
    THexStream st;
    StoreHexChunk(text, size, true, st, span, data);
}

void WriteHexText(const uint8_t* data, int count, uint32_t begAddr,
                  const std::function<void(const char* text, size_t size)>& put) {
    if (count < 0) count = 0;
    if (count > 0 && uint64_t(begAddr) + uint64_t(count) - 1 > 0xFFFFFFFFu)
        throw Exception(QStringLiteral(
            "The image runs past address FFFFFFFF and cannot be written as Intel HEX"));

    // A step writes at most 17 + 45 characters (an 04 record and a full data
    // record with their line ends), the last one 11 more for the end record.
    constexpr size_t BufferSize = 1 << 20, Room = 17 + 45 + 11;
    const auto buffer = std::make_unique_for_overwrite<char[]>(BufferSize);
    char* const first = buffer.get();
    char* const last = first + BufferSize - Room;
    char* o = first;
    uint32_t prevUpper = 0;
    uint64_t done = 0;
    while (done < uint64_t(count)) {
        if (o > last) {
            put(first, size_t(o - first));
            o = first;
        }
        const uint64_t full = uint64_t(begAddr) + done;
        const uint32_t upper = uint32_t(full >> 16);
        if (upper != prevUpper) {
            prevUpper = upper;
            std::memcpy(o, ":02000004", 9);
            o = PutByte(o + 9, upper >> 8);
            o = PutByte(o, upper);
            o = PutByte(o, 0u - (6u + (upper >> 8) + (upper & 0xFF)));
            *o++ = '\r';
            *o++ = '\n';
        }
        const unsigned n = unsigned(
            std::min<uint64_t>({16, (uint64_t(upper) + 1) * 65536 - full, uint64_t(count) - done}));
        const unsigned a16 = unsigned(full & 0xFFFF);
        *o++ = ':';
        o = PutByte(o, n);
        o = PutByte(o, a16 >> 8);
        o = PutByte(o, a16);
        *o++ = '0';
        *o++ = '0';
        unsigned sum = n + (a16 >> 8) + (a16 & 0xFF);
        const uint8_t* b = data + done;
        if (n == 16) {
            o = EncodeSixteen(b, o, sum);
        } else {
            for (unsigned k = 0; k < n; ++k) {
                o = PutByte(o, b[k]);
                sum += b[k];
            }
        }
        o = PutByte(o, 0u - sum);
        *o++ = '\r';
        *o++ = '\n';
        done += n;
    }
    std::memcpy(o, ":00000001FF", 11);
    o += 11;
    put(first, size_t(o - first));
}

QByteArray ImageToHexText(const uint8_t* data, int count, uint32_t begAddr) {
    QByteArray out;
    const qsizetype n = count > 0 ? count : 0;
    out.reserve(n * 2 + (n / 16 + 2) * 13 + (n / 65536 + 2) * 17);
    WriteHexText(data, count, begAddr,
                 [&](const char* text, size_t size) { out.append(text, qsizetype(size)); });
    return out;
}

void THexTextCheck::EndLine() {
    const size_t n = n_;
    n_ = 0;
    trailing_ = false;
    if (n == 0 || failed_) return;
    // Only hex digits after the ":" got here.
    if (n < 11 || n % 2 == 0) {
        failed_ = true;
        return;
    }
    const unsigned count = unsigned(PairValue(line_ + 1));
    const unsigned type = unsigned(PairValue(line_ + 7));
    unsigned sum = 0;
    for (size_t i = 1; i + 1 < n; i += 2)
        sum += unsigned(PairValue(line_ + i));
    if (n != 11 + 2 * size_t(count) || (sum & 0xFF) != 0 || type > 5 ||
        ((type == 2 || type == 4) && count != 2)) {
        failed_ = true;
        return;
    }
    ++records_;
}

void THexTextCheck::Feed(const char* text, size_t size) {
    static constexpr char Bom[] = "\xEF\xBB\xBF";
    for (size_t i = 0; i < size && !Decided(); ++i) {
        const char c = text[i];
        if (!started_) {
            if (c == Bom[bom_]) {
                started_ = ++bom_ == 3;
                continue;
            }
            started_ = true;
            if (bom_ > 0) { // a mark cut short is text that is no record
                failed_ = true;
                return;
            }
        }
        if (c == '\r' || c == '\n') {
            EndLine();
        } else if (c == '\0') {
            EndLine();
            ended_ = true;
        } else if (IsBlank(c)) {
            trailing_ = n_ > 0;
        } else if (trailing_ || n_ == MaxRecordChars || (n_ == 0 ? c != ':' : Digit(c) < 0)) {
            failed_ = true;
        } else {
            line_[n_++] = c;
        }
    }
}

bool THexTextCheck::Finish() {
    if (!started_ && bom_ > 0) failed_ = true;
    EndLine();
    return !failed_ && records_ > 0;
}
