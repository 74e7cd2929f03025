// state.h - private to the catalog module: its configuration, the message
// buffer of the current fetch, and the constants every layer shares. The
// bottom layer: it calls nothing else of the module.
#ifndef GSC_STATE_H
#define GSC_STATE_H

#include <starhaul/gsc.h>

namespace gsc {

constexpr double GSC_PI = 3.141592653589793;
constexpr int GSC_NREGIONS = 9537;  // regions 1 to 9537
constexpr int GSC_NNORTH = 4662;    // northern regions are 1 to 4662
constexpr int GSC_PATHLEN = 1024;   // every path buffer of the module

// Set by GSCSetup; read by every layer above this one.
extern const char* cdpath;  // disc mount point, or null
extern const char* chpath;  // cache base directory, or null
extern int nocdrom;         // 1 when the disc is disabled
extern int nocache;         // 1 when the cache is disabled
extern char* lmsg;          // message buffer of the current fetch (GSC_MSGLEN bytes), or null
extern int workers;         // threads a fetch may read regions ahead with; 1: none
extern const double cacheversion;  // cache format version written and accepted, 1.5

// Formats into lmsg (GSC_MSGLEN bytes, cut to fit), replacing what it held;
// does nothing while lmsg is null.
void gscMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace gsc

#endif
