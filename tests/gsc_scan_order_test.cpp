// The scan's visit order against the probe grid computed probe by probe (a
// cosine for every probe, as the scan once did), over many fields.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "gsc/field.h"
#include "gsc/index.h"
#include "gsc/scan.h"

using namespace gsc;

namespace {

constexpr double kDeg = GSC_PI / 180;

// The regions the probe grid meets, in order: the centre's region, then
// rows of whole degrees from the southern edge, 360 probes each, within the
// radius plus 1.415 degrees; each once. Ends before a bogus region number.
std::vector<int> probeByProbe(const Request* q) {
    constexpr double kStep = 0.017453292519943295;
    std::vector<char> visited(GSC_NREGIONS, 0);
    std::vector<int> out;
    Region region{};
    gscPickRegion(q->ra, q->dec, &region);
    if (region.id < 1 || region.id > GSC_NREGIONS) return out;
    out.push_back(region.id);
    visited[region.id - 1] = 1;
    double firstRow = std::floor((q->dec - q->rfov) / kStep);
    if (firstRow * kStep < -1.5533430342749532) firstRow = -89;
    double dechi = q->dec + q->rfov + kStep;
    if (dechi > 1.5707963267948966) dechi = 1.5707963267948966;
    const double limit = std::cos(q->rfov + 0.024696408915719763);
    for (double row = firstRow;; row += 1) {
        const double d = row * kStep;
        if (!(d < dechi)) break;
        const double cd = std::cos(d), sd = std::sin(d);
        for (int j = 0; j < 360; ++j) {
            const double r = j * kStep;
            if (!(sd * q->sdec + cd * q->cdec * std::cos(r - q->ra) >= limit)) continue;
            gscPickRegion(r, d, &region);
            if (region.id < 1 || region.id > GSC_NREGIONS) return out;
            if (visited[region.id - 1]) continue;
            out.push_back(region.id);
            visited[region.id - 1] = 1;
        }
    }
    return out;
}

TEST(ScanOrder, SameRegionsInTheSameOrderAsProbeByProbe) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    struct Field {
        double ra, dec, fov;  // degrees
    };
    std::vector<Field> fields = {
        {0, 90, 194},    {0, -90, 180},   {83.8, -5.4, 1.5}, {0, 0, 0},     {359.99, 0, 2},
        {0.01, 89.9, 3}, {180, -89.5, 1}, {45, 45, 360},     {45, 45, 400}, {-30, 10, 5},
        {700, 30, 5},    {10, 30, 1e-9},  {200, 60, 120},    {1e6, 20, 4},  {120, 10, 359.8},
    };
    for (int i = 0; i < 2000; ++i) {
        // Small fields mostly, some wide, centres anywhere (RA beyond a turn too).
        const double fov = i % 10 == 0 ? 200 * u(rng) : 6 * u(rng) * u(rng);
        fields.push_back({-360 + 1080 * u(rng), std::asin(2 * u(rng) - 1) / kDeg, fov});
    }
    for (int i = 0; i < 1000; ++i) {
        // Centres on the probe grid's whole degrees, where probes lie at exact
        // steps from the centre, and centres next to a pole, where a degree of
        // RA is almost no distance.
        const double fov = i % 3 == 0 ? 0.2 : 4 * u(rng);
        if (i % 2 == 0) {
            fields.push_back({std::floor(360 * u(rng)), std::floor(178 * u(rng)) - 89, fov});
        } else {
            fields.push_back({360 * u(rng), (i % 4 == 1 ? 1 : -1) * (90 - 1e-3 * std::pow(u(rng), 4)), fov});
        }
    }
    std::vector<Region> list(GSC_NREGIONS);
    // The fetch's scan, told its progress at every probe, visits the same.
    Config metered;
    metered.progress = [](const GSCProgress*, void*) { return 0; };
    Fetch fetch;
    fetch.cfg = &metered;
    int k = 0;
    for (const Field& f : fields) {
        Request q;
        gscBuildRequest(f.ra * kDeg, f.dec * kDeg, f.fov * kDeg, 20, &q);
        const std::vector<int> want = probeByProbe(&q);
        const int n = gscScanList(&q, list.data());
        std::vector<int> got;
        for (int k = 0; k < n; ++k) got.push_back(list[k].id);
        ASSERT_EQ(got, want) << "field " << f.ra << " " << f.dec << " " << f.fov;
        if (k++ % 10 != 0) continue;
        std::vector<int> visited;
        auto record = [](Region* region, void* ctx) {
            static_cast<std::vector<int>*>(ctx)->push_back(region->id);
            return 0;
        };
        ASSERT_EQ(gscScanRegions(&fetch, &q, record, &visited), 0);
        ASSERT_EQ(visited, want) << "metered field " << f.ra << " " << f.dec << " " << f.fov;
    }
}

}  // namespace
