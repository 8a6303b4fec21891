/*
 * Computes CRCs 1 to 32 bits wide by table lookup, sixteen bytes per step where the input allows.
 * SetCRC() takes a model and fetches its tables from a cache shared by all instances, Start()
 * loads the initial value, the Add methods advance the register, and Finish() reads the result
 * without changing it. Call Start() before the first byte, since SetCRC() loads the model's Reg
 * and not its Init. The register is kept bit-reversed in the low bits when RefIn is set and pushed
 * up against bit 31 otherwise; CRC() and SetCRC() convert to and from the plain form.
 */
#include "tools/CRC.h"

#include "common/Exceptions.h"

#include <cstring>
#include <mutex>
#include <vector>

const std::array<TCRCModel, 7>& CRCModels() {
    static const std::array<TCRCModel, 7> models{{
        {QStringLiteral("CRC-16 standart"), 16, 0x8005, 0x0000, false, false, 0x0000, 0},
        {QStringLiteral("LHA"), 16, 0x4003, 0xFFFF, false, false, 0x0000, 0},
        {QStringLiteral("CRC-16/CITT"), 16, 0x1021, 0xFFFF, false, false, 0x0000, 0},
        {QStringLiteral("XMODEM"), 16, 0x8408, 0x0000, true, true, 0x0000, 0},
        {QStringLiteral("ARC"), 16, 0x8005, 0x0000, true, true, 0x0000, 0},
        {QStringLiteral("CRC-32"), 32, 0x04C11DB7, 0xFFFFFFFF, true, true, 0xFFFFFFFF, 0},
        {QStringLiteral("CRC-32 reverse"), 32, 0xDB710641, 0xFFFFFFFF, true, true, 0xFFFFFFFF, 0},
    }};
    return models;
}

// t[k][b]: the register change of byte b followed by k zero bytes, so that
// sixteen bytes cost sixteen independent lookups.
struct TCRC::Tables {
    int width;
    uint32_t poly;
    bool refIn;
    uint32_t t[16][256];
};

namespace {

// Must stay equal to the first dimension of Tables::t and to the block size in TCRC::Update().
constexpr int kSlices = 16;

// Shifting a 32-bit value by 32 is undefined, so full width is answered separately.
uint32_t MaskOf(int width) {
    return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1;
}

std::shared_ptr<const TCRC::Tables> BuildTables(int width, uint32_t poly, bool refIn) {
    auto tb = std::make_shared<TCRC::Tables>();
    tb->width = width;
    tb->poly = poly;
    tb->refIn = refIn;
    auto& t = tb->t;
    if (refIn) {
        const uint32_t rpoly = TCRC::Reflect(poly, width) & MaskOf(width);
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t r = b;
            for (int k = 0; k < 8; ++k)
                r = (r & 1) ? (r >> 1) ^ rpoly : r >> 1;
            t[0][b] = r;
        }
        // Each table takes the one before it through one more zero byte, the same step AddByte()
        // makes.
        for (int s = 1; s < kSlices; ++s)
            for (int b = 0; b < 256; ++b)
                t[s][b] = (t[s - 1][b] >> 8) ^ t[0][t[s - 1][b] & 0xFF];
    } else {
        const uint32_t apoly = poly << (32 - width);
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t r = b << 24;
            for (int k = 0; k < 8; ++k)
                r = (r & 0x80000000u) ? (r << 1) ^ apoly : r << 1;
            t[0][b] = r;
        }
        for (int s = 1; s < kSlices; ++s)
            for (int b = 0; b < 256; ++b)
                t[s][b] = (t[s - 1][b] << 8) ^ t[0][t[s - 1][b] >> 24];
    }
    return tb;
}

// A few models are in use at a time; each keeps its tables for the run.
std::shared_ptr<const TCRC::Tables> TablesFor(int width, uint32_t poly, bool refIn) {
    static std::mutex m;
    static std::vector<std::shared_ptr<const TCRC::Tables>> cache;
    const std::lock_guard lock(m);
    for (const auto& t : cache)
        if (t->width == width && t->poly == poly && t->refIn == refIn) return t;
    auto t = BuildTables(width, poly, refIn);
    // One set is 16 * 256 * 4 bytes = 16 KB, so the cache stops at 1 MB. Later models still work,
    // but their tables are rebuilt on each miss and live only as long as a holder keeps them.
    if (cache.size() < 64) cache.push_back(t);
    return t;
}

inline uint32_t LoadLE(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

} // namespace

TCRC::TCRC() {
    SetCRC(CRCModels()[0]);
}

