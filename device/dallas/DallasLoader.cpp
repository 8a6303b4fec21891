#include "device/dallas/DallasLoader.h"
