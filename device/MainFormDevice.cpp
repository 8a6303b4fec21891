// The main window's device selection and port settings commands.
#include "shell/MainForm.h"

#include <QTabWidget>

void TfrmMain::ConnectDeviceCommands() {}
void TfrmMain::OpenPhilipsExecute() {}
void TfrmMain::OpenDallasExecute() {}
void TfrmMain::OpenAT90S2313Execute() {}
void TfrmMain::CommPortSettingsExecute() {}
void TfrmMain::ResetDevicePanelFields(int) {}

// Captions tab 0 "Data" and hides tab 1. Both are addressed by index, so inserting or reordering
// pages in PageControl1 changes which ones this affects.
void TfrmMain::DeviceCloseExecute() {
    PageControl1->setTabText(0, QStringLiteral("Data"));
    PageControl1->setTabVisible(1, false);
}

void TfrmMain::CheckImageFree(THexGrid*) {}
