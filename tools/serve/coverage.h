// coverage.h - the sky a catalog can answer as a MOC (IVOA MOC 2.0, a FITS
// binary table of NUNIQ HEALPix cells), made with Debian's chealpix and
// CFITSIO.
#ifndef SERVE_COVERAGE_H
#define SERVE_COVERAGE_H

#include <atomic>
#include <string>

struct GSCCatalog;

namespace serve {

// HEALPix order of the finest cells: about 0.46 degrees, a quarter of a region.
constexpr int kCoverageOrder = 7;

// Whether this build makes coverage maps (chealpix and CFITSIO were found).
bool coverageAvailable();

// The MOC of the cells of order kCoverageOrder whose centre lies in a
// region that cat can read (its cache file or its disc's table), merged
// into coarser cells where all four children are in. Returns the FITS
// file's bytes, or "" with *msg set (also when *stop turns true on the way).
std::string coverageMoc(GSCCatalog* cat, std::string* msg, const std::atomic<bool>* stop);

}  // namespace serve

#endif
