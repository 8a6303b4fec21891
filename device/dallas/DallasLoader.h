// The Dallas DS5000FP/DS2250 ROM loader: records, answers and exchange loops, over a TDeviceHost.
#pragma once

#include "device/DeviceHost.h"
