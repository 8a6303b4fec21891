#include "files/ui/FileCommands.h"

#include "common/ui/Command.h"
#include "common/ui/Dialogs.h"
#include "common/Exceptions.h"
#include "common/FileName.h"
#include "common/SafeFile.h"
#include "common/SysUtils.h"
#include "files/ImageFile.h"
#include "files/RUtilites.h"
#include "image/ui/HexGrid.h"
#include "image/ui/ImageWindow.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// "*" rather than "*.*": on Linux the latter hides every name without a dot.
// The HEX entry shows every name the extension rule takes for Intel HEX.
const QString FileFilter =
    QStringLiteral("Binari file (*.bin);;HEX file  (*.hex *.ihx *.ihex);;Any file (*)");

using BlockGuard = std::unique_ptr<uint8_t, void (*)(uint8_t*)>;

// What Save writes, Open takes back.
static_assert(MaxImageBytes == MaxFileImage);

int SavedCount(const THexGrid* grid) {
    const int count = grid->Data() ? grid->DataCount() : 0;
    if (count > MaxFileImage) throw Exception(FileTooLongText());
    return count;
}

// The local files among dropped URLs, their names as bytes: the URL's
// percent-encoding keeps bytes that are not UTF-8, toLocalFile() would not.
QStringList LocalFiles(const QMimeData* data) {
    QStringList names;
    if (!data || !data->hasUrls()) return names;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            names << DecodeFileName(
                QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()));
    return names;
}

// Drops anywhere on the window that no child takes (the fields take text)
// come up to it.
class TFileDrop : public QObject {
public:
    TFileDrop(QObject* watched, TFileCommands* files)
        : QObject(watched), watched_(watched), files_(files) {}

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched != watched_) return false;
        switch (e->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* d = static_cast<QDragMoveEvent*>(e);
            if (LocalFiles(d->mimeData()).isEmpty()) return false;
            d->acceptProposedAction();
            return true;
        }
        case QEvent::Drop: {
            auto* d = static_cast<QDropEvent*>(e);
            const QStringList names = LocalFiles(d->mimeData());
            if (names.isEmpty()) return false;
            d->acceptProposedAction();
            // After the drop has ended: the source is not kept waiting while
            // a box asks.
            QMetaObject::invokeMethod(
                this, [f = files_, names] { f->OpenFiles(names); }, Qt::QueuedConnection);
            return true;
        }
        default:
            return false;
        }
    }

private:
    QObject* watched_;
    TFileCommands* files_;
};

} // namespace

TFileCommands::TFileCommands(TImageWindow& window) : w_(window) {}

void TFileCommands::AcceptDrops() {
    QWidget* w = w_.WindowWidget();
    w->setAcceptDrops(true);
    w->installEventFilter(new TFileDrop(w, this));
}

void TFileCommands::Named(const QString& name) {
    CurrentFile = name;
    w_.FileNamed(name);
}

void TFileCommands::OpenFiles(const QStringList& names) {
    if (names.isEmpty()) return;
    RunCommand([&] {
        if (names.size() > 1)
            MessageDlg(Format("Only the first of the %d files is opened: %s",
                              {int(names.size()), DisplayFileName(names.front())}),
                       mtInformation, mbOK);
        w_.CheckImageFree(w_.ShownGrid());
        if (!AskSaveChanges(w_.ShownGrid())) return;
        OpenDialogFileName = names.front();
        OpenImage(names.front());
    });
}

void TFileCommands::OpenFileExecute() {
    w_.CheckImageFree(w_.ShownGrid());
    if (!AskSaveChanges(w_.ShownGrid())) return;
    TFileDialogRequest req;
    req.Filter = FileFilter;
    req.InitialName = OpenDialogFileName;
    std::optional<QString> name = RunFileDialog(w_.WindowWidget(), req);
    if (!name) return;
    *name = ResolveDialogFileName(*name);
    OpenDialogFileName = *name;
    OpenImage(*name);
}

void TFileCommands::SaveFileExecute() {
    // A chip operation may be half-way through the image: the file would hold
    // neither the old nor the new contents.
    w_.CheckImageFree(w_.ShownGrid());
    SaveDialogFileName = CurrentFile;
    SaveWithDialog();
}

void TFileCommands::OpenImage(const QString& name) {
    w_.CheckImageFree(w_.ShownGrid()); // before any question
    bool hex = IsHexFileName(name);
    // Records under another name (a tool's ".txt", ".a51") are not to be
    // taken for the bytes of an image without asking.
    if (!hex && HoldsHexRecords(name)) {
        switch (MessageDlg(
            HexRecordsText(name) +
                QStringLiteral(".\nRead it as Intel HEX? No reads it as a binary image."),
            mtConfirmation, mbYes | mbNo | mbCancel)) {
        case mrYes:
            hex = true;
            break;
        case mrNo:
            break;
        default:
            Abort();
        }
    }
    TImageDocument& doc = w_.ShownGrid()->Document();
    uint64_t notRecords = 0;
    {
        TStepGroup load(doc); // one step, which undo takes back
        if (hex)
            notRecords = LoadHexFile(name, w_.ShownGrid());
        else
            LoadBinFile(name, w_.ShownGrid());
    }
    doc.SetOrigin(ioFile, name);
    doc.SetSaved();
    Named(name);
    w_.UpdateStatusLine();
    w_.ResetRangeFields();
    if (notRecords > 0) MessageDlg(NotRecordsText(notRecords), mtWarning, mbOK);
}

