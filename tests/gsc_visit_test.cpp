// Tests of the region visit: entry tests, the result list and fetchRegion over
// small fixture discs and caches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gsc/cache.h"
#include "gsc/field.h"
#include "gsc/index.h"
#include "gsc/visit.h"
#include "testutil.h"

using namespace gsc;

namespace {

// The angles are given in degrees and multiplied by kDeg before gscBuildRequest fills the request.
// The magnitude goes through unchanged, so a NaN limit can be handed in as it is.
Request request(double raDeg, double decDeg, double fovDeg, double mag) {
    Request r;
    gscBuildRequest(raDeg * kDeg, decDeg * kDeg, fovDeg * kDeg, mag, &r);
    return r;
}

// Unlike request(), this takes its position in radians: the tests pass r.rfov or GSC_PI straight
// in as the right ascension.
Entry entry(int id, int cls, double ra, double dec, double mag) { return Entry{id, cls, ra, dec, mag}; }

// The two entry tests are checked apart, and no row fails both, so a wrong result points to one of
// them. Both limits are inclusive: with a limit of 12, magnitude 12 passes and 12.01 does not, and
// a star exactly at r.rfov is inside. A NaN in the position or the magnitude has to come out as a
// rejection.
TEST(EntryTests, FieldEdgeAndMagnitudeLimit) {
    Request r = request(0, 0, 2, 12);
    struct Case {
        const char* what;
        Entry e;
        bool inside;
        bool bright;
    } cases[] = {
        {"centre", entry(1, 0, 0, 0, 12), true, true},
        {"exactly at the radius", entry(1, 0, r.rfov, 0, 11), true, true},
        {"just beyond the radius", entry(1, 0, r.rfov + 1e-9, 0, 11), false, true},
        {"0.01 fainter than the limit", entry(1, 0, 0, 0, 12.01), true, false},
        {"NaN magnitude", entry(1, 0, 0, 0, NAN), true, false},
        {"far side of the sky", entry(1, 0, GSC_PI, 0, 3), false, true},
        {"NaN position", entry(1, 0, NAN, 0, 3), false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(insideField(&r, &c.e), c.inside) << c.what;
        EXPECT_EQ(brightEnough(&r, &c.e), c.bright) << c.what;
    }
    // A NaN limit admits nothing, not even a star of magnitude 5.
    Request nanLimit = request(0, 0, 2, NAN);
    Entry bright = entry(1, 0, 0, 0, 5);
    EXPECT_FALSE(brightEnough(&nanLimit, &bright));
}

// Neither a disc nor a cache path is set here, as addOneStar is called directly on a list. The
// region starts zeroed, and a test sets its id where the record's name matters.
class ListTest : public ::testing::Test {
protected:
    void SetUp() override { saved.set(nullptr, nullptr, msg); }
    CatalogState saved;
    char msg[GSC_MSGLEN];
    Region region{};
};

// The first star takes the capacity from 0 to 64. The 64 added by the loop bring the count to 65,
// one more than fits, and so force the second step to 128.
TEST_F(ListTest, GrowsBy64ZeroedRecords) {
    StarList list{nullptr, 0, 0, nullptr, nullptr};
    region.id = 4774;
    Entry e = entry(12, 0, 1.5, -0.1, 9.21);
    ASSERT_EQ(addOneStar(testFetch(), &list, &region, &e), 0);
    EXPECT_EQ(list.nmem, 64);
    EXPECT_EQ(list.n, 1);
    for (int i = 1; i < 65; ++i) ASSERT_EQ(addOneStar(testFetch(), &list, &region, &e), 0);
    EXPECT_EQ(list.nmem, 128);
    EXPECT_EQ(list.n, 65);
    // Of the 128 records 63 are still unused, and every byte of them must be zero. Memory from
    // realloc is not cleared by itself, so the growth has to do that each time.
    const unsigned char* unused = reinterpret_cast<const unsigned char*>(&list.mem[65]);
    for (size_t i = 0; i < 63 * sizeof(SkyObject); ++i) ASSERT_EQ(unused[i], 0) << i;
    // The records belong to the caller, who releases them with free; the list's memory must
    // therefore come from the malloc family.
    free(list.mem);
}

// The list starts full, with 3 of 3 records in use, so the first star makes it grow to 67. Growing
// may move the block, so from then on only list.mem is used and freed, not the old pointer.
TEST_F(ListTest, AppendsBehindTheCallersRecords) {
    const int k = 3;
    auto* mine = static_cast<SkyObject*>(calloc(k, sizeof(SkyObject)));
    for (int i = 0; i < k; ++i) snprintf(mine[i].name, sizeof mine[i].name, "mine %d", i);
    StarList list{mine, k, k, nullptr, nullptr};
    region.id = 1;
    Entry e = entry(5, 0, 0, 0, 1);
    ASSERT_EQ(addOneStar(testFetch(), &list, &region, &e), 0);
    EXPECT_EQ(list.nmem, k + 64);
    EXPECT_EQ(list.n, k + 1);
    EXPECT_STREQ(list.mem[2].name, "mine 2");
    EXPECT_STREQ(list.mem[k].name, "GSC 0001-0005");
    free(list.mem);
}

// A capacity of -1 asks for a count alone: n still rises with each star, while mem stays null and
// the -1 is kept.
TEST_F(ListTest, CountOnlyAllocatesNothing) {
    StarList list{nullptr, -1, 0, nullptr, nullptr};
    Entry e = entry(5, 0, 0, 0, 1);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(addOneStar(testFetch(), &list, &region, &e), 0);
    EXPECT_EQ(list.n, 100);
    EXPECT_EQ(list.mem, nullptr);
    EXPECT_EQ(list.nmem, -1);
}

// The magnitude is stored in hundredths, with halves rounded upwards: 10.125 gives 1012.5 and then
// 1013, but -0.125 gives -12.5 and then -12. The row with -0.5 must give -50, which adding a half
// and truncating would turn into -49. Class 0 gives the letter S, classes 1 and 3 give T. Star
// numbers are padded to four characters, sign included, so -7 becomes -007.
TEST_F(ListTest, RecordFields) {
    struct Case {
        int region, star, cls;
        double mag;
        const char* name;
        char letter;
        short mag100;
    } cases[] = {
        {1, 5, 0, 12.34, "GSC 0001-0005", 'S', 1234},
        {4774, 12345, 3, 9.21, "GSC 4774-12345", 'T', 921},
        {4774, 123, 1, 15.996, "GSC 4774-0123", 'T', 1600},
        {9537, 99999, 0, 10.125, "GSC 9537-99999", 'S', 1013},
        {10, 1, 0, -0.125, "GSC 0010-0001", 'S', -12},
        {10, 1, 0, -0.5, "GSC 0010-0001", 'S', -50},
        // Numbers at the edges of four and five digits, and beyond (as %04d).
        {9999, 10000, 0, 10, "GSC 9999-10000", 'S', 1000},
        {1, 0, 0, 10, "GSC 0001-0000", 'S', 1000},
        {1, 100000, 0, 10, "GSC 0001-100000", 'S', 1000},
        {1, -7, 0, 10, "GSC 0001--007", 'S', 1000},
    };
    for (const Case& c : cases) {
        StarList list{nullptr, 0, 0, nullptr, nullptr};
        region.id = c.region;
        Entry e = entry(c.star, c.cls, 1.4625859, -0.0942478, c.mag);
        ASSERT_EQ(addOneStar(testFetch(), &list, &region, &e), 0);
        const SkyObject& o = list.mem[0];
        EXPECT_STREQ(o.name, c.name);
        EXPECT_EQ(o.clsLetter, c.letter) << c.name;
        EXPECT_EQ(o.mag100, c.mag100) << c.mag;
        EXPECT_EQ(o.kind, 1);
        EXPECT_EQ(o.epoch, 36525.0f);
        // Positions are kept in single precision, so the expected value is narrowed in the same
        // way before the exact comparison.
        EXPECT_EQ(o.ra, static_cast<float>(1.4625859));
        EXPECT_EQ(o.dec, static_cast<float>(-0.0942478));
        EXPECT_EQ(o.spare1, 0);
        EXPECT_EQ(o.spare2, 0);
        for (unsigned char b : o.spare3) EXPECT_EQ(b, 0);
        // The rest of the name field must be zero up to its end, not just the one terminating
        // byte.
        for (size_t i = strlen(o.name); i < sizeof o.name; ++i) EXPECT_EQ(o.name[i], 0);
        free(list.mem);
    }
}

TEST_F(ListTest, OutOfMemoryLeavesTheListValid) {
    // A capacity so large that growing it cannot be satisfied.
    auto* mem = static_cast<SkyObject*>(calloc(1, sizeof(SkyObject)));
    snprintf(mem[0].name, sizeof mem[0].name, "kept");
    // Adding 64 gives exactly 2147483647, so the new capacity still fits an int and it is the
    // allocation that fails, not the addition.
    const int huge = 2147483647 - 64;
    // The list claims to be full although only one record is really allocated. addOneStar must
    // therefore not write a record before the growth has succeeded.
    StarList list{mem, huge, huge, nullptr, nullptr};
    Entry e = entry(5, 0, 0, 0, 1);
    EXPECT_EQ(addOneStar(testFetch(), &list, &region, &e), -1);
    EXPECT_STREQ(msg, "No more memory");
    EXPECT_EQ(list.mem, mem);
    EXPECT_EQ(list.nmem, huge);
    EXPECT_EQ(list.n, huge);
    EXPECT_STREQ(list.mem[0].name, "kept");
    // A failed realloc leaves the old block in place, so the original pointer is still the one to
    // free.
    free(mem);
}

}  // namespace

namespace {

// A fixture disc and cache directory for region visits.
class VisitTest : public ::testing::Test {
protected:
    // The fetch begins only after both paths are set. A test that visits twice without beginning
    // again does so within this one fetch.
    void SetUp() override {
        discPath = tmp / "disc";
        cachePath = tmp / "cache";
        makeDirs(discPath);
        makeDirs(cachePath);
        saved.set(discPath.c_str(), cachePath.c_str(), msg);
        gscFetchBegin(testFetch());
        ASSERT_EQ(gscRegionById(4774, &region, nullptr, nullptr), 0);
        region.fd = -1;
    }

