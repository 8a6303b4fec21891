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
    // The path of the chosen name, or with no name chosen the device path
    // that is the port name itself; editable, offers the serial devices
    // found (their by-id names, described).
    QComboBox* cbDevicePath = nullptr;
    QPushButton* bbRefresh = nullptr; // looks for the serial devices again
    // The least a read waits for an answer to begin or go on, in ms.
    QSpinBox* edGapFloor = nullptr;
    QPushButton* bbOk = nullptr;
    QPushButton* BitBtn1 = nullptr; // Cancel

    // Applies the choices to Comm (OK). Throws the port's error; the settings
    // before the failing one stay applied.
    void bbOkClick();
    // Lists the serial devices present now; the path typed stays.
    void bbRefreshClick();
    // exec(), or ShowModalHook when set; returns the result.
    int ShowModal();

    // When set, ShowModal hands the window to it instead of exec() (tests).
    static std::function<void(TfrmPortSettings*)> ShowModalHook;

private:
    void ShowPathOf(int portIndex);
};
