// One Intel HEX record line: HexToBytes (both address forms) and HexToBuffer
// on arbitrary lines, checked against each other, and records made by
// BufferToHex and WordToHex read back.
#include "common/Exceptions.h"
#include "files/RUtilites.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstring>
#include <memory>
#include <optional>

namespace {

// Decodes one record line by several routines and compares what they give. Decode32 runs the
// 32-bit HexToBytes, and its TDecoded is the yardstick that CheckLine holds the 16-bit form and
// HexToBuffer against. In odd modes the line is a record made by BufferToHex, which must first
// read back as written; otherwise it is raw input. Either way it ends in CheckLine, with an upper
// address, buffer base and block size from the input.
struct TDecoded {
    int Count = 0;
    uint16_t Address = 0;
    uint32_t Base = 0;
    // Only the first Count bytes are set; the rest are uninitialised and must not be compared.
    uint8_t Bytes[255];
    std::optional<QString> Error;
};

// The base goes in as the one in force and may come back changed by the line. On an error Count
// stays 0.
TDecoded Decode32(QByteArrayView line, uint32_t base) {
    TDecoded d;
    d.Base = base;
    // Exactly the room the routine may use: a byte more is a report.
    auto bytes = std::make_unique<uint8_t[]>(255);
    try {
        d.Count = HexToBytes(line, d.Address, d.Base, bytes.get());
        Check(d.Count >= 0 && d.Count <= 255, "a count beyond a record's");
        std::memcpy(d.Bytes, bytes.get(), size_t(d.Count));
    } catch (const Exception& e) {
        d.Error = e.Message();
    }
    return d;
}

void CheckLine(QByteArrayView line, uint16_t upper, int32_t bufBase, int32_t blockCount) {
    const TDecoded wide = Decode32(line, uint32_t(upper) << 16);

    // The 16-bit form agrees with the 32-bit one, but for a segment base
    // that is no multiple of 64 KiB.
    uint16_t address = 0, up = upper;
    auto bytes = std::make_unique<uint8_t[]>(255);
    std::optional<QString> error;
    int count = 0;
    try {
        count = HexToBytes(line, address, up, bytes.get());
    } catch (const Exception& e) {
        error = e.Message();
    }
    if (wide.Error) {
        Check(error == wide.Error, "the two HexToBytes forms fail differently");
    } else if (wide.Base & 0xFFFF) {
        // Such a base cannot be expressed by an upper word alone: 0x12340 would lose its low part
        // 0x2340.
        Check(error.has_value(), "a segment base off a 64 KiB boundary was taken");
    } else {
        Check(!error, "the 16-bit HexToBytes failed where the 32-bit one did not");
        Check(count == wide.Count && address == wide.Address, "the two HexToBytes forms differ");
        Check(up == uint16_t(wide.Base >> 16), "the upper address differs from the base");
        Check(std::memcmp(bytes.get(), wide.Bytes, size_t(count)) == 0,
              "the two HexToBytes forms give other bytes");
    }

    // HexToBuffer stores what HexToBytes decodes, inside the block only.
    const size_t total = 4 + size_t(blockCount);
    auto block = std::make_unique<uint8_t[]>(total);
    // A pattern in which neighbouring bytes differ, so that a misplaced store is likely to show.
    // The count then overwrites its first four bytes.
    for (size_t i = 0; i < total; ++i)
        block[i] = uint8_t(i * 13);
    // Low byte first: a count of 0x1180 is stored as 80 11 00 00.
    for (int i = 0; i < 4; ++i)
        block[size_t(i)] = uint8_t(uint32_t(blockCount) >> (8 * i));
    auto copy = std::make_unique<uint8_t[]>(total);
    std::memcpy(copy.get(), block.get(), total);
    uint16_t stored = 0;
    bool failed = false;
    try {
        stored = HexToBuffer(line, bufBase, block.get());
    } catch (const EConvertError&) {
        // Only EConvertError counts as a refusal; an exception of another type leaves the function
        // and ends the run.
        failed = true;
    }
    if (failed) {
        Check(std::memcmp(block.get(), copy.get(), total) == 0,
              "a failed HexToBuffer stored bytes");
        return;
    }
    // This holds in one direction only: HexToBuffer may take a line HexToBytes refuses, and then
    // just the place of its stores is checked. The result is the record's full count, even where
    // part of the record lies outside the block.
    if (!wide.Error && wide.Count > 0)
        Check(stored == wide.Count, "HexToBuffer missed a data record HexToBytes took");
    for (int64_t i = 0; i < blockCount; ++i) {
        // The index within the record of the byte that belongs at block position i. With bufBase
        // -16 and address 0x20, position 16 gives 16 + 16 - 32 = 0, the record's first byte; a
        // negative k lies before the record.
        const int64_t k = i - int64_t(bufBase) - wide.Address;
        const bool written = stored > 0 && k >= 0 && k < stored;
        if (!written) {
            Check(block[size_t(4 + i)] == copy[size_t(4 + i)],
                  "HexToBuffer stored outside its record");
        } else if (!wide.Error && wide.Count > 0) {
            Check(block[size_t(4 + i)] == wide.Bytes[k], "HexToBuffer stored other bytes");
        }
    }
    Check(std::memcmp(block.get(), copy.get(), 4) == 0, "HexToBuffer changed the block count");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    const uint16_t upper = in.Word();
    // Gives -0x10000 to 0x1FFFF, so records can fall before, across or behind the block.
    const int32_t bufBase = int32_t(in.Long() % 0x30000) - 0x10000;
    const int32_t blockCount = in.Word() % 0x1200;

    if (mode & 1) {
        // A record the writer makes reads back as it was written.
        const uint16_t count = uint16_t(in.Byte() % 256);
        const uint16_t address = in.Word();
        const QByteArray payload = in.Bytes(count);
        std::vector<uint8_t> block(4 + size_t(count) + 8);
        // The data starts at 12: four bytes of count, then the offset 8 passed to BufferToHex. If
        // the payload is shorter than count, the rest stays zero.
        std::memcpy(block.data() + 4 + 8, payload.constData(), size_t(payload.size()));
        const QByteArray record = BufferToHex(count, address, 8, block.data());
        const TDecoded d = Decode32(record, 0);
        Check(!d.Error, "a record BufferToHex wrote does not read");
        if (count > 0) {
            Check(d.Count == count && d.Address == address,
                  "a written record reads back otherwise");
            Check(std::memcmp(d.Bytes, block.data() + 12, count) == 0,
                  "a written record's bytes read back otherwise");
        } else {
            Check(d.Count == 0, "the end record carries data");
        }
        // The word becomes the upper half of the base: 0x0002 must read back as 0x20000, with no
        // data.
        const TDecoded ext = Decode32(WordToHex(upper), 0);
        Check(!ext.Error && ext.Count == 0 && ext.Base == uint32_t(upper) << 16,
              "an address record WordToHex wrote reads back otherwise");
        CheckLine(record, upper, bufBase, blockCount);
        return 0;
    }
    const QByteArray line = in.Bytes(in.Left());
    CheckLine(line, upper, bufBase, blockCount);
    return 0;
}
