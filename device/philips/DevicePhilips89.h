// The chip panel of the Philips 89C51Rx+ ISP loader.
#pragma once

#include "device/Device_template.h"

class TfrmDevicePhilips89 : public TfrmDevice {
    Q_OBJECT
public:
    explicit TfrmDevicePhilips89(TfrmMain* owner);

    void ReadDevice() override;
    void ProgramDevice() override;
    void VerifyDevice() override;
    void BlankCheckDevice() override;
};
