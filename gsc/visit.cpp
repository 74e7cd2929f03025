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
#include "os.h"

namespace gsc {
namespace {

constexpr int kGrowBy = 64;              // records added to the result array at a time
constexpr float kEpochJ2000 = 36525.0f;  // J2000.0 in days from 1899 Dec 31 noon

// Whether the list only counts, so that a visit may count without records.
inline bool countsOnly(const StarList* list) {
    return list->nmem < 0 && list->take == nullptr && list->each == nullptr && !list->filtered;
}

// Magnitude in hundredths, floor(mag * 100 + 0.5), kept modulo 65536 as a
// signed 16-bit value; a magnitude with no integer value gives 0.
short hundredths(double mag) {
    double x = floor(mag * 100 + 0.5);
    if (!(fabs(x) < 9.0e18)) return 0;
    return static_cast<short>(static_cast<uint16_t>(static_cast<long long>(x)));
}

}  // namespace

void gscFetchBegin(Fetch* f) {
    f->uncachedRegions = 0;
    f->discReads = 0;
}

int gscDiscReads(const Fetch* f) { return f->discReads; }

int gscFetchEnd(Fetch* f) {
    cacheReleaseDirs(f);
    gscReleaseReader(f);
    const int synced = f->nwritten > 0 || f->writtenLost ? syncWritten(f) : 0;
    free(f->written);
    f->written = nullptr;
    f->nwritten = f->writtenCap = 0;
    f->writtenLost = false;
    if (f->uncachedRegions > 1) {
        char line[64];
        snprintf(line, sizeof line, "%d more regions not cached", f->uncachedRegions - 1);
        gscReport(f, line);
    }
    return synced;
}

namespace {

// Notes that a cache file of region was linked into its band directory (or
// is posted to be), for the sync at the fetch's end; in scan order, so that
// a band's files mostly come together.
void noteWritten(Fetch* f, const Region* region) {
    if (f->nwritten == f->writtenCap) {
        const int cap = f->writtenCap > 0 ? 2 * f->writtenCap : 64;
        void* grown = realloc(f->written, static_cast<size_t>(cap) * sizeof(Fetch::Written));
        if (grown == nullptr) {
            f->writtenLost = true;
            return;
        }
        f->written = static_cast<Fetch::Written*>(grown);
        f->writtenCap = cap;
    }
    Fetch::Written& w = f->written[f->nwritten++];
    snprintf(w.dir, sizeof w.dir, "%s", region->dir);
    w.id = region->id;
}

// Writes number in decimal at p, at least four digits (leading zeros), as
// "%04d" does for 0 to 99999; returns the end.
char* fourDigits(char* p, int number) {
    if (number >= 10000) *p++ = static_cast<char>('0' + number / 10000);
    p[0] = static_cast<char>('0' + number / 1000 % 10);
    p[1] = static_cast<char>('0' + number / 100 % 10);
    p[2] = static_cast<char>('0' + number / 10 % 10);
    p[3] = static_cast<char>('0' + number % 10);
    return p + 4;
}

// Writes "GSC %04d-%04d" of region and star into name (size bytes, room for
// at least 16), as snprintf does, by hand for numbers of 0 to 99999 (every
// region's and every cache record's): a listing makes one for every star.
template <size_t size>
void starName(char (&name)[size], int region, int star) {
    static_assert(size >= 16, "room for two five-digit numbers");
    if (region < 0 || region > 99999 || star < 0 || star > 99999) {
        snprintf(name, size, "GSC %04d-%04d", region, star);
        return;
    }
    memcpy(name, "GSC ", 4);
    char* p = fourDigits(name + 4, region);
    *p++ = '-';
    p = fourDigits(p, star);
    *p = '\0';
}

// Writes the entry into the zeroed record o.
void fillStar(SkyObject* o, const Region* region, const Entry* entry) {
    starName(o->name, region->id, entry->id);
    o->kind = 1;
    o->clsLetter = entry->cls != 0 ? 'T' : 'S';
    o->ra = static_cast<float>(entry->ra);
    o->dec = static_cast<float>(entry->dec);
    o->epoch = kEpochJ2000;
    o->mag100 = hundredths(entry->mag);
}

// Whether the entry passes the list's bright, class and box selections.
bool selected(const StarList* list, const Entry* entry) {
    const GSCField* s = list->select;
    if (s->hasBright && !(entry->mag >= s->bright)) return false;
    if (s->cls == GSC_CLASS_STAR && entry->cls != 0) return false;
    if (s->cls == GSC_CLASS_OTHER && entry->cls == 0) return false;
    if (s->boxWidth > 0) {
        // Gnomonic projection about the centre: xi along RA, eta along Dec.
        const double dra = entry->ra - s->ra;
        const double cd = std::cos(entry->dec), sd = std::sin(entry->dec);
        const double c0 = std::cos(s->dec), s0 = std::sin(s->dec);
        const double cosc = s0 * sd + c0 * cd * std::cos(dra);
        if (!(cosc > 0)) return false;
        const double xi = cd * std::sin(dra) / cosc;
        const double eta = (c0 * sd - s0 * cd * std::cos(dra)) / cosc;
        if (!(std::fabs(xi) <= list->boxX && std::fabs(eta) <= list->boxY)) return false;
    }
    return true;
}

// Writes the entry into the zeroed record s.
void fillGSCStar(GSCStar* s, const Region* region, const Entry* entry) {
    s->region = region->id;
    s->star = entry->id;
    s->cls = entry->cls;
    s->ra = entry->ra;
    s->dec = entry->dec;
    s->mag = entry->mag;
    starName(s->name, region->id, entry->id);
}

}  // namespace

namespace {

// addOneStar for every list but a plain count; kept out of line, so that
// the plain count stays a few instructions in the loops over every record.
[[gnu::noinline]] int appendStar(Fetch* f, StarList* list, const Region* region, const Entry* entry) {
    if (list->filtered) {
        if (list->find && entry->id != list->findId) return 0;
        if (list->select != nullptr && !selected(list, entry)) return 0;
    }
    if (list->each != nullptr) {
        GSCStar s{};
        fillGSCStar(&s, region, entry);
        list->n++;
        return list->each(&s, list->eachCtx) != 0 ? kVisitStopped : kVisitDone;
    }
    if (list->take != nullptr) {
        SkyObject o{};
        fillStar(&o, region, entry);
        list->n++;
        return list->take(&o, list->ctx) != 0 ? kVisitStopped : kVisitDone;
    }
    if (list->nmem < 0) {
        list->n++;
        return 0;
    }
    if (list->n >= list->nmem) {
        size_t bytes = (static_cast<size_t>(list->nmem) + kGrowBy) * sizeof(SkyObject);
        void* grown = list->mem == nullptr ? malloc(bytes) : realloc(list->mem, bytes);
        if (grown == nullptr) {
            gscMessage(f, "No more memory");
            return -1;
        }
        list->mem = static_cast<SkyObject*>(grown);
        os::zero_mem(list->mem + list->nmem, kGrowBy * sizeof(SkyObject));
        list->nmem += kGrowBy;
    }
    fillStar(&list->mem[list->n++], region, entry);
    return 0;
}

}  // namespace

int addOneStar(Fetch* f, StarList* list, const Region* region, const Entry* entry) {
    if (countsOnly(list)) {
        list->n++;
        return kVisitDone;
    }
    return appendStar(f, list, region, entry);
}

namespace {

// What the cache's records are handed to: the request, its bounds, whether
// positions need testing, and the list.
struct CacheTake {
    Fetch* f;
    const Request* request;
    const FieldBounds* bounds;
    bool testPosition;
    const Region* handle;
    StarList* list;
    int added;  // addOneStar's result that stopped the records, else 0
};

int takeCached(const Entry* entry, void* ctx) {
    auto* t = static_cast<CacheTake*>(ctx);
    if (t->testPosition && gscOutsideField(t->request, t->bounds, entry)) return 0;
    t->added = addOneStar(t->f, t->list, t->handle, entry);
    return t->added != 0 ? 1 : 0;
}

int outsideCached(const Entry* entry, void* ctx) {
    const auto* t = static_cast<const CacheTake*>(ctx);
    return gscOutsideField(t->request, t->bounds, entry) ? 1 : 0;
}

constexpr int kCodeMax = 65535;  // largest position code of a record

// The first code in [lo, hi] at which pred holds, for a pred that is false
// and then true over the range; hi + 1 when it never holds.
template <typename Pred>
int firstTrue(int lo, int hi, Pred pred) {
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        if (pred(mid)) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

// The declination codes of handle's region that settle a record without its
// RA: the box [raLo, raHi] x {the code's declination} wholly inside or
// outside the field. The distance bound the box test uses falls and then
// rises with the code (declination is monotonic in it), so each set is one
// interval or the complement of one, found by bisection at the turn.
CacheDecSettle settleByDec(const FieldBounds* bounds, const Region* handle, double raLo, double raHi) {
    const double widest = gscBoxWidestGap(bounds, raLo, raHi);
    const auto box = [&](int c) {
        const double d = codeDec(handle, static_cast<unsigned>(c));
        return gscBoxInFieldAt(bounds, widest, d, d);
    };
    // The turn: the first code whose declination lies past the centre's.
    const int turn = firstTrue(0, kCodeMax, [&](int c) {
        const double d = codeDec(handle, static_cast<unsigned>(c));
        return handle->south ? d <= bounds->dec : d >= bounds->dec;
    });
    // Codes past a pole (the polar row's last ones, all after the turn) are
    // never settled: the box test leaves them to the formula.
    const int plainEnd = firstTrue(
        0, kCodeMax, [&](int c) { return !gscPlainDec(codeDec(handle, static_cast<unsigned>(c))); });
    CacheDecSettle s;
    // Inside: from where the bound falls below the inner radius before the
    // turn to where it rises past it after (an empty interval when never).
    s.inLo = firstTrue(0, turn - 1, [&](int c) { return box(c) > 0; });
    s.inHi = firstTrue(turn, plainEnd - 1, [&](int c) { return box(c) <= 0; }) - 1;
    // Outside: where the bound exceeds the outer radius at either end.
    s.keepLo = firstTrue(0, turn - 1, [&](int c) { return box(c) >= 0; });
    s.keepHi =
        plainEnd <= kCodeMax ? kCodeMax : firstTrue(turn, kCodeMax, [&](int c) { return box(c) < 0; }) - 1;
    return s;
}

// visitCache's status when the records could not be read: the fetch's
// message says why, and the caller turns to the disc.
constexpr int kCacheUnreadable = -2;

// Serves a region from its open cache file, which it closes. A file whose
// box the bounds settle needs no position test; in count-only mode not even
// its records are decoded, and when every magnitude passes too the header's
// count is the answer once the records are read and none is damaged. Returns kVisitDone,
// kVisitStopped, kVisitFailed (an append failed) or kCacheUnreadable.
int visitCache(Fetch* f, Region* handle, const Request* request, const FieldBounds* bounds, StarList* list) {
    double raLo, raHi, decLo, decHi;
    const bool boxed = cacheRecordBox(handle, &raLo, &raHi, &decLo, &decHi) == 0;
    const int box = boxed ? gscBoxInField(bounds, raLo, raHi, decLo, decHi) : 0;
    const bool countOnly = countsOnly(list);
    int rc = 0;
    if (box < 0 || handle->nstars <= 0) {
        // No record can pass.
    } else if (box > 0 && countOnly) {
        // The records are read even when every magnitude passes: a damaged
        // file is not counted.
        int n = 0;
        if (cacheCountWithin(f, handle, request->mag, &n) != 0) return kCacheUnreadable;
        list->n += n;
    } else if (countOnly && box == 0 && boxed) {
        // Counted by declination codes where they settle it, the rest tested.
        const CacheDecSettle s = settleByDec(bounds, handle, raLo, raHi);
        CacheTake take{f, request, bounds, true, handle, list, 0};
        int n = 0;
        if (cacheCountSettled(f, handle, request->mag, &s, outsideCached, &take, &n) != 0)
            return kCacheUnreadable;
        list->n += n;
    } else {
        CacheTake take{f, request, bounds, box == 0, handle, list, 0};
        // Records whose declination code alone puts them outside are
        // skipped undecoded.
        const CacheDecSettle s =
            box == 0 && boxed ? settleByDec(bounds, handle, raLo, raHi) : CacheDecSettle{0, -1, 0, kCodeMax};
        const int got = cacheEachWithinCodes(f, handle, request->mag, s.keepLo, s.keepHi, takeCached, &take);
        if (got < 0) return kCacheUnreadable;
        rc = got == 0 ? kVisitDone : take.added > 0 ? kVisitStopped : kVisitFailed;
    }
    cacheCloseRegion(f, handle);
    return rc;
}

}  // namespace

int fetchRegion(Fetch* f, Region* region, const Request* request, StarList* list) {
    const bool nocache = f->cfg->nocache();
    const bool nocdrom = f->cfg->nocdrom();
    RegionRead* ahead = gscReadAheadTake(f, region);
    // The worker found no cache file and made the new one: it is linked into
    // place once the visit completed.
    const bool made = ahead != nullptr && gscReadAheadMadeFile(ahead);
    FieldBounds bounds;
    gscFieldBounds(request, &bounds);
    bool told = false;  // this visit's trouble is in the message already
    if (!nocache && !made) {
        Region handle{};
        const int opened = cacheOpenRegion(f, region, &handle);
        if (opened == 0) {
            const int rc = visitCache(f, &handle, request, &bounds, list);
            if (rc != kCacheUnreadable) return rc;
            told = true;
        } else if (opened == -1 && nocdrom) {
            // No cache file and no disc to turn to: say why it did not open.
            const int why = errno;
            char path[GSC_PATHLEN];
            cacheBuildFilename(f->cfg, path, region);
            gscMessage(f, "%s: %s", path, strerror(why));
            told = true;
        } else if (opened == -2) {
            told = true;
        }
    }

    if (ahead == nullptr && !nocdrom) ++f->discReads;
    if (nocdrom) {
        if (!told) gscMessage(f, "Can not find GSC stars anywhere.");
        return -1;
    }
    if ((ahead != nullptr ? gscReadAheadOpen(f, ahead, region) : gscOpenRegion(f, region)) != 0) return -1;
    // Rows come a run at a time (a block's from the disc, a worker's all at
    // once); the rows of a run not delivered are counted back after the loop.
    const Entry* run = nullptr;
    int left = 0;
    auto next = [&](Entry* e) {
        if (left == 0) {
            left = ahead != nullptr ? gscReadAheadNextRows(f, ahead, region, &run)
                                    : gscGetNextEntries(f, region, &run);
            if (left == 0) return -1;
        }
        *e = *run++;
        --left;
        return 0;
    };

    CacheWriter writer;
    bool caching = false;
    if (!nocache && !made) {
        if ((ahead != nullptr ? gscReadAheadWriter(f, ahead, region, &writer)
                              : cacheCreateRegion(f, region, &writer)) == 0) {
            caching = true;
        } else {
            gscReportUncached(f, f->lmsg);
        }
    }

    Entry entry;
    int previous = -1;
    int count = 0;
    int rc = 0;
    const Entry* stars = nullptr;
    const int settled = ahead != nullptr ? gscReadAheadSettled(ahead, &stars, &count) : -1;
    if (settled >= 0) {
        // The worker kept just the stars to append and made the records.
        if (countsOnly(list)) {
            list->n += settled;
        } else {
            for (int i = 0; i < settled && rc == 0; ++i) rc = addOneStar(f, list, region, &stars[i]);
        }
        if (rc == kVisitStopped && caching) {
            // The stream asked to stop: the region's file is not finished.
            cacheAbandonRegion(&writer);
            caching = false;
        }
        region->nstars = 0;
    }
    // Appends the entry when it lies in the field; false when the rows end
    // there (the stream stopped, or no memory with no cache file to finish).
    auto append = [&]() {
        if (gscOutsideField(request, &bounds, &entry) || !brightEnough(request, &entry)) return true;
        const int added = addOneStar(f, list, region, &entry);
        if (added == kVisitStopped) {
            // The stream asked to stop: the region's file is not finished.
            rc = kVisitStopped;
            if (caching) cacheAbandonRegion(&writer);
            caching = false;
            return false;
        }
        if (added < 0) {
            rc = kVisitFailed;
            return caching;  // keep reading only to complete the cache file
        }
        return true;
    };
    const bool find = list->find != 0;
    while (settled < 0 && next(&entry) == 0) {
        if (entry.id == previous) {
            // Another measurement of the same star: a lookup by number takes
            // every row of its star, a field only the first.
            if (find && !append()) break;
            continue;
        }
        if (!append()) break;
        if (caching && !cacheAddEntry(&writer, &entry)) {
            char line[2 * GSC_PATHLEN];
            snprintf(line, sizeof line, "%s: star %d does not fit the cache; region not cached", writer.final,
                     entry.id);
            gscReportUncached(f, line);
            cacheAbandonRegion(&writer);
            caching = false;
            if (rc != 0) break;
        }
        count++;
        previous = entry.id;
    }
    region->nstars += left;

    if (caching) {
        if (region->nstars > 0) {
            // The table ended short (the reader said so): a partial region is
            // never cached as if it were whole.
            cacheAbandonRegion(&writer);
            gscReportUncached(f, nullptr);
        } else {
            writer.region.nstars = count;
            // The files of earlier regions are in place first.
            gscReadAheadSettle(f);
            char err[2 * GSC_PATHLEN];
            if (cacheFinishRegion(&writer, err, sizeof err) != 0) {
                gscReportUncached(f, err);
            } else {
                noteWritten(f, region);
            }
        }
    }
    // Unless the stream stopped inside it, the region's file is linked.
    if (made && rc != kVisitStopped) {
        noteWritten(f, region);
        gscReadAheadPost(f, ahead);
    }
    gscCloseRegion(f, region);
    return rc;
}

}  // namespace gsc
