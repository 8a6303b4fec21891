// The chip panel of the Philips 89C51Rx+ ISP loader. The exchange itself is
// TPhilips89Loader's; the panel owns the controls, the launchers and the
// input check, and its work procedures run the loader with itself as host.
#pragma once

#include "device/ui/Device_template.h"
#include "device/philips/Philips89Loader.h"

#include <memory>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QRadioButton;
class QTabWidget;

class TfrmDevicePhilips89 : public TfrmDevice {
    Q_OBJECT
public:
    explicit TfrmDevicePhilips89(TDeviceWindow* owner);
    ~TfrmDevicePhilips89() override;

    // Controls.
    QWidget* Panel2 = nullptr;
    QToolButton* sbReset = nullptr;
    QToolButton* sbMiscRead = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet1 = nullptr; // "Security"
    QWidget* Misc = nullptr;      // "Misc"
    QComboBox* cbDevice = nullptr;
    QLineEdit* edOscFreq = nullptr;
    QLineEdit* edManufId = nullptr;
    QLineEdit* edDevId1 = nullptr;
    QLineEdit* edDevId2 = nullptr;
    QLineEdit* edStatusByte = nullptr;
    QLineEdit* edBootVector = nullptr;
    QToolButton* sbProgrStatus = nullptr;
    QGroupBox* rgSecurityLevel = nullptr;
    QRadioButton* rgSecurityLevelItems[4] = {};
    QCheckBox* cbBit1 = nullptr;
    QCheckBox* cbBit2 = nullptr;
    QCheckBox* cbBit3 = nullptr;
    QToolButton* sbSetSecurityLevel = nullptr;

    // What the last "Miscellaneous read" returned.
    uint8_t SecurityBits = 0;
    uint8_t StatusByte = 0;
    uint8_t BootVector = 0;
    uint8_t ManufId = 0;
    uint8_t DevId1 = 0;
    uint8_t DevId2 = 0;

    // Launchers.
    void ReadDevice() override;
    void ProgramDevice() override;
    void VerifyDevice() override;
    void BlankCheckDevice() override;
    void sbResetClick();
    void sbMiscReadClick();
    void sbProgrStatusClick();
    void sbSetSecurityLevelClick();

    // Window's thread.
    bool CheckInputs();
    void cbDeviceChange();
    void rgSecurityLevelClick();
    void ShowMiscInfo();
    // The selected level item, -1 for none.
    int SecurityLevel() const;
    void SetSecurityLevel(int index);

    // Work procedures, on the worker.
    void ResetLoaderWork();
    void ReadWork();
    void ProgramWork(const TPhilipsInputs& in);
    void VerifyWork();
    void BlankCheckWork();
    void MiscReadWork();
    void ProgramStatusWork(const TPhilipsInputs& in);
    void SecurityWork(const TPhilipsInputs& in);

    TPhilips89Loader& Loader() { return *loader_; }

private:
    // The field texts and check boxes an operation uses, taken now.
    TPhilipsInputs Inputs() const;
    bool Handshake();
    QButtonGroup* levels_ = nullptr;
    std::unique_ptr<TPhilips89Loader> loader_;
};
