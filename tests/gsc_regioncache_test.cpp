// Tests of a catalog's region cache (GSCCatalogRegionCache): the same
// stars with it on and off over a table of fields, fetches and matches;
// a cache file replaced by another load, or rewritten in place, read anew;
// a bound smaller than the fields' files still answers every field.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <starhaul/gsc.h>

#include "gsc/regioncache.h"

#include "testutil.h"

namespace {

struct FieldDeg3 {
    double ra, dec, fov, mag;
};
const FieldDeg3 kFields[] = {
    {90, 20, 3, 16}, {0.5, 0.5, 2, 16}, {180, 89.5, 2, 14}, {45, -3, 2.5, 12}, {90.3, 20.2, 0.2, 20},
};

GSCField fieldOf(const FieldDeg3& f) {
    GSCField g{};
    g.ra = f.ra * kDeg;
    g.dec = f.dec * kDeg;
    g.fov = f.fov * kDeg;
    g.mag = f.mag;
    return g;
}

GSCCatalog* open(const std::string& disc, const std::string& cache) {
    const char* mounts[] = {disc.c_str()};
    GSCConfig c{};
    c.cdpaths = mounts;
    c.ncdpaths = disc.empty() ? 0 : 1;
    c.chpath = cache.c_str();
    char msg[GSC_MSGLEN];
    GSCCatalog* cat = GSCOpen(&c, msg);
    EXPECT_NE(cat, nullptr) << msg;
    return cat;
}

std::vector<GSCStar> fetch(GSCCatalog* cat, const GSCField& field) {
    GSCStar* stars = nullptr;
    size_t n = 0;
    char msg[GSC_MSGLEN];
    EXPECT_EQ(GSCCatalogFetch(cat, &field, &stars, &n, msg), 0) << msg;
    std::vector<GSCStar> out(stars, stars + n);
    free(stars);
    return out;
}

void expectSame(const std::vector<GSCStar>& a, const std::vector<GSCStar>& b, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].region, b[i].region) << what << " " << i;
        EXPECT_EQ(a[i].star, b[i].star) << what << " " << i;
        EXPECT_EQ(a[i].ra, b[i].ra) << what << " " << i;
        EXPECT_EQ(a[i].dec, b[i].dec) << what << " " << i;
        EXPECT_EQ(a[i].mag, b[i].mag) << what << " " << i;
        EXPECT_EQ(a[i].cls, b[i].cls) << what << " " << i;
    }
}

// Region id's cache file below the cache base.
std::string cacheFileOf(const std::string& cache, int id) {
    char rel[64];
    int south = 0;
    EXPECT_EQ(GSCRegionFile(id, rel, sizeof rel, &south), 0);
    const std::string r(rel);  // "gsc/n0000/0001.gsc"
    return cache + "/" + r.substr(4, 5) + "/" + r.substr(10, 4) + ".ech";
}

// Two discs of the fields' regions with different stars (n and 3n/4 a
// region), and a cache of disc a loaded by field fetches.
struct Discs {
    explicit Discs(int n = 200) {
        std::set<int> ids{4615};
        for (const FieldDeg3& f : kFields)
            for (int id : fieldRegions(f.ra, f.dec, f.fov)) ids.insert(id);
        for (int id : ids) {
            writeDiscRegion(a, id, boxStars(id, n, 1));
            writeDiscRegion(b, id, boxStars(id, n * 3 / 4, 2));
        }
        makeDirs(cache);
        GSCCatalog* loader = open(a, cache);
        for (const FieldDeg3& f : kFields) fetch(loader, fieldOf(f));
        GSCClose(loader);
    }
    TempDir tmp;
    std::string a = tmp / "a", b = tmp / "b", cache = tmp / "cache";
};

