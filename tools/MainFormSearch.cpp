// The main window's go to and search commands.
#include "shell/MainForm.h"

void TfrmMain::ConnectSearchCommands() {}
void TfrmMain::GotoAddrExecute() {}
void TfrmMain::DoGoToAddrExecute() {}
void TfrmMain::SearchExecute() {}
void TfrmMain::DoSearchExecute() {}
void TfrmMain::DoSearchNextExecute() {}
void TfrmMain::Searching(int) {}
