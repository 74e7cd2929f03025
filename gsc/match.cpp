// match.cpp - many targets matched in one pass over the regions they reach.
// Each target's regions come from the region grid (its cap grown by a small
// slack, for records that decode a little outside their region's box); the
// (region, target) pairs are grouped by region, and each region is read once
// by one of the match's threads: a cache file's records stay packed,
// bucketed by declination code, and only those whose code lies near a
// target are decoded; a region without a usable cache file is read as a
// field reads it (from the disc, its cache file written). Memory: the
// pairs, the results, and one region's records per thread. Ties in distance
// go to the lower region, then the lower star number, so that the answer
// does not depend on the threads.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cache.h"
#include "field.h"
#include "handle.h"
#include "index.h"
#include "visit.h"

namespace gsc {
namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kDegree = 180 / GSC_PI;              // degrees in a radian
constexpr int kBands = 12;                            // declination bands per hemisphere
constexpr double kBandHeight = 7.5;                   // degrees of declination per band
constexpr int kLargePerHemi = 366;                    // large regions per hemisphere
constexpr double kReachSlack = 4.84813681109536e-05;  // 10 arc seconds, radians: records beyond their box
constexpr int kBucketShift = 6;                       // declination codes per bucket: 64 (14 arc seconds)
constexpr int kBuckets = 65536 >> kBucketShift;
constexpr uint32_t kNoSlot = UINT32_MAX;
constexpr size_t kMostTargets = UINT32_MAX - 1;  // targets are numbered in 32 bits
constexpr int kLocks = 64;                       // stripes of the locks over shared results
// Margins far above the rounding of the prefilters' bounds (radians, and
// declination codes), so that a prefilter never drops a star the exact
// distance keeps.
constexpr double kGapRelative = 1e-9;
constexpr double kGapAbsolute = 1e-12;
constexpr int kCodeMargin = 1;

// The distance between two positions (radians), by the formula that keeps
// its digits at every distance.
inline double separation(double ra1, double sd1, double cd1, double ra2, double dec2) {
    const double dra = ra2 - ra1;
    const double sdra = std::sin(dra), cdra = std::cos(dra);
    const double sd2 = std::sin(dec2), cd2 = std::cos(dec2);
    const double x = cd2 * sdra;
    const double y = cd1 * sd2 - sd1 * cd2 * cdra;
    const double z = sd1 * sd2 + cd1 * cd2 * cdra;
    return std::atan2(std::hypot(x, y), z);
}

// A difference of right ascensions reduced to [0, pi].
inline double raGap(double a, double b) {
    double d = std::fmod(std::fabs(a - b), kTwoPi);
    if (d > GSC_PI) d = kTwoPi - d;
    return d;
}

// Half the RA extent of the cap of radius reach about declination dec
// (radians), or a negative value when the cap holds a pole (every RA).
inline double capHalfRa(double dec, double reach) {
    if (std::fabs(dec) + reach >= kHalfPi) return -1;
    const double x = std::sin(reach) / std::cos(dec);
    return x >= 1 ? -1 : std::asin(x);
}

// Calls take(id) once for each region whose box meets the box of RA and
// declination around the cap of radius reach about (ra, dec), radians.
template <typename Take>
void regionsNear(double ra, double dec, double reach, Take&& take) {
    const double decDeg = dec * kDegree;
    const double reachDeg = reach * kDegree;
    const double lo = decDeg - reachDeg, hi = decDeg + reachDeg;
    const double half = capHalfRa(dec, reach);
    const double halfDeg = half < 0 ? 180 : half * kDegree;
    double raDeg = std::fmod(ra * kDegree, 360.0);
    if (raDeg < 0) raDeg += 360;
    for (int south = 0; south < 2; ++south) {
        // The range in absolute declination within the hemisphere.
        if (south ? lo > 0 : hi < 0) continue;
        const double aLo = std::max(0.0, south ? -hi : lo);
        const double aHi = std::min(90.0, south ? -lo : hi);
        const int bLo = std::min(kBands - 1, static_cast<int>(std::floor(aLo / kBandHeight)));
        const int bHi = std::min(kBands - 1, static_cast<int>(std::floor(aHi / kBandHeight)));
        for (int b = bLo; b <= bHi; ++b) {
            const int n = lg_reg[b].count;
            const double w = 360.0 / n;
            long c0 = static_cast<long>(std::floor((raDeg - halfDeg) / w));
            long c1 = static_cast<long>(std::floor((raDeg + halfDeg) / w));
            const bool everyRa = half < 0 || c1 - c0 + 1 >= n;
            if (everyRa) c0 = 0, c1 = n - 1;
            for (long c = c0; c <= c1; ++c) {
                const int col = static_cast<int>(((c % n) + n) % n);
                const SmReg& large = sm_reg[lg_reg[b].first + col + (south ? kLargePerHemi : 0)];
                const int s = large.split;
                const double rowHeight = kBandHeight / s;
                const auto clampCell = [s](double v) {
                    return v < 0 ? 0 : v >= s ? s - 1 : static_cast<int>(v);
                };
                const int r0 = clampCell(std::floor((aLo - b * kBandHeight) / rowHeight));
                const int r1 = clampCell(std::floor((aHi - b * kBandHeight) / rowHeight));
                int s0 = 0, s1 = s - 1;
                if (!everyRa) {
                    const double colStart = static_cast<double>(c) * w;
                    s0 = clampCell(std::floor((raDeg - halfDeg - colStart) / (w / s)));
                    s1 = clampCell(std::floor((raDeg + halfDeg - colStart) / (w / s)));
                }
                for (int r = r0; r <= r1; ++r)
                    for (int sub = s0; sub <= s1; ++sub) take(large.first + s * r + sub);
            }
        }
    }
}

// Whether a in the match's order comes before b: nearer, then the lower
// region, then the lower star number.
inline bool before(const GSCMatch& a, const GSCMatch& b) {
    if (a.sep != b.sep) return a.sep < b.sep;
    if (a.region != b.region) return a.region < b.region;
    return a.star < b.star;
}

// The k nearest so far, in order: offers m, keeping the first k.
inline void offer(GSCMatch* best, int* have, int k, const GSCMatch& m) {
    int i = *have;
    if (i == k) {
        if (!before(m, best[k - 1])) return;
        --i;
    } else {
        ++*have;
    }
    while (i > 0 && before(m, best[i - 1])) {
        best[i] = best[i - 1];
        --i;
    }
    best[i] = m;
}

// One target as the regions test it: position, sine and cosine of its
// declination, radius, and the RA half-width its prefilter allows (negative:
// none).
struct Target {
    double ra, dec, sdec, cdec, radius, halfRa;
};

// A disc region's stars as a field delivers them, by declination.
struct Row {
    double dec, ra, mag;
    int star, cls;
};

// What every thread of a match shares.
struct Match {
    const Config* orig;    // the catalog's: its progress told on the calling thread
    const Config* cfg;     // reports collected (the calling thread forwards them)
    const Config* silent;  // the same sources, reporting nothing: the first look at a cache file
    const GSCMatchSpec* spec;
    const double* ra;
    const double* dec;
    size_t n;
    int k;             // neighbours kept (nth), 0: every star is handed over
    int magLimit;      // largest magnitude code kept
    double sinRadius;  // sin(spec->radius)
    // The pairs: the targets of region regions[j] are targets[from[j] .. from[j+1]-1].
    std::vector<int> regions;
    std::vector<size_t> from;
    std::vector<uint32_t> targets;
    std::vector<uint32_t> slot;    // a target of several regions: its place in shared, else kNoSlot
    std::vector<GSCMatch> shared;  // k per such target
    GSCMatch* out;
    std::mutex locks[kLocks];
    GSCMatchEachFunc take;
    void* takeCtx;
    std::mutex takeLock;
    long handed = 0;
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::atomic<bool> stop{false};
    std::mutex failLock;
    bool failed = false;
    char failMsg[GSC_MSGLEN];
    std::mutex reportLock;
    std::vector<std::string> reports;
};

void collectReport(const char* line, void* ctx) {
    auto* m = static_cast<Match*>(ctx);
    std::lock_guard<std::mutex> hold(m->reportLock);
    m->reports.emplace_back(line);
}

void fail(Match* m, const char* msg) {
    std::lock_guard<std::mutex> hold(m->failLock);
    if (!m->failed) {
        m->failed = true;
        snprintf(m->failMsg, sizeof m->failMsg, "%s", msg);
    }
    m->stop = true;
}

// Whether a star passes the spec's bright and class selections.
inline bool selected(const GSCMatchSpec* spec, double mag, int cls) {
    if (spec->hasBright && !(mag >= spec->bright)) return false;
    if (spec->cls == GSC_CLASS_STAR && cls != 0) return false;
    if (spec->cls == GSC_CLASS_OTHER && cls == 0) return false;
    return true;
}

// The work of one thread: its buffers, kept from region to region.
struct Worker {
    Match* m;
    Fetch fetch;  // reads cache files with the silent configuration
    char msg[GSC_MSGLEN];
    std::vector<unsigned char> sorted;               // a region's records by bucket
    std::vector<uint32_t> start;                     // each bucket's first record in sorted
    std::vector<Row> rows;                           // a disc region's stars
    std::vector<std::pair<size_t, GSCMatch>> found;  // every star mode: a region's finds
};

// The target's test values. The RA prefilter takes tan(asin(s)), s the
// sine of the cap's half RA extent, which is at least the extent itself
// and needs no inverse sine.
Target targetOf(const Match* m, size_t t) {
    Target x;
    x.ra = m->ra[t];
    x.dec = m->dec[t];
    x.sdec = std::sin(x.dec);
    x.cdec = std::cos(x.dec);
    const bool each = m->spec->radii != nullptr;
    x.radius = each ? m->spec->radii[t] : m->spec->radius;
    x.halfRa = -1;
    if (std::fabs(x.dec) + x.radius < kHalfPi) {
        const double s = (each ? std::sin(x.radius) : m->sinRadius) / x.cdec;
        if (s < 0.5) x.halfRa = s / std::sqrt(1 - s * s) * (1 + kGapRelative) + kGapAbsolute;
    }
    return x;
}

// Takes one target's candidates: cand(visit) calls visit(match) for each
// star of the region within the target's radius that the selections keep.
// Returns false when the match is to stop.
template <typename Candidates>
bool settleTarget(Worker* w, size_t t, bool many, Candidates&& cand) {
    Match* m = w->m;
    if (m->k == 0) {
        cand([&](const GSCMatch& s) { w->found.emplace_back(t, s); });
        return true;
    }
    GSCMatch best[GSC_MATCH_MAXNTH];
    int have = 0;
    cand([&](const GSCMatch& s) { offer(best, &have, m->k, s); });
    if (!many) {
        if (have == m->k) m->out[t] = best[m->k - 1];
        return true;
    }
    const uint32_t slot = m->slot[t];
    GSCMatch* kept = &m->shared[static_cast<size_t>(slot) * m->k];
    std::lock_guard<std::mutex> hold(m->locks[slot % kLocks]);
    int n = 0;
    while (n < m->k && kept[n].region != 0) ++n;
    for (int i = 0; i < have; ++i) offer(kept, &n, m->k, best[i]);
    return true;
}

// Hands a region's finds of the every-star mode to the caller's function.
bool handOver(Worker* w) {
    Match* m = w->m;
    if (w->found.empty()) return true;
    std::lock_guard<std::mutex> hold(m->takeLock);
    for (const auto& [t, s] : w->found) {
        if (m->stop) break;
        ++m->handed;
        if (m->take != nullptr && m->take(t, &s, m->takeCtx) != 0) {
            m->stop = true;
            break;
        }
    }
    w->found.clear();
    return !m->stop;
}

// Matches the targets of pair range j against region id's open cache file.
void matchCached(Worker* w, size_t j, Region* handle, const unsigned char* recs) {
    Match* m = w->m;
    const int nrec = handle->nstars;
    // Bucket the records within the faint limit by declination code; the
    // order within a bucket is the file's.
    w->start.assign(kBuckets + 1, 0);
    for (int i = 0; i < nrec; ++i) {
        const unsigned char* r = recs + static_cast<size_t>(i) * GSC_CACHE_RECLEN;
        if (magCode(r) <= m->magLimit) ++w->start[(decCode(r) >> kBucketShift) + 1];
    }
    for (int b = 0; b < kBuckets; ++b) w->start[b + 1] += w->start[b];
    const uint32_t kept = w->start[kBuckets];
    w->sorted.resize(static_cast<size_t>(kept) * GSC_CACHE_RECLEN);
    std::vector<uint32_t>& fill = w->start;  // advanced while filling, then moved back
    for (int i = 0; i < nrec; ++i) {
        const unsigned char* r = recs + static_cast<size_t>(i) * GSC_CACHE_RECLEN;
        if (magCode(r) > m->magLimit) continue;
        const unsigned b = decCode(r) >> kBucketShift;
        memcpy(&w->sorted[static_cast<size_t>(fill[b]++) * GSC_CACHE_RECLEN], r, GSC_CACHE_RECLEN);
    }
    for (int b = kBuckets; b > 0; --b) fill[b] = fill[b - 1];
    fill[0] = 0;
    const double steps = kCodeSteps / kSpan;  // codes per radian
    const int regionId = handle->id;
    for (size_t p = m->from[j]; p < m->from[j + 1] && !m->stop; ++p) {
        const size_t t = m->targets[p];
        const Target x = targetOf(m, t);
        const double a = handle->south ? -x.dec : x.dec;  // absolute within the hemisphere
        const double cLo = std::floor((a - x.radius - handle->dec0) * steps) - kCodeMargin;
        const double cHi = std::ceil((a + x.radius - handle->dec0) * steps) + kCodeMargin;
        if (cHi < 0 || cLo > 65535) continue;  // no record of the region is near
        const int lo = cLo < 0 ? 0 : static_cast<int>(cLo);
        const int hi = cHi > 65535 ? 65535 : static_cast<int>(cHi);
        settleTarget(w, t, m->slot[t] != kNoSlot, [&](auto&& visit) {
            const uint32_t end = w->start[(hi >> kBucketShift) + 1];
            for (uint32_t i = w->start[lo >> kBucketShift]; i < end; ++i) {
                const unsigned char* r = &w->sorted[static_cast<size_t>(i) * GSC_CACHE_RECLEN];
                const int code = static_cast<int>(decCode(r));
                if (code < lo || code > hi) continue;
                Entry e;
                decodeRecord(handle, r, &e);
                if (x.halfRa >= 0 && raGap(e.ra, x.ra) > x.halfRa) continue;
                if (!selected(m->spec, e.mag, e.cls)) continue;
                const double sep = separation(x.ra, x.sdec, x.cdec, e.ra, e.dec);
                if (!(sep <= x.radius)) continue;
                visit(GSCMatch{regionId, e.id, e.cls, e.ra, e.dec, e.mag, sep});
            }
        });
    }
}

int takeRow(const GSCStar* s, void* ctx) {
    auto* w = static_cast<Worker*>(ctx);
    if (!(s->mag <= w->m->spec->mag)) return 0;
    w->rows.push_back(Row{s->dec, s->ra, s->mag, s->star, s->cls});
    return 0;
}

// Reads region id as a field would (cache, else disc) and matches the
// targets of pair range j against its stars. False when the read failed.
bool matchRead(Worker* w, size_t j, int id) {
    Match* m = w->m;
    Region region{};
    gscRegionById(id, &region, nullptr, nullptr);
    region.fd = -1;
    Request request;
    gscBuildRequest(0, 0, kTwoPi, m->spec->mag, &request);
    StarList list;
    list.nmem = -1;
    list.each = takeRow;
    list.eachCtx = w;
    w->rows.clear();
    if (gscRunFetch(m->cfg, &request, &list, w->msg, &region) < 0) return false;
    std::sort(w->rows.begin(), w->rows.end(), [](const Row& a, const Row& b) { return a.dec < b.dec; });
    for (size_t p = m->from[j]; p < m->from[j + 1] && !m->stop; ++p) {
        const size_t t = m->targets[p];
        const Target x = targetOf(m, t);
        const double margin = x.radius * kGapRelative + kGapAbsolute;
        settleTarget(w, t, m->slot[t] != kNoSlot, [&](auto&& visit) {
            auto it = std::lower_bound(w->rows.begin(), w->rows.end(), x.dec - x.radius - margin,
                                       [](const Row& r, double d) { return r.dec < d; });
            for (; it != w->rows.end() && it->dec <= x.dec + x.radius + margin; ++it) {
                if (x.halfRa >= 0 && raGap(it->ra, x.ra) > x.halfRa) continue;
                if (!selected(m->spec, it->mag, it->cls)) continue;
                const double sep = separation(x.ra, x.sdec, x.cdec, it->ra, it->dec);
                if (!(sep <= x.radius)) continue;
                visit(GSCMatch{id, it->star, it->cls, it->ra, it->dec, it->mag, sep});
            }
        });
    }
    return true;
}

// Matches the targets of pair range j against their region.
void matchRegion(Worker* w, size_t j) {
    Match* m = w->m;
    const int id = m->regions[j];
    bool served = false;
    if (!m->cfg->nocache()) {
        Region region{};
        gscRegionById(id, &region, nullptr, nullptr);
        region.fd = -1;
        Region handle{};
        if (cacheOpenRegion(&w->fetch, &region, &handle) == 0) {
            const unsigned char* recs = handle.nstars > 0 ? cacheRecords(&w->fetch, &handle) : nullptr;
            if (handle.nstars <= 0 || recs != nullptr) {
                if (handle.nstars > 0) matchCached(w, j, &handle, recs);
                served = true;
            }
            cacheCloseRegion(&w->fetch, &handle);
        }
    }
    // Anything else the field's way: its fallbacks, messages and reports.
    if (!served && !matchRead(w, j, id)) {
        fail(m, w->msg);
        return;
    }
    if (m->k == 0) handOver(w);
}

// One thread's loop over the regions not yet taken; the calling thread
// (calling) tells the catalog's progress function after each region it
// matched, which may stop the match.
void work(Match* m, bool calling) {
    auto w = std::make_unique<Worker>();
    w->m = m;
    w->fetch.cfg = m->silent;
    w->fetch.lmsg = w->msg;
    w->msg[0] = '\0';
    gscFetchBegin(&w->fetch);
    const size_t total = m->regions.size();
    while (!m->stop) {
        const size_t j = m->next++;
        if (j >= total) break;
        matchRegion(w.get(), j);
        const size_t done = ++m->done;
        if (calling && m->orig->progress != nullptr && !m->stop) {
            GSCProgress p{static_cast<int>(done * 100 / total), static_cast<int>(done),
                          static_cast<int>(total)};
            if (m->orig->progress(&p, m->orig->progressCtx) != 0) fail(m, "Fetch stopped");
        }
    }
    gscFetchEnd(&w->fetch);
}

// Runs body(i) for i in 0 .. threads-1, body(0) on the calling thread.
template <typename Body>
void onThreads(int threads, Body&& body) {
    std::vector<std::thread> started;
    started.reserve(static_cast<size_t>(threads));
    for (int i = 1; i < threads; ++i) started.emplace_back(body, i);
    body(0);
    for (std::thread& t : started) t.join();
}

int checkSpec(const GSCMatchSpec* spec, bool nth, char* msg) {
    if (!(spec->radius >= 0 && spec->radius <= GSC_PI)) {
        snprintf(msg, GSC_MSGLEN, "Match radius outside 0 to 180 degrees: %g", spec->radius * kDegree);
        return -1;
    }
    if (nth && (spec->nth < 1 || spec->nth > GSC_MATCH_MAXNTH)) {
        snprintf(msg, GSC_MSGLEN, "Match neighbour must be 1 to %d, not %d", GSC_MATCH_MAXNTH, spec->nth);
        return -1;
    }
    if (std::isnan(spec->mag)) {
        snprintf(msg, GSC_MSGLEN, "Magnitude limit must be a number");
        return -1;
    }
    if (spec->hasBright && !std::isfinite(spec->bright)) {
        snprintf(msg, GSC_MSGLEN, "Bright limit must be a finite number");
        return -1;
    }
    if (spec->cls != GSC_CLASS_ANY && spec->cls != GSC_CLASS_STAR && spec->cls != GSC_CLASS_OTHER) {
        snprintf(msg, GSC_MSGLEN, "Unknown class selection: %d", spec->cls);
        return -1;
    }
    if (spec->jobs < 0 || spec->jobs > GSC_MAXWORKERS) {
        snprintf(msg, GSC_MSGLEN, "Workers must be 1 to %d, not %d", GSC_MAXWORKERS, spec->jobs);
        return -1;
    }
    return 0;
}

int checkTargets(const double* ra, const double* dec, size_t n, const GSCMatchSpec* spec, char* msg) {
    if (n > kMostTargets) {
        snprintf(msg, GSC_MSGLEN, "Too many targets: %zu (at most %zu)", n, kMostTargets);
        return -1;
    }
    for (size_t t = 0; t < n; ++t) {
        if (!std::isfinite(ra[t]) || !(std::fabs(dec[t]) <= kHalfPi)) {
            snprintf(msg, GSC_MSGLEN,
                     "Target %zu: a finite position within 90 degrees of the equator is needed", t);
            return -1;
        }
        if (spec->radii != nullptr && !(spec->radii[t] >= 0 && spec->radii[t] <= GSC_PI)) {
            snprintf(msg, GSC_MSGLEN, "Target %zu: radius outside 0 to 180 degrees: %g", t,
                     spec->radii[t] * kDegree);
            return -1;
        }
    }
    return 0;
}

// Groups the targets by the regions they reach (m->regions, from, targets,
// slot, shared), each thread counting and then filling for its share of
// the targets, so that each region's targets are in increasing order.
void pairUp(Match* m, int threads) {
    const size_t n = m->n;
    const size_t chunk = (n + threads - 1) / threads;
    const size_t ids = GSC_NREGIONS + 1;
    std::vector<std::vector<size_t>> counts(static_cast<size_t>(threads));
    std::vector<size_t> multi(static_cast<size_t>(threads) + 1, 0);
    m->slot.assign(n, kNoSlot);
    onThreads(threads, [&](int i) {
        std::vector<size_t>& c = counts[static_cast<size_t>(i)];
        c.assign(ids, 0);
        const size_t lo = std::min(n, chunk * i), hi = std::min(n, lo + chunk);
        size_t many = 0;
        for (size_t t = lo; t < hi; ++t) {
            int reached = 0;
            const double r = m->spec->radii != nullptr ? m->spec->radii[t] : m->spec->radius;
            regionsNear(m->ra[t], m->dec[t], r + kReachSlack, [&](int id) {
                ++c[static_cast<size_t>(id)];
                ++reached;
            });
            if (reached > 1) {
                m->slot[t] = 0;  // numbered below
                ++many;
            }
        }
        multi[static_cast<size_t>(i) + 1] = many;
    });
    for (int i = 0; i < threads; ++i) multi[i + 1] += multi[i];
    // Each thread's first place in each region's range.
    size_t total = 0;
    for (size_t id = 1; id < ids; ++id) {
        const size_t first = total;
        for (int i = 0; i < threads; ++i) {
            const size_t c = counts[i][id];
            counts[i][id] = total;
            total += c;
        }
        if (total > first) {
            m->regions.push_back(static_cast<int>(id));
            m->from.push_back(first);
        }
    }
    m->from.push_back(total);
    m->targets.resize(total);
    onThreads(threads, [&](int i) {
        std::vector<size_t>& c = counts[static_cast<size_t>(i)];
        const size_t lo = std::min(n, chunk * i), hi = std::min(n, lo + chunk);
        uint32_t next = static_cast<uint32_t>(multi[static_cast<size_t>(i)]);
        for (size_t t = lo; t < hi; ++t) {
            if (m->slot[t] != kNoSlot) m->slot[t] = next++;
            const double r = m->spec->radii != nullptr ? m->spec->radii[t] : m->spec->radius;
            regionsNear(m->ra[t], m->dec[t], r + kReachSlack,
                        [&](int id) { m->targets[c[static_cast<size_t>(id)]++] = static_cast<uint32_t>(t); });
        }
    });
    if (m->k > 0)
        m->shared.assign(multi[static_cast<size_t>(threads)] * static_cast<size_t>(m->k), GSCMatch{});
}

// The match of both calls: 0, or -1 with msg filled.
int runMatch(GSCCatalog* cat, const double* ra, const double* dec, size_t n, const GSCMatchSpec* spec,
             GSCMatch* out, GSCMatchEachFunc take, void* ctx, long* handed, char* msg) {
    const Config* cfg = gscCatalogConfig(cat);
    if (checkSpec(spec, out != nullptr, msg) != 0 || checkTargets(ra, dec, n, spec, msg) != 0) return -1;
    if (cfg->nocdrom() && cfg->nocache()) {
        snprintf(msg, GSC_MSGLEN, "CDROM and Cache are both disabled");
        return -1;
    }
    Config reporting = *cfg;
    Config silent = *cfg;
    reporting.workers = silent.workers = 1;
    reporting.progress = silent.progress = nullptr;
    // Each region is read once: the catalog's memory of recent files would
    // only be filled with copies of them.
    reporting.regions = silent.regions = nullptr;
    silent.report = nullptr;
    auto m = std::make_unique<Match>();
    reporting.report = collectReport;
    reporting.reportCtx = m.get();
    m->orig = cfg;
    m->cfg = &reporting;
    m->silent = &silent;
    m->spec = spec;
    m->ra = ra;
    m->dec = dec;
    m->n = n;
    m->k = out != nullptr ? spec->nth : 0;
    m->sinRadius = std::sin(spec->radius);
    m->magLimit = std::isinf(spec->mag) && spec->mag > 0 ? kMagCodeMax : magCodeLimit(spec->mag);
    m->out = out;
    m->take = take;
    m->takeCtx = ctx;
    if (out != nullptr) std::fill(out, out + n, GSCMatch{});
    int threads = spec->jobs > 0 ? spec->jobs : cfg->workers;
    if (threads < 1) threads = 1;
    if (static_cast<size_t>(threads) > n) threads = n > 0 ? static_cast<int>(n) : 1;
    pairUp(m.get(), threads);
    const int regionThreads =
        std::max(1, std::min(threads, static_cast<int>(std::min<size_t>(m->regions.size(), GSC_MAXWORKERS))));
    onThreads(regionThreads, [&](int i) { work(m.get(), i == 0); });
    // The lines reach the catalog's reporter on the calling thread.
    if (cfg->report != nullptr) {
        for (const std::string& line : m->reports) cfg->report(line.c_str(), cfg->reportCtx);
    }
    if (m->failed) {
        snprintf(msg, GSC_MSGLEN, "%s", m->failMsg);
        return -1;
    }
    if (out != nullptr) {
        for (size_t t = 0; t < n; ++t) {
            if (m->slot[t] == kNoSlot) continue;
            const GSCMatch& kth = m->shared[static_cast<size_t>(m->slot[t]) * m->k + (m->k - 1)];
            if (kth.region != 0) out[t] = kth;
        }
    }
    *handed = m->handed;
    return 0;
}

// runMatch with the failures C++ throws (memory, threads) as messages.
int guardedMatch(GSCCatalog* cat, const double* ra, const double* dec, size_t n, const GSCMatchSpec* spec,
                 GSCMatch* out, GSCMatchEachFunc take, void* ctx, long* handed, char* msg) {
    try {
        return runMatch(cat, ra, dec, n, spec, out, take, ctx, handed, msg);
    } catch (const std::bad_alloc&) {
        snprintf(msg, GSC_MSGLEN, "No more memory");
    } catch (const std::system_error& e) {
        snprintf(msg, GSC_MSGLEN, "Cannot start the match's threads: %s", e.what());
    }
    return -1;
}

}  // namespace
}  // namespace gsc

long GSCCatalogMatch(GSCCatalog* cat, const double* ra, const double* dec, size_t n, const GSCMatchSpec* spec,
                     GSCMatch* out, char* msg) {
    long handed = 0;
    if (gsc::guardedMatch(cat, ra, dec, n, spec, out, nullptr, nullptr, &handed, msg) != 0) return -1;
    long found = 0;
    for (size_t t = 0; t < n; ++t) found += out[t].region != 0;
    return found;
}

long GSCCatalogMatchEach(GSCCatalog* cat, const double* ra, const double* dec, size_t n,
                         const GSCMatchSpec* spec, GSCMatchEachFunc take, void* ctx, char* msg) {
    long handed = 0;
    if (gsc::guardedMatch(cat, ra, dec, n, spec, nullptr, take, ctx, &handed, msg) != 0) return -1;
    return handed;
}
