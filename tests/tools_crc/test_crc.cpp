// The CRC engine against its check values and a plain bit-by-bit model.
#include "common/Exceptions.h"
#include "tools/CRC.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

// Doubling after the subtraction avoids a shift by 32, which is undefined for a 32-bit value.
// Width 8 gives (128 - 1) * 2 + 1 = 0xFF, and width 32 gives 0xFFFFFFFF.
uint32_t RefMask(int width) {
    return ((uint32_t(1) << (width - 1)) - 1) * 2 + 1;
}

// Mirrors the low b bits and keeps those above. For v = 6 and b = 3, bits 2 and 1 move to bits 0
// and 1, which gives 3.
uint32_t RefReflect(uint32_t v, int b) {
    uint32_t r = v & ~RefMask(b);
    for (int i = 0; i < b; ++i)
        if (v >> i & 1) r |= uint32_t(1) << (b - 1 - i);
    return r;
}

// One bit at a time, as the model is defined; below 8 bits the input bit
// meets the register's top bit.
uint32_t RefCRC(const TCRCModel& m, const uint8_t* p, size_t n) {
    const int w = m.Width;
    const uint32_t mask = RefMask(w), poly = m.Poly & mask;
    uint32_t reg = m.Init & mask;
    for (size_t k = 0; k < n; ++k) {
        // Reflecting the input byte lets the register shift left for both kinds of model.
        const uint32_t u = m.RefIn ? RefReflect(p[k], 8) : p[k];
        if (w >= 8) {
            // Lines the byte up with the top of the register, a shift by 8 for width 16.
            reg ^= u << (w - 8);
            for (int i = 0; i < 8; ++i)
                reg = ((reg >> (w - 1) & 1) ? (reg << 1) ^ poly : reg << 1) & mask;
        } else {
            // The byte does not fit in the register, so its bits enter singly, highest first. For
            // width 3 each is combined with register bit 2.
            for (int bit = 7; bit >= 0; --bit) {
                const uint32_t top = ((reg >> (w - 1)) ^ (u >> bit)) & 1;
                reg = (reg << 1) & mask;
                if (top) reg ^= poly;
            }
        }
    }
    // The register is reflected before XorOut is applied; XorOut itself is not reflected.
    return m.RefOut ? m.XorOut ^ RefReflect(reg, w) : m.XorOut ^ reg;
}

uint32_t EngineCRC(const TCRCModel& m, const std::vector<uint8_t>& d) {
    TCRC c;
    c.SetCRC(m);
    c.Start();
    c.AddBlock(d.data(), int(d.size()));
    return c.Finish();
}

// An unknown name throws, which GoogleTest reports as a failure of the calling test.
const TCRCModel& Model(const char* name) {
    for (const TCRCModel& m : CRCModels())
        if (m.Name == QLatin1String(name)) return m;
    throw std::runtime_error(name);
}

} // namespace

