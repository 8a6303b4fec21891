// The main window's CRC box.
#include "shell/MainForm.h"

void TfrmMain::ConnectCrcCommands() {}
void TfrmMain::sbCalculateCRCClick() {}
