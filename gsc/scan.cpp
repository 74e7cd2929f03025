// scan.cpp - the field scan: the region under the centre, then a grid of
// probe positions at whole degrees, each region met visited once.
#include "scan.h"

#include <cmath>
#include <cstdlib>

#include "index.h"
#include "readahead.h"
#include "os.h"
#include "visit.h"

namespace gsc {
namespace {

constexpr double kScanStep = 0.017453292519943295;       // 1 degree: probe spacing
constexpr double kLowestRow = -1.5533430342749532;       // -89 degrees
constexpr double kHighestRow = 1.5707963267948966;       // 90 degrees
constexpr double kProbeWidening = 0.024696408915719763;  // 1.415 degrees
constexpr double kFullTurn = 6.283185307179586;          // 360 degrees
constexpr int kProbesPerRow = 360;

}  // namespace

namespace {

// The probes of one row that may pass the scan's test (sd sdec + cd cdec
// cos(gap) >= limit): those whose index j lies in a window of whole degrees
// around the centre's RA, every probe outside it failing the test (its
// bound carries margins far above the test's rounding), so that only the
// window's probes need their cosine. The whole row when no bound is safe (a
// centre at or next to a pole, an odd request).
struct ProbeWindow {
    int first;  // the window's first index, 0 to 359
    int width;  // indices after it in the window (mod 360); -1: none; 359: all
    bool holds(int j) const {
        int t = j - first;
        if (t < 0) t += kProbesPerRow;
        return t <= width;
    }
};
constexpr double kFactorFloor = 1e-6;  // smallest cd cdec a window is made for
constexpr double kCosineSlack = 1e-6;  // cosine below the threshold still tried
constexpr double kRaReduced = 1e4;     // largest |centre RA|, radians, a window is made for
ProbeWindow probeWindow(const Request* request, double sd, double cd, double limit) {
    constexpr ProbeWindow all{0, kProbesPerRow - 1};
    const double factor = cd * request->cdec;
    if (!(std::fabs(request->ra) <= kRaReduced) || !(factor >= kFactorFloor && factor <= 1)) return all;
    const double need = (limit - sd * request->sdec) / factor - kCosineSlack;
    if (!std::isfinite(need) || need <= -1) return all;
    if (need > 1) return ProbeWindow{0, -1};  // no probe of the row passes
    // The widest RA difference that passes, in probe steps, one more step
    // of slack.
    const double reach = std::acos(need) / kScanStep + 1;
    const double centre = request->ra / kScanStep;
    const auto lo = static_cast<long long>(std::ceil(centre - reach));
    const auto hi = static_cast<long long>(std::floor(centre + reach));
    if (hi - lo >= kProbesPerRow - 1) return all;
    const int first = static_cast<int>(((lo % kProbesPerRow) + kProbesPerRow) % kProbesPerRow);
    return ProbeWindow{first, static_cast<int>(hi - lo)};
}

// Each probe's share of its row in the progress percentage, kScanStep * r /
// kFullTurn for its RA r: the same for every scan, computed once.
const double* probeShares() {
    static const struct Shares {
        double of[kProbesPerRow];
        Shares() {
            for (int j = 0; j < kProbesPerRow; ++j) {
                const double r = j * kScanStep;
                of[j] = kScanStep * r / kFullTurn;
            }
        }
    } shares;
    return shares.of;
}

// Hands the scan's progress to the configuration's progress function: 0 to
// go on, or -1 with "Fetch stopped" when it asked to stop.
int tellProgress(Fetch* f, int percent, int done, int* total, const Request* request) {
    const Config* cfg = f->cfg;
    if (*total < 0) *total = gscScanCount(request);
    const GSCProgress p{percent, done, *total};
    if (cfg->progress(&p, cfg->progressCtx) == 0) return 0;
    gscMessage(f, "Fetch stopped");
    return -1;
}

// The scan: visit(region) for each region in scan order, stopping at the
// first nonzero result, which it returns. With a fetch, its progress
// function (if any) is told where the scan is and a bogus region number
// fails the scan (-1, "Bogus region id: %d" or "Bogus scan region id: %d");
// without, the scan is silent and such a number ends it as if every region
// was visited.
template <typename Visit>
int scanOrder(const Request* request, Fetch* f, Visit&& visit) {
    const bool meter = f != nullptr && f->cfg->progress != nullptr;
    const double* share = meter ? probeShares() : nullptr;
    int done = 0;
    int total = -1;
    unsigned char visited[GSC_NREGIONS];
    os::zero_mem(visited, sizeof visited);

    Region region{};
    gscPickRegion(request->ra, request->dec, &region);
    if (region.id < 1 || region.id > GSC_NREGIONS) {
        if (f == nullptr) return 0;
        gscMessage(f, "Bogus region id: %d", region.id);
        return -1;
    }
    int rc = visit(&region);
    if (rc != 0) return rc;
    visited[region.id - 1] = 1;
    ++done;

    // Rows at whole degrees from the southern edge (rounded down) to one degree
    // beyond the northern edge. Each probe angle is its whole-degree index times
    // the step, so that no drift from repeated addition changes the grid.
    double firstRow = floor((request->dec - request->rfov) / kScanStep);
    double declo = firstRow * kScanStep;
    if (declo < kLowestRow) {
        declo = kLowestRow;
        firstRow = -89;
    }
    double dechi = request->dec + request->rfov + kScanStep;
    if (dechi > kHighestRow) dechi = kHighestRow;
    double limit = cos(request->rfov + kProbeWidening);
    // The cosine of each probe's RA difference from the centre, the same on
    // every row: computed when a probe first needs it (NaN until then).
    double cosGap[kProbesPerRow];
    for (int j = 0; j < kProbesPerRow; ++j) cosGap[j] = NAN;

    for (double row = firstRow;; row += 1) {
        double d = row * kScanStep;
        if (!(d < dechi)) break;
        double cd = cos(d);
        double sd = sin(d);
        const ProbeWindow window = probeWindow(request, sd, cd, limit);
        for (int j = 0; j < kProbesPerRow; ++j) {
            double r = j * kScanStep;
            if (meter && tellProgress(f, static_cast<int>(100 * ((d - declo) + share[j]) / (dechi - declo)),
                                      done, &total, request) != 0) {
                return -1;
            }
            if (!window.holds(j)) {
                // Without a meter to tell, on to the window's next probe.
                if (!meter) {
                    if (window.first <= j) break;
                    j = window.first - 1;
                }
                continue;
            }
            if (std::isnan(cosGap[j])) cosGap[j] = cos(j * kScanStep - request->ra);
            if (!(sd * request->sdec + cd * request->cdec * cosGap[j] >= limit)) continue;
            gscPickRegion(r, d, &region);
            if (region.id < 1 || region.id > GSC_NREGIONS) {
                if (f == nullptr) return 0;
                gscMessage(f, "Bogus scan region id: %d", region.id);
                return -1;
            }
            if (visited[region.id - 1]) continue;
            rc = visit(&region);
            if (rc != 0) return rc;
            visited[region.id - 1] = 1;
            ++done;
        }
    }
    return 0;
}

}  // namespace

int gscScanRegions(Fetch* f, const Request* request, int (*visit)(Region* region, void* ctx), void* ctx) {
    return scanOrder(request, f, [visit, ctx](Region* region) { return visit(region, ctx); });
}

int gscScanCount(const Request* request) {
    int n = 0;
    scanOrder(request, nullptr, [&n](Region*) {
        ++n;
        return 0;
    });
    return n;
}

int gscScanList(const Request* request, Region* list) {
    int n = 0;
    scanOrder(request, nullptr, [list, &n](Region* region) {
        if (n < GSC_NREGIONS) list[n++] = *region;
        return 0;
    });
    return n;
}

namespace {

// Regions the fetching thread reads from the disc itself before workers
// read the rest ahead: a small field never starts a thread.
constexpr int kReadAheadAfter = 16;

// What handleRequest's visits work on.
struct ScanTarget {
    Fetch* f;
    const Request* request;
    StarList* list;
    int visits;       // regions visited so far
    bool triedAhead;  // the read-ahead was started or found not worth it
};

// Starts reading ahead the regions that the scan visits after its first
// `visited` ones.
void startReadAhead(Fetch* f, const Request* request, int visited) {
    auto* list = static_cast<Region*>(malloc(GSC_NREGIONS * sizeof(Region)));
    if (list == nullptr) return;
    const int n = gscScanList(request, list);
    if (visited < n) gscReadAheadStart(f, list + visited, n - visited, request, f->cfg->workers);
    free(list);
}

int visitForRequest(Region* region, void* ctx) {
    auto* target = static_cast<ScanTarget*>(ctx);
    Fetch* f = target->f;
    const int rc = fetchRegion(f, region, target->request, target->list);
    if (rc != 0) return rc;  // a failure (-1) or a stream that asked to stop (1)
    ++target->visits;
    if (!target->triedAhead && f->cfg->workers > 1 && gscDiscReads(f) >= kReadAheadAfter) {
        target->triedAhead = true;
        startReadAhead(f, target->request, target->visits);
    }
    return 0;
}

}  // namespace

int handleRequest(Fetch* f, const Request* request, StarList* list) {
    ScanTarget target{f, request, list, 0, false};
    const int rc = gscScanRegions(f, request, visitForRequest, &target);
    gscReadAheadStop(f);
    return rc;
}

}  // namespace gsc
