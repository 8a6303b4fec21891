// Intel HEX records and whole HEX texts, checked against the record rules and
// against srecord and sdcc, tools nobody here wrote.
#include "common/Exceptions.h"
#include "files/RUtilites.h"
#include "tests/files/ToolSupport.h"
#include "tests/support/HexRuleCases.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace {

// Heads of the reader's error messages. The tests compare whole messages, so these must match the
// reader's text character for character.
const QString AddressMsg = QString::fromUtf8("Невозможна конвертация адресной части HEX строки:");
const QString DataMsg = QString::fromUtf8("Невозможна конвертация данных HEX строки:");
const QString ChecksumMsg = QString::fromUtf8("Несовпадение контрольной суммы в HEX строке:");

// Builds the expected message: the head, CR LF, then the offending line unchanged.
QString Msg(const QString& head, const char* line) {
    return head + "\r\n" + QString::fromLatin1(line);
}

// An image block (count, then bytes) holding data.
std::vector<uint8_t> Block(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b(4 + data.size());
    const auto n = uint32_t(data.size());
    // The count is stored low byte first: 300 bytes give 2C 01 00 00. Offsets passed to
    // BufferToHex and HexToBuffer count from the byte after these four.
    b[0] = uint8_t(n), b[1] = uint8_t(n >> 8), b[2] = uint8_t(n >> 16), b[3] = uint8_t(n >> 24);
    std::copy(data.begin(), data.end(), b.begin() + 4);
    return b;
}

// Callers construct the generator with a fixed seed, so a failing run repeats with the same bytes.
std::vector<uint8_t> RandomBytes(QRandomGenerator& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = uint8_t(rng.bounded(256));
    return v;
}

// A mostly blank image with random runs of data, some of them at the ends.
std::vector<uint8_t> SparseImage(QRandomGenerator& rng, size_t n) {
    std::vector<uint8_t> v(n, 0xFF);
    // Both ends start out different from the FF fill, though a later run may overwrite them. The
    // image must not be empty, as front and back need an element.
    v.front() = 0x01, v.back() = 0x02;
    for (int run = 0; run < 200; ++run) {
        // The length is below 5000 and cut at the image's end: a run starting 3 bytes before the
        // end writes at most 3.
        const size_t at = rng.bounded(uint32_t(n)),
                     len = std::min<size_t>(rng.bounded(5000u), n - at);
        for (size_t i = 0; i < len; ++i)
            v[at + i] = uint8_t(rng.bounded(256));
    }
    return v;
}

// Result of both passes: the span the scan found and the image sized from it, so image[0] is the
// byte at span.Min.
struct Loaded {
    THexSpan span;
    std::vector<uint8_t> image;
};

// What the file reader does: scan, fill with FF, store.
Loaded Load(const QByteArray& text) {
    Loaded r;
    r.span = ScanHexText(text.constData(), size_t(text.size()));
    // The store pass writes only the bytes that records hold, so the FF fill is what remains in
    // the holes.
    r.image.assign(size_t(r.span.Size()), 0xFF);
    StoreHexText(text.constData(), size_t(text.size()), r.span, r.image.data());
    return r;
}

// The same through the piecewise reader the file command uses, with a small
// buffer; asked records the largest read it asked for.
Loaded LoadInPieces(const QByteArray& text, size_t bufSize, size_t* asked = nullptr) {
    // Returns fewer bytes than asked for at the end of the text and 0 once at equals its size. A
    // larger at would wrap the unsigned subtraction, so reads must not start past the end.
    const THexRead read = [&](char* into, size_t size, uint64_t at) {
        if (asked) *asked = std::max(*asked, size);
        const size_t n = std::min(size, size_t(text.size()) - size_t(at));
        std::memcpy(into, text.constData() + at, n);
        return n;
    };
    Loaded r;
    // One stream for each pass, so that nothing the scan carried from piece to piece reaches the
    // store.
    THexStream scan, store;
    std::vector<char> buf(bufSize);
    ForEachHexPiece(buf, read, [&](const char* t, size_t n, bool final) {
        return ScanHexChunk(t, n, final, scan, r.span);
    });
    // Must stand between the passes: the size is known only when the scan has seen the last piece,
    // and the store writes straight into this buffer.
    r.image.assign(size_t(r.span.Size()), 0xFF);
    // Cleared so that characters left from the first pass cannot pass for ones the second pass has
    // read.
    buf.assign(bufSize, 0);
    ForEachHexPiece(buf, read, [&](const char* t, size_t n, bool final) {
        return StoreHexChunk(t, n, final, store, r.span, r.image.data());
    });
    return r;
}

// Turns a thrown Exception into its message and a normal return into an empty string, so one
// comparison covers success and failure. Other exception types pass through and fail the test.
QString ErrorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Exception& e) {
        return e.Message();
    }
    return QString();
}

} // namespace

TEST(HexRecords, WritersGiveTheRecordText) {
    EXPECT_EQ(ByteToHex(0), "00");
    EXPECT_EQ(ByteToHex(255), "FF");
    EXPECT_EQ(ByteToHex(171), "AB");
    EXPECT_EQ(ByteToHex(0x1A5), "A5"); // the low byte of a wider number
    // The last two digits bring the sum of the record's bytes to 0 modulo 256: 02+00+00+04+00+01
    // is 07, so F9. For 4660, which is 0x1234, the sum is 4C and the checksum B4.
    EXPECT_EQ(WordToHex(1), ":020000040001F9\r\n");
    EXPECT_EQ(WordToHex(4660), ":020000041234B4\r\n");
    EXPECT_EQ(WordToHex(0xFFFF), ":02000004FFFFFC\r\n");

    const auto ff = Block(std::vector<uint8_t>(16, 0xFF));
    // A count of 0 gives the end record whatever the address and offset are, and the block is not
    // needed, so null is allowed. BufferToHex ends its text with CR alone; whoever lays out lines
    // adds the LF.
    EXPECT_EQ(BufferToHex(0, 0x1234, 99, nullptr), ":00000001FF\r");
    EXPECT_EQ(BufferToHex(16, 0xFFF0, 0, ff.data()),
              ":10FFF000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF11\r");
    // Offset 2 skips the two nines after the block's count. The record sums to 03+10+01+02+03 = 19
    // in hex, hence the checksum E7.
    const auto b = Block({9, 9, 1, 2, 3, 9});
    EXPECT_EQ(BufferToHex(3, 0x0010, 2, b.data()), ":03001000010203E7\r");
}

