// The chip panel of the Dallas DS5000FP/DS2250 ROM loader.
#pragma once

#include "device/Device_template.h"

class TfrmDeviceDallas : public TfrmDevice {
    Q_OBJECT
public:
    explicit TfrmDeviceDallas(TfrmMain* owner);

    void ReadDevice() override;
    void ProgramDevice() override;
    void VerifyDevice() override;
    void BlankCheckDevice() override;
};
