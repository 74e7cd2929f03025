// The field test's bounded form and its box form give exactly what insideField's
// formula gives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fitsregion.h"
#include "gsc/cache.h"
#include "gsc/disc.h"
#include "gsc/field.h"
#include "gsc/index.h"
#include "gsc/visit.h"
#include "testutil.h"

using namespace gsc;

namespace {

// ---------------------------------------------------------------- field test

const FieldDeg kFields[] = {
    {"hemisphere from the pole", 0, 90, 194},
    {"hemisphere of 180", 0, 90, 180},
    {"small field near Orion", 83.8, -5.4, 1.5},
    {"tiny radius", 10, 30, 1e-6},
    {"tinier radius", 10, 30, 1e-9},
    {"radius 0", 10, 30, 0},
    {"south pole", 0, -90, 20},
    {"across RA 0 from above", 0.0001, 0, 10},
    {"across RA 0 from below", 359.9999, 20, 10},
    {"nearly the whole sky", 45, 45, 359.99},
    {"the whole sky", 45, 45, 360},
    {"more than the sky", 45, 45, 400},
    {"declination beyond the pole", 45, 100, 10},
    {"huge RA", 1e10, 10, 5},
    {"negative RA", -30, 10, 5},
    {"RA of two turns", 700, 30, 5},
    {"wide field", 200, 60, 120},
    {"NaN RA", NAN, 10, 5},
    {"NaN Dec", 10, NAN, 5},
    {"NaN field", 10, 10, NAN},
};

// The position at distance d (radians) and bearing theta from (ra, dec).
Entry at(double ra, double dec, double d, double theta) {
    // Theta 0 points north: the formula then reduces to asin(sin(dec + d)), so dec 0.5 and d 0.1
    // give 0.6. A negative d is allowed and comes out on the opposite bearing. The result of asin
    // stays within the poles, even for a centre declination beyond them.
    const double dec2 =
        std::asin(std::sin(dec) * std::cos(d) + std::cos(dec) * std::sin(d) * std::cos(theta));
    // The result is not wrapped to one turn, so a centre near RA 0 can yield a negative RA. That
    // is wanted: the field test has to cope with such entries too.
    const double ra2 = ra + std::atan2(std::sin(theta) * std::sin(d) * std::cos(dec),
                                       std::cos(d) - std::sin(dec) * std::sin(dec2));
    return Entry{1, 0, ra2, dec2, 10};
}

// Entries all over the sphere and off it, and on, just inside and just
// outside the field's edge.
std::vector<Entry> probeEntries(const Request& q, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Entry> out;
    for (int i = 0; i < 4000; ++i) {
        // The arcsine of a uniform value in -1..1 spreads the declinations evenly by area; a
        // uniform declination would crowd the poles. The second entry runs RA from -3 pi to 5 pi
        // and declination from -2 to 2 radians, past the poles at about 1.57.
        out.push_back({1, 0, 2 * GSC_PI * u(rng), std::asin(2 * u(rng) - 1), 10});
        out.push_back({1, 0, -3 * GSC_PI + 8 * GSC_PI * u(rng), -2 + 4 * u(rng), 10});
    }
    // A NaN radius would turn the edge distances into NaN, so 0.1 radians stands in for it.
    const double r = std::isfinite(q.rfov) ? q.rfov : 0.1;
    const double relative[] = {-1e-6, -1e-9, -1e-12, -1e-15, 0, 1e-15, 1e-12, 1e-9, 1e-6};
    // With radius 0 the relative steps collapse to distance 0, and these fixed ones still give
    // entries beside the centre.
    const double absolute[] = {-1e-8, -1e-11, 1e-11, 1e-8};
    for (int i = 0; i < 300; ++i) {
        const double theta = 2 * GSC_PI * u(rng);
        std::vector<double> ds;
        for (double k : relative) ds.push_back(r * (1 + k));
        for (double k : absolute) ds.push_back(r + k);
        for (double d : ds) {
            Entry e = at(q.ra, q.dec, d, theta);
            out.push_back(e);
            // Moves RA by one representable step, upwards when it is below 10. The declination
            // step that follows keeps this change, so the third entry differs in both. With 300
            // bearings, 13 distances and 3 variants this loop adds 11700 entries.
            e.ra = std::nextafter(e.ra, 10.0);
            out.push_back(e);
            e.dec = std::nextafter(e.dec, -10.0);
            out.push_back(e);
        }
    }
    const double pole = GSC_PI / 2;
    const Entry special[] = {
        {1, 0, q.ra, q.dec, 10},
        {1, 0, q.ra + GSC_PI, -q.dec, 10},
        {1, 0, 0, pole, 10},
        {1, 0, 3, -pole, 10},
        {1, 0, 1, std::nextafter(pole, 2), 10},
        {1, 0, NAN, 0.1, 10},
        {1, 0, 0.1, NAN, 10},
        {1, 0, INFINITY, 0.1, 10},
        {1, 0, 0.1, -INFINITY, 10},
        {1, 0, 1e300, 0.2, 10},
    };
    out.insert(out.end(), std::begin(special), std::end(special));
    return out;
}

TEST(FieldBounds, SameAnswersAsTheFormula) {
    // One generator runs through the whole table, so adding or moving a field changes the random
    // entries of the fields after it.
    std::mt19937_64 rng(11);
    for (const FieldDeg& f : kFields) {
        const Request q = requestFor(f);
        FieldBounds b;
        gscFieldBounds(&q, &b);
        for (const Entry& e : probeEntries(q, rng)) {
            // The two functions answer in opposite senses, hence the negation. The table also
            // holds centres whose bounds are not usable, and the answers must agree there as well.
            ASSERT_EQ(gscOutsideField(&q, &b, &e), !insideField(&q, &e))
                << f.what << ": entry at " << e.ra << ", " << e.dec;
        }
    }
}

TEST(FieldBounds, UsedOnlyForPlainCentres) {
    struct Case {
        FieldDeg field;
        bool usable;
    } cases[] = {
        {{"small", 83.8, -5.4, 1.5}, true},        {{"pole", 0, 90, 194}, true},
        {{"beyond the pole", 45, 100, 10}, false}, {{"huge RA", 1e10, 10, 5}, false},
        {{"NaN Dec", 10, NAN, 5}, false},          {{"NaN field", 10, 10, NAN}, false},
    };
    for (const Case& c : cases) {
        const Request q = requestFor(c.field);
        FieldBounds b;
        gscFieldBounds(&q, &b);
        EXPECT_EQ(b.usable != 0, c.usable) << c.field.what;
        // The radius must lie strictly between the two bounds. For unusable bounds their values
        // are not looked at.
        if (c.usable) {
            EXPECT_LT(b.rin, q.rfov) << c.field.what;
            EXPECT_GT(b.rout, q.rfov) << c.field.what;
        }
    }
    // A request whose cosine is not its declination's is not trusted.
    Request odd = requestFor(kFields[2]);
    // The declination here is -5.4 degrees, whose cosine is about 0.9956, so 1 is a clear
    // mismatch. The index matters: on a field at declination 0 the cosine is already 1 and this
    // would change nothing.
    odd.cdec = 1;
    FieldBounds b;
    gscFieldBounds(&odd, &b);
    EXPECT_EQ(b.usable, 0);
}

TEST(FieldBounds, BoxAnswersHoldForEveryPositionInTheBox) {
    std::mt19937_64 rng(12);
    std::uniform_real_distribution<double> u(0, 1);
    int inside = 0;
    int outside = 0;
    for (const FieldDeg& f : kFields) {
        const Request q = requestFor(f);
        FieldBounds b;
        gscFieldBounds(&q, &b);
        struct Box {
            double raLo, raHi, decLo, decHi;
        };
        std::vector<Box> boxes;
        for (int i = 0; i < 3000; ++i) {
            // Narrow boxes mostly, some up to a turn wide, some wider.
            const double width = i % 50 == 0 ? 7 : i % 3 == 0 ? 2 * GSC_PI * u(rng) : 0.3 * u(rng) * u(rng);
            // RA starts between -1 and 7 radians, so boxes lie across both 0 and a full turn.
            // Declinations run from -1.6 to 1.6, a little past the poles.
            const double raLo = -1 + 8 * u(rng);
            const double decLo = -1.6 + 3.1 * u(rng);
            boxes.push_back({raLo, raLo + width, decLo, decLo + 0.1 * u(rng)});
        }
        // Boxes whose nearest side lies at the radius north or south of the
        // centre, or whose far side reaches it, on the centre's meridian.
        const double r = std::isfinite(q.rfov) ? q.rfov : 0.1;
        // The factors put the side just short of the radius, on it and just beyond it, where
        // rounding could tip a box to the wrong answer.
        for (double k : {-1e-9, -1e-12, -1e-15, 0.0, 1e-15, 1e-12, 1e-9}) {
            const double edge = r * (1 + k);
            boxes.push_back({q.ra - 0.01, q.ra + 0.01, q.dec + edge, q.dec + edge + 0.01});
            boxes.push_back({q.ra - 0.01, q.ra + 0.01, q.dec - edge - 0.01, q.dec - edge});
            boxes.push_back({q.ra, q.ra, q.dec, q.dec + edge});
            boxes.push_back({q.ra, q.ra, q.dec - edge, q.dec});
        }
        for (const Box& x : boxes) {
            const int answer = gscBoxInField(&b, x.raLo, x.raHi, x.decLo, x.decHi);
            // 0 means undecided, which claims nothing about the box. A positive answer claims that
            // the whole box is inside, a negative one that it is outside.
            if (answer == 0) continue;
            (answer > 0 ? inside : outside)++;
            // Corners, the box's ends on the centre's meridian, then anywhere.
            std::vector<std::pair<double, double>> points;
            for (int k = 0; k < 4; ++k) {
                points.push_back({k & 1 ? x.raHi : x.raLo, k & 2 ? x.decHi : x.decLo});
                // On a side of constant declination the point nearest the centre can lie on the
                // centre's meridian, between the corners, so corners alone could miss a wrong
                // answer.
                if (q.ra >= x.raLo && q.ra <= x.raHi) points.push_back({q.ra, k & 1 ? x.decHi : x.decLo});
            }
            for (int k = 0; k < 60; ++k) {
                points.push_back(
                    {x.raLo + u(rng) * (x.raHi - x.raLo), x.decLo + u(rng) * (x.decHi - x.decLo)});
            }
            for (const auto& [ra, dec] : points) {
                Entry e{1, 0, ra, dec, 10};
                ASSERT_EQ(insideField(&q, &e), answer > 0)
                    << f.what << ": box " << x.raLo << ".." << x.raHi << " x " << x.decLo << ".." << x.decHi;
            }
        }
    }
    // Undecided boxes are skipped, so a box test that always gave 0 would pass the loop above.
    // These totals, taken over the whole table of fields, rule that out.
    EXPECT_GT(inside, 1000);
    EXPECT_GT(outside, 1000);
}

}  // namespace
