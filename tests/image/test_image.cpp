// The memory image of THexGrid: block layout, resize and fill rule, counts,
// byte access, cell indexes and row counts.
#include "common/Exceptions.h"
#include "common/ui/FormScale.h"
#include "image/ui/HexGrid.h"

#include <QFontDatabase>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Skips the four count bytes and copies the payload that BlockCount reports. A null block gives an
// empty vector, so callers that must tell null from a zero count have to check the pointer
// themselves.
Bytes BlockBytes(const uint8_t* block) {
    if (!block) return {};
    return Bytes(block + 4, block + 4 + BlockCount(block));
}

// Reads through GetByte instead of the raw block, so comparisons made with it also cover the
// grid's own accessor.
Bytes GridBytes(const THexGrid& g) {
    Bytes b;
    for (int i = 0; i < g.DataCount(); ++i)
        b.push_back(g.GetByte(i));
    return b;
}

// A block holding exactly the given bytes, built the way file readers do.
TImageBlock MakeBlock(const Bytes& bytes) {
    TImageBlock b = NewBlock(int32_t(bytes.size()));
    // NewBlock has already written the count into bytes 0 to 3, so the payload must start at
    // offset 4 or it would overwrite that count.
    std::copy(bytes.begin(), bytes.end(), b + 4);
    return b;
}

// Catches E alone; another exception type escapes and fails the test. If fn returns normally, the
// marker text comes back and cannot match an expected message.
template <class E> QString MessageOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.Message();
    }
    return QStringLiteral("<no exception>");
}

// Frees the block at scope exit, which also covers the early return of a failed ASSERT. The
// pointer may be null by then, as after a resize to zero.
struct BlockOwner {
    TImageBlock b = nullptr;
    ~BlockOwner() { FreeBlock(b); }
};

} // namespace

// ---- ResizeData -----------------------------------------------------------

struct ResizeCase {
    const char* name;
    Bytes before; // empty: no block
    int newCount;
    // The high byte goes to even indexes and the low byte to odd ones, so 0xABCD fills a new block
    // with AB CD AB CD.
    uint16_t fill;
    Bytes after; // empty: no block
};

class ResizeDataTest : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ResizeDataTest, SizesAndFillsByAbsoluteParity) {
    const ResizeCase& c = GetParam();
    BlockOwner o;
    if (!c.before.empty()) o.b = MakeBlock(c.before);
    // The call changes o.b itself: it may go from null to a block or from a block to null, so the
    // checks below read the pointer again.
    ResizeData(o.b, c.newCount, c.fill);
    if (c.after.empty()) {
        EXPECT_EQ(o.b, nullptr);
    } else {
        // Must be an ASSERT, since BlockCount on the next line reads through the pointer.
        ASSERT_NE(o.b, nullptr);
        EXPECT_EQ(BlockCount(o.b), int(c.after.size()));
        EXPECT_EQ(BlockBytes(o.b), c.after);
    }
}

