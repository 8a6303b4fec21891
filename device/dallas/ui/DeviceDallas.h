// The chip panel of the Dallas DS5000FP/DS2250 ROM loader. The exchange is
// TDallasLoader's; the panel owns the controls and the launchers, and its
// work procedures run the loader with itself as host.
#pragma once

#include "device/ui/Device_template.h"
#include "device/dallas/DallasLoader.h"

#include <functional>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QRadioButton;

class TfrmDeviceDallas : public TfrmDevice {
    Q_OBJECT
public:
    explicit TfrmDeviceDallas(TDeviceWindow* owner);

    // Controls.
    QWidget* Panel4 = nullptr; // MCON
    QGroupBox* rgMaxUs = nullptr;
    QRadioButton* rgMaxUsItems[2] = {}; // "1FFFH", "7FFFH"
    QLabel* Label6 = nullptr;
    QComboBox* cbPartition = nullptr;
    QLabel* Label8 = nullptr;
    QCheckBox* cbCE2 = nullptr;
    QToolButton* sbReadMCON = nullptr;
    QToolButton* sbWriteMCON = nullptr;
    QWidget* Panel5 = nullptr; // security lock
    QToolButton* sbLock = nullptr;
    QToolButton* sbUnLock = nullptr;
    QWidget* Panel2 = nullptr;
    QToolButton* sbReset = nullptr;

    // The MCON value, 0..255, or -1 when the controls did not give one.
    int32_t Mcon = -1;

    // Launchers.
    void ReadDevice() override;
    void ProgramDevice() override;
    void VerifyDevice() override;
    void BlankCheckDevice() override; // no blank check on this chip
    void sbResetLoaderClick();
    void sbLockClick();
    void sbUnLockClick(); // asks first: U erases the chip
    static QString UnlockQuestion();
    void sbReadMCONClick();
    void sbWriteMCONClick();

    // Window's thread.
    void BuildMcon();
    void ShowMcon();
    // The selected "Max usable address" item, -1 for none.
    int MaxUs() const;
    void SetMaxUs(int index);

    // Work procedures, on the worker.
    void ResetLoaderWork();
    void ReadWork();
    void VerifyWork();
    void ProgramWork();
    void ReadMconWork();
    void WriteMconWork();
    void LockWork();
    void UnlockWork();

private:
    // The start every operation shares (the range check when it uses the
    // range, the buttons), then body with a loader over this panel.
    void DallasWork(bool usesRange, const std::function<void(TDallasLoader&)>& body);
    TDallasImage ImageOfRange() const; // after PrepareRange, window's thread

    QButtonGroup* maxUsGroup_ = nullptr;
};
