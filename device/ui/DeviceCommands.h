// The window's device commands: opening a chip family's panel, closing it,
// the refusal of image commands while an operation runs, and the panel's
// range fields after a range reset. They reach the window only through
// TDeviceWindow.
#pragma once

#include "device/ui/Device_template.h"

#include <map>

class TDeviceWindow;
class THexGrid;

class TDeviceCommands {
public:
    explicit TDeviceCommands(TDeviceWindow& window);

    // The family's own panel, opened when no other factory is registered
    // (SetDevicePanelFactory). The families sit above this library, so the
    // window gives them.
    void SetDefaultPanel(TDeviceFamily family, TDevicePanelFactory factory);

    // Hooks both grids: a typed byte is refused while an operation uses the image.
    void Connect();

    // Opens the family's panel in place of the open one, after asking to save
    // an image the panel would cut; the image then meets the chip at its own
    // addresses.
    void Open(TDeviceFamily family);
    // Closes the open panel (if any); the pages are "Data" again, the EEPROM
    // page hidden.
    void Close();
    // Fills the open panel's address fields from the code image.
    void ResetPanelFields();
    // Refuses (information box, then silent abort) a command that would
    // change grid's image while a chip operation uses it.
    static void CheckImageFree(THexGrid* grid);

private:
    TDevicePanelFactory PanelFactory(TDeviceFamily family) const;
    bool AskBeforeCut(TDeviceFamily family);

    TDeviceWindow& window_;
    std::map<TDeviceFamily, TDevicePanelFactory> defaults_;
};
