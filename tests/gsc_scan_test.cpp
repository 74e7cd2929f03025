// Tests of the catalog interface: GSCSetup's checks, GSCFetch's configuration
// checks and list modes, and the field scan's region set and order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gsc/disc.h"
#include "gsc/field.h"
#include "gsc/index.h"
#include "gsc/legacy.h"
#include "gsc/scan.h"
#include "testutil.h"

using namespace gsc;

namespace {

// The regions the scan visits for a field (degrees; fov is the diameter).
std::vector<int> scanOrder(double raDeg, double decDeg, double fovDeg) {
    Request r;
    gscBuildRequest(raDeg * kDeg, decDeg * kDeg, fovDeg * kDeg, 20, &r);
    std::vector<int> ids;
    auto record = [](Region* region, void* ctx) {
        static_cast<std::vector<int>*>(ctx)->push_back(region->id);
        return 0;
    };
    EXPECT_EQ(gscScanRegions(testFetch(), &r, record, &ids), 0);
    return ids;
}

TEST(FieldScan, RegionSetsAndOrder) {
    struct Case {
        const char* what;
        double ra, dec, fov;
        std::vector<int> regions;
    } cases[] = {
        // Centre first, then by rows from the south and by probe RA from 0h.
        {"Orion, 1.5 degrees", 83.8208333, -5.3911111, 1.5, {4774, 4778, 4779, 4765, 4761, 4775}},
        // One row (89 degrees) of 360 probes meets the twelve polar regions.
        {"north pole", 0, 90, 2, {4627, 4628, 4629, 4630, 4643, 4644, 4645, 4646, 4659, 4660, 4661, 4662}},
        // Rows start at -89 however far south the field reaches.
        {"south pole", 0, -90, 4, {9502, 9503, 9504, 9505, 9518, 9519, 9520, 9521, 9534, 9535, 9536, 9537,
                                   9498, 9499, 9500, 9501, 9514, 9515, 9516, 9517, 9530, 9531, 9532, 9533}},
    };
    for (const Case& c : cases) EXPECT_EQ(scanOrder(c.ra, c.dec, c.fov), c.regions) << c.what;
}

TEST(FieldScan, ProbeAnglesAreTakenAsTheyCome) {
    // The probe meant for 15 degrees converts back to 14.999999999999998 and
    // lies in the band below: region 600 (band 1, top row, RA 0) is visited.
    std::vector<int> ids = scanOrder(0.5, 15.5, 0);
    ASSERT_FALSE(ids.empty());
    EXPECT_NE(std::find(ids.begin(), ids.end(), 600), ids.end());
    // Every region at most once.
    std::vector<int> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST(FieldScan, StopsAtTheFirstFailingVisit) {
    Request r;
    gscBuildRequest(83.82 * kDeg, -5.39 * kDeg, 1.5 * kDeg, 20, &r);
    int calls = 0;
    auto failSecond = [](Region*, void* ctx) { return ++*static_cast<int*>(ctx) == 2 ? 7 : 0; };
    EXPECT_EQ(gscScanRegions(testFetch(), &r, failSecond, &calls), 7);
    EXPECT_EQ(calls, 2);
}

// The silent list that the read-ahead works through is the visit order.
TEST(FieldScan, SilentListIsTheVisitOrder) {
    const struct {
        double ra, dec, fov;
    } fields[] = {{83.82, -5.39, 1.5}, {0, 90, 194},  {0, -90, 164},
                  {359.9, 0.2, 12},    {150, 61, 15}, {10, 89.5, 3}};
    std::vector<Region> list(GSC_NREGIONS);
    for (const auto& f : fields) {
        SCOPED_TRACE(std::to_string(f.ra) + " " + std::to_string(f.dec) + " " + std::to_string(f.fov));
        Request r;
        gscBuildRequest(f.ra * kDeg, f.dec * kDeg, f.fov * kDeg, 20, &r);
        const int n = gscScanList(&r, list.data());
        std::vector<int> ids;
        for (int i = 0; i < n; ++i) ids.push_back(list[i].id);
        EXPECT_EQ(ids, scanOrder(f.ra, f.dec, f.fov));
        Region g{};
        ASSERT_EQ(gscRegionById(list[n - 1].id, &g, nullptr, nullptr), 0);
        EXPECT_STREQ(list[n - 1].file, g.file);
        EXPECT_EQ(list[n - 1].ra0, g.ra0);
    }
}

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        disc = tmp / "disc";
        cache = tmp / "cache";
        makeDirs(cache);
    }
    CatalogState saved;
    TempDir tmp;
    std::string disc, cache;
    char msg[GSC_MSGLEN] = "";
};

