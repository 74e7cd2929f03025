// synth.cpp - synthetic catalog content: row counts weighted by sky area and
// galactic star density, stars placed inside their region's box, and the region
// sets of whole discs and of single fields.
#include "synth.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "gsc/field.h"
#include "gsc/index.h"
#include "gsc/scan.h"

using namespace gsc;

namespace {

constexpr double kDegree = GSC_PI / 180;
constexpr double kE5PerRadian = 180e5 / GSC_PI;  // 1e-5 degree steps per radian

// North galactic pole, J2000.
constexpr double kPoleRa = 192.85948 * kDegree;
constexpr double kPoleDec = 27.12825 * kDegree;

// Galactic centre, J2000.
constexpr double kCentreRa = 266.40510 * kDegree;
constexpr double kCentreDec = -28.93617 * kDegree;

// Star density relative to the galactic poles: on the plane 1 + kPlaneExcess
// toward the anticentre (4), 1 + kPlaneExcess (1 + kCentreGain) toward the
// centre (16); the excess falls off with |sin b| over kPlaneScale.
constexpr double kPlaneExcess = 3;
constexpr double kCentreGain = 4;
constexpr double kPlaneScale = 0.2;

// Magnitudes: counts grow as 10^(kMagSlope m) from kMagBright to kMagFaint.
constexpr double kMagBright = 3;
constexpr double kMagFaint = 16;
constexpr double kMagSlope = 0.3;

// Stars measured on several plates: this share has 2 rows, a quarter of them 3.
constexpr double kMultipleShare = 0.09;
constexpr double kTripleShare = 0.25;
constexpr int kRepeatJitterE5 = 20;   // largest position offset of a repeat row
constexpr int kRepeatMagJitter = 20;  // largest magnitude offset, hundredths

// Share of non-stellar objects (class 3): from kClass3Bright at the bright end
// to kClass3Bright + kClass3Rise at the faint end.
constexpr double kClass3Bright = 0.05;
constexpr double kClass3Rise = 0.15;

// splitmix64: a fast generator whose every output is a well mixed 64-bit word.
struct Rng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Uniform integer in [lo, hi], hi >= lo.
    long between(long lo, long hi) {
        unsigned __int128 span = static_cast<unsigned __int128>(hi - lo) + 1;
        return lo + static_cast<long>((static_cast<unsigned __int128>(next()) * span) >> 64);
    }
};

// Generator state for one region: depends on the seed and the region alone.
Rng regionRng(uint64_t seed, int regionId) {
    Rng mix{seed};
    Rng rng{mix.next() ^ (static_cast<uint64_t>(regionId) * 0xd1b54a32d192ed03ULL)};
    rng.next();
    return rng;
}

// Cosine of the angle between two points, radians.
double cosAngle(double ra1, double dec1, double ra2, double dec2) {
    return std::sin(dec1) * std::sin(dec2) + std::cos(dec1) * std::cos(dec2) * std::cos(ra1 - ra2);
}

// Relative star density at (ra, dec), radians: 1 at the galactic poles.
double skyDensity(double ra, double dec) {
    const double sinB = cosAngle(ra, dec, kPoleRa, kPoleDec);
    const double towardCentre = (1 + cosAngle(ra, dec, kCentreRa, kCentreDec)) / 2;
    return 1 + kPlaneExcess * (1 + kCentreGain * towardCentre) * std::exp(-std::fabs(sinB) / kPlaneScale);
}

// A region's record and its box size in RA and declination, radians.
struct Box {
    Region region;
    double width;
    double height;
};

// Fills box for region regionId: true, or false when it is outside 1 to 9537.
bool regionBox(int regionId, Box& box) {
    box.region = Region{};
    return gscRegionById(regionId, &box.region, &box.width, &box.height) == 0;
}

// Sky area of the box, steradians, times the density at its centre.
double boxWeight(const Box& box) {
    const double dec0 = box.region.dec0;
    const double area = box.width * (std::sin(dec0 + box.height) - std::sin(dec0));
    double dec = dec0 + box.height / 2;
    if (box.region.south) dec = -dec;
    return area * skyDensity(box.region.ra0 + box.width / 2, dec);
}

// Sum of boxWeight over every region, computed once.
double totalWeight() {
    static const double total = [] {
        double sum = 0;
        Box box;
        for (int id = 1; id <= GSC_NREGIONS; ++id)
            if (regionBox(id, box)) sum += boxWeight(box);
        return sum;
    }();
    return total;
}

// A magnitude in hundredths, from the counts' growth toward faint.
int drawMagE2(Rng& rng) {
    const double growth = std::pow(10.0, kMagSlope * (kMagFaint - kMagBright)) - 1;
    const double m = kMagBright + std::log10(1 + rng.unit() * growth) / kMagSlope;
    const long e2 = std::lround(m * 100);
    return static_cast<int>(std::clamp(e2, std::lround(kMagBright * 100), std::lround(kMagFaint * 100)));
}

// Four characters of plate name from a number, digits and capitals.
void plateName(uint64_t n, char* out) {
    static const char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int i = 3; i >= 0; --i) {
        out[i] = kAlnum[n % 36];
        n /= 36;
    }
}

// mkdir that accepts a directory already there: 0, or -1 with errno.
int makeDir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return 0;
    return -1;
}

}  // namespace

long synthRowCount(int regionId, double density) {
    Box box;
    if (!regionBox(regionId, box)) return -1;
    const double rows = SYNTH_MEAN_ROWS * GSC_NREGIONS * density * boxWeight(box) / totalWeight();
    return std::max(1L, std::lround(rows));
}

