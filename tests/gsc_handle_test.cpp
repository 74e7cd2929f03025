// Tests of the catalog handle: field checks, the selections against a brute
// filter of the same fetch, lookups by number, two catalogs side by side,
// sixteen threads against serial fetches, and the standard descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <latch>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <starhaul/gsc.h>

#include "testutil.h"

namespace {

// Star rows with a repeated star: regionId's boxStars, star 7 measured three
// times and the last star twice (consecutive rows, as the catalog repeats).
std::vector<FitsRow> rowsWithRepeats(int regionId, int n, unsigned seed) {
    std::vector<FitsRow> rows = boxStars(regionId, n, seed);
    std::vector<FitsRow> out;
    for (const FitsRow& r : rows) {
        out.push_back(r);
        if (r.id == 7 || r.id == n) {
            FitsRow again = r;
            again.magE2 += 11;
            out.push_back(again);
            if (r.id == 7) out.push_back(again);
        }
    }
    return out;
}

// The fields of the tests, degrees: centre, diameter, faint limit.
struct FetchField {
    double ra, dec, fov, mag;
};
const FetchField kFields[] = {
    {90, 20, 5, 16}, {0.5, 0.5, 3, 16}, {180, 89.5, 3, 16},
    {45, -3, 4, 14}, {300, 40, 2, 16},  {200, 45, 16, 12},  // over 16 regions: read ahead with workers
};

GSCField F(double ra, double dec, double fov, double mag, int hasBright = 0, double bright = 0, int cls = 0,
           double w = 0, double h = 0) {
    GSCField g{};
    g.ra = ra;
    g.dec = dec;
    g.fov = fov;
    g.mag = mag;
    g.hasBright = hasBright;
    g.bright = bright;
    g.cls = cls;
    g.boxWidth = w;
    g.boxHeight = h;
    return g;
}

GSCField fieldOf(const FetchField& f) {
    GSCField g{};
    g.ra = f.ra * kDeg;
    g.dec = f.dec * kDeg;
    g.fov = f.fov * kDeg;
    g.mag = f.mag;
    return g;
}

// A disc holding every region the fields visit (stars from seed) and the
// probe region, in a scratch directory with two empty cache bases.
struct Disc {
    explicit Disc(unsigned seed) {
        std::set<int> ids{4615};
        for (const FetchField& f : kFields) {
            for (int id : fieldRegions(f.ra, f.dec, f.fov)) ids.insert(id);
        }
        for (int id : ids) writeDiscRegion(disc, id, rowsWithRepeats(id, 60, seed));
        makeDirs(cacheA);
        makeDirs(cacheB);
    }
    TempDir tmp;
    std::string disc = tmp / "disc", cacheA = tmp / "cacheA", cacheB = tmp / "cacheB";
};

// A catalog on disc (or none) and cache (or none), workers threads.
GSCCatalog* open(const std::string& disc, const std::string& cache, int workers = 1) {
    const char* mounts[] = {disc.c_str()};
    GSCConfig c{};
    c.cdpaths = mounts;
    c.ncdpaths = disc.empty() ? 0 : 1;
    c.chpath = cache.empty() ? nullptr : cache.c_str();
    c.workers = workers;
    char msg[GSC_MSGLEN];
    GSCCatalog* cat = GSCOpen(&c, msg);
    EXPECT_NE(cat, nullptr) << msg;
    return cat;
}

using Stars = std::vector<GSCStar>;

Stars fetch(GSCCatalog* cat, const GSCField& field) {
    GSCStar* stars = nullptr;
    size_t n = 0;
    char msg[GSC_MSGLEN];
    EXPECT_EQ(GSCCatalogFetch(cat, &field, &stars, &n, msg), 0) << msg;
    Stars out(stars, stars + n);
    free(stars);
    return out;
}

bool same(const GSCStar& a, const GSCStar& b) {
    return a.region == b.region && a.star == b.star && a.cls == b.cls && a.ra == b.ra && a.dec == b.dec &&
           a.mag == b.mag && std::strcmp(a.name, b.name) == 0;
}

void expectSame(const Stars& got, const Stars& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same(got[i], want[i])) << what << " star " << i;
}

