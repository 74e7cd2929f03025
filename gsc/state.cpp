// state.cpp - the catalog module's configuration and message buffer.
#include "state.h"

#include <cstdarg>
#include <cstdio>

namespace gsc {

const char* cdpath = nullptr;
const char* chpath = nullptr;
int nocdrom = 0;
int nocache = 0;
char* lmsg = nullptr;
int workers = 1;
const double cacheversion = 1.5;

void gscMessage(const char* fmt, ...) {
    if (lmsg == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(lmsg, GSC_MSGLEN, fmt, ap);
    va_end(ap);
}

}  // namespace gsc
