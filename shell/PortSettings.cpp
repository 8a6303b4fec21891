#include "shell/PortSettings.h"
