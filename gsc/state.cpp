// state.cpp - a fetch's message buffer and reporter, the count of regions
// left uncached, and the printable copy of text quoted in messages.
#include "state.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace gsc {

void gscMessage(Fetch* f, const char* fmt, ...) {
    if (f == nullptr || f->lmsg == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(f->lmsg, GSC_MSGLEN, fmt, ap);
    va_end(ap);
}

void gscReport(Fetch* f, const char* line) {
    if (f == nullptr) return;
    if (f->beforeReport != nullptr) f->beforeReport(f);
    if (f->cfg != nullptr && f->cfg->report != nullptr) f->cfg->report(line, f->cfg->reportCtx);
}

void gscReportUncached(Fetch* f, const char* line) {
    if (f->beforeReport != nullptr) f->beforeReport(f);
    if (f->uncachedRegions++ == 0 && line != nullptr) {
        // The cache path in it is the operator's text.
        char shown[2 * GSC_PATHLEN];
        gscPrintable(shown, sizeof shown, line, strlen(line));
        gscReport(f, shown);
    }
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
