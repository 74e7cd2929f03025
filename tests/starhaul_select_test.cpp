// The selections of the field command: the magnitude range and the class cut
// against a brute filter of the same listing, the box against a brute test of
// every star of the regions, lookups by number from the disc and the cache,
// field lists, and centres in other frames against astropy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "gsc/index.h"
#include "sexagesimal.h"
#include "synth.h"
#include "testutil.h"

using namespace gsc;
using namespace support;

namespace {

// A field's centre as typed and in degrees.
struct Centre {
    const char* what;
    std::string ra, dec;  // RA hours, Dec degrees, as typed
    // The same centre as the typed words: raDeg is 15 times the RA hours, so 5:35 (5.58333 h) is
    // 83.75. The words go to the programs and the degrees to the brute tests, so a change to one
    // needs the same change to the other.
    double raDeg, decDeg;
};
const Centre kEquator{"equator", "6:00", "0:30", 90, 0.5};
const Centre kZeroHours{"0h", "0:00", "10", 0, 10};
const Centre kPole{"Dec 89.5", "12:00", "89.5", 180, 89.5};
const Centre kOrion{"Orion", "5:35", "-5", 83.75, -5};
// The listings about these centres use FOVs up to 1.4142, so they stay inside the generated field.
// Raise this before listing a wider field here.
constexpr double kFixtureFov = 1.6;  // degrees: every field's regions are on the disc
constexpr double kLookupFov = 8;     // degrees about Orion: region 4774 and all around it

// One gscgen disc (seed 1, density 1) holding every region of the fields.
class SelectTest : public ::testing::Test {
protected:
    // Runs before each test, but the function-local static is one object for the whole process, so
    // the tests share a single build of the disc. An ASSERT inside buildSuite returns from
    // buildSuite alone, hence the check of ready() here.
    void SetUp() override {
        static SuiteOnce once;
        ASSERT_TRUE(once.ready(buildSuite)) << "the suite's fixture could not be built";
    }
    // The fixture the suite's tests share.
    static void buildSuite() {
        // Must come first: disc() and cache() dereference this pointer.
        dir = new TempDir();
        std::vector<std::string> args{"gscgen", "--quiet"};
        for (const Centre* f : {&kEquator, &kZeroHours, &kPole, &kOrion})
            args.insert(args.end(), {"--field", f->ra, f->dec, std::to_string(kFixtureFov)});
        // All of region 4774 and its neighbours, for the lookups.
        args.insert(args.end(), {"--field", kOrion.ra, kOrion.dec, std::to_string(kLookupFov)});
        args.push_back(disc());
        // The cache base has to exist before a run names it with -c; starhaul refuses a missing
        // one instead of creating it.
        makeDirs(cache());
        RunResult run = runProgram(gscgenPath(), args);
        ASSERT_EQ(run.status, 0) << run.err;
    }
    // Called by gtest once, after the last test of the suite. If the build never got as far as
    // creating the directory, the pointer is null and the delete does nothing.
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    // Valid between buildSuite and TearDownTestSuite, while dir is set.
    static std::string disc() { return *dir / "disc"; }
    static std::string cache() { return *dir / "cache"; }

    // starhaul -r disc (with the disc alone unless told otherwise) args...
    static RunResult run(std::vector<std::string> args, bool discOnly = true, const std::string& input = "") {
        // The options go in front of the caller's words, because a caller may pass "--", after
        // which everything is positional. The vector is taken by value, so callers can reuse
        // theirs for another run.
        args.insert(args.begin(), {"-r", disc(), "-c", cache()});
        // -a leaves the cache out, so a test's result cannot depend on regions that an earlier
        // test cached. Tests of the cache pass discOnly = false, also because -a and -m together
        // are refused.
        if (discOnly) args.insert(args.begin(), "-a");
        RunOptions options;
        options.input = input;
        return runStarhaul(args, options);
    }