TEST_F(SetupTest, ChecksEachGivenSource) {
    writeDiscRegion(tmp / "north", 4615, boxStars(4615, 1, 1));
    writeDiscRegion(tmp / "south", 9490, boxStars(9490, 1, 1));
    makeDirs(tmp / "iso/gsc/n8230");
    writeFile(tmp / "iso/gsc/n8230/4615.gsc;1", readFile(tmp / "north/gsc/n8230/4615.gsc"));
    writeFile(tmp / "plainfile", "x");
    std::string north = tmp / "north", south = tmp / "south", iso = tmp / "iso";
    std::string missing = tmp / "missing", plain = tmp / "plainfile";
    struct Case {
        const char* what;
        const char* disc;
        const char* cache;
        int rc;
        std::string message;
    } cases[] = {
        {"nothing to check", nullptr, nullptr, 0, ""},
        {"northern disc", north.c_str(), cache.c_str(), 0, ""},
        {"southern disc", south.c_str(), nullptr, 0, ""},
        {"names with ;1", iso.c_str(), nullptr, 0, ""},
        {"no disc, cache not checked", missing.c_str(), missing.c_str(), -1, "No GSC files in " + missing},
        {"empty mount point", "", nullptr, -1, "No GSC files in "},
        {"cache base missing", nullptr, missing.c_str(), -1, missing + ": No such file or directory"},
        {"cache base a file", nullptr, plain.c_str(), -1, plain + ": Not a directory"},
        {"empty cache base", nullptr, "", -1, ": No such file or directory"},
    };
    for (const Case& c : cases) {
        msg[0] = '\0';
        EXPECT_EQ(GSCSetup(c.disc, c.cache, msg), c.rc) << c.what;
        if (c.rc != 0) {
            EXPECT_EQ(std::string(msg), c.message) << c.what;
        }
        // The configuration is stored whether or not the checks pass.
        const Config& stored = gscDefaultConfig();
        EXPECT_EQ(stored.ncdpaths > 0 ? stored.cdpaths[0] : nullptr, c.disc) << c.what;
        EXPECT_EQ(stored.chpath, c.cache) << c.what;
        EXPECT_EQ(stored.nocdrom(), c.disc == nullptr) << c.what;
        EXPECT_EQ(stored.nocache(), c.cache == nullptr) << c.what;
    }
    EXPECT_FALSE(fileExists(missing));
}

// Neither a mount point nor a cache base: never set up, or set up so.
TEST_F(SetupTest, FetchChecksTheConfigurationFirst) {
    for (const bool setUp : {false, true}) {
        SCOPED_TRACE(setUp ? "set up with neither source" : "never set up");
        gscDefaultConfig() = Config{};
        if (setUp) {
            EXPECT_EQ(GSCSetup(nullptr, nullptr, msg), 0);
        }
        snprintf(msg, sizeof msg, "left over");
        EXPECT_EQ(GSCFetch(0, 0, 0.01, 20, nullptr, 0, msg), -1);
        EXPECT_STREQ(msg, "CDROM and Cache are both disabled");
    }
}

