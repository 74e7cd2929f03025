// state.h - private to the catalog module: its configuration, the message
// buffer of the current fetch, and the constants every layer shares. The
// bottom layer: it calls nothing else of the module.
#ifndef GSC_STATE_H
#define GSC_STATE_H

#include <cstddef>

#include <starhaul/gsc.h>

namespace gsc {

constexpr double GSC_PI = 3.141592653589793;
constexpr int GSC_NREGIONS = 9537;  // regions 1 to 9537
constexpr int GSC_NNORTH = 4662;    // northern regions are 1 to 4662
constexpr int GSC_PATHLEN = 1024;   // every path buffer of the module

// Set by GSCSetup or GSCSetupDiscs; read by every layer above this one.
extern const char* cdpath;            // first disc mount point, or null
extern const char* const* cdpaths;    // the mount points, searched in order (the caller's), or null
extern int ncdpaths;                  // how many; 0 when the disc is disabled
extern const char* chpath;  // cache base directory, or null
extern int nocdrom;         // 1 when the disc is disabled
extern int nocache;         // 1 when the cache is disabled
extern char* lmsg;          // message buffer of the current fetch (GSC_MSGLEN bytes), or null
extern int workers;         // threads a fetch may read regions ahead with; 1: none
extern const double cacheversion;  // cache format version written and accepted, 1.5

// Formats into lmsg (GSC_MSGLEN bytes, cut to fit), replacing what it held;
// does nothing while lmsg is null.
void gscMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Copies the len bytes at text into out (outlen > 0 bytes, cut to fit, always
// terminated) for quoting in a message: each byte outside printable ASCII
// (0x20 to 0x7E) becomes \xHH, so that a file's text cannot drive a terminal.
void gscPrintable(char* out, size_t outlen, const char* text, size_t len);

}  // namespace gsc

#endif
