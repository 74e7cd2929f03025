// The field test settled without trigonometry against the full formula, on
// every row of the synthetic northern and southern discs, for fields of
// every kind; and settling most of them where the field allows.
#include <gtest/gtest.h>

#include <cmath>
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
    double settles;  // least share of the rows within its declinations the bounds must settle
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

class EveryRow : public testing::TestWithParam<Field> {};

TEST_P(EveryRow, SameAnswerAsTheFormula) {
    const Field& f = GetParam();
    GSCRequest q;
    gscBuildRequest(f.raDeg * kDeg, f.decDeg * kDeg, f.fovDeg * kDeg, 20, &q);
    GSCFieldBounds b;
    gscFieldBounds(&q, &b);
    std::vector<FitsRow> rows;
    char row[GSC_ROWLEN];
    long n = 0, reach = 0, settled = 0, inside = 0;
    for (SynthDisc disc : {SynthDisc::North, SynthDisc::South}) {
        for (int id : synthDiscRegions(disc)) {
            // The band next to the equator is on both discs: once is enough.
            if (disc == SynthDisc::South && id <= GSC_NNORTH) continue;
            ASSERT_EQ(synthRegionRows(id, SynthParams{}, rows), 0);
            for (const FitsRow& r : rows) {
                fitsFormatRow(r, row);
                GSCEntry e{};
                gscDecodeRow(row, &e);
                const int want = inFOV(&q, &e);
                const int got = gscFieldSettled(&b, &e);
                // Rows beyond the field's declinations the bounds settle at once.
                const bool within = !(std::fabs(e.dec - q.dec) > b.rout);
                reach += within;
                if (got >= 0) {
                    settled += within;
                    ASSERT_EQ(got, want) << f.what << ": \"" << std::string(row, GSC_ROWLEN) << "\"";
                }
                ASSERT_EQ(gscOutsideField(&q, &b, &e), want) << f.what;
                inside += want == 0;
                ++n;
            }
        }
    }
    ASSERT_GT(n, 0);
    const double share = reach > 0 ? static_cast<double>(settled) / static_cast<double>(reach) : 1;
    RecordProperty("settled", std::to_string(share));
    RecordProperty("inside", std::to_string(inside));
    RecordProperty("reach", std::to_string(reach));
    EXPECT_GE(share, f.settles) << f.what << ": " << settled << " of " << reach << " rows settled";
}

INSTANTIATE_TEST_SUITE_P(Fields, EveryRow, testing::ValuesIn(kFields), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.what; *p != '\0'; ++p) {
        if (isalnum(static_cast<unsigned char>(*p))) name += *p;
    }
    return name;
});

}  // namespace
