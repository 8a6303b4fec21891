// The main window's file commands: open and save, binary and Intel HEX.
#include "shell/MainForm.h"

#include "common/Dialogs.h"
#include "common/Exceptions.h"
#include "common/SafeFile.h"
#include "common/SysUtils.h"
#include "files/RUtilites.h"
#include "shell/MRUManager.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// "*" rather than "*.*": on Linux the latter hides every name without a dot.
const QString FileFilter = QStringLiteral("Binari file (*.bin);;HEX file  (*.hex);;Any file (*)");

// A HEX text this long is no image file; refused before it is read.
constexpr qint64 MaxHexText = qint64(1) << 30;

const QString TooLong = QStringLiteral("File longer than 16 777 216 Byte!");

// The format follows the extension alone: ".hex" in any case.
bool IsHexName(const QString& name) {
    const QString file = QFileInfo(name).fileName();
    const qsizetype dot = file.lastIndexOf(QLatin1Char('.'));
    return dot >= 0 && file.mid(dot).compare(QLatin1String(".hex"), Qt::CaseInsensitive) == 0;
}

// A file opened for reading, with its size. Only regular files: a directory,
// a FIFO or a device would fail late, block or never end.
class TReadFile {
public:
    explicit TReadFile(const QString& name) {
        fd_ = ::open(QFile::encodeName(name).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd_ >= 0) ::close(fd_);
            throw Exception(Format("Cannot open file %s", {name}));
        }
        size_ = st.st_size;
    }
    ~TReadFile() { ::close(fd_); }
    TReadFile(const TReadFile&) = delete;
    TReadFile& operator=(const TReadFile&) = delete;

    qint64 Size() const { return size_; }

    // Exactly n bytes, or "Stream read error" (the file shrank, an I/O error).
    void Read(char* p, qint64 n) {
        while (n > 0) {
            const ssize_t got = ::read(fd_, p, size_t(std::min<qint64>(n, qint64(1) << 30)));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) throw Exception(QStringLiteral("Stream read error"));
            p += got;
            n -= got;
        }
    }

    // Runs use(text, size, final) over the file in pieces, from the start
    // (see ForEachHexPiece). It reads no further than the size the file had
    // when opened, so one that grows meanwhile cannot keep the passes going.
    void ForEachPiece(std::vector<char>& buf, const THexUse& use) {
        ForEachHexPiece(
            buf,
            [&](char* into, size_t n, uint64_t at) -> size_t {
                if (at >= uint64_t(size_)) return 0;
                n = size_t(std::min<uint64_t>(n, uint64_t(size_) - at));
                for (;;) {
                    const ssize_t got = ::pread(fd_, into, n, off_t(at));
                    if (got >= 0) return size_t(got);
                    if (errno != EINTR) throw Exception(QStringLiteral("Stream read error"));
                }
            },
            use);
    }

private:
    int fd_ = -1;
    qint64 size_ = 0;
};

using BlockGuard = std::unique_ptr<uint8_t, void (*)(uint8_t*)>;

} // namespace

void TfrmMain::ConnectFileCommands() {}

void TfrmMain::OpenFileExecute() {
    TFileDialogRequest req;
    req.Filter = FileFilter;
    req.InitialName = OpenDialogFileName;
    const std::optional<QString> name = RunFileDialog(this, req);
    if (!name) return;
    OpenDialogFileName = *name;
    OpenImage(*name);
}

void TfrmMain::SaveFileExecute() {
    // A chip operation may be half-way through the image: the file would hold
    // neither the old nor the new contents.
    CheckImageFree(CurrentGrid);
    SaveDialogFileName = CurrentFile;
    SaveWithDialog();
}

void TfrmMain::OpenImage(const QString& name) {
    if (IsHexName(name))
        LoadHexFile(name, CurrentGrid);
    else
        LoadBinFile(name, CurrentGrid);
    MRUManager->Add(name);
    CurrentFile = name;
    setWindowTitle(QStringLiteral("Kel-Vora: ") + name);
    UpdateStatusLine();
    ResetRangeFields();
}

void TfrmMain::LoadBinFile(const QString& name, THexGrid* grid) {
    CheckImageFree(grid);
    TReadFile f(name);
    if (f.Size() > MaxFileImage) {
        MessageDlg(TooLong, mtError, mbOK);
        Abort();
    }
    BlockGuard block(NewBlock(int32_t(f.Size())), FreeBlock);
    f.Read(reinterpret_cast<char*>(block.get() + 4), f.Size());
    grid->AssignData(block.release());
}

void TfrmMain::LoadHexFile(const QString& name, THexGrid* grid) {
    CheckImageFree(grid);
    TReadFile f(name);
    if (f.Size() > MaxHexText)
        throw Exception(Format("File %s is too long for an Intel HEX file", {name}));
    // Read in pieces, twice: no copy of the whole text is ever held.
    std::vector<char> buf(size_t(1) << 20);
    THexSpan span;
    THexStream scan;
    f.ForEachPiece(buf, [&](const char* t, size_t n, bool final) {
        return ScanHexChunk(t, n, final, scan, span);
    });
    // Every line is checked before the image is touched.
    if (!span.HasData) throw Exception(Format("File %s holds no Intel HEX data record", {name}));
    if (span.Size() > uint64_t(MaxFileImage)) {
        MessageDlg(TooLong, mtError, mbOK);
        Abort();
    }
    // Bytes no record covers take the fill pattern, never the previous image's.
    TImageBlock raw = nullptr;
    ResizeData(raw, int(span.Size()), grid->DefaultData());
    BlockGuard block(raw, FreeBlock);
    THexStream store;
    f.ForEachPiece(buf, [&](const char* t, size_t n, bool final) {
        return StoreHexChunk(t, n, final, store, span, block.get() + 4);
    });
    grid->AssignData(block.release());
    grid->SetBegAddr(uint32_t(span.Min));
}

void TfrmMain::SaveWithDialog() {
    TFileDialogRequest req;
    req.Save = true;
    req.Filter = FileFilter;
    req.InitialName = SaveDialogFileName;
    req.OverwritePrompt = true;
    if (const std::optional<QString> name = RunFileDialog(this, req)) {
        SaveDialogFileName = *name;
        if (IsHexName(*name))
            SaveHexFile(*name, CurrentGrid);
        else
            SaveBinFile(*name, CurrentGrid);
        MRUManager->Add(*name);
        CurrentFile = *name;
        setWindowTitle(QStringLiteral("Kel-Vora: ") + *name);
    }
    UpdateStatusLine();
}

void TfrmMain::SaveBinFile(const QString& name, THexGrid* grid) {
    const uint8_t* data = grid->Data();
    const int count = data ? grid->DataCount() : 0;
    WriteFileSafely(name, reinterpret_cast<const char*>(data), size_t(count));
}

void TfrmMain::SaveHexFile(const QString& name, THexGrid* grid) {
    const uint8_t* data = grid->Data();
    const int count = data ? grid->DataCount() : 0;
    const uint32_t begAddr = grid->BegAddr();
    WriteFileSafely(name, [&](const TPutBytes& put) { WriteHexText(data, count, begAddr, put); });
}