TEST(CRCEngine, CheckValuesOfTheSevenModels) {
    const std::vector<uint8_t> check{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const struct {
        const char* name;
        int width;
        uint32_t check, empty;
    } table[] = {
        {"CRC-16 standart", 16, 0xFEE8, 0x0000},
        {"LHA", 16, 0xC7ED, 0xFFFF},
        {"CRC-16/CITT", 16, 0x29B1, 0xFFFF},
        {"XMODEM", 16, 0x0C73, 0x0000},
        {"ARC", 16, 0xBB3D, 0x0000},
        {"CRC-32", 32, 0xCBF43926, 0x00000000},
        {"CRC-32 reverse", 32, 0xE07E661E, 0x00000000},
    };
    // Fatal, because the loop below uses the table's indexes on the model list.
    ASSERT_EQ(CRCModels().size(), std::size(table));
    for (size_t i = 0; i < std::size(table); ++i) {
        SCOPED_TRACE(table[i].name);
        const TCRCModel& m = CRCModels()[i];
        EXPECT_EQ(m.Name, table[i].name); // table order is the list order
        EXPECT_EQ(m.Width, table[i].width);
        EXPECT_EQ(m.Reg, 0u);
        EXPECT_EQ(EngineCRC(m, check), table[i].check);
        // Holding the plain model to the same constants is what lets the random test below use it
        // as the reference.
        EXPECT_EQ(RefCRC(m, check.data(), check.size()), table[i].check);
        // With no data, the result comes from Init, RefOut and XorOut alone.
        EXPECT_EQ(EngineCRC(m, {}), table[i].empty);
    }
    EXPECT_EQ(EngineCRC(Model("CRC-32"), {0x00}), 0xD202EF8Du);
    EXPECT_EQ(EngineCRC(Model("CRC-16/CITT"), {0x00}), 0xE1F0u);
}

TEST(CRCEngine, NewEngineHoldsTheFirstModel) {
    TCRC c;
    EXPECT_EQ(c.CRC().Name, "CRC-16 standart");
    EXPECT_EQ(c.WidthMask(), 0xFFFFu);
    c.SetCRC(Model("CRC-32"));
    EXPECT_EQ(c.WidthMask(), 0xFFFFFFFFu);
}

TEST(CRCEngine, Reflect) {
    EXPECT_EQ(TCRC::Reflect(0x01, 8), 0x80u);
    EXPECT_EQ(TCRC::Reflect(0x12340001, 16), 0x12348000u); // the bits above stay
    EXPECT_EQ(TCRC::Reflect(0x04C11DB7, 32), 0xEDB88320u);
    EXPECT_EQ(TCRC::Reflect(0x6, 3), 0x3u);
    std::mt19937 rng(7);
    // The fixed seed makes a failure repeat with the same values.
    for (int i = 0; i < 1000; ++i) {
        const uint32_t v = rng();
        const int b = 1 + int(rng() % 32);
        ASSERT_EQ(TCRC::Reflect(v, b), RefReflect(v, b)) << v << " " << b;
    }
}

// The slicing engine against the bit-by-bit model: the seven models and
// random ones of every width, random data of random lengths, fed in random
// pieces (blocks, single bytes, repeated bytes).
TEST(CRCEngine, SlicingEqualsBitByBit) {
    std::mt19937 rng(2024);
    std::vector<TCRCModel> models(CRCModels().begin(), CRCModels().end());
    for (int w = 1; w <= 32; ++w)
        for (int k = 0; k < 4; ++k) {
            // Four models per width make 32 * 4 = 128 random ones beside the listed seven. Values
            // are masked to the width, and the braces evaluate the rng calls left to right, so the
            // seed fixes every model.
            const uint32_t mask = RefMask(w);
            models.push_back({QStringLiteral("random"), w, uint32_t(rng()) & mask,
                              uint32_t(rng()) & mask, bool(k & 1), bool(k & 2) != bool(rng() & 1),
                              uint32_t(rng()) & mask, 0});
        }
    std::vector<uint8_t> data(5000);
    for (const TCRCModel& m : models) {
        SCOPED_TRACE(testing::Message()
                     << "width " << m.Width << " poly " << m.Poly << " refin " << m.RefIn);
        for (int trial = 0; trial < 6; ++trial) {
            // Trial 0 is the empty message; the others have 0 to 4999 bytes.
            const size_t n = trial == 0 ? 0 : rng() % data.size();
            for (size_t i = 0; i < n; ++i)
                data[i] = uint8_t(rng());
            if (trial == 5) std::fill(data.begin(), data.begin() + long(n), uint8_t(0xFF));
            TCRC c;
            c.SetCRC(m);
            c.Start();
            size_t at = 0;
            while (at < n) {
                // A piece has at most 99 bytes and may have none, so empty calls in mid-stream are
                // tried too.
                const size_t piece = std::min(n - at, size_t(rng() % 100));
                switch (rng() % 3) {
                case 0:
                    c.AddBlock(data.data() + at, int(piece));
                    break;
                case 1:
                    for (size_t i = 0; i < piece; ++i)
                        c.AddByte(data[at + i]);
                    break;
                default: // a run of one value, as the default bytes past an image are fed
                    // Writes the run into data as well, because RefCRC reads the whole message
                    // from there afterwards.
                    std::fill(data.begin() + long(at), data.begin() + long(at + piece), data[at]);
                    c.AddRepeated(data[at], int64_t(piece));
                    break;
                }
                at += piece;
            }
            ASSERT_EQ(c.Finish(), RefCRC(m, data.data(), n)) << "length " << n;
        }
    }
}

TEST(CRCEngine, RegisterIsReadWrittenAndKeptByFinish) {
    const std::vector<uint8_t> d{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    for (const TCRCModel& m : CRCModels()) {
        SCOPED_TRACE(m.Name.toStdString());
        TCRC a;
        a.SetCRC(m);
        a.Start();
        // Start loads Init into the register, which the record returned by CRC() shows.
        EXPECT_EQ(a.CRC().Reg, m.Init);
        a.AddBlock(d.data(), 4);
        const uint32_t mid = a.Finish();
        EXPECT_EQ(a.Finish(), mid); // Finish leaves the register
        // A second engine continues from the copied record, register included.
        TCRC b;
        // No Start here: it would put Init back and lose the first four bytes.
        b.SetCRC(a.CRC());
        b.AddBlock(d.data() + 4, 5);
        EXPECT_EQ(b.Finish(), RefCRC(m, d.data(), d.size()));
        // Lengths of zero and below must leave the register alone.
        b.AddBlock(d.data(), 0);
        b.AddBlock(d.data(), -3);
        EXPECT_EQ(b.Finish(), RefCRC(m, d.data(), d.size()));
    }
}

TEST(CRCEngine, WidthOutsideOneToThirtyTwoIsARangeError) {
    TCRC c;
    // A copy, since the list's own models are const.
    TCRCModel m = Model("ARC");
    for (int w : {0, -1, 33}) {
        m.Width = w;
        EXPECT_THROW(c.SetCRC(m), ERangeError) << w;
    }
    // The rejected record is named ARC, so a SetCRC that stored it before checking the width would
    // show here.
    EXPECT_EQ(c.CRC().Name, "CRC-16 standart"); // unchanged
}
