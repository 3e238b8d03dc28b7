// The data area of the host tests: the header step and the adapter's callers
// reach it by the loader's own name.
#include "data_area.h"

data_area_t data_area;
