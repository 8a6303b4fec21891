// The window's file commands: open and save, binary and Intel HEX, files
// dropped on the window, and the question before unsaved changes are lost.
// They work on the window's images through TImageWindow.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

class THexGrid;
class TImageWindow;

class TFileCommands {
public:
    explicit TFileCommands(TImageWindow& window);

    // The file the window shows ("New" when empty), and the names the open
    // and save dialogs start from.
    QString CurrentFile;
    QString OpenDialogFileName, SaveDialogFileName;

    // Files dropped on the window are opened as OpenFiles opens them.
    void AcceptDrops();

    void OpenFileExecute();
    void SaveFileExecute();
    // To the file the image came from, without a dialog; an image of no
    // file (new, read from a chip) asks for a name.
    void SaveExecute();
    void OpenImage(const QString& name);
    // Files named on the command line or dropped on the window: the first
    // is opened as "Open file" opens it.
    void OpenFiles(const QStringList& names);
    void LoadBinFile(const QString& name, THexGrid* grid);
    // Returns how many lines were skipped as no record.
    uint64_t LoadHexFile(const QString& name, THexGrid* grid);
    void SaveWithDialog();
    // Saves grid through the save dialog; false when the dialog was cancelled.
    bool SaveGridWithDialog(THexGrid* grid);
    // Writes grid's image to name (HEX or binary by the name) and makes it the current file.
    void SaveGridToFile(const QString& name, THexGrid* grid);
    void SaveBinFile(const QString& name, THexGrid* grid);
    void SaveHexFile(const QString& name, THexGrid* grid);
    // "Save changes to NAME?" when grid's image has unsaved changes: false
    // when the user cancels (or the save does not happen), true to go on.
    bool AskSaveChanges(THexGrid* grid);

private:
    // The file the shown image now comes from or went to.
    void Named(const QString& name);
    TImageWindow& w_;
};
