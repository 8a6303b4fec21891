// Image files without widgets: binary or Intel HEX by the extension (or, for
// other names, by what the file holds), read and written with the record code (files/RUtilites) and
// the safe file replacement. The main window's file commands and the command line share it.
#pragma once

#include "files/RUtilites.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// A HEX text this long is no image file; refused before it is read.
constexpr int64_t MaxHexText = int64_t(1) << 30;

// "File longer than 16 777 216 Byte!"
const QString& FileTooLongText();

// A file opened for reading, with its size. Only regular files: a directory,
// a FIFO or a device would fail late, block or never end. Throws Exception
// "Cannot open file ..." and "Stream read error"; a file whose size or
// modification time is not what it was at the open, or that ends before
// that size, "File ... changed while it was read".
class TReadFile {
public:
    explicit TReadFile(const QString& name);
    // An open descriptor, taken over; name is for the messages.
    TReadFile(int fd, const QString& name);
    ~TReadFile();
    TReadFile(const TReadFile&) = delete;
    TReadFile& operator=(const TReadFile&) = delete;

    int64_t Size() const { return size_; }
    // Exactly n bytes from the current position (the file shrank: an error).
    void Read(char* p, int64_t n);
    // Up to n bytes from offset at, 0 at the end; never past the size the
    // file had when opened.
    size_t ReadAt(char* into, size_t n, uint64_t at);
    // Runs use(text, size, final) over the file in pieces, from the start
    // (see ForEachHexPiece), every byte of the size it had when opened: each
    // pass reads the same text, or none gets through.
    void ForEachPiece(std::vector<char>& buf, const THexUse& use);

    // For tests: runs before every pass but the first, with the file's name.
    static inline std::function<void(const QString& name)> BetweenPasses;

private:
    [[noreturn]] void Changed() const;
    void CheckUnchanged() const;

    QString name_;
    int fd_ = -1;
    int64_t size_ = 0;
    int64_t mtimeSec_ = 0, mtimeNsec_ = 0;
    int passes_ = 0;
};

// The first pass over a HEX file (name for the texts): every record is
// checked and the span found before anything is kept. Throws Exception for
// a text too long, a bad record and a file without data records.
THexSpan ScanHexFile(TReadFile& f, std::vector<char>& buf, const QString& name);
// The second pass: stores the records into dest, which holds span.Size().
void StoreHexFile(TReadFile& f, std::vector<char>& buf, const THexSpan& span, uint8_t* dest);

enum class TImageFormat { Binary, Hex };

struct TImageFile {
    std::vector<uint8_t> Data;
    uint32_t Base = 0;       // byte address of Data[0]: a HEX file's lowest, 0 for a binary
    uint64_t NotRecords = 0; // of a HEX file: lines skipped as no record
    TImageFormat Format = TImageFormat::Binary;
    bool HexByContent = false; // read as HEX for its records, its name says binary
};

// "N lines were not records and were skipped"
QString NotRecordsText(uint64_t lines);

// The one extension rule of the window and the command line: ".hex", ".ihx"
// (sdcc's) and ".ihex", in any case, are Intel HEX; every other name is binary.
bool IsHexFileName(const QString& name);
// Whether the file's text is all Intel HEX records (THexTextCheck); it reads
// from the start only as far as it needs to decide.
bool HoldsHexRecords(TReadFile& f);
bool HoldsHexRecords(const QString& name);

// "NAME holds Intel HEX records"
QString HexRecordsText(const QString& name);

// Throws Exception with the program's texts: a file that cannot be opened,
// one too long, a HEX file with a bad record or without data. Without a
// format: HEX by the name, or for another name when it holds only records
// (HexByContent), binary otherwise.
TImageFile LoadImageFile(const QString& name, uint8_t fill = 0xFF,
                         std::optional<TImageFormat> format = std::nullopt);
// The same from a descriptor that need not be a file (standard input): it is
// read to its end first, into a temporary file, and no further than the
// largest image or HEX text.
TImageFile LoadImageStream(int fd, const QString& shownName, uint8_t fill,
                           std::optional<TImageFormat> format);

// count bytes from data; base is the HEX address of the first byte. Without
// a format, the name's.
void SaveImageFile(const QString& name, const uint8_t* data, size_t count, uint32_t base,
                   std::optional<TImageFormat> format = std::nullopt);
// The image written to a descriptor (standard output) as it goes.
void SaveImageStream(int fd, TImageFormat format, const uint8_t* data, size_t count, uint32_t base);