TEST(HandleFields, RefusedWithAMessageBeforeAnythingIsRead) {
    Disc d(1);
    GSCCatalog* cat = open(d.disc, "");
    const double nan = NAN, inf = INFINITY;
    struct Case {
        const char* what;
        GSCField f;
        const char* message;
    } cases[] = {
        {"RA not a number", F(nan, 0, 0.1, 15),
         "Field centre, diameter and magnitude must be finite numbers"},
        {"Dec infinite", F(0, inf, 0.1, 15), "Field centre, diameter and magnitude must be finite numbers"},
        {"FOV not a number", F(0, 0, nan, 15), "Field centre, diameter and magnitude must be finite numbers"},
        {"Mag infinite", F(0, 0, 0.1, inf), "Field centre, diameter and magnitude must be finite numbers"},
        {"Dec -95 degrees", F(0, -95 * kDeg, 0.1, 15), "Field declination beyond 90 degrees: -95"},
        {"FOV negative", F(0, 0, -0.1 * kDeg, 15), "Field diameter outside 0 to 360 degrees: -0.1"},
        {"FOV beyond a turn", F(0, 0, 361 * kDeg, 15), "Field diameter outside 0 to 360 degrees: 361"},
        {"bright limit not a number", F(0, 0, 0.1, 15, 1, nan), "Bright limit must be a finite number"},
        {"unknown class", F(0, 0, 0.1, 15, 0, 0, 7), "Unknown class selection: 7"},
        {"box of 180 degrees", F(0, 0, 6, 15, 0, 0, 0, kPi, 0),
         "Box sides must be above 0 and below 180 degrees"},
        {"box beyond the circle", F(0, 0, 1 * kDeg, 15, 0, 0, 0, 1 * kDeg, 0),
         "Box corners lie outside the field circle: give a diameter of at least 1.4142 degrees"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char msg[GSC_MSGLEN] = "";
        EXPECT_EQ(GSCCatalogCount(cat, &c.f, msg), -1);
        EXPECT_STREQ(msg, c.message);
        EXPECT_EQ(GSCCatalogEach(cat, &c.f, nullptr, nullptr, msg), -1);
        int ids[4];
        EXPECT_EQ(GSCFieldRegions(&c.f, ids, 4, msg), -1);
    }
    // The process-wide call refuses too, where it once answered 0 stars.
    char msg[GSC_MSGLEN];
    EXPECT_EQ(GSCSetup(d.disc.c_str(), nullptr, msg), 0) << msg;
    EXPECT_EQ(GSCFetch(0, -95 * kDeg, 0.1, 15, nullptr, 0, msg), -1);
    EXPECT_STREQ(msg, "Field declination beyond 90 degrees: -95");
    GSCClose(cat);
}

// Gnomonic coordinates of a star about the field centre.
std::pair<double, double> tangent(const GSCField& f, const GSCStar& s) {
    const double dra = s.ra - f.ra;
    const double cosc = std::sin(f.dec) * std::sin(s.dec) + std::cos(f.dec) * std::cos(s.dec) * std::cos(dra);
    if (cosc <= 0) return {INFINITY, INFINITY};
    return {std::cos(s.dec) * std::sin(dra) / cosc,
            (std::cos(f.dec) * std::sin(s.dec) - std::sin(f.dec) * std::cos(s.dec) * std::cos(dra)) / cosc};
}

TEST(HandleSelections, EachSelectionIsTheBruteFilterOfTheWholeField) {
    Disc d(2);
    for (const char* source : {"disc", "cache"}) {
        SCOPED_TRACE(source);
        const bool cached = std::string(source) == "cache";
        GSCCatalog* cat = cached ? open(d.disc, d.cacheA) : open(d.disc, "");
        for (const FetchField& fd : kFields) {
            const GSCField all = fieldOf(fd);
            SCOPED_TRACE(fd.ra);
            SCOPED_TRACE(fd.dec);
            if (cached) fetch(cat, all);  // loads the regions; the fetches below read the cache
            const Stars every = fetch(cat, all);
            ASSERT_FALSE(every.empty());
            struct Sel {
                const char* what;
                int hasBright;
                double bright;
                int cls;
                double w, h;  // box, degrees
            } sels[] = {
                {"bright 12", 1, 12, GSC_CLASS_ANY, 0, 0},
                {"stars only", 0, 0, GSC_CLASS_STAR, 0, 0},
                {"others only", 0, 0, GSC_CLASS_OTHER, 0, 0},
                {"range and stars", 1, 10.5, GSC_CLASS_STAR, 0, 0},
                {"square box", 0, 0, GSC_CLASS_ANY, fd.fov / 2, 0},
                {"wide box", 0, 0, GSC_CLASS_ANY, fd.fov / 1.6, fd.fov / 4},
                {"box, bright, others", 1, 9, GSC_CLASS_OTHER, fd.fov / 2, fd.fov / 3},
            };
            for (const Sel& s : sels) {
                SCOPED_TRACE(s.what);
                GSCField f = all;
                f.hasBright = s.hasBright;
                f.bright = s.bright;
                f.cls = s.cls;
                f.boxWidth = s.w * kDeg;
                f.boxHeight = s.h * kDeg;
                Stars want;
                for (const GSCStar& st : every) {
                    if (s.hasBright && st.mag < s.bright) continue;
                    if (s.cls == GSC_CLASS_STAR && st.cls != 0) continue;
                    if (s.cls == GSC_CLASS_OTHER && st.cls == 0) continue;
                    if (s.w > 0) {
                        const auto [xi, eta] = tangent(f, st);
                        const double h = s.h > 0 ? s.h : s.w;
                        if (std::fabs(xi) > std::tan(s.w * kDeg / 2) ||
                            std::fabs(eta) > std::tan(h * kDeg / 2))
                            continue;
                    }
                    want.push_back(st);
                }
                expectSame(fetch(cat, f), want, s.what);
                char msg[GSC_MSGLEN];
                EXPECT_EQ(GSCCatalogCount(cat, &f, msg), static_cast<int>(want.size())) << msg;
            }
        }
        GSCClose(cat);
    }
}

TEST(HandleFind, EveryRowOfAStarInFileOrderFromTheDiscOrItsCacheFile) {
    Disc d(3);
    const int region = fieldRegions(kFields[0].ra, kFields[0].dec, kFields[0].fov)[0];
    const std::vector<FitsRow> rows = rowsWithRepeats(region, 60, 3);
    auto collect = [](const GSCStar* s, void* ctx) {
        static_cast<Stars*>(ctx)->push_back(*s);
        return 0;
    };
    struct Case {
        const char* what;
        int star;
        size_t disc, cache;  // rows handed over from each
    } cases[] = {
        {"first star", 1, 1, 1},    {"repeated star", 7, 3, 1}, {"last star, repeated", 60, 2, 1},
        {"missing star", 61, 0, 0}, {"star 0", 0, 0, 0},
    };
    GSCCatalog* disc = open(d.disc, "");
    GSCCatalog* loader = open(d.disc, d.cacheA);
    GSCCatalog* cache = open("", d.cacheA);
    char msg[GSC_MSGLEN];
    // Before a lookup the cache alone has no file; the loader's lookup makes it.
    Stars none;
    EXPECT_EQ(GSCCatalogFind(cache, region, 1, collect, &none, msg), -1);
    EXPECT_EQ(GSCCatalogFind(loader, region, 1, nullptr, nullptr, msg), 1) << msg;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stars fromDisc, fromCache;
        EXPECT_EQ(GSCCatalogFind(disc, region, c.star, collect, &fromDisc, msg), static_cast<int>(c.disc))
            << msg;
        EXPECT_EQ(GSCCatalogFind(cache, region, c.star, collect, &fromCache, msg), static_cast<int>(c.cache))
            << msg;
        ASSERT_EQ(fromDisc.size(), c.disc);
        ASSERT_EQ(fromCache.size(), c.cache);
        std::vector<int> mags;
        for (const FitsRow& r : rows) {
            if (r.id == c.star) mags.push_back(r.magE2);
        }
        for (size_t i = 0; i < fromDisc.size(); ++i) {
            EXPECT_EQ(fromDisc[i].region, region);
            EXPECT_EQ(fromDisc[i].star, c.star);
            EXPECT_EQ(std::lround(fromDisc[i].mag * 100), mags[i]) << "file order";
        }
        if (!fromCache.empty()) {
            EXPECT_EQ(fromCache[0].star, c.star);
            EXPECT_NEAR(fromCache[0].ra, fromDisc[0].ra, 1e-5);
            EXPECT_NEAR(fromCache[0].mag, fromDisc[0].mag, 1e-3);
        }
    }
    for (int bad : {0, -1, 9538}) {
        EXPECT_EQ(GSCCatalogFind(disc, bad, 1, nullptr, nullptr, msg), -1);
        EXPECT_EQ(std::string(msg), "Region number outside 1 to 9537: " + std::to_string(bad));
    }
    GSCClose(disc);
    GSCClose(loader);
    GSCClose(cache);
}

