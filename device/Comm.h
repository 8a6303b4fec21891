// The serial port: settings with their defaults. The line itself opens
// through the termios layer.
#pragma once

#include "device/SendThread.h"

#include <QString>

class TComm {
public:
    QString DeviceName() const { return deviceName_; }
    void SetDeviceName(const QString& v);
    TBaudrate BaudRate() const { return baudRate_; }
    void SetBaudRate(TBaudrate v) { baudRate_ = v; }
    TDatabits Databits() const { return databits_; }
    void SetDatabits(TDatabits v) { databits_ = v; }
    TParity Parity() const { return parity_; }
    void SetParity(TParity v) { parity_ = v; }
    TStopbits Stopbits() const { return stopbits_; }
    void SetStopbits(TStopbits v) { stopbits_ = v; }
    TFlowControl FlowControl() const { return flowControl_; }
    void SetFlowControl(TFlowControl v) { flowControl_ = v; }
    bool Enabled() const { return false; } // open

private:
    QString deviceName_ = QStringLiteral("Com2");
    TBaudrate baudRate_ = br9600;
    TDatabits databits_ = da8;
    TParity parity_ = paNone;
    TStopbits stopbits_ = sb10;
    TFlowControl flowControl_ = fcDefault;
};
