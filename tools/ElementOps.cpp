/*
 * Applies a fill, bitwise or arithmetic operation with a constant to image data, in place over a
 * run or as one computed value. ApplyElementOp sends bytes to ByteOp and big-endian words to
 * WordOp, and the returned byte count shows how far the run got. ElementResult does the same
 * arithmetic for one element and reports overflow as false, so a change to one path has to be made
 * in the other.
 */
#include "tools/ElementOps.h"

#include <cstring>

namespace {

inline uint16_t LoadWord(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

inline void StoreWord(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void ByteOp(uint8_t* d, size_t n, TElementOp op, uint8_t c) {
    switch (op) {
    case eoFill:
        std::memset(d, c, n);
        break;
    case eoAnd:
        for (size_t i = 0; i < n; ++i)
            d[i] &= c;
        break;
    case eoOr:
        for (size_t i = 0; i < n; ++i)
            d[i] |= c;
        break;
    case eoXor:
        for (size_t i = 0; i < n; ++i)
            d[i] ^= c;
        break;
    case eoSub:
        for (size_t i = 0; i < n; ++i)
            d[i] = uint8_t(d[i] - c);
        break;
    case eoAdd:
        for (size_t i = 0; i < n; ++i)
            d[i] = uint8_t(d[i] + c);
        break;
    case eoMul:
        // The product wraps to its low eight bits, with no overflow stop: 200 * 3 = 600 is stored
        // as 88.
        for (size_t i = 0; i < n; ++i)
            d[i] = uint8_t(d[i] * c);
        break;
    case eoDiv: {
        if (c == 0) break;
        // The 256 quotients are worked out once, so the loop over the run does a lookup instead of
        // a division.
        uint8_t q[256];
        for (int v = 0; v < 256; ++v)
            q[v] = uint8_t(v / c);
        for (size_t i = 0; i < n; ++i)
            d[i] = q[d[i]];
        break;
    }
    }
}

// Bitwise operations work byte by byte: the constant's high byte on the even
// bytes, its low byte on the odd ones.
template <class F> void WordBytes(uint8_t* d, size_t n, uint16_t c, F f) {
    const auto hi = uint8_t(c >> 8), lo = uint8_t(c);
    // n has to be even, or the last step would touch one byte past the run.
    for (size_t i = 0; i < n; i += 2) {
        d[i] = f(d[i], hi);
        d[i + 1] = f(d[i + 1], lo);
    }
}

template <class F> void WordValues(uint8_t* d, size_t n, F f) {
    for (size_t i = 0; i < n; i += 2)
        StoreWord(d + i, f(LoadWord(d + i)));
}

size_t WordOp(uint8_t* d, size_t n, TElementOp op, uint16_t c) {
    switch (op) {
    case eoFill:
        WordBytes(d, n, c, [](uint8_t, uint8_t k) { return k; });
        break;
    case eoAnd:
        WordBytes(d, n, c, [](uint8_t b, uint8_t k) { return uint8_t(b & k); });
        break;
    case eoOr:
        WordBytes(d, n, c, [](uint8_t b, uint8_t k) { return uint8_t(b | k); });
        break;
    case eoXor:
        WordBytes(d, n, c, [](uint8_t b, uint8_t k) { return uint8_t(b ^ k); });
        break;
    case eoSub:
        WordValues(d, n, [c](uint16_t v) { return uint16_t(v - c); });
        break;
    case eoAdd:
        WordValues(d, n, [c](uint16_t v) { return uint16_t(v + c); });
        break;
    case eoMul: {
        // The product is signed 32-bit: find the first element it overflows
        // at, do the ones before it, leave the rest.
        size_t end = n;
        // Up to 0x8000 even 0xFFFF * c stays below 2^31, so only larger constants need the scan.
        // For c = 0xFFFF vmax is 32768, and the first word of 0x8001 or more ends the run.
        if (c > 0x8000) {
            const uint32_t vmax = 0x7FFFFFFFu / c;
            for (size_t i = 0; i < n; i += 2)
                if (LoadWord(d + i) > vmax) {
                    end = i;
                    break;
                }
        }
        WordValues(d, end, [c](uint16_t v) { return uint16_t(uint32_t(v) * c); });
        return end;
    }
    case eoDiv: {
        if (c == 0) break;
        // v * m >> 32 is exactly v / c for 16-bit v and c.
        const uint64_t m = (uint64_t(1) << 32) / c + 1;
        WordValues(d, n, [m](uint16_t v) { return uint16_t((v * m) >> 32); });
        break;
    }
    }
    return n;
}

} // namespace

size_t ApplyElementOp(uint8_t* data, size_t count, bool word, TElementOp op, uint16_t c) {
    if (!data || count == 0) return 0;
    if (!word) {
        ByteOp(data, count, op, uint8_t(c));
        return count;
    }
    // An odd trailing byte is left out: a count of 5 works on 4 bytes.
    return WordOp(data, count & ~size_t(1), op, c);
}

bool ElementResult(TElementOp op, bool word, uint16_t v, uint16_t c, uint16_t& out) {
    if (!word) {
        v &= 0xFF;
        c &= 0xFF;
    }
    const uint32_t mask = word ? 0xFFFF : 0xFF;
    switch (op) {
    case eoFill:
        out = c;
        break;
    case eoAnd:
        out = v & c;
        break;
    case eoOr:
        out = v | c;
        break;
    case eoXor:
        out = v ^ c;
        break;
    case eoSub:
        out = uint16_t((uint32_t(v) - c) & mask);
        break;
    case eoAdd:
        out = uint16_t((uint32_t(v) + c) & mask);
        break;
    case eoMul: {
        const uint32_t p = uint32_t(v) * c;
        // The same limit as the scan in WordOp; out keeps its old value here.
        if (word && p >= 0x80000000u) return false;
        out = uint16_t(p & mask);
        break;
    }
    case eoDiv:
        // Dividing by zero keeps the element, as the bulk loops do.
        out = c == 0 ? v : uint16_t(v / c);
        break;
    }
    return true;
}
