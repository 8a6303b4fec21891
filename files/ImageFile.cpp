/*
 * Loads a memory image from a named file or an open descriptor, and saves one, as raw bytes or as
 * Intel HEX text. LoadImageFile opens a TReadFile on the file itself; LoadImageStream first copies
 * its input into a temporary file, and both then go through LoadImage. A raw image is read in one
 * go, while HEX text is passed over twice: ScanHexFile finds the address span, then StoreHexFile
 * fills a buffer of that size. The size and modification time noted when a TReadFile is made tie
 * the two passes together. Failures are thrown as exceptions, so a returned image is complete.
 */
#include "files/ImageFile.h"

#include "common/Exceptions.h"
#include "common/FileName.h"
#include "common/SafeFile.h"
#include "common/SysUtils.h"
#include "files/RUtilites.h"

#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QString& FileTooLongText() {
    static const QString text = QStringLiteral("File longer than 16 777 216 Byte!");
    return text;
}

QString NotRecordsText(uint64_t lines) {
    return QString::number(lines) + QStringLiteral(" lines were not records and were skipped");
}

// O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the other constructor then
// refuses it as not a regular file.
TReadFile::TReadFile(const QString& name)
    : TReadFile(::open(EncodeFileName(name).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), name) {
}

// Takes ownership of fd, also on failure: the destructor does not run for an object whose
// constructor throws, so a refused descriptor is closed here. A negative fd, from a failed open or
// dup, ends in the same error.
TReadFile::TReadFile(int fd, const QString& name) : name_(name), fd_(fd) {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd_ >= 0) ::close(fd_);
        throw Exception(Format("Cannot open file %s", {DisplayFileName(name)}));
    }
    size_ = st.st_size;
    mtimeSec_ = st.st_mtim.tv_sec;
    mtimeNsec_ = st.st_mtim.tv_nsec;
}

// Does not return. ReadAt relies on that: going on after a read of 0 bytes would test an errno
// that the read never set.
void TReadFile::Changed() const {
    throw Exception(Format("File %s changed while it was read", {DisplayFileName(name_)}));
}

void TReadFile::CheckUnchanged() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw Exception(QStringLiteral("Stream read error"));
    if (st.st_size != size_ || st.st_mtim.tv_sec != mtimeSec_ || st.st_mtim.tv_nsec != mtimeNsec_)
        Changed();
}

TReadFile::~TReadFile() {
    ::close(fd_);
}

// Reads from the descriptor's own position and gets exactly n bytes or throws; an early end of
// file counts as an error. Short reads are continued, at most 1 GiB per call.
void TReadFile::Read(char* p, int64_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd_, p, size_t(std::min<int64_t>(n, int64_t(1) << 30)));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw Exception(QStringLiteral("Stream read error"));
        p += got;
        n -= got;
    }
}

// Reads at a given offset without moving the descriptor's position. It may return less than asked,
// so callers loop; 0 means the noted end is reached. With a size of 100, a request for 64 bytes at
// 90 is cut to 10, and one at 100 returns 0.
size_t TReadFile::ReadAt(char* into, size_t n, uint64_t at) {
    if (at >= uint64_t(size_)) return 0;
    n = size_t(std::min<uint64_t>(n, uint64_t(size_) - at));
    for (;;) {
        const ssize_t got = ::pread(fd_, into, n, off_t(at));
        if (got > 0 || (got == 0 && n == 0)) return size_t(got);
        if (got == 0) Changed(); // it ends before the size it had
        if (errno != EINTR) throw Exception(QStringLiteral("Stream read error"));
    }
}

// One call is one pass from the start of the file. BetweenPasses, when set, runs before the second
// and later passes, ahead of the check, so a change it makes to the file's size or time is caught.
void TReadFile::ForEachPiece(std::vector<char>& buf, const THexUse& use) {
    if (passes_++ > 0 && BetweenPasses) BetweenPasses(name_);
    CheckUnchanged();
    ForEachHexPiece(
        buf, [this](char* into, size_t n, uint64_t at) { return ReadAt(into, n, at); }, use);
    // A change made during the pass shows only now; without this the last pass could end with a
    // mix of old and new bytes.
    CheckUnchanged();
}

