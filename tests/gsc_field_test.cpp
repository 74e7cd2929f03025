// The field test settled without trigonometry against the full formula, on
// every row of the synthetic northern and southern discs, for fields of
// every kind; and settling most of them where the field allows.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "fitsregion.h"
#include "gsc/disc.h"
#include "gsc/field.h"
#include "synth.h"

using namespace gsc;

namespace {

constexpr double kDeg = GSC_PI / 180;

struct Field {
    const char* what;
    double raDeg, decDeg, fovDeg;  // centre and diameter, degrees
    double settles;                // least share of the rows within its declinations the bounds must settle
};

const Field kFields[] = {
    {"northern hemisphere from the pole", 0, 90, 194, 0.99},
    {"hemisphere of 180 from the pole", 0, 90, 180, 0.99},
    {"southern hemisphere from the pole", 0, -90, 180, 0.99},
    {"small field near Orion", 83.8, -5.4, 1.5, 0.9},
    {"small field in the north", 201.3, 47.2, 1.5, 0.9},
    {"small field across 0h", 0.2, 12, 2, 0.9},
    {"field across 0h from below", 359.5, -30, 6, 0.9},
    {"field at the north pole", 10, 89.9, 3, 0.8},
    {"field at the south pole", 250, -90, 4, 0.9},
    {"radius near 90 degrees", 40, 20, 179.9, 0},
    {"radius of 90 degrees off the pole", 300, -45, 180, 0},
    {"radius near 180 degrees", 120, 10, 359.8, 0},
    {"radius 80 degrees", 190, 5, 160, 0},
    {"tiny field", 10, 30, 1e-4, 0},
};

// Every row of both discs, in shards of their regions (each region's rows
// made once and tried against every field).
constexpr int kShards = 8;
class EveryRow : public testing::TestWithParam<int> {};

TEST_P(EveryRow, SameAnswerAsTheFormula) {
    constexpr size_t kFieldCount = std::size(kFields);
    struct Probe {
        Request q;
        FieldBounds b;
        long reach = 0, settled = 0;  // rows within the field's declinations; of them, settled
    };
    std::vector<Probe> probes(kFieldCount);
    for (size_t k = 0; k < kFieldCount; ++k) {
        const Field& f = kFields[k];
        gscBuildRequest(f.raDeg * kDeg, f.decDeg * kDeg, f.fovDeg * kDeg, 20, &probes[k].q);
        gscFieldBounds(&probes[k].q, &probes[k].b);
    }
    std::vector<int> regions = synthDiscRegions(SynthDisc::North);
    // The band next to the equator is on both discs: once is enough.
    for (int id : synthDiscRegions(SynthDisc::South)) {
        if (id > GSC_NNORTH) regions.push_back(id);
    }
    std::vector<FitsRow> rows;
    char row[GSC_ROWLEN];
    long n = 0;
    for (size_t i = static_cast<size_t>(GetParam()); i < regions.size(); i += kShards) {
        ASSERT_EQ(synthRegionRows(regions[i], SynthParams{}, rows), 0);
        for (const FitsRow& r : rows) {
            fitsFormatRow(r, row);
            Entry e{};
            gscDecodeRow(row, &e);
            ++n;
            for (size_t k = 0; k < kFieldCount; ++k) {
                Probe& p = probes[k];
                const int want = insideField(&p.q, &e) ? 0 : 1;  // as the bounds settle it
                const int got = gscFieldSettled(&p.b, &e);
                // Rows beyond the field's declinations the bounds settle at once.
                const bool within = !(std::fabs(e.dec - p.q.dec) > p.b.rout);
                p.reach += within;
                if (got >= 0) {
                    p.settled += within;
                    ASSERT_EQ(got, want) << kFields[k].what << ": \"" << std::string(row, GSC_ROWLEN) << "\"";
                }
                ASSERT_EQ(gscOutsideField(&p.q, &p.b, &e), want == 1) << kFields[k].what;
            }
        }
    }
    ASSERT_GT(n, 0);
    for (size_t k = 0; k < kFieldCount; ++k) {
        const Probe& p = probes[k];
        const double share = p.reach > 0 ? static_cast<double>(p.settled) / static_cast<double>(p.reach) : 1;
        EXPECT_GE(share, kFields[k].settles)
            << kFields[k].what << ": " << p.settled << " of " << p.reach << " rows settled";
        RecordProperty(std::string("settled ") + kFields[k].what,
                       std::to_string(p.settled) + " of " + std::to_string(p.reach));
    }
}

INSTANTIATE_TEST_SUITE_P(Discs, EveryRow, testing::Range(0, kShards));

}  // namespace
