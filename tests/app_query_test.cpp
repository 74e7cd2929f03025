// The field query every front end asks through: the cone in degrees it is
// made from (bit for bit the tool's conversion), the field it makes, the
// checks of its values; and the layer's strict number readers and ASCII
// copies the service's parser stands on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cmdline.h"
#include "constants.h"
#include "fieldquery.h"
#include "numbers.h"
#include "printable.h"
#include "selection.h"

namespace {

using support::FieldQuery;

// The tool's settings for argv (the program name first), accepted.
CommandLine scanned(std::vector<const char*> words) {
    words.insert(words.begin(), "starhaul");
    const CommandOutcome out =
        scanCommandLine(static_cast<int>(words.size()), const_cast<char* const*>(words.data()));
    EXPECT_TRUE(out.accepted) << out.message;
    return out.settings;
}

// A cone in degrees asks the tool's field to the last bit: with RA 3,
// Dec 1.5 and a diameter of 1.5 degrees the product with pi/180 taken
// first would differ from the tool's in the last bit.
TEST(FieldQuery, ConeInDegreesIsTheToolsFieldBitForBit) {
    const struct {
        const char *ra, *dec, *fov, *mag;  // the tool's words, --deg
        double raDeg, decDeg, radiusDeg, magnitude;
    } cases[] = {
        {"3", "1.5", "1.5", "12", 3, 1.5, 0.75, 12},
        {"83.82", "-5.39", "0.2", "14.5", 83.82, -5.39, 0.1, 14.5},
        {"359.9", "-89.9", "0.375", "9", 359.9, -89.9, 0.1875, 9},
        {"0", "90", "164", "20", 0, 90, 82, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ra) + " " + c.dec + " " + c.fov);
        const CommandLine cl = scanned({"--deg", c.ra, c.dec, c.fov, c.mag});
        const FieldQuery q = support::coneQuery(c.raDeg, c.decDeg, c.radiusDeg, c.magnitude);
        EXPECT_EQ(q.ra, cl.ra);
        EXPECT_EQ(q.dec, cl.dec);
        EXPECT_EQ(q.fov, cl.fov);
        EXPECT_EQ(q.mag, cl.mag);
        EXPECT_EQ(q.hasBright, 0);
        EXPECT_EQ(q.cls, GSC_CLASS_ANY);
        EXPECT_EQ(q.boxWidth, 0);
    }
    EXPECT_NE(3 * support::kRadiansPerDegree, support::degreesToRadians(3));  // the fault the table shows
}

// The tool's field (fieldOf) and a cone query with the same selections
// (as the module builds them from degrees) are one field, member for member.
TEST(FieldQuery, ToolAndConeQueryMakeOneFieldWithTheSelections) {
    const CommandLine cl =
        scanned({"--deg", "--bright=9.5", "--class=other", "--box=0.75x1.5", "3", "1.5", "3", "13"});
    const GSCField tool = fieldOf(cl, listingFieldOf(cl));
    FieldQuery q = support::coneQuery(3, 1.5, 1.5, 13);
    q.hasBright = 1;
    q.bright = 9.5;
    q.cls = GSC_CLASS_OTHER;
    q.boxWidth = support::degreesToRadians(0.75);
    q.boxHeight = support::degreesToRadians(1.5);
    const GSCField made = support::queryField(q);
    EXPECT_EQ(made.ra, tool.ra);
    EXPECT_EQ(made.dec, tool.dec);
    EXPECT_EQ(made.fov, tool.fov);
    EXPECT_EQ(made.mag, tool.mag);
    EXPECT_EQ(made.hasBright, tool.hasBright);
    EXPECT_EQ(made.bright, tool.bright);
    EXPECT_EQ(made.cls, tool.cls);
    EXPECT_EQ(made.boxWidth, tool.boxWidth);
    EXPECT_EQ(made.boxHeight, tool.boxHeight);
    EXPECT_EQ(made.cls, GSC_CLASS_OTHER);  // the selections are there at all

    // The match takes the same selections; its own radius, rank and threads.
    const GSCMatchSpec spec = support::matchSpec(q, 1e-5, 2, 3);
    EXPECT_EQ(spec.radius, 1e-5);
    EXPECT_EQ(spec.radii, nullptr);
    EXPECT_EQ(spec.nth, 2);
    EXPECT_EQ(spec.jobs, 3);
    EXPECT_EQ(spec.mag, 13);
    EXPECT_EQ(spec.hasBright, 1);
    EXPECT_EQ(spec.bright, 9.5);
    EXPECT_EQ(spec.cls, GSC_CLASS_OTHER);
}

