// Region index: the band tables, the position lookup and the number lookup.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "gsc/index.h"

using namespace gsc;

namespace {

// Checks that a sky position and a region number lead to the same catalog region, with the same
// names and corner. Fixed expected values pin the position lookup first, and equivalence and edge
// cases then cover wrapping, the poles and the sign of declination. The table test compares the
// band and large-region arrays with literal numbers and uses the number lookup to confirm each
// band's directory. The last test joins the two lookups by sending the centre of each numbered
// region back through the position lookup. Angles passed to the lookups are in radians, so cases
// written in degrees are converted first.
double deg(double d) { return d * GSC_PI / 180; }

// A record whose fields the lookup must leave alone hold these.
Region sentinelRegion() {
    Region r;
    memset(&r, 0x5a, sizeof r);
    r.fd = 1234;
    r.nstars = 777;
    r.cdec0 = 0.25;
    return r;
}

// The fields the lookup writes, against the expected ones.
void expectNaming(const Region& got, const char* dir, const char* file, int south, int id, double ra0,
                  double dec0) {
    EXPECT_STREQ(got.dir, dir);
    EXPECT_STREQ(got.file, file);
    EXPECT_EQ(got.south, south);
    EXPECT_EQ(got.id, id);
    EXPECT_EQ(got.ra0, ra0);
    EXPECT_EQ(got.dec0, dec0);
}

// dec0 is a magnitude in both hemispheres, and south carries the sign. Declination -5.4 expects
// dec0 0.0654..., which is +3.75 degrees, the region's edge nearer the equator.
struct Lookup {
    double raDeg, decDeg;
    const char* dir;
    const char* file;
    int south, id;
    double ra0, dec0;  // radians, exactly
};

// The worked lookups: RA in degrees (hours x 15), ra0/dec0 as given.
const Lookup kLookups[] = {
    {0, 89, "n8230", "4627.gsc", 0, 4627, 0, 1.538071403320003},
    {0, -89, "s8230", "9502.gsc", 1, 9502, 0, 1.538071403320003},
    {83.75, -5.4, "s0000", "4774.gsc", 1, 4774, 1.4398966328953218, 0.06544984694978735},
    {180, 45, "n4500", "3455.gsc", 0, 3455, GSC_PI, GSC_PI / 4},
    {15, 83, "n8230", "4615.gsc", 0, 4615, 0, 1.4398966328953218},
    {15, -83, "s8230", "9490.gsc", 1, 9490, 0, 1.4398966328953218},
    {359.75, 31, "n3000", "2768.gsc", 0, 2768, 6.243915399009714, 0.5235987755982988},
    {-15, 83, "n8230", "4650.gsc", 0, 4650, 5.759586531581287, 1.4398966328953218},
    {0, 0, "n0000", "0001.gsc", 0, 1, 0, 0},
    {0, -0.0001, "s0000", "4663.gsc", 1, 4663, 0, 0},
};

TEST(PickRegion, WorkedLookups) {
    for (const Lookup& c : kLookups) {
        SCOPED_TRACE(std::to_string(c.raDeg) + " " + std::to_string(c.decDeg));
        Region r = sentinelRegion();
        gscPickRegion(deg(c.raDeg), deg(c.decDeg), &r);
        expectNaming(r, c.dir, c.file, c.south, c.id, c.ra0, c.dec0);
        EXPECT_EQ(r.fd, 1234);
        EXPECT_EQ(r.nstars, 777);
        EXPECT_EQ(r.cdec0, 0.25);
    }
}

// Positions that must land in the same region as a reference position.
TEST(PickRegion, EquivalentPositions) {
    struct Case {
        const char* what;
        double ra, dec;        // radians
        double refRa, refDec;  // radians
    };
    const double tiny = std::numeric_limits<double>::denorm_min();
    const Case cases[] = {
        {"north pole clamped", 0, GSC_PI / 2, 0, deg(89)},
        {"south pole clamped", 0, -GSC_PI / 2, 0, deg(-89)},
        {"beyond the pole clamped", deg(100), deg(95), deg(100), deg(89.999)},
        {"24h is 0h", 2 * GSC_PI, deg(31), 0, deg(31)},
        {"48h is 0h", 4 * GSC_PI, deg(-60), 0, deg(-60)},
        {"negative RA reduced", deg(-15), deg(-83), deg(345), deg(-83)},
        {"several turns below zero", deg(-700), deg(10), deg(20), deg(10)},
        // -tiny degrees reduce to exactly 360, taken as 0.
        {"-tiny RA at the equator", -1e-16, 0, 0, 0},
        {"-tiny RA at the pole", -1e-16, deg(89), 0, deg(89)},
        {"-tiny RA in the south", -tiny, deg(-45), 0, deg(-45)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Region got{}, want{};
        gscPickRegion(c.ra, c.dec, &got);
        gscPickRegion(c.refRa, c.refDec, &want);
        expectNaming(got, want.dir, want.file, want.south, want.id, want.ra0, want.dec0);
    }
}

TEST(PickRegion, PolesAndTheEquatorialEdge) {
    Region r{};
    gscPickRegion(0, GSC_PI / 2, &r);
    EXPECT_EQ(r.id, 4627);
    gscPickRegion(0, -GSC_PI / 2, &r);
    EXPECT_EQ(r.id, 9502);

    // Zero (of either sign) is northern; the smallest negative value is not.
    gscPickRegion(0, -0.0, &r);
    EXPECT_STREQ(r.dir, "n0000");
    EXPECT_EQ(r.id, 1);
    gscPickRegion(0, -std::numeric_limits<double>::denorm_min(), &r);
    EXPECT_STREQ(r.dir, "s0000");
    EXPECT_EQ(r.south, 1);
    EXPECT_EQ(r.id, 4663);
    EXPECT_EQ(r.dec0, 0.0);
}

// The band table: directory digits, large regions and the regions of each
// hemisphere's band, first and count.
TEST(RegionTables, Bands) {
    struct Band {
        const char* digits;
        int count, firstLarge;
        int northFirst, northCount, southFirst, southCount;
    };
    const Band bands[12] = {
        {"0000", 48, 1, 1, 593, 4663, 597},      {"0730", 47, 49, 594, 584, 5260, 578},
        {"1500", 45, 96, 1178, 551, 5838, 574},  {"2230", 43, 141, 1729, 530, 6412, 577},
        {"3000", 40, 184, 2259, 522, 6989, 534}, {"3730", 36, 224, 2781, 465, 7523, 499},
        {"4500", 32, 260, 3246, 406, 8022, 442}, {"5230", 27, 292, 3652, 362, 8464, 376},
        {"6000", 21, 319, 4014, 280, 8840, 294}, {"6730", 15, 340, 4294, 198, 9134, 212},
        {"7500", 9, 355, 4492, 123, 9346, 144},  {"8230", 3, 364, 4615, 48, 9490, 48},
    };
    for (int b = 0; b < 12; ++b) {
        SCOPED_TRACE("band " + std::to_string(b));
        const Band& want = bands[b];
        EXPECT_EQ(lg_reg[b].count, want.count);
        EXPECT_EQ(lg_reg[b].first, want.firstLarge);
        for (int south = 0; south < 2; ++south) {
            const int k0 = want.firstLarge + 366 * south;
            int regions = 0;
            for (int k = k0; k < k0 + want.count; ++k) regions += sm_reg[k].split * sm_reg[k].split;
            EXPECT_EQ(sm_reg[k0].first, south ? want.southFirst : want.northFirst);
            EXPECT_EQ(regions, south ? want.southCount : want.northCount);

            // The band's first region carries the band's directory.
            Region r{};
            ASSERT_EQ(gscRegionById(sm_reg[k0].first, &r, nullptr, nullptr), 0);
            EXPECT_EQ(std::string(r.dir), std::string(south ? "s" : "n") + want.digits);
        }
    }
    EXPECT_EQ(sm_reg[0].first, 0);
    EXPECT_EQ(sm_reg[0].split, 0);
    EXPECT_EQ(sm_reg[1].first, 1);
    EXPECT_EQ(sm_reg[378].first, 4766);
    EXPECT_EQ(sm_reg[732].first, 9522);
}

TEST(RegionById, RejectsNumbersOutsideTheCatalog) {
    for (int id : {0, -1, GSC_NREGIONS + 1, 100000}) {
        Region r = sentinelRegion();
        double w = 7, h = 8;
        EXPECT_EQ(gscRegionById(id, &r, &w, &h), -1) << id;
        EXPECT_EQ(r.nstars, 777);
        EXPECT_EQ(w, 7);
        EXPECT_EQ(h, 8);
    }
}

// Every region's centre looks up to that region, with the number lookup's
// corner and names; the boxes tile each band without gaps.
TEST(RegionById, EveryCentreLooksUpItsRegion) {
    double area = 0;
    for (int id = 1; id <= GSC_NREGIONS; ++id) {
        Region byId = sentinelRegion();
        double w = 0, h = 0;
        ASSERT_EQ(gscRegionById(id, &byId, &w, &h), 0);
        ASSERT_EQ(byId.id, id);
        ASSERT_EQ(byId.south, id > GSC_NNORTH ? 1 : 0);
        ASSERT_EQ(byId.nstars, 777);
        const double dec = byId.dec0 + h / 2;
        Region picked{};
        gscPickRegion(byId.ra0 + w / 2, byId.south ? -dec : dec, &picked);
        ASSERT_EQ(picked.id, id);
        ASSERT_STREQ(picked.dir, byId.dir);
        ASSERT_STREQ(picked.file, byId.file);
        ASSERT_EQ(picked.ra0, byId.ra0) << id;
        ASSERT_EQ(picked.dec0, byId.dec0) << id;
        area += w * (std::sin(byId.dec0 + h) - std::sin(byId.dec0));
    }
    EXPECT_NEAR(area, 4 * GSC_PI, 1e-9);  // the whole sphere
}

}  // namespace