    // A field around the region that holds all of it.
    Request wholeRegion() const { return request(84.4, -5.6, 20, 99); }

    // Visits the region once into a fresh list; returns fetchRegion's result.
    int visit(const Request& r, StarList& list) {
        // fetchRegion takes a region it may change. Working on a copy lets each visit start from
        // the same state and leaves the fixture's region as cacheFile() needs it.
        Region copy = region;
        return fetchRegion(testFetch(), &copy, &r, &list);
    }

    std::string cacheFile() const { return cacheFileOf(region); }

    // The star numbers of the list's records, from their names.
    static std::vector<int> starNumbers(const StarList& list) {
        // The offset 9 skips "GSC 4774-", so "GSC 4774-0007" yields 7. It holds only for region
        // numbers printed with four digits.
        std::vector<int> ids;
        for (int i = 0; i < list.n; ++i) ids.push_back(atoi(list.mem[i].name + 9));
        return ids;
    }

    CatalogState saved;
    TempDir tmp;
    std::string discPath, cachePath;
    char msg[GSC_MSGLEN];
    Region region{};
};

// Only a repeat directly behind its equal is dropped: 7, 7, 7, 8, 7 becomes 7, 8, 7, the last 7
// staying because an 8 stands before it.
TEST_F(VisitTest, RepeatedStarNumbersAreUsedOnceThenServedFromTheCache) {
    std::vector<FitsRow> rows = boxStars(4774, 5, 1);
    int numbers[] = {7, 7, 7, 8, 7};
    for (int i = 0; i < 5; ++i) rows[i].id = numbers[i];
    writeDiscRegion(discPath, 4774, rows);

    StarList list{nullptr, 0, 0, nullptr, nullptr};
    ASSERT_EQ(visit(wholeRegion(), list), 0) << msg;
    EXPECT_EQ(starNumbers(list), (std::vector<int>{7, 8, 7}));
    std::string bytes = readFile(cacheFile());
    // The file has 38 bytes of header and 8 for each entry, here 62. Both the size and the count
    // in the header follow the 3 stars kept, not the 5 rows read.
    ASSERT_EQ(bytes.size(), 38u + 3 * 8);
    EXPECT_EQ(bytes.substr(0, 16), " 1.5 4774     3 ");
    free(list.mem);

    // The disc is gone: the same visit is served from the cache alone.
    writeFile(discPath + "/gsc/s0000/4774.gsc", "garbage");
    StarList again{nullptr, 0, 0, nullptr, nullptr};
    ASSERT_EQ(visit(wholeRegion(), again), 0) << msg;
    EXPECT_EQ(starNumbers(again), (std::vector<int>{7, 8, 7}));
    free(again.mem);
}

// The field lies far from the region, so no star is counted, yet all 40 are written. The request's
// limits must not filter what goes into the cache, since a later request may need the stars this
// one leaves out.
TEST_F(VisitTest, RegionOutsideTheFieldIsStillCachedWhole) {
    writeDiscRegion(discPath, 4774, boxStars(4774, 40, 2));
    StarList list{nullptr, -1, 0, nullptr, nullptr};
    ASSERT_EQ(visit(request(200, 60, 1, 20), list), 0);
    EXPECT_EQ(list.n, 0);
    EXPECT_EQ(readFile(cacheFile()).size(), 38u + 40 * 8);
}

// The message depends on which sources are set: the cache file's error when there is only a cache,
// the disc path when there is only a disc, and a general line when there is neither.
TEST_F(VisitTest, MissingEverywhere) {
    struct Case {
        const char* what;
        bool disc, cache;
        const char* before;
        std::string message;
    } cases[] = {
        {"disc off, no cache file", false, true, "", cacheFile() + ": No such file or directory"},
        {"cache off, no disc file", true, false, "", "No GSC files in " + discPath},
        {"both off, empty buffer", false, false, "", "Can not find GSC stars anywhere."},
        {"both off, earlier message replaced", false, false, "earlier", "Can not find GSC stars anywhere."},
    };
    for (const Case& c : cases) {
        saved.set(c.disc ? discPath.c_str() : nullptr, c.cache ? cachePath.c_str() : nullptr, msg);
        // The buffer is filled beforehand to show that a failing visit replaces an older message
        // instead of keeping or extending it.
        snprintf(msg, sizeof msg, "%s", c.before);
        StarList list{nullptr, -1, 0, nullptr, nullptr};
        EXPECT_EQ(visit(wholeRegion(), list), -1) << c.what;
        EXPECT_EQ(std::string(msg), c.message) << c.what;
    }
}

// The list is full from the start, so the first star already fails. The visit returns -1, but all
// 30 rows must still reach the cache file, 278 bytes in all, as a file cut off at the failure
// would lack stars for later visits.
TEST_F(VisitTest, OutOfMemoryWhileCachingStillCompletesTheCacheFile) {
    writeDiscRegion(discPath, 4774, boxStars(4774, 30, 3));
    auto* mem = static_cast<SkyObject*>(calloc(1, sizeof(SkyObject)));
    const int huge = 2147483647 - 64;
    StarList list{mem, huge, huge, nullptr, nullptr};
    EXPECT_EQ(visit(wholeRegion(), list), -1);
    EXPECT_STREQ(msg, "No more memory");
    EXPECT_EQ(readFile(cacheFile()).size(), 38u + 30 * 8);
    free(list.mem);
}

// A region that cannot be cached is no error: the visit returns 0 with all 10 stars, and only
// stderr tells of it. The shortfall is the header's count less the rows present, as in 100000 - 10
// = 99990 or 13 - 10 = 3.
TEST_F(VisitTest, RegionsThatCannotBeCachedAreReadFromTheDiscAndReported) {
    struct Case {
        const char* what;
        std::string rowsAndPadding;  // empty: the rows themselves
        int badStar;                 // star number the record cannot hold, or -1
        long naxis2;                 // row count in the header, or -1: the row count
        std::string report;          // stderr line expected
    };
    const std::string path = cacheFile();
    Case cases[] = {
        {"star number beyond 16 bits", "", 70000, -1,
         path + ": star 70000 does not fit the cache; region not cached\n"},
        {"star number 0, which marks a damaged record", "", 0, -1,
         path + ": star 0 does not fit the cache; region not cached\n"},
        {"row count beyond the header", "", -1, 100000,
         path + ": 100000 rows do not fit the cache; region not cached\n4774.gsc: 99990 stars short\n"},
        {"short table", "", -1, 13, "4774.gsc: 3 stars short\n"},
    };
    for (const Case& c : cases) {
        gscFetchBegin(testFetch());
        std::vector<FitsRow> rows = boxStars(4774, 10, 4);
        // The altered row is the sixth, so good rows come before and after it. The count of 10
        // below shows that none of them is lost or added twice when caching is given up midway.
        if (c.badStar >= 0) rows[5].id = c.badStar;
        std::string data;
        for (const FitsRow& r : rows) {
            char row[FITS_ROWLEN];
            fitsFormatRow(r, row);
            data.append(row, FITS_ROWLEN);
        }
        long naxis2 = c.naxis2 < 0 ? static_cast<long>(rows.size()) : c.naxis2;
        // Header and rows are put together by hand so that the header can promise more rows than
        // follow.
        writeFile(discPath + "/gsc/s0000/4774.gsc", fitsRegionHeader(4774, naxis2) + data);

        StarList list{nullptr, 0, 0, nullptr, nullptr};
        testing::internal::CaptureStderr();
        int rc = visit(wholeRegion(), list);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 0) << c.what;
        EXPECT_EQ(list.n, 10) << c.what;
        // The whole of stderr is compared, so an additional line or another order fails too.
        EXPECT_EQ(err, c.report) << c.what;
        // The band directory must list as empty: neither a cache file nor a temporary one may
        // remain.
        EXPECT_EQ(listDir(cachePath + "/s0000"), std::vector<std::string>{}) << c.what;
        free(list.mem);
    }
}

// A plain file named s0000 blocks the band directory, so creating the cache file fails with "Not a
// directory". The visit still succeeds from the disc.
TEST_F(VisitTest, CacheCreationFailureIsReportedAndTheDiscStillServes) {
    writeDiscRegion(discPath, 4774, boxStars(4774, 10, 5));
    writeFile(cachePath + "/s0000", "a file where the band directory belongs");
    StarList list{nullptr, -1, 0, nullptr, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(visit(wholeRegion(), list), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(list.n, 10);
    EXPECT_EQ(err, "create(" + cacheFile() + "): Not a directory\n");
    // The message buffer holds the same text as stderr, without the newline, although the visit
    // returned 0. Callers must judge success by the result, not by an empty buffer.
    EXPECT_EQ(std::string(msg), "create(" + cacheFile() + "): Not a directory");
}

}  // namespace
