// The main window's device commands, as thin members over TDeviceCommands,
// and the port settings window.
#include "device/at90s2313/ui/DeviceAT90S2313.h"
#include "device/dallas/ui/DeviceDallas.h"
#include "device/philips/ui/DevicePhilips89.h"
#include "device/ui/DeviceCommands.h"
#include "shell/MainForm.h"
#include "shell/PortSettings.h"

#include <QVBoxLayout>

void TfrmMain::ConnectDeviceCommands() {
    // The chip panel's controls are laid out on pnDevice.
    if (!pnDevice->layout()) {
        auto* l = new QVBoxLayout(pnDevice);
        l->setContentsMargins(0, 0, 0, 0);
    }
    // The families' own panels; the device commands sit below them.
    DeviceCommands.SetDefaultPanel(
        dfPhilips, [](TDeviceWindow* w) -> TfrmDevice* { return new TfrmDevicePhilips89(w); });
    DeviceCommands.SetDefaultPanel(
        dfDallas, [](TDeviceWindow* w) -> TfrmDevice* { return new TfrmDeviceDallas(w); });
    DeviceCommands.SetDefaultPanel(
        dfAT90S2313, [](TDeviceWindow* w) -> TfrmDevice* { return new TfrmAT90S2313(w); });
    DeviceCommands.Connect();
}

void TfrmMain::OpenPhilipsExecute() {
    DeviceCommands.Open(dfPhilips);
}

void TfrmMain::OpenDallasExecute() {
    DeviceCommands.Open(dfDallas);
}

void TfrmMain::OpenAT90S2313Execute() {
    DeviceCommands.Open(dfAT90S2313);
}

void TfrmMain::DeviceCloseExecute() {
    DeviceCommands.Close();
}

void TfrmMain::ResetDevicePanelFields(int) {
    DeviceCommands.ResetPanelFields();
}

void TfrmMain::CheckImageFree(THexGrid* grid) {
    TDeviceCommands::CheckImageFree(grid);
}

void TfrmMain::CommPortSettingsExecute() {
    // The status line follows after the window is released, also on failure.
    struct Refresh {
        TfrmMain* m;
        ~Refresh() { m->UpdateStatusLine(); }
    } refresh{this};
    TfrmPortSettings dlg(this, &CommPort);
    dlg.ShowModal();
}
