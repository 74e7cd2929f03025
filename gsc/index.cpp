// index.cpp - the region index: the band and large-region tables, built at
// compile time, and the lookups from a sky position or a region number to the
// region record.
#include "index.h"

#include <cmath>

#include "os.h"

namespace gsc {
namespace {

constexpr int kBands = 12;                     // declination bands per hemisphere
constexpr int kLargePerHemi = 366;             // large regions per hemisphere
constexpr double kBandHeight = 7.5;            // degrees of declination per band
constexpr double kMaxDec = 89.99722222222222;  // 90 degrees less 10 arc seconds

// Split count s of every large region, one digit each, band by band from RA 0:
// the large region holds s x s regions. Northern large regions 1 to 366, then
// southern ones 367 to 732.
constexpr const char* kNorthSplits[kBands] = {
    "333333333444444444333333333333444444444444443333",
    "33333333444444444333333333333344444444444444333",
    "333333444444444433333222333333444444444444433",
    "3333444444444443333222223333344444444444443",
    "4444444444444433332222333333444444444444",
    "444444444444333322223333344444444444",
    "44444444443333322233333444444444",
    "444444444333333333344444444",
    "444444433333333444444",
    "444443333334444",
    "444333444",
    "444",
};
constexpr const char* kSouthSplits[kBands] = {
    "332233333444444444433333333334444444444444443333",
    "32222333334444444444333333334444444444444443333",
    "322223333444444444443333344444444444444443333",
    "3222233334444444444444444444444444444443333",
    "3222333334444444444444444444444444443333",
    "333333334444444444444444444444444333",
    "33333334444444444444444444444333",
    "333333444444444444444444433",
    "333344444444444444433",
    "333444444444443",
    "444444444",
    "444",
};

constexpr int digitCount(const char* s) {
    int n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

// Numbers the regions straight through both hemispheres from the split counts:
// each large region's first region follows the previous one's s x s regions.
constexpr SmTable buildSmTable() {
    SmTable t{};
    int k = 1;
    int first = 1;
    for (int h = 0; h < 2; ++h) {
        for (int b = 0; b < kBands; ++b) {
            for (const char* d = (h == 0 ? kNorthSplits : kSouthSplits)[b]; *d != '\0'; ++d) {
                const int s = *d - '0';
                t.e[k++] = SmReg{static_cast<short>(first), static_cast<short>(s)};
                first += s * s;
            }
        }
    }
    return t;
}

// Band directory digits: band * 750 as four digits, a third digit 5 made 3.
struct DirDigits {
    char d[kBands][4];
};
constexpr DirDigits buildDirDigits() {
    DirDigits t{};
    for (int b = 0; b < kBands; ++b) {
        int v = b * 750;
        for (int i = 3; i >= 0; --i, v /= 10) t.d[b][i] = static_cast<char>('0' + v % 10);
        if (t.d[b][2] == '5') t.d[b][2] = '3';
    }
    return t;
}
constexpr DirDigits kDirDigits = buildDirDigits();

}  // namespace

// Large regions per band and each band's first northern large region.
constexpr LgReg lg_reg[12] = {
    {48, 1},   {47, 49},  {45, 96},  {43, 141}, {40, 184}, {36, 224},
    {32, 260}, {27, 292}, {21, 319}, {15, 340}, {9, 355},  {3, 364},
};

constexpr SmTable sm_reg = buildSmTable();

namespace {

// The hand-typed band table against the split digits: each band has as many
// large regions as digits, numbered on from the band before.
constexpr bool bandsAgreeWithSplits() {
    int first = 1;
    for (int b = 0; b < kBands; ++b) {
        if (lg_reg[b].count != digitCount(kNorthSplits[b])) return false;
        if (lg_reg[b].count != digitCount(kSouthSplits[b])) return false;
        if (lg_reg[b].first != first) return false;
        first += lg_reg[b].count;
    }
    return first == kLargePerHemi + 1;
}
static_assert(bandsAgreeWithSplits(), "band table disagrees with the split digits");
static_assert(sm_reg[0].first == 0 && sm_reg[0].split == 0);
static_assert(sm_reg[1].first == 1 && sm_reg[1].split == 3);
static_assert(sm_reg[2].first == 10 && sm_reg[2].split == 3);
static_assert(sm_reg[364].first == 4615 && sm_reg[364].split == 4);
static_assert(sm_reg[366].first + 16 == GSC_NNORTH + 1, "northern regions end at 4662");
static_assert(sm_reg[367].first == GSC_NNORTH + 1);
static_assert(sm_reg[378].first == 4766 && sm_reg[378].split == 4);
static_assert(sm_reg[730].first == 9490 && sm_reg[730].split == 4);
static_assert(sm_reg[732].first == 9522 && sm_reg[732].split == 4);
static_assert(sm_reg[732].first + 16 - 1 == GSC_NREGIONS, "last region is 9537");

// Writes the four digits of v (0 to 9999) at out.
inline void put4(char* out, int v) {
    out[3] = static_cast<char>('0' + v % 10);
    v /= 10;
    out[2] = static_cast<char>('0' + v % 10);
    v /= 10;
    out[1] = static_cast<char>('0' + v % 10);
    out[0] = static_cast<char>('0' + v / 10);
}

// Fills the naming and geometry fields of the region in cell (band, col, row,
// sub) of hemisphere south, split s, numbered id. Corners in radians.
void fillRegion(Region* region, int south, int band, int col, int row, int sub, int s, int id) {
    region->dir[0] = south ? 's' : 'n';
    for (int i = 0; i < 4; ++i) region->dir[1 + i] = kDirDigits.d[band][i];
    region->dir[5] = '\0';
    put4(region->file, id);
    region->file[4] = '.';
    region->file[5] = 'g';
    region->file[6] = 's';
    region->file[7] = 'c';
    region->file[8] = '\0';
    region->south = south;
    region->id = id;
    const double n = lg_reg[band].count;
    const double dec0 = (band + static_cast<double>(row) / s) * kBandHeight;
    const double ra0 = (360 / n) * (col + static_cast<double>(sub) / s);
    region->dec0 = dec0 * GSC_PI / 180;
    region->ra0 = ra0 * GSC_PI / 180;
}

}  // namespace

// The declination is clamped 10 arc seconds short of the poles and the RA
// reduced into [0, 360) degrees; a value that does not reduce into it (a tiny
// negative RA, NaN) is taken as 0.
void gscPickRegion(double ra, double dec, Region* region) {
    double raDeg = ra * 180 / GSC_PI;
    double decDeg = dec * 180 / GSC_PI;
    if (decDeg <= -kMaxDec) {
        decDeg = -kMaxDec;
    } else if (decDeg >= kMaxDec) {
        decDeg = kMaxDec;
    } else if (decDeg != decDeg) {
        decDeg = 0;  // NaN: any cell, but never an index outside the tables
    }
    os::range(&raDeg, 360);
    // A tiny negative RA reduces to 360 or, when ra/360 underflows, stays a
    // tiny negative; both (and NaN) are taken as 0.
    if (!(raDeg >= 0 && raDeg < 360)) raDeg = 0;

    int south = 0;
    double a = decDeg;
    if (decDeg < 0) {
        south = 1;
        a = -decDeg;
    }
    const double c = a / kBandHeight;
    const int band = static_cast<int>(std::floor(c));

    const int n = lg_reg[band].count;
    const double f = n * raDeg / 360;
    int col = static_cast<int>(std::floor(f));
    if (col >= n) col = n - 1;

    const int k = lg_reg[band].first + col + (south ? kLargePerHemi : 0);
    const int first = sm_reg[k].first;
    const int s = sm_reg[k].split;
    const int row = static_cast<int>((c - band) * s);
    const int sub = static_cast<int>((f - col) * s);
    fillRegion(region, south, band, col, row, sub, s, first + s * row + sub);
}

// The region's large region by bisection over the first region numbers, then
// its cell, filled as the lookup fills it for a point inside.
int gscRegionById(int id, Region* region, double* raWidth, double* decHeight) {
    if (id < 1 || id > GSC_NREGIONS) return -1;
    const int south = id > GSC_NNORTH ? 1 : 0;
    const int base = south ? kLargePerHemi : 0;

    // Last large region of the hemisphere whose first region is <= id.
    int lo = base + 1;
    int hi = base + kLargePerHemi;
    while (lo < hi) {
        const int mid = (lo + hi + 1) / 2;
        if (sm_reg[mid].first <= id) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    const int large = lo - base;
    int band = kBands - 1;
    while (lg_reg[band].first > large) --band;

    const int s = sm_reg[lo].split;
    const int local = id - sm_reg[lo].first;
    fillRegion(region, south, band, large - lg_reg[band].first, local / s, local % s, s, id);
    if (raWidth != nullptr) *raWidth = (360.0 / lg_reg[band].count / s) * GSC_PI / 180;
    if (decHeight != nullptr) *decHeight = (kBandHeight / s) * GSC_PI / 180;
    return 0;
}

}  // namespace gsc
