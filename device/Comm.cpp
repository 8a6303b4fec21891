#include "device/Comm.h"

void TComm::SetDeviceName(const QString& v) { deviceName_ = v; }
