// coverage.cpp - the MOC of the regions a catalog holds: each region looked
// up once, each HEALPix cell's centre placed in its region.
#include "coverage.h"

#include <chealpix.h>
#include <fitsio.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <starhaul/gsc.h>

namespace serve {
namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr int kMostRegionsAtPoint = 8;  // a point on a region's edge lies in a few

int takeNothing(const GSCStar*, void*) { return 1; }

}  // namespace

bool coverageAvailable() { return true; }

std::string coverageMoc(GSCCatalog* cat, std::string* msg, const std::atomic<bool>* stop) {
    char why[GSC_MSGLEN];
    std::vector<char> present(GSC_NREGIONS + 1, 0);
    for (int r = 1; r <= GSC_NREGIONS && !stop->load(); ++r)
        present[r] = GSCCatalogFind(cat, r, 1, takeNothing, nullptr, why) >= 0;

    // The cells of the finest order whose centre is in a present region, in
    // NESTED order; then four siblings all in make their parent, order by order.
    const long nside = 1L << kCoverageOrder;
    std::vector<std::vector<int64_t>> cells(kCoverageOrder + 1);
    int ids[kMostRegionsAtPoint];
    for (long ipix = 0; ipix < nside2npix(nside) && !stop->load(); ++ipix) {
        double theta = 0, phi = 0;
        pix2ang_nest(nside, ipix, &theta, &phi);
        GSCField point{};
        point.ra = phi;
        point.dec = kHalfPi - theta;
        const int n = GSCFieldRegions(&point, ids, kMostRegionsAtPoint, why);
        bool in = false;
        for (int k = 0; k < n && k < kMostRegionsAtPoint; ++k) in = in || present[ids[k]];
        if (in) cells[kCoverageOrder].push_back(ipix);
    }
    for (int order = kCoverageOrder; order > 0; --order) {
        std::vector<int64_t> kept;
        const std::vector<int64_t>& c = cells[order];
        for (size_t k = 0; k < c.size();) {
            if (c[k] % 4 == 0 && k + 3 < c.size() && c[k + 3] == c[k] + 3) {
                cells[order - 1].push_back(c[k] / 4);
                k += 4;
            } else {
                kept.push_back(c[k++]);
            }
        }
        cells[order] = kept;
    }
    if (stop->load()) {
        *msg = "coverage: stopped";
        return "";
    }
    std::vector<long long> uniq;
    for (int order = 0; order <= kCoverageOrder; ++order) {
        for (int64_t ipix : cells[order]) uniq.push_back(4LL * (1LL << (2 * order)) + ipix);
    }

    // The FITS file, written in memory.
    void* buffer = nullptr;
    size_t size = 0;
    fitsfile* fp = nullptr;
    int status = 0;
    char name[] = "UNIQ", form[] = "1K";
    char* names[] = {name};
    char* forms[] = {form};
    char extname[] = "COVERAGE";
    fits_create_memfile(&fp, &buffer, &size, 2880, std::realloc, &status);
    fits_create_img(fp, 8, 0, nullptr, &status);
    fits_create_tbl(fp, BINARY_TBL, static_cast<LONGLONG>(uniq.size()), 1, names, forms, nullptr, extname,
                    &status);
    const int order = kCoverageOrder;
    fits_update_key_str(fp, "PIXTYPE", "HEALPIX", "HEALPix cells", &status);
    fits_update_key_str(fp, "ORDERING", "NUNIQ", "NUNIQ coding", &status);
    fits_update_key_str(fp, "COORDSYS", "C", "ICRS (FK5 J2000 to the cells' size)", &status);
    fits_update_key_str(fp, "MOCVERS", "2.0", "MOC version", &status);
    fits_update_key_str(fp, "MOCDIM", "SPACE", "spatial MOC", &status);
    fits_update_key_lng(fp, "MOCORD_S", order, "deepest order", &status);
    fits_update_key_lng(fp, "MOCORDER", order, "deepest order (MOC 1)", &status);
    fits_update_key_str(fp, "MOCTOOL", "starhaul", "made by", &status);
    if (!uniq.empty()) {
        fits_write_col(fp, TLONGLONG, 1, 1, 1, static_cast<LONGLONG>(uniq.size()), uniq.data(), &status);
    }
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    fits_get_hduaddrll(fp, &headStart, &dataStart, &dataEnd, &status);
    fits_close_file(fp, &status);
    std::string out;
    if (status != 0) {
        char text[FLEN_STATUS];
        fits_get_errstatus(status, text);
        *msg = std::string("coverage: ") + text;
    } else {
        // The file ends with its last HDU's data, padded to 2880 bytes.
        const size_t end = static_cast<size_t>((dataEnd + 2879) / 2880 * 2880);
        out.assign(static_cast<const char*>(buffer), std::min(end, size));
    }
    std::free(buffer);
    return out;
}

}  // namespace serve
