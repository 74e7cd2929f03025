// The cache record encoder against the floors it replaces: the same accept
// or refuse and the same eight bytes for real entries and for values on and
// around every code boundary.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "gsc/cache.h"
#include "gsc/disc.h"
#include "gsc/index.h"
#include "synth.h"

using namespace gsc;

namespace {

// The record format's constants, as the file format fixes them.
constexpr double kSpan = 0.06981317007977318;  // 4 degrees, radians
constexpr double kCodeSteps = 65535.0;
constexpr double kMagSteps = 900.0;
constexpr int kMagMask = 16383;
constexpr int kClassShift = 14;

// The record as the encoder wrote it with three floors: 1 and out, or 0.
int floorEncode(const Region* corner, const Entry* e, unsigned char* out) {
    const double ra = std::floor((e->ra - corner->ra0) * kCodeSteps / kSpan * corner->cdec0 + 0.5);
    const double d = corner->south ? -e->dec : e->dec;
    const double dec = std::floor((d - corner->dec0) * kCodeSteps / kSpan + 0.5);
    const double mag = std::floor(kMagSteps * e->mag + 0.5);
    if (!(ra >= 0 && ra <= 65535 && dec >= 0 && dec <= 65535 && e->id >= 0 && e->id <= 65535 && mag >= 0 &&
          mag <= kMagMask && e->cls >= 0 && e->cls <= 3)) {
        return 0;
    }
    const int64_t words[4] = {static_cast<int64_t>(ra), static_cast<int64_t>(dec), e->id,
                              static_cast<int64_t>(mag) | (static_cast<int64_t>(e->cls) << kClassShift)};
    for (int k = 0; k < 4; ++k) {
        out[2 * k] = static_cast<unsigned char>((words[k] >> 8) & 0xFF);
        out[2 * k + 1] = static_cast<unsigned char>(words[k] & 0xFF);
    }
    return 1;
}

Region corner(int id) {
    Region r{};
    EXPECT_EQ(gscRegionById(id, &r, nullptr, nullptr), 0);
    r.cdec0 = std::cos(r.dec0);
    return r;
}

// Encodes e both ways; a difference fails the test.
void expectSame(const Region& r, const Entry& e) {
    unsigned char want[GSC_CACHE_RECLEN] = {}, got[GSC_CACHE_RECLEN] = {};
    const int fits = floorEncode(&r, &e, want);
    ASSERT_EQ(cacheEncodeEntry(&r, &e, got), fits) << "region " << r.id << " ra " << e.ra << " dec " << e.dec
                                                   << " mag " << e.mag << " id " << e.id << " cls " << e.cls;
    if (fits) {
        EXPECT_EQ(memcmp(got, want, sizeof got), 0)
            << "region " << r.id << " ra " << e.ra << " dec " << e.dec << " mag " << e.mag;
    }
}

// The values around y (a scaled value plus one half) a few steps of the
// double either side, for each boundary of a code.
std::vector<double> around(double y) {
    std::vector<double> out;
    double lo = y, hi = y;
    for (int k = 0; k < 4; ++k) {
        out.push_back(lo);
        out.push_back(hi);
        lo = std::nextafter(lo, -INFINITY);
        hi = std::nextafter(hi, INFINITY);
    }
    return out;
}

// Every synthetic row of northern and southern regions, as the disc
// reader decodes them.
TEST(CacheEncode, SyntheticEntries) {
    std::vector<FitsRow> rows;
    char row[GSC_ROWLEN];
    long n = 0;
    for (int id : {1, 597, 2000, 4662, 4663, 4774, 6000, 8000, 9537}) {
        const Region r = corner(id);
        ASSERT_EQ(synthRegionRows(id, SynthParams{}, rows), 0);
        for (const FitsRow& fr : rows) {
            fitsFormatRow(fr, row);
            Entry e{};
            gscDecodeRow(row, &e);
            expectSame(r, e);
            ++n;
        }
    }
    EXPECT_GT(n, 10000);
}

// Positions and magnitudes on, just below and just above every place where
// the floor of a code changes at the range's ends, through the whole range
// and at random; ids and classes at and beyond their limits; NaN and infinities.
TEST(CacheEncode, CodeBoundaries) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> specials = {nan, INFINITY, -INFINITY, 0.0, -0.0, 1e300, -1e300};
    std::mt19937_64 rng(2);
    for (int id : {1, 4662, 4663, 9537}) {
        const Region r = corner(id);
        const double sign = r.south ? -1 : 1;
        // Scaled values y at which a code changes: -0.5 (below 0), 0.5, the
        // middle, 65535.5 and 65536 (beyond the largest code).
        std::vector<double> ys = {-1, -0.5, 0, 0.5, 1.5, 32767.5, 65534.5, 65535, 65535.5, 65536, 65537};
        for (int k = 0; k < 2000; ++k) ys.push_back(std::uniform_real_distribution<double>(-2, 65538)(rng));
        for (double y : ys) {
            for (double t : around(y)) {
                Entry e{};
                e.id = 1;
                e.mag = 10;
                // t = scaled value + 0.5, solved for the position.
                e.ra = (t - 0.5) / r.cdec0 * kSpan / kCodeSteps + r.ra0;
                e.dec = sign * ((t - 0.5) * kSpan / kCodeSteps + r.dec0);
                expectSame(r, e);
                e.dec = sign * (r.dec0 + 0.01);
                expectSame(r, e);
            }
        }
        for (double v : specials) {
            Entry e{1, 0, r.ra0 + 0.01, sign * (r.dec0 + 0.01), 10};
            e.ra = v;
            expectSame(r, e);
            e.ra = r.ra0 + 0.01;
            e.dec = v;
            expectSame(r, e);
            e.dec = sign * (r.dec0 + 0.01);
            e.mag = v;
            expectSame(r, e);
        }
    }
    const Region r = corner(4774);
    Entry e{1, 0, r.ra0 + 0.01, r.dec0 + 0.01, 10};
    std::vector<double> mags;
    for (double m : {-0.5, 0.0, 0.5, kMagMask - 0.5, kMagMask + 0.0, kMagMask + 0.5, kMagMask + 1.0}) {
        for (double t : around(m)) mags.push_back((t - 0.5) / kMagSteps);
    }
    for (int code = 0; code <= kMagMask + 1; ++code) {
        for (double t : around(code + 0.5)) mags.push_back((t - 0.5) / kMagSteps);
        mags.push_back(code / kMagSteps);
    }
    for (double m : mags) {
        e.mag = m;
        expectSame(r, e);
    }
    e.mag = 10;
    for (int idv : {-1, 0, 65535, 65536}) {
        for (int cls : {-1, 0, 3, 4}) {
            e.id = idv;
            e.cls = cls;
            expectSame(r, e);
        }
    }
}

}  // namespace
