// gsc_cache.cpp
#include "gsc_internal.h"
