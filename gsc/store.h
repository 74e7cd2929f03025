// store.h - private to the catalog module: the cache's safe file store in a
// shared directory: band directories never followed through a symbolic
// link, files without a name linked into place, named temporaries armed for
// removal at exit or on an ending signal, and the sweep of stale ones. Its
// invariants are listed at the top of store.cpp. Calls the state layer and
// the foundation; knows nothing of records.
#ifndef GSC_STORE_H
#define GSC_STORE_H

#include <fcntl.h>

#include <cstddef>

#include "state.h"

namespace gsc {

constexpr int GSC_CACHE_TEMPLEN = 48;  // room for a file name within a band directory
// Temporary files in flight that a signal's removal covers: the fetching
// thread's own and a link's (its own or a worker's, one at a time), and one
// in each read-ahead slot, four per worker at GSC_MAXWORKERS workers. A
// worker's file that finds no room is not made; another beyond them is still
// written, and left to a later run's sweep if never finished.
constexpr int GSC_CACHE_INFLIGHT = 2 + 4 * GSC_MAXWORKERS;
constexpr int kTempTries = 100;  // unique temporary names tried before giving up

// How band directories are opened: never through a symbolic link, and with
// only a directory's search permission needed, as for a path through it.
#ifdef O_PATH
constexpr int kBandFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kBandFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// "%s/%s/%04d.ech" from cfg->chpath, region->dir and region->id into buf
// (GSC_PATHLEN bytes, cut to fit).
void cacheBuildFilename(const Config* cfg, char* buf, const Region* region);
// "%s/%s" from cfg->chpath and region->dir into buf (GSC_PATHLEN bytes).
void cacheBuildDir(const Config* cfg, char* buf, const Region* region);
// Creates one directory level, bits 0777 less the umask: 0, or -1 with errno.
int mymkdir(const char* path);
// 0 when path opens for reading (closed again at once), else -1 with errno.
int myaccess(const char* path);

// Opens the region's band directory below f's cache base, never through a
// symbolic link; when make is set, a missing one is made first. Returns the
// descriptor; -1 with errno set and no message; or -2 with "%s: not a
// directory" (a symbolic link) or "mkdir(%s): %s" in f->lmsg.
int openBand(Fetch* f, const Region* region, bool make);
// The band directories a load listed, to know a missing cache file without
// a probe; zeroed before use, one thread at a time.
constexpr int kMostBands = 32;  // band directories listed (the catalog has 24)
struct BandListings {
    struct Band {
        char dir[sizeof(Region{}.dir)];
        bool listed;  // its names are in present; else its regions are probed
    } bands[kMostBands];
    int nbands;
    unsigned char present[GSC_NREGIONS + 1];  // region files the listings saw
};
// Whether the region's band directory below cfg's cache base, listed on first
// need (never through a symbolic link), held no name "NNNN.ech" of the
// region. False where the directory could not be listed (not readable, a
// symbolic link): the caller probes. A file made after the listing is met
// when the region's file is linked, as one made after a probe.
bool bandListedMissing(const Config* cfg, BandListings* l, const Region* region);
// Removes, once per band directory path and process, the temporary files in
// band (dir its path) that are regular files older than an hour: left by
// processes killed outright. Safe beside other threads.
void sweepStaleTemps(int band, const char* dir);
// Makes the cache files that fetch f noted (f->written) durable, with their
// links: one syncfs of each filesystem their band directories lie on (and
// the cache base's, with f->writtenLost). 0, or -1 with "syncfs(%s): %s"
// (the directory, the system's error text) in f->lmsg.
int syncWritten(Fetch* f);
// Arms the removal of unfinished files at exit, once.
void setExitHook();

// A new temporary name for region id's file, ".NNNN.ech.<pid>.<n>.tmp", into
// out (GSC_CACHE_TEMPLEN bytes).
void newTempName(int id, char* out);
// Creates name in band directory band exclusively, bits 0666 less the umask,
// and arms its removal (*slot, -1 when the table is full); signals wait
// meanwhile. The descriptor, or -1 with errno set (EINTR once the removal
// has begun).
int createTemp(int band, const char* name, int* slot);
// Disarms a removal slot; harmless on -1.
void disarmUnfinished(int slot);
// Removes every armed temporary file, relative to its band directory, and
// lets no new one be made. Async-signal-safe: for signal handlers and the
// exit hook.
void cacheRemoveUnfinished();

// Writes the two pieces to fd whole, through short writes: true, or false
// with errno set.
bool writeAll(int fd, const void* a, size_t alen, const void* b, size_t blen);
// Whether an open file can be linked by name through /proc/self/fd (looked
// at once): the way a file made without a name is given one.
bool linkByProc();
// From now on every file is written under a temporary name, as where no file
// without a name can be made (named), or as the system allows (not named):
// for tests of either way.
void storeUseNamedFiles(bool named);
// Gives the unnamed file fd region id's cache file name name in band
// directory dir, replacing a file of that name as a rename would: 0, or -1
// with errno set. Safe beside other threads.
int linkInto(int fd, int dir, int id, const char* name);

}  // namespace gsc

#endif
