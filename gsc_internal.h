// gsc_internal.h - the catalog module's internal interfaces, shared by its
// files (region index, disc reader, cache files, region visit, field scan) and
// by the tests, benchmarks and the disc generator. Not installed.
#ifndef GSC_INTERNAL_H
#define GSC_INTERNAL_H

#include <cstddef>
#include <cstdio>

#include "gsc.h"

// ---------------------------------------------------------------- constants

constexpr double GSC_PI = 3.141592653589793;
constexpr int GSC_NREGIONS = 9537;      // regions 1 to 9537
constexpr int GSC_NNORTH = 4662;        // northern regions are 1 to 4662
constexpr int GSC_PATHLEN = 1024;       // every path buffer of the module
constexpr int GSC_ROWLEN = 45;          // bytes in one disc table row
constexpr int GSC_CACHE_HEADLEN = 38;   // bytes in a cache header line we write
constexpr int GSC_CACHE_RECLEN = 8;     // bytes in one cache record
constexpr int GSC_CACHE_MAXCOUNT = 99999;  // largest count the header can hold
constexpr double GSC_CACHE_SPAN = 0.06981317007977318;  // 4 degrees, radians

// ---------------------------------------------------------------- module state
// Set by GSCSetup; read by every file of the module.

extern const char* cdpath;  // disc mount point, or null
extern const char* chpath;  // cache base directory, or null
extern int nocdrom;         // 1 when the disc is disabled
extern int nocache;         // 1 when the cache is disabled
extern char* lmsg;          // message buffer of the current fetch (GSC_MSGLEN bytes)
extern const double cacheversion;  // cache format version, 1.5

// Formats into lmsg, bounded by GSC_MSGLEN, replacing what it held.
void gscMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------- region index

struct LgReg {
    short count;  // large regions in the band
    short first;  // number of the band's first northern large region
};
struct SmReg {
    short first;  // first region number of the large region
    short split;  // split count s: the large region holds s x s regions
};
extern const LgReg lg_reg[12];
extern const SmReg sm_reg[733];

// Fills dir, file, south, id, ra0, dec0 of the region holding (ra, dec),
// radians, any RA; leaves fp, nstars and cdec0 alone. Cannot fail.
void gscPickRegion(double ra, double dec, GSCRegion* region);

// Fills dir, file, south, id, ra0, dec0 of region number id and, when not null,
// its box: *raWidth in RA and *decHeight in declination, radians.
// Returns 0, or -1 when id is outside 1 to 9537 (nothing written).
int gscRegionById(int id, GSCRegion* region, double* raWidth, double* decHeight);

// ---------------------------------------------------------------- disc reader

// Opens cdpath/gsc/<dir>/<file> (then the same with ";1") for reading into
// region->fp. msg (GSC_MSGLEN bytes) receives the path opened, or
// "No GSC files in %s" with cdpath when neither opens (fp null).
void gscOpenFile(GSCRegion* region, char* msg);

// 0 when the first 80 bytes of the stream were read and begin with the SIMPLE
// card text, else -1.
int gscSimpleFits(FILE* stream);

// Opens the region's table positioned at its first row, nstars = row count.
// Returns 0, or -1 with the message in lmsg and nothing left open.
int gscOpenRegion(GSCRegion* region);

// Delivers the next row into entry: 0, or -1 when no row remains or the file
// ends inside a row (then "%s: %d stars short\n" goes to stderr and nstars
// keeps the rows still expected, so nstars > 0 tells a short table).
int gscGetNextEntry(GSCRegion* region, GSCEntry* entry);

// Closes the region's table; fp becomes null.
void gscCloseRegion(GSCRegion* region);

// Decodes one 45-byte table row into entry (id, cls, ra and dec in radians,
// mag). Decimal fields give the double "%lf" gives, or 0 when they hold no
// finite number.
void gscDecodeRow(const char* row, GSCEntry* entry);

// The double that "%lf" reads from the width bytes at field (not terminated),
// or 0 when they hold no number or a value that is not finite.
double gscParseDecimal(const char* field, int width);

// ---------------------------------------------------------------- cache files

// "%s/%s/%04d.ech" from chpath, region->dir, region->id into buf (GSC_PATHLEN).
void cacheBuildFilename(char* buf, const GSCRegion* region);
// "%s/%s" from chpath and region->dir into buf (GSC_PATHLEN).
void cacheBuildDir(char* buf, const GSCRegion* region);
// Creates one directory level, bits 0755: 0, or -1 with errno set.
int mymkdir(const char* path);
// 0 when path opens for reading (closed again at once), else -1 with errno set.
int myaccess(const char* path);

// Opens the region's cache file into handle when it exists, its header
// validates against the region and the file holds every counted record:
// 0, positioned at the first record. Else -1, nothing open, lmsg as told.
int cacheOpenRegion(const GSCRegion* region, GSCRegion* handle);
// Reads and converts the header line at the handle's file position into the
// handle: 0, or -1 after writing the message into lmsg.
int cacheReadHeader(GSCRegion* handle);
// Next record into entry: 0, or -1 once the header's count is used up (or
// when the records cannot be read: lmsg says so and the file is closed).
int cacheGetNextEntry(GSCRegion* handle, GSCEntry* entry);
// Decodes the next 8-byte record of the handle's file into entry.
void cacheReadEntry(GSCRegion* handle, GSCEntry* entry);
// Closes a read handle; fp becomes null.
void cacheCloseRegion(GSCRegion* handle);