TEST_F(SetupTest, WorkersAreOneToSixtyFour) {
    const struct {
        int n;
        int rc;
        const char* message;
    } cases[] = {
        {1, 0, ""},
        {64, 0, ""},
        {8, 0, ""},
        {0, -1, "Workers must be 1 to 64, not 0"},
        {-3, -1, "Workers must be 1 to 64, not -3"},
        {65, -1, "Workers must be 1 to 64, not 65"},
        {INT_MIN, -1, "Workers must be 1 to 64, not -2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        gscDefaultConfig().workers = 5;
        msg[0] = '\0';
        EXPECT_EQ(GSCSetupWorkers(c.n, msg), c.rc);
        EXPECT_STREQ(msg, c.message);
        EXPECT_EQ(gscDefaultConfig().workers, c.rc == 0 ? c.n : 5) << "a refused count leaves the setting";
    }
}

// A disc of the 48 regions of a 15-degree field, some stars on two rows,
// fetched in process with one thread and with workers: the same records, message and cache files, also
// when a region in the middle is missing.
TEST_F(SetupTest, WorkersFetchWhatOneThreadFetches) {
    const std::vector<int> ids = fieldRegions(150, 61, 15);
    ASSERT_GT(ids.size(), 40u);
    for (int id : ids) {
        // Some stars measured twice: only the first row counts.
        std::vector<FitsRow> rows = boxStars(id, 400 + id % 300, 5);
        for (size_t i = 3; i + 1 < rows.size(); i += 7) {
            rows[i + 1] = rows[i];
            rows[i + 1].raE5 += 1;
        }
        writeDiscRegion(disc, id, rows);
    }
    writeDiscRegion(disc, 4615, boxStars(4615, 10, 5));
    struct Fetched {
        int n;
        std::string msg;
        std::vector<SkyObject> objs;
        std::map<std::string, std::string> files;
    };
    auto fetch = [&](int threads, const std::string& into) {
        makeDirs(into);
        Fetched f;
        EXPECT_EQ(GSCSetup(disc.c_str(), into.c_str(), msg), 0) << msg;
        EXPECT_EQ(GSCSetupWorkers(threads, msg), 0);
        SkyObject* objs = nullptr;
        f.n = GSCFetch(150 * kDeg, 61 * kDeg, 15 * kDeg, 20, &objs, 0, msg);
        f.msg = msg;
        for (int i = 0; objs != nullptr && i < (f.n >= 0 ? f.n : 0); ++i) f.objs.push_back(objs[i]);
        free(objs);
        for (const std::string& band : listDir(into)) {
            for (const std::string& name : listDir(into + "/" + band)) {
                f.files[band + "/" + name] = readFile(into + "/" + band + "/" + name);
            }
        }
        return f;
    };
    auto expectSame = [](const Fetched& a, const Fetched& b) {
        EXPECT_EQ(a.n, b.n);
        EXPECT_EQ(a.msg, b.msg);
        ASSERT_EQ(a.objs.size(), b.objs.size());
        EXPECT_TRUE(a.objs.empty() ||
                    memcmp(a.objs.data(), b.objs.data(), a.objs.size() * sizeof(SkyObject)) == 0);
        EXPECT_TRUE(a.files == b.files) << a.files.size() << " files against " << b.files.size();
    };
    const Fetched one = fetch(1, tmp / "c1");
    EXPECT_GT(one.n, 1000) << one.msg;
    EXPECT_EQ(one.files.size(), ids.size());
    expectSame(fetch(4, tmp / "c4"), one);

    Region gone{};
    ASSERT_EQ(gscRegionById(ids[33], &gone, nullptr, nullptr), 0);
    ASSERT_EQ(unlink((disc + "/gsc/" + gone.dir + "/" + gone.file).c_str()), 0);
    const Fetched cut = fetch(1, tmp / "d1");
    EXPECT_EQ(cut.n, -1);
    EXPECT_EQ(cut.msg, "No GSC files in " + disc);
    EXPECT_EQ(cut.files.size(), 33u);
    expectSame(fetch(4, tmp / "d4"), cut);
}

// A small disc around Orion: the six regions the 1.5 degree field visits.
class FetchTest : public SetupTest {
protected:
    void SetUp() override {
        SetupTest::SetUp();
        for (int id : {4761, 4765, 4774, 4775, 4778, 4779, 4615}) {
            writeDiscRegion(disc, id, boxStars(id, 50, 9));
        }
    }
    double ra = 83.82 * kDeg, dec = -5.39 * kDeg, fov = 1.5 * kDeg;
};

TEST_F(FetchTest, ListModes) {
    ASSERT_EQ(GSCSetup(disc.c_str(), cache.c_str(), msg), 0) << msg;
    int counted = GSCFetch(ra, dec, fov, 20, nullptr, 0, msg);
    ASSERT_GT(counted, 0) << msg;

    SkyObject* objs = nullptr;
    ASSERT_EQ(GSCFetch(ra, dec, fov, 20, &objs, 0, msg), counted);
    ASSERT_NE(objs, nullptr);
    free(objs);

    // Nothing found: the caller's null pointer stays null.
    objs = nullptr;
    EXPECT_EQ(GSCFetch(ra, dec, fov, -5, &objs, 0, msg), 0);
    EXPECT_EQ(objs, nullptr);
}

TEST_F(FetchTest, FirstFailingRegionEndsTheFetchWithTheStarsSoFar) {
    // 4778 is the second region of the scan; the ones after it are never visited.
    ASSERT_EQ(unlink((disc + "/gsc/s0000/4778.gsc").c_str()), 0);
    ASSERT_EQ(GSCSetup(disc.c_str(), cache.c_str(), msg), 0) << msg;
    SkyObject* objs = nullptr;
    EXPECT_EQ(GSCFetch(ra, dec, fov, 20, &objs, 0, msg), -1);
    EXPECT_EQ(std::string(msg), "No GSC files in " + disc);
    ASSERT_NE(objs, nullptr);
    EXPECT_EQ(std::string(objs[0].name).substr(0, 9), "GSC 4774-");
    free(objs);
    EXPECT_EQ(listDir(cache + "/s0000"), std::vector<std::string>{"4774.ech"});
}

TEST_F(FetchTest, CacheTroubleIsReportedOncePerFetch) {
    writeFile(cache + "/s0000", "a file where the band directory belongs");
    ASSERT_EQ(GSCSetup(disc.c_str(), cache.c_str(), msg), 0) << msg;
    testing::internal::CaptureStderr();
    int n = GSCFetch(ra, dec, fov, 20, nullptr, 0, msg);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GT(n, 0);
    EXPECT_EQ(err, "create(" + cache + "/s0000/4774.ech): Not a directory\n5 more regions not cached\n");
}

}  // namespace

