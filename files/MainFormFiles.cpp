// The main window's file commands: open and save, binary and Intel HEX.
#include "shell/MainForm.h"

#include "common/Dialogs.h"
#include "common/Exceptions.h"
#include "common/FileName.h"
#include "common/SafeFile.h"
#include "common/SysUtils.h"
#include "files/ImageFile.h"
#include "files/RUtilites.h"
#include "shell/MRUManager.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// "*" rather than "*.*": on Linux the latter hides every name without a dot.
const QString FileFilter = QStringLiteral("Binari file (*.bin);;HEX file  (*.hex);;Any file (*)");

using BlockGuard = std::unique_ptr<uint8_t, void (*)(uint8_t*)>;

} // namespace

void TfrmMain::ConnectFileCommands() {}

void TfrmMain::OpenFileExecute() {
    CheckImageFree(CurrentGrid);
    if (!AskSaveChanges(CurrentGrid)) return;
    TFileDialogRequest req;
    req.Filter = FileFilter;
    req.InitialName = OpenDialogFileName;
    std::optional<QString> name = RunFileDialog(this, req);
    if (!name) return;
    *name = ResolveDialogFileName(*name);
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
    TImageDocument& doc = CurrentGrid->Document();
    uint64_t notRecords = 0;
    {
        TStepGroup load(doc); // one step, which undo takes back
        if (IsHexFileName(name))
            notRecords = LoadHexFile(name, CurrentGrid);
        else
            LoadBinFile(name, CurrentGrid);
    }
    doc.SetOrigin(ioFile, name);
    doc.SetSaved();
    MRUManager->Add(name);
    CurrentFile = name;
    UpdateCaption();
    UpdateStatusLine();
    ResetRangeFields();
    if (notRecords > 0) MessageDlg(NotRecordsText(notRecords), mtWarning, mbOK);
}

void TfrmMain::LoadBinFile(const QString& name, THexGrid* grid) {
    CheckImageFree(grid);
    TReadFile f(name);
    if (f.Size() > MaxFileImage) {
        MessageDlg(FileTooLongText(), mtError, mbOK);
        Abort();
    }
    BlockGuard block(NewBlock(int32_t(f.Size())), FreeBlock);
    f.Read(reinterpret_cast<char*>(block.get() + 4), f.Size());
    grid->AssignData(block.release());
}

uint64_t TfrmMain::LoadHexFile(const QString& name, THexGrid* grid) {
    CheckImageFree(grid);
    TReadFile f(name);
    // Read in pieces, twice: no copy of the whole text is ever held, and
    // every line is checked before the image is touched.
    std::vector<char> buf(size_t(1) << 20);
    const THexSpan span = ScanHexFile(f, buf, name);
    if (span.Size() > uint64_t(MaxFileImage)) {
        MessageDlg(FileTooLongText(), mtError, mbOK);
        Abort();
    }
    // Bytes no record covers are undefined, FF, never the previous image's.
    TImageBlock raw = nullptr;
    ResizeData(raw, int(span.Size()), 0xFFFF);
    BlockGuard block(raw, FreeBlock);
    StoreHexFile(f, buf, span, block.get() + 4);
    grid->AssignData(block.release());
    grid->SetBegAddr(uint32_t(span.Min));
    return span.NotRecords;
}

void TfrmMain::SaveWithDialog() {
    SaveGridWithDialog(CurrentGrid);
}

bool TfrmMain::SaveGridWithDialog(THexGrid* grid) {
    CheckImageFree(grid);
    TFileDialogRequest req;
    req.Save = true;
    req.Filter = FileFilter;
    req.InitialName = SaveDialogFileName;
    req.OverwritePrompt = true;
    std::optional<QString> name = RunFileDialog(this, req);
    if (name) {
        *name = ResolveDialogFileName(*name);
        SaveDialogFileName = *name;
        SaveGridToFile(*name, grid);
    }
    UpdateStatusLine();
    return bool(name);
}

void TfrmMain::SaveGridToFile(const QString& name, THexGrid* grid) {
    if (IsHexFileName(name))
        SaveHexFile(name, grid);
    else
        SaveBinFile(name, grid);
    grid->Document().SetOrigin(ioFile, name);
    grid->Document().SetSaved();
    MRUManager->Add(name);
    CurrentFile = name;
    UpdateCaption();
}

void TfrmMain::SaveExecute() {
    CheckImageFree(CurrentGrid);
    const TImageDocument& d = CurrentGrid->Document();
    // An image read from a chip is not what its earlier file holds.
    if (d.Origin() != ioFile || d.FileName().isEmpty()) {
        SaveDialogFileName = CurrentFile;
        SaveWithDialog();
        return;
    }
    SaveGridToFile(d.FileName(), CurrentGrid);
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
