// gsc_visit.cpp - the visit of one region: entries from its cache file, or
// from the disc while the region's cache file is written, selected by field
// and magnitude and appended to the result list.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gsc_internal.h"
#include "support.h"

namespace {

constexpr int kGrowBy = 64;          // records added to the result array at a time
constexpr float kEpochJ2000 = 36525.0f;  // J2000.0 in days from 1899 Dec 31 noon

int uncachedRegions = 0;  // regions of this fetch left without a complete cache file

// Counts one region left uncached; the first of a fetch is reported with line
// (null when its trouble was reported already).
void reportUncached(const char* line) {
    if (uncachedRegions++ == 0 && line != nullptr) {
        pm_clear();
        fprintf(stderr, "%s\n", line);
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

void gscFetchBegin() { uncachedRegions = 0; }

void gscFetchEnd() {
    if (uncachedRegions > 1) {
        pm_clear();
        fprintf(stderr, "%d more regions not cached\n", uncachedRegions - 1);
    }
}

// 1 when the entry lies strictly outside the field circle, 0 inside or on it.
int inFOV(const GSCRequest* request, const GSCEntry* entry) {
    double c = sin(entry->dec) * request->sdec +
               cos(entry->dec) * request->cdec * cos(request->ra - entry->ra);
    return c < request->crfov ? 1 : 0;
}

// 0 when the entry's magnitude is at most the limit, -1 when fainter or when
// either magnitude is not a number.
int magOK(const GSCRequest* request, const GSCEntry* entry) {
    return entry->mag <= request->mag ? 0 : -1;
}

// Appends the entry as a SkyObject named after region->id, growing the array
// by 64 zeroed records when full; count-only lists just count.
// Returns 0, or -1 with "No more memory" in lmsg (the list unchanged).
int addOneStar(StarList* list, const GSCRegion* region, const GSCEntry* entry) {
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
        zero_mem(list->mem + list->nmem, kGrowBy * sizeof(SkyObject));
        list->nmem += kGrowBy;
    }
    SkyObject* o = &list->mem[list->n++];
    snprintf(o->name, sizeof o->name, "GSC %04d-%04d", region->id, entry->id);
    o->kind = 1;
    o->clsLetter = entry->cls != 0 ? 'T' : 'S';
    o->ra = static_cast<float>(entry->ra);
    o->dec = static_cast<float>(entry->dec);
    o->epoch = kEpochJ2000;
    o->mag100 = hundredths(entry->mag);
    return 0;
}

namespace {

// Serves a region from its open cache file. Returns 0, or -1 when an append
// failed.
int visitCache(GSCRegion* handle, const GSCRequest* request, StarList* list) {
    GSCEntry entry;
    int rc = 0;
    while (cacheGetNextEntry(handle, &entry) == 0) {
        if (inFOV(request, &entry) || magOK(request, &entry)) continue;
        if (addOneStar(list, handle, &entry) != 0) {
            rc = -1;
            break;
        }
    }
    cacheCloseRegion(handle);
    return rc;
}

}  // namespace

// Visits one region: its cache file when valid, else its disc table while a
// new cache file of the whole region is written. Returns 0 when the region was
// read to its end, -1 with the message in lmsg.
int fetchRegion(GSCRegion* region, const GSCRequest* request, StarList* list) {
    GSCRegion handle{};
    if (!nocache && cacheOpenRegion(region, &handle) == 0) return visitCache(&handle, request, list);

    if (nocdrom || gscOpenRegion(region) != 0) {
        if (lmsg[0] == '\0') gscMessage("Can not find GSC stars anywhere.");
        return -1;
    }

    char cachePath[GSC_PATHLEN];
    char line[2 * GSC_PATHLEN];
    bool caching = false;
    if (!nocache) {
        cacheBuildFilename(cachePath, region);
        if (region->nstars < 0 || region->nstars > GSC_CACHE_MAXCOUNT) {
            // The count would not fit the header, nor the rewrite its placeholder.
            snprintf(line, sizeof line, "%s: %d rows do not fit the cache; region not cached",
                     cachePath, region->nstars);
            reportUncached(line);
        } else if (cacheCreateRegion(region, &handle) == 0) {
            caching = true;
        } else {
            reportUncached(lmsg);
        }
    }

    GSCEntry entry;
    int previous = -1;
    int count = 0;
    int rc = 0;
    while (gscGetNextEntry(region, &entry) == 0) {
        if (entry.id == previous) continue;  // another measurement of the same star
        if (!inFOV(request, &entry) && !magOK(request, &entry) &&
            addOneStar(list, region, &entry) != 0) {
            rc = -1;
            if (!caching) break;  // keep reading only to complete the cache file
        }
        if (caching) {
            if (cacheEntryFits(&handle, &entry)) {
                cacheAddEntry(&handle, &entry);
            } else {
                snprintf(line, sizeof line, "%s: star %d does not fit the cache; region not cached",
                         cachePath, entry.id);
                reportUncached(line);
                cacheAbandonRegion(&handle);
                caching = false;
                if (rc != 0) break;
            }
        }
        count++;
        previous = entry.id;
    }

    if (caching) {
        if (region->nstars > 0) {
            // The table ended short (the reader said so): a partial region is
            // never cached as if it were whole.
            cacheAbandonRegion(&handle);
            reportUncached(nullptr);
        } else {
            handle.nstars = count;
            char err[2 * GSC_PATHLEN];
            if (cacheFinishRegion(&handle, err, sizeof err) != 0) reportUncached(err);
        }
    }
    gscCloseRegion(region);
    return rc;
}
