#include "device/at90s2313/AT90S2313Programmer.h"
