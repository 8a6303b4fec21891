// The main window's grid settings command.
#include "shell/MainForm.h"

void TfrmMain::GridSettingsExecute() {}
