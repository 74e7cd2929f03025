// gsc.h - the Guide Star Catalog module: record types and the public calls.
//
// A program sets the default catalog up once with GSCSetup (disc mount point
// and cache base directory) or GSCSetupDiscs (several mount points) and then
// fetches fields with GSCFetch (into an array, or counted) or GSCFetchEach
// (one star at a time); or it opens catalogs of its own with GSCOpen (below).
// All angles are radians, magnitudes are magnitudes. Failing calls return -1
// and leave one line of text (no newline) in the caller's message buffer,
// which must hold GSC_MSGLEN bytes. A field that is no field (a value not
// finite, |dec| beyond pi/2, fov outside 0 to 2 pi) fails so. The module
// never ends the process and writes to no stream but that the default
// catalog's warning lines go to stderr. The header is C (C99) as well as
// C++; the calls have C linkage.
#ifndef GSC_H
#define GSC_H

#include <stddef.h>
#include <stdio.h>

#include "gsc_version.h"

#ifdef __cplusplus
extern "C" {
#endif

// Size of every message buffer handed to the catalog module.
#define GSC_MSGLEN 1024
// Most worker threads a fetch may be given (GSCSetupWorkers).
#define GSC_MAXWORKERS 64
// Regions of the whole catalog: every region number is 1 to GSC_NREGIONS.
#define GSC_NREGIONS 9537

// One star as handed to the caller. The spare bytes are never written and read
// as zero, as does the name area behind the name's terminating NUL.
typedef struct SkyObject {
    unsigned char kind;  // 1 in every record this module makes
    unsigned char spare1;
    char name[44];  // "GSC %04d-%04d": region number, star number
    short mag100;   // magnitude in hundredths, floor(mag * 100 + 0.5)
    unsigned char spare2;
    char clsLetter;  // 'S' for a star, 'T' for any other object
    unsigned char spare3[6];
    float epoch;  // 36525.0: J2000.0 in days from 1899 Dec 31 noon
    float ra;     // right ascension, radians
    float dec;    // declination, radians
} SkyObject;

// Receives one star of a streaming fetch; the record is valid only during the
// call. Returns 0 to go on, nonzero to end the fetch there.
typedef int (*GSCStarFunc)(const SkyObject* star, void* ctx);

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
int GSCFetch(double ra, double dec, double fov, double mag, SkyObject** objs, int nobjs, char* msg);

// Fetches the same stars as GSCFetch, in the same order, handing each to
// take(star, ctx) as it is found; nothing is kept. take returning nonzero ends
// the fetch at once with success (no cache file is left half written).
// Returns the number of stars handed over (a stopping one included; a null
// take only counts them), or -1 with msg filled.
int GSCFetchEach(double ra, double dec, double fov, double mag, GSCStarFunc take, void* ctx, char* msg);

/* ------------------------------------------------------------------------
 * The catalog handle: any number of catalogs, each with its own sources,
 * reporter and workers; one catalog may be used by many threads at once
 * (every fetch keeps its state on its own). Angles are radians, magnitudes
 * magnitudes. Failing calls return -1 (or null) with one line of text in the
 * caller's buffer msg (GSC_MSGLEN bytes).
 * ------------------------------------------------------------------------ */

/* An open catalog. */
typedef struct GSCCatalog GSCCatalog;

/* Receives one warning line of a fetch (no newline), for example
 * "8470.gsc: 12 stars short" or "3 more regions not cached", in the order the
 * module meets them; may be called from the fetching thread only. */
typedef void (*GSCReportFunc)(const char* line, void* ctx);

/* Where a fetch is: percent of the field scan done (0 to 100), regions
 * visited so far and regions the field touches in all. */
typedef struct GSCProgress {
    int percent;
    int regionsDone;
    int regionsTotal;
} GSCProgress;

/* Receives the progress of a fetch on its own thread, often (every probe of
 * the scan); returns 0 to go on, nonzero to stop the fetch, which then fails
 * with "Fetch stopped" and leaves no cache file half written. */
typedef int (*GSCProgressFunc)(const GSCProgress* progress, void* ctx);

/* A catalog's configuration, read by GSCOpen (which copies the texts). A
 * zeroed configuration with mount points and a cache path set is the
 * tool's default. */
typedef struct GSCConfig {
    const char* const* cdpaths; /* disc mount points, searched in this order */
    int ncdpaths;               /* how many; 0: no disc */
    const char* chpath;         /* cache base directory, or null: no cache */
    int nocdrom;                /* 1: the disc is never read */
    int nocache;                /* 1: the cache is neither read nor written */
    int workers;                /* threads a fetch may read regions ahead with, 1 to
                                   GSC_MAXWORKERS; 0 means 1 */
    GSCReportFunc report;       /* warning lines, or null: dropped */
    void* reportCtx;
    GSCProgressFunc progress; /* progress of every fetch, or null */
    void* progressCtx;
} GSCConfig;

/* Class selections of a field. */
#define GSC_CLASS_ANY 0   /* every object */
#define GSC_CLASS_STAR 1  /* class 0 only */
#define GSC_CLASS_OTHER 2 /* every class but 0 */

/* One field request. A zeroed field is a point; set at least the centre,
 * diameter and faint limit. */
typedef struct GSCField {
    double ra, dec;             /* centre, radians */
    double fov;                 /* diameter of the field circle, radians, 0 to 2 pi */
    double mag;                 /* faintest magnitude kept */
    int hasBright;              /* 1: stars brighter than bright are dropped */
    double bright;              /* brightest magnitude kept (with hasBright) */
    int cls;                    /* GSC_CLASS_ANY, GSC_CLASS_STAR or GSC_CLASS_OTHER */
    double boxWidth, boxHeight; /* >0: only stars in the box (radians on the sky
                                   at the centre, gnomonic: |xi| <= tan(w/2),
                                   |eta| <= tan(h/2)); the box's corners must lie
                                   within the circle */
} GSCField;

/* One star as the handle's fetches deliver it. */
typedef struct GSCStar {
    int region;     /* region number, 1 to 9537 */
    int star;       /* star number within the region */
    int cls;        /* class: 0 a star, anything else a non-stellar object */
    double ra, dec; /* radians: from the disc the value read, from the cache
                       the value decoded */
    double mag;     /* magnitude */
    char name[24];  /* "GSC %04d-%04d" of region and star */
} GSCStar;

/* Receives one star of a fetch; the record is valid only during the call.
 * Returns 0 to go on, nonzero to end the fetch there (with success). */
typedef int (*GSCStarEachFunc)(const GSCStar* star, void* ctx);

/* Opens a catalog with config: proves every mount point and the cache base
 * as GSCSetupDiscs does and makes sure descriptors 0, 1 and 2 are open.
 * Returns the catalog, or null with msg filled. */
GSCCatalog* GSCOpen(const GSCConfig* config, char* msg);

/* Proves the catalog's sources again (a mount point or cache gone since).
 * Returns 0, or -1 with msg filled. */
int GSCCatalogCheck(GSCCatalog* cat, char* msg);

/* Streams the stars of field, in scan order, to take(star, ctx) (null: count
 * only). Returns the stars handed over (or counted), or -1 with msg filled. */
int GSCCatalogEach(GSCCatalog* cat, const GSCField* field, GSCStarEachFunc take, void* ctx, char* msg);

/* Counts the stars of field. Returns the count, or -1 with msg filled. */
int GSCCatalogCount(GSCCatalog* cat, const GSCField* field, char* msg);

/* Appends the stars of field to the caller's array *stars of *n records
 * (grown with realloc, handed back even on failure; freed with free()).
 * Returns 0, or -1 with msg filled. */
int GSCCatalogFetch(GSCCatalog* cat, const GSCField* field, GSCStar** stars, size_t* n, char* msg);

/* Looks up star number star of region region (1 to 9537) where a field would
 * read it (its cache file, else the disc) and hands each row it has to take,
 * in file order. Returns the rows handed over (0: no such star), or -1 with
 * msg filled. */
int GSCCatalogFind(GSCCatalog* cat, int region, int star, GSCStarEachFunc take, void* ctx, char* msg);

/* Writes into ids (room for max) the numbers of the regions a fetch of field
 * visits, in its order. Returns how many it visits (more than max: the first
 * max written), or -1 with msg filled for a field that is no field. */
int GSCFieldRegions(const GSCField* field, int* ids, int max, char* msg);

/* Writes region's table path below a mount point ("gsc/n0000/0001.gsc") into
 * buf (len bytes, cut to fit) and its disc into *south (1: the southern, 0:
 * the northern). Returns 0, or -1 when region is outside 1 to 9537. */
int GSCRegionFile(int region, char* buf, size_t len, int* south);

/* ------------------------------------------------------------------------
 * Matching many positions at once: each region the targets reach is read
 * once (its cache file, else the disc, cached as a field would), a region's
 * records at a time per thread, and only the stars near a target decoded.
 * ------------------------------------------------------------------------ */

/* Most neighbours a match may count out (GSCMatchSpec.nth). */
#define GSC_MATCH_MAXNTH 16

/* What a match looks for around each target. A zeroed spec with radius, nth
 * and mag set is a plain match. */
typedef struct GSCMatchSpec {
    double radius;        /* radians, 0 to pi: stars at most this far count */
    const double* radii;  /* one radius per target (radians), or null: radius */
    int nth;              /* 1: the nearest star, 2: the second nearest, ... */
    double mag;           /* faintest magnitude kept (+infinity: all) */
    int hasBright;        /* 1: stars brighter than bright are dropped */
    double bright;        /* brightest magnitude kept (with hasBright) */
    int cls;              /* GSC_CLASS_ANY, GSC_CLASS_STAR or GSC_CLASS_OTHER */
    int jobs;             /* threads over the regions, 1 to GSC_MAXWORKERS; 0: the
                             catalog's workers */
} GSCMatchSpec;

/* The star found for a target. Ties in distance go to the lower region,
 * then the lower star number. */
typedef struct GSCMatch {
    int region;     /* region number; 0: no star found */
    int star;       /* star number within the region */
    int cls;        /* class: 0 a star, else a non-stellar object */
    double ra, dec; /* radians, as a field delivers them */
    double mag;     /* magnitude */
    double sep;     /* distance from the target, radians */
} GSCMatch;

/* Finds for each of the n targets (ra[i], dec[i], radians) the spec's nth
 * nearest star within the radius into out[i] (region 0: none). Returns the
 * targets given a star, or -1 with msg filled (out then unspecified). */
long GSCCatalogMatch(GSCCatalog* cat, const double* ra, const double* dec, size_t n, const GSCMatchSpec* spec,
                     GSCMatch* out, char* msg);

/* Receives one star within the radius of target number target; the record
 * is valid only during the call. Returns 0 to go on, nonzero to end there. */
typedef int (*GSCMatchEachFunc)(size_t target, const GSCMatch* star, void* ctx);

/* Hands every star within the radius of each of the n targets (the spec's
 * nth not used) to take, one call at a time from any of the match's threads,
 * a region's stars together, in no set order. take returning nonzero ends
 * the match with success. Returns the stars handed over, or -1 with msg
 * filled. */
long GSCCatalogMatchEach(GSCCatalog* cat, const double* ra, const double* dec, size_t n, const GSCMatchSpec* spec,
                         GSCMatchEachFunc take, void* ctx, char* msg);

/* Keeps the cache files the catalog's fetches and matches read lately in
 * memory, at most bytes of them (0: none, the default), so that fields
 * served again open no file; a file replaced or rewritten since is read
 * anew. No fetch may be running on it. Returns 0, or -1 with msg filled. */
int GSCCatalogRegionCache(GSCCatalog* cat, size_t bytes, char* msg);

/* Closes the catalog; harmless on null. No fetch may be running on it. */
void GSCClose(GSCCatalog* cat);

// Removes the temporary cache files being written, so that a process ended
// by a signal leaves none. Async-signal-safe: for a program's signal handlers,
// which then end the process.
void GSCRemoveUnfinished(void);

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null (0
// write-only, 1 and 2 read-only: using them fails as on a closed one), so that
// no file opened later takes their numbers. Cannot fail; GSCOpen calls it.
void GSCOpenStandardDescriptors(void);

#ifdef __cplusplus
}
#endif

#endif