// Parity counts from the start of the block, not from the first added byte. Growing 3 bytes to 6
// with 0x1234 fills indexes 3, 4 and 5 with 34, 12, 34; growing 2 to 5 with 0x00FF fills indexes
// 2, 3 and 4 with 00, FF, 00.
INSTANTIATE_TEST_SUITE_P(
    Image, ResizeDataTest,
    ::testing::Values(ResizeCase{"FromNothing", {}, 4, 0xABCD, {0xAB, 0xCD, 0xAB, 0xCD}},
                      ResizeCase{"OddStartTakesLowByteFirst",
                                 {0xFF, 0xFF, 0xFF},
                                 6,
                                 0x1234,
                                 {0xFF, 0xFF, 0xFF, 0x34, 0x12, 0x34}},
                      ResizeCase{
                          "EvenStart", {0x01, 0x02}, 5, 0x00FF, {0x01, 0x02, 0x00, 0xFF, 0x00}},
                      ResizeCase{"SameHighAndLow", {0x01}, 4, 0xFFFF, {0x01, 0xFF, 0xFF, 0xFF}},
                      ResizeCase{"ShrinkCutsTailWithoutFill", {1, 2, 3, 4, 5}, 2, 0x0000, {1, 2}},
                      ResizeCase{"SameCountNeverRefills", {1, 2, 3}, 3, 0x5555, {1, 2, 3}},
                      ResizeCase{"ZeroReleasesBlock", {1, 2, 3}, 0, 0xFFFF, {}},
                      ResizeCase{"ZeroWithoutBlockIsNothing", {}, 0, 0xFFFF, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResizeDataLimits, RefusalsLeaveTheBlockAsItWas) {
    // The lowest int is written as -2147483647 - 1 because 2147483648 does not fit an int literal,
    // so negating it would not give an int constant.
    struct Case {
        int newCount;
        const char* message;
    } cases[] = {{-1, "Too Many Deleted"},
                 {-2147483647 - 1, "Too Many Deleted"},
                 {134217726, "Grid Too Large"},
                 {2147483647, "Grid Too Large"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.newCount);
        BlockOwner o;
        o.b = MakeBlock({9, 8, 7});
        // Keeping the pointer lets the test show that a refused resize neither frees nor replaces
        // the block, beyond leaving its bytes equal.
        const TImageBlock before = o.b;
        EXPECT_EQ(MessageOf<EInvalidGridOperation>([&] { ResizeData(o.b, c.newCount, 0); }),
                  QString::fromLatin1(c.message));
        EXPECT_EQ(o.b, before);
        EXPECT_EQ(BlockBytes(o.b), (Bytes{9, 8, 7}));
    }
}

TEST(ImageBlock, CountIsLittleEndianInFirstFourBytes) {
    BlockOwner o;
    o.b = NewBlock(0x01020304);
    EXPECT_EQ(o.b[0], 0x04);
    EXPECT_EQ(o.b[1], 0x03);
    EXPECT_EQ(o.b[2], 0x02);
    EXPECT_EQ(o.b[3], 0x01);
    EXPECT_EQ(BlockCount(o.b), 0x01020304);
    // The owner frees just the pointer it holds at the end, so the first block has to go before
    // o.b is reused.
    FreeBlock(o.b);
    o.b = NewBlock(-7); // only AssignData's refusal needs such a block
    EXPECT_EQ(BlockCount(o.b), -7);
}

// ---- a grid's image -------------------------------------------------------

class ImageTest : public ::testing::Test {
protected:
    // Each fixture test therefore starts with 256 bytes of FF, byte mode, 16 data columns and
    // DefaultData 255.
    void SetUp() override { ApplyFormDefaults(g); }
    THexGrid g;
};

TEST(ImageCreation, ConstructorAndFormDefaults) {
    THexGrid g;
    EXPECT_EQ(g.DataCount(), 255);
    EXPECT_EQ(GridBytes(g), Bytes(255, 0xFF));
    EXPECT_EQ(g.DefaultData(), 0xFFFF);
    EXPECT_EQ(g.FixedCols(), 1);
    EXPECT_EQ(g.FixedRows(), 1);
    const TGridOptions four = goRangeSelect | goRowSizing | goColSizing | goThumbTracking;
    // The constructor may set further options, so only the four bits are tested here; after
    // ApplyFormDefaults the options must equal exactly these four.
    EXPECT_EQ(g.Options() & four, four);

    ApplyFormDefaults(g);
    // DataCount 256 comes while DefaultData is still FFFF: byte 255 is FF too
    EXPECT_EQ(GridBytes(g), Bytes(256, 0xFF));
    EXPECT_EQ(g.RowCount(), 17);
    EXPECT_EQ(g.ColCount(), 17);
    EXPECT_EQ(g.GridColCount(), 16);
    EXPECT_EQ(g.DefaultData(), 255);
    EXPECT_EQ(g.BegAddr(), 0u);
    EXPECT_EQ(g.DataSize(), dsByte);
    EXPECT_EQ(g.ViewMode(), vmHEX);
    EXPECT_EQ(g.Options(), four);
    // the form's 30 and 15 pixels in proportion to the desktop font; the
    // address column as wide as its texts need
    for (int c = 1; c < g.ColCount(); ++c)
        EXPECT_EQ(g.ColWidth(c), FormScaleX(30)) << c;
    EXPECT_EQ(g.DefaultRowHeight(), FormScaleY(15));
    EXPECT_EQ(g.FixColWidth(), std::max(FormScaleX(30), g.AddressTextWidth()));
    EXPECT_EQ(g.Font().family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
}

// Bytes that nothing defined are FF, whatever DefaultData says (with 255
// growth once gave 00 FF 00 FF, which reached chips and files).
TEST_F(ImageTest, GrowthAddsFFWhateverTheDefault) {
    for (uint16_t def : {uint16_t(255), uint16_t(0x1234), uint16_t(0)}) {
        SCOPED_TRACE(def);
        // Puts the grid back to its form defaults, because the previous round left 1023 bytes and
        // another DefaultData.
        ApplyFormDefaults(g);
        g.SetByte(0, 0x11);
        g.SetDefaultData(def);
        g.SetDataCount(1023);
        ASSERT_EQ(g.DataCount(), 1023);
        EXPECT_EQ(g.GetByte(0), 0x11);
        for (int i = 1; i < 1023; ++i)
            ASSERT_EQ(g.GetByte(i), 0xFF) << i;
    }
    g.SetDefaultData(255);
    g.SetDataSize(dsWord);
    // Joins the two bytes high byte first, the order word cells use: FF and FF give 0xFFFF.
    EXPECT_EQ(g.CellText(uint16_t(g.GetByte(300) << 8 | g.GetByte(301))), QStringLiteral("FFFF"));
}

TEST_F(ImageTest, ShrinkAndRegrowRefillsAfresh) {
    g.SetByte(200, 0x11);
    g.SetByte(201, 0x22);
    g.SetDataCount(100);
    // The bytes cut off at 100 must not reappear: indexes 200 and 201 held 11 and 22 and now read
    // FF.
    g.SetDataCount(256);
    EXPECT_EQ(g.GetByte(200), 0xFF);
    EXPECT_EQ(g.GetByte(201), 0xFF);
    EXPECT_EQ(g.GetByte(99), 0xFF); // below the smaller count: kept
}

// A count below 1 becomes 1, and the old content is dropped instead of cut: byte 0 held 77 and
// reads FF afterwards, even with DefaultData 0x1234. ResizeData differs, as zero releases its
// block.
TEST_F(ImageTest, CountZeroOrNegativeLeavesOneFreshByte) {
    struct Case {
        int value;
        uint16_t def;
        uint8_t expected;
    } cases[] = {
        {0, 255, 0xFF}, {-5, 255, 0xFF}, {0, 0x1234, 0xFF}, {-2147483647 - 1, 0xAB00, 0xFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ApplyFormDefaults(g);
        g.SetByte(0, 0x77);
        g.SetDefaultData(c.def);
        g.SetDataCount(c.value);
        EXPECT_EQ(g.DataCount(), 1);
        ASSERT_NE(g.DataBlock(), nullptr);
        EXPECT_EQ(BlockCount(g.DataBlock()), 1);
        EXPECT_EQ(g.Data()[0], c.expected);
        EXPECT_EQ(g.RowCount(), 2);
    }
}

TEST_F(ImageTest, EqualCountChangesNothing) {
    g.SetByte(255, 0x42);
    // A default other than FF would expose a refill, and the unchanged pointer shows that the
    // block was not reallocated.
    g.SetDefaultData(0x1234);
    const TImageBlock before = g.DataBlock();
    g.SetDataCount(256);
    EXPECT_EQ(g.DataBlock(), before);
    EXPECT_EQ(g.GetByte(255), 0x42);
}

TEST_F(ImageTest, DefaultDataNeverTouchesBytes) {
    g.SetByte(3, 0x33);
    const Bytes before = GridBytes(g);
    g.SetDefaultData(0x0042);
    EXPECT_EQ(GridBytes(g), before);
    EXPECT_EQ(g.GetByte(g.DataCount()), 0x42); // reads beyond take the new default
    g.SetDataCount(258);
    EXPECT_EQ(g.GetByte(256), 0xFF); // growth: undefined bytes
    EXPECT_EQ(g.GetByte(257), 0xFF);
}

// Past the end, reads return DefaultData and writes are ignored without growing the image.
// Negative indexes throw for both.
TEST_F(ImageTest, ByteAccessAtAndBeyondTheEnds) {
    EXPECT_EQ(g.GetByte(g.DataCount()), 0xFF);
    EXPECT_EQ(g.GetByte(1 << 30), 0xFF);
    g.SetByte(g.DataCount(), 0x12);
    g.SetByte(1 << 30, 0x12);
    EXPECT_EQ(g.DataCount(), 256);
    EXPECT_EQ(GridBytes(g), Bytes(256, 0xFF));
    EXPECT_THROW(g.GetByte(-1), ERangeError);
    EXPECT_THROW(g.SetByte(-1, 0), ERangeError);
    EXPECT_EQ(GridBytes(g), Bytes(256, 0xFF));

    g.SetDefaultData(0x100); // cannot be read as a byte
    // Index 255 is still a stored byte, so the unusable default is not consulted; index 256 needs
    // it and throws.
    EXPECT_EQ(g.GetByte(255), 0xFF);
    EXPECT_EQ(MessageOf<ERangeError>([&] { g.GetByte(256); }), QStringLiteral("Range check error"));
}

TEST_F(ImageTest, WordModeWithOddCount) {
    g.SetDataCount(5);
    g.SetDataSize(dsWord);
    // An odd last byte counts as an element of its own: 5 bytes make 3 words, which fit one data
    // row below the header.
    EXPECT_EQ(g.ElementCount(), 3);
    EXPECT_EQ(g.RowCount(), 2);
    const int idx = g.CellIndex(3, 1); // third element
    // Column 3 of row 1 is element 2, and two bytes per element give index 4.
    EXPECT_EQ(idx, 4);
    g.StoreEditText(3, 1, QStringLiteral("1234"));
    EXPECT_EQ(g.GetByte(4), 0x12);
    EXPECT_EQ(g.DataCount(), 5); // the low byte had nowhere to go
    EXPECT_EQ(g.GetByte(5), 0xFF);
}

TEST_F(ImageTest, ResizeRefusalLeavesGridUnchanged) {
    g.SetByte(0, 0x5A);
    const TImageBlock before = g.DataBlock();
    EXPECT_EQ(MessageOf<EInvalidGridOperation>([&] { g.SetDataCount(134217726); }),
              QStringLiteral("Grid Too Large"));
    EXPECT_EQ(g.DataBlock(), before);
    EXPECT_EQ(g.DataCount(), 256);
    EXPECT_EQ(g.RowCount(), 17);
    EXPECT_EQ(g.GetByte(0), 0x5A);
}

// The grid takes over the block, so no BlockOwner holds it here. Count and rows follow the new
// block (6 bytes, 3 words, 2 rows), while address, data size and default stay.
TEST_F(ImageTest, AssignDataAdoptsBlock) {
    g.SetBegAddr(0x100);
    g.SetDataSize(dsWord);
    g.AssignData(MakeBlock({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(g.DataCount(), 6);
    EXPECT_EQ(GridBytes(g), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(g.RowCount(), 2);
    EXPECT_EQ(g.BegAddr(), 0x100u);
    EXPECT_EQ(g.DataSize(), dsWord);
    EXPECT_EQ(g.DefaultData(), 255);

    // An adopted block may be empty, whereas SetDataCount(0) leaves one byte.
    g.AssignData(MakeBlock({}));
    EXPECT_EQ(g.DataCount(), 0);
    EXPECT_EQ(g.RowCount(), 1); // header row only
    EXPECT_EQ(g.GetByte(0), 0xFF);
}

TEST_F(ImageTest, AssignDataRefusesNegativeCount) {
    // A refused block stays with the caller, so the owner has to free it.
    BlockOwner bad;
    bad.b = NewBlock(-1);
    const TImageBlock before = g.DataBlock();
    EXPECT_THROW(g.AssignData(bad.b), ERangeError);
    EXPECT_EQ(g.DataBlock(), before);
    EXPECT_EQ(g.DataCount(), 256);
}

struct RowCase {
    TDataSize size;
    int count;
    int gridCols;
    int rows;
};

class UpdateRowCountTest : public ::testing::TestWithParam<RowCase> {};

// Rows are one header plus the elements divided by the columns, rounded up. 33 bytes in word mode
// are 17 elements, which need 2 rows of 16, so 3 in all. Column counts 0 and -3 act as 1, so 4
// bytes give 5 rows.
TEST_P(UpdateRowCountTest, HeaderPlusCeilOfElements) {
    const RowCase& c = GetParam();
    THexGrid g;
    ApplyFormDefaults(g);
    g.SetDataSize(c.size);
    g.SetGridColCount(c.gridCols);
    g.SetDataCount(c.count);
    EXPECT_EQ(g.RowCount(), c.rows);
}

INSTANTIATE_TEST_SUITE_P(Image, UpdateRowCountTest,
                         ::testing::Values(RowCase{dsByte, 257, 16, 18},
                                           RowCase{dsByte, 256, 16, 17}, RowCase{dsByte, 1, 16, 2},
                                           RowCase{dsWord, 256, 16, 9}, RowCase{dsWord, 5, 16, 2},
                                           RowCase{dsWord, 33, 16, 3}, RowCase{dsByte, 4, 0, 5},
                                           RowCase{dsByte, 4, -3, 5},
                                           RowCase{dsByte, 16777216, 16, 1048577}));

TEST_F(ImageTest, GridColCountBelowOneBecomesOne) {
    g.SetGridColCount(0);
    EXPECT_EQ(g.GridColCount(), 1);
    EXPECT_EQ(g.ColCount(), 2);
    // One byte per row: 256 data rows plus the header.
    EXPECT_EQ(g.RowCount(), 257);
}

TEST_F(ImageTest, RowCountFollowsDataSizeButNotViewModeOrAddress) {
    g.SetDataSize(dsWord);
    // 256 bytes are 128 words, so 8 data rows plus the header.
    EXPECT_EQ(g.RowCount(), 9);
    g.SetViewMode(vmBIN);
    g.SetBegAddr(0x1000);
    g.SetDefaultData(0);
    EXPECT_EQ(g.RowCount(), 9);
    g.SetDataSize(dsByte);
    EXPECT_EQ(g.RowCount(), 17);
}

// Column and row 1 are the first data cell, because index 0 of both is the fixed header. The
// result is a byte index: ((row - 1) * 16 + col - 1) times the element size, so word cell 16,16
// gives (240 + 15) * 2 = 510.
TEST_F(ImageTest, CellIndex) {
    struct Case {
        TDataSize size;
        int col, row, index;
    } cases[] = {{dsByte, 1, 1, 0}, {dsByte, 16, 1, 15}, {dsByte, 1, 2, 16}, {dsByte, 5, 3, 36},
                 {dsWord, 1, 1, 0}, {dsWord, 2, 1, 2},   {dsWord, 1, 2, 32}, {dsWord, 16, 16, 510}};
    for (const Case& c : cases) {
        g.SetDataSize(c.size);
        EXPECT_EQ(g.CellIndex(c.col, c.row), c.index) << c.col << "," << c.row;
    }
}

// The rows lie far outside the grid's 17, so CellIndex is limited by int range and not by
// RowCount. Byte mode reaches 134217727 * 16 + 15 = 2147483647.
TEST_F(ImageTest, CellIndexOverflow) {
    EXPECT_EQ(g.CellIndex(16, 134217728), 2147483647); // the largest that fits
    EXPECT_THROW(g.CellIndex(1, 134217729 + 1), EIntOverflow);
    EXPECT_THROW(g.CellIndex(1, 2147483647), EIntOverflow);
    g.SetDataSize(dsWord);
    EXPECT_EQ(g.CellIndex(16, 67108864), 2147483646);
    // 67108864 * 16 * 2 is 2147483648, one more than an int holds.
    EXPECT_EQ(MessageOf<EIntOverflow>([&] { g.CellIndex(1, 67108865); }),
              QStringLiteral("Integer overflow"));
}
