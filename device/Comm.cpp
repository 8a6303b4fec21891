// Placeholder until the termios layer lands.
#include "device/Comm.h"

#include "common/Exceptions.h"

struct TComm::Line {};

TComm::TComm() = default;
TComm::~TComm() = default;
void TComm::SetDeviceName(const QString& v) { deviceName_ = v; }
void TComm::SetBaudRate(TBaudrate v) { baudRate_ = v; }
void TComm::SetDatabits(TDatabits v) { databits_ = v; }
void TComm::SetParity(TParity v) { parity_ = v; }
void TComm::SetStopbits(TStopbits v) { stopbits_ = v; }
void TComm::SetFlowControl(TFlowControl v) { flowControl_ = v; }
void TComm::SetReadBufSize(int v) { readBufSize_ = v; }
void TComm::SetWriteBufSize(int v) { writeBufSize_ = v; }
QStringList TComm::PortNames() { return {"Com1", "Com2", "Com3", "Com4"}; }
QString TComm::PortPath(const QString& name) const {
    auto it = portPaths_.find(name);
    return it == portPaths_.end() ? QString() : it->second;
}
void TComm::SetPortPath(const QString& name, const QString& path) { portPaths_[name] = path; }
QString TComm::DevicePath() const { return deviceName_; }
QStringList TComm::DetectedDevices() { return {}; }
void TComm::Open() { throw ECommError(QStringLiteral("Error accessing specified device"), -1); }
void TComm::Close() {}
bool TComm::Enabled() const { return false; }
int TComm::Handle() const { return -1; }
void TComm::SetDTR(bool) {}
void TComm::SetRTS(bool) {}
int TComm::InQueCount() const { return -1; }
void TComm::PurgeComm() {}
void TComm::SetTimeouts(const TCommTimeouts&) {}
TCommTimeouts TComm::Timeouts() const { return {}; }
uint32_t TComm::Read(void*, uint32_t) { return 0; }
void TComm::Write(const void*, uint32_t) {}
void TComm::WakeStop() {}
void TComm::ApplyLine() {}
void TComm::CheckClosedForName() const {}
