// gsc_visit.cpp
#include "gsc_internal.h"
