// visit.h - private to the catalog module: the visit of one region and the
// result list. A region is served from its cache file when a valid one
// exists, else read from the disc while a cache file of the whole region is
// written. Calls the layers below: state, region index, disc reader, cache
// files, field geometry and the read-ahead.
#ifndef GSC_VISIT_H
#define GSC_VISIT_H

#include "state.h"

namespace gsc {

// What every visit routine of this layer returns (addOneStar, fetchRegion,
// and the scan above them): 0 done, 1 the stream asked to stop (a success),
// or a negative status with the message in f->lmsg.
constexpr int kVisitDone = 0;
constexpr int kVisitStopped = 1;
constexpr int kVisitFailed = -1;

// Appends the entry, unless the list's selections (star number, bright
// limit, class, box) drop it: as a SkyObject named "GSC %04d-%04d" from
// region->id and the entry's id, growing the array by 64 zeroed records when
// full; a count-only list (nmem -1) just counts; a stream (take or each set)
// counts and hands the record (a SkyObject or a GSCStar) over. 0, 1 when the
// stream asked to stop, or -1 with "No more memory" in f->lmsg and the list
// unchanged.
int addOneStar(Fetch* f, StarList* list, const Region* region, const Entry* entry);

// Visits one region: appends its entries inside the request's field and
// magnitude limit to the list, in file order. 0 when the region was read to
// its end, 1 when the stream asked to stop (a cache file being written is
// abandoned, and not reported), -1 with the message in f->lmsg (the cache's
// or disc's, else "Can not find GSC stars anywhere."). Regions left without a
// complete cache file are reported (see gscFetchBegin). A region that a
// running read-ahead read is taken from it, with the same results and
// messages.
int fetchRegion(Fetch* f, Region* region, const Request* request, StarList* list);

// Cache trouble of one fetch: gscFetchBegin forgets earlier trouble; each
// region left without a complete cache file is counted, the first one's line
// reported; gscFetchEnd makes the cache files the fetch linked durable
// (syncWritten), then reports "%d more regions not cached" for the rest (and
// releases the readers the fetch kept during it): 0, or -1 with
// syncWritten's message in f->lmsg.
void gscFetchBegin(Fetch* f);
int gscFetchEnd(Fetch* f);

// Regions of this fetch (since gscFetchBegin) that fetchRegion read from the
// disc itself, not from a read-ahead.
int gscDiscReads(const Fetch* f);

}  // namespace gsc

#endif
