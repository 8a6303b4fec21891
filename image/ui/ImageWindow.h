// What the window's commands need of the main window: its two images, the
// one shown, and the lines that follow an image. The file, range, CRC and
// search commands reach the window through this alone, and the window
// routes each call to the part that owns it.
#pragma once

class QString;
class QWidget;
class THexGrid;

class TImageWindow {
public:
    virtual ~TImageWindow() = default;

    // The parent of the commands' dialogs and tool windows.
    virtual QWidget* WindowWidget() = 0;
    // The image shown (the code image or the EEPROM image), and both.
    virtual THexGrid* ShownGrid() = 0;
    virtual THexGrid* CodeGrid() = 0;
    virtual THexGrid* EEPROMGrid() = 0;

    // What follows a change of the shown image's size, base or file.
    virtual void UpdateStatusLine() = 0;
    virtual void UpdateCaption() = 0;
    virtual void UpdateToolBarExecute() = 0;
    virtual void ResetRangeFields() = 0;
    // The shown image now comes from, or went to, the file name: the
    // caption and the recent files follow.
    virtual void FileNamed(const QString& name) = 0;

    // Refuses (information box, then silent abort) a command that would
    // change grid's image while a chip operation uses it.
    virtual void CheckImageFree(THexGrid* grid) = 0;
    // "Save changes to NAME?" when grid's image has unsaved changes: false
    // when the user cancels (or the save does not happen), true to go on.
    virtual bool AskSaveChanges(THexGrid* grid) = 0;
};
