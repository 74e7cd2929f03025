// support.cpp
#include "support.h"