TEST(HandleCatalogs, TwoCatalogsInterleavedEachGiveTheirOwnAnswers) {
    Disc one(4), two(5);
    GSCCatalog* a = open(one.disc, one.cacheA);
    GSCCatalog* b = open(two.disc, two.cacheA, 8);
    // The references: each disc alone, and each cache alone once loaded.
    GSCCatalog* aDisc = open(one.disc, "");
    GSCCatalog* bDisc = open(two.disc, "");
    for (int round = 0; round < 2; ++round) {
        for (const FetchField& fd : kFields) {
            const GSCField f = fieldOf(fd);
            const Stars gotA = fetch(a, f), gotB = fetch(b, f);
            if (round == 0) {
                expectSame(gotA, fetch(aDisc, f), "first disc");
                expectSame(gotB, fetch(bDisc, f), "second disc");
            } else {
                GSCCatalog* aCache = open("", one.cacheA);
                GSCCatalog* bCache = open("", two.cacheA);
                expectSame(gotA, fetch(aCache, f), "first cache");
                expectSame(gotB, fetch(bCache, f), "second cache");
                GSCClose(aCache);
                GSCClose(bCache);
            }
            EXPECT_FALSE(gotA.size() == gotB.size() &&
                         std::equal(gotA.begin(), gotA.end(), gotB.begin(), same));
        }
    }
    // Each cache tree is the one a lone load of its disc writes.
    for (Disc* d : {&one, &two}) {
        GSCCatalog* lone = open(d->disc, d->cacheB);
        for (const FetchField& fd : kFields) fetch(lone, fieldOf(fd));
        GSCClose(lone);
        EXPECT_EQ(cacheTree(d->cacheA), cacheTree(d->cacheB));
    }
    for (GSCCatalog* c : {a, b, aDisc, bDisc}) GSCClose(c);
}