    static TempDir* dir;
};
TempDir* SelectTest::dir = nullptr;

// The comma-separated fields of a CSV row.
std::vector<std::string> cells(const std::string& row) {
    // A plain split: quotes get no special treatment, an empty row gives no cells, and an empty
    // last cell is dropped ("a,b," gives two). Callers index by the header's order: 0 is the name,
    // 3 the class, 6 the magnitude.
    std::vector<std::string> out;
    std::istringstream in(row);
    for (std::string cell; std::getline(in, cell, ',');) out.push_back(cell);
    return out;
}

TEST_F(SelectTest, MagnitudeRangeAndClassCutAsABruteFilterOfTheSameListing) {
    struct Cut {
        std::vector<std::string> options;
        double bright;  // -1: none
        char cls;       // 0: any
    } const cuts[] = {
        {{"--bright=10"}, 10, 0},
        {{"--class=star"}, -1, 'S'},
        {{"--class=other"}, -1, 'T'},
        {{"--bright=11.5", "--class=star"}, 11.5, 'S'},
    };
    // The pole is left out here; the box test covers it.
    for (const Centre* f : {&kEquator, &kZeroHours, &kOrion}) {
        // The uncut listing is the reference: each cut must yield exactly a subset of these lines,
        // in the same order and with the same text.
        RunResult all = run({"--format=csv", f->ra, f->dec, "1.2", "14"});
        ASSERT_EQ(all.status, 0) << f->what << ": " << all.err;
        const std::vector<std::string> rows = lines(all.out);
        ASSERT_GT(rows.size(), 30u) << f->what;
        for (const Cut& c : cuts) {
            std::vector<std::string> args = c.options;
            args.insert(args.end(), {"--format=csv", f->ra, f->dec, "1.2", "14"});
            RunResult cut = run(args);
            ASSERT_EQ(cut.status, 0) << f->what << ": " << cut.err;
            // rows[0] is the CSV header, which a cut listing carries too; the stars start at index
            // 1.
            std::string expected = rows[0] + "\n";
            size_t kept = 0;
            for (size_t k = 1; k < rows.size(); ++k) {
                const std::vector<std::string> v = cells(rows[k]);
                const double mag = std::stod(v[6]);
                // The bright limit is inclusive: with --bright=10 a star of 10.00 stays and one of
                // 9.99 goes. A bright of -1 fails the first test and cuts nothing.
                if (c.bright >= 0 && mag < c.bright) continue;
                if (c.cls != 0 && v[3][0] != c.cls) continue;
                expected += rows[k] + "\n";
                kept++;
            }
            // The cut has to keep some stars and drop some. Without both checks, an option that
            // was ignored or that emptied the listing could agree with a filter that did nothing.
            // The "- 1" takes the header off the row count.
            EXPECT_GT(kept, 0u) << f->what << " " << c.options[0];
            EXPECT_LT(kept, rows.size() - 1) << f->what << " " << c.options[0];
            EXPECT_EQ(cut.out, expected) << f->what << " " << c.options[0];
            // A count makes the same cut.
            std::vector<std::string> countArgs = c.options;
            countArgs.insert(countArgs.end(), {f->ra, f->dec, "1.2", "14"});
            // With neither -l nor --format the program prints the number of stars, which must
            // equal the rows kept above.
            RunResult count = run(countArgs);
            EXPECT_EQ(count.out, std::to_string(kept) + "\n")
                << f->what << " " << c.options[0] << ": " << count.err;
        }
    }
}

// The box's stars by a brute test of every row of the field's regions: the
// gnomonic offsets from the centre in long double. Rows within kEdge of a
// side are left out of both sides of the comparison.
TEST_F(SelectTest, BoxKeepsTheStarsOfTheGnomonicBoxAtTheEquatorAcrossZeroHoursAndAtDec89_5) {
    struct Case {
        const Centre* field;
        // The FOV must hold the box's corners or the run is refused. A 0.8 by 0.8 box has a
        // diagonal of about 1.13, so 1.2 is enough; 1.0 by 0.5 needs about 1.12.
        double width, height, fov;  // degrees
    } const cases[] = {
        {&kEquator, 0.6, 0.3, 1.0},
        {&kZeroHours, 0.8, 0.4, 1.0},
        {&kPole, 0.8, 0.8, 1.2},
        {&kPole, 1.0, 0.5, 1.2},
    };
    // In tangent-plane units, which are radians near the centre: 1e-9 is about 0.0002 arcseconds.
    // A star this close to a side may fall either way through rounding alone.
    constexpr long double kEdge = 1e-9L;
    constexpr double kMag = 15;
    for (const Case& c : cases) {
        const std::string what = std::string(c.field->what) + " " + std::to_string(c.width);
        const long double ra0 = c.field->raDeg * kPiL / 180, dec0 = c.field->decDeg * kPiL / 180;
        // Half sizes of the box on the tangent plane. Multiplying by pi/360 halves the width and
        // turns it into radians: 0.6 degrees gives tan(0.3 degrees), about 0.005236.
        const long double tx = std::tan(c.width * kPiL / 360), ty = std::tan(c.height * kPiL / 360);
        std::vector<std::string> expected, doubtful;
        // The box lies inside the circle of this FOV, so the circle's regions include every region
        // that can hold one of its stars.
        for (int id : fieldRegions(c.field->raDeg, c.field->decDeg, c.fov)) {
            std::vector<FitsRow> rows;
            // Makes the region's rows again instead of reading the disc. The comparison holds as
            // long as SynthParams{} has the same seed and density as the gscgen run of buildSuite,
            // which passes neither.
            ASSERT_EQ(synthRegionRows(id, SynthParams{}, rows), 0);
            // Reset for each region, since star numbers start again there. Comparing with the
            // previous row is enough because repeats of a star stand next to each other.
            int previous = -1;
            for (const FitsRow& r : rows) {
                if (r.id == previous) continue;  // a repeat row: the field reads the first
                previous = r.id;
                // Magnitudes are in hundredths: the limit of 15 is compared as 1500, and a star of
                // exactly 15.00 stays.
                if (r.magE2 > kMag * 100) continue;
                // Positions are in units of 1e-5 degree, so 9000000 is 90 degrees.
                const long double ra = r.raE5 / 1e5L * kPiL / 180, dec = r.decE5 / 1e5L * kPiL / 180;
                // Cosine of the star's angular distance from the centre, and the divisor of both
                // offsets below.
                const long double cosc =
                    std::sin(dec0) * std::sin(dec) + std::cos(dec0) * std::cos(dec) * std::cos(ra - ra0);
                // A star 90 degrees or more away has no gnomonic image. Dividing by zero would
                // fail, and by a negative cosine would mirror the star through the centre, perhaps
                // into the box.
                if (cosc <= 0) continue;
                // The RA difference enters through sine and cosine alone, so 0h needs no special
                // case: 359.8 against 0 degrees counts as -0.2.
                const long double xi = std::cos(dec) * std::sin(ra - ra0) / cosc;
                const long double eta =
                    (std::cos(dec0) * std::sin(dec) - std::sin(dec0) * std::cos(dec) * std::cos(ra - ra0)) /
                    cosc;
                char name[32];
                std::snprintf(name, sizeof name, "GSC %04d-%04d", id, r.id);
                // Distance to the nearest side, with a sign: positive inside the box, negative
                // outside. The smaller of the two axes decides, so a star well outside in one axis
                // is clearly out even if it sits on the line of the other side.
                const long double margin = std::min(tx - std::fabs(xi), ty - std::fabs(eta));
                if (std::fabs(margin) < kEdge) {
                    doubtful.push_back(name);
                } else if (margin > 0) {
                    expected.push_back(name);
                }
            }
        }
        char box[64];
        std::snprintf(box, sizeof box, "--box=%gx%g", c.width, c.height);
        RunResult got = run(
            {box, "--format=csv", c.field->ra, c.field->dec, std::to_string(c.fov), std::to_string(kMag)});
        ASSERT_EQ(got.status, 0) << what << ": " << got.err;
        std::vector<std::string> names;
        const std::vector<std::string> rows = lines(got.out);
        for (size_t k = 1; k < rows.size(); ++k) {
            const std::string name = cells(rows[k])[0];
            // Drops the doubtful stars from the program's answer as well; they are already absent
            // from the expected names.
            if (std::find(doubtful.begin(), doubtful.end(), name) == doubtful.end()) names.push_back(name);
        }
        // Sorting both lists makes the check independent of listing order. They remain vectors and
        // not sets, so a star listed twice still fails.
        std::sort(expected.begin(), expected.end());
        std::sort(names.begin(), names.end());
        EXPECT_GT(expected.size(), 20u) << what;
        EXPECT_EQ(names, expected) << what;
    }
}

TEST_F(SelectTest, RefusalsSayWhatToDo) {
    struct Case {
        std::vector<std::string> args;
        // The FOV a box refusal names is close to the box's diagonal: 1 by 1 gives about 1.4142,
        // and 0.5 by 2 gives the root of 4.25, about 2.0616. That is why FOV 2 is refused although
        // the longer side is just 2.
        std::string err;  // first line of stderr
    } const cases[] = {
        {{"--box=1", "5:35", "-5", "1", "12"},
         "--box: its corners lie outside FOV 1; give a FOV of at least 1.4142"},
        {{"--box=0.5x2", "12:00", "89.5", "2", "12"},
         "--box: its corners lie outside FOV 2; give a FOV of at least 2.0616"},
        {{"--box=0x1", "5:35", "-5", "1", "12"}, "--box: bad value \"0x1\""},
        {{"--class=galaxy", "5:35", "-5", "1", "12"}, "--class: bad value \"galaxy\""},
        {{"--bright=nine", "5:35", "-5", "1", "12"}, "--bright: bad value \"nine\""},
        {{"--frame=supergalactic", "5:35", "-5", "1", "12"}, "--frame: bad value \"supergalactic\""},
        {{"--id=4774-0001", "5:35", "-5", "1", "12"}, "--id takes no RA Dec FOV Mag: leave them out"},
        {{"--id=9538-0001"}, "--id: bad value \"9538-0001\""},
        {{"--id=4774-0001,x"}, "--id: bad value \"4774-0001,x\""},
        {{"--id=4774-0001", "--box=1"}, "--id lists stars by number: leave out --box"},
        {{"--id=4774-0001", "--fields=-"}, "--id and --fields do not go together: give one of them"},
        {{"--id=4774-0001", "--chart=c.png"}, "--chart draws the field of RA Dec FOV Mag: leave out --id"},
        {{"--fields=-", "--chart=c.svg"}, "--chart draws the field of RA Dec FOV Mag: leave out --fields"},
        {{"--mag=12", "5:35", "-5", "1", "12"},
         "--fov and --mag are the defaults of --fields lines: give FOV and Mag as arguments"},
    };
    for (const Case& c : cases) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        // Further lines may follow the first, so they are not compared. at() throws on an empty
        // stderr, which fails the test where [] would read past the end.
        EXPECT_EQ(lines(r.err).at(0), c.err) << c.args[0];
    }
    // The FOV a refusal names holds the box.
    RunResult fits = run({"--box=1", "5:35", "-5", "1.4142", "12"});
    EXPECT_EQ(fits.status, 0) << fits.err;
}

