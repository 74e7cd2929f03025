// cache.h - private to the catalog module: the cache's reader and writer,
// one binary file per region below the cache base directory, in the format
// of cacherecord.h, through the file store of store.h. Calls those two, the
// state layer and the foundation.
#ifndef GSC_CACHE_H
#define GSC_CACHE_H

#include <cstddef>
#include <cstdio>

#include "cacherecord.h"
#include "regioncache.h"
#include "state.h"
#include "store.h"

namespace gsc {

// Checks the cache base directory base (not empty, short enough for every
// cache path below it, readable as a directory): 0, or -1 with "%s: %s"
// (base, system error text) in msg (GSC_MSGLEN bytes).
int cacheCheckBase(const char* base, char* msg);

// The cache file a fetch reads: its path for messages, its descriptor, its
// first bytes (read in one call when opened: the header line, then records
// from byte at; the rest read on when the records are needed) or the whole
// file as the region cache keeps it, and the band directory last read from,
// kept open while the fetch reads its regions (a scan visits a band's
// regions together), -1 when none is.
struct CacheReader {
    char path[GSC_PATHLEN];
    unsigned char* buf;
    size_t cap;
    const unsigned char* data;  // the file's bytes: buf, or those of kept
    size_t held;                // bytes of the file in data
    size_t at;                  // where the records start in data
    int fd;                     // the open handle's file, -1 when none
    bool open;                  // a handle is open on fd (or on kept)
    const RegionHeld* kept;     // the region cache's bytes held while open, or null
    int band;
    char bandPath[GSC_PATHLEN];
    BandListings* listings;  // a load's band listings, made once it reads the disc, or null
};

// Opens the region's cache file for reading into handle: 0 when it exists,
// its header validates against the region and the file holds every counted
// record; the handle then holds the header's id, nstars, ra0, dec0, south and
// cdec0. -1 when it does not open (nothing written, errno says why); -2 when
// it is rejected (its message in f->lmsg; a header mismatch also reported),
// among them a file that is no regular file or a band directory that is a
// symbolic link, and "No more memory". Header text quoted in a message is
// made printable. Nothing is left open on failure.
int cacheOpenRegion(Fetch* f, const Region* region, Region* handle);

// Sets *count to the handle's records whose magnitude is at most mag (NaN:
// none), without decoding them: 0, or -1 when the records cannot be read
// or one is damaged ("%s: truncated", "%s: damaged: record %d holds star
// number 0" in f->lmsg; the file is closed). The other readers fail alike.
int cacheCountWithin(Fetch* f, Region* handle, double mag, int* count);
// Which of a region's records their declination code alone settles: a code
// in [inLo, inHi] is inside the field, one outside [keepLo, keepHi] outside;
// the others need their position tested.
struct CacheDecSettle {
    int inLo, inHi;      // inside; empty when inLo > inHi
    int keepLo, keepHi;  // not settled outside
};
// cacheCountWithin for a field that settles only some records: those within
// mag that s settles inside are counted, those it settles outside are not,
// and each other one is decoded and counted when outside(entry, ctx) is 0.
// 0, or -1 as cacheCountWithin.
int cacheCountSettled(Fetch* f, Region* handle, double mag, const CacheDecSettle* s,
                      int (*outside)(const Entry* entry, void* ctx), void* ctx, int* count);
// Decodes, in file order, each of the handle's records whose magnitude is at
// most mag (NaN: none; +infinity: all) and hands it to take(entry, ctx), which
// returns nonzero to stop. Returns 0 when all were handed over, 1 when take
// stopped, -1 when the records cannot be read (as cacheCountWithin).
int cacheEachWithin(Fetch* f, Region* handle, double mag, int (*take)(const Entry* entry, void* ctx),
                    void* ctx);
// cacheEachWithin for the records whose declination code lies in [codeLo,
// codeHi] alone: the others are skipped undecoded. Returns as it does.
int cacheEachWithinCodes(Fetch* f, Region* handle, double mag, int codeLo, int codeHi,
                         int (*take)(const Entry* entry, void* ctx), void* ctx);
// The open handle's handle->nstars (above 0) records (GSC_CACHE_RECLEN bytes each,
// in file order), read whole: their start, valid until the handle is
// closed, or null as cacheCountWithin fails.
const unsigned char* cacheRecords(Fetch* f, Region* handle);
// Closes a read handle. Harmless on a closed handle.
void cacheCloseRegion(Fetch* f, Region* handle);
// Closes the band directory that reading keeps open between regions and
// frees the fetch's cache reader; for the end of a fetch. Harmless when none.
void cacheReleaseDirs(Fetch* f);

// A cache file being written: the region's record and corner, the file under
// its temporary name beside the final one, the first write error and the
// records, which reach the file in one piece when it is finished.
struct CacheWriter {
    Region region;                     // the region; nstars: the header's count
    int fd;                            // the temporary file, -1 when none is open
    int dirfd;                         // its band directory, -1 when none is open
    int ownsDir;                       // 1: dirfd is closed with the writer; 0: the fetch's reader holds it
    int slot;                          // its entry in the removal table, -1 when none
    char tempName[GSC_CACHE_TEMPLEN];  // its name in the band directory
    char temp[GSC_PATHLEN];            // its path
    char final[GSC_PATHLEN];           // the cache file's path
    int error;                         // first errno met, 0 while none
    unsigned char* recs;               // records so far (malloc'd)
    size_t len, cap;                   // bytes used and allocated
    int prepared;                      // 1: the file is already whole (named and closed, or at linkfd)
    int linkfd;                        // a prepared file without a name: linked into place, else -1
    double version;                    // the format version its header names
};

// Starts the region's new cache file in the band directory with bits 0666
// less the umask: a file without a name (O_TMPFILE) where the system makes
// one, else a temporary file beside the final name, created exclusively,
// which is made when missing and never followed through a symbolic link;
// the directory's own temporary files older than an hour are removed first
// (once a run). region->nstars is the row count the records will not exceed.
// 0, or -1 with "mkdir(%s): %s", "create(%s): %s", "%s: not a directory" or
// "%s: %d rows do not fit the cache; region not cached" in f->lmsg (nothing left open).
// The band directory may be the one f's reader holds: finish or abandon the
// writer before f's next cacheOpenRegion or cacheReleaseDirs.
int cacheCreateRegion(Fetch* f, const Region* region, CacheWriter* writer);
// Appends the entry's record when the record holds it exactly (codes 0 to
// 65535, star number 1 to 65535, magnitude code 0 to 16383, class 0 to 3):
// true, else false and nothing is appended (a yes or no, not a status).
bool cacheAddEntry(CacheWriter* writer, const Entry* entry);
// Finishes the file: the header with writer->region.nstars as the count, then
// the records, written and linked into place or renamed over the final name.
// 0, or -1 with "%s: %s" (final path, system error text) in err (errlen
// bytes) and the temporary file removed. Either way the writer is closed.
int cacheFinishRegion(CacheWriter* writer, char* err, size_t errlen);
// Abandons the file: closes and removes the temporary file. Harmless on a
// closed writer.
void cacheAbandonRegion(CacheWriter* writer);

// A region's cache file written whole under a temporary name by a worker,
// armed for removal at exit or on an ending signal, until the fetching
// thread adopts it or discards it.
struct CachePrepared {
    int dirfd;                         // its band directory, -1 when none
    int fd;                            // the file when it has no name yet, else -1
    int slot;                          // a named one's entry in the removal table, -1 when none
    char tempName[GSC_CACHE_TEMPLEN];  // a named one's name there
};
// Writes region's whole cache file (header counting region->nstars, then len
// bytes of records) in its band directory, which is neither made nor followed
// through a symbolic link: as a file without a name (O_TMPFILE, kept open)
// where the system can make one, else under a new temporary name, closed,
// when the removal table has room for it. Safe beside other threads; writes
// no message. 0 with out set, or -1 with errno set (ENOENT: no band
// directory yet; EAGAIN: no room for a named file) and nothing left behind.
int cachePrepareRegion(const Config* cfg, const Region* region, const unsigned char* recs, size_t len,
                       CachePrepared* out);
// Appends len bytes of records that cacheEncodeEntry made for the writer's
// region, as as many cacheAddEntry calls of entries that fit would.
void cacheAddRecords(CacheWriter* writer, const unsigned char* recs, size_t len);
// Makes writer the writer of region's prepared file, which it takes over
// (prepared is emptied): adding entries does nothing, finishing links or
// renames it into place, abandoning removes it. Cannot fail.
void cacheAdoptRegion(const Config* cfg, const Region* region, CachePrepared* prepared, CacheWriter* writer);
// Removes a prepared file no writer adopted. Harmless on an empty one.
void cacheDiscardPrepared(CachePrepared* prepared);

}  // namespace gsc

#endif
