// What a chip panel and the device commands need of the main window, besides
// its images: the port, the pages the panel shows on, the status line's
// result, and which panel is open.
#pragma once

#include "image/ui/ImageWindow.h"

class QString;
class QWidget;
class TComm;
class TfrmDevice;

class TDeviceWindow : public TImageWindow {
public:
    // The window's one port; a panel opens it and leaves it open.
    virtual TComm& Port() = 0;
    // Shows the "Device" page and returns the widget a panel lays itself out on.
    virtual QWidget* ShowDevicePage() = 0;
    // The caption of the code image's page ("Data" without a panel).
    virtual void SetCodePageCaption(const QString& caption) = 0;
    // Shows the EEPROM image's page under caption; an empty one hides it.
    virtual void ShowEEPROMPage(const QString& caption) = 0;
    // What the last chip operation that ended well did; empty otherwise.
    virtual void ShowOperationResult(const QString& text) = 0;

    // The open panel (none: nullptr). A panel that leaves the window takes
    // itself away here.
    virtual TfrmDevice* OpenPanel() = 0;
    virtual void SetOpenPanel(TfrmDevice* panel) = 0;
};
