// gsc_visit.cpp - the visit of one region: entries from its cache file, or
// from the disc while the region's cache file is written, selected by field
// and magnitude and appended to the result list.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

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

namespace {

constexpr double kHalfPi = 1.5707963267948966;  // just below pi/2: within it is a plain latitude
constexpr double kTwoPi = 6.283185307179586;
// Cosine margin around the radius: far above the ~1e-14 that rounding can
// move inFOV's cosine (and the bounds) for the positions the bounds accept.
constexpr double kCosMargin = 1e-10;
// Largest |RA| the bounds accept: beyond it the RA difference loses digits.
constexpr double kRaLimit = 4 * GSC_PI;

// A difference of right ascensions reduced to [0, pi]; above pi when it
// cannot be reduced by one turn (the caller then takes the formula).
inline double raGap(double a, double b) {
    double d = std::fabs(a - b);
    if (d > GSC_PI) d = std::fabs(d - kTwoPi);
    return d;
}

}  // namespace

// Copies the centre and derives the thresholds. The bounds are used only for
// a centre at a plain position whose cosine and sine are those of its
// declination, as gscBuildRequest makes them.
void gscFieldBounds(const GSCRequest* request, GSCFieldBounds* bounds) {
    bounds->ra = request->ra;
    bounds->dec = request->dec;
    bounds->cdec = request->cdec;
    bounds->rin = -1;
    bounds->rout = INFINITY;
    bounds->usable = std::fabs(request->dec) <= kHalfPi && std::fabs(request->ra) <= kRaLimit &&
                     request->cdec == std::cos(request->dec) &&
                     request->sdec == std::sin(request->dec) && std::isfinite(request->crfov);
    if (!bounds->usable) return;
    const double crfov = request->crfov;
    if (crfov + kCosMargin <= 1) bounds->rin = std::acos(crfov + kCosMargin);
    if (crfov - kCosMargin >= -1) bounds->rout = std::acos(crfov - kCosMargin);
}

// inFOV's answer: outside when the declination difference alone exceeds rout,
// inside when it plus the RA difference along the centre's parallel stays
// below rin, else (and for any entry off the plain sphere) the formula.
int gscOutsideField(const GSCRequest* request, const GSCFieldBounds* bounds, const GSCEntry* entry) {
    if (bounds->usable && std::fabs(entry->dec) <= kHalfPi && std::fabs(entry->ra) <= kRaLimit) {
        const double near = std::fabs(entry->dec - bounds->dec);
        if (near > bounds->rout) return 1;
        const double gap = raGap(entry->ra, bounds->ra);
        if (gap <= GSC_PI && near + gap * bounds->cdec < bounds->rin) return 0;
    }
    return inFOV(request, entry);
}

