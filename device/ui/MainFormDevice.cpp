// The main window's device selection, port settings and image-in-use commands.
#include "common/ui/Dialogs.h"
#include "common/Exceptions.h"
#include "device/ui/Device_template.h"
#include "device/SendThread.h"
#include "device/at90s2313/ui/DeviceAT90S2313.h"
#include "device/dallas/ui/DeviceDallas.h"
#include "device/philips/ui/DevicePhilips89.h"
#include "image/ui/ComboDigEdit.h"
#include "shell/MainForm.h"
#include "shell/PortSettings.h"

#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// How long a selection waits for the worker of a panel just closed; closing
// the port has already woken its transfer, so this is only a safety bound.
constexpr int ClosingWorkerWaitMs = 3000;

// Refreshes the status line however the command ends.
struct StatusLineRefresh {
    TfrmMain* m;
    ~StatusLineRefresh() { m->UpdateStatusLine(); }
};

// The panel of each family, unless a test has registered another.
TDevicePanelFactory PanelFactory(TDeviceFamily family) {
    if (TDevicePanelFactory f = DevicePanelFactory(family)) return f;
    switch (family) {
    case dfPhilips:
        return [](TfrmMain* m) -> TfrmDevice* { return new TfrmDevicePhilips89(m); };
    case dfDallas:
        return [](TfrmMain* m) -> TfrmDevice* { return new TfrmDeviceDallas(m); };
    case dfAT90S2313:
        return [](TfrmMain* m) -> TfrmDevice* { return new TfrmAT90S2313(m); };
    }
    return {};
}

// The image sizes each family's panel gives the code and EEPROM images at
// its creation (0: left alone).
struct TPanelImages {
    int code, eeprom;
};
TPanelImages PanelImages(TDeviceFamily family) {
    switch (family) {
    case dfPhilips:
        return {0x10000, 0};
    case dfDallas:
        return {0x8000, 0};
    case dfAT90S2313:
        return {0x800, 0x80};
    }
    return {0, 0};
}

// A panel that will cut an image with unsaved changes asks first; false
// when the user cancels.
bool AskBeforeCut(TfrmMain* m, TDeviceFamily family) {
    const TPanelImages sizes = PanelImages(family);
    if (sizes.code > 0 && m->HexGrid_Code->DataCount() > sizes.code &&
        !m->AskSaveChanges(m->HexGrid_Code))
        return false;
    if (sizes.eeprom > 0 && m->HexGrid_EE->DataCount() > sizes.eeprom &&
        !m->AskSaveChanges(m->HexGrid_EE))
        return false;
    return true;
}

void OpenDevicePanel(TfrmMain* m, TDeviceFamily family) {
    const TDevicePanelFactory make = PanelFactory(family);
    if (!AskBeforeCut(m, family)) return;
    StatusLineRefresh refresh{m};
    if (m->DevicePanel) m->DeviceCloseExecute();
    // The closed panel's worker may still be on its way out; it must be gone
    // before a new panel opens the port and sizes the image.
    if (TSendThread::Running() && !TSendThread::WaitAll(ClosingWorkerWaitMs)) {
        MessageDlg(
            QStringLiteral("The previous device operation is still ending. Try again in a moment."),
            mtInformation, mbOK);
        Abort();
    }
    try {
        m->DevicePanel = make(m);
    } catch (...) {
        m->DevicePanel = nullptr;
        m->DeviceCloseExecute(); // "Data" again, EEPROM tab hidden
        throw;
    }
    // The image, as the panel has sized it, at its own chip addresses.
    if (m->DevicePanel) m->DevicePanel->PlaceImage();
}

} // namespace

void TfrmMain::ConnectDeviceCommands() {
    // The chip panel's controls are laid out on pnDevice.
    if (!pnDevice->layout()) {
        auto* l = new QVBoxLayout(pnDevice);
        l->setContentsMargins(0, 0, 0, 0);
    }
    // A typed byte would race with the worker that reads or writes the image.
    for (THexGrid* g : {HexGrid_Code, HexGrid_EE})
        g->OnBeforeEdit = [this](THexGrid* grid) { CheckImageFree(grid); };
}

void TfrmMain::OpenPhilipsExecute() {
    OpenDevicePanel(this, dfPhilips);
}

void TfrmMain::OpenDallasExecute() {
    OpenDevicePanel(this, dfDallas);
}

void TfrmMain::OpenAT90S2313Execute() {
    OpenDevicePanel(this, dfAT90S2313);
}

void TfrmMain::CommPortSettingsExecute() {
    StatusLineRefresh refresh{this}; // after the window is released, also on failure
    TfrmPortSettings dlg(this, &CommPort);
    dlg.ShowModal();
}

void TfrmMain::ResetDevicePanelFields(int) {
    if (DevicePanel) DevicePanel->PlaceImage();
}

void TfrmMain::DeviceCloseExecute() {
    if (DevicePanel) DevicePanel->CloseDevice();
    PageControl1->setTabText(0, QStringLiteral("Data"));
    // Hiding the current page shows "Data", whose show handler makes the
    // code grid current again.
    PageControl1->setTabVisible(1, false);
}

void TfrmMain::CheckImageFree(THexGrid* grid) {
    if (!TfrmDevice::ImageInUse(grid)) return;
    MessageDlg(QStringLiteral("This memory image is in use by a running device operation.\n"
                              "Stop the operation or wait until it has ended, then try again."),
               mtInformation, mbOK);
    Abort();
}
