// The window's editing commands on the image shown: undo and redo, select
// all, copy and paste, and the grid settings window. They work on the
// window's images through TImageWindow.
#pragma once

class TImageWindow;

class TEditCommands {
public:
    explicit TEditCommands(TImageWindow& window) : w_(window) {}

    // Refused while a chip operation uses the image.
    void UndoExecute();
    void RedoExecute();
    void SelectAllExecute();
    // The selected bytes as hex text, and as raw bytes for a paste.
    void CopyExecute();
    // Hex text, raw bytes or other text as its bytes, from the selection's
    // first cell on: one step of the image.
    void PasteExecute();
    void GridSettingsExecute();

private:
    TImageWindow& w_;
};
