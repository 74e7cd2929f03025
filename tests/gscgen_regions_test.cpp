// The region index every generated disc carries, tables/regions.tbl: proved
// FITS by fitsverify, read back with CFITSIO and held to the region index.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#ifdef HAVE_CFITSIO
#include <fitsio.h>
#endif

#include "gsc/index.h"
#include "testutil.h"

using namespace gsc;

namespace {

// A small disc written by gscgen: the index is there whatever the disc holds.
std::string writeDisc(const TempDir& dir, const std::vector<std::string>& what) {
    // The options under test go between the fixed ones and the disc directory, which comes last. A
    // density of 0.01 keeps the region files small.
    std::vector<std::string> args{"gscgen", "--quiet", "--density", "0.01"};
    args.insert(args.end(), what.begin(), what.end());
    args.push_back(dir / "disc");
    RunResult run = runProgram(gscgenPath(), args);
    // A non-fatal check is needed here because a function that returns a value cannot use the
    // ASSERT macros. After a failed run the path is still returned, and the caller's own checks
    // fail on it.
    EXPECT_EQ(run.status, 0) << run.err;
    return dir / "disc/tables/regions.tbl";
}

TEST(RegionIndex, FitsverifyFindsNoErrorOrWarning) {
    TempDir dir;
    const std::string path = writeDisc(dir, {"--regions", "4774"});
    EXPECT_EQ(readFile(path).size() % FITS_BLOCK, 0u);
    RunResult verify = runProgram("/usr/bin/fitsverify", {"fitsverify", path});
    // Status 127 is sorted out first and ends the test, so a machine without the program gets the
    // install hint instead of a misleading verification failure.
    ASSERT_NE(verify.status, 127) << "fitsverify is not installed: apt-get install fitsverify";
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("**** Verification found 0 warning(s) and 0 error(s). ****"), std::string::npos)
        << verify.out;
}

#ifdef HAVE_CFITSIO

