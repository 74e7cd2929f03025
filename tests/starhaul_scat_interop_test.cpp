// Interoperability with the field's established catalog tool, WCSTools scat
// (Debian wcstools), run as a black box on a gscgen disc: the same stars for
// small fields, the same star for a lookup by number. The fields avoid what
// that tool is known to get wrong (fields across 0h, over 100 regions, near a
// pole) and the stars with repeated rows (it averages them).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gsc/index.h"
#include "synth.h"
#include "testutil.h"

using namespace gsc;

namespace {

constexpr const char* kScat = "/usr/bin/scat";

// The strings go to scat, starhaul and gscgen as they stand, while the degree fields feed the
// test's own arithmetic, so the two must name one point: 5:35:00 is 5.58333 hours, times 15 is
// 83.75 degrees.
struct Cone {
    std::string ra, dec;  // as typed: hours, degrees
    double raDeg, decDeg;
    int radius;       // arc seconds
    std::string mag;  // between two hundredths, so that no star sits on the limit
};
const Cone kFields[] = {
    {"5:35:00", "-5:00:00", 83.75, -5, 1800, "12.005"},
    {"12:30:00", "30:00:00", 187.5, 30, 1200, "13.505"},
    {"18:00:00", "-40:00:00", 270, -40, 900, "13.005"},
    {"21:10:00", "50:00:00", 317.5, 50, 1500, "12.505"},
};

// "4774.0068" as starhaul names it.
std::string gscName(const std::string& number) {
    // Position 4 holds the dot and is dropped, so "4774.0068" becomes "GSC 4774-0068". The region
    // must be padded to four digits for this cut to fall in the right place.
    return "GSC " + number.substr(0, 4) + "-" + number.substr(5);
}

class ScatTest : public ::testing::Test {
protected:
    // Runs before each test, so each test builds its own disc in its own directory. A failed
    // ASSERT here keeps the test body from running.
    void SetUp() override {
        // The proof needs the other reader: missing, it fails, never passes unseen.
        ASSERT_EQ(access(kScat, X_OK), 0)
            << kScat << " is missing: install it with tools/install-deps.sh (apt-get install wcstools)";
        std::vector<std::string> args{"gscgen", "--quiet"};
        for (const Cone& f : kFields) {
            // The tests ask for a FOV of radius / 1800 degrees; the disc gets 0.2 degree more. A
            // radius of 1800 arc seconds gives 1.2 against the 1.0 asked for.
            args.insert(args.end(), {"--field", f.ra, f.dec, std::to_string(f.radius / 1800.0 + 0.2)});
        }
        args.push_back(dir / "disc");
        RunResult run = runProgram(gscgenPath(), args);
        ASSERT_EQ(run.status, 0) << run.err;
    }