// Sixteen threads at once: eight on one shared catalog, eight on catalogs of
// their own, all on one cache that starts empty, every field twice over, so
// that some threads load regions from the disc while others read the same
// regions' files or write them at the same moment. Each region of a result
// is whole from one source: exactly the serial fetch's stars of that region
// from the disc, or from the cache.
TEST(HandleThreads, SixteenThreadsGiveTheSerialRecordsAndTheSerialCacheTree) {
    Disc d(6);
    const int nf = static_cast<int>(std::size(kFields));
    // Serial references: from the disc alone, then a serial load into cacheB
    // and the same fields from that cache alone.
    std::vector<Stars> fromDisc(nf), fromCache(nf);
    GSCCatalog* ref = open(d.disc, "");
    GSCCatalog* load = open(d.disc, d.cacheB);
    for (int i = 0; i < nf; ++i) {
        fromDisc[i] = fetch(ref, fieldOf(kFields[i]));
        fetch(load, fieldOf(kFields[i]));
    }
    GSCCatalog* cached = open("", d.cacheB);
    for (int i = 0; i < nf; ++i) fromCache[i] = fetch(cached, fieldOf(kFields[i]));
    for (GSCCatalog* c : {ref, load, cached}) GSCClose(c);

    GSCCatalog* shared = open(d.disc, d.cacheA, 4);
    constexpr int kThreads = 16;
    std::vector<std::vector<Stars>> got(kThreads);
    std::vector<std::thread> threads;
    std::latch start(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            GSCCatalog* own = t % 2 == 0 ? shared : open(d.disc, d.cacheA, t % 4 == 1 ? 1 : 3);
            start.arrive_and_wait();
            for (int k = 0; k < 2 * nf; ++k) got[t].push_back(fetch(own, fieldOf(kFields[(t + k) % nf])));
            if (own != shared) GSCClose(own);
        });
    }
    for (std::thread& th : threads) th.join();
    GSCClose(shared);

    // The stars of each region, in order, from a result.
    auto byRegion = [](const Stars& s) {
        std::map<int, Stars> out;
        std::vector<int> order;
        for (const GSCStar& st : s) {
            if (out.find(st.region) == out.end()) order.push_back(st.region);
            out[st.region].push_back(st);
        }
        return std::make_pair(order, out);
    };
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < 2 * nf; ++k) {
            const int i = (t + k) % nf;
            SCOPED_TRACE("thread " + std::to_string(t) + " field " + std::to_string(i));
            const auto [order, regions] = byRegion(got[t][k]);
            const auto [discOrder, discRegions] = byRegion(fromDisc[i]);
            const auto [cacheOrder, cacheRegions] = byRegion(fromCache[i]);
            (void)cacheOrder;
            for (const auto& [id, stars] : regions) {
                const Stars& a = discRegions.count(id) ? discRegions.at(id) : Stars{};
                const Stars& b = cacheRegions.count(id) ? cacheRegions.at(id) : Stars{};
                const bool asDisc =
                    stars.size() == a.size() && std::equal(stars.begin(), stars.end(), a.begin(), same);
                const bool asCache =
                    stars.size() == b.size() && std::equal(stars.begin(), stars.end(), b.begin(), same);
                EXPECT_TRUE(asDisc || asCache) << "region " << id;
            }
            // Regions in scan order, none but the references' ones.
            for (int id : order) EXPECT_TRUE(discRegions.count(id) || cacheRegions.count(id)) << id;
            std::vector<int> seen;
            for (int id : discOrder) {
                if (regions.count(id)) seen.push_back(id);
            }
            EXPECT_EQ(order, seen) << "scan order";
        }
    }
    EXPECT_EQ(cacheTree(d.cacheA), cacheTree(d.cacheB));
    for (const std::string& band : listDir(d.cacheA)) {
        for (const std::string& name : listDir(d.cacheA + "/" + band)) EXPECT_EQ(name.back(), 'h') << name;
    }
}