int synthBoxSteps(int regionId, SynthBox* steps) {
    Box box;
    if (!regionBox(regionId, box)) return -1;
    const Region& r = box.region;
    steps->raLo = static_cast<long>(std::floor(r.ra0 * kE5PerRadian)) + 1;
    steps->raHi = static_cast<long>(std::ceil((r.ra0 + box.width) * kE5PerRadian)) - 1;
    steps->decLo = static_cast<long>(std::floor(r.dec0 * kE5PerRadian)) + 1;
    steps->decHi = static_cast<long>(std::ceil((r.dec0 + box.height) * kE5PerRadian)) - 1;
    steps->south = r.south != 0;
    return 0;
}

int synthRegionRows(int regionId, const SynthParams& params, std::vector<FitsRow>& rows) {
    rows.clear();
    Box box;
    if (!regionBox(regionId, box)) return -1;
    const long want = std::min<long>(synthRowCount(regionId, params.density), SYNTH_MAX_ROWS);
    rows.reserve(want);

    SynthBox steps;
    synthBoxSteps(regionId, &steps);
    const long raLo = steps.raLo, raHi = steps.raHi, decLo = steps.decLo, decHi = steps.decHi;
    const long sign = steps.south ? -1 : 1;
    const int band = steps.south ? 6 : 0;  // the two hemispheres' plate surveys

    Rng rng = regionRng(params.seed, regionId);
    const uint64_t plateBase = rng.next();
    for (int star = 1; star <= SYNTH_MAX_STAR && static_cast<long>(rows.size()) < want; ++star) {
        FitsRow row;
        row.id = star;
        row.raE5 = rng.between(raLo, raHi);
        const long absDec = rng.between(decLo, decHi);
        row.magE2 = drawMagE2(rng);
        const double faintness = (row.magE2 / 100.0 - kMagBright) / (kMagFaint - kMagBright);
        row.cls = rng.unit() < kClass3Bright + kClass3Rise * faintness ? 3 : 0;
        row.posErrE1 = static_cast<int>(rng.between(2, 6) + std::lround(4 * faintness));
        row.magErrE2 = static_cast<int>(rng.between(15, 25) + std::lround(25 * faintness));
        row.band = band;
        plateName(plateBase % 1000000, row.plate);

        int count = 1;
        if (rng.unit() < kMultipleShare) count = rng.unit() < kTripleShare ? 3 : 2;
        if (count > 1) row.multiple = 'T';
        for (int k = 0; k < count && static_cast<long>(rows.size()) < want; ++k) {
            FitsRow rep = row;
            long dec = absDec;
            if (k > 0) {
                // Another plate's measurement: nearby position, similar magnitude.
                rep.raE5 = std::clamp(row.raE5 + rng.between(-kRepeatJitterE5, kRepeatJitterE5), raLo, raHi);
                dec = std::clamp(absDec + rng.between(-kRepeatJitterE5, kRepeatJitterE5), decLo, decHi);
                rep.magE2 = static_cast<int>(
                    std::clamp<long>(row.magE2 + rng.between(-kRepeatMagJitter, kRepeatMagJitter),
                                     std::lround(kMagBright * 100), std::lround(kMagFaint * 100)));
                plateName(plateBase % 1000000 + static_cast<uint64_t>(k), rep.plate);
            }
            rep.decE5 = sign * dec;
            rows.push_back(rep);
        }
    }
    return 0;
}

std::string synthRegionPath(const std::string& root, int regionId, const SynthParams& params) {
    Box box;
    if (!regionBox(regionId, box)) return std::string();
    std::string path = root + "/gsc/" + box.region.dir + "/" + box.region.file;
    if (params.iso) path += ";1";
    return path;
}

long synthWriteRegion(const std::string& root, int regionId, const SynthParams& params, std::string& err) {
    std::vector<FitsRow> rows;
    if (synthRegionRows(regionId, params, rows) != 0) {
        err = "no region " + std::to_string(regionId);
        return -1;
    }
    const std::string path = synthRegionPath(root, regionId, params);
    const std::string bandDir = path.substr(0, path.rfind('/'));
    for (const std::string& dir : {root, root + "/gsc", bandDir}) {
        if (makeDir(dir) != 0) {
            err = dir + ": " + strerror(errno);
            return -1;
        }
    }
    if (fitsWriteRegionFile(path.c_str(), regionId, rows.data(), static_cast<long>(rows.size())) != 0) {
        err = path + ": " + strerror(errno);
        return -1;
    }
    return static_cast<long>(rows.size());
}

std::vector<int> synthFieldRegions(double ra, double dec, double fov) {
    Request request;
    gscBuildRequest(ra, dec, fov, 0, &request);
    std::vector<Region> list(GSC_NREGIONS);
    const int n = gscScanList(&request, list.data());
    std::vector<int> ids;
    for (int i = 0; i < n; ++i) ids.push_back(list[i].id);
    return ids;
}

std::vector<int> synthDiscRegions(SynthDisc disc) {
    std::vector<int> ids;
    Box box;
    for (int id = 1; id <= GSC_NREGIONS; ++id) {
        if (!regionBox(id, box)) continue;
        // Band 0 rows start at 0 to 5.625 degrees, band 1 at 7.5.
        const bool equatorBand = box.region.dec0 < 7 * kDegree;
        const bool keep = disc == SynthDisc::All ||
                          (disc == SynthDisc::North && (!box.region.south || equatorBand)) ||
                          (disc == SynthDisc::South && (box.region.south || equatorBand));
        if (keep) ids.push_back(id);
    }
    return ids;
}

void synthAddProbe(std::vector<int>& ids) {
    for (int id : ids)
        if (id == SYNTH_PROBE_NORTH || id == SYNTH_PROBE_SOUTH) return;
    ids.push_back(SYNTH_PROBE_NORTH);
}
