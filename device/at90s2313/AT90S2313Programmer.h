// The AT90S2313 programmer box: records, answers and exchange loops, over a TDeviceHost.
#pragma once

#include "device/DeviceHost.h"