// The same bounds over a box: its nearest and farthest declinations, and its
// widest RA difference from the centre (pi when the box holds the centre's
// antipode in RA, else the larger one at its two edges).
int gscBoxInField(const GSCFieldBounds* bounds, double raLo, double raHi, double decLo, double decHi) {
    if (!bounds->usable || !(decLo >= -kHalfPi && decLo <= decHi && decHi <= kHalfPi) ||
        !(std::fabs(raLo) <= kRaLimit && raLo <= raHi && std::fabs(raHi) <= kRaLimit)) {
        return 0;
    }
    const double dec = bounds->dec;
    const double toLo = std::fabs(decLo - dec);
    const double toHi = std::fabs(decHi - dec);
    const double near = dec >= decLo && dec <= decHi ? 0 : std::fmin(toLo, toHi);
    if (near > bounds->rout) return -1;

    double widest = GSC_PI;
    if (raHi - raLo < kTwoPi) {
        // Where the antipode's RA falls, counted from raLo within one turn.
        double antipode = std::fmod(bounds->ra + GSC_PI - raLo, kTwoPi);
        if (antipode < 0) antipode += kTwoPi;
        if (antipode > raHi - raLo) {
            widest = std::fmin(GSC_PI, std::fmax(raGap(raLo, bounds->ra), raGap(raHi, bounds->ra)));
        }
    }
    return std::fmax(toLo, toHi) + widest * bounds->cdec < bounds->rin ? 1 : 0;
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

constexpr int kMagCodeMax = 16383;  // largest magnitude code of a cache record
constexpr int kMagCodeMask = 16383;  // the magnitude code's bits in the record's last word

// The largest magnitude code whose magnitude, code / 900 as the records decode
// it, is at most limit; -1 when none is (a NaN limit passes none). The codes
// that pass are all those up to it, as the division is monotonic.
int magCodeLimit(double limit) {
    if (!(0 / 900.0 <= limit)) return -1;
    int lo = 0;
    int hi = kMagCodeMax;
    while (lo < hi) {
        const int mid = (lo + hi + 1) / 2;
        if (mid / 900.0 <= limit) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}

// Where the records of an open cache file can lie, against the field: the
// corners that the lowest and highest position codes decode to (decoding
// rises with the codes while the header's cosine is positive). 1 when every
// record is inside, -1 when every one is outside, 0 when unknown.
int cacheBox(const GSCRegion* handle, const GSCFieldBounds* bounds) {
    if (!(handle->cdec0 > 0)) return 0;
    static const unsigned char kLowest[GSC_CACHE_RECLEN] = {0, 0, 0, 0, 0, 0, 0, 0};
    static const unsigned char kHighest[GSC_CACHE_RECLEN] = {255, 255, 255, 255, 0, 0, 0, 0};
    GSCEntry lo;
    GSCEntry hi;
    cacheDecodeRecord(handle, kLowest, &lo);
    cacheDecodeRecord(handle, kHighest, &hi);
    if (handle->south) std::swap(lo.dec, hi.dec);
    return gscBoxInField(bounds, lo.ra, hi.ra, lo.dec, hi.dec);
}

// Serves a region from its open cache file, which it closes. A file whose
// box the bounds settle needs no position test; in count-only mode, when
// every code is bright enough too, not even its records: the header's count
// is the answer (its length was validated). Returns 0, -1 when an append
// failed, or 1 when the records could not be read (lmsg says so; the caller
// turns to the disc).
int visitCache(GSCRegion* handle, const GSCRequest* request, const GSCFieldBounds* bounds,
               StarList* list) {
    const int count = handle->nstars;
    const int box = cacheBox(handle, bounds);
    const int magLimit = magCodeLimit(request->mag);
    const bool countOnly = list->nmem < 0;
    int rc = 0;
    if (box < 0 || magLimit < 0 || count <= 0) {
        // No record can pass.
    } else if (box > 0 && magLimit == kMagCodeMax && countOnly) {
        list->n += count;
    } else {
        const unsigned char* rec;
        if (cacheLoadRecords(handle, &rec) != 0) return 1;
        for (int i = 0; i < count; ++i, rec += GSC_CACHE_RECLEN) {
            if (((rec[6] << 8 | rec[7]) & kMagCodeMask) > magLimit) continue;
            if (box > 0 && countOnly) {
                list->n++;
                continue;
            }
            GSCEntry entry;
            cacheDecodeRecord(handle, rec, &entry);
            if (box == 0 && gscOutsideField(request, bounds, &entry)) continue;
            if (addOneStar(list, handle, &entry) != 0) {
                rc = -1;
                break;
            }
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
    GSCFieldBounds bounds;
    gscFieldBounds(request, &bounds);
    GSCRegion handle{};
    if (!nocache && cacheOpenHeader(region, &handle) == 0) {
        const int rc = visitCache(&handle, request, &bounds, list);
        if (rc <= 0) return rc;
    }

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
        if (!gscOutsideField(request, &bounds, &entry) && !magOK(request, &entry) &&
            addOneStar(list, region, &entry) != 0) {
            rc = -1;
            if (!caching) break;  // keep reading only to complete the cache file
        }
        if (caching) {
            if (!cacheAddFittingEntry(&handle, &entry)) {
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
