// gsc_scan.cpp
#include "gsc_internal.h"
