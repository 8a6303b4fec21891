// The main window's grid settings command.
#include "image/ui/GridSettings.h"
#include "shell/MainForm.h"

#include <memory>

void TfrmMain::GridSettingsExecute() {
    // made for one use and released when it closes
    auto dlg = std::make_unique<TfrmGridSettings>(this);
    dlg->LoadFromGrid(CurrentGrid);
    dlg->ShowModal();
}
