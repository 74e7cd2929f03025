// gsc_index.cpp
#include "gsc_internal.h"
