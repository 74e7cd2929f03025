// index.h - private to the catalog module: the region index, from a sky
// position or a region number to the region's record. Calls only the state
// layer (and the support routines).
#ifndef GSC_INDEX_H
#define GSC_INDEX_H

#include "state.h"

namespace gsc {

struct LgReg {
    short count;  // large regions in the band
    short first;  // number of the band's first northern large region
};
struct SmReg {
    short first;  // first region number of the large region
    short split;  // split count s: the large region holds s x s regions
};
// First region number and split count of large region k, 1 to 732 (0 unused).
struct SmTable {
    SmReg e[733];
    constexpr const SmReg& operator[](int k) const { return e[k]; }
};
extern const LgReg lg_reg[12];  // per declination band
extern const SmTable sm_reg;

// Fills dir, file, south, id, ra0, dec0 of the region holding (ra, dec),
// radians, any RA (declination clamped short of the poles); leaves fd, nstars
// and cdec0 alone. Cannot fail.
void gscPickRegion(double ra, double dec, Region* region);

// Fills dir, file, south, id, ra0, dec0 of region number id and, when not null,
// its box size: *raWidth in RA and *decHeight in declination, radians.
// Returns 0, or -1 when id is outside 1 to 9537 (nothing written).
int gscRegionById(int id, Region* region, double* raWidth, double* decHeight);

}  // namespace gsc

#endif
