// cmdline.cpp
#include "cmdline.h"
