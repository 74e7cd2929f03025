// state.h - private to the catalog module: a catalog's configuration, the
// context of one fetch (its message buffer, counters and open files), and
// the constants every layer shares. The bottom layer: it calls nothing else
// of the module.
#ifndef GSC_STATE_H
#define GSC_STATE_H

#include <cstddef>

#include <starhaul/gsc.h>

#include "records.h"

namespace gsc {

constexpr double GSC_PI = 3.141592653589793;
constexpr int GSC_NNORTH = 4662;   // northern regions are 1 to 4662
constexpr int GSC_PATHLEN = 1024;  // every path buffer of the module

struct RegionCache;  // regioncache.h

// A catalog's configuration: what GSCSetupDiscs stores, or GSCOpen copies.
// Read only while fetches run, by any number of threads. The mount points
// and the cache base are the one record of the sources: the disc is
// disabled without a mount point, the cache without a base.
struct Config {
    const char* const* cdpaths = nullptr;  // the mount points, searched in order, or null
    int ncdpaths = 0;                      // how many; 0 (or cdpaths null): the disc is disabled
    const char* chpath = nullptr;          // cache base directory, or null: the cache is disabled
    int workers = 1;                       // threads a fetch may read regions ahead with; 1: none
    double cacheversion = 1.5;             // cache format version written, and the newest accepted
    GSCReportFunc report = nullptr;        // warning lines, or null: dropped
    void* reportCtx = nullptr;
    GSCProgressFunc progress = nullptr;  // progress of the scan, or null
    RegionCache* regions = nullptr;      // cache files read lately, kept in memory, or null
    void* progressCtx = nullptr;

    // Whether the disc is disabled: no mount point.
    bool nocdrom() const { return ncdpaths <= 0 || cdpaths == nullptr; }
    // Whether the cache is disabled: no cache base.
    bool nocache() const { return chpath == nullptr; }
};

struct DiscReader;   // disc.h
struct CacheReader;  // cache.h
struct ReadAhead;    // readahead.cpp

// The state of one fetch, on the fetching call's stack: nothing of it is
// shared with another fetch. The layers fill in their parts as they need
// them and release them at the fetch's end (gscFetchEnd).
struct Fetch {
    const Config* cfg = nullptr;     // the catalog's configuration
    char* lmsg = nullptr;            // message buffer (GSC_MSGLEN bytes), or null
    int uncachedRegions = 0;         // regions left without a complete cache file
    int discReads = 0;               // regions the fetching thread read from the disc itself
    DiscReader* reader = nullptr;    // the fetching thread's disc reader, or null
    CacheReader* cache = nullptr;    // the cache file being read, or null
    ReadAhead* readAhead = nullptr;  // the running read-ahead, or null
    // The cache files this fetch linked into place (or posted to be), made
    // durable at its end (gscFetchEnd); malloc'd.
    struct Written {
        char dir[6];  // band directory
        int id;       // region
    };
    Written* written = nullptr;
    int nwritten = 0, writtenCap = 0;
    bool writtenLost = false;  // one could not be noted: the whole cache is synced
    // Set while a read-ahead may hold links not yet done: settles them and
    // reports their failures, so that every later line keeps its order.
    void (*beforeReport)(Fetch* f) = nullptr;
};

// Formats into f->lmsg (GSC_MSGLEN bytes, cut to fit), replacing what it
// held; does nothing while lmsg is null.
void gscMessage(Fetch* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Hands one warning line (no newline) to the configuration's reporter, if
// any, after f->beforeReport (when set). On the fetching thread only.
void gscReport(Fetch* f, const char* line);

// Counts one region of the fetch left without a complete cache file; the
// fetch's first is reported with line, made printable (null: its trouble was
// reported already). Runs f->beforeReport first.
void gscReportUncached(Fetch* f, const char* line);

// Copies the len bytes at text into out (outlen > 0 bytes, cut to fit, always
// terminated) for quoting in a message: each byte outside printable ASCII
// (0x20 to 0x7E) becomes \xHH, so that a file's text cannot drive a terminal.
void gscPrintable(char* out, size_t outlen, const char* text, size_t len);

}  // namespace gsc

#endif
