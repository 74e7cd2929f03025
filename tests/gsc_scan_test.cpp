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

#include "gsc/field.h"
#include "gsc/index.h"
#include "gsc/scan.h"
#include "testutil.h"

using namespace gsc;

namespace {

constexpr double kDeg = GSC_PI / 180;

// The regions the scan visits for a field (degrees; fov is the diameter).
std::vector<int> scanOrder(double raDeg, double decDeg, double fovDeg) {
    GSCRequest r;
    gscBuildRequest(raDeg * kDeg, decDeg * kDeg, fovDeg * kDeg, 20, &r);
    std::vector<int> ids;
    auto record = [](GSCRegion* region, void* ctx) {
        static_cast<std::vector<int>*>(ctx)->push_back(region->id);
        return 0;
    };
    EXPECT_EQ(gscScanRegions(&r, record, &ids), 0);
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
        {"north pole", 0, 90, 2,
         {4627, 4628, 4629, 4630, 4643, 4644, 4645, 4646, 4659, 4660, 4661, 4662}},
        // Rows start at -89 however far south the field reaches.
        {"south pole", 0, -90, 4,
         {9502, 9503, 9504, 9505, 9518, 9519, 9520, 9521, 9534, 9535, 9536, 9537,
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
    GSCRequest r;
    gscBuildRequest(83.82 * kDeg, -5.39 * kDeg, 1.5 * kDeg, 20, &r);
    int calls = 0;
    auto failSecond = [](GSCRegion*, void* ctx) { return ++*static_cast<int*>(ctx) == 2 ? 7 : 0; };
    EXPECT_EQ(gscScanRegions(&r, failSecond, &calls), 7);
    EXPECT_EQ(calls, 2);
}

// The silent list that the read-ahead works through is the visit order.
TEST(FieldScan, SilentListIsTheVisitOrder) {
    const struct {
        double ra, dec, fov;
    } fields[] = {{83.82, -5.39, 1.5}, {0, 90, 194}, {0, -90, 164}, {359.9, 0.2, 12}, {150, 61, 15}, {10, 89.5, 3}};
    std::vector<GSCRegion> list(GSC_NREGIONS);
    for (const auto& f : fields) {
        SCOPED_TRACE(std::to_string(f.ra) + " " + std::to_string(f.dec) + " " + std::to_string(f.fov));
        GSCRequest r;
        gscBuildRequest(f.ra * kDeg, f.dec * kDeg, f.fov * kDeg, 20, &r);
        const int n = gscScanList(&r, list.data());
        std::vector<int> ids;
        for (int i = 0; i < n; ++i) ids.push_back(list[i].id);
        EXPECT_EQ(ids, scanOrder(f.ra, f.dec, f.fov));
        GSCRegion g{};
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
        EXPECT_EQ(cdpath, c.disc) << c.what;
        EXPECT_EQ(chpath, c.cache) << c.what;
        EXPECT_EQ(nocdrom, c.disc == nullptr) << c.what;
        EXPECT_EQ(nocache, c.cache == nullptr) << c.what;
    }
    EXPECT_FALSE(fileExists(missing));
}

TEST_F(SetupTest, FetchChecksTheConfigurationFirst) {
    struct Case {
        const char* what;
        const char* cd;
        const char* ch;
        int nocd, noch;
        const char* message;
    } cases[] = {
        {"both disabled", nullptr, nullptr, 1, 1, "CDROM and Cache are both disabled"},
        {"never set up", nullptr, nullptr, 0, 0, "No path to CDROM"},
        {"cache on without a path", "x", nullptr, 0, 0, "No path to cache"},
    };
    for (const Case& c : cases) {
        cdpath = c.cd;
        chpath = c.ch;
        nocdrom = c.nocd;
        nocache = c.noch;
        snprintf(msg, sizeof msg, "left over");
        EXPECT_EQ(GSCFetch(0, 0, 0.01, 20, nullptr, 0, msg), -1) << c.what;
        EXPECT_STREQ(msg, c.message) << c.what;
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
        workers = 5;
        msg[0] = '\0';
        EXPECT_EQ(GSCSetupWorkers(c.n, msg), c.rc);
        EXPECT_STREQ(msg, c.message);
        EXPECT_EQ(workers, c.rc == 0 ? c.n : 5) << "a refused count leaves the setting";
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
        EXPECT_TRUE(a.objs.empty() || memcmp(a.objs.data(), b.objs.data(), a.objs.size() * sizeof(SkyObject)) == 0);
        EXPECT_TRUE(a.files == b.files) << a.files.size() << " files against " << b.files.size();
    };
    const Fetched one = fetch(1, tmp / "c1");
    EXPECT_GT(one.n, 1000) << one.msg;
    EXPECT_EQ(one.files.size(), ids.size());
    expectSame(fetch(4, tmp / "c4"), one);

    GSCRegion gone{};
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