bool IsHexFileName(const QString& name) {
    // The path is dropped first, so a dot in a directory name does not count: "a.hex/dump" has no
    // extension. Only the last one matters, so "a.hex.bak" is not a HEX name.
    const QString file = QFileInfo(name).fileName();
    const qsizetype dot = file.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return false;
    const QString ext = file.mid(dot);
    for (const char* hex : {".hex", ".ihx", ".ihex"})
        if (ext.compare(QLatin1String(hex), Qt::CaseInsensitive) == 0) return true;
    return false;
}

bool HoldsHexRecords(TReadFile& f) {
    THexTextCheck check;
    char buf[1 << 16];
    uint64_t at = 0;
    // Stops reading as soon as the check has its answer, so a large binary file need not be read
    // to its end.
    while (!check.Decided()) {
        const size_t got = f.ReadAt(buf, sizeof buf, at);
        if (got == 0) break;
        check.Feed(buf, got);
        at += got;
    }
    return check.Finish();
}

bool HoldsHexRecords(const QString& name) {
    TReadFile f(name);
    return HoldsHexRecords(f);
}

QString HexRecordsText(const QString& name) {
    return Format("%s holds Intel HEX records", {DisplayFileName(name)});
}

namespace {

// A given format wins, then the name's extension, then the content. HexByContent is set only in
// the last case, so the caller can tell that the name did not say so.
TImageFile LoadImage(TReadFile& f, const QString& name, uint8_t fill,
                     std::optional<TImageFormat> format) {
    TImageFile image;
    if (!format) {
        if (IsHexFileName(name)) {
            format = TImageFormat::Hex;
        } else if (HoldsHexRecords(f)) {
            format = TImageFormat::Hex;
            image.HexByContent = true;
        } else {
            format = TImageFormat::Binary;
        }
    }
    image.Format = *format;
    if (*format == TImageFormat::Binary) {
        if (f.Size() > MaxFileImage) throw Exception(FileTooLongText());
        image.Data.resize(size_t(f.Size()));
        size_t at = 0;
        while (at < image.Data.size()) {
            const size_t got = f.ReadAt(reinterpret_cast<char*>(image.Data.data()) + at,
                                        image.Data.size() - at, at);
            if (got == 0) throw Exception(QStringLiteral("Stream read error"));
            at += got;
        }
        return image;
    }
    // Two passes in pieces: every record is checked before any byte is kept.
    std::vector<char> buf(size_t(1) << 20);
    const THexSpan span = ScanHexFile(f, buf, name);
    if (span.Size() > uint64_t(MaxFileImage)) throw Exception(FileTooLongText());
    // Addresses inside the span that no record covers keep the fill value.
    image.Data.assign(size_t(span.Size()), fill);
    StoreHexFile(f, buf, span, image.Data.data());
    image.Base = uint32_t(span.Min);
    image.NotRecords = span.NotRecords;
    return image;
}

// A write may take only part of the data, so the rest is offered again until all is out; an
// interrupted call is repeated.
void WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw Exception(QStringLiteral("Stream write error"));
        p += put;
        n -= size_t(put);
    }
}

} // namespace

TImageFile LoadImageFile(const QString& name, uint8_t fill, std::optional<TImageFormat> format) {
    TReadFile f(name);
    return LoadImage(f, name, fill, format);
}

