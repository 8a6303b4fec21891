#include "device/philips/Philips89Loader.h"