namespace {

// Streams a fetch into stars, asking to stop when the stopAt-th star arrives
// (0: never).
struct Stream {
    std::vector<SkyObject> stars;
    size_t stopAt = 0;
    static int take(const SkyObject* star, void* ctx) {
        auto* s = static_cast<Stream*>(ctx);
        s->stars.push_back(*star);
        return s->stars.size() == s->stopAt ? 1 : 0;
    }
};

// Byte-for-byte equality of n records.
bool sameRecords(const SkyObject* a, const SkyObject* b, size_t n) {
    return n == 0 || memcmp(a, b, n * sizeof(SkyObject)) == 0;
}

// Files below dir that are not finished cache files (relative paths).
std::vector<std::string> strayFiles(const std::string& dir) {
    std::vector<std::string> stray;
    for (const std::string& band : listDir(dir)) {
        for (const std::string& f : listDir(dir + "/" + band)) {
            if (f.size() != 8 || f.compare(4, 4, ".ech") != 0) stray.push_back(band + "/" + f);
        }
    }
    return stray;
}

// A scratch directory for caches and the module's configuration kept.
class ScratchTest : public ::testing::Test {
protected:
    // A fresh cache directory below the scratch directory.
    std::string freshCache(const std::string& name) {
        std::string c = tmp / name;
        makeDirs(c);
        return c;
    }
    CatalogState saved;
    TempDir tmp;
    char msg[GSC_MSGLEN] = "";
};

// A generated disc of the regions that a 6 degree field at 6h -5 degrees visits.
class StreamTest : public ScratchTest {
protected:
    void SetUp() override {
        disc = tmp / "disc";
        RunResult r = runProgram(gscgenPath(), {"gscgen", "--quiet", "--field", "6", "-5", "6", disc});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string disc;
};

struct StreamField {
    const char* what;
    double raDeg, decDeg, fovDeg, mag;
};
const StreamField kStreamFields[] = {
    {"whole fixture", 90, -5, 6, 20},         {"magnitude limit", 90, -5, 6, 12},
    {"small field", 90, -5, 1.5, 20},         {"zero field", 90, -5, 0, 20},
    {"nothing bright enough", 90, -5, 6, -3},
};

// The stream delivers GSCFetch's records in GSCFetch's order, from the disc
// while caching, from the cache, from the disc alone and from the cache alone.
TEST_F(StreamTest, SameRecordsInTheSameOrderAsGSCFetch) {
    const std::string arrayCache = freshCache("array-cache");
    const std::string streamCache = freshCache("stream-cache");
    const char* d = disc.c_str();
    struct Mode {
        const char* what;
        const char *arrayDisc, *arrayCachePath, *streamDisc, *streamCachePath;
    } modes[] = {
        {"disc, writing the caches", d, arrayCache.c_str(), d, streamCache.c_str()},
        {"disc and cache", d, arrayCache.c_str(), d, streamCache.c_str()},
        {"disc alone", d, nullptr, d, nullptr},
        {"cache alone", nullptr, arrayCache.c_str(), nullptr, streamCache.c_str()},
    };
    for (const Mode& m : modes) {
        for (const StreamField& f : kStreamFields) {
            SCOPED_TRACE(std::string(m.what) + ", " + f.what);
            const double ra = f.raDeg * kDeg, dec = f.decDeg * kDeg, fov = f.fovDeg * kDeg;
            ASSERT_EQ(GSCSetup(m.arrayDisc, m.arrayCachePath, msg), 0) << msg;
            SkyObject* objs = nullptr;
            const int n = GSCFetch(ra, dec, fov, f.mag, &objs, 0, msg);
            ASSERT_GE(n, 0) << msg;

            ASSERT_EQ(GSCSetup(m.streamDisc, m.streamCachePath, msg), 0) << msg;
            Stream s;
            EXPECT_EQ(GSCFetchEach(ra, dec, fov, f.mag, Stream::take, &s, msg), n) << msg;
            ASSERT_EQ(s.stars.size(), static_cast<size_t>(n));
            EXPECT_TRUE(sameRecords(s.stars.data(), objs, s.stars.size()));
            free(objs);
            // Without a function the stars are counted, nothing is kept.
            EXPECT_EQ(GSCFetchEach(ra, dec, fov, f.mag, nullptr, nullptr, msg), n) << msg;
        }
    }
    EXPECT_GT(listDir(streamCache).size(), 0u);
    EXPECT_EQ(strayFiles(streamCache), std::vector<std::string>{});
}

// Stopping after k stars returns k, the first k of GSCFetch's records, leaves
// no unfinished file and no cache file for the region it stopped in; the
// caches it leaves serve a later fetch exactly.
TEST_F(StreamTest, StoppingAfterKStars) {
    const double ra = 90 * kDeg, dec = -5 * kDeg, fov = 6 * kDeg;
    // The field's records as the disc gives them, and as a cache gives them
    // (its positions are those the cache records hold).
    ASSERT_EQ(GSCSetup(disc.c_str(), nullptr, msg), 0) << msg;
    SkyObject* fromDisc = nullptr;
    const int total = GSCFetch(ra, dec, fov, 20, &fromDisc, 0, msg);
    ASSERT_GT(total, 100) << msg;
    const std::string reference = freshCache("reference");
    ASSERT_EQ(GSCSetup(disc.c_str(), reference.c_str(), msg), 0) << msg;
    ASSERT_EQ(GSCFetch(ra, dec, fov, 20, nullptr, 0, msg), total) << msg;
    ASSERT_EQ(GSCSetup(nullptr, reference.c_str(), msg), 0) << msg;
    SkyObject* fromCache = nullptr;
    ASSERT_EQ(GSCFetch(ra, dec, fov, 20, &fromCache, 0, msg), total) << msg;
    // The first region's stars: those named after the first record's region.
    int firstRegion = 0;
    while (firstRegion < total && memcmp(fromDisc[firstRegion].name, fromDisc[0].name, 8) == 0) {
        firstRegion++;
    }
    ASSERT_LT(firstRegion, total);

    const struct {
        const char* what;
        int k;
    } cases[] = {
        {"first star", 1},
        {"inside the first region", firstRegion / 2},
        {"last star of the first region", firstRegion},
        {"first star of the second region", firstRegion + 1},
        {"last star", total},
    };
    int round = 0;
    for (const auto& c : cases) {
        for (bool cachedFirst : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (cachedFirst ? ", from the cache" : ", from the disc"));
            const std::string cache = freshCache("cache" + std::to_string(round++));
            ASSERT_EQ(GSCSetup(disc.c_str(), cache.c_str(), msg), 0) << msg;
            if (cachedFirst) {
                ASSERT_EQ(GSCFetch(ra, dec, fov, 20, nullptr, 0, msg), total) << msg;
            }

            testing::internal::CaptureStderr();
            Stream s;
            s.stopAt = static_cast<size_t>(c.k);
            const int got = GSCFetchEach(ra, dec, fov, 20, Stream::take, &s, msg);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_EQ(got, c.k) << msg;
            ASSERT_EQ(s.stars.size(), static_cast<size_t>(c.k));
            EXPECT_TRUE(sameRecords(s.stars.data(), cachedFirst ? fromCache : fromDisc, s.stars.size()));
            EXPECT_EQ(strayFiles(cache), std::vector<std::string>{});

            if (!cachedFirst) {
                // The region it stopped in was not cached, unless it was read to its end.
                Region last{};
                int id = atoi(s.stars.back().name + 4);
                ASSERT_EQ(gscRegionById(id, &last, nullptr, nullptr), 0);
                const bool wholeRegionRead = c.k == firstRegion || c.k == total;
                if (!wholeRegionRead) {
                    EXPECT_FALSE(fileExists(cacheFileOf(last)));
                }
            }
            // The cache files left are whole: with the disc filling in the
            // rest, the cache alone then gives the reference's records.
            ASSERT_EQ(GSCFetch(ra, dec, fov, 20, nullptr, 0, msg), total) << msg;
            ASSERT_EQ(GSCSetup(nullptr, cache.c_str(), msg), 0) << msg;
            SkyObject* again = nullptr;
            ASSERT_EQ(GSCFetch(ra, dec, fov, 20, &again, 0, msg), total) << msg;
            EXPECT_TRUE(sameRecords(again, fromCache, static_cast<size_t>(total)));
            free(again);
        }
    }
    free(fromDisc);
    free(fromCache);
}

// A failing fetch fails the stream alike: the same message, and the stars
// handed over before it are those GSCFetch handed back.
TEST_F(StreamTest, FailsAsGSCFetchFails) {
    const double ra = 90 * kDeg, dec = -5 * kDeg, fov = 6 * kDeg;
    const std::vector<int> order = fieldRegions(90, -5, 6);
    ASSERT_GT(order.size(), 3u);
    Region third{};
    ASSERT_EQ(gscRegionById(order[2], &third, nullptr, nullptr), 0);
    ASSERT_EQ(unlink((disc + "/gsc/" + third.dir + "/" + third.file).c_str()), 0);
    const std::string arrayCache = freshCache("array-cache");
    const std::string streamCache = freshCache("stream-cache");

    ASSERT_EQ(GSCSetup(disc.c_str(), arrayCache.c_str(), msg), 0) << msg;
    SkyObject* objs = nullptr;
    ASSERT_EQ(GSCFetch(ra, dec, fov, 20, &objs, 0, msg), -1);
    const std::string arrayMessage = msg;
    ASSERT_NE(objs, nullptr);

    ASSERT_EQ(GSCSetup(disc.c_str(), streamCache.c_str(), msg), 0) << msg;
    Stream s;
    EXPECT_EQ(GSCFetchEach(ra, dec, fov, 20, Stream::take, &s, msg), -1);
    EXPECT_EQ(std::string(msg), arrayMessage);
    ASSERT_GT(s.stars.size(), 0u);
    EXPECT_TRUE(sameRecords(s.stars.data(), objs, s.stars.size()));
    free(objs);
    EXPECT_EQ(listDir(streamCache), listDir(arrayCache));

    // The configuration checks come first, as GSCFetch's do.
    ASSERT_EQ(GSCSetup(nullptr, nullptr, msg), 0);
    EXPECT_EQ(GSCFetchEach(ra, dec, fov, 20, Stream::take, &s, msg), -1);
    EXPECT_STREQ(msg, "CDROM and Cache are both disabled");
}

}  // namespace

