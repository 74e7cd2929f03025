// state.cpp - the catalog module's configuration and message buffer.
#include "state.h"

#include <cstdarg>
#include <cstdio>

namespace gsc {

const char* cdpath = nullptr;
const char* const* cdpaths = nullptr;
int ncdpaths = 0;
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

// A byte is written whole or not at all, so a cut never leaves half an escape.
void gscPrintable(char* out, size_t outlen, const char* text, size_t len) {
    static const char kHex[] = "0123456789abcdef";
    size_t at = 0;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool plain = c >= 0x20 && c <= 0x7E;
        if (at + (plain ? 1 : 4) >= outlen) break;
        if (plain) {
            out[at++] = static_cast<char>(c);
        } else {
            out[at++] = '\\';
            out[at++] = 'x';
            out[at++] = kHex[c >> 4];
            out[at++] = kHex[c & 15];
        }
    }
    out[at] = '\0';
}

}  // namespace gsc