TEST(RegionIndex, CfitsioReadsOneRowPerRegionWithItsEdgesRoundedOutward) {
    TempDir dir;
    const std::string path = writeDisc(dir, {"--regions", "1,9537"});
    int status = 0;
    fitsfile* fp = nullptr;
    // The bracketed name is CFITSIO's way to open a file at the extension with that EXTNAME, so
    // the table is already the current HDU and no move is needed.
    ASSERT_EQ(fits_open_file(&fp, (path + "[REGIONS]").c_str(), READONLY, &status), 0);
    int hdutype = 0;
    // CFITSIO calls do nothing once status is positive, so these calls can run in a row and the
    // single check of status below covers them together.
    fits_get_hdu_type(fp, &hdutype, &status);
    EXPECT_EQ(hdutype, ASCII_TBL);
    long nrows = 0;
    int ncols = 0;
    fits_get_num_rows(fp, &nrows, &status);
    fits_get_num_cols(fp, &ncols, &status);
    long rowlen = 0;
    fits_read_key(fp, TLONG, "NAXIS1", &rowlen, nullptr, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(nrows, GSC_NREGIONS);
    // The row ends with its last column: DEC_M_HI starts at 44 and F4.1 is four wide, so the last
    // byte is 44 + 4 - 1 = 47.
    EXPECT_EQ(rowlen, 47);
    // This count must hold before going on, because the loops below index thirteen columns by
    // fixed position.
    ASSERT_EQ(ncols, 13);

    // Column names, start columns and formats as the real discs have them.
    const struct {
        const char* name;
        int bcol;
        const char* form;
    } columns[] = {
        {"REG_NO", 1, "I5"},      {"RA_H_LOW", 7, "I2"},    {"RA_M_LOW", 10, "I2"},  {"RA_S_LOW", 13, "F5.2"},
        {"RA_H_HI", 19, "I2"},    {"RA_M_HI", 22, "I2"},    {"RA_S_HI", 25, "F5.2"}, {"DECSI_LO", 31, "A1"},
        {"DEC_D_LO", 32, "I2"},   {"DEC_M_LO", 35, "F4.1"}, {"DECSI_HI", 40, "A1"},  {"DEC_D_HI", 41, "I2"},
        {"DEC_M_HI", 44, "F4.1"},
    };
    // Both tables are indexed by column first, then by row. Numeric columns fill num and the two
    // sign columns fill sign; the unused slot of the other table stays zero or empty.
    std::vector<std::vector<double>> num(13, std::vector<double>(nrows));
    std::vector<std::vector<std::string>> sign(13);
    for (int c = 0; c < 13; ++c) {
        char key[16], value[FLEN_VALUE];
        long bcol = 0;
        snprintf(key, sizeof key, "TTYPE%d", c + 1);
        fits_read_key(fp, TSTRING, key, value, nullptr, &status);
        EXPECT_STREQ(value, columns[c].name);
        snprintf(key, sizeof key, "TBCOL%d", c + 1);
        fits_read_key(fp, TLONG, key, &bcol, nullptr, &status);
        EXPECT_EQ(bcol, columns[c].bcol) << columns[c].name;
        snprintf(key, sizeof key, "TFORM%d", c + 1);
        fits_read_key(fp, TSTRING, key, value, nullptr, &status);
        EXPECT_STREQ(value, columns[c].form);
        int anynul = 0;
        if (columns[c].form[0] == 'A') {
            // CFITSIO wants an array of char pointers for text. The characters live in store and
            // ptrs only points into it, so the strings are copied into sign before both go out of
            // scope.
            std::vector<std::vector<char>> store(nrows, std::vector<char>(4, '\0'));
            std::vector<char*> ptrs(nrows);
            for (long i = 0; i < nrows; ++i) ptrs[i] = store[i].data();
            char nul[] = "";
            fits_read_col(fp, TSTRING, c + 1, 1, 1, nrows, nul, ptrs.data(), &anynul, &status);
            sign[c].assign(ptrs.begin(), ptrs.end());
        } else {
            double nul = 0;
            fits_read_col(fp, TDOUBLE, c + 1, 1, 1, nrows, &nul, num[c].data(), &anynul, &status);
        }
    }
    char extname[FLEN_VALUE];
    fits_read_key(fp, TSTRING, "EXTNAME", extname, nullptr, &status);
    fits_close_file(fp, &status);
    ASSERT_EQ(status, 0);
    EXPECT_STREQ(extname, "REGIONS");

    // Each row against the region index: RA edges within one 0.01 s step
    // outside the true ones, Dec edges to 0.05', LO the equator-side edge.
    for (long i = 0; i < nrows; ++i) {
        // Row i must hold region i + 1, so the check of REG_NO below also rules out gaps, repeats
        // and any other order.
        const int id = static_cast<int>(i + 1);
        Region r{};
        double width = 0, height = 0;
        ASSERT_EQ(gscRegionById(id, &r, &width, &height), 0);
        ASSERT_EQ(num[0][i], id);
        const double loSec = num[1][i] * 3600 + num[2][i] * 60 + num[3][i];
        const double hiSec = num[4][i] * 3600 + num[5][i] * 60 + num[6][i];
        // Radians times 12 / pi give hours, and times 3600 seconds of time: an edge at pi / 2 is 6
        // h, or 21600 s.
        const double trueLo = r.ra0 * 12 / GSC_PI * 3600, trueHi = (r.ra0 + width) * 12 / GSC_PI * 3600;
        // The 1e-6 only absorbs floating-point noise. For a true low edge of 100.004 s, 100.00
        // passes and 99.99 fails; for a high edge there, 100.01 passes and 100.02 fails.
        EXPECT_LE(loSec, trueLo + 1e-6) << id;
        EXPECT_GT(loSec, trueLo - 0.01) << id;
        EXPECT_GE(hiSec, trueHi - 1e-6) << id;
        EXPECT_LT(hiSec, trueHi + 0.01) << id;
        // The bounds above see only the sum, in which 5h 60m equals 6h 0m, so the low edge's
        // minutes and seconds are held below 60 separately.
        EXPECT_LT(num[2][i], 60) << id;
        EXPECT_LT(num[3][i], 60) << id;
        // Degrees and minutes are stored without a sign, like r.dec0, which counts away from the
        // equator in both hemispheres. The sign column alone tells north from south.
        const std::string want = r.south ? "-" : "+";
        EXPECT_EQ(sign[7][i], want) << id;
        EXPECT_EQ(sign[10][i], want) << id;
        const double loMin = num[8][i] * 60 + num[9][i], hiMin = num[11][i] * 60 + num[12][i];
        EXPECT_NEAR(loMin, r.dec0 * 180 / GSC_PI * 60, 0.05) << id;
        EXPECT_NEAR(hiMin, (r.dec0 + height) * 180 / GSC_PI * 60, 0.05) << id;
    }
    // The equator's southern edge is "-0 0.0" (LO of the first southern band).
    const std::string bytes = readFile(path);
    // The primary header takes one block. The table header needs two, since thirteen columns with
    // three keywords each already exceed the 36 cards of 80 bytes that fit in 2880.
    const size_t data = 3 * static_cast<size_t>(FITS_BLOCK);
    const std::string firstSouth = bytes.substr(data + 4662 * 47, 47);
    EXPECT_EQ(firstSouth.substr(0, 5), " 4663");
    // Offset 30 is column 31, so these eight bytes are the sign, a two-wide 0, a blank and a
    // four-wide 0.0. Comparing raw text also pins the padding.
    EXPECT_EQ(firstSouth.substr(30, 8), "- 0  0.0") << firstSouth;
}

#else

// The test keeps its name in a build without CFITSIO and fails there, so the missing proof shows
// up in the results instead of passing unnoticed.
TEST(RegionIndex, CfitsioReadsOneRowPerRegionWithItsEdgesRoundedOutward) {
    FAIL() << "CFITSIO was not found when the build was configured, so the region index cannot be "
              "read back. Install it (apt-get install libcfitsio-dev) and configure the build again.";
}

#endif

}  // namespace