// Eight threads of small cones on one catalog whose region cache holds a
// few regions at a time, so that files and their indexes are kept, made and
// dropped while other threads read them: every cone the serial answer.
TEST(HandleThreads, SmallConesThroughASharedRegionCache) {
    TempDir tmp;
    const std::string disc = tmp / "disc", cache = tmp / "cache";
    const FetchField around[] = {{90, 20, 3, 20}, {300, 40, 3, 20}};
    std::set<int> ids{4615};
    for (const FetchField& f : around)
        for (int id : fieldRegions(f.ra, f.dec, f.fov)) ids.insert(id);
    for (int id : ids) writeDiscRegion(disc, id, boxStars(id, 1500, 4));
    makeDirs(cache);
    GSCCatalog* loader = open(disc, cache);
    for (const FetchField& f : around) fetch(loader, fieldOf(f));
    GSCClose(loader);

    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<GSCField> cones;
    for (int i = 0; i < 160; ++i) {
        const FetchField& f = around[i % 2];
        cones.push_back(fieldOf({f.ra + u(rng), f.dec + u(rng), 0.3 + 0.2 * u(rng), 20}));
    }
    GSCCatalog* plain = open("", cache);
    std::vector<Stars> want;
    for (const GSCField& g : cones) want.push_back(fetch(plain, g));
    GSCClose(plain);

    GSCCatalog* shared = open("", cache);
    char msg[GSC_MSGLEN];
    ASSERT_EQ(GSCCatalogRegionCache(shared, 60000, msg), 0) << msg;  // about three regions and indexes
    constexpr int kThreads = 8;
    std::vector<std::vector<Stars>> got(kThreads);
    std::vector<std::thread> threads;
    std::latch start(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (size_t k = 0; k < cones.size(); ++k)
                got[t].push_back(fetch(shared, cones[(t * 7 + k) % cones.size()]));
        });
    }
    for (std::thread& th : threads) th.join();
    GSCClose(shared);
    for (int t = 0; t < kThreads; ++t) {
        for (size_t k = 0; k < cones.size(); ++k) {
            const size_t i = (t * 7 + k) % cones.size();
            expectSame(got[t][k], want[i], "thread " + std::to_string(t) + " cone " + std::to_string(i));
        }
    }
}

