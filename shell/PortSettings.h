// The window "Serial port settings": the six line settings of the main
// window's port, the device path that the chosen port name opens, and the
// gap floor of the reads.
#pragma once

#include <QDialog>
#include <functional>

class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;
class TComm;

class TfrmPortSettings : public QDialog {
    Q_OBJECT
public:
    TfrmPortSettings(QWidget* owner, TComm* port);

    TComm* Comm;
    QComboBox* cbPort = nullptr;
    QComboBox* cbSpeed = nullptr;
    QComboBox* cbDataBits = nullptr;
    QComboBox* cbStopBits = nullptr;
    QComboBox* cbParity = nullptr;
    QComboBox* cbFlowControl = nullptr;
    // The path of the chosen name; editable, offers the serial devices found.
    QComboBox* cbDevicePath = nullptr;
    // The least a read waits for an answer to begin or go on, in ms.
    QSpinBox* edGapFloor = nullptr;
    QPushButton* bbOk = nullptr;
    QPushButton* BitBtn1 = nullptr; // Cancel

    // Applies the choices to Comm (OK). Throws the port's error; the settings
    // before the failing one stay applied.
    void bbOkClick();
    // exec(), or ShowModalHook when set; returns the result.
    int ShowModal();

    // When set, ShowModal hands the window to it instead of exec() (tests).
    static std::function<void(TfrmPortSettings*)> ShowModalHook;

private:
    void ShowPathOf(int portIndex);
};
