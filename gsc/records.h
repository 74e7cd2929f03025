// records.h - private to the catalog module: the record types its layers
// pass between them (a region, an entry, a field request, a result list).
// Types only; no code. Private names, in the module's namespace.
#ifndef GSC_RECORDS_H
#define GSC_RECORDS_H

#include <cstdio>

#include <starhaul/gsc.h>

namespace gsc {

// One catalog entry as both readers deliver it.
struct Entry {
    int id;      // star number within its region
    int cls;     // class: 0 a star, anything else a non-stellar object
    double ra;   // right ascension, radians
    double dec;  // declination, radians
    double mag;  // magnitude
};

// One GSC region and the file open on it; also the handle of an open cache file.
struct Region {
    char dir[6];    // band directory, e.g. "n8230"
    char file[10];  // disc file name, e.g. "4615.gsc"
    int south;      // 1 southern, 0 northern
    int id;         // region number, 1 to 9537
    double ra0;     // right ascension of the low-RA edge, radians, [0, 2pi)
    double dec0;    // absolute declination of the equator-side edge, radians
    int fd;         // descriptor of the open disc file, or -1
    int nstars;     // entries still to read, or the count for a cache header
    double cdec0;   // cos(dec0); cache handles only
};

// One field request, built once per fetch.
struct Request {
    double ra;     // field centre, radians
    double dec;    // field centre, radians
    double cdec;   // cos(dec)
    double sdec;   // sin(dec)
    double rfov;   // field radius, radians
    double crfov;  // cos(rfov)
    double mag;    // faintest magnitude wanted
};

// The result list of one fetch: a growable array, a count, or a stream of
// SkyObject or GSCStar records, with the handle's selections.
struct StarList {
    SkyObject* mem = nullptr;    // the records, null until the first is needed
    int nmem = 0;                // capacity in records; -1 means count only
    int n = 0;                   // records in use (count only, stream: stars so far)
    GSCStarFunc take = nullptr;  // stream: each record handed to take(record, ctx); else null
    void* ctx = nullptr;
    GSCStarEachFunc each = nullptr;  // stream of GSCStar records (with take null)
    void* eachCtx = nullptr;
    int filtered = 0;                  // 1: select or find drops some entries
    const GSCField* select = nullptr;  // bright, class and box selections, or null
    double boxX = 0, boxY = 0;         // the box's half sides as tangents (select with a box)
    int find = 0;                      // 1: only rows of star number findId, repeats included
    int findId = 0;
};

}  // namespace gsc

#endif
