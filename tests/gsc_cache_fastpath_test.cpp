// The cache's fast paths give exactly what the plain ones give: the cache
// visit's shortcuts against reading, testing and appending every record, and
// the buffered cache write against the encoder.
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

// ---------------------------------------------------------------- cache visit

// A cache base directory and the module set up to read it, disc off.
class FastCacheTest : public ::testing::Test {
protected:
    // The base path is kept in a member, so the pointer handed over here stays valid until the
    // fixture is destroyed.
    void SetUp() override {
        base = dir.path();
        saved.set(nullptr, base.c_str(), msg);
    }
    static std::string fileOf(const Region& r) { return cacheFileOf(r); }

    // Writes a cache file for r holding these raw records.
    void writeRecords(const Region& r, const std::vector<unsigned char>& records) {
        char head[64];
        // The count comes from the bytes given, so the header agrees with the records. The field
        // widths make a line of 38 bytes with its line feed.
        snprintf(head, sizeof head, "%4.1f %4d %5d %9.7f %9.7f %1d\n", 1.5, r.id,
                 static_cast<int>(records.size() / GSC_CACHE_RECLEN), r.ra0, r.dec0, r.south);
        // The string is built from iterators, which keeps zero bytes inside the records.
        writeFile(fileOf(r), head + std::string(records.begin(), records.end()));
    }

    // What a visit gives when every record is read and tested by the plain
    // routines.
    StarList plainVisit(const Region& r, const Request& q, bool countOnly) {
        // The second field tells the two kinds of visit apart: -1 only counts, 0 builds a list.
        // The caller frees the list's memory.
        StarList list{nullptr, countOnly ? -1 : 0, 0, nullptr, nullptr};
        std::vector<Entry> all;
        EXPECT_EQ(readCacheFile(r, all), 0) << msg;
        for (const Entry& e : all) {
            if (!insideField(&q, &e) || !brightEnough(&q, &e)) continue;
            // EXPECT is used because a gtest ASSERT cannot return from a function that has a
            // result.
            EXPECT_EQ(addOneStar(testFetch(), &list, &r, &e), 0);
        }
        return list;
    }

    TempDir dir;
    std::string base;
    char msg[GSC_MSGLEN];
    // Declared last and so destroyed first, while the path and the message buffer it was given
    // still exist.
    CatalogState saved;
};

// Records with position codes over their whole range (both ends often),
// every magnitude code from time to time and classes 0 to 3.
std::vector<unsigned char> anyRecords(int n, std::mt19937_64& rng) {
    std::vector<unsigned char> out;
    // Words are stored high byte first: 10800 is 0x2A30 and becomes 2A 30.
    auto word = [&](unsigned w) {
        out.push_back(static_cast<unsigned char>(w >> 8));
        out.push_back(static_cast<unsigned char>(w & 255));
    };
    // About a quarter of the codes are one of the two ends, where rounding or a wrong comparison
    // would show first.
    auto position = [&]() -> unsigned {
        switch (rng() % 8) {
        case 0: return 0;
        case 1: return 65535;
        default: return static_cast<unsigned>(rng() % 65536);
        }
    };
    for (int i = 0; i < n; ++i) {
        word(position());
        word(position());
        // Each record has its own star number, so a record that is lost, doubled or out of order
        // changes the list.
        word(static_cast<unsigned>(i + 1));
        // A magnitude is its code over 900, so 10800 is exactly 12, one of the limits tested
        // below, and 10801 is the next fainter step. 16383 is the largest code that 14 bits hold.
        const unsigned mags[] = {0, 16383, 10800, 10801, static_cast<unsigned>(rng() % 16384)};
        // The class takes the top two bits: code 10800 with class 3 is 0x2A30 | 0xC000 = 0xEA30.
        word(mags[rng() % 5] | static_cast<unsigned>(rng() % 4) << 14);
    }
    return out;
}

