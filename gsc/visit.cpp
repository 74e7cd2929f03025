// visit.cpp - the visit of one region: entries from its cache file, or from
// the disc while the region's cache file is written, selected by field and
// magnitude and appended to the result list.
#include "visit.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache.h"
#include "disc.h"
#include "field.h"
#include "readahead.h"
#include "support.h"

namespace gsc {
namespace {

constexpr int kGrowBy = 64;              // records added to the result array at a time
constexpr float kEpochJ2000 = 36525.0f;  // J2000.0 in days from 1899 Dec 31 noon

int uncachedRegions = 0;  // regions of this fetch left without a complete cache file
int discReads = 0;        // regions of this fetch the fetching thread read from the disc itself

// Counts one region left uncached; the first of a fetch is reported with line
// (null when its trouble was reported already).
void reportUncached(const char* line) {
    if (uncachedRegions++ == 0 && line != nullptr) {
        // The cache path in it is the operator's text.
        char shown[2 * GSC_PATHLEN];
        gscPrintable(shown, sizeof shown, line, strlen(line));
        support::pm_clear();
        fprintf(stderr, "%s\n", shown);
    }
}

// Magnitude in hundredths, floor(mag * 100 + 0.5), kept modulo 65536 as a
// signed 16-bit value; a magnitude with no integer value gives 0.
short hundredths(double mag) {
    double x = floor(mag * 100 + 0.5);
    if (!(fabs(x) < 9.0e18)) return 0;
    return static_cast<short>(static_cast<uint16_t>(static_cast<long long>(x)));
}

}  // namespace

void gscFetchBegin() {
    uncachedRegions = 0;
    discReads = 0;
}

int gscDiscReads() { return discReads; }

void gscFetchEnd() {
    cacheReleaseDirs();
    if (uncachedRegions > 1) {
        support::pm_clear();
        fprintf(stderr, "%d more regions not cached\n", uncachedRegions - 1);
    }
}

namespace {

// Writes the entry into the zeroed record o.
void fillStar(SkyObject* o, const GSCRegion* region, const GSCEntry* entry) {
    snprintf(o->name, sizeof o->name, "GSC %04d-%04d", region->id, entry->id);
    o->kind = 1;
    o->clsLetter = entry->cls != 0 ? 'T' : 'S';
    o->ra = static_cast<float>(entry->ra);
    o->dec = static_cast<float>(entry->dec);
    o->epoch = kEpochJ2000;
    o->mag100 = hundredths(entry->mag);
}

}  // namespace

int addOneStar(StarList* list, const GSCRegion* region, const GSCEntry* entry) {
    if (list->take != nullptr) {
        SkyObject o{};
        fillStar(&o, region, entry);
        list->n++;
        return list->take(&o, list->ctx) != 0 ? 1 : 0;
    }
    if (list->nmem < 0) {
        list->n++;
        return 0;
    }
    if (list->n >= list->nmem) {
        size_t bytes = (static_cast<size_t>(list->nmem) + kGrowBy) * sizeof(SkyObject);
        void* grown = list->mem == nullptr ? malloc(bytes) : realloc(list->mem, bytes);
        if (grown == nullptr) {
            gscMessage("No more memory");
            return -1;
        }
        list->mem = static_cast<SkyObject*>(grown);
        support::zero_mem(list->mem + list->nmem, kGrowBy * sizeof(SkyObject));
        list->nmem += kGrowBy;
    }
    fillStar(&list->mem[list->n++], region, entry);
    return 0;
}

namespace {

// What the cache's records are handed to: the request, its bounds, whether
// positions need testing, and the list.
struct CacheTake {
    const GSCRequest* request;
    const GSCFieldBounds* bounds;
    bool testPosition;
    const GSCRegion* handle;
    StarList* list;
    int added;  // addOneStar's result that stopped the records, else 0
};

int takeCached(const GSCEntry* entry, void* ctx) {
    auto* t = static_cast<CacheTake*>(ctx);
    if (t->testPosition && gscOutsideField(t->request, t->bounds, entry)) return 0;
    t->added = addOneStar(t->list, t->handle, entry);
    return t->added != 0 ? 1 : 0;
}

// Serves a region from its open cache file, which it closes. A file whose
// box the bounds settle needs no position test; in count-only mode not even
// its records are decoded, and when every magnitude passes too the header's
// count is the answer (its length was validated). Returns 0, -1 when an
// append failed, 2 when the stream asked to stop, or 1 when the records could
// not be read (lmsg says so; the caller turns to the disc).
int visitCache(GSCRegion* handle, const GSCRequest* request, const GSCFieldBounds* bounds,
               StarList* list) {
    double raLo, raHi, decLo, decHi;
    const int box = cacheRecordBox(handle, &raLo, &raHi, &decLo, &decHi) == 0
                        ? gscBoxInField(bounds, raLo, raHi, decLo, decHi)
                        : 0;
    const bool countOnly = list->take == nullptr && list->nmem < 0;
    int rc = 0;
    if (box < 0 || handle->nstars <= 0) {
        // No record can pass.
    } else if (box > 0 && countOnly) {
        int n = handle->nstars;
        if (!cacheAllWithin(request->mag) && cacheCountWithin(handle, request->mag, &n) != 0) return 1;
        list->n += n;
    } else {
        CacheTake take{request, bounds, box == 0, handle, list, 0};
        const int got = cacheEachWithin(handle, request->mag, takeCached, &take);
        if (got < 0) return 1;
        rc = got == 0 ? 0 : take.added > 0 ? 2 : -1;
    }
    cacheCloseRegion(handle);
    return rc;
}

}  // namespace

int fetchRegion(GSCRegion* region, const GSCRequest* request, StarList* list) {
    RegionRead* ahead = gscReadAheadTake(region);
    GSCFieldBounds bounds;
    gscFieldBounds(request, &bounds);
    if (!nocache) {
        GSCRegion handle{};
        const int opened = cacheOpenRegion(region, &handle);
        if (opened == 0) {
            const int rc = visitCache(&handle, request, &bounds, list);
            if (rc == 2) return 1;
            if (rc <= 0) return rc;
        } else if (opened == -1 && nocdrom) {
            // No cache file and no disc to turn to: say why it did not open.
            const int why = errno;
            char path[GSC_PATHLEN];
            cacheBuildFilename(path, region);
            gscMessage("%s: %s", path, strerror(why));
        }
    }

    if (ahead == nullptr && !nocdrom) ++discReads;
    if (nocdrom || (ahead != nullptr ? gscReadAheadOpen(ahead, region) : gscOpenRegion(region)) != 0) {
        if (lmsg[0] == '\0') gscMessage("Can not find GSC stars anywhere.");
        return -1;
    }
    auto next = [region, ahead](GSCEntry* e) {
        return ahead != nullptr ? gscReadAheadNext(ahead, region, e) : gscGetNextEntry(region, e);
    };

    CacheWriter writer;
    bool caching = false;
    if (!nocache) {
        if ((ahead != nullptr ? gscReadAheadWriter(ahead, region, &writer)
                              : cacheCreateRegion(region, &writer)) == 0) {
            caching = true;
        } else {
            reportUncached(lmsg);
        }
    }

    GSCEntry entry;
    int previous = -1;
    int count = 0;
    int rc = 0;
    const GSCEntry* stars = nullptr;
    const int settled = ahead != nullptr ? gscReadAheadSettled(ahead, &stars, &count) : -1;
    if (settled >= 0) {
        // The worker kept just the stars to append and made the records.
        if (list->nmem < 0 && list->take == nullptr) {
            list->n += settled;
        } else {
            for (int i = 0; i < settled && rc == 0; ++i) rc = addOneStar(list, region, &stars[i]);
        }
        if (rc > 0 && caching) {
            // The stream asked to stop: the region's file is not finished.
            cacheAbandonRegion(&writer);
            caching = false;
        }
        region->nstars = 0;
    }
    while (settled < 0 && next(&entry) == 0) {
        if (entry.id == previous) continue;  // another measurement of the same star
        if (!gscOutsideField(request, &bounds, &entry) && !magOK(request, &entry)) {
            const int added = addOneStar(list, region, &entry);
            if (added > 0) {
                // The stream asked to stop: the region's file is not finished.
                rc = 1;
                if (caching) cacheAbandonRegion(&writer);
                caching = false;
                break;
            }
            if (added < 0) {
                rc = -1;
                if (!caching) break;  // keep reading only to complete the cache file
            }
        }
        if (caching && !cacheAddEntry(&writer, &entry)) {
            char line[2 * GSC_PATHLEN];
            snprintf(line, sizeof line, "%s: star %d does not fit the cache; region not cached",
                     writer.final, entry.id);
            reportUncached(line);
            cacheAbandonRegion(&writer);
            caching = false;
            if (rc != 0) break;
        }
        count++;
        previous = entry.id;
    }

    if (caching) {
        if (region->nstars > 0) {
            // The table ended short (the reader said so): a partial region is
            // never cached as if it were whole.
            cacheAbandonRegion(&writer);
            reportUncached(nullptr);
        } else {
            writer.region.nstars = count;
            char err[2 * GSC_PATHLEN];
            if (cacheFinishRegion(&writer, err, sizeof err) != 0) reportUncached(err);
        }
    }
    gscCloseRegion(region);
    return rc;
}

}  // namespace gsc
