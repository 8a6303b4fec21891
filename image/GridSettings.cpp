#include "image/GridSettings.h"
