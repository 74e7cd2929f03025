// Tests of the synthetic disc generator: the files are FITS that CFITSIO reads
// back value for value, the content stays inside each region's box and fits
// the cache record, output is deterministic per region, and the command line
// chooses the regions it promises.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#ifdef HAVE_CFITSIO
#include <fitsio.h>
#endif

#include "gsc/cache.h"
#include "gsc/disc.h"
#include "gsc/index.h"
#include "synth.h"
#include "testutil.h"

using namespace gsc;

namespace {

// Runs the generator with its name put in as argv[0]; callers pass only the real arguments and
// judge status, out and err themselves.
RunResult gscgen(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"gscgen"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(gscgenPath(), argv);
}

// Regions of the README field 5:35:17 -5:23:28 1.5.
const std::set<int> kOrionRegions = {4761, 4765, 4774, 4775, 4778, 4779};

// Regions across the sky: both sides of the equator, both poles, the probes,
// Orion and the last region number.
const std::vector<int> kSampleRegions = {1, 4615, 4627, 4662, 4663, 4774, 9490, 9502, 9537};

// Every region file below disc/gsc, as "<band>/<name>".
std::set<std::string> discFiles(const std::string& disc) {
    // A set makes comparisons independent of the order in which directories are listed, and a file
    // too many shows up as plainly as one missing.
    std::set<std::string> files;
    for (const std::string& band : listDir(disc + "/gsc"))
        for (const std::string& name : listDir(disc + "/gsc/" + band)) files.insert(band + "/" + name);
    return files;
}

// Gives the plain name from the region index, without the suffix that --iso adds; the null
// pointers skip the box size, which is not needed here.
std::string bandAndName(int id) {
    Region r{};
    gscRegionById(id, &r, nullptr, nullptr);
    return std::string(r.dir) + "/" + r.file;
}

// The disc reader's entries of region id on the disc at disc.
std::vector<Entry> readWithOurReader(const std::string& disc, int id) {
    char msg[GSC_MSGLEN];
    CatalogState saved;
    // Points the catalog at this disc with no cache directory, so the entries can come only from
    // the generated file. Messages go to msg, which the failure below prints.
    saved.set(disc.c_str(), nullptr, msg);
    Region region{};
    gscRegionById(id, &region, nullptr, nullptr);
    std::vector<Entry> entries;
    // A region that cannot be opened is recorded as a failure and yields an empty list; callers
    // compare the list's size with the generated rows before they index it.
    if (gscOpenRegion(testFetch(), &region) != 0) {
        ADD_FAILURE() << "region " << id << ": " << msg;
        return entries;
    }
    Entry e;
    while (gscGetNextEntry(testFetch(), &region, &e) == 0) entries.push_back(e);
    // The loop above stops at any nonzero result, be it the end or an error. The region's nstars
    // has reached 0 only when every announced entry was delivered, so this tells the two apart.
    EXPECT_EQ(region.nstars, 0) << "region " << id << " ended short";
    gscCloseRegion(testFetch(), &region);
    return entries;
}

// The entry the reader must deliver for a generated row.
void expectEntryIs(const Entry& e, const FitsRow& row, const std::string& where) {
    EXPECT_EQ(e.id, row.id) << where;
    EXPECT_EQ(e.cls, row.cls) << where;
    // Rows hold scaled integers: raE5 and decE5 count 0.00001 degree and magE2 counts 0.01
    // magnitude. So 8382083 is 83.82083 degrees, turned into radians here, and a magE2 of 1234 is
    // 12.34.
    EXPECT_DOUBLE_EQ(e.ra, row.raE5 / 1e5 * GSC_PI / 180) << where;
    EXPECT_DOUBLE_EQ(e.dec, row.decE5 / 1e5 * GSC_PI / 180) << where;
    EXPECT_DOUBLE_EQ(e.mag, row.magE2 / 100.0) << where;
}

#ifdef HAVE_CFITSIO

// Builds the value of --regions: the numbers 1 and 4615 become "1,4615", with no comma in front
// because the string is still empty at the first one.
std::string joinIds(const std::vector<int>& ids) {
    std::string s;
    for (int id : ids) s += (s.empty() ? "" : ",") + std::to_string(id);
    return s;
}

// Reads column name of the open table as numbers (TDOUBLE) for nrows rows.
std::vector<double> readNumbers(fitsfile* fp, const char* name, long nrows, int* status) {
    int col = 0;
    // The cast is there because CFITSIO takes the name as a plain char pointer. An unknown name
    // sets status, which turns the read below into a no-op and leaves zeros; the caller must check
    // status before using the values.
    fits_get_colnum(fp, CASESEN, const_cast<char*>(name), &col, status);
    std::vector<double> values(nrows);
    int anynul = 0;
    double nul = 0;
    fits_read_col(fp, TDOUBLE, col, 1, 1, nrows, &nul, values.data(), &anynul, status);
    return values;
}

// Reads a text column the way readNumbers reads a numeric one, and leaves errors in status
// likewise. Each value must fit 16 bytes with its terminator; the returned strings are copies, so
// they outlive the buffers.
std::vector<std::string> readTexts(fitsfile* fp, const char* name, long nrows, int* status) {
    int col = 0;
    fits_get_colnum(fp, CASESEN, const_cast<char*>(name), &col, status);
    std::vector<std::vector<char>> store(nrows, std::vector<char>(16, '\0'));
    std::vector<char*> ptrs(nrows);
    for (long i = 0; i < nrows; ++i) ptrs[i] = store[i].data();
    int anynul = 0;
    char nul[] = "";
    fits_read_col(fp, TSTRING, col, 1, 1, nrows, nul, ptrs.data(), &anynul, status);
    return std::vector<std::string>(ptrs.begin(), ptrs.end());
}

// The expected rows come from calling the generator's own row function in this process, and the
// files from running the program. Each file is then read twice, by CFITSIO and by the disc reader,
// and both must agree with those rows.
TEST(FitsProof, CfitsioAndOurReaderReadBackEveryColumnOfEveryRow) {
    TempDir disc;
    SynthParams params;
    // Seed and density must equal the ones on the command line below, or the rows computed here
    // would not be the ones in the files.
    params.seed = 11;
    params.density = 0.2;
    RunResult run =
        gscgen({"--seed", "11", "--density", "0.2", "--regions", joinIds(kSampleRegions), disc.path()});
    ASSERT_EQ(run.status, 0) << run.err;

    for (int id : kSampleRegions) {
        std::vector<FitsRow> rows;
        ASSERT_EQ(synthRegionRows(id, params, rows), 0);
        const long n = static_cast<long>(rows.size());
        const std::string path = synthRegionPath(disc.path(), id, params);
        const std::string where = "region " + std::to_string(id);
        EXPECT_EQ(readFile(path).size() % FITS_BLOCK, 0u) << where;

        int status = 0;
        fitsfile* fp = nullptr;
        ASSERT_EQ(fits_open_file(&fp, path.c_str(), READONLY, &status), 0) << where;
        int hdus = 0;
        int hduType = 0;
        fits_get_num_hdus(fp, &hdus, &status);
        // HDUs count from 1: the first is the primary one and the second is the star table, which
        // stays current for the reads below.
        fits_movabs_hdu(fp, 2, &hduType, &status);
        long nrows = 0;
        int ncols = 0;
        fits_get_num_rows(fp, &nrows, &status);
        fits_get_num_cols(fp, &ncols, &status);
        EXPECT_EQ(hdus, 2) << where;
        EXPECT_EQ(hduType, ASCII_TBL) << where;
        EXPECT_EQ(nrows, n) << where;
        EXPECT_EQ(ncols, 10) << where;

        const auto ids = readNumbers(fp, "GSC_ID", n, &status);
        const auto ras = readNumbers(fp, "RA_DEG", n, &status);
        const auto decs = readNumbers(fp, "DEC_DEG", n, &status);
        const auto posErrs = readNumbers(fp, "POS_ERR", n, &status);
        const auto mags = readNumbers(fp, "MAG", n, &status);
        const auto magErrs = readNumbers(fp, "MAG_ERR", n, &status);
        const auto bands = readNumbers(fp, "MAG_BAND", n, &status);
        const auto classes = readNumbers(fp, "CLASS", n, &status);
        const auto plates = readTexts(fp, "PLATE_ID", n, &status);
        const auto multiples = readTexts(fp, "MULTIPLE", n, &status);
        char err[FLEN_STATUS] = "";
        // The error text is fetched before the file is closed, while status still holds the first
        // failure of the calls above. The assertion comes after the close, so that a failed read
        // does not leave the file open.
        fits_get_errstatus(status, err);
        fits_close_file(fp, &status);
        ASSERT_EQ(status, 0) << where << ": " << err;

        for (long i = 0; i < n; ++i) {
            const FitsRow& r = rows[i];
            const std::string at = where + " row " + std::to_string(i + 1);
            EXPECT_EQ(ids[i], r.id) << at;
            // A decimal such as 83.82083 need not be exact as a double, so the value is scaled and
            // rounded back to the stored integer: 8382083 here. Truncating could land one below.
            EXPECT_EQ(std::lround(ras[i] * 1e5), r.raE5) << at;
            EXPECT_EQ(std::lround(decs[i] * 1e5), r.decE5) << at;
            EXPECT_EQ(std::lround(posErrs[i] * 10), r.posErrE1) << at;
            EXPECT_EQ(std::lround(mags[i] * 100), r.magE2) << at;
            EXPECT_EQ(std::lround(magErrs[i] * 100), r.magErrE2) << at;
            EXPECT_EQ(bands[i], r.band) << at;
            EXPECT_EQ(classes[i], r.cls) << at;
            // The length is given because the plate is taken as exactly four characters, without
            // relying on a terminator after them.
            EXPECT_EQ(plates[i], std::string(r.plate, 4)) << at;
            EXPECT_EQ(multiples[i], std::string(1, r.multiple)) << at;
        }

        const std::vector<Entry> entries = readWithOurReader(disc.path(), id);
        ASSERT_EQ(static_cast<long>(entries.size()), n) << where;
        for (long i = 0; i < n; ++i)
            expectEntryIs(entries[i], rows[i], where + " row " + std::to_string(i + 1));
    }
}

#else

// Stands in for the test above under the same name, so a build without CFITSIO reports a failure
// and not a shorter list of passing tests.
TEST(FitsProof, CfitsioAndOurReaderReadBackEveryColumnOfEveryRow) {
    FAIL() << "CFITSIO was not found when the build was configured, so the generated files "
              "cannot be proved to be FITS. Install it (apt-get install libcfitsio-dev) and "
              "configure the build again.";
}

#endif

// Checks every row of region id: numbering, repeats, box, cache fit, ranges.
void expectRegionRowsSound(int id, const std::vector<FitsRow>& rows) {
    // An ASSERT in here leaves only this function, not the test that called it, so a caller that
    // loops over regions has to look at HasFailure after each call.
    Region region{};
    double width = 0;
    double height = 0;
    ASSERT_EQ(gscRegionById(id, &region, &width, &height), 0);
    // This field is filled in before the region is copied into source, so the cache writer starts
    // from a description that has it.
    region.cdec0 = std::cos(region.dec0);
    const std::string where = "region " + std::to_string(id);
    ASSERT_FALSE(rows.empty()) << where;
    ASSERT_LE(rows.size(), static_cast<size_t>(SYNTH_MAX_ROWS)) << where;

    // Every row must fit the region's cache record.
    TempDir cache;
    CatalogState saved;
    char msg[GSC_MSGLEN];
    saved.set(nullptr, cache.path().c_str(), msg);
    Region source = region;
    // The writer is told the number of rows up front, and repeated rows of a star count
    // separately, because each becomes an entry of its own.
    source.nstars = static_cast<int>(rows.size());
    CacheWriter writer;
    ASSERT_EQ(cacheCreateRegion(testFetch(), &source, &writer), 0) << msg;
    // The record is never completed, only tried out, so it is abandoned on every way out, the
    // early returns of ASSERT included. Being declared after cache and saved, this guard is
    // destroyed before them, while the scratch directory still exists.
    struct Abandon {
        CacheWriter* w;
        ~Abandon() { cacheAbandonRegion(w); }
    } abandon{&writer};

    // Star numbers must run 1, 2, 3 without gaps, and rows of one star must be adjacent. Ids 1, 2,
    // 2, 3 pass with run going 1, 1, 2, 1; ids 1, 2, 1 fail at the third row, where 3 is expected.
    int expectedId = 1;
    int run = 0;  // rows so far of the current star
    for (size_t i = 0; i < rows.size(); ++i) {
        const FitsRow& r = rows[i];
        const std::string at = where + " row " + std::to_string(i + 1);
        const bool repeat = i > 0 && r.id == rows[i - 1].id;
        if (repeat) {
            ++run;
            EXPECT_EQ(r.multiple, 'T') << at;
            // The first row of a star counts as 1, so a star has at most three rows: itself and
            // two repeats.
            EXPECT_LE(run, 3) << at;
        } else {
            ASSERT_EQ(r.id, expectedId) << at;
            ++expectedId;
            run = 1;
            // A star marked multiple has a second row (unless the region's count cut it).
            if (r.multiple == 'T' && i + 1 < rows.size()) {
                EXPECT_EQ(rows[i + 1].id, r.id) << at;
            }
        }
        EXPECT_LE(r.id, SYNTH_MAX_STAR) << at;

        // Position as the disc reader converts it.
        const double ra = r.raE5 / 1e5 * GSC_PI / 180;
        const double dec = r.decE5 / 1e5 * GSC_PI / 180;
        // The region's box is given as distance from the equator, so a southern Dec is turned
        // positive first: -5 degrees is compared as 5.
        const double absDec = region.south ? -dec : dec;
        // Dec 0 itself counts as north. A row of a southern region must therefore lie at least one
        // step, 0.00001 degree, below the equator.
        EXPECT_EQ(r.decE5 < 0, region.south == 1) << at;
        EXPECT_GE(ra, region.ra0) << at;
        // The lower edges belong to the box and the upper ones do not, so a star on a shared edge
        // has one home.
        EXPECT_LT(ra, region.ra0 + width) << at;
        EXPECT_GE(absDec, region.dec0) << at;
        EXPECT_LT(absDec, region.dec0 + height) << at;
        Region picked{};
        gscPickRegion(ra, dec, &picked);
        // The catalog's own lookup must name this region for the position too, which catches a
        // disagreement between the box and the lookup at the edges.
        EXPECT_EQ(picked.id, id) << at;

        EXPECT_GE(r.magE2, 300) << at;
        EXPECT_LE(r.magE2, 1600) << at;
        EXPECT_TRUE(r.cls == 0 || r.cls == 3) << at;
        // The entry is built from the same conversions the disc reader makes, and a result of 1
        // from the writer is what counts as accepted.
        const Entry e{r.id, r.cls, ra, dec, r.magE2 / 100.0};
        EXPECT_EQ(cacheAddEntry(&writer, &e), 1) << at;
        if (::testing::Test::HasFailure()) return;  // one bad row tells enough
    }
}

// Two passes cover the extremes: each region thinly filled, which tries every box shape, and then
// the fullest region at the largest density, which tries the limits on row count and star numbers.
TEST(SynthContent, EveryRegionsStarsLieInsideItsBoxAndFitTheCacheRecord) {
    SynthParams sparse;
    sparse.seed = 3;
    sparse.density = 0.02;
    std::vector<FitsRow> rows;
    for (int id = 1; id <= GSC_NREGIONS; ++id) {
        ASSERT_EQ(synthRegionRows(id, sparse, rows), 0);
        expectRegionRowsSound(id, rows);
        if (HasFailure()) return;
    }

    // The densest region at the largest density stays within the record's limits.
    int densest = 1;
    for (int id = 2; id <= GSC_NREGIONS; ++id)
        if (synthRowCount(id, 1) > synthRowCount(densest, 1)) densest = id;
    SynthParams dense;
    dense.density = SYNTH_MAX_DENSITY;
    ASSERT_EQ(synthRegionRows(densest, dense, rows), 0);
    // The last row carries the highest star number because numbers rise along the rows, so this
    // proves the limit was really reached and not merely respected.
    EXPECT_EQ(rows.back().id, SYNTH_MAX_STAR);  // the star numbers ran out first
    expectRegionRowsSound(densest, rows);

    // Region numbers just outside the range at either end are refused. The vector still held the
    // dense region's rows before these calls, so its being empty afterwards shows that a refusal
    // clears old results.
    EXPECT_EQ(synthRegionRows(0, sparse, rows), -1);
    EXPECT_EQ(synthRegionRows(GSC_NREGIONS + 1, sparse, rows), -1);
    EXPECT_TRUE(rows.empty());
}

// Checks proportions and not exact rows: the mean and the northern total first, then crowding
// towards the galactic plane, and last the share of stars and repeats and the spread in
// brightness.
TEST(SynthContent, CountsAndMixResembleTheCatalog) {
    double all = 0;
    for (int id = 1; id <= GSC_NREGIONS; ++id) all += synthRowCount(id, 1);
    EXPECT_NEAR(all / GSC_NREGIONS, SYNTH_MEAN_ROWS, 0.01 * SYNTH_MEAN_ROWS);
    double north = 0;
    for (int id : synthDiscRegions(SynthDisc::North)) north += synthRowCount(id, 1);
    EXPECT_GT(north, 11e6);
    EXPECT_LT(north, 13e6);
    // Half the density must give half the rows; the tolerance of 1 allows for rounding to whole
    // rows.
    EXPECT_NEAR(synthRowCount(4774, 0.5), synthRowCount(4774, 1) / 2.0, 1);

    // Rows per steradian at the galactic plane (anticentre, Auriga) against the
    // north galactic pole (Coma).
    auto density = [](double raDeg, double decDeg) {
        // Regions differ in size, so counts are divided by solid angle: RA width times the
        // difference of the sines of the Dec edges. A box 7.5 degrees wide from Dec 0 to 7.5 is
        // 0.1309 * 0.1305, about 0.0171 steradian.
        Region r{};
        double w = 0;
        double h = 0;
        gscPickRegion(raDeg * kDeg, decDeg * kDeg, &r);
        gscRegionById(r.id, &r, &w, &h);
        return synthRowCount(r.id, 1) / (w * (std::sin(r.dec0 + h) - std::sin(r.dec0)));
    };
    EXPECT_GT(density(86.4, 28.9), 3 * density(192.9, 27.1));

    // The mix over a spread of regions.
    SynthParams params;
    std::vector<FitsRow> rows;
    long total = 0;
    long repeats = 0;
    long stars = 0;
    std::map<int, long> perMagnitude;  // rows by whole magnitude
    // Steps of 97 visit 99 regions, from 1 to 9507, which spreads the sample over both hemispheres
    // without generating the whole sky.
    for (int id = 1; id <= GSC_NREGIONS; id += 97) {
        ASSERT_EQ(synthRegionRows(id, params, rows), 0);
        for (size_t i = 0; i < rows.size(); ++i) {
            ++total;
            if (i > 0 && rows[i].id == rows[i - 1].id) ++repeats;
            if (rows[i].cls == 0) ++stars;
            // Integer division gives the whole magnitude, so 1234 counts under 12. The faintest
            // value allowed, 1600, would open a bin 16 of its own and is folded into 15.
            ++perMagnitude[std::min(rows[i].magE2 / 100, 15)];
        }
    }
    EXPECT_GT(stars, total * 7 / 10);
    EXPECT_GT(repeats, total * 7 / 100);
    EXPECT_LT(repeats, total * 13 / 100);
    // The map is ordered, so its first key is the brightest magnitude found. This has to be read
    // before the loop below, whose indexing would create a missing bin 3.
    EXPECT_EQ(perMagnitude.begin()->first, 3);
    for (int m = 3; m < 15; ++m) EXPECT_LT(perMagnitude[m], perMagnitude[m + 1]) << "magnitude " << m;
}

// Two runs differ only in option order and must match byte for byte, while another seed must
// change each file. The sparse and whole discs then show that a region's content does not depend
// on which other regions are written with it.
TEST(Gscgen, OutputDependsOnlyOnSeedRegionAndDensity) {
    TempDir a;
    TempDir b;
    TempDir other;
    TempDir whole;
    const std::vector<std::string> ids = {"--regions", "4774,1,9537"};
    ASSERT_EQ(gscgen({"--seed", "5", ids[0], ids[1], a.path()}).status, 0);
    ASSERT_EQ(gscgen({ids[0], ids[1], "--seed", "5", b.path()}).status, 0);
    ASSERT_EQ(gscgen({"--seed", "6", ids[0], ids[1], other.path()}).status, 0);
    RunResult run = gscgen({"--seed", "5", "--north", "--density", "0.01", "--quiet", whole.path()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    TempDir sparse;
    ASSERT_EQ(gscgen({"--seed", "5", "--density", "0.01", ids[0], ids[1], sparse.path()}).status, 0);

    for (int id : {4774, 1, 9537}) {
        const std::string rel = "/gsc/" + bandAndName(id);
        const std::string bytes = readFile(a.path() + rel);
        EXPECT_EQ(bytes, readFile(b.path() + rel)) << id;
        EXPECT_NE(bytes, readFile(other.path() + rel)) << id;
        // Region 9537 is not on the northern disc, so there is no file to compare; its absence is
        // asserted after the loop.
        if (id != 9537) {
            EXPECT_EQ(readFile(sparse.path() + rel), readFile(whole.path() + rel)) << id;
        }
    }
    EXPECT_FALSE(fileExists(whole.path() + "/gsc/" + bandAndName(9537)));
    EXPECT_EQ(discFiles(whole.path()).size(), 5259u);
}

TEST(Gscgen, WritesTheRegionsItWasAskedForAndTheProbe) {
    // The field of kOrionRegions written as numbers: 5 + 35/60 + 17/3600 is 5.58805... hours,
    // times 15 for degrees, and 5 + 23/60 + 28/3600 is 5.39111... degrees south.
    std::vector<int> field =
        synthFieldRegions(5.588055555555556 * 15 * kDeg, -5.391111111111111 * kDeg, 1.5 * kDeg);
    ASSERT_FALSE(field.empty());
    // The first element is checked by itself because the set comparison below loses the order, and
    // with it any repeats.
    EXPECT_EQ(field[0], 4774);
    EXPECT_EQ(std::set<int>(field.begin(), field.end()), kOrionRegions);

    // The expected lists include the probe region: 4615 is added to the first two cases, but not
    // where 9490 is already chosen. A number given twice is written once, and a second --regions
    // adds to the first.
    struct Case {
        std::vector<std::string> args;
        std::vector<int> expected;
    } cases[] = {
        {{"--field", "5:35:17", "-5:23:28", "1.5"}, {4761, 4765, 4774, 4775, 4778, 4779, 4615}},
        {{"--regions", "1,1,2"}, {1, 2, 4615}},
        {{"--regions", "9490"}, {9490}},
        {{"--regions", "4774", "--regions", "9490"}, {4774, 9490}},
    };
    for (const Case& c : cases) {
        TempDir disc;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--density", "0.01", disc.path()});
        RunResult run = gscgen(args);
        ASSERT_EQ(run.status, 0) << c.args[0] << ": " << run.err;
        std::set<std::string> expected;
        for (int id : c.expected) expected.insert(bandAndName(id));
        EXPECT_EQ(discFiles(disc.path()), expected) << c.args[0] << " " << c.args[1];
        const std::string summary = "gscgen: wrote " + std::to_string(c.expected.size()) + " region files, ";
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix and leaves the rest of the summary open.
        EXPECT_EQ(run.out.rfind(summary, 0), 0u) << run.out;
        char msg[GSC_MSGLEN];
        // Even the smallest selection must be accepted as a disc by the catalog's setup, which is
        // given no cache directory here.
        EXPECT_EQ(GSCSetup(disc.path().c_str(), nullptr, msg), 0) << msg;
    }

    // Whole discs: north holds everything above -7.5 degrees, south everything
    // below +7.5, both their probe region.
    const auto northIds = synthDiscRegions(SynthDisc::North);
    const auto southIds = synthDiscRegions(SynthDisc::South);
    EXPECT_EQ(northIds.size(), 5259u);
    EXPECT_EQ(synthDiscRegions(SynthDisc::All).size(), static_cast<size_t>(GSC_NREGIONS));
    const std::set<int> north(northIds.begin(), northIds.end());
    const std::set<int> south(southIds.begin(), southIds.end());
    EXPECT_TRUE(north.count(SYNTH_PROBE_NORTH));
    EXPECT_TRUE(south.count(SYNTH_PROBE_SOUTH));
    for (int id = 1; id <= GSC_NREGIONS; ++id) {
        Region r{};
        double h = 0;
        gscRegionById(id, &r, nullptr, &h);
        // Box edges count away from the equator, so the middle gets its sign from the hemisphere.
        // A box from 0 to 2.5 degrees south has its centre at -1.25 and must be on both discs; one
        // centred at 11.25 is on the northern disc only.
        const double centre = (r.south ? -1 : 1) * (r.dec0 + h / 2);
        EXPECT_EQ(north.count(id) == 1, centre > -7.5 * kDeg) << id;
        EXPECT_EQ(south.count(id) == 1, centre < 7.5 * kDeg) << id;
    }
}

// A field the generator writes is one the tool can read from the disc alone:
// every region its scan visits is there, the scan probes' last bits
// included (converted as the tool converts them: a different rounding of
// Dec once moved two probes of 0:00:00 38 4 across a region's edge).
TEST(Gscgen, AFieldsDiscHoldsEveryRegionTheToolsScanVisits) {
    // The coordinates stay as text and go unchanged to both programs, so each makes its own
    // conversion and any difference between the two can show.
    struct Case {
        const char* what;
        const char *ra, *dec, *fov;
    } const cases[] = {
        {"the field whose probes once crossed an edge", "0:00:00", "38", "4"},
        {"across 0h, north", "23:58", "20", "6"},
        {"across 0h, south", "0:01:30", "-44.7", "5"},
        {"the north pole", "12:00", "90", "3"},
        {"near the north pole", "6:00", "88.6", "4.5"},
        {"the south pole", "0:00", "-90", "2"},
        {"near the south pole", "18:30", "-87.9", "5"},
        {"on the equator", "6:00", "0", "2"},
        {"on a band edge, north", "3:00", "7.5", "2.2"},
        {"on a band edge, south", "9:00", "-7.5", "4"},
        {"on a band edge, high", "15:00", "52.5", "3"},
        {"a wide field", "10:00", "61", "15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.ra + " " + c.dec + " " + c.fov);
        TempDir disc;
        RunResult made = gscgen({"--quiet", "--density", "0.01", "--field", c.ra, c.dec, c.fov, disc.path()});
        ASSERT_EQ(made.status, 0) << made.err;
        // The tool gets only the disc just written for the same field. The limit of magnitude 20
        // lies beyond the faintest generated star, 16.00, so it holds none back.
        RunResult read = runStarhaul({"-a", "-r", disc.path(), c.ra, c.dec, c.fov, "20"});
        EXPECT_EQ(read.status, 0) << read.err;
        // The status alone would not show a complaint from a run that still ends with 0, so the
        // error output has to be empty as well.
        EXPECT_EQ(read.err, "");
    }
}

// The files carry ISO 9660's ";1" after the name, while the reader starts from the plain name in
// the region index and must find them all the same.
TEST(Gscgen, IsoNamesCarryTheVersionSuffixAndStillRead) {
    TempDir disc;
    ASSERT_EQ(gscgen({"--iso", "--density", "0.05", "--regions", "4774", disc.path()}).status, 0);
    EXPECT_EQ(discFiles(disc.path()),
              (std::set<std::string>{bandAndName(4615) + ";1", bandAndName(4774) + ";1"}));
    char msg[GSC_MSGLEN];
    EXPECT_EQ(GSCSetup(disc.path().c_str(), nullptr, msg), 0) << msg;

    SynthParams params;
    // Only the density is set, as on the command line above. The comparison therefore also holds
    // the program's default seed to the one in SynthParams.
    params.density = 0.05;
    std::vector<FitsRow> rows;
    ASSERT_EQ(synthRegionRows(4774, params, rows), 0);
    const std::vector<Entry> entries = readWithOurReader(disc.path(), 4774);
    ASSERT_EQ(entries.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        expectEntryIs(entries[i], rows[i], "row " + std::to_string(i + 1));
}

// Each case must end with status 1, its message first on the error output and nothing on standard
// output; the cases cover missing and surplus directories, values out of range, malformed numbers
// and an unknown option.
TEST(Gscgen, BadCommandLinesFailWithOneLineAndWriteNothing) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"DISC"}, "gscgen: nothing chosen to write"},
        {{"--all"}, "gscgen: no disc directory given"},
        {{"--all", "DISC", "OTHER"}, "gscgen: more than one disc directory"},
        {{"--all", "--density", "0", "DISC"}, "gscgen: bad density '0'"},
        {{"--all", "--density", "21", "DISC"}, "gscgen: bad density '21'"},
        {{"--all", "--density", "1x", "DISC"}, "gscgen: bad density '1x'"},
        {{"--all", "--seed", "-3", "DISC"}, "gscgen: bad seed '-3'"},
        {{"--regions", "1,0", "DISC"}, "gscgen: bad region number '0'"},
        {{"--regions", "9538", "DISC"}, "gscgen: bad region number '9538'"},
        {{"--regions", "1,,2", "DISC"}, "gscgen: bad region number ''"},
        {{"--field", "x", "0", "1", "DISC"}, "gscgen: bad RA 'x'"},
        {{"--field", "1", "91", "1", "DISC"}, "gscgen: bad Dec '91'"},
        {{"--field", "1", "0", "0", "DISC"}, "gscgen: bad FOV '0'"},
        {{"DISC", "--field", "1", "0"}, "gscgen: --field needs 3 values"},
        {{"--all", "--colour", "DISC"}, "gscgen: unknown option --colour"},
    };
    for (const Case& c : cases) {
        TempDir cwd;
        RunOptions opts;
        // DISC is a relative path, so a disc written by mistake would appear in this scratch
        // directory. Finding it empty afterwards proves that nothing was written.
        opts.cwd = cwd.path();
        std::vector<std::string> argv{"gscgen"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult run = runProgram(gscgenPath(), argv, opts);
        EXPECT_EQ(run.status, 1) << c.message;
        EXPECT_EQ(run.err.substr(0, strlen(c.message)), c.message) << run.err;
        // The first line break must come directly before "usage:", so the message is a single line
        // with the usage text right below. If either is absent the two positions differ and the
        // check fails.
        EXPECT_EQ(run.err.find('\n'), run.err.find("usage:") - 1) << run.err;
        EXPECT_EQ(run.out, "") << c.message;
        EXPECT_TRUE(listDir(cwd.path()).empty()) << c.message;
    }
    // Help and version are requests and not mistakes: they go to standard output with status 0 and
    // leave the error output empty, the reverse of the cases above.
    RunResult help = gscgen({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: gscgen", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    RunResult version = gscgen({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "gscgen " GSC_VERSION "\n");
    EXPECT_EQ(version.err, "");
}

}  // namespace
