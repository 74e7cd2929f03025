// scan.h - private to the catalog module: the field scan, which finds every
// region that touches a field and has each visited once. Calls the region
// index and the region visit below it.
#ifndef GSC_SCAN_H
#define GSC_SCAN_H

#include "state.h"

namespace gsc {

// Calls visit(region, ctx) for the region under the request's centre and then
// for every further region the probe grid meets (rows of whole degrees from
// the field's southern edge, 360 probes each, within the radius plus 1.415
// degrees), each once, in scan order, stopping at the first visit that
// returns nonzero and returning its value. 0 when all were visited. The
// fetch's progress function, when set, is told at every probe (nonzero: -1
// with "Fetch stopped"). A region number outside 1 to 9537 fails with -1 and
// "Bogus region id: %d" (the centre's) or "Bogus scan region id: %d" in
// f->lmsg.
int gscScanRegions(Fetch* f, const Request* request, int (*visit)(Region* region, void* ctx), void* ctx);

// The number of regions gscScanRegions visits (as gscScanList counts them).
int gscScanCount(const Request* request);

// Fills list (room for GSC_NREGIONS records) with the regions that
// gscScanRegions visits, in its order, silently (no progress; the list ends
// before a bogus region number). Returns their count.
int gscScanList(const Request* request, Region* list);

// The field scan of a fetch: every region touching the field visited once by
// fetchRegion into list. 0, 1 when the list's stream asked to stop, or -1 at
// the first failing visit (its message in f->lmsg); either way no later
// region is visited. With workers above 1, once the fetch has read some
// regions from the disc, workers read the rest ahead.
int handleRequest(Fetch* f, const Request* request, StarList* list);

}  // namespace gsc

#endif
