// The Philips 89C51Rx+ ISP loader: records, answers and exchange loops, over a TDeviceHost.
#pragma once

#include "device/DeviceHost.h"