// A fetch's warning lines reach the catalog's reporter, in order, and no
// standard stream; the progress function follows the scan over the field's
// regions, and stopping it fails the fetch with "Fetch stopped", no file
// left half written.
TEST(HandleReports, LinesGoToTheReporterAndProgressCanStopTheFetch) {
    Disc d(8);
    const FetchField& fd = kFields[5];
    const std::vector<int> ids = fieldRegions(fd.ra, fd.dec, fd.fov);
    ASSERT_GT(ids.size(), 16u);
    std::vector<std::string> want;
    for (int k : {1, 4}) {
        // Tables that promise three rows more than they hold.
        const std::vector<FitsRow> rows = rowsWithRepeats(ids[k], 60, 8);
        std::string data;
        for (const FitsRow& r : rows) {
            char row[FITS_ROWLEN];
            fitsFormatRow(r, row);
            data.append(row, FITS_ROWLEN);
        }
        char rel[64];
        int south = 0;
        ASSERT_EQ(GSCRegionFile(ids[k], rel, sizeof rel, &south), 0);
        writeFile(d.disc + "/" + rel, fitsRegionHeader(ids[k], static_cast<long>(rows.size()) + 3) + data);
        const std::string path(rel);
        want.push_back(path.substr(path.rfind('/') + 1) + ": 3 stars short");
    }
    want.push_back("1 more regions not cached");

    struct Seen {
        std::vector<std::string> lines;
        std::vector<GSCProgress> progress;
        int stopAfter = -1;  // regions done at which to stop; -1 never
    } seen;
    const char* mounts[] = {d.disc.c_str()};
    GSCConfig c{};
    c.cdpaths = mounts;
    c.ncdpaths = 1;
    c.chpath = d.cacheA.c_str();
    c.workers = 4;
    c.report = [](const char* line, void* ctx) { static_cast<Seen*>(ctx)->lines.push_back(line); };
    c.reportCtx = &seen;
    c.progress = [](const GSCProgress* p, void* ctx) {
        auto* s = static_cast<Seen*>(ctx);
        s->progress.push_back(*p);
        return s->stopAfter >= 0 && p->regionsDone >= s->stopAfter ? 1 : 0;
    };
    c.progressCtx = &seen;
    char msg[GSC_MSGLEN];
    GSCCatalog* cat = GSCOpen(&c, msg);
    ASSERT_NE(cat, nullptr) << msg;
    const GSCField f = fieldOf(fd);

    // Stopped early: a failure, whole files only, and fewer than the field's.
    seen.stopAfter = 3;
    EXPECT_EQ(GSCCatalogCount(cat, &f, msg), -1);
    EXPECT_STREQ(msg, "Fetch stopped");
    const auto partial = cacheTree(d.cacheA);
    EXPECT_LT(partial.size(), ids.size());
    for (const auto& [path, bytes] : partial) EXPECT_EQ(path.back(), 'h') << path;

    seen = Seen{};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_GT(GSCCatalogCount(cat, &f, msg), 0) << msg;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(seen.lines, want);
    ASSERT_FALSE(seen.progress.empty());
    for (size_t i = 0; i < seen.progress.size(); ++i) {
        const GSCProgress& p = seen.progress[i];
        EXPECT_EQ(p.regionsTotal, static_cast<int>(ids.size()));
        EXPECT_GE(p.percent, 0);
        EXPECT_LE(p.percent, 100);
        EXPECT_LE(p.regionsDone, p.regionsTotal);
        if (i > 0) {
            EXPECT_GE(p.percent, seen.progress[i - 1].percent);
            EXPECT_GE(p.regionsDone, seen.progress[i - 1].regionsDone);
        }
    }
    EXPECT_GE(seen.progress.back().regionsDone, static_cast<int>(ids.size()) - 1);
    GSCClose(cat);
}