TEST(HexRecords, HexToBytesDecodesChecksAndRefuses) {
    struct Case {
        const char* name;
        const char* line;
        // Upper 16 bits of the address before the call. The function changes them only for an
        // address record, so other lines must hand the value back.
        uint16_t upperIn;
        // Number of data bytes decoded; 0 for a line that is valid but carries no data and for one
        // that is no record.
        int result;
        uint16_t address;
        uint16_t upperOut;
        std::vector<uint8_t> bytes;
        // Empty when the line is accepted. For a refused line this is the only field compared.
        QString error;
    };
    // With a 16-bit upper part, a segment record fits only on a 64 KiB boundary: 1000 times 16 is
    // 10000 in hex, upper 1, while 0123 gives 1230, whose low digits would be lost, and is
    // refused. End records pass even with XX as checksum.
    const std::vector<Case> cases = {
        {"Data", ":03001000010203E7", 0, 3, 0x10, 0, {1, 2, 3}, {}},
        {"DataKeepsUpper", ":03001000010203E7", 7, 3, 0x10, 7, {1, 2, 3}, {}},
        {"LowerCaseData", ":02001000abcd76", 0, 2, 0x10, 0, {0xAB, 0xCD}, {}},
        {"TrailingCharactersIgnored", ":03001000010203E7\rZZ", 0, 3, 0x10, 0, {1, 2, 3}, {}},
        {"Linear", ":020000040001F9", 0, 0, 0, 1, {}, {}},
        {"EndKeepsUpper", ":00000001FF", 5, 0, 0, 5, {}, {}},
        {"EndIsNotChecked", ":00000001XX", 5, 0, 0, 5, {}, {}},
        {"NotARecord", "xyz", 3, 0, 0, 3, {}, {}},
        {"Empty", "", 3, 0, 0, 3, {}, {}},
        {"LeadingBlanks", " \t:03001000010203E7", 0, 3, 0x10, 0, {1, 2, 3}, {}},
        {"BlanksOnly", " \t ", 3, 0, 0, 3, {}, {}},
        {"Segment", ":020000021000EC", 0, 0, 0, 1, {}, {}},
        {"StartSegmentSkipped", ":0400000300003800C1", 7, 0, 0, 7, {}, {}},
        {"StartLinearSkipped", ":04000005000000CD2A", 7, 0, 0, 7, {}, {}},
        {"LowerCaseChecksum", ":03001000010203e7", 0, 3, 0x10, 0, {1, 2, 3}, {}},
        {"LowerCaseChecksumLetters", ":03001000010101ea", 0, 3, 0x10, 0, {1, 1, 1}, {}},
        {"WrongChecksum",
         ":03001000010203E8",
         0,
         0,
         0,
         0,
         {},
         Msg(ChecksumMsg, ":03001000010203E8") + "\r\nCRC=E7"},
        {"ChecksumCutOff",
         ":03001000010203E",
         0,
         0,
         0,
         0,
         {},
         Msg(ChecksumMsg, ":03001000010203E") + "\r\nCRC=E7"},
        {"DataNotHex", ":0300100001ZZ03E7", 0, 0, 0, 0, {}, Msg(DataMsg, ":0300100001ZZ03E7")},
        {"CountLongerThanLine",
         ":10001000010203E7",
         0,
         0,
         0,
         0,
         {},
         Msg(DataMsg, ":10001000010203E7")},
        {"CountNotHex", ":0G001000010203E7", 0, 0, 0, 0, {}, Msg(AddressMsg, ":0G001000010203E7")},
        {"AddressNotHex",
         ":0300X000010203E7",
         0,
         0,
         0,
         0,
         {},
         Msg(AddressMsg, ":0300X000010203E7")},
        {"AddressCutOff", ":03", 0, 0, 0, 0, {}, Msg(AddressMsg, ":03")},
        {"TypeNotHex", ":000000ZZ00", 0, 0, 0, 0, {}, "'$ZZ' is not a valid integer value"},
        {"TypeAbove05",
         ":00000006FA",
         0,
         0,
         0,
         0,
         {},
         Msg("Unsupported record type in HEX line:", ":00000006FA")},
        {"LinearTooShort",
         ":0100000401FA",
         0,
         0,
         0,
         0,
         {},
         Msg("Invalid extended address record in HEX line:", ":0100000401FA")},
        {"LinearTooLong",
         ":03000004000100F8",
         0,
         0,
         0,
         0,
         {},
         Msg("Invalid extended address record in HEX line:", ":03000004000100F8")},
        {"SegmentOffBoundary",
         ":020000020123D8",
         0,
         0,
         0,
         0,
         {},
         Msg("Extended segment address not on a 64 KiB boundary in HEX line:", ":020000020123D8")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // BEEF is no case's expected address, so a call that leaves the address unset is noticed.
        uint16_t address = 0xBEEF, upper = c.upperIn;
        // 255 is the largest count one byte can state, so the buffer has room for the longest
        // record.
        uint8_t bytes[255];
        std::memset(bytes, 0xEE, sizeof bytes);
        int result = -1;
        const QString error = ErrorOf([&] { result = HexToBytes(c.line, address, upper, bytes); });
        EXPECT_EQ(error, c.error);
        // After a refusal the outputs carry no promise, so they are not looked at.
        if (!c.error.isEmpty()) continue;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(upper, c.upperOut);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + c.bytes.size()), c.bytes);
        if (c.result > 0) {
            EXPECT_EQ(bytes[c.bytes.size()], 0xEE); // nothing beyond the count
        }
    }
}

// With a 32-bit base the segment 0123 is accepted as 1230, and the record at 0010 then lands at
// 1240. The linear record that follows replaces the base instead of adding to it.
TEST(HexRecords, FullBaseTakesAnySegment) {
    uint32_t base = 0;
    uint16_t address = 0;
    uint8_t bytes[255];
    EXPECT_EQ(HexToBytes(":020000020123D8", address, base, bytes), 0);
    EXPECT_EQ(base, 0x1230u);
    EXPECT_EQ(HexToBytes(":03001000010203E7", address, base, bytes), 3);
    EXPECT_EQ(base + address, 0x1240u);
    EXPECT_EQ(HexToBytes(":02000004FFFFFC", address, base, bytes), 0);
    EXPECT_EQ(base, 0xFFFF0000u);
}

