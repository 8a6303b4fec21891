#include "device/ui/DeviceCommands.h"

#include "common/Exceptions.h"
#include "common/ui/Dialogs.h"
#include "device/SendThread.h"
#include "device/ui/DeviceWindow.h"
#include "image/ui/HexGrid.h"

namespace {

// How long a selection waits for the worker of a panel just closed; closing
// the port has already woken its transfer, so this is only a safety bound.
constexpr int ClosingWorkerWaitMs = 3000;

// Refreshes the status line however the command ends.
struct StatusLineRefresh {
    TDeviceWindow& w;
    ~StatusLineRefresh() { w.UpdateStatusLine(); }
};

// The image sizes each family's panel gives the code and EEPROM images at
// its creation (0: left alone), and the code image's element width.
struct TPanelImages {
    int code, eeprom;
    TDataSize width;
};
TPanelImages PanelImages(TDeviceFamily family) {
    switch (family) {
    case dfPhilips:
        return {0x10000, 0, dsByte};
    case dfDallas:
        return {0x8000, 0, dsByte};
    case dfAT90S2313:
        return {0x800, 0x80, dsWord};
    }
    return {0, 0, dsByte};
}

} // namespace

TDeviceCommands::TDeviceCommands(TDeviceWindow& window) : window_(window) {}

void TDeviceCommands::SetDefaultPanel(TDeviceFamily family, TDevicePanelFactory factory) {
    defaults_[family] = std::move(factory);
}

void TDeviceCommands::Connect() {
    // A typed byte would race with the worker that reads or writes the image.
    for (THexGrid* g : {window_.CodeGrid(), window_.EEPROMGrid()})
        g->OnBeforeEdit = [this](THexGrid* grid) { window_.CheckImageFree(grid); };
}

// The panel of each family, unless a test has registered another.
TDevicePanelFactory TDeviceCommands::PanelFactory(TDeviceFamily family) const {
    if (TDevicePanelFactory f = DevicePanelFactory(family)) return f;
    auto it = defaults_.find(family);
    return it == defaults_.end() ? TDevicePanelFactory() : it->second;
}

// A panel that will cut an image with unsaved changes asks first; false
// when the user cancels.
bool TDeviceCommands::AskBeforeCut(TDeviceFamily family) {
    const TPanelImages sizes = PanelImages(family);
    THexGrid* code = window_.CodeGrid();
    THexGrid* eeprom = window_.EEPROMGrid();
    // An image in bytes based at an odd address that becomes one of words
    // gets an FF before it (SizeCodeImage): one byte more to keep.
    const int lead =
        sizes.width == dsWord && code->DataSize() == dsByte && code->BegAddr() % 2 ? 1 : 0;
    if (sizes.code > 0 && code->DataCount() + lead > sizes.code && !window_.AskSaveChanges(code))
        return false;
    if (sizes.eeprom > 0 && eeprom->DataCount() > sizes.eeprom && !window_.AskSaveChanges(eeprom))
        return false;
    return true;
}

void TDeviceCommands::Open(TDeviceFamily family) {
    const TDevicePanelFactory make = PanelFactory(family);
    if (!AskBeforeCut(family)) return;
    StatusLineRefresh refresh{window_};
    if (window_.OpenPanel()) Close();
    // The closed panel's worker may still be on its way out; it must be gone
    // before a new panel opens the port and sizes the image.
    if (TSendThread::Running() && !TSendThread::WaitAll(ClosingWorkerWaitMs)) {
        MessageDlg(
            QStringLiteral("The previous device operation is still ending. Try again in a moment."),
            mtInformation, mbOK);
        Abort();
    }
    try {
        window_.SetOpenPanel(make(&window_));
    } catch (...) {
        window_.SetOpenPanel(nullptr);
        Close(); // "Data" again, EEPROM tab hidden
        throw;
    }
    // The image, as the panel has sized it, at its own chip addresses.
    if (TfrmDevice* panel = window_.OpenPanel()) panel->PlaceImage();
}

void TDeviceCommands::Close() {
    if (TfrmDevice* panel = window_.OpenPanel()) panel->CloseDevice();
    window_.SetCodePageCaption(QStringLiteral("Data"));
    // Hiding the current page shows "Data", whose show handler makes the
    // code grid current again.
    window_.ShowEEPROMPage(QString());
}

void TDeviceCommands::ResetPanelFields() {
    if (TfrmDevice* panel = window_.OpenPanel()) panel->PlaceImage();
}

void TDeviceCommands::CheckImageFree(THexGrid* grid) {
    if (!TfrmDevice::ImageInUse(grid)) return;
    MessageDlg(QStringLiteral("This memory image is in use by a running device operation.\n"
                              "Stop the operation or wait until it has ended, then try again."),
               mtInformation, mbOK);
    Abort();
}
