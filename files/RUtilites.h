// Intel HEX records: the record text routines and the whole-file reader and
// writer built on them. No widgets; byte strings throughout (every character
// of a record is ASCII).
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Two upper-case hex digits of the low byte of value.
QByteArray ByteToHex(unsigned value);

// The extended linear address record for upper, ended by CR LF (17 characters).
QByteArray WordToHex(uint16_t upper);

// Count 0: the end record ":00000001FF" and CR. Otherwise one data record of
// count bytes taken from the image block (count, then bytes) at byte indexes
// index .. index + count - 1, load address address, ended by CR. The caller
// keeps the indexes inside the block.
QByteArray BufferToHex(uint16_t count, uint16_t address, int index, const uint8_t* block);

// Decodes one record line into bytes (room for 255). Returns the number of
// data bytes to place at upper * 65536 + address, 0 when the line carries no
// data. Blanks before the ":" are skipped; the checksum's digits may be of
// either case. Upper is kept by the caller from line to line (start 0): a type 04
// record sets it, a type 02 record sets it to segment * 16 / 65536 (a segment
// whose base is not on a 64 KiB boundary cannot be expressed this way and is
// refused; the 32-bit overload takes any). Types 03 and 05 are skipped, a
// type above 05 is refused. Failures are Exception with the line in the text.
int HexToBytes(QByteArrayView line, uint16_t& address, uint16_t& upper, uint8_t* bytes);
// Same, with the base address of the following data records kept in full:
// data go to base + address.
int HexToBytes(QByteArrayView line, uint16_t& address, uint32_t& base, uint8_t* bytes);

// Decodes one type 00 record (blanks before it skipped, checksum digits of
// either case) and stores its bytes into the image block at
// byte index base + address + k; indexes outside the block are not written.
// Returns the record's count, 0 when nothing was stored (not a record, end or
// other type, wrong checksum). Only a field that is not hex fails.
uint16_t HexToBuffer(QByteArrayView line, int base, uint8_t* block);

// ---- whole files ----------------------------------------------------------

// The largest image a file may give.
constexpr int MaxFileImage = 16777216;

// What the first pass over a HEX text found: the lowest and highest byte
// address of the data records, and how many lines were neither a record nor
// blank (skipped, for a warning).
struct THexSpan {
    uint64_t Min = 0;
    uint64_t Max = 0;
    bool HasData = false;
    uint64_t NotRecords = 0;
    uint64_t Size() const { return HasData ? Max - Min + 1 : 0; }
};

// First pass over a whole HEX text: checks every record (the messages of
// HexToBytes) and finds the span. Lines end at CR, LF or CR LF; the text ends
// at its size or its first NUL. A UTF-8 byte-order mark at its start and
// blanks before a record are skipped. The data of a record after a type 02
// record that runs past its segment's end go on at the segment's start.
// Allocates nothing.
THexSpan ScanHexText(const char* text, size_t size);

// Second pass: stores every data record's bytes at address - span.Min into
// data (span.Size() bytes); later lines win. The text must have passed
// ScanHexText with this span.
void StoreHexText(const char* text, size_t size, const THexSpan& span, uint8_t* data);

// The same two passes over a file read piece by piece: each call takes whole
// lines only (all of them when final) and returns how many characters it
// used; the caller keeps the rest for the next piece.
struct THexStream {
    uint32_t Base = 0;       // of extended address records seen so far
    bool Segment = false;    // Base came from a type 02 record
    bool Started = false;    // past a byte-order mark at the text's start
    bool Stopped = false;    // a NUL at a line start ends the text
    uint64_t NotRecords = 0; // lines that are neither a record nor blank
};
size_t ScanHexChunk(const char* text, size_t size, bool final, THexStream& st, THexSpan& span);
size_t StoreHexChunk(const char* text, size_t size, bool final, THexStream& st,
                     const THexSpan& span, uint8_t* data);

// Feeds use(text, size, final) with a text read through buf from its start:
// read(into, size, offset) puts up to size characters there and returns how
// many, 0 at the end. use returns how many it took; the rest is kept for the
// next piece. A line that fills a buffer of HexLineKept characters or more is
// handed over cut there and the rest of it skipped: no record field lies that
// far and a message shows less, so a hostile one-line file costs no memory.
constexpr size_t HexLineKept = 4096;
using THexRead = std::function<size_t(char* into, size_t size, uint64_t offset)>;
using THexUse = std::function<size_t(const char* text, size_t size, bool final)>;
void ForEachHexPiece(std::vector<char>& buf, const THexRead& read, const THexUse& use);

// The HEX file text of count bytes whose first byte has address begAddr: 04
// records where the upper address changes (none below 64 KiB), data records of
// at most 16 bytes that never cross a 64 KiB boundary, each ended by CR LF,
// and the end record without a line end. The last address must fit 32 bits.
QByteArray ImageToHexText(const uint8_t* data, int count, uint32_t begAddr);
// The same text handed to put in pieces of about 1 MiB, for writing a file
// without holding all of it.
void WriteHexText(const uint8_t* data, int count, uint32_t begAddr,
                  const std::function<void(const char* text, size_t size)>& put);

// Whether a text is Intel HEX throughout: every line that is not blank is
// one record (blanks before and after it allowed) of a type the reader takes
// (00 to 05), as long as its count says, with a good checksum, and there is
// at least one. A byte-order mark at the start is skipped and a NUL ends the
// text, as the reader has it. Fed piece by piece, it decides at the first
// line that is no record: a binary that happens to start with ":" costs a
// few bytes, not a read of the whole file.
class THexTextCheck {
public:
    // The longest record: ":", count, address, type, 255 data bytes, checksum.
    static constexpr size_t MaxRecordChars = 1 + 2 * (1 + 2 + 1 + 255 + 1);

    void Feed(const char* text, size_t size);
    // No more text changes the answer (a line that is no record, or a NUL).
    bool Decided() const { return failed_ || ended_; }
    // At the end of the text: all records, and at least one.
    bool Finish();

private:
    void EndLine();

    char line_[MaxRecordChars];
    size_t n_ = 0;
    size_t bom_ = 0;        // byte-order mark characters matched at the start
    bool started_ = false;  // past the byte-order mark
    bool trailing_ = false; // blanks after the record
    bool failed_ = false, ended_ = false;
    uint64_t records_ = 0;
};