// The files workers made are linked after their region's visit, in scan
// order, off the fetching thread: with 8 and 64 workers a fetch gives what
// one thread gives - the stars, the reporter's lines in their order, the
// cache files - when the stream stops inside a region read ahead (it and
// every later region stay uncached) and when a link fails (a directory put
// in the file's place during its region's visit) before a later line.
TEST(HandleWorkers, FilesLinkedAfterTheVisitGiveOneThreadsLinesAndFiles) {
    Disc d(9);
    const FetchField& fd = kFields[5];
    const GSCField field = fieldOf(fd);
    const std::vector<int> ids = fieldRegions(fd.ra, fd.dec, fd.fov);
    std::map<int, int> starsOf;
    GSCCatalog* ref = open(d.disc, "");
    const Stars all = fetch(ref, field);
    GSCClose(ref);
    for (const GSCStar& s : all) starsOf[s.region]++;
    // Regions well past the 16 the fetching thread reads before workers
    // start, with two stars or more in the field.
    std::vector<int> later;
    for (size_t i = 24; i < ids.size(); ++i) {
        if (starsOf[ids[i]] >= 2) later.push_back(static_cast<int>(i));
    }
    ASSERT_GE(later.size(), 3u);
    // After them, a region with a star the cache record cannot hold.
    const int unfit = ids[later[2]];
    std::vector<FitsRow> rows = rowsWithRepeats(unfit, 60, 9);
    rows[rows.size() / 2].id = 70000;
    writeDiscRegion(d.disc, unfit, rows);

    const struct Case {
        const char* what;
        int stopIn;   // index in ids of the region the stream stops in, -1 none
        int stopAt;   // ... at its stopAt-th star
        int blockIn;  // index of the region whose file a directory blocks, -1 none
    } cases[] = {
        {"stopped at a region's first star", later[0], 1, -1},
        {"stopped at a region's second star", later[0], 2, -1},
        {"a link failing, then a later region's line", -1, 0, later[0]},
        {"a link failing, then the stream stopped", later[1], 1, later[0]},
    };
    // What the stream is handed: the stars, where to stop, what to block.
    struct Run {
        int stopRegion = 0, stopAt = 0;
        std::string block;  // the path to make a directory at, at the region's first star
        int blockRegion = 0;
        Stars stars;
        int inStop = 0;
        std::vector<std::string> lines;
    };
    const std::string cache = d.tmp / "cache";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool stops = c.stopIn >= 0;
        std::vector<std::string> wantLines;
        if (c.blockIn >= 0)
            wantLines.push_back(cache + "/" + cacheName(ids[c.blockIn]) + ": " + strerror(EISDIR));
        if (!stops) wantLines.push_back("1 more regions not cached");
        std::set<std::string> wantFiles;
        for (int i = 0; i < static_cast<int>(ids.size()); ++i) {
            if ((!stops || i < c.stopIn) && i != c.blockIn && (stops || ids[i] != unfit)) {
                wantFiles.insert(cacheName(ids[i]));
            }
        }
        std::map<std::string, std::string> oneThreadFiles;
        for (int workers : {1, 8, 64}) {
            SCOPED_TRACE(std::to_string(workers) + " workers");
            std::filesystem::remove_all(cache);
            // Every band there already: the workers make every file.
            for (int id : ids) makeDirs(cache + "/" + regionOf(id).dir);
            Run r;
            r.stopRegion = stops ? ids[c.stopIn] : 0;
            r.stopAt = c.stopAt;
            r.blockRegion = c.blockIn >= 0 ? ids[c.blockIn] : 0;
            if (c.blockIn >= 0) r.block = cache + "/" + cacheName(ids[c.blockIn]);
            const char* mounts[] = {d.disc.c_str()};
            GSCConfig config{};
            config.cdpaths = mounts;
            config.ncdpaths = 1;
            config.chpath = cache.c_str();
            config.workers = workers;
            config.report = [](const char* line, void* ctx) {
                static_cast<Run*>(ctx)->lines.push_back(line);
            };
            config.reportCtx = &r;
            char msg[GSC_MSGLEN] = "";
            GSCCatalog* cat = GSCOpen(&config, msg);
            ASSERT_NE(cat, nullptr) << msg;
            auto take = [](const GSCStar* s, void* ctx) {
                auto* run = static_cast<Run*>(ctx);
                if (s->region == run->blockRegion && !fileExists(run->block)) makeDirs(run->block);
                run->stars.push_back(*s);
                return s->region == run->stopRegion && ++run->inStop == run->stopAt ? 1 : 0;
            };
            const int n = GSCCatalogEach(cat, &field, take, &r, msg);
            GSCClose(cat);
            EXPECT_EQ(n, static_cast<int>(r.stars.size())) << msg;
            if (!stops) expectSame(r.stars, all, "the whole field");
            EXPECT_EQ(r.lines, wantLines);
            if (!r.block.empty()) rmdir(r.block.c_str());
            const std::map<std::string, std::string> files = cacheTree(cache);
            std::set<std::string> names;
            for (const auto& [name, bytes] : files) names.insert(name);
            EXPECT_EQ(names, wantFiles);
            if (workers == 1) {
                oneThreadFiles = files;
            } else {
                EXPECT_TRUE(files == oneThreadFiles) << "cache files differ from one thread's";
            }
        }
    }
}

