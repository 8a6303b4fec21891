// The chip panel of the AT90S2313 programmer box: code memory in the code
// image (word view), the EEPROM in the main window's second image, lock and
// fuse bits, signature bytes and chip erase.
#pragma once

#include "device/ui/Device_template.h"
#include "device/at90s2313/AT90S2313Programmer.h"

#include <QElapsedTimer>

class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;

class TfrmAT90S2313 : public TfrmDevice {
    Q_OBJECT
public:
    explicit TfrmAT90S2313(TDeviceWindow* owner);

    // Controls.
    QLabel* Label4 = nullptr; // "Lock bits:"
    QCheckBox* cbBit1 = nullptr;
    QCheckBox* cbBit2 = nullptr;
    QLabel* Label3 = nullptr; // "Fuse bits:"
    QCheckBox* cbSPIEN = nullptr;
    QCheckBox* cbFSTRT = nullptr;
    QLabel* Label5 = nullptr;
    QLineEdit* edManufId = nullptr;
    QLabel* Label6 = nullptr;
    QLineEdit* edDevId1 = nullptr;
    QLabel* Label8 = nullptr;
    QLineEdit* edDevId2 = nullptr;
    QToolButton* sbErase = nullptr;
    QLabel* Label9 = nullptr; // "Erase device"
    QLabel* Label2 = nullptr; // "Programm what?"
    QCheckBox* cbCode = nullptr;
    QCheckBox* cbEEPROM = nullptr;
    QCheckBox* cbFuse = nullptr;
    QCheckBox* cbLock = nullptr;

    // Fields.
    uint8_t ConfigByte = 0, ManufId = 0, DevId1 = 0, DevId2 = 0;
    uint8_t LockByte = 0xFF, FuseByte = 0xFF;
    // The protocol; it sets Connected.
    TAT90S2313Programmer Programmer;

    void ReadDevice() override;
    void ProgramDevice() override;
    void VerifyDevice() override;
    void BlankCheckDevice() override;
    void sbEraseClick(); // asks first
    static QString EraseQuestion();
    // Worker: the bar follows a few times a second, and at the end of a phase.
    void AddProgress(int32_t n) override;

    // Window's thread.
    void ShowConfig();  // the boxes and id fields from ConfigByte and the ids
    void BuildConfig(); // LockByte and FuseByte from the boxes
    // What Program's step is to write, from the boxes as they stand now.
    void ProgramChoice(TAT90S2313Step step, TAT90S2313ProgramInputs& in);

    // Work procedures, on the worker.
    void ReadWork();
    void ProgramWork();
    void VerifyWork();
    void BlankCheckWork();
    void EraseWork();

private:
    bool Handshake();
    void Launch(void (TfrmAT90S2313::*work)());
    // The worker's: when the bar last followed.
    QElapsedTimer progressClock_;
    qint64 progressShown_ = -1;
};