TEST(RegionCache, SameStarsOnAndOffAndWithASmallBound) {
    Discs d;
    GSCCatalog* off = open("", d.cache);
    GSCCatalog* on = open("", d.cache);
    GSCCatalog* small = open("", d.cache);
    char msg[GSC_MSGLEN];
    ASSERT_EQ(GSCCatalogRegionCache(on, 64 << 20, msg), 0) << msg;
    ASSERT_EQ(GSCCatalogRegionCache(small, 4000, msg), 0) << msg;  // about two regions' files
    for (int round = 0; round < 3; ++round) {
        for (const FieldDeg3& f : kFields) {
            const GSCField g = fieldOf(f);
            const std::vector<GSCStar> want = fetch(off, g);
            const std::string what = "field " + std::to_string(f.ra) + " " + std::to_string(f.dec);
            expectSame(fetch(on, g), want, what + ", cache on, round " + std::to_string(round));
            expectSame(fetch(small, g), want, what + ", small bound, round " + std::to_string(round));
            EXPECT_EQ(GSCCatalogCount(on, &g, msg), static_cast<int>(want.size())) << what;
            // The match reads through the same memory.
            std::vector<double> ra, dec;
            for (size_t i = 0; i < want.size(); i += 7) {
                ra.push_back(want[i].ra + 1e-6);
                dec.push_back(want[i].dec);
            }
            GSCMatchSpec spec{};
            spec.radius = 2e-5;
            spec.nth = 1;
            spec.mag = INFINITY;
            std::vector<GSCMatch> m1(ra.size()), m2(ra.size());
            ASSERT_GE(GSCCatalogMatch(off, ra.data(), dec.data(), ra.size(), &spec, m1.data(), msg), 0)
                << msg;
            ASSERT_GE(GSCCatalogMatch(small, ra.data(), dec.data(), ra.size(), &spec, m2.data(), msg), 0)
                << msg;
            for (size_t i = 0; i < ra.size(); ++i) {
                EXPECT_EQ(m1[i].region, m2[i].region) << what;
                EXPECT_EQ(m1[i].star, m2[i].star) << what;
            }
        }
    }
    GSCClose(off);
    GSCClose(on);
    GSCClose(small);
}

// Small cones anywhere over the fields' regions, with and without
// selections, give the same stars from the region cache's memory (where
// records are found by their declination codes) as from the files.
TEST(RegionCache, SmallConesFromMemorySameAsFromFiles) {
    Discs d(1500);  // regions large enough to be indexed
    GSCCatalog* off = open("", d.cache);
    GSCCatalog* on = open("", d.cache);
    char msg[GSC_MSGLEN];
    ASSERT_EQ(GSCCatalogRegionCache(on, 64 << 20, msg), 0) << msg;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0, 1);
    size_t stars = 0;
    for (int i = 0; i < 400; ++i) {
        const FieldDeg3& f = kFields[i % 5];
        GSCField g = fieldOf({f.ra + (u(rng) - 0.5) * f.fov, f.dec + (u(rng) - 0.5) * f.fov,
                              0.02 + 0.6 * u(rng) * u(rng), 10 + 7 * u(rng)});
        if (std::fabs(g.dec) > kPi / 2) g.dec = std::copysign(kPi / 2, g.dec);
        if (i % 4 == 1) g.cls = GSC_CLASS_STAR;
        if (i % 4 == 2) {
            g.hasBright = 1;
            g.bright = 8;
        }
        if (i % 4 == 3) g.boxWidth = g.boxHeight = g.fov / 2;
        const std::vector<GSCStar> want = fetch(off, g);
        stars += want.size();
        for (int round = 0; round < 2; ++round) expectSame(fetch(on, g), want, "cone " + std::to_string(i));
    }
    EXPECT_GT(stars, 400u);  // the cones hold stars, not just empty answers
    GSCClose(off);
    GSCClose(on);
}

