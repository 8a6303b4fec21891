#include "device/Device_template.h"