    RunResult scat(const std::vector<std::string>& args) {
        RunOptions options;
        // The fields lie on both sides of the equator, so both of scat's disc paths must lead to
        // the one generated disc.
        options.env["GSC_NORTH"] = dir / "disc";
        options.env["GSC_SOUTH"] = dir / "disc";
        std::vector<std::string> argv{"scat"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(kScat, argv, options);
    }

    // Stars with repeated rows and stars within a hair of the field's circle:
    // left out of the comparison.
    std::set<std::string> doubtful(const Cone& f) {
        std::set<std::string> out;
        const long double ra0 = f.raDeg * kPiL / 180, dec0 = f.decDeg * kPiL / 180;
        const long double radius = f.radius / 3600.0L * kPiL / 180;
        // The rows are made again in memory with default parameters, as gscgen was given no seed
        // or density. Different options there would need the same change here.
        for (int id : fieldRegions(f.raDeg, f.decDeg, f.radius / 1800.0)) {
            std::vector<FitsRow> rows;
            EXPECT_EQ(synthRegionRows(id, SynthParams{}, rows), 0);
            for (const FitsRow& r : rows) {
                char name[32];
                std::snprintf(name, sizeof name, "GSC %04d-%04d", id, r.id);
                const long double ra = r.raE5 / 1e5L * kPiL / 180, dec = r.decE5 / 1e5L * kPiL / 180;
                // The haversine form keeps its precision at small angles, where the arc cosine of
                // a number close to 1 would lose the digits the edge test needs.
                const long double h = std::pow(std::sin((dec - dec0) / 2), 2) +
                                      std::cos(dec) * std::cos(dec0) * std::pow(std::sin((ra - ra0) / 2), 2);
                const long double dist = 2 * std::asin(std::sqrt(h));
                // 1e-7 radian is about 0.02 arc second. So close to the circle, rounding alone can
                // put a star inside for one program and outside for the other.
                if (r.multiple == 'T' || std::fabs(dist - radius) < 1e-7L) out.insert(name);
            }
        }
        return out;
    }

    TempDir dir;
};

TEST_F(ScatTest, SmallFieldsListTheSameStars) {
    for (const Cone& f : kFields) {
        const std::string what = f.ra + " " + f.dec;
        const std::set<std::string> skip = doubtful(f);
        RunResult other = scat({"-c", "gsc", "-d", "-m", f.mag, "-r", std::to_string(f.radius), "-n", "-1",
                                f.ra, f.dec, "J2000"});
        ASSERT_EQ(other.status, 0) << what << ": " << other.err;
        std::map<std::string, std::string> theirs;  // name: magnitude
        for (const std::string& l : lines(other.out)) {
            char number[16], ra[32], dec[32], mag[16];
            // Lines that do not start with digits, such as headings, are passed over. The starred
            // part is not counted in the result, hence 1; the next scan overwrites number with the
            // whole first word.
            if (std::sscanf(l.c_str(), "%4[0-9].%*4[0-9]", number) != 1) continue;
            ASSERT_EQ(std::sscanf(l.c_str(), "%15s %31s %31s %15s", number, ra, dec, mag), 4) << l;
            // Magnitudes stay text, so the final comparison also asks both programs to print the
            // same digits.
            if (!skip.count(gscName(number))) theirs[gscName(number)] = mag;
        }

        // starhaul takes the diameter in degrees where scat takes the radius in arc seconds: 2 *
        // 900 / 3600 = 900 / 1800 = 0.5.
        const double fov = f.radius / 1800.0;
        RunResult ours =
            runStarhaul({"-a", "-r", dir / "disc", "--format=csv", f.ra, f.dec, std::to_string(fov), f.mag});
        ASSERT_EQ(ours.status, 0) << what << ": " << ours.err;
        std::map<std::string, std::string> mine;
        const std::vector<std::string> rows = lines(ours.out);
        // Row 0 is the CSV heading.
        for (size_t k = 1; k < rows.size(); ++k) {
            std::vector<std::string> v;
            std::istringstream in(rows[k]);
            for (std::string cell; std::getline(in, cell, ',');) v.push_back(cell);
            if (!skip.count(v[0])) mine[v[0]] = v[6];
        }
        // Two empty maps would compare equal, so the field must first prove to hold stars.
        EXPECT_GT(mine.size(), 5u) << what;
        EXPECT_EQ(mine, theirs) << what;
    }
}

TEST_F(ScatTest, LookupByNumberFindsTheSameStar) {
    for (const Cone& f : kFields) {
        const std::set<std::string> skip = doubtful(f);
        RunResult ours = runStarhaul({"-a", "-r", dir / "disc", "--format=csv", f.ra, f.dec,
                                      std::to_string(f.radius / 1800.0), f.mag});
        ASSERT_EQ(ours.status, 0) << ours.err;
        int looked = 0;
        for (const std::string& row : lines(ours.out)) {
            // The prefix test drops the CSV heading; after three lookups the remaining rows are
            // passed over.
            if (row.rfind("GSC ", 0) != 0 || looked == 3) continue;
            const std::string name = row.substr(0, row.find(','));
            if (skip.count(name)) continue;
            looked++;
            // Turns "GSC 4774-0068" back into "4774.0068", a form both programs are given below.
            const std::string number = name.substr(4, 4) + "." + name.substr(9);
            RunResult other = scat({"-c", "gsc", "-d", number});
            ASSERT_EQ(other.status, 0) << number << ": " << other.err;
            double ra = 0, dec = 0, mag = 0;
            int cls = -1;
            ASSERT_EQ(std::sscanf(other.out.c_str(), "%*s %lf %lf %lf %d", &ra, &dec, &mag, &cls), 4)
                << number << ": " << other.out;

            RunResult id = runStarhaul({"-a", "-r", dir / "disc", "--format=csv", "--id=" + number});
            ASSERT_EQ(id.status, 0) << number << ": " << id.err;
            const std::vector<std::string> table = lines(id.out);
            // A heading and one row: stars with repeated rows were skipped above, so a second data
            // row would be an error.
            ASSERT_EQ(table.size(), 2u) << id.out;
            char got[32], clsLetter = 0;
            double gotRa = 0, gotDec = 0, gotMag = 0;
            // Region and star number are read but not stored, which leaves five conversions; the
            // trailing distance is not read.
            ASSERT_EQ(std::sscanf(table[1].c_str(), "%31[^,],%*d,%*d,%c,%lf,%lf,%lf", got, &clsLetter, &gotRa,
                                  &gotDec, &gotMag),
                      5)
                << table[1];
            EXPECT_EQ(name, got);
            // The disc rows hold hundred-thousandths of a degree, so this allows two units of the
            // last place, about 0.07 arc second.
            EXPECT_NEAR(gotRa, ra, 2e-5) << number;
            EXPECT_NEAR(gotDec, dec, 2e-5) << number;
            EXPECT_DOUBLE_EQ(gotMag, mag) << number;
            // Compares two truth values: the letter S must appear exactly when scat gives class 0.
            EXPECT_EQ(clsLetter == 'S', cls == 0) << number;
        }
        // Fails a field that yields fewer than three usable stars, which would otherwise pass with
        // little or nothing compared.
        EXPECT_EQ(looked, 3) << f.ra;
    }
}

}  // namespace
