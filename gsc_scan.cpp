// gsc_scan.cpp - the catalog interface (GSCSetup, GSCFetch) and the field scan.
#include <cstdarg>

#include "gsc_internal.h"

const char* cdpath = nullptr;
const char* chpath = nullptr;
int nocdrom = 0;
int nocache = 0;
char* lmsg = nullptr;
const double cacheversion = 1.5;

void gscMessage(const char* fmt, ...) {
    if (lmsg == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(lmsg, GSC_MSGLEN, fmt, ap);
    va_end(ap);
}

// Placeholder until the field scan lands.
int GSCSetup(const char* cdromPath, const char* cachePath, char* msg) {
    cdpath = cdromPath;
    chpath = cachePath;
    nocdrom = cdromPath == nullptr;
    nocache = cachePath == nullptr;
    (void)msg;
    return 0;
}

int GSCFetch(double, double, double, double, SkyObject**, int, char* msg) {
    snprintf(msg, GSC_MSGLEN, "not built yet");
    return -1;
}
