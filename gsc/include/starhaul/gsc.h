// gsc.h - the Guide Star Catalog module: record types and the two public calls.
//
// A program sets the catalog up once with GSCSetup (disc mount point and cache
// base directory) and then fetches fields with GSCFetch. All angles are radians,
// magnitudes are magnitudes. Failing calls return -1 and leave one line of text
// (no newline) in the caller's message buffer, which must hold GSC_MSGLEN bytes.
#ifndef GSC_H
#define GSC_H

#include <cstdio>

// Size of every message buffer handed to the catalog module.
constexpr int GSC_MSGLEN = 1024;
// Most worker threads a fetch may be given (GSCSetupWorkers).
constexpr int GSC_MAXWORKERS = 64;

// One catalog entry as both readers deliver it.
struct GSCEntry {
    int id;      // star number within its region
    int cls;     // class: 0 a star, anything else a non-stellar object
    double ra;   // right ascension, radians
    double dec;  // declination, radians
    double mag;  // magnitude
};

// One GSC region and the file open on it; also the handle of an open cache file.
struct GSCRegion {
    char dir[6];    // band directory, e.g. "n8230"
    char file[10];  // disc file name, e.g. "4615.gsc"
    int south;      // 1 southern, 0 northern
    int id;         // region number, 1 to 9537
    double ra0;     // right ascension of the low-RA edge, radians, [0, 2pi)
    double dec0;    // absolute declination of the equator-side edge, radians
    FILE* fp;       // open disc or cache file, or null
    int nstars;     // entries still to read, or the count for a cache header
    double cdec0;   // cos(dec0); cache handles only
};

// One field request, built once per fetch.
struct GSCRequest {
    double ra;     // field centre, radians
    double dec;    // field centre, radians
    double cdec;   // cos(dec)
    double sdec;   // sin(dec)
    double rfov;   // field radius, radians
    double crfov;  // cos(rfov)
    double mag;    // faintest magnitude wanted
};

// One star as handed to the caller. The spare bytes are never written and read
// as zero, as does the name area behind the name's terminating NUL.
struct SkyObject {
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
};

// The growable result list of one fetch.
struct StarList {
    SkyObject* mem;  // the records, null until the first is needed
    int nmem;        // capacity in records; -1 means count only
    int n;           // records in use (count only: matches counted)
};

// Stores the configuration: cdromPath (or null to disable the disc) and
// cachePath (or null to disable the cache); both texts must outlive the module's
// use. Returns 0 when every given source is usable, else -1 with msg filled.
int GSCSetup(const char* cdromPath, const char* cachePath, char* msg);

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

#endif