// HexToBuffer places a data record at its address plus base and drops the bytes that fall outside
// the block. A wrong checksum returns 0 here, where HexToBytes throws.
TEST(HexRecords, HexToBufferStoresOnlyGoodDataRecordsInsideTheBlock) {
    struct Case {
        const char* name;
        const char* line;
        // Added to the record's address to give the index after the block's count: 16 + 14 = 30,
        // so bytes 30 and 31 are stored and the third is dropped.
        int base;
        // The record's own byte count, even when some or none of those bytes fit into the block.
        int result;
        // Index after the count and the value expected there; the other bytes must keep their EE.
        std::vector<std::pair<int, uint8_t>> stored;
        QString error;
    };
    // With base -17 the record at 16 starts at index -1: its first byte is dropped and the other
    // two go to 0 and 1. With the largest int as base the sum would overflow 32 bits and must not
    // come round to an index inside the block.
    const std::vector<Case> cases = {
        {"AtAddress", ":03001000010203E7", 0, 3, {{16, 1}, {17, 2}, {18, 3}}, {}},
        {"NegativeBase", ":03001000010203E7", -16, 3, {{0, 1}, {1, 2}, {2, 3}}, {}},
        {"BelowTheBlock", ":03001000010203E7", -17, 3, {{0, 2}, {1, 3}}, {}},
        {"PastTheBlock", ":03001000010203E7", 14, 3, {{30, 1}, {31, 2}}, {}},
        {"HugeBase", ":03001000010203E7", 2147483647, 3, {}, {}},
        {"LinearIgnored", ":020000040001F9", 0, 0, {}, {}},
        {"SegmentIgnored", ":020000021000EC", 0, 0, {}, {}},
        {"End", ":00000001FF", 0, 0, {}, {}},
        {"NotARecord", "xyz", 0, 0, {}, {}},
        {"WrongChecksum", ":03001000010203E8", 0, 0, {}, {}},
        {"LowerCaseChecksum", ":03001000010203e7", 0, 3, {{16, 1}, {17, 2}, {18, 3}}, {}},
        {"LeadingBlanks", " \t:03001000010203E7", 0, 3, {{16, 1}, {17, 2}, {18, 3}}, {}},
        {"DataNotHex", ":0300100001ZZ03E7", 0, 0, {}, "'$ZZ' is not a valid integer value"},
        {"CountLongerThanLine", ":10001000010203E7", 0, 0, {}, "'$' is not a valid integer value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto block = Block(std::vector<uint8_t>(32, 0xEE));
        std::vector<uint8_t> want(32, 0xEE);
        for (auto [i, v] : c.stored)
            want[size_t(i)] = v;
        int result = -1;
        EXPECT_EQ(ErrorOf([&] { result = HexToBuffer(c.line, c.base, block.data()); }), c.error);
        if (c.error.isEmpty()) {
            EXPECT_EQ(result, c.result);
        }
        // Checked after an error too: the line with ZZ has a good first byte, and not even that
        // one may have been stored.
        EXPECT_EQ(std::vector<uint8_t>(block.begin() + 4, block.end()), want);
    }
}

TEST(HexText, WriterLayoutAtTheBoundaries) {
    const std::vector<uint8_t> ff(32, 0xFF);
    // Records stop at a 64 KiB boundary: from FFF8 only 8 bytes fit, then comes the 04 record,
    // then 16 bytes and the last 8. FF bytes are written out like others, not left as holes, and
    // no line end follows the end record.
    EXPECT_EQ(ImageToHexText(ff.data(), 32, 0xFFF8),
              ":08FFF800FFFFFFFFFFFFFFFF09\r\n:020000040001F9\r\n"
              ":10000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00\r\n:08001000FFFFFFFFFFFFFFFFF0\r\n"
              ":00000001FF");
    // Without data there is nothing to address, so even a high base produces no 04 record and a
    // null pointer is allowed.
    EXPECT_EQ(ImageToHexText(nullptr, 0, 0x12345678), ":00000001FF");
    EXPECT_EQ(ImageToHexText(ff.data(), 16, 0x12340000),
              ":020000041234B4\r\n:10000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00\r\n:00000001FF");
    // The last 16 bytes of the address space still fit; the next check adds one byte and must be
    // refused.
    EXPECT_EQ(ImageToHexText(ff.data(), 16, 0xFFFFFFF0),
              ":02000004FFFFFC\r\n:10FFF000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF11\r\n:00000001FF");
    // An image that runs past the 32-bit address space has no HEX form.
    EXPECT_FALSE(ErrorOf([&] { ImageToHexText(ff.data(), 17, 0xFFFFFFF0); }).isEmpty());

    std::vector<uint8_t> seq(256);
    for (int i = 0; i < 256; ++i)
        seq[size_t(i)] = uint8_t(i);
    const QList<QByteArray> lines = ImageToHexText(seq.data(), 256, 0).split('\n');
    // 16 data lines and the end record. Fatal on failure, because the loop below indexes the list.
    ASSERT_EQ(lines.size(), 17);
    for (int r = 0; r < 16; ++r) {
        SCOPED_TRACE(r);
        // Count, address and type of row r: row 10 must start with :1000A000.
        EXPECT_TRUE(lines[r].startsWith(
            ":10" + QByteArray::number(r * 16, 16).rightJustified(4, '0').toUpper() + "00"));
        // The split at LF leaves the CR on each data line.
        EXPECT_TRUE(lines[r].endsWith('\r'));
    }
    EXPECT_EQ(lines[16], ":00000001FF");
}

// The writer against the record routines, step by step as a file is laid out.
TEST(HexText, WriterMatchesTheRecordRoutines) {
    QRandomGenerator rng(7);
    const struct {
        uint32_t base;
        int count; // 0: about 70000
    } cases[] = {{0, 0},
                 {0xFFF8, 0},
                 {0x1FFFF, 0},
                 {0x1234FFF3, 0},
                 {0xFFFDFFFF, 0},
                 // the last step, an 04 record and a full data record, ends
                 // 2 characters short of the writer's buffer end: the end
                 // record must still fit
                 {0x4FDE, 372786}};
    for (const auto& c : cases) {
        const uint32_t base = c.base;
        SCOPED_TRACE(base);
        // Anything above 65536 bytes crosses a 64 KiB boundary from these bases, and the random
        // extra varies the length of the last record.
        const int count = c.count ? c.count : 70000 + int(rng.bounded(100u));
        const auto block = Block(RandomBytes(rng, size_t(count)));
        QByteArray want;
        int done = 0;
        // Starting from 0 means that an image below 64 KiB begins without an 04 record, while a
        // higher base gets one before its first data.
        uint16_t prevUpper = 0, a16 = uint16_t(base);
        while (done < count) {
            const uint32_t full = base + uint32_t(done);
            const auto upper = uint16_t(full >> 16);
            if (upper != prevUpper) want += WordToHex(prevUpper = upper);
            // The smallest of a full record, the distance to the next 64 KiB boundary and what is
            // left. From FFF8 the distance is 8. It is computed in 64 bits because, for upper
            // FFFF, the boundary itself does not fit into 32.
            const int n =
                int(std::min<int64_t>({16, (int64_t(upper) + 1) * 65536 - full, count - done}));
            // BufferToHex takes its data by offset from the block's start, so the count in front
            // stays in place for the whole loop.
            want += BufferToHex(uint16_t(n), a16, done, block.data()) + "\n";
            done += n;
            // Wraps to 0 at the boundary, the same step at which upper changes and the next 04
            // record is written.
            a16 = uint16_t(a16 + n);
        }
        want += ":00000001FF";
        EXPECT_EQ(ImageToHexText(block.data() + 4, count, base), want);
    }
}

TEST(HexText, RoundTripKeepsBytesSizeAndBase) {
    QRandomGenerator rng(11);
    for (uint32_t base : {0u, 0xFFF8u, 0x00ABCDEFu, 0xFFFFFF00u}) {
        SCOPED_TRACE(base);
        // The modulus keeps the image inside the 32-bit space. For the base FFFFFF00 it is 1, so
        // the size is exactly 256 and the last byte lies at FFFFFFFF; for the other bases it is
        // far above 200000 and changes nothing.
        const auto image =
            SparseImage(rng, 256 + rng.bounded(200000u) % (0x100000000ull - base - 255));
        const Loaded back = Load(ImageToHexText(image.data(), int(image.size()), base));
        EXPECT_EQ(back.span.Min, base);
        EXPECT_TRUE(back.image == image);
    }
}

TEST(HexText, ReaderRules) {
    struct Case {
        const char* name;
        QByteArray text;
        // Full address of the lowest data byte, which is image[0].
        uint64_t min;
        std::vector<uint8_t> image; // FF where no record is
        QString error;
    };
    using namespace Qt::Literals::StringLiterals;
    // Records at 0100 and 0001 span 0001 to 0101, 257 bytes, so AA from 0100 lands at index 255.
    // The _ba literal keeps the text behind the NUL, where a plain string conversion would stop.
    // In PastFourGiB the record starts at FFFFFFF8 and its 16 bytes would run past the last
    // address.
    const std::vector<Case> cases = {
        {"CrOnlyLineEnds", ":0100000011EE\r:0100010022DC\r", 0, {0x11, 0x22}, {}},
        {"NulEndsTheText", ":0100000011EE\n\0:garbage\n"_ba, 0, {0x11}, {}},
        {"LinesAfterTheEndAreRead",
         ":0100010022DC\n:00000001FF\n:0100000011EE",
         0,
         {0x11, 0x22},
         {}},
        {"LaterLineWins", ":0100000011EE\n:0100000033CC\n", 0, {0x33}, {}},
        {"HolesAndOrder",
         ":0100010022DC\r\n:02010000AABB98\r\n",
         1,
         [] {
             std::vector<uint8_t> v(257, 0xFF);
             v[0] = 0x22, v[255] = 0xAA, v[256] = 0xBB;
             return v;
         }(),
         {}},
        {"SegmentBase", ":020000020123D8\n:03001000010203E7\n", 0x1240, {1, 2, 3}, {}},
        {"LinearBase", ":020000041234B4\n:0100000011EE\n", 0x12340000, {0x11}, {}},
        {"StartRecordsAreNoData",
         ":0400000300003800C1\n:0100010022DC\n:04000005000000CD2A\n",
         1,
         {0x22},
         {}},
        {"BadLineNamed",
         ":0100000011EE\n:03001000010203E8\n",
         0,
         {},
         Msg(ChecksumMsg, ":03001000010203E8") + "\r\nCRC=E7"},
        {"PastFourGiB",
         ":02000004FFFFFC\r\n:10FFF80011111111111111111111111111111111E9\r\n",
         0,
         {},
         Msg("Address beyond FFFFFFFF in HEX line:",
             ":10FFF80011111111111111111111111111111111E9")},
        {"TypeAbove05",
         ":0100000011EE\n:00000006FA\n",
         0,
         {},
         Msg("Unsupported record type in HEX line:", ":00000006FA")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty when Load throws, so a refused text cannot be mistaken for one with an empty
        // image.
        std::optional<Loaded> got;
        EXPECT_EQ(ErrorOf([&] { got = Load(c.text); }), c.error);
        if (!got) continue;
        EXPECT_EQ(got->span.Min, c.min);
        EXPECT_EQ(got->image, c.image);
    }
    // An end record, a line that is no record, a data record of length 0 and an end record with a
    // wrong checksum: none of them brings a byte.
    const QByteArray noData = ":00000001FF\nxyz\n:0000000000\n:0000000100\n";
    EXPECT_FALSE(ScanHexText(noData.constData(), size_t(noData.size())).HasData);
    // A record ending exactly at the last address is accepted. Max is the address of the last byte
    // itself, not one past it, so it still fits into 32 bits.
    const QByteArray top = ":02000004FFFFFC\n:10FFF000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF11";
    EXPECT_EQ(ScanHexText(top.constData(), size_t(top.size())).Max, 0xFFFFFFFFu);
}

// The whole-text reader takes a fast path for plain data records; whatever a
// text holds, it must agree with HexToBytes applied line by line.
TEST(HexText, ReaderAgreesWithTheLineDecoderOnDamagedTexts) {
    QRandomGenerator rng(3);
    // Digits in both cases, a letter that is no digit, the colon, a blank and line ends: damage
    // made from these tends to produce near-records and split or joined lines, not plain garbage.
    const char junk[] = "0123456789ABCDEFabcdefZ: \r\n";
    for (int round = 0; round < 3000; ++round) {
        const auto image = RandomBytes(rng, 1 + rng.bounded(60u));
        // Bases run from FFE0 to 1001F, so many of the texts cross a 64 KiB boundary and carry an
        // 04 record that can be damaged too.
        QByteArray text =
            ImageToHexText(image.data(), int(image.size()), 0xFFE0 + rng.bounded(64u));
        // One to three changes, since the loop also runs for k = 0. A truncation can empty the
        // text, and then there is no position left to pick.
        for (int k = int(rng.bounded(3u)); k >= 0 && !text.isEmpty(); --k) {
            const int at = int(rng.bounded(uint32_t(text.size())));
            switch (rng.bounded(4)) {
            case 0:
                // The -1 leaves out the array's closing NUL, which would end the text for the
                // reader.
                text[at] = junk[rng.bounded(uint32_t(sizeof junk - 1))];
                break;
            case 1:
                text.remove(at, 1);
                break;
            case 2:
                text.insert(at, junk[rng.bounded(uint32_t(sizeof junk - 1))]);
                break;
            case 3:
                text.truncate(at);
                break;
            }
        }
        SCOPED_TRACE(text.toStdString());

        QString wantError;
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> records;
        // The reference result. Splitting at LF and then at CR turns a CR LF pair into an extra
        // empty line, which HexToBytes takes as no record.
        wantError = ErrorOf([&] {
            // Lives outside the loops because an address record holds for the lines that follow
            // it.
            uint32_t base = 0;
            for (const QByteArray& raw : text.split('\n'))
                for (const QByteArray& line : raw.split('\r')) {
                    uint16_t address = 0;
                    uint8_t bytes[255];
                    const int n = HexToBytes(line, address, base, bytes);
                    if (n > 0) records.push_back({uint64_t(base) + address, {bytes, bytes + n}});
                }
        });
        std::optional<Loaded> got;
        // Comparing the messages also checks that both readers stop at the same line, since the
        // message quotes it.
        ASSERT_EQ(ErrorOf([&] { got = Load(text); }), wantError);
        std::optional<Loaded> pieces;
        // Buffers of 1 to 40 characters are shorter than a full 16-byte record of 43, so such
        // lines are cut between pieces.
        ASSERT_EQ(ErrorOf([&] { pieces = LoadInPieces(text, 1 + rng.bounded(40u)); }), wantError);
        if (!got) continue;
        ASSERT_EQ(pieces->span.Min, got->span.Min);
        ASSERT_EQ(pieces->image, got->image);
        ASSERT_EQ(got->span.HasData, !records.empty());
        // Records are laid over the fill in text order, so where two overlap the later one wins,
        // as the reader must have it.
        std::vector<uint8_t> want(got->image.size(), 0xFF);
        for (const auto& [a, bytes] : records) {
            // The lower bound comes first because the subtraction after it is unsigned. Both are
            // fatal: the copy would otherwise write outside want.
            ASSERT_GE(a, got->span.Min);
            ASSERT_LE(a - got->span.Min + bytes.size(), want.size());
            std::copy(bytes.begin(), bytes.end(), want.begin() + qsizetype(a - got->span.Min));
        }
        ASSERT_EQ(got->image, want);
    }
}

// A line may run on after its checksum without end: the piecewise reader
// keeps only its start, yet reads it as the whole text would be read, and
// still ends the text at a NUL in the part it skips.
TEST(HexText, PieceReaderCutsLongLines) {
    // Longer than the largest buffer tried below, so no piece can hold a whole long line; z is
    // neither a digit nor a blank.
    const QByteArray tail(3 * HexLineKept + 5, 'z');
    const struct {
        const char* name;
        QByteArray text;
        size_t size; // of the image; 0: refused
    } cases[] = {
        {"RecordWithLongTail", ":0100000011EE" + tail + "\r\n:0100010022DC\n", 2},
        {"CrEndsTheLongLine", ":0100000011EE" + tail + "\r:0100010022DC", 2},
        {"NulInTheSkippedPart", ":0100000011EE" + tail + QByteArray(1, '\0') + "\n:0100010022DC\n",
         1},
        {"LongGarbageLine", tail + "\n:0100010022DC\n", 1},
        {"LongLinearRecord", ":020000041234B4" + tail + "\n:0100010022DC\n", 1},
        {"LongLastLine", ":0100000011EE\n" + tail, 1},
        {"LongBadLine", ":0100000011EE\n:03001000010203E8" + tail + "\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Loaded> want;
        const QString wantError = ErrorOf([&] { want = Load(c.text); });
        // A refused text counts as size 0. Only the start of the message is printed, because it
        // may quote a line with the long tail.
        ASSERT_EQ(want ? want->image.size() : 0, c.size) << wantError.left(80).toStdString();
        // A buffer shorter than a record, one of exactly the kept length and one three times as
        // long must give the same result.
        for (const size_t bufSize : {size_t(7), HexLineKept, 3 * HexLineKept}) {
            SCOPED_TRACE(bufSize);
            size_t asked = 0;
            std::optional<Loaded> got;
            EXPECT_EQ(ErrorOf([&] { got = LoadInPieces(c.text, bufSize, &asked); }), wantError);
            // A small buffer may grow to HexLineKept but no further, so an endless line cannot
            // make the reader ask for ever larger pieces.
            EXPECT_LE(asked, std::max(bufSize, HexLineKept));
            if (!want) continue;
            // Guards the dereferences below in case only the piecewise read was refused.
            ASSERT_TRUE(got);
            EXPECT_EQ(got->span.Min, want->span.Min);
            EXPECT_EQ(got->image, want->image);
        }
    }
}

// The file may change between the two passes: whatever the second one finds,
// it writes only inside the span the first one sized the image for.
TEST(HexText, StoreStaysInsideTheScannedSpan) {
    const auto record = [](uint16_t address, const std::vector<uint8_t>& bytes) {
        return BufferToHex(uint16_t(bytes.size()), address, 0, Block(bytes).data()) + "\n";
    };
    const QByteArray scanned = record(0x10, {1, 2, 3, 4});
    // The scanned span is 10 to 13 in hex. The nines start below it, the sevens run past its end,
    // 40 lies outside, and the last record falls at 10011 after the 04 record. Only the one at 11
    // fits completely.
    const QByteArray changed = record(0x0E, {9, 9, 9}) + record(0x11, {5, 6}) +
                               record(0x13, {7, 7}) + record(0x40, {8}) + ":020000040001F9\n" +
                               record(0x11, {8});
    const THexSpan span = ScanHexText(scanned.constData(), size_t(scanned.size()));
    ASSERT_EQ(span.Size(), 4u);
    // The image has 4 bytes with 16 guard bytes on each side, so a write just before or after it
    // shows up in the comparison.
    std::vector<uint8_t> guarded(4 + 2 * 16, 0xEE);
    StoreHexText(changed.constData(), size_t(changed.size()), span, guarded.data() + 16);
    std::vector<uint8_t> want(guarded.size(), 0xEE);
    // Index 16 stands for address 10, so 5 and 6 from address 11 belong at 17 and 18. Records that
    // overlap the span only in part are dropped whole: address 10 gets no 9 and address 13 no 7.
    want[17] = 5, want[18] = 6;
    EXPECT_EQ(guarded, want);
}

// What editors and joined files put around records: nothing of it loses a
// record, and each line that is no record is counted for the warning.
struct LinesCase {
    const char* name;
    QByteArray text;
    uint64_t min;
    std::vector<uint8_t> image;
    // Lines that hold something but no record. Blank lines, end records and the byte-order mark at
    // the start do not count.
    uint64_t notRecords;
};

class ReaderLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(ReaderLines, KeepEveryRecordAndCountTheRest) {
    const LinesCase& c = GetParam();
    const Loaded whole = Load(c.text);
    EXPECT_EQ(whole.span.Min, c.min);
    EXPECT_EQ(whole.image, c.image);
    EXPECT_EQ(whole.span.NotRecords, c.notRecords);
    // pieces that cut the byte-order mark and the blanks apart
    for (const size_t bufSize : {size_t(1), size_t(2), size_t(5)}) {
        SCOPED_TRACE(bufSize);
        const Loaded pieces = LoadInPieces(c.text, bufSize);
        // The count is compared along with the image, because a line cut between pieces must still
        // be counted once.
        EXPECT_EQ(pieces.span.Min, c.min);
        EXPECT_EQ(pieces.image, c.image);
        EXPECT_EQ(pieces.span.NotRecords, c.notRecords);
    }
}

// The mark is skipped only at the start of the text: on a later line it makes that line no record,
// so its byte is missing and the count is 1. In LowerCaseChecksums the 04 record moves the last
// byte to 10000, so the image needs 0x10001 bytes. An end record in the middle of joined files
// neither stops the reading nor counts.
INSTANTIATE_TEST_SUITE_P(
    HexText, ReaderLines,
    ::testing::Values(
        LinesCase{
            "ByteOrderMark", "\xEF\xBB\xBF:0100000011EE\r\n:0100010022DC\r\n", 0, {0x11, 0x22}, 0},
        LinesCase{"ByteOrderMarkAlone", "\xEF\xBB\xBF:0100000011EE", 0, {0x11}, 0},
        LinesCase{
            "BlanksAroundRecords", "  :0100000011EE  \r\n\t:0100010022DC\t\n", 0, {0x11, 0x22}, 0},
        LinesCase{"BlanksBeforeOtherRecords",
                  " :020000041234B4\n\t:0100000011EE\n",
                  0x12340000,
                  {0x11},
                  0},
        LinesCase{"BlankLinesAreNoneOfThem",
                  ":0100000011EE\n   \n\t\r\n\n  :0100010022DC",
                  0,
                  {0x11, 0x22},
                  0},
        LinesCase{"LowerCaseChecksums",
                  ":0100000011ee\n:03000100010101f9\n:020000040001f9\n"
                  ":0100000033cc\n",
                  0,
                  [] {
                      std::vector<uint8_t> v(0x10001, 0xFF);
                      v[0] = 0x11, v[1] = 1, v[2] = 1, v[3] = 1, v[0x10000] = 0x33;
                      return v;
                  }(),
                  0},
        LinesCase{"LinesThatAreNoRecord",
                  "garbage\n:0100000011EE\n; a comment\r\n  xyz \n"
                  ":0100010022DC\nlast",
                  0,
                  {0x11, 0x22},
                  4},
        LinesCase{"MarkPastTheStart", ":0100000011EE\n\xEF\xBB\xBF:0100010022DC\n", 0, {0x11}, 1},
        LinesCase{"JoinedByHand",
                  ":0100000011EE\r\n:00000001FF\r\n :0100010022DC\r\n:00000001FF",
                  0,
                  {0x11, 0x22},
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- against srecord ------------------------------------------------------

class WithTools : public ::testing::Test {
protected:
    QString Path(const QString& name) const { return dir.filePath(name); }
    // The image srecord says a HEX file holds, from min, holes as FF.
    QByteArray SrecImage(const QString& srec, const QString& hex, uint64_t min) {
        // One fixed name, written anew by each call, so the result is read back before the next
        // one.
        const QString out = Path("srec-image.bin");
        // The bracketed part fills the HEX file's own address range with FF where it has no data.
        // A raw binary starts at address 0, so the offset of minus min moves the first byte there
        // and spares a run of padding. EXPECT is used because a fatal assertion cannot stand in a
        // function that returns a value.
        EXPECT_TRUE(RunTool(srec, {"(", hex, "-intel", "-fill", "0xFF", "-over", hex, "-intel", ")",
                                   "-offset", "-" + QString::number(min), "-o", out, "-binary"}));
        return ReadAll(out);
    }
    // QTemporaryDir deletes the folder with its contents when the test's fixture is destroyed.
    QTemporaryDir dir;
};

TEST_F(WithTools, SrecCatReadsWhatWeWrite) {
    KV_REQUIRE_TOOL(srec, "srec_cat");
    QRandomGenerator rng(5);
    // The second base lies 7 bytes below a 64 KiB boundary, so the first record is a short one and
    // an 04 record follows at once.
    for (uint32_t base : {0x0u, 0x00F3FFF9u}) {
        SCOPED_TRACE(base);
        // Large enough to cross dozens of 64 KiB boundaries. The odd 77 makes the last record a
        // partial one: 13 bytes at base 0.
        const auto image = SparseImage(rng, 3 * 1024 * 1024 + 77);
        const QString hex = Path("ours.hex"), bin = Path("theirs.bin");
        WriteAll(hex, ImageToHexText(image.data(), int(image.size()), base));
        ASSERT_TRUE(RunTool(
            srec, {hex, "-intel", "-offset", "-" + QString::number(base), "-o", bin, "-binary"}));
        const QByteArray theirs = ReadAll(bin);
        // The sizes are settled first, since memcmp below reads image.size() bytes from both
        // sides.
        ASSERT_EQ(size_t(theirs.size()), image.size());
        EXPECT_EQ(std::memcmp(theirs.constData(), image.data(), image.size()), 0);
    }
}

TEST_F(WithTools, WeReadWhatSrecCatWrites) {
    KV_REQUIRE_TOOL(srec, "srec_cat");
    QRandomGenerator rng(9);
    struct Piece {
        // Absolute address of the piece. The lowest piece must come first in the list, because its
        // address is used as the expected start of the image.
        uint32_t at;
        int size;
    };
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        QStringList options;
        const char* mustHold;    // a record kind the file must show
        const char* mustNotHold; // and one it must not
    };
    // Three ways to write addresses: plain 16-bit ones with records of 32 bytes, linear 04 records
    // with a data length that is no power of two, and segment 02 records for 24-bit addresses.
    const std::vector<Case> cases = {
        {"No04Records",
         {{0x0100, 3000}, {0x8000, 17}, {0xFF00, 256}},
         {"--address-length=2"},
         ":20",
         ":02000004"},
        {"With04Records",
         {{0x0FFF0, 40}, {0x34567, 70000}, {0x1230000, 5}},
         {"-obs=27"},
         ":02000004",
         ":02000002"},
        {"With02Records",
         {{0x1FFF0, 40}, {0x34567, 9000}, {0xF0000, 300}},
         {"--address-length=3"},
         ":02000002",
         ":02000004"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList args;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const QString bin = Path(QString("piece%1.bin").arg(i));
            const auto bytes = RandomBytes(rng, size_t(c.pieces[i].size));
            WriteAll(bin, QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                     qsizetype(bytes.size())));
            // Each piece is a raw file that srec_cat moves to its address; listing them one after
            // another joins them into one output.
            args << bin << "-binary"
                 << "-offset" << QString::number(c.pieces[i].at);
        }
        const QString hex = Path("theirs.hex");
        args << "-o" << hex << "-intel" << c.options;
        ASSERT_TRUE(RunTool(srec, args));
        const QByteArray text = ReadAll(hex);
        // Without these two checks a change in what srec_cat writes could leave the test passing
        // while the record kind it is meant for no longer occurs.
        ASSERT_TRUE(text.contains(c.mustHold));
        ASSERT_FALSE(text.contains(c.mustNotHold));

        const Loaded ours = Load(text);
        EXPECT_EQ(ours.span.Min, c.pieces.front().at);
        const QByteArray theirs = SrecImage(srec, hex, c.pieces.front().at);
        ASSERT_EQ(size_t(theirs.size()), ours.image.size());
        EXPECT_EQ(std::memcmp(theirs.constData(), ours.image.data(), ours.image.size()), 0);
    }
}

// A real 8051 toolchain: sdcc's linker writes records out of address order
// and of uneven lengths.
TEST_F(WithTools, WeReadWhatSdccWrites) {
    KV_REQUIRE_TOOL(sdcc, "sdcc");
    KV_REQUIRE_TOOL(srec, "srec_cat");
    // The array at 0800 has 3 bytes and lies past the rest of the program, which fixes the highest
    // address at 0802 and leaves a hole below it.
    WriteAll(Path("blink.c"),
             "__code const unsigned char table[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, "
             "15, 16, 17};\n"
             "__code __at(0x0800) const unsigned char late[] = {0xA5, 0x5A, 0x3C};\n"
             "volatile unsigned char sink;\n"
             "void timer0(void) __interrupt(1) { sink++; }\n"
             "void main(void) {\n"
             "    unsigned char i;\n"
             "    for (i = 0; i < sizeof table; ++i) sink = table[i] + late[i & 1];\n"
             "    for (;;) {}\n"
             "}\n");
    // Run inside the test's folder, since the source and the output are given by bare names.
    ASSERT_TRUE(RunTool(sdcc, {"-mmcs51", "blink.c", "-o", "blink.ihx"}, dir.path()));
    const QByteArray text = ReadAll(Path("blink.ihx"));

    // Make sure the file is the awkward kind this test is about.
    uint32_t last = 0, lengths = 0;
    bool outOfOrder = false;
    for (const QByteArray& line : text.split('\n')) {
        // In a record the count stands at characters 1 and 2, the address at 3 to 6 and the type
        // at 7 and 8. Only data records, type 00, are looked at.
        if (!line.startsWith(':') || line.mid(7, 2) != "00") continue;
        const uint32_t a = line.mid(3, 4).toUInt(nullptr, 16);
        // Set once a record starts below the one before it, and kept from then on.
        outOfOrder |= a < last;
        last = a;
        // One bit for each length, so the number of set bits is the number of different lengths.
        // The mask keeps the shift below 32; lengths that are 32 apart share a bit.
        lengths |= 1u << (line.mid(1, 2).toUInt(nullptr, 16) & 31);
    }
    ASSERT_TRUE(outOfOrder);
    ASSERT_GT(__builtin_popcount(lengths), 3);

    const Loaded ours = Load(text);
    EXPECT_EQ(ours.span.Min, 0u);
    EXPECT_EQ(ours.span.Max, 0x802u);
    const QByteArray theirs = SrecImage(srec, Path("blink.ihx"), 0);
    ASSERT_EQ(size_t(theirs.size()), ours.image.size());
    EXPECT_EQ(std::memcmp(theirs.constData(), ours.image.data(), ours.image.size()), 0);
    // The image starts at address 0, so the index is the address: this is the first byte of the
    // array placed at 0800.
    EXPECT_EQ(ours.image[0x800], 0xA5);
}

// A record after a type 02 record that runs past the end of its segment goes
// on at the segment's start, as srec_cat reads it; after a type 04 record it
// runs on into the next 64 KiB.
namespace {

// Builds a record of a chosen type with a correct checksum, CR LF included. The data must not
// exceed 255 bytes, as ByteToHex keeps just the low byte of the count.
QByteArray Record(uint16_t address, uint8_t type, const std::vector<uint8_t>& data) {
    QByteArray r = ":";
    unsigned sum = unsigned(data.size()) + (address >> 8) + (address & 0xFF) + type;
    r += ByteToHex(unsigned(data.size())) + ByteToHex(address >> 8) + ByteToHex(address) +
         ByteToHex(type);
    for (uint8_t b : data) {
        r += ByteToHex(b);
        sum += b;
    }
    // The negated sum, cut to its low byte, brings the record's total to 0 modulo 256; carries
    // above the low byte do not matter.
    return r + ByteToHex(0u - sum) + "\r\n";
}

// Consecutive values make a misplaced byte visible. They wrap at 256: 255 values from 7 end with
// 5.
std::vector<uint8_t> Counting(int n, int from = 0) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[size_t(i)] = uint8_t(from + i);
    return v;
}

struct SegmentCase {
    const char* name;
    QByteArray text;
    // Lowest address after wrapping, which can lie below the address of the first record.
    uint64_t min;
};

// WithTools already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SegmentWrap : public WithTools, public ::testing::WithParamInterface<SegmentCase> {};

} // namespace

TEST_P(SegmentWrap, AsSrecCatReadsIt) {
    KV_REQUIRE_TOOL(srec, "srec_cat");
    const SegmentCase& c = GetParam();
    const QString hex = Path("segments.hex");
    // The end record is added to the file srec_cat gets, while our readers take the text without
    // one.
    WriteAll(hex, c.text + ":00000001FF\r\n");
    const QByteArray theirs = SrecImage(srec, hex, c.min);
    // Both readers must agree with srec_cat; pieces of 7 characters split each record, so the
    // segment rule has to hold across pieces.
    for (const Loaded& ours : {Load(c.text), LoadInPieces(c.text, 7)}) {
        EXPECT_EQ(ours.span.Min, c.min);
        ASSERT_EQ(size_t(theirs.size()), ours.image.size());
        EXPECT_EQ(std::memcmp(theirs.constData(), ours.image.data(), ours.image.size()), 0);
    }
}

// Segment 1000 is base 10000: 16 bytes at FFF8 put 8 at 1FFF8 and the other 8 back at 10000.
// Segment 1234 is base 12340, so of 40 bytes at FFF0 the last 24 go to 12340. In
// LinearRecordsRunOn the first record wraps, but after the 04 record 8 bytes from 3FFFC run on to
// 40003.
INSTANTIATE_TEST_SUITE_P(
    HexText, SegmentWrap,
    ::testing::Values(SegmentCase{"SixteenAtFFF8",
                                  ":020000021000EC\r\n" + Record(0xFFF8, 0, Counting(16)), 0x10000},
                      SegmentCase{"SegmentOffA64KiBBoundary",
                                  ":020000021234" + ByteToHex(0u - (2 + 2 + 0x12 + 0x34)) + "\r\n" +
                                      Record(0xFFF0, 0, Counting(40)),
                                  0x12340},
                      SegmentCase{"LongRecordFromSegmentZero",
                                  ":020000020000FC\r\n" + Record(0xFF80, 0, Counting(255, 7)), 0},
                      SegmentCase{"LinearRecordsRunOn",
                                  ":020000021000EC\r\n" + Record(0xFFFC, 0, Counting(8)) +
                                      ":020000040003F7\r\n" + Record(0xFFFC, 0, Counting(8, 100)),
                                  0x10000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HexText, SegmentWrapPutsTheLastBytesAtTheSegmentStart) {
    // The same text as SixteenAtFFF8, checked without a tool. The image covers the whole segment
    // from 10000 to 1FFFF, with values 8 to 15 at its start and 0 to 7 at its end.
    const Loaded got = Load(":020000021000EC\r\n" + Record(0xFFF8, 0, Counting(16)));
    EXPECT_EQ(got.span.Min, 0x10000u);
    ASSERT_EQ(got.image.size(), 0x10000u);
    EXPECT_EQ(std::vector<uint8_t>(got.image.begin(), got.image.begin() + 8), Counting(8, 8));
    EXPECT_EQ(std::vector<uint8_t>(got.image.end() - 8, got.image.end()), Counting(8));
}

// ---------------------------------------------------------------------------
// Whether a text is all records: the same answer however it is cut into
// pieces, a byte-order mark or a record split included.

class HexTextCheckPieces : public ::testing::TestWithParam<THexRuleCase> {};

TEST_P(HexTextCheckPieces, TheAnswerDoesNotDependOnThePieces) {
    const THexRuleCase& c = GetParam();
    const QByteArray t = c.Content();
    // Names play no part here: contents of each rule other than Binary must be recognised as
    // records.
    const bool records = c.Rule != THexRule::Binary;
    // Trying each cut feeds the whole text again, which would be slow for large contents. These
    // must instead be settled after one character more than a record can have, so a caller can
    // stop reading early.
    if (t.size() > 4096) { // the large cases: decided within the first line
        THexTextCheck check;
        check.Feed(t.constData(), THexTextCheck::MaxRecordChars + 1);
        EXPECT_TRUE(check.Decided());
        EXPECT_FALSE(check.Finish());
        return;
    }
    // Cuts at 0 and at the full size are included, so an empty piece before or after the text must
    // not change the answer.
    for (qsizetype cut = 0; cut <= t.size(); ++cut) {
        THexTextCheck check;
        check.Feed(t.constData(), size_t(cut));
        check.Feed(t.constData() + cut, size_t(t.size() - cut));
        EXPECT_EQ(check.Finish(), records) << "cut at " << cut;
    }
    // Single characters put a border at every position at once, so whatever the check needs to
    // remember has to survive each call.
    THexTextCheck bytes;
    for (char ch : t)
        bytes.Feed(&ch, 1);
    EXPECT_EQ(bytes.Finish(), records);
}

// The same table drives the window test of the HEX rule, so a case added there is tried against
// the piecewise check as well.
INSTANTIATE_TEST_SUITE_P(Cases, HexTextCheckPieces, ::testing::ValuesIn(HexRuleCases()),
                         HexRuleCaseName);

// The mark counts only when complete and in front of records. Two of its three bytes, one byte
// alone, the mark with nothing after it and a mark behind a record must each give false.
TEST(HexTextCheck, ABrokenByteOrderMarkIsNoRecord) {
    for (const QByteArray& t :
         {QByteArray("\xEF\xBB:00000001FF"), QByteArray("\xEF"), QByteArray("\xEF\xBB\xBF"),
          QByteArray(":00000001FF\xEF\xBB\xBF")}) {
        THexTextCheck check;
        check.Feed(t.constData(), size_t(t.size()));
        EXPECT_FALSE(check.Finish()) << t.toStdString();
    }
}