void TFileCommands::LoadBinFile(const QString& name, THexGrid* grid) {
    w_.CheckImageFree(grid);
    TReadFile f(name);
    if (f.Size() > MaxFileImage) {
        MessageDlg(FileTooLongText(), mtError, mbOK);
        Abort();
    }
    BlockGuard block(NewBlock(int32_t(f.Size())), FreeBlock);
    f.Read(reinterpret_cast<char*>(block.get() + 4), f.Size());
    grid->AssignData(block.release());
}

uint64_t TFileCommands::LoadHexFile(const QString& name, THexGrid* grid) {
    w_.CheckImageFree(grid);
    TReadFile f(name);
    // Read in pieces, twice: no copy of the whole text is ever held, and
    // every line is checked before the image is touched.
    std::vector<char> buf(size_t(1) << 20);
    const THexSpan span = ScanHexFile(f, buf, name);
    // The file's addresses count bytes, a word image's base counts words; a
    // word image begins at a whole word, so data at an odd address get an
    // FF before them, as kelvora-cli places them.
    const bool word = grid->DataSize() == dsWord;
    const uint64_t lead = word && span.HasData ? span.Min % 2 : 0;
    if (span.Size() + lead > uint64_t(MaxFileImage)) {
        MessageDlg(FileTooLongText(), mtError, mbOK);
        Abort();
    }
    // Bytes no record covers are undefined, FF, never the previous image's.
    TImageBlock raw = nullptr;
    ResizeData(raw, int(span.Size() + lead), 0xFFFF);
    BlockGuard block(raw, FreeBlock);
    StoreHexFile(f, buf, span, block.get() + 4 + lead);
    grid->AssignData(block.release());
    grid->SetBegAddr(uint32_t((span.Min - lead) / (word ? 2 : 1)));
    return span.NotRecords;
}

void TFileCommands::SaveWithDialog() {
    SaveGridWithDialog(w_.ShownGrid());
}

bool TFileCommands::SaveGridWithDialog(THexGrid* grid) {
    w_.CheckImageFree(grid);
    TFileDialogRequest req;
    req.Save = true;
    req.Filter = FileFilter;
    req.InitialName = SaveDialogFileName;
    req.OverwritePrompt = true;
    std::optional<QString> name = RunFileDialog(w_.WindowWidget(), req);
    if (name) {
        *name = ResolveDialogFileName(*name);
        SaveDialogFileName = *name;
        SaveGridToFile(*name, grid);
    }
    w_.UpdateStatusLine();
    return bool(name);
}

void TFileCommands::SaveGridToFile(const QString& name, THexGrid* grid) {
    if (IsHexFileName(name))
        SaveHexFile(name, grid);
    else
        SaveBinFile(name, grid);
    grid->Document().SetOrigin(ioFile, name);
    grid->Document().SetSaved();
    Named(name);
}

void TFileCommands::SaveExecute() {
    w_.CheckImageFree(w_.ShownGrid());
    const TImageDocument& d = w_.ShownGrid()->Document();
    // An image read from a chip is not what its earlier file holds.
    if (d.Origin() != ioFile || d.FileName().isEmpty()) {
        SaveDialogFileName = CurrentFile;
        SaveWithDialog();
        return;
    }
    SaveGridToFile(d.FileName(), w_.ShownGrid());
    w_.UpdateStatusLine();
}

void TFileCommands::SaveBinFile(const QString& name, THexGrid* grid) {
    const uint8_t* data = grid->Data();
    const int count = SavedCount(grid);
    WriteFileSafely(name, reinterpret_cast<const char*>(data), size_t(count));
}

void TFileCommands::SaveHexFile(const QString& name, THexGrid* grid) {
    const uint8_t* data = grid->Data();
    const int count = SavedCount(grid);
    // A word image's base is a word address; the file's addresses count bytes.
    const uint64_t begAddr = uint64_t(grid->BegAddr()) * (grid->DataSize() == dsWord ? 2 : 1);
    if (begAddr > 0xFFFFFFFFu)
        throw Exception(QStringLiteral(
            "The image runs past address FFFFFFFF and cannot be written as Intel HEX"));
    WriteFileSafely(name, [&](const TPutBytes& put) {
        WriteHexText(data, count, uint32_t(begAddr), put);
    });
}

bool TFileCommands::AskSaveChanges(THexGrid* grid) {
    TImageDocument& d = grid->Document();
    // A new image that holds only FF (a panel grew it) has nothing to save.
    if (!d.Modified() || d.Blank()) return true;
    switch (MessageDlg(QStringLiteral("Save changes to ") + DisplayFileName(d.Name()) + QStringLiteral("?"), mtConfirmation,
                       mbSave | mbDiscard | mbCancel)) {
    case mrDiscard:
        return true;
    case mrSave:
        SaveDialogFileName = d.FileName();
        return SaveGridWithDialog(grid);
    default:
        return false;
    }
}