// The text line of a row as read from the disc.
std::string discLine(int region, const FitsRow& r) {
    // The cast to float matches the single precision in which the program holds a position from
    // the disc. Without it the last printed digit could differ.
    const double ra = static_cast<float>(r.raE5 / 1e5 * GSC_PI / 180);
    const double dec = static_cast<float>(r.decE5 / 1e5 * GSC_PI / 180);
    char raText[32], decText[32], line[160];
    // RA is printed in hours, hence the division by 15. The last argument is the number of steps
    // in one unit: 360000 per hour is 0.01 second of time, and 36000 per degree is 0.1 arcsecond.
    fs_sexa(raText, ra * 180 / GSC_PI / 15, 2, 360000);
    fs_sexa(decText, dec * 180 / GSC_PI, 4, 36000);
    std::snprintf(line, sizeof line, "GSC %04d-%04d,f|%c,%s,%s,%g\n", region, r.id, r.cls ? 'T' : 'S', raText,
                  decText, r.magE2 / 100.0);
    return line;
}

TEST_F(SelectTest, LookupsOfFirstLastRepeatedAndMissingStarsFromTheDiscAndTheCache) {
    constexpr int kRegion = 4774;
    std::vector<FitsRow> rows;
    ASSERT_EQ(synthRegionRows(kRegion, SynthParams{}, rows), 0);
    int repeated = 0;
    for (const FitsRow& r : rows) {
        // Looks for a star with more than one row, other than star 1, which is looked up
        // separately. If there is none, repeated stays 0 and the ASSERT below stops the test.
        if (r.multiple == 'T' && r.id > 1) {
            repeated = r.id;
            break;
        }
    }
    ASSERT_GT(repeated, 1);
    // The rows are in ascending star number, so the last row has the highest one and the number
    // after it is free.
    const int last = rows.back().id;
    const int missing = last + 1;
    char idList[96];
    std::snprintf(idList, sizeof idList, "--id=%04d.%04d,%d-%d", kRegion, last, kRegion, missing);
    // Three spellings of a star: with the GSC prefix, as bare numbers without zero padding, and
    // with a dot, the last in a comma-separated list. The option is repeated, and its stars are
    // expected in the order given.
    const std::vector<std::string> ids{"--id=GSC 4774-0001", "--id=4774-" + std::to_string(repeated), idList};
    const std::string missingLine = "GSC 4774-" + std::to_string(missing) + ": no such star\n";
    // Joins the rows in the order of the request. at() throws if a star has no entry, so an
    // incomplete map cannot pass as an empty listing.
    auto expectedOf = [&](const std::map<int, std::vector<std::string>>& byStar) {
        std::string out;
        for (int star : {1, repeated, last}) {
            for (const std::string& l : byStar.at(star)) out += l;
        }
        return out;
    };

    // From the disc: every row of the star, in file order.
    std::map<int, std::vector<std::string>> fromDisc;
    // Grouping by number keeps the repeat rows, in file order: a lookup from the disc shows them
    // all, where a field listing shows the first.
    for (const FitsRow& r : rows) fromDisc[r.id].push_back(discLine(kRegion, r));
    // Makes sure the repeated star really has several rows, so that the disc and the cache must
    // give different answers for it.
    ASSERT_GT(fromDisc.at(repeated).size(), 1u);
    std::vector<std::string> args = ids;
    RunResult disc = run(args);
    // One missing star sets the status to 1, yet the stars that were found are still listed on
    // stdout.
    EXPECT_EQ(disc.status, 1);
    EXPECT_EQ(disc.err, missingLine);
    EXPECT_EQ(disc.out, expectedOf(fromDisc));

    // From the cache alone, once a field has cached the region: the rows a
    // field listing of the cache shows for the star.
    RunResult load = run({kOrion.ra, kOrion.dec, std::to_string(kLookupFov), "20"}, false);
    ASSERT_EQ(load.status, 0) << load.err;
    args.insert(args.begin(), "-m");
    RunResult cached = run(args, false);
    EXPECT_EQ(cached.status, 1);
    EXPECT_EQ(cached.err, missingLine);
    // The cache keeps one row of a repeated star; the rows are those a field
    // listing of the cache alone shows for it (a small field about the star).
    std::map<int, std::vector<std::string>> fromCache;
    for (int star : {1, repeated, last}) {
        // The result of find_if is dereferenced unchecked, which holds because each of the three
        // numbers was taken from these rows or, for star 1, already looked up in them by
        // expectedOf.
        const FitsRow& r =
            *std::find_if(rows.begin(), rows.end(), [&](const FitsRow& x) { return x.id == star; });
        // "--" ends the options, as the declination here is negative and would otherwise look like
        // one. FOV 0.02 is a radius of 36 arcseconds, far more than the cache's rounding can move
        // the star.
        RunResult near = run({"-m", "-l", "--deg", "--", std::to_string(r.raE5 / 1e5),
                              std::to_string(r.decE5 / 1e5), "0.02", "20"},
                             false);
        ASSERT_EQ(near.status, 0) << near.err;
        char name[32];
        std::snprintf(name, sizeof name, "GSC %04d-%04d,", kRegion, star);
        for (const std::string& l : lines(near.out)) {
            // Keeps the lines that begin with this star's name; other stars may lie in the same
            // small field. The comma in the prefix ends the number. lines() splits the newline
            // off, so it is put back.
            if (l.rfind(name, 0) == 0) fromCache[star].push_back(l + "\n");
        }
        // If no line matched, [] creates an empty entry, so the failure reads as a size of 0 and
        // names the star.
        ASSERT_EQ(fromCache[star].size(), 1u) << name;
    }
    EXPECT_EQ(cached.out, expectedOf(fromCache));

    // Any format: the table's region and star columns name the star.
    RunResult csv = run({"--format=csv", "--id=4774-0001"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const std::vector<std::string> table = lines(csv.out);
    // The header plus one line for each row of star 1 on the disc.
    ASSERT_EQ(table.size(), 1 + fromDisc.at(1).size());
    EXPECT_EQ(table[0], "name,region,star,class,ra,dec,mag,dist");
    EXPECT_EQ(table[1].rfind("GSC 4774-0001,4774,1,", 0), 0u) << table[1];
}

// A field list's line that lists a field: its number and its field's words.
struct FieldLine {
    // Counted over the whole list, with comments, blank and skipped lines included, so the numbers
    // of the good lines have gaps.
    int number;
    // RA, Dec, FOV and Mag as a single run takes them, with defaults from --fov and --mag already
    // filled in.
    std::vector<std::string> field;
};

// What a field list of these lines lists, as text and as CSV: each field's
// own run's listing (text after its "# field N" line, CSV rows with the
// line's number in the field column).
void expectedListings(const std::vector<FieldLine>& good, const std::function<RunResult(std::vector<std::string>)>& run,
                      std::string* text, std::string* csv) {
    *text = "";
    *csv = "name,region,star,class,ra,dec,mag,dist,field\n";
    // The results go out through pointers because ASSERT needs a function returning void. A failed
    // ASSERT leaves both strings incomplete, and the caller's comparisons then fail as well.
    for (const FieldLine& l : good) {
        std::vector<std::string> args = {"-l"};
        args.insert(args.end(), l.field.begin(), l.field.end());
        RunResult one = run(args);
        ASSERT_EQ(one.status, 0) << one.err;
        ASSERT_NE(one.out, "") << l.number;
        char sep[160];
        double ra = 0, dec = 0;
        // The separator line shows the centre in full sexagesimal form, whatever was typed, so the
        // words are parsed and printed again: "5:35" becomes "5:35:00.00".
        scansex(l.field[0].c_str(), &ra);
        scansex(l.field[1].c_str(), &dec);
        char raText[32], decText[32];
        fs_sexa(raText, ra, 2, 360000);
        fs_sexa(decText, dec, 4, 36000);
        // Strips the padding of fs_sexa: RA is 2 wide and has at most one leading blank, Dec is 4
        // wide and can have several, as in "  -5:00:00.0". FOV and Mag appear as typed: "# field
        // 3: 5:35:00.00 -5:00:00.0 0.5 12".
        std::snprintf(sep, sizeof sep, "# field %d: %s %s %s %s\n", l.number, raText + (raText[0] == ' '),
                      decText + std::strspn(decText, " "), l.field[2].c_str(), l.field[3].c_str());
        *text += sep + one.out;
        args[0] = "--format=csv";
        RunResult oneCsv = run(args);
        ASSERT_EQ(oneCsv.status, 0) << oneCsv.err;
        const std::vector<std::string> rows = lines(oneCsv.out);
        // Starts at 1 to drop each run's own header, as the joined table has a single one, with
        // the extra field column.
        for (size_t k = 1; k < rows.size(); ++k) *csv += rows[k] + "," + std::to_string(l.number) + "\n";
    }
}

TEST_F(SelectTest, FieldListWithCommentsBlanksAndABadLineListsEachFieldAsItsOwnRun) {
    TempDir scratch;
    const std::string list = scratch / "fields.txt";
    // The line positions matter to the test: the messages and the field column use them, so
    // inserting a line means renumbering good and badLine.
    writeFile(list,
              "# centres for tonight\n"
              "\n"
              "5:35 -5 0.5 12\n"
              "6:00 0:30 0.4   # FOV only: Mag from --mag\n"
              "5:35 -95 0.5 12\n"
              "   \n"
              "0:00 10\n"
              "5h35m -5d0m 0.5 12   # the unit-mark forms: line 3's field\n"
              "83.82 -5.39 0.5 12\n"
              "5h 35m -5d 0m 0.5 12   # blanks between the parts: line 3's field\n"
              "6h0m 0d30m 0.4 13   # a northern Dec after an RA without seconds\n");
    const std::vector<FieldLine> good = {
        {3, {"5:35", "-5", "0.5", "12"}},  {4, {"6:00", "0:30", "0.4", "13"}},
        {7, {"0:00", "10", "0.3", "13"}},  {8, {"5:35", "-5", "0.5", "12"}},
        {10, {"5:35", "-5", "0.5", "12"}}, {11, {"6:00", "0:30", "0.4", "13"}},
    };
    // Declination stops at -90, and RA is in hours, so 83.82 is out of range although it would be
    // a valid number of degrees.
    const std::string badLine =
        list + ":5: bad Dec \"-95\", line skipped\n" + list + ":9: bad RA \"83.82\", line skipped\n";

    // Two bad lines make the status 1, but the good fields are listed all the same. This run joins
    // option and value with "="; the CSV run below gives them as two words.
    RunResult text = run({"--fields=" + list, "--fov=0.3", "--mag=13"});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.err, badLine);
    RunResult csv = run({"--fields", list, "--fov=0.3", "--mag=13", "--format=csv"});
    EXPECT_EQ(csv.status, 1);
    EXPECT_EQ(csv.err, badLine);

    std::string expectedText, expectedCsv;
    // The lambda supplies run's default arguments, which a std::function cannot carry.
    expectedListings(good, [](std::vector<std::string> args) { return run(args); }, &expectedText, &expectedCsv);
    EXPECT_EQ(text.out, expectedText);
    EXPECT_EQ(csv.out, expectedCsv);
}

// A line is what lies between two newlines, whatever bytes it holds: a NUL
// or another control byte skips its line alone, named by its own number,
// and every later line keeps its number; a CR before the newline ends the
// line as the newline does, one inside it parts words as a blank does.
TEST_F(SelectTest, FieldListLinesAreReadByteExactAndNumberedByTheirNewlines) {
    TempDir scratch;
    const std::string list = scratch / "fields.txt";
    const std::string orion = "5:35 -5 0.5 12", east = "6:00 0:30 0.4 13";
    const std::string pad1022 = east + std::string(1022 - east.size(), ' ');
    writeFile(list, orion + "\r\n" +                           // 1: a CRLF line end
                        std::string("5:35 -5\0 0.5 12\n", 16) +  // 2: a NUL
                        east + "\n" +                            // 3: the line after it
                        "5:35 -5 0.5\r12\n" +                    // 4: a CR inside the line
                        "\x1b[2J" + orion + "\n" +               // 5: a lone ESC
                        pad1022 + "\n" +                         // 6: 1022 bytes
                        pad1022 + " \n" +                        // 7: 1023 bytes
                        pad1022 + "\r\n" +                       // 8: 1022 bytes and a CRLF
                        "0:00 10 0.3 13\r\n" +                   // 9
                        "\x7f\n" +                               // 10: a DEL
                        orion);                                  // 11: no newline at the end
    const std::vector<FieldLine> good = {
        {1, {"5:35", "-5", "0.5", "12"}},  {3, {"6:00", "0:30", "0.4", "13"}}, {4, {"5:35", "-5", "0.5", "12"}},
        {6, {"6:00", "0:30", "0.4", "13"}}, {8, {"6:00", "0:30", "0.4", "13"}}, {9, {"0:00", "10", "0.3", "13"}},
        {11, {"5:35", "-5", "0.5", "12"}},
    };
    const std::string err = list + ":2: holds a NUL byte, line skipped\n" + list +
                            ":5: holds a control byte \\x1b, line skipped\n" + list +
                            ":7: line longer than 1022 bytes, skipped\n" + list +
                            ":10: holds a control byte \\x7f, line skipped\n";
    std::string expectedText, expectedCsv;
    expectedListings(good, [](std::vector<std::string> args) { return run(args); }, &expectedText, &expectedCsv);
    for (const bool viaStdin : {false, true}) {
        SCOPED_TRACE(viaStdin ? "standard input" : "a file");
        std::string want = err;
        if (viaStdin) {
            // Messages name standard input "stdin" in place of the path. The loop ends because the
            // replacement does not contain the path.
            for (size_t at; (at = want.find(list)) != std::string::npos;) want.replace(at, list.size(), "stdin");
        }
        const std::string input = viaStdin ? readFile(list) : "";
        const std::string from = viaStdin ? "-" : list;
        RunResult text = run({"--fields=" + from}, true, input);
        EXPECT_EQ(text.status, 1);
        EXPECT_EQ(text.err, want);
        // Compared inside EXPECT_TRUE, so that a failure prints the first 300 bytes and not two
        // whole listings.
        EXPECT_TRUE(text.out == expectedText) << text.out.substr(0, 300);
        RunResult csv = run({"--fields=" + from, "--format=csv"}, true, input);
        EXPECT_EQ(csv.status, 1);
        EXPECT_EQ(csv.err, want);
        EXPECT_TRUE(csv.out == expectedCsv) << csv.out.substr(0, 300);
    }
}

TEST_F(SelectTest, TenThousandFieldLinesThroughStandardInput) {
    constexpr int kLines = 10000;
    RunResult one = run({"--format=csv", "5:35", "-5", "0.3", "14"});
    ASSERT_EQ(one.status, 0) << one.err;
    const std::vector<std::string> rows = lines(one.out);
    ASSERT_GT(rows.size(), 1u);
    std::string input, expected = rows[0] + ",field\n";
    for (int n = 1; n <= kLines; ++n) {
        input += "5:35 -5 0.3 14\n";
        // Every input line is the same field, so one run's rows repeated with numbers 1 to 10000
        // are the full expected table.
        for (size_t k = 1; k < rows.size(); ++k) expected += rows[k] + "," + std::to_string(n) + "\n";
    }
    RunResult all = run({"--fields=-", "--format=csv"}, true, input);
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.err, "");
    EXPECT_TRUE(all.out == expected) << "the listing of " << kLines << " fields differs from " << kLines
                                     << " runs of one";
}

