// gsc_disc.cpp
#include "gsc_internal.h"
