// synth.h - synthetic Guide Star Catalog content: which regions a disc holds
// and, for each region, the rows its file holds. A region's rows depend only
// on the seed, the region number and the density scale, so any subset of a
// disc is written byte for byte as the whole disc writes it.
#ifndef SYNTH_H
#define SYNTH_H

#include <cstdint>
#include <string>
#include <vector>

#include "fitsregion.h"

constexpr double SYNTH_MEAN_ROWS = 2650;  // rows per region averaged over the sky
constexpr int SYNTH_MAX_STAR = 65535;     // largest star number a cache record holds
constexpr int SYNTH_MAX_ROWS = 99999;     // most rows in one region (cache header count)
constexpr double SYNTH_MAX_DENSITY = 20;  // largest accepted density scale
constexpr int SYNTH_PROBE_NORTH = 4615;   // region file the setup looks for first
constexpr int SYNTH_PROBE_SOUTH = 9490;   // and the one it looks for next

// What a run writes: seed and density scale of the content, ";1" names or not.
struct SynthParams {
    uint64_t seed = 1;
    double density = 1;  // scale of the row counts, > 0
    bool iso = false;    // file names with the ISO 9660 version suffix ";1"
};

// Rows region regionId holds at density (before the cap of SYNTH_MAX_ROWS):
// SYNTH_MEAN_ROWS x density scaled by the region's share of the sky's area
// weighted by star density (several times denser at the galactic plane than
// at its poles, most toward the galactic centre); at least 1. Returns -1 when regionId is outside 1 to 9537.
long synthRowCount(int regionId, double density);

// A region's box in whole 1e-5 degree steps, one step of margin inside every
// edge so that no position read back lands on or beyond the box's border:
// RA raLo..raHi, absolute declination decLo..decHi (southern regions hold
// the negated values).
struct SynthBox {
    long raLo, raHi, decLo, decHi;
    bool south;
};
// Fills box for region regionId: 0, or -1 when it is outside 1 to 9537.
int synthBoxSteps(int regionId, SynthBox* box);

// The rows of region regionId in file order: star numbers 1, 2, ..., positions
// in whole 1e-5 degrees strictly inside the region's box, magnitudes 3.00 to
// 16.00. Returns 0, or -1 when regionId is outside 1 to 9537 (rows emptied).
int synthRegionRows(int regionId, const SynthParams& params, std::vector<FitsRow>& rows);

// Path of region regionId's file below root: root/gsc/<dir>/<NNNN>.gsc, with
// ";1" when params.iso. Empty when regionId is outside 1 to 9537.
std::string synthRegionPath(const std::string& root, int regionId, const SynthParams& params);

// Writes region regionId's file below root, making the directories it needs.
// Returns the rows written, or -1 with a one-line message in err.
long synthWriteRegion(const std::string& root, int regionId, const SynthParams& params, std::string& err);

// The regions a field scan visits for the field of diameter fov centred on
// (ra, dec), all radians, in the scan's order (the centre's region first).
std::vector<int> synthFieldRegions(double ra, double dec, double fov);

// Whole discs. North: every northern region and the southern band next to the
// equator (all regions north of -7.5 degrees). South: every southern region
// and the northern band next to the equator (all south of +7.5 degrees).
// All: every region. Each in region number order.
enum class SynthDisc { North, South, All };
std::vector<int> synthDiscRegions(SynthDisc disc);

// Appends SYNTH_PROBE_NORTH to ids unless ids holds a probe region already, so
// that the setup finds a disc written from ids.
void synthAddProbe(std::vector<int>& ids);

#endif