TImageFile LoadImageStream(int fd, const QString& shownName, uint8_t fill,
                           std::optional<TImageFormat> format) {
    // Both passes and the content check want a file to read again: a pipe
    // goes into an unnamed temporary one first. A binary image stops at its
    // limit, a text of records at the HEX text's.
    FILE* spool = std::tmpfile();
    if (!spool) throw Exception(QStringLiteral("Stream write error"));
    // The temporary file has no name, so it lasts only while a descriptor is open on it; the
    // duplicate keeps it alive past fclose.
    const int out = ::dup(::fileno(spool));
    std::fclose(spool);
    if (out < 0) throw Exception(QStringLiteral("Stream write error"));
    const TReadFile owner(out, shownName); // closes it
    THexTextCheck check;
    std::vector<char> buf(size_t(1) << 16);
    int64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Exception(QStringLiteral("Stream read error"));
        if (got == 0) break;
        if (!check.Decided()) check.Feed(buf.data(), size_t(got));
        total += got;
        const bool text = format ? *format == TImageFormat::Hex : !check.Decided();
        // Tested before the piece is written, so the temporary file does not grow past the limit
        // in force.
        if (total > (text ? MaxHexText : int64_t(MaxFileImage)))
            throw Exception(text ? Format("File %s is too long for an Intel HEX file",
                                          {DisplayFileName(shownName)})
                                 : FileTooLongText());
        WriteAll(out, buf.data(), size_t(got));
    }
    // Made only after the last write, because the constructor notes the size. The duplicate shares
    // a file position that now stands at the end, which does no harm as LoadImage reads by offset.
    TReadFile spooled(::dup(out), shownName); // its size is what was written
    return LoadImage(spooled, shownName, fill, format);
}

// The first pass: stores nothing and returns the span that sizes the buffer. Text without a data
// record is refused, whereas an empty binary file loads as an empty image.
THexSpan ScanHexFile(TReadFile& f, std::vector<char>& buf, const QString& name) {
    if (f.Size() > MaxHexText)
        throw Exception(
            Format("File %s is too long for an Intel HEX file", {DisplayFileName(name)}));
    THexSpan span;
    THexStream scan;
    f.ForEachPiece(buf, [&](const char* t, size_t n, bool final) {
        return ScanHexChunk(t, n, final, scan, span);
    });
    if (!span.HasData)
        throw Exception(Format("File %s holds no Intel HEX data record", {DisplayFileName(name)}));
    return span;
}

// The second pass, with a fresh THexStream since it starts again at the top of the file. dest must
// hold span.Size() bytes, with span taken from ScanHexFile on the same TReadFile.
void StoreHexFile(TReadFile& f, std::vector<char>& buf, const THexSpan& span, uint8_t* dest) {
    THexStream store;
    f.ForEachPiece(buf, [&](const char* t, size_t n, bool final) {
        return StoreHexChunk(t, n, final, store, span, dest);
    });
}

void SaveImageFile(const QString& name, const uint8_t* data, size_t count, uint32_t base,
                   std::optional<TImageFormat> format) {
    if (count > size_t(MaxFileImage)) throw Exception(FileTooLongText());
    if (!format) format = IsHexFileName(name) ? TImageFormat::Hex : TImageFormat::Binary;
    if (*format == TImageFormat::Binary) {
        WriteFileSafely(name, reinterpret_cast<const char*>(data), count);
        return;
    }
    // The last address must fit in 32 bits: from base 0xFFFFFFF0, 16 bytes end at 0xFFFFFFFF and
    // pass, 17 are refused. An empty image skips the test, as 0 + 0 - 1 would wrap to a huge
    // value. The check comes before WriteFileSafely, so a refused image leaves the file untouched.
    if (count > 0 && uint64_t(base) + count - 1 > 0xFFFFFFFFull) throw ERangeError();
    WriteFileSafely(name, [&](const TPutBytes& put) { WriteHexText(data, int(count), base, put); });
}

// The format must be given, as there is no name to judge by. Output goes straight to fd, which
// stays open and belongs to the caller.
void SaveImageStream(int fd, TImageFormat format, const uint8_t* data, size_t count,
                     uint32_t base) {
    if (count > size_t(MaxFileImage)) throw Exception(FileTooLongText());
    if (format == TImageFormat::Binary) {
        WriteAll(fd, reinterpret_cast<const char*>(data), count);
        return;
    }
    if (count > 0 && uint64_t(base) + count - 1 > 0xFFFFFFFFull) throw ERangeError();
    WriteHexText(data, int(count), base,
                 [fd](const char* text, size_t size) { WriteAll(fd, text, size); });
}
