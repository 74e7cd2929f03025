// cache.h - private to the catalog module: the cache region files. One binary
// file per region below the cache base directory: a 38-byte text header line
// (version, region, count, corner, hemisphere), then one 8-byte record per
// entry, four big-endian 16-bit words (RA and Dec steps from the corner, star
// number, class and magnitude). The record layout is known only to cache.cpp.
// Calls only the state layer (and the support routines).
#ifndef GSC_CACHE_H
#define GSC_CACHE_H

#include <cstddef>

#include "state.h"

namespace gsc {

constexpr int GSC_CACHE_HEADLEN = 38;      // bytes in a header line as written
constexpr int GSC_CACHE_RECLEN = 8;        // bytes in one record
constexpr int GSC_CACHE_MAXCOUNT = 99999;  // most records a header can count
constexpr int GSC_CACHE_TEMPLEN = 48;      // room for a file name within a band directory
// Temporary files in flight that a signal's removal covers: the fetching
// thread's two (its own and a link's) and one in each read-ahead slot, four
// per worker at GSC_MAXWORKERS workers. A worker's file that finds no room
// is not made; another beyond them is still written, and left to a later
// run's sweep if never finished.
constexpr int GSC_CACHE_INFLIGHT = 2 + 4 * GSC_MAXWORKERS;

// "%s/%s/%04d.ech" from chpath, region->dir and region->id into buf
// (GSC_PATHLEN bytes, cut to fit).
void cacheBuildFilename(char* buf, const GSCRegion* region);
// "%s/%s" from chpath and region->dir into buf (GSC_PATHLEN bytes).
void cacheBuildDir(char* buf, const GSCRegion* region);
// Creates one directory level, bits 0777 less the umask: 0, or -1 with errno.
int mymkdir(const char* path);
// Removes every temporary cache file being written, relative to its band
// directory. Async-signal-safe: for signal handlers and the exit hook.
void cacheRemoveUnfinished();
// 0 when path opens for reading (closed again at once), else -1 with errno.
int myaccess(const char* path);
// Checks the cache base directory base (not empty, short enough for every
// cache path below it, readable as a directory): 0, or -1 with "%s: %s"
// (base, system error text) in msg (GSC_MSGLEN bytes).
int cacheCheckBase(const char* base, char* msg);

// Opens the region's cache file for reading into handle: 0 when it exists,
// its header validates against the region and the file holds every counted
// record; the handle then holds the header's id, nstars, ra0, dec0, south and
// cdec0. -1 when it does not open (nothing written, errno says why); -2 when
// it is rejected (its message in lmsg; a header mismatch also on stderr),
// among them a file that is no regular file or a band directory that is a
// symbolic link. Header text quoted in a message is made printable.
// Nothing is left open on failure.
int cacheOpenRegion(const GSCRegion* region, GSCRegion* handle);

// The box of positions that an open file's records can decode to, radians
// (raLo <= raHi, decLo <= decHi): 0, or -1 when the corner gives none.
int cacheRecordBox(const GSCRegion* handle, double* raLo, double* raHi, double* decLo,
                   double* decHi);
// 1 when every magnitude a record can hold is at most mag, else 0 (NaN: 0).
int cacheAllWithin(double mag);
// Sets *count to the handle's records whose magnitude is at most mag (NaN:
// none), without decoding them: 0, or -1 when the records cannot be read
// ("%s: truncated" in lmsg; the file is closed).
int cacheCountWithin(GSCRegion* handle, double mag, int* count);
// Decodes, in file order, each of the handle's records whose magnitude is at
// most mag (NaN: none; +infinity: all) and hands it to take(entry, ctx), which
// returns nonzero to stop. Returns 0 when all were handed over, 1 when take
// stopped, -1 when the records cannot be read (as cacheCountWithin).
int cacheEachWithin(GSCRegion* handle, double mag, int (*take)(const GSCEntry* entry, void* ctx),
                    void* ctx);
// Closes a read handle; fp becomes null. Harmless on a closed handle.
void cacheCloseRegion(GSCRegion* handle);
// Closes the band directory that reading keeps open between regions; for
// the end of a fetch. Harmless when none is open.
void cacheReleaseDirs();

// A cache file being written: the region's record and corner, the file under
// its temporary name beside the final one, the first write error and the
// records, which reach the file in one piece when it is finished.
struct CacheWriter {
    GSCRegion region;       // the region; nstars: the header's count
    int fd;                 // the temporary file, -1 when none is open
    int dirfd;              // its band directory, -1 when none is open
    int slot;               // its entry in the removal table, -1 when none
    char tempName[GSC_CACHE_TEMPLEN];  // its name in the band directory
    char temp[GSC_PATHLEN];   // its path
    char final[GSC_PATHLEN];  // the cache file's path
    int error;              // first errno met, 0 while none
    unsigned char* recs;    // records so far (malloc'd)
    size_t len, cap;        // bytes used and allocated
    int prepared;           // 1: the file is already whole (named and closed, or at linkfd)
    int linkfd;             // a prepared file without a name: linked into place, else -1
};

// Starts the region's new cache file: a temporary file beside the final name,
// created exclusively with bits 0666 less the umask in the band directory,
// which is made when missing and never followed through a symbolic link;
// the directory's own temporary files older than an hour are removed first
// (once a run). region->nstars is the row count the records will not exceed.
// 0, or -1 with "mkdir(%s): %s", "create(%s): %s", "%s: not a directory" or
// "%s: %d rows do not fit the cache; region not cached" in lmsg (nothing left open).
int cacheCreateRegion(const GSCRegion* region, CacheWriter* writer);
// Appends the entry's record when the record holds it exactly (codes 0 to
// 65535, star number 0 to 65535, magnitude code 0 to 16383, class 0 to 3):
// 1, else 0 and nothing is appended.
int cacheAddEntry(CacheWriter* writer, const GSCEntry* entry);
// Finishes the file: the header with writer->region.nstars as the count, then
// the records, written, closed and renamed over the final name. 0, or -1 with
// "%s: %s" (final path, system error text) in err (errlen bytes) and the
// temporary file removed. Either way the writer is closed.
int cacheFinishRegion(CacheWriter* writer, char* err, size_t errlen);
// Abandons the file: closes and removes the temporary file. Harmless on a
// closed writer.
void cacheAbandonRegion(CacheWriter* writer);

// Encodes the entry's record for region (a corner whose cdec0 is set) into
// out (GSC_CACHE_RECLEN bytes): 1 when the record holds it exactly, as
// cacheAddEntry decides, else 0 with out unspecified.
int cacheEncodeEntry(const GSCRegion* region, const GSCEntry* entry, unsigned char* out);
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
int cachePrepareRegion(const GSCRegion* region, const unsigned char* recs, size_t len,
                       CachePrepared* out);
// Appends len bytes of records that cacheEncodeEntry made for the writer's
// region, as as many cacheAddEntry calls of entries that fit would.
void cacheAddRecords(CacheWriter* writer, const unsigned char* recs, size_t len);
// Makes writer the writer of region's prepared file, which it takes over
// (prepared is emptied): adding entries does nothing, finishing links or
// renames it into place, abandoning removes it. Cannot fail.
void cacheAdoptRegion(const GSCRegion* region, CachePrepared* prepared, CacheWriter* writer);
// Removes a prepared file no writer adopted. Harmless on an empty one.
void cacheDiscardPrepared(CachePrepared* prepared);

}  // namespace gsc

#endif
