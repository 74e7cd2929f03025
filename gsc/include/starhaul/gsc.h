// gsc.h - the Guide Star Catalog module: record types and the public calls.
//
// A program sets the catalog up once with GSCSetup (disc mount point and cache
// base directory) or GSCSetupDiscs (several mount points) and then fetches
// fields with GSCFetch (into an array, or counted) or GSCFetchEach (one star
// at a time). All angles are radians, magnitudes are magnitudes. Failing calls return -1 and leave one line of text
// (no newline) in the caller's message buffer, which must hold GSC_MSGLEN bytes.
// The header is C (C99) as well as C++; the calls have C linkage.
#ifndef GSC_H
#define GSC_H

#include <stdio.h>

#include "gsc_version.h"

#ifdef __cplusplus
extern "C" {
#endif

// Size of every message buffer handed to the catalog module.
#define GSC_MSGLEN 1024
// Most worker threads a fetch may be given (GSCSetupWorkers).
#define GSC_MAXWORKERS 64

// One catalog entry as both readers deliver it.
typedef struct GSCEntry {
    int id;      // star number within its region
    int cls;     // class: 0 a star, anything else a non-stellar object
    double ra;   // right ascension, radians
    double dec;  // declination, radians
    double mag;  // magnitude
} GSCEntry;

// One GSC region and the file open on it; also the handle of an open cache file.
typedef struct GSCRegion {
    char dir[6];    // band directory, e.g. "n8230"
    char file[10];  // disc file name, e.g. "4615.gsc"
    int south;      // 1 southern, 0 northern
    int id;         // region number, 1 to 9537
    double ra0;     // right ascension of the low-RA edge, radians, [0, 2pi)
    double dec0;    // absolute declination of the equator-side edge, radians
    FILE* fp;       // open disc or cache file, or null
    int nstars;     // entries still to read, or the count for a cache header
    double cdec0;   // cos(dec0); cache handles only
} GSCRegion;

// One field request, built once per fetch.
typedef struct GSCRequest {
    double ra;     // field centre, radians
    double dec;    // field centre, radians
    double cdec;   // cos(dec)
    double sdec;   // sin(dec)
    double rfov;   // field radius, radians
    double crfov;  // cos(rfov)
    double mag;    // faintest magnitude wanted
} GSCRequest;

// One star as handed to the caller. The spare bytes are never written and read
// as zero, as does the name area behind the name's terminating NUL.
typedef struct SkyObject {
    unsigned char kind;       // 1 in every record this module makes
    unsigned char spare1;
    char name[44];            // "GSC %04d-%04d": region number, star number
    short mag100;             // magnitude in hundredths, floor(mag * 100 + 0.5)
    unsigned char spare2;
    char clsLetter;           // 'S' for a star, 'T' for any other object
    unsigned char spare3[6];
    float epoch;              // 36525.0: J2000.0 in days from 1899 Dec 31 noon
    float ra;                 // right ascension, radians
    float dec;                // declination, radians
} SkyObject;

// Receives one star of a streaming fetch; the record is valid only during the
// call. Returns 0 to go on, nonzero to end the fetch there.
typedef int (*GSCStarFunc)(const SkyObject* star, void* ctx);

// The result list of one fetch: a growable array, a count, or a stream.
typedef struct StarList {
    SkyObject* mem;    // the records, null until the first is needed
    int nmem;          // capacity in records; -1 means count only
    int n;             // records in use (count only, stream: stars so far)
    GSCStarFunc take;  // stream: each record handed to take(record, ctx); else null
    void* ctx;
} StarList;

// Stores the configuration: cdromPath (or null to disable the disc) and
// cachePath (or null to disable the cache); both texts must outlive the module's
// use. Returns 0 when every given source is usable, else -1 with msg filled.
int GSCSetup(const char* cdromPath, const char* cachePath, char* msg);

// GSCSetup with count mount points (mountPoints[0..count-1]), searched in
// this order for each region; a count of 0 or less or a null list disables
// the disc. The texts and the array must outlive the module's use. Returns 0
// when every mount point holds a GSC disc and the cache is usable, else -1
// with msg filled.
int GSCSetupDiscs(const char* const* mountPoints, int count, const char* cachePath, char* msg);

// Sets the worker threads of a fetch, 1 to GSC_MAXWORKERS: with more than 1, a fetch
// that reads many regions from the disc has that many threads read them
// ahead while the caller's thread takes them in order, with the same
// results, messages and files as with 1 (the default: the caller's thread
// alone). Returns 0, or -1 with msg filled and the setting unchanged.
int GSCSetupWorkers(int workers, char* msg);

// Fetches the stars within diameter fov (radians) of (ra, dec) (radians) not
// fainter than mag. objs: address of the caller's SkyObject array (appended to
// behind its nobjs records, grown as needed, handed back even on failure; the
// caller frees it with free()), or null to count only. Returns the number of
// records (or stars counted), or -1 with msg filled.
int GSCFetch(double ra, double dec, double fov, double mag, SkyObject** objs, int nobjs,
             char* msg);

// Fetches the same stars as GSCFetch, in the same order, handing each to
// take(star, ctx) as it is found; nothing is kept. take returning nonzero ends
// the fetch at once with success (no cache file is left half written).
// Returns the number of stars handed over (a stopping one included; a null
// take only counts them), or -1 with msg filled.
int GSCFetchEach(double ra, double dec, double fov, double mag, GSCStarFunc take, void* ctx,
                 char* msg);

// Removes the temporary cache files being written, so that a process ended
// by a signal leaves none. Async-signal-safe: for a program's signal handlers,
// which then end the process.
void GSCRemoveUnfinished(void);

#ifdef __cplusplus
}
#endif

#endif