TEST_F(FastCacheTest, VisitsGiveWhatReadingEveryRecordGives) {
    struct Place {
        const char* what;
        double raDeg, decDeg;  // a position inside the region
        std::vector<FieldDeg> fields;
    };
    const Place places[] = {
        {"region 4774, south of the equator",
         83.8,
         -5.4,
         {{"holding the box", 84.5, -5.75, 20},
          {"far away", 200, 60, 2},
          {"across the box", 84, -5, 2},
          {"a tiny field in the box", 84, -5, 1e-4},
          {"the hemisphere", 0, 90, 194},
          {"the southern hemisphere", 0, -90, 164},
          {"centre beyond the pole", 84, 100, 10}}},
        {"region 1, at RA 0",
         1,
         1,
         {{"across RA 0", 359.5, 1, 3},
          {"holding the box from below 360", 359.9, 1, 20},
          {"the hemisphere", 0, 90, 194}}},
        {"the polar row, whose codes reach past the pole",
         10,
         89.5,
         {{"the hemisphere", 0, 90, 194},
          {"at the pole", 0, 90, 2},
          {"near the pole", 0, 89, 1},
          {"over the pole", 190, 88, 6},
          {"its edge past the pole", 10, 80, 19.99}}},
        {"the southern polar row",
         10,
         -89.5,
         {{"the southern hemisphere", 0, -90, 164},
          {"at the pole", 0, -90, 2},
          {"its edge past the pole", 190, -80, 19.99}}},
    };
    // Limits on and beside values that records can hold: 16383/900, about 18.2033, is the
    // faintest, and the double just below it parts that code from the rest. NaN compares false
    // with everything, so a shortcut that turns a comparison round would give another result.
    const double mags[] = {99, 16383 / 900.0, std::nextafter(16383 / 900.0, 0), 12, 0, -1, NAN};
    std::mt19937_64 rng(13);
    int served = 0;
    for (const Place& p : places) {
        Region r{};
        gscPickRegion(p.raDeg * kDeg, p.decDeg * kDeg, &r);
        // One file serves all fields and limits of a place, so the cases differ only in the
        // request.
        writeRecords(r, anyRecords(3000, rng));
        for (const FieldDeg& f : p.fields) {
            for (double mag : mags) {
                for (bool countOnly : {true, false}) {
                    SCOPED_TRACE(std::string(p.what) + ", " + f.what + ", mag " + std::to_string(mag) +
                                 (countOnly ? ", count" : ", list"));
                    const Request q = requestFor(f, mag);
                    StarList want = plainVisit(r, q, countOnly);
                    StarList got{nullptr, countOnly ? -1 : 0, 0, nullptr, nullptr};
                    // The visit gets its own copy because it takes the region by a pointer it can
                    // write through; the next case starts from the same values.
                    Region copy = r;
                    ASSERT_EQ(fetchRegion(testFetch(), &copy, &q, &got), 0) << msg;
                    ASSERT_EQ(got.n, want.n);
                    // An empty list may have no memory, and memcmp must not be given a null
                    // pointer. The comparison covers the order of the stars as well as their
                    // values.
                    if (!countOnly && want.n > 0) {
                        ASSERT_EQ(memcmp(got.mem, want.mem, sizeof(SkyObject) * want.n), 0);
                    }
                    served += got.n;
                    free(got.mem);
                    free(want.mem);
                }
            }
        }
    }
    // Without this the test would also pass if both ways found nothing everywhere.
    EXPECT_GT(served, 0);
}

TEST_F(FastCacheTest, RecordsCutShortAfterTheHeaderCheckFailTheLoad) {
    Region r{};
    gscRegionById(4774, &r, nullptr, nullptr);
    std::mt19937_64 rng(14);
    // More than the stream buffers with the header line.
    writeRecords(r, anyRecords(3000, rng));
    Region h{};
    ASSERT_EQ(cacheOpenRegion(testFetch(), &r, &h), 0) << msg;
    // The file was whole when it was opened. Now the header's 38 bytes and 62 bytes of records are
    // left, of the 24000 that the count promises.
    ASSERT_EQ(truncate(fileOf(r).c_str(), 100), 0);
    int counted = -1;
    EXPECT_EQ(cacheCountWithin(testFetch(), &h, 10, &counted), -1);
    // The failed load has closed the handle itself, so the test does not close it.
    EXPECT_EQ(h.fd, -1);
    EXPECT_EQ(std::string(msg), fileOf(r) + ": truncated");
}

