#include "tools/SearchForm.h"