// Each check at its edges: a bright limit equal to the faint one leaves a
// magnitude, a box whose corners touch the circle fits, the ranges hold
// their ends and refuse NaN.
TEST(FieldQuery, ChecksRefuseEachValueJustPastItsEdge) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(support::brightPastFaint(false, 15, 12));
    EXPECT_FALSE(support::brightPastFaint(true, 12, 12));
    EXPECT_TRUE(support::brightPastFaint(true, 12.01, 12));
    FieldQuery q = support::coneQuery(10, 20, 0.5, 11);
    q.hasBright = 1;
    q.bright = 11.5;
    EXPECT_TRUE(support::brightPastFaint(q));

    const struct {
        double widthDeg, heightDeg, fovDeg;
        bool fits;
        double needed;  // degrees, as the refusals name it
    } boxes[] = {
        {0, 0, 0.1, true, 0},            // no box
        {1, 1, 1.41417, false, 1.4142},  // the corners (1.414178) just outside
        {1, 1, 1.4142, true, 1.4142},    // the FOV the refusal names fits
        {0.5, 2, 2.0615, false, 2.0616},
        {0.5, 2, 2.0616, true, 2.0616},
        {0.5, 0.25, 180, true, 0.5591},
    };
    for (const auto& b : boxes) {
        SCOPED_TRACE(std::to_string(b.widthDeg) + "x" + std::to_string(b.heightDeg) + " in " +
                     std::to_string(b.fovDeg));
        FieldQuery boxed = support::coneQuery(0, 0, b.fovDeg / 2, 12);
        boxed.boxWidth = support::degreesToRadians(b.widthDeg);
        boxed.boxHeight = support::degreesToRadians(b.heightDeg);
        double needed = -1;
        EXPECT_EQ(support::boxFits(boxed, &needed), b.fits);
        EXPECT_NEAR(needed, b.needed, 1e-9);
    }

    const struct {
        bool (*check)(double);
        double inside[2], outside[3];
    } ranges[] = {
        {support::raWithinTurn, {0, 360}, {-1e-9, 360.000001, nan}},
        {support::decWithinPoles, {-90, 90}, {-90.000001, 90.000001, nan}},
        {support::fovWithinSky, {0, 360}, {-1e-9, 360.000001, nan}},
    };
    for (const auto& r : ranges) {
        for (double v : r.inside) EXPECT_TRUE(r.check(v)) << v;
        for (double v : r.outside) EXPECT_FALSE(r.check(v)) << v;
    }
}

// The strict decimal (the service's parameters) and the one with blanks
// around it (option values) accept the same numbers and nothing else.
TEST(Numbers, DecimalsAreReadWholeOrRefused) {
    const struct {
        std::string text;
        bool plain, blanked;
        double value;
    } cases[] = {
        {"83.82", true, true, 83.82},
        {"-5", true, true, -5},
        {"+.5", true, true, 0.5},
        {"5.", true, true, 5},
        {"1e-3", true, true, 1e-3},
        {"2E+2", true, true, 200},
        {" 7\t", false, true, 7},
        {"\n7", false, true, 7},
        {"7\n", false, false, 0},
        {"", false, false, 0},
        {"  ", false, false, 0},
        {".", false, false, 0},
        {"1e", false, false, 0},
        {"1e+", false, false, 0},
        {"- 5", false, false, 0},
        {"0x10", false, false, 0},
        {"inf", false, false, 0},
        {"nan", false, false, 0},
        {"1e400", false, false, 0},
        {"1,5", false, false, 0},
        {std::string("5\0001", 3), false, false, 0},  // a NUL inside (%00 in a query)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + support::printable(c.text) + "\"");
        double plain = -42, blanked = -42;
        EXPECT_EQ(support::readPlainDecimal(c.text, &plain), c.plain);
        EXPECT_EQ(support::readBlankedDecimal(c.text, &blanked), c.blanked);
        EXPECT_EQ(plain, c.plain ? c.value : -42);  // nothing stored on refusal
        EXPECT_EQ(blanked, c.blanked ? c.value : -42);
    }
}

TEST(Numbers, CountsAreDigitsUpToTheirMost) {
    const struct {
        const char* text;
        long most;
        bool ok;
        long value;
    } cases[] = {
        {"0", 3, true, 0},
        {"3", 3, true, 3},
        {"0003", 3, true, 3},
        {"4", 3, false, 0},
        {"", 3, false, 0},
        {"+1", 3, false, 0},
        {"1 ", 3, false, 0},
        {"-1", 3, false, 0},
        {"1000000000", 1000000000, true, 1000000000},
        {"99999999999999999999999", 1000000000, false, 0},  // stops before it overflows
    };
    for (const auto& c : cases) {
        long v = -42;
        EXPECT_EQ(support::readCount(c.text, c.most, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : -42) << c.text;
    }
    // The tool's --jobs stands on the same reading.
    EXPECT_EQ(parseJobs("0001"), 1);
    EXPECT_EQ(parseJobs("0"), -1);
    EXPECT_EQ(parseJobs(""), -1);
}

// The ASCII copy shows every byte outside 0x20 to 0x7e as '?' (UTF-8
// included, which the plain copy keeps), cut after most bytes with "...".
TEST(Printable, AsciiCopyShowsOnlyPrintableAsciiAndCuts) {
    const struct {
        std::string text;
        size_t most;
        std::string ascii;
    } cases[] = {
        {"RA=83.8", 0, "RA=83.8"},
        {"a\tb\x7f" "c", 0, "a?b?c"},
        {"5\xc2\xb0", 0, "5??"},
        {"\xff\x80", 0, "??"},
        {std::string(40, 'x'), 40, std::string(40, 'x')},
        {std::string(41, 'x'), 40, std::string(40, 'x') + "..."},
        {std::string("\0z", 2), 1, "?..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(support::printableAscii(c.text, c.most), c.ascii) << support::printable(c.text);
    }
    EXPECT_EQ(support::printable("5\xc2\xb0"), "5\xc2\xb0");
    EXPECT_EQ(support::printable("\xff\x80"), "\xff\x80");
}

}  // namespace