// Centres in other frames converted as astropy converts them, to 0.1".
TEST_F(SelectTest, FramesAgreeWithAstropy) {
    const char* python = "/usr/bin/python3";
    RunResult probe = runProgram(python, {"python3", "-c", "import astropy.coordinates"});
    ASSERT_EQ(probe.status, 0) << "Debian's python3 with astropy is missing: install it with "
                                  "tools/install-deps.sh (apt-get install python3-astropy)";
    struct Case {
        const char* what;
        const char* frame;
        std::string lon, lat;  // as typed
        // What astropy is given. Longitudes typed for fk4 and icrs are hours, so 12:49 is 192.25
        // degrees; those for galactic and ecliptic are degrees already, so 200 stays 200.
        double lonDeg, latDeg;
    } const cases[] = {
        {"galactic centre", "galactic", "0", "0", 0, 0},
        {"north galactic pole", "galactic", "0", "90", 0, 90},
        {"B1950 position", "fk4", "12:49", "27:24", 192.25, 27.4},
        {"B1950 south", "fk4", "5:32:49", "-5:24:10", 83.2041666667, -5.4027777778},
        {"ecliptic", "ecliptic", "200", "-30", 200, -30},
        {"ICRS in Orion", "icrs", "5:32:49", "-5:24:10", 83.2041666667, -5.4027777778},
        {"ICRS in the north", "icrs", "0", "60", 0, 60},
    };
    // The script prints one line of RA and Dec in J2000 degrees per case, in the order of cases;
    // the rest of the test pairs the two by index.
    std::string script =
        "from astropy.coordinates import SkyCoord, FK5, FK4, BarycentricMeanEcliptic\n"
        "import astropy.units as u\n"
        "for frame, lon, lat in [\n";
    for (const Case& c : cases) {
        char line[128];
        std::snprintf(line, sizeof line, "    ('%s', %.10f, %.10f),\n", c.frame, c.lonDeg, c.latDeg);
        script += line;
    }
    script +=
        "]:\n"
        "    lon, lat = lon * u.deg, lat * u.deg\n"
        "    if frame == 'galactic': c = SkyCoord(l=lon, b=lat, frame='galactic')\n"
        "    elif frame == 'icrs': c = SkyCoord(ra=lon, dec=lat, frame='icrs')\n"
        "    elif frame == 'fk4': c = SkyCoord(ra=lon, dec=lat, frame=FK4(equinox='B1950', "
        "obstime='B1950'))\n"
        "    else: c = SkyCoord(lon, lat, frame=BarycentricMeanEcliptic(equinox='J2000'))\n"
        "    t = c.transform_to(FK5(equinox='J2000'))\n"
        "    print('%.9f %.9f' % (t.ra.deg, t.dec.deg))\n";
    RunResult py = runProgram(python, {"python3", "-c", script});
    ASSERT_EQ(py.status, 0) << py.err;
    const std::vector<std::string> want = lines(py.out);
    // want is indexed by case further down, so a missing line has to stop the test here.
    ASSERT_EQ(want.size(), std::size(cases));

    // A disc holding each converted centre's region.
    TempDir scratch;
    // Few stars are needed: the test reads the tables' metadata, and the disc just has to hold the
    // region each centre falls in.
    std::vector<std::string> gen{"gscgen", "--quiet", "--density", "0.01"};
    std::vector<std::pair<double, double>> centres;
    for (const std::string& w : want) {
        double ra = 0, dec = 0;
        ASSERT_EQ(std::sscanf(w.c_str(), "%lf %lf", &ra, &dec), 2);
        centres.emplace_back(ra, dec);
        // gscgen takes RA in hours, hence the division by 15. The six decimals of to_string are
        // precise enough for a field 0.1 degree wide.
        gen.insert(gen.end(), {"--field", std::to_string(ra / 15), std::to_string(dec), "0.1"});
    }
    gen.push_back(scratch / "disc");
    RunResult made = runProgram(gscgenPath(), gen);
    ASSERT_EQ(made.status, 0) << made.err;

    // Each centre's tables, read back by astropy: the ECSV meta and the
    // VOTable PARAMs, "given_frame given_lon given_lat field_ra field_dec".
    std::string reader =
        "import sys\n"
        "from astropy.table import Table\n"
        "from astropy.io.votable import parse\n"
        "for name in sys.argv[1:]:\n"
        "    if name.endswith('.ecsv'): m = Table.read(name, format='ascii.ecsv').meta\n"
        "    else: m = {p.name: p.value for p in parse(name).get_first_table().params}\n"
        "    print(m['given_frame'], *('%.10f' % float(m[k]) for k in ('given_lon', 'given_lat', 'field_ra', "
        "'field_dec')))\n";
    // With -c, Python puts "-c" in sys.argv[0], so the file names appended below start at
    // sys.argv[1].
    std::vector<std::string> readArgs{"python3", "-c", reader};
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        for (const char* format : {"ecsv", "votable"}) {
            // The extension matters: the reader script picks its parser by ".ecsv" and treats any
            // other name as a VOTable.
            const std::string out = scratch / (std::to_string(k) + (format[0] == 'e' ? ".ecsv" : ".xml"));
            RunOptions options;
            options.stdoutPath = out;
            // Calls runStarhaul directly because run() would name the suite's disc. "--" is needed
            // for latitudes such as -30.
            RunResult r = runStarhaul({"-a", "-r", scratch / "disc", std::string("--frame=") + c.frame,
                                       std::string("--format=") + format, "--", c.lon, c.lat, "0", "12"},
                                      options);
            ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
            // Case k's files land at positions 2k and 2k+1, ECSV first, which is why the loop over
            // the results uses k / 2.
            readArgs.push_back(out);
        }
    }
    RunResult read = runProgram(python, readArgs);
    ASSERT_EQ(read.status, 0) << read.err;
    const std::vector<std::string> got = lines(read.out);
    ASSERT_EQ(got.size(), 2 * std::size(cases)) << read.out;
    for (size_t k = 0; k < got.size(); ++k) {
        const Case& c = cases[k / 2];
        char frame[16];
        double lon = 0, lat = 0, ra = 0, dec = 0;
        // %15s leaves room for the terminating NUL in frame[16]; change the two together.
        ASSERT_EQ(std::sscanf(got[k].c_str(), "%15s %lf %lf %lf %lf", frame, &lon, &lat, &ra, &dec), 5)
            << got[k];
        EXPECT_STREQ(frame, c.frame);
        EXPECT_NEAR(lon, c.lonDeg, 1e-6) << c.what;
        EXPECT_NEAR(lat, c.latDeg, 1e-6) << c.what;
        const double ra1 = centres[k / 2].first * GSC_PI / 180, dec1 = centres[k / 2].second * GSC_PI / 180;
        const double ra2 = ra * GSC_PI / 180, dec2 = dec * GSC_PI / 180;
        // The haversine form stays accurate for separations far below an arcsecond, where an
        // arccosine would lose its digits. RA values on either side of 0h also work, since the
        // squared sine of half of 360 degrees is zero.
        const double s = std::sin((dec2 - dec1) / 2), t = std::sin((ra2 - ra1) / 2);
        const double arcsec =
            2 * std::asin(std::sqrt(s * s + std::cos(dec1) * std::cos(dec2) * t * t)) * 180 / GSC_PI * 3600;
        // ICRS and FK5 J2000 differ by some 0.03": the frame tie is held closer.
        EXPECT_LT(arcsec, std::strcmp(c.frame, "icrs") == 0 ? 0.005 : 0.1)
            << c.what << ": astropy " << want[k / 2] << ", starhaul " << got[k];
    }
}

}  // namespace