// An index given to kept bytes counts in the bound (the least recently used
// others make room), one given to bytes that left the cache is let go, and
// what a reader holds stays readable after it left.
TEST(RegionCache, IndexesCountInTheBound) {
    gsc::RegionCache* rc = gsc::regionCacheNew(10000);
    ASSERT_NE(rc, nullptr);
    struct stat st {};
    const std::vector<unsigned char> file(2000, 7);
    for (int id = 1; id <= 4; ++id) gsc::regionCachePut(rc, id, st, file.data(), file.size());
    EXPECT_EQ(gsc::regionCacheHeld(rc), 8000u);

    const gsc::RegionHeld* four = gsc::regionCacheHold(rc, 4, st);
    ASSERT_NE(four, nullptr);
    EXPECT_FALSE(gsc::regionHeldWantsIndex(four));  // one read alone makes none
    EXPECT_TRUE(gsc::regionHeldWantsIndex(four));
    gsc::regionCacheIndex(rc, four, calloc(3000, 1), 3000);
    EXPECT_NE(gsc::regionHeldIndex(four), nullptr);
    EXPECT_EQ(gsc::regionCacheHeld(rc), 9000u);  // region 1 made room
    EXPECT_EQ(gsc::regionCacheHold(rc, 1, st), nullptr);
    gsc::regionCacheIndex(rc, four, calloc(3000, 1), 3000);  // a second one is let go
    EXPECT_EQ(gsc::regionCacheHeld(rc), 9000u);

    // Replaced while held: the old bytes stay readable, no longer count, and
    // take no index.
    const gsc::RegionHeld* two = gsc::regionCacheHold(rc, 2, st);
    ASSERT_NE(two, nullptr);
    gsc::regionCachePut(rc, 2, st, file.data(), 1000);
    EXPECT_EQ(gsc::regionCacheHeld(rc), 8000u);
    gsc::regionCacheIndex(rc, two, calloc(100, 1), 100);
    EXPECT_EQ(gsc::regionHeldIndex(two), nullptr);
    EXPECT_EQ(gsc::regionCacheHeld(rc), 8000u);
    size_t len = 0;
    EXPECT_EQ(gsc::regionHeldBytes(two, &len)[1999], 7);
    EXPECT_EQ(len, 2000u);
    gsc::regionCacheRelease(two);
    gsc::regionCacheRelease(four);
    gsc::regionCacheFree(rc);
}

// A cache file replaced by a load from another disc (a new file renamed
// over it), or rewritten in place at the same size, is read anew.
TEST(RegionCache, AReplacedOrRewrittenFileIsReadAnew) {
    Discs d;
    const FieldDeg3& f = kFields[4];
    const GSCField g = fieldOf(f);
    GSCCatalog* on = open("", d.cache);
    char msg[GSC_MSGLEN];
    ASSERT_EQ(GSCCatalogRegionCache(on, 64 << 20, msg), 0) << msg;
    const std::vector<GSCStar> fromA = fetch(on, g);
    ASSERT_FALSE(fromA.empty());

    // Replaced: the field's cache files removed and loaded from disc b.
    const std::vector<int> ids = fieldRegions(f.ra, f.dec, f.fov);
    for (int id : ids) ASSERT_EQ(unlink(cacheFileOf(d.cache, id).c_str()), 0);
    GSCCatalog* loader = open(d.b, d.cache);
    fetch(loader, g);
    GSCClose(loader);
    GSCCatalog* plain = open("", d.cache);
    const std::vector<GSCStar> fromB = fetch(plain, g);
    EXPECT_NE(fromB.size(), fromA.size());
    expectSame(fetch(on, g), fromB, "after the load from disc b");

    // Rewritten in place: every record's magnitude word changed, same size.
    for (int id : ids) {
        const std::string path = cacheFileOf(d.cache, id);
        std::string bytes = readFile(path);
        const size_t at = bytes.find('\n') + 1;
        for (size_t r = at; r + 8 <= bytes.size(); r += 8) bytes[r + 7] = static_cast<char>(bytes[r + 7] ^ 1);
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
    const std::vector<GSCStar> rewritten = fetch(plain, g);
    expectSame(fetch(on, g), rewritten, "after the rewrite in place");
    ASSERT_EQ(rewritten.size(), fromB.size());
    EXPECT_NE(rewritten[0].mag, fromB[0].mag);
    GSCClose(plain);
    GSCClose(on);
}

}  // namespace
