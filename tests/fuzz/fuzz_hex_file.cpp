// Loading an Intel HEX file: the two passes LoadHexFile makes over the file
// in pieces (ForEachHexPiece, ScanHexChunk, StoreHexChunk), on arbitrary
// contents, checked against the whole-text reader; and files WriteHexText
// made, read back.
#include "common/Exceptions.h"
#include "files/RUtilites.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstring>
#include <optional>

namespace {

// Loads the same HEX text in pieces and as a whole and demands the same error, span and bytes from
// both. Each way makes a first pass to find the span, sizes an image by it and stores into that in
// a second pass; a TLoaded carries the outcome. In odd modes the input is an image instead, which
// is written as HEX text and must come back from the piecewise load unchanged. The input also
// picks the buffer and read sizes, so lines are cut at arbitrary places.
struct TLoaded {
    std::optional<QString> Error;
    THexSpan Span;
    std::vector<uint8_t> Image;
};

// Both loaders prefill with the same value, so bytes that no record covers compare equal.
constexpr uint8_t Fill = 0xA5;
// The fuzzer's memory limit, not the program's: larger spans are only scanned.
constexpr uint64_t MaxStored = 1 << 18;

// As LoadHexFile does it, with a piece buffer of bufSize characters and
// reads of at most readSize characters.
TLoaded LoadInPieces(const QByteArray& file, size_t bufSize, size_t readSize) {
    TLoaded r;
    std::vector<char> buf(bufSize);
    // Returns 0 at the end of the file and may return less than asked for: with n 64, readSize 20
    // and 10 bytes left it gives 10.
    auto read = [&](char* into, size_t n, uint64_t at) -> size_t {
        if (at >= uint64_t(file.size())) return 0;
        n = std::min({n, readSize, size_t(uint64_t(file.size()) - at)});
        std::memcpy(into, file.constData() + at, n);
        return n;
    };
    try {
        // Each pass has a stream state of its own, because the second starts again at the
        // beginning of the file.
        THexStream scan;
        ForEachHexPiece(buf, read, [&](const char* t, size_t n, bool final) {
            return ScanHexChunk(t, n, final, scan, r.Span);
        });
        // The image stays empty here. LoadWhole stops on the same condition, so the two results
        // still compare equal.
        if (!r.Span.HasData || r.Span.Size() > MaxStored) return r;
        r.Image.assign(size_t(r.Span.Size()), Fill);
        THexStream store;
        ForEachHexPiece(buf, read, [&](const char* t, size_t n, bool final) {
            return StoreHexChunk(t, n, final, store, r.Span, r.Image.data());
        });
    } catch (const Exception& e) {
        // Span and Image may be partly filled by now, so after an error only Error is compared.
        r.Error = e.Message();
    }
    return r;
}

TLoaded LoadWhole(const QByteArray& file) {
    TLoaded r;
    try {
        r.Span = ScanHexText(file.constData(), size_t(file.size()));
        if (!r.Span.HasData || r.Span.Size() > MaxStored) return r;
        r.Image.assign(size_t(r.Span.Size()), Fill);
        StoreHexText(file.constData(), size_t(file.size()), r.Span, r.Image.data());
    } catch (const Exception& e) {
        r.Error = e.Message();
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    // Gives 1 to 64, never 0; the smallest buffer holds a single character.
    const size_t bufSize = 1 + in.Byte() % 64;
    const size_t readSize = 1 + in.Word() % 5000;

    if (mode & 1) {
        // A file the program wrote loads as the image it was written from.
        const uint32_t begAddr = mode & 2 ? in.Long() : in.Word();
        const QByteArray image = in.Bytes(in.Left());
        const int count = int(image.size());
        // The last byte must have a 32-bit address: 0xFFFFFFFF with one byte is taken, with two it
        // is not. The sum is made in 64 bits so that it cannot wrap.
        if (count == 0 || uint64_t(begAddr) + uint64_t(count) - 1 > 0xFFFFFFFFu) return 0;
        QByteArray file;
        WriteHexText(reinterpret_cast<const uint8_t*>(image.constData()), count, begAddr,
                     [&](const char* t, size_t n) { file.append(t, qsizetype(n)); });
        Check(file == ImageToHexText(reinterpret_cast<const uint8_t*>(image.constData()), count,
                                     begAddr),
              "WriteHexText and ImageToHexText write different texts");
        const TLoaded l = LoadInPieces(file, bufSize, readSize);
        Check(!l.Error, "a file the program wrote does not load");
        Check(l.Span.HasData && l.Span.Min == begAddr && l.Span.Size() == uint64_t(count),
              "a written file loads with another span");
        Check(l.Image.size() == size_t(count) &&
                  std::memcmp(l.Image.data(), image.constData(), size_t(count)) == 0,
              "a written file loads with other bytes");
        return 0;
    }

    const QByteArray file = in.Bytes(in.Left());
    const TLoaded pieces = LoadInPieces(file, bufSize, readSize);
    const TLoaded whole = LoadWhole(file);
    if (whole.Error || pieces.Error) {
        // Comparing the optionals covers both cases: one way failing alone, and both failing with
        // different messages.
        Check(whole.Error == pieces.Error, "reading in pieces fails otherwise than reading whole");
        return 0;
    }
    Check(pieces.Span.HasData == whole.Span.HasData && pieces.Span.Min == whole.Span.Min &&
              pieces.Span.Max == whole.Span.Max,
          "reading in pieces finds another span");
    Check(!whole.Span.HasData || whole.Span.Max - whole.Span.Min < 0x100000000ull,
          "a span beyond 32-bit addresses");
    Check(pieces.Image == whole.Image, "reading in pieces stores other bytes");
    return 0;
}