// ---------------------------------------------------------------- cache write

TEST_F(FastCacheTest, BufferedWriteHoldsTheReferenceRecords) {
    Region r{};
    gscRegionById(4774, &r, nullptr, nullptr);
    const double ra0 = r.ra0;
    const double dec0 = r.dec0;
    const double span = 4 * kDeg;
    std::mt19937_64 rng(15);
    std::uniform_real_distribution<double> u(0, 1);
    // The most records a file holds, so that the buffer fills to its end;
    // some do not fit and are left out.
    const int n = GSC_CACHE_MAXCOUNT;
    r.nstars = n;
    CacheWriter w;
    ASSERT_EQ(cacheCreateRegion(testFetch(), &r, &w), 0) << msg;
    std::string want;
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        // Some entries fail on purpose: star 0 and stars above 65535, class 4, and magnitudes
        // above about 18.2. Roughly 0.96 * 0.8 * 0.96, or 73 percent, remain, which the two bounds
        // on the kept count allow for.
        Entry e{i % 70000, static_cast<int>(rng() % 5), ra0 + span * u(rng), -(dec0 + span * u(rng)),
                19 * u(rng)};
        // Only accepted entries enter the expected bytes, so a refused entry that still left bytes
        // behind would shift all that follows.
        if (!cacheAddEntry(&w, &e)) continue;
        want += referenceCacheRecord(r, e);
        ++kept;
    }
    ASSERT_GT(kept, n / 2);
    ASSERT_LT(kept, n);
    // The count given at creation was only a placeholder; the real one has to be set before the
    // finish, which writes the header.
    w.region.nstars = kept;
    char err[GSC_MSGLEN];
    ASSERT_EQ(cacheFinishRegion(&w, err, sizeof err), 0) << err;
    const std::string bytes = readFile(fileOf(r));
    char head[64];
    snprintf(head, sizeof head, "%4.1f %4d %5d %9.7f %9.7f %1d\n", 1.5, r.id, kept, r.ra0, r.dec0, r.south);
    ASSERT_EQ(bytes.size(), GSC_CACHE_HEADLEN + want.size());
    EXPECT_EQ(bytes.substr(0, GSC_CACHE_HEADLEN), head);
    // Comparing inside EXPECT_TRUE keeps a failure from printing several hundred kilobytes of
    // binary text.
    EXPECT_TRUE(bytes.substr(GSC_CACHE_HEADLEN) == want) << "records differ from the reference's";
}

// The count in the header is the writer's, whatever was appended: the
// header is written over the placeholder's place and the records follow.
TEST_F(FastCacheTest, HeaderCountIsTheWritersAndKeepsTheRecords) {
    Region r{};
    gscRegionById(4774, &r, nullptr, nullptr);
    r.nstars = 3000;
    CacheWriter w;
    ASSERT_EQ(cacheCreateRegion(testFetch(), &r, &w), 0) << msg;
    std::string want;
    for (int i = 0; i < 3000; ++i) {
        // The offsets reach 0.03 radians of the 0.0698 a record spans, and the magnitudes stay
        // between 10 and 16, so every entry must be accepted.
        Entry e{i + 1, i % 4, r.ra0 + 1e-5 * i, -(r.dec0 + 1e-5 * i), 10.0 + i % 7};
        ASSERT_EQ(cacheAddEntry(&w, &e), 1);
        want += referenceCacheRecord(r, e);
    }
    // One less than was appended, so a count taken from the appended records would show in the
    // header.
    w.region.nstars = 2999;
    char err[GSC_MSGLEN];
    ASSERT_EQ(cacheFinishRegion(&w, err, sizeof err), 0) << err;
    EXPECT_EQ(w.fd, -1);
    const std::string bytes = readFile(fileOf(r));
    ASSERT_EQ(bytes.size(), GSC_CACHE_HEADLEN + want.size());
    EXPECT_EQ(bytes.substr(0, 16), " 1.5 4774  2999 ");
    EXPECT_TRUE(bytes.substr(GSC_CACHE_HEADLEN) == want) << "records differ from the reference's";
}

}  // namespace