TEST(HandleOpen, MakesSureTheStandardDescriptorsAreOpen) {
    Disc d(7);
    RunOptions closed;
    closed.closedStdio = true;
    Child child = startChild(
        [&] {
            GSCCatalog* cat = open(d.disc, d.cacheA, 8);
            if (cat == nullptr) return 2;
            char msg[GSC_MSGLEN];
            for (int fd = 0; fd < 3; ++fd) {
                if (fcntl(fd, F_GETFD) == -1) return 3;
            }
            // Held, not usable: output fails as on a closed descriptor.
            if (write(1, "x", 1) != -1 || errno != EBADF) return 5;
            GSCField f = fieldOf(kFields[0]);
            return GSCCatalogCount(cat, &f, msg) > 0 ? 0 : 4;
        },
        closed, "closed descriptors");
    ASSERT_TRUE(waitFor(child));
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 0);
    // The cache files hold their header and records, nothing else.
    for (const auto& [path, bytes] : cacheTree(d.cacheA)) {
        const size_t eol = bytes.find('\n');
        ASSERT_NE(eol, std::string::npos) << path;
        const int count = std::stoi(bytes.substr(10, 5));
        EXPECT_EQ(bytes.size(), eol + 1 + 8u * count) << path;
    }
}

}  // namespace
