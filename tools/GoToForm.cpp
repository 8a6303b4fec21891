#include "tools/GoToForm.h"