// Reverses the low b bits and keeps those above: Reflect(0x101, 4) is 0x108. Swapping bits, pairs,
// nibbles and bytes reverses all 32, which leaves the wanted bits on top for the final shift.
uint32_t TCRC::Reflect(uint32_t v, int b) {
    if (b <= 0) return v;
    if (b > 32) b = 32;
    uint32_t r = v;
    r = ((r >> 1) & 0x55555555u) | ((r & 0x55555555u) << 1);
    r = ((r >> 2) & 0x33333333u) | ((r & 0x33333333u) << 2);
    r = ((r >> 4) & 0x0F0F0F0Fu) | ((r & 0x0F0F0F0Fu) << 4);
    r = __builtin_bswap32(r);
    r >>= 32 - b;
    return (v & ~MaskOf(b)) | r;
}

uint32_t TCRC::WidthMask() const {
    return MaskOf(model_.Width);
}

TCRCModel TCRC::CRC() const {
    TCRCModel m = model_;
    m.Reg = model_.RefIn ? Reflect(reg_, model_.Width) : reg_ >> (32 - model_.Width);
    return m;
}

void TCRC::SetCRC(const TCRCModel& model) {
    // Checked before anything is stored, so a refused model leaves the object as it was. The 32 -
    // Width shifts elsewhere depend on this range.
    if (model.Width < 1 || model.Width > 32) throw ERangeError();
    model_ = model;
    // Bits above Width never reach the result: every step masks them off.
    model_.Poly &= MaskOf(model.Width);
    if (!tables_ || tables_->width != model_.Width || tables_->poly != model_.Poly ||
        tables_->refIn != model_.RefIn)
        tables_ = TablesFor(model_.Width, model_.Poly, model_.RefIn);
    // Taking Reg lets a model returned by CRC() resume a calculation where it stood.
    const uint32_t reg = model.Reg & MaskOf(model.Width);
    reg_ = model_.RefIn ? Reflect(reg, model_.Width) : reg << (32 - model_.Width);
}

void TCRC::Start() {
    const uint32_t reg = model_.Init & WidthMask();
    reg_ = model_.RefIn ? Reflect(reg, model_.Width) : reg << (32 - model_.Width);
}

void TCRC::AddByte(uint8_t b) {
    const auto& t0 = tables_->t[0];
    if (model_.RefIn)
        reg_ = (reg_ >> 8) ^ t0[(reg_ ^ b) & 0xFF]; // a register of 8 bits or less shifts out whole
    else
        reg_ = (reg_ << 8) ^ t0[(reg_ >> 24) ^ b];
}

void TCRC::AddBlock(const uint8_t* p, int n) {
    if (n > 0) Update(p, size_t(n));
}

void TCRC::AddRepeated(uint8_t b, int64_t n) {
    if (n <= 0) return;
    uint8_t buf[4096];
    std::memset(buf, b, sizeof buf);
    while (n > 0) {
        const size_t k = size_t(std::min<int64_t>(n, int64_t(sizeof buf)));
        Update(buf, k);
        n -= int64_t(k);
    }
}

void TCRC::Update(const uint8_t* p, size_t n) {
    const auto& t = tables_->t;
    const bool ref = model_.RefIn;
    uint32_t r = reg_;
    // Sixteen bytes at a time. Both register forms meet the bytes in address
    // order when loaded little-endian: the left-aligned one byte-swapped.
    for (; n >= 16; n -= 16, p += 16) {
        // The register spans four bytes, so it is mixed into the first four only.
        const uint32_t a = LoadLE(p) ^ (ref ? r : __builtin_bswap32(r)), b = LoadLE(p + 4),
                       c = LoadLE(p + 8), d = LoadLE(p + 12);
        // The index is the number of bytes that follow in the block: the first byte has fifteen
        // after it and uses t[15], the last uses t[0].
        r = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
            t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
            t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
            t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
    }
    if (ref)
        for (; n; --n, ++p)
            r = (r >> 8) ^ t[0][(r ^ *p) & 0xFF];
    else
        for (; n; --n, ++p)
            r = (r << 8) ^ t[0][(r >> 24) ^ *p];
    reg_ = r;
}

// With RefIn and RefOut both set, the reversal in CRC() and the one here cancel out. Nothing is
// modified, so more data may follow.
uint32_t TCRC::Finish() const {
    const TCRCModel m = CRC();
    return m.RefOut ? m.XorOut ^ Reflect(m.Reg, m.Width) : m.XorOut ^ m.Reg;
}
