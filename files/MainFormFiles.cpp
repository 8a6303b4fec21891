// The main window's file commands.
#include "shell/MainForm.h"

#include "common/Dialogs.h"
#include "common/Exceptions.h"
#include "shell/MRUManager.h"

#include <QFile>
#include <QFileInfo>
#include <memory>

namespace {
constexpr qint64 MaxFileImage = 16777216;
}

void TfrmMain::OpenImage(const QString& name) {
    // the format follows the extension alone: ".hex" in any case
    const QString file = QFileInfo(name).fileName();
    const qsizetype dot = file.lastIndexOf(QLatin1Char('.'));
    const bool hex = dot >= 0 && file.mid(dot).compare(QLatin1String(".hex"), Qt::CaseInsensitive) == 0;
    if (hex) LoadHexFile(name, CurrentGrid);
    else LoadBinFile(name, CurrentGrid);
    MRUManager->Add(name);
    CurrentFile = name;
    setWindowTitle(QStringLiteral("Kel-Vora: ") + name);
    UpdateStatusLine();
    ResetRangeFields();
}

void TfrmMain::LoadBinFile(const QString& name, THexGrid* grid) {
    QFile f(name);
    if (QFileInfo(name).isDir() || !f.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("Cannot open file %1").arg(name));
    const qint64 size = f.size();
    if (size > MaxFileImage) {
        MessageDlg(QStringLiteral("File longer than 16 777 216 Byte!"), mtError, mbOK);
        Abort();
    }
    std::unique_ptr<uint8_t, void (*)(uint8_t*)> block(NewBlock(static_cast<int32_t>(size)), FreeBlock);
    if (size > 0 && f.read(reinterpret_cast<char*>(block.get() + 4), size) != size)
        throw Exception(QStringLiteral("Stream read error"));
    grid->AssignData(block.release());
}

void TfrmMain::LoadHexFile(const QString& name, THexGrid*) {
    // Intel HEX reading arrives with the HEX record routines.
    throw Exception(QStringLiteral("Intel HEX files cannot be read by this build: %1").arg(name));
}

void TfrmMain::ConnectFileCommands() {}
void TfrmMain::OpenFileExecute() {}
void TfrmMain::SaveFileExecute() {}
void TfrmMain::SaveWithDialog() {}
void TfrmMain::SaveBinFile(const QString&, THexGrid*) {}
void TfrmMain::SaveHexFile(const QString&, THexGrid*) {}
