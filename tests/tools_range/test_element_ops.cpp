// The element loops against the operations' definition, element by element.
#include "tools/ElementOps.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

// The table of the operations, written out plainly. Returns false where a
// word product leaves signed 32-bit arithmetic.
bool Reference(TElementOp op, bool word, uint32_t v, uint32_t c, uint32_t& out) {
    const uint32_t mod = word ? 65536 : 256;
    if (!word) c &= 0xFF;
    switch (op) {
    case eoFill:
        out = c;
        return true;
    case eoAnd:
        out = v & c;
        return true;
    case eoOr:
        out = v | c;
        return true;
    case eoXor:
        out = v ^ c;
        return true;
    case eoSub:
        out = (v + mod - c) % mod;
        return true;
    case eoAdd:
        out = (v + c) % mod;
        return true;
    case eoMul:
        if (word && int64_t(v) * c >= 2147483648LL) return false;
        out = (v * c) % mod;
        return true;
    case eoDiv:
        out = c == 0 ? v : v / c;
        return true;
    }
    return false;
}

// Applies the reference to a copy; returns the bytes done (as the loop should).
size_t ReferenceRun(std::vector<uint8_t>& d, bool word, TElementOp op, uint16_t c) {
    const size_t es = word ? 2 : 1;
    for (size_t i = 0; i + es <= d.size(); i += es) {
        const uint32_t v = word ? uint32_t(d[i] << 8 | d[i + 1]) : d[i];
        uint32_t r = 0;
        if (!Reference(op, word, v, c, r)) return i;
        if (word) {
            d[i] = uint8_t(r >> 8);
            d[i + 1] = uint8_t(r);
        } else {
            d[i] = uint8_t(r);
        }
    }
    return d.size();
}

const char* Name(TElementOp op) {
    static const char* n[] = {"Fill", "And", "Or", "Xor", "Sub", "Add", "Mul", "Div"};
    return n[op];
}

} // namespace

TEST(ElementOps, LoopsEqualTheDefinition) {
    std::mt19937 rng(99);
    const uint16_t constants[] = {0,      1,      2,      3,      0x10,   0x7F,   0xFF,  0x100,
                                  0x1234, 0x7FFF, 0x8000, 0x8001, 0xC000, 0xFFFE, 0xFFFF};
    std::vector<uint8_t> base(4097);
    for (auto& b : base)
        b = uint8_t(rng());
    // The corners of the word range, so overflow and wrap are met.
    base[0] = 0x00, base[1] = 0x00, base[2] = 0xFF, base[3] = 0xFF, base[4] = 0x00, base[5] = 0x01;
    for (int op = eoFill; op <= eoDiv; ++op)
        for (bool word : {false, true})
            for (uint16_t c : constants) {
                SCOPED_TRACE(testing::Message()
                             << Name(TElementOp(op)) << " word " << word << " c " << c);
                std::vector<uint8_t> got = base;
                const size_t n = word ? base.size() - 1 : base.size();
                std::vector<uint8_t> want(base.begin(), base.begin() + long(n));
                const size_t wantDone = ReferenceRun(want, word, TElementOp(op), c);
                want.insert(want.end(), base.begin() + long(n), base.end()); // never touched
                const size_t done = ApplyElementOp(got.data(), n, word, TElementOp(op), c);
                EXPECT_EQ(done, wantDone);
                ASSERT_EQ(got, want);

                // The per-element form agrees too.
                const uint16_t v = word ? uint16_t(base[8] << 8 | base[9]) : base[8];
                uint16_t one = 0;
                uint32_t ref = 0;
                const bool ok = Reference(TElementOp(op), word, v, c, ref);
                EXPECT_EQ(ElementResult(TElementOp(op), word, v, c, one), ok);
                if (ok) {
                    EXPECT_EQ(one, ref);
                }
            }
}

TEST(ElementOps, WordProductOverflowStopsAtItsElement) {
    // 0x0001, 0x0002, 0xFFFF, 0x0003: the third product reaches 2^31.
    std::vector<uint8_t> d{0x00, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0x00, 0x03};
    EXPECT_EQ(ApplyElementOp(d.data(), d.size(), true, eoMul, 0x8001), 4u);
    EXPECT_EQ(d, (std::vector<uint8_t>{0x80, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0x00, 0x03}));
    // The same constant below the limit goes through.
    std::vector<uint8_t> e{0x7F, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(ApplyElementOp(e.data(), e.size(), true, eoMul, 0x8000), 4u);
    EXPECT_EQ(e, (std::vector<uint8_t>{0x80, 0x00, 0x00, 0x00}));
}

// Every word value in ascending order: the loop must stop exactly at the
// first value whose product reaches 2^31, for constants across the range.
TEST(ElementOps, WordProductOverflowBoundary) {
    std::vector<uint8_t> ascending(2 * 65536);
    for (size_t v = 0; v < 65536; ++v) {
        ascending[2 * v] = uint8_t(v >> 8);
        ascending[2 * v + 1] = uint8_t(v);
    }
    for (uint16_t c : {0x8000, 0x8001, 0x8002, 0x8003, 0x9999, 0xAAAB, 0xC000, 0xFFFE, 0xFFFF}) {
        SCOPED_TRACE(c);
        std::vector<uint8_t> got = ascending, want = ascending;
        const size_t wantDone = ReferenceRun(want, true, eoMul, c);
        EXPECT_EQ(ApplyElementOp(got.data(), got.size(), true, eoMul, c), wantDone);
        ASSERT_EQ(got, want);
    }
}