// Starts the region's new cache file: copies region into handle, creates a
// temporary file beside the final name (making the band directory when
// missing) and writes the placeholder header with handle->nstars.
// 0, or -1 with "mkdir(%s): %s" or "create(%s): %s" in lmsg.
int cacheCreateRegion(const GSCRegion* region, GSCRegion* handle);
// Appends the entry's record at the file's current position.
void cacheAddEntry(GSCRegion* handle, const GSCEntry* entry);
// Writes the header line from the handle at the file's current position.
void cacheWriteHeader(GSCRegion* handle);
// Encodes the entry as one 8-byte record at the file's current position.
void cacheWriteEntry(GSCRegion* handle, const GSCEntry* entry);
// Encodes the entry's record into out[8] with the handle's corner.
void cacheEncodeEntry(const GSCRegion* handle, const GSCEntry* entry, unsigned char* out);
// 1 when the 8-byte record holds the entry exactly (codes 0 to 65535, star
// number 0 to 65535, magnitude code 0 to 16383, class 0 to 3), else 0.
int cacheEntryFits(const GSCRegion* handle, const GSCEntry* entry);
// Finishes a write handle: header rewritten with handle->nstars, flushed,
// closed and renamed over the region's cache name. 0, or -1 with
// "%s: %s" (cache path, system error text) in err (errlen bytes); the
// temporary file is then removed. fp becomes null either way.
int cacheFinishRegion(GSCRegion* handle, char* err, size_t errlen);
// Abandons a write handle: closes and removes the temporary file.
void cacheAbandonRegion(GSCRegion* handle);

// cacheOpenRegion in two steps, so that a visit that needs no record reads
// none: cacheOpenHeader validates the header and the file's length (0, or -1
// as cacheOpenRegion fails); cacheLoadRecords then reads the counted records
// into the module's buffer and points *records at them (0, or -1 with
// "%s: truncated" in lmsg and the file closed). cacheGetNextEntry loads them
// itself when they were not loaded.
int cacheOpenHeader(const GSCRegion* region, GSCRegion* handle);
int cacheLoadRecords(GSCRegion* handle, const unsigned char** records);
// Decodes the 8-byte record rec with the handle's corner, as cacheReadEntry.
void cacheDecodeRecord(const GSCRegion* handle, const unsigned char* rec, GSCEntry* entry);
// Appends the entry's record when cacheEntryFits holds: 1, else 0 and nothing
// is written.
int cacheAddFittingEntry(GSCRegion* handle, const GSCEntry* entry);

// ---------------------------------------------------------------- region visit

int inFOV(const GSCRequest* request, const GSCEntry* entry);
int magOK(const GSCRequest* request, const GSCEntry* entry);

// Distance thresholds that settle most field tests without trigonometry. The
// distance from the centre is at least |dec difference| and at most that plus
// the RA difference (reduced to [0, pi]) times cos(centre dec); an entry whose
// upper bound is below rin is inside, one whose lower bound is above rout is
// outside, where rin and rout lie a margin of cosine inside and outside the
// radius that covers the rounding of inFOV's formula. Everything else, and
// every request or entry the bounds do not hold for, takes the formula.
struct GSCFieldBounds {
    double ra, dec;  // field centre, radians
    double cdec;     // cos(dec), the factor of the RA difference
    double rin;      // upper bounds below this are inside (-1: never)
    double rout;     // lower bounds above this are outside (+inf: never)
    int usable;      // 0 when the centre is no plain position: always the formula
};
void gscFieldBounds(const GSCRequest* request, GSCFieldBounds* bounds);
// inFOV's answer, through the bounds where they settle it.
int gscOutsideField(const GSCRequest* request, const GSCFieldBounds* bounds, const GSCEntry* entry);
// 1 when every position with RA in [raLo, raHi] and Dec in [decLo, decHi]
// (radians, decLo <= decHi) is inside the field by inFOV, -1 when every one
// is outside, 0 when the bounds prove neither.
int gscBoxInField(const GSCFieldBounds* bounds, double raLo, double raHi, double decLo, double decHi);
int addOneStar(StarList* list, const GSCRegion* region, const GSCEntry* entry);
int fetchRegion(GSCRegion* region, const GSCRequest* request, StarList* list);

// Cache trouble of one fetch: gscFetchBegin forgets earlier trouble; each region
// left without a complete cache file is counted, the first one's line printed
// on stderr; gscFetchEnd prints "%d more regions not cached" for the rest.
void gscFetchBegin();
void gscFetchEnd();

// ---------------------------------------------------------------- field scan

int handleRequest(const GSCRequest* request, StarList* list);

// Calls visit(region, ctx) for the region under the request's centre and then
// for every further region the probe grid meets, each once, in scan order,
// stopping at the first visit that returns nonzero (and returning it).
// Returns 0 when all were visited.
int gscScanRegions(const GSCRequest* request, int (*visit)(GSCRegion* region, void* ctx),
                   void* ctx);

// Builds the request for a field as GSCFetch does (fov is the diameter).
void gscBuildRequest(double ra, double dec, double fov, double mag, GSCRequest* request);

#endif
