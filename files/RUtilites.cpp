#include "files/RUtilites.h"