namespace {

// A field across the equator and both bands beside it, its regions generated
// on one disc and split over a northern and a southern one.
class TwoDiscTest : public ScratchTest {
protected:
    void SetUp() override { ASSERT_EQ(discs.error, ""); }
    TwoDiscs discs;
    const std::string &full = discs.full, &north = discs.north, &south = discs.south;
    const double ra = kTwoDiscField[0] * kDeg, dec = kTwoDiscField[1] * kDeg, fov = kTwoDiscField[2] * kDeg;
};

// One fetch over both discs, in either order, gives the records and cache
// files that one disc holding every region gives.
TEST_F(TwoDiscTest, BothDiscsServeTheFieldAsOneDiscHoldingAll) {
    const std::string one = freshCache("one");
    ASSERT_EQ(GSCSetup(full.c_str(), one.c_str(), msg), 0) << msg;
    SkyObject* want = nullptr;
    const int n = GSCFetch(ra, dec, fov, 20, &want, 0, msg);
    ASSERT_GT(n, 0) << msg;
    const auto wantFiles = cacheTree(one);
    // Both discs are needed: each lacks some of the field's regions.
    for (const std::string& alone : {north, south}) {
        ASSERT_EQ(GSCSetup(alone.c_str(), nullptr, msg), 0) << msg;
        EXPECT_EQ(GSCFetch(ra, dec, fov, 20, nullptr, 0, msg), -1) << alone;
    }

    const char* northThenSouth[] = {north.c_str(), south.c_str()};
    const char* southThenNorth[] = {south.c_str(), north.c_str()};
    const struct {
        const char* what;
        const char* const* list;
    } orders[] = {{"north, south", northThenSouth}, {"south, north", southThenNorth}};
    int round = 0;
    for (const auto& o : orders) {
        SCOPED_TRACE(o.what);
        const std::string counted = freshCache("count" + std::to_string(round));
        ASSERT_EQ(GSCSetupDiscs(o.list, 2, counted.c_str(), msg), 0) << msg;
        EXPECT_EQ(GSCFetch(ra, dec, fov, 20, nullptr, 0, msg), n) << msg;
        EXPECT_EQ(cacheTree(counted), wantFiles);
        const std::string cache = freshCache("list" + std::to_string(round++));
        ASSERT_EQ(GSCSetupDiscs(o.list, 2, cache.c_str(), msg), 0) << msg;
        SkyObject* got = nullptr;
        ASSERT_EQ(GSCFetch(ra, dec, fov, 20, &got, 0, msg), n) << msg;
        EXPECT_TRUE(sameRecords(got, want, static_cast<size_t>(n)));
        free(got);
        EXPECT_EQ(cacheTree(cache), wantFiles);
    }
    free(want);
}

// A region that neither disc has names both; so does the count from both.
TEST_F(TwoDiscTest, ARegionOnNeitherDiscNamesBoth) {
    const std::vector<int> order = fieldRegions(kTwoDiscField[0], kTwoDiscField[1], kTwoDiscField[2]);
    Region r{};
    // A region of the band both discs hold.
    int shared = 0;
    for (int id : order) {
        ASSERT_EQ(gscRegionById(id, &r, nullptr, nullptr), 0);
        if (std::string(r.dir) == "s0000") {
            shared = id;
            break;
        }
    }
    ASSERT_NE(shared, 0);
    for (const std::string& d : {north, south}) {
        ASSERT_EQ(unlink((d + "/gsc/" + r.dir + "/" + r.file).c_str()), 0);
    }
    const char* both[] = {north.c_str(), south.c_str()};
    ASSERT_EQ(GSCSetupDiscs(both, 2, nullptr, msg), 0) << msg;
    EXPECT_EQ(GSCFetch(ra, dec, fov, 20, nullptr, 0, msg), -1);
    EXPECT_EQ(std::string(msg), "No GSC files in " + north + ", " + south);
}

TEST_F(TwoDiscTest, SetupChecksEveryMountPoint) {
    const std::string empty = tmp / "empty";
    makeDirs(empty);
    const std::string cache = freshCache("cache");
    const std::string missingCache = tmp / "missing";
    struct Case {
        const char* what;
        std::vector<const char*> discs;
        const char* cache;
        int rc;
        std::string message;
    } cases[] = {
        {"both discs", {north.c_str(), south.c_str()}, cache.c_str(), 0, ""},
        {"one disc", {south.c_str()}, nullptr, 0, ""},
        {"none: disc disabled", {}, cache.c_str(), 0, ""},
        {"second without a disc",
         {north.c_str(), empty.c_str()},
         cache.c_str(),
         -1,
         "No GSC files in " + empty},
        {"first without a disc", {empty.c_str(), south.c_str()}, nullptr, -1, "No GSC files in " + empty},
        {"an empty mount point", {north.c_str(), ""}, nullptr, -1, "No GSC files in "},
        {"discs checked before the cache",
         {north.c_str(), south.c_str()},
         missingCache.c_str(),
         -1,
         missingCache + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        msg[0] = '\0';
        const int count = static_cast<int>(c.discs.size());
        EXPECT_EQ(GSCSetupDiscs(c.discs.data(), count, c.cache, msg), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(std::string(msg), c.message);
        }
        // The configuration is stored whether or not the checks pass.
        EXPECT_EQ(gscDefaultConfig().ncdpaths, count);
        EXPECT_EQ(gscDefaultConfig().nocdrom(), count == 0);
        EXPECT_EQ(gscDefaultConfig().cdpaths, count > 0 ? c.discs.data() : nullptr);
        EXPECT_EQ(gscDefaultConfig().chpath, c.cache);
    }
    // A null list disables the disc whatever the count says.
    EXPECT_EQ(GSCSetupDiscs(nullptr, 3, nullptr, msg), 0);
    EXPECT_EQ(gscDefaultConfig().ncdpaths, 0);
    EXPECT_TRUE(gscDefaultConfig().nocdrom());
    EXPECT_EQ(GSCFetch(ra, dec, fov, 20, nullptr, 0, msg), -1);
    EXPECT_STREQ(msg, "CDROM and Cache are both disabled");
}

// The message naming every mount point is cut to the buffer.
TEST_F(TwoDiscTest, LongListOfMountPointsIsCutToTheBuffer) {
    // Long, in short components: not there, rather than a name too long.
    std::string longName = tmp.path();
    for (int k = 0; k < 6; ++k) longName += "/" + std::string(99, 'm');
    const char* list[] = {north.c_str(), longName.c_str(), longName.c_str(), south.c_str()};
    testConfig().cdpaths = list;
    testConfig().ncdpaths = 4;
    Region r{};
    ASSERT_EQ(gscRegionById(1, &r, nullptr, nullptr), 0);
    char out[GSC_MSGLEN + 16];
    memset(out, 'x', sizeof out);
    gscOpenFile(&testConfig(), &r, out);
    EXPECT_EQ(r.fd, -1);
    const std::string text(out);
    EXPECT_EQ(text.size(), static_cast<size_t>(GSC_MSGLEN - 1));
    EXPECT_EQ(text.rfind("No GSC files in " + north + ", " + longName + ", ", 0), 0u);
    EXPECT_EQ(out[GSC_MSGLEN], 'x');
}

}  // namespace
