// The chip panel of the AT90S2313 programmer box.
#pragma once

#include "device/Device_template.h"

class TfrmAT90S2313 : public TfrmDevice {
    Q_OBJECT
public:
    explicit TfrmAT90S2313(TfrmMain* owner);

    void ReadDevice() override;
    void ProgramDevice() override;
    void VerifyDevice() override;
    void BlankCheckDevice() override;
};
