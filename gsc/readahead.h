// readahead.h - private to the catalog module: regions read from the disc
// ahead of their visit by worker threads. Workers open, read and decode the
// tables of the regions the scan will visit next and write their cache
// files whole, without a name (or under temporary names); a linking thread
// links them into place once the fetching thread's visit of their region
// completed, in scan order. Neither prints anything or reads any state but
// the configuration. The fetching thread takes each region's read at its
// turn, in scan order, and hands over the stars and every message. Calls
// the state layer, the disc reader, the cache files and the field geometry.
#ifndef GSC_READAHEAD_H
#define GSC_READAHEAD_H

#include "cache.h"
#include "state.h"

namespace gsc {

// What a worker made of one region.
struct RegionRead;

// Starts up to nworkers threads reading ahead regions[0..n-1] (copied), the
// regions the scan of request (which must outlive the read-ahead) visits
// next, in its order; at most a few regions per worker are held at a time.
// Returns the threads started (0: none, nothing runs). One read-ahead
// runs per fetch, held in f.
int gscReadAheadStart(Fetch* f, const Region* regions, int n, const Request* request, int nworkers);

// At the start of each visit: the read of region, waited for, when a
// read-ahead runs and region is the next of its list and was read ahead;
// else null. Valid until the next call or gscReadAheadStop. A region out of
// the list's order ends the read-ahead, as does a worker that found no
// memory (its region and every later one are then the fetching thread's).
RegionRead* gscReadAheadTake(Fetch* f, const Region* region);

// The read's replay of gscOpenRegion: 0 with region->nstars the row count
// (a table that does not open is never read ahead).
int gscReadAheadOpen(Fetch* f, RegionRead* read, Region* region);
// The read's replay of gscGetNextEntries: the same entries, all that remain
// at once (*rows at the first), nstars counted down by their number, and the
// same "stars short" line at a short table's end (then 0).
int gscReadAheadNextRows(Fetch* f, RegionRead* read, Region* region, const Entry** rows);
// When the read settles the visit - the table is whole and the cache is off
// or every entry fit the records the worker encoded - the number of stars
// the visit appends, each star's first row inside the field and within its
// magnitude limit, in file order, at *stars, with *records the cache file's
// record count (-1 with the cache off); else -1.
int gscReadAheadSettled(const RegionRead* read, const Entry** stars, int* records);
// Whether the worker found the region's cache file missing and made the new
// one in its band directory: the cache need not be probed again (a file made
// meanwhile is replaced when the new one is linked into place), and the
// visit posts the file (or, stopped inside the region, leaves it to go).
bool gscReadAheadMadeFile(const RegionRead* read);
// The region's cache writer when the worker made no file: cacheCreateRegion's,
// with its result, holding the worker's records when the read settled.
int gscReadAheadWriter(Fetch* f, RegionRead* read, const Region* region, CacheWriter* writer);
// At the end of the visit of a region whose file the worker made: the file
// is linked into place after every file posted before it, as
// cacheFinishRegion would, by the linking thread (a named one here, at
// once); a failure counts as a region not cached, with cacheFinishRegion's line.
void gscReadAheadPost(Fetch* f, RegionRead* read);
// Waits for every posted link and reports their failures: run before every
// report (f->beforeReport), before the fetching thread links a file of its
// own, and when the read-ahead stops. Harmless when none runs.
void gscReadAheadSettle(Fetch* f);

// Settles the links, stops the linking thread and the workers and waits for
// them; every prepared file not posted is removed. Harmless when none runs.
void gscReadAheadStop(Fetch* f);

}  // namespace gsc

#endif
