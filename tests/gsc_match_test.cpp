// Tests of the match: GSCCatalogMatch and GSCCatalogMatchEach against brute
// force over the stars a field fetch delivers (every star within the radius
// of each target), on the cache and on the disc, over uniform, clustered and
// displaced target sets across 0h and the equator, at the pole and across
// band and region boundaries, the nearest and second nearest, each
// selection, and one thread against several.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <starhaul/gsc.h>

#include "testutil.h"

namespace {

constexpr double kArcsec = kDeg / 3600;
constexpr int kStarsPerRegion = 300;

// The fixture's sky: fields (degrees) whose regions, and those of a border
// of a degree around them, are on the disc; targets lie inside the field,
// clear of its edge by their radius.
struct Sky {
    const char* what;
    double ra, dec, fov;
};
const Sky kSkies[] = {
    {"across 0h and the equator", 0, 0, 4},
    {"at the north pole", 0, 90, 5},
    {"across the band boundary at 7.5 degrees", 100, 7.5, 4},
    {"south, across region boundaries", 200, -31, 4},
};

// Separation of two positions, radians (Vincenty's form, written out here
// independently of the library).
double sep(double ra1, double dec1, double ra2, double dec2) {
    const double d = ra2 - ra1;
    const double x = std::cos(dec2) * std::sin(d);
    const double y = std::cos(dec1) * std::sin(dec2) - std::sin(dec1) * std::cos(dec2) * std::cos(d);
    const double z = std::sin(dec1) * std::sin(dec2) + std::cos(dec1) * std::cos(dec2) * std::cos(d);
    return std::atan2(std::hypot(x, y), z);
}

// The disc of every sky's regions (rows with stars measured twice, as the
// catalog has them), an empty cache, and a second cache filled from the
// disc by field fetches.
struct Fixture {
    Fixture() {
        std::set<int> ids{4615};
        for (const Sky& s : kSkies)
            for (int id : fieldRegions(s.ra, s.dec, s.fov + 2)) ids.insert(id);
        unsigned seed = 11;
        for (int id : ids) {
            std::vector<FitsRow> rows;
            for (const FitsRow& r : boxStars(id, kStarsPerRegion, seed++)) {
                rows.push_back(r);
                if (r.id % 50 == 7) {
                    FitsRow again = r;
                    again.decE5 += 40;
                    rows.push_back(again);
                }
            }
            writeDiscRegion(disc, id, rows);
        }
        makeDirs(empty);
        makeDirs(cache);
        GSCCatalog* filler = open(disc, cache);
        char msg[GSC_MSGLEN];
        for (const Sky& s : kSkies) {
            GSCField f{};
            f.ra = s.ra * kDeg;
            f.dec = s.dec * kDeg;
            f.fov = (s.fov + 2) * kDeg;
            f.mag = 30;
            EXPECT_GE(GSCCatalogCount(filler, &f, msg), 0) << msg;
        }
        GSCClose(filler);
    }
    static GSCCatalog* open(const std::string& disc, const std::string& cache) {
        const char* mounts[] = {disc.c_str()};
        GSCConfig c{};
        c.cdpaths = mounts;
        c.ncdpaths = disc.empty() ? 0 : 1;
        c.chpath = cache.empty() ? nullptr : cache.c_str();
        char msg[GSC_MSGLEN];
        GSCCatalog* cat = GSCOpen(&c, msg);
        EXPECT_NE(cat, nullptr) << msg;
        return cat;
    }
    TempDir tmp;
    std::string disc = tmp / "disc", empty = tmp / "empty", cache = tmp / "cache";
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The stars of a sky's field as a field fetch delivers them.
std::vector<GSCStar> fieldStars(GSCCatalog* cat, const Sky& s) {
    GSCField f{};
    f.ra = s.ra * kDeg;
    f.dec = s.dec * kDeg;
    f.fov = s.fov * kDeg;
    f.mag = 30;
    GSCStar* stars = nullptr;
    size_t n = 0;
    char msg[GSC_MSGLEN];
    EXPECT_EQ(GSCCatalogFetch(cat, &f, &stars, &n, msg), 0) << msg;
    std::vector<GSCStar> out(stars, stars + n);
    free(stars);
    return out;
}

// A point at distance rho (radians) and position angle theta from (ra, dec).
void offset(double ra, double dec, double rho, double theta, double* outRa, double* outDec) {
    const double sd = std::sin(dec) * std::cos(rho) + std::cos(dec) * std::sin(rho) * std::cos(theta);
    *outDec = std::asin(std::clamp(sd, -1.0, 1.0));
    *outRa =
        ra + std::atan2(std::sin(theta) * std::sin(rho) * std::cos(dec), std::cos(rho) - std::sin(dec) * sd);
}

enum class Kind { uniform, clustered, displaced };

// Targets of a kind inside the sky's field, clear of its edge by radius.
void makeTargets(Kind kind, const Sky& s, double radius, const std::vector<GSCStar>& stars,
                 std::vector<double>& ra, std::vector<double>& dec) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0, 1);
    const double reach = s.fov / 2 * kDeg - radius - 0.02 * kDeg;
    const double c0ra = s.ra * kDeg, c0dec = s.dec * kDeg;
    auto inside = [&](double r, double d) { return sep(c0ra, c0dec, r, d) <= reach; };
    ra.clear();
    dec.clear();
    if (kind == Kind::uniform) {
        while (ra.size() < 400) {
            double r, d;
            offset(c0ra, c0dec, reach * std::sqrt(unit(rng)), 2 * kPi * unit(rng), &r, &d);
            ra.push_back(r);
            dec.push_back(d);
        }
    } else if (kind == Kind::clustered) {
        for (int c = 0; c < 4; ++c) {
            double cr, cd;
            offset(c0ra, c0dec, reach * 0.8 * std::sqrt(unit(rng)), 2 * kPi * unit(rng), &cr, &cd);
            for (int i = 0; i < 100; ++i) {
                double r, d;
                offset(cr, cd, 0.1 * reach * unit(rng), 2 * kPi * unit(rng), &r, &d);
                if (!inside(r, d)) continue;
                ra.push_back(r);
                dec.push_back(d);
            }
        }
    } else {
        // Every third of the catalog's stars, moved by up to 1.5 arc seconds.
        for (size_t i = 0; i < stars.size(); i += 3) {
            const GSCStar& st = stars[i];
            double r, d;
            offset(st.ra, st.dec, 1.5 * kArcsec * unit(rng), 2 * kPi * unit(rng), &r, &d);
            if (!inside(r, d)) continue;
            ra.push_back(r);
            dec.push_back(d);
        }
    }
}

bool selected(const GSCStar& s, const GSCMatchSpec& spec) {
    if (!(s.mag <= spec.mag)) return false;
    if (spec.hasBright && !(s.mag >= spec.bright)) return false;
    if (spec.cls == GSC_CLASS_STAR && s.cls != 0) return false;
    if (spec.cls == GSC_CLASS_OTHER && s.cls == 0) return false;
    return true;
}

// A star within the radius of a target: (distance, region, star), the match's order.
using Near = std::tuple<double, int, int>;

std::vector<Near> bruteNear(const std::vector<GSCStar>& stars, double ra, double dec, double radius,
                            const GSCMatchSpec& spec) {
    std::vector<Near> out;
    for (const GSCStar& s : stars) {
        const double d = sep(ra, dec, s.ra, s.dec);
        if (d <= radius && selected(s, spec)) out.emplace_back(d, s.region, s.star);
    }
    std::sort(out.begin(), out.end());
    return out;
}

GSCMatchSpec specOf(double radius, int nth, double mag, int hasBright, double bright, int cls, int jobs) {
    GSCMatchSpec m{};
    m.radius = radius;
    m.nth = nth;
    m.mag = mag;
    m.hasBright = hasBright;
    m.bright = bright;
    m.cls = cls;
    m.jobs = jobs;
    return m;
}

struct Case {
    const char* what;
    Kind kind;
    double radiusArcsec;
    int nth;
    double mag;
    int hasBright;
    double bright;
    int cls;
};
const Case kCases[] = {
    {"uniform, nearest", Kind::uniform, 360, 1, 30, 0, 0, GSC_CLASS_ANY},
    {"uniform, second nearest", Kind::uniform, 360, 2, 30, 0, 0, GSC_CLASS_ANY},
    {"clustered, nearest", Kind::clustered, 360, 1, 30, 0, 0, GSC_CLASS_ANY},
    {"clustered, second nearest, faint limit 12", Kind::clustered, 600, 2, 12, 0, 0, GSC_CLASS_ANY},
    {"displaced, nearest within 2 arc seconds", Kind::displaced, 2, 1, 30, 0, 0, GSC_CLASS_ANY},
    {"uniform, bright limit 9", Kind::uniform, 600, 1, 30, 1, 9, GSC_CLASS_ANY},
    {"uniform, stars only", Kind::uniform, 360, 1, 30, 0, 0, GSC_CLASS_STAR},
    {"displaced, other objects only", Kind::displaced, 2, 1, 30, 0, 0, GSC_CLASS_OTHER},
};

// Every case on every sky against brute force over catalog cat, with one
// thread and with four: identical stars, distances to 1e-9 arc seconds.
void expectBruteForce(GSCCatalog* cat, const char* source) {
    for (const Sky& sky : kSkies) {
        const std::vector<GSCStar> stars = fieldStars(cat, sky);
        ASSERT_GT(stars.size(), 100u) << sky.what;
        for (const Case& c : kCases) {
            const std::string what = std::string(source) + ", " + sky.what + ", " + c.what;
            const double radius = c.radiusArcsec * kArcsec;
            std::vector<double> ra, dec;
            makeTargets(c.kind, sky, radius, stars, ra, dec);
            ASSERT_GT(ra.size(), 50u) << what;
            for (int jobs : {1, 4}) {
                const GSCMatchSpec spec = specOf(radius, c.nth, c.mag, c.hasBright, c.bright, c.cls, jobs);
                std::vector<GSCMatch> got(ra.size());
                char msg[GSC_MSGLEN];
                const long found =
                    GSCCatalogMatch(cat, ra.data(), dec.data(), ra.size(), &spec, got.data(), msg);
                ASSERT_GE(found, 0) << what << ": " << msg;
                long want = 0;
                for (size_t t = 0; t < ra.size(); ++t) {
                    const std::vector<Near> near = bruteNear(stars, ra[t], dec[t], radius, spec);
                    if (near.size() < static_cast<size_t>(c.nth)) {
                        EXPECT_EQ(got[t].region, 0) << what << ", target " << t;
                        continue;
                    }
                    ++want;
                    const auto& [d, region, star] = near[c.nth - 1];
                    ASSERT_EQ(got[t].region, region) << what << ", target " << t << ", jobs " << jobs;
                    EXPECT_EQ(got[t].star, star) << what << ", target " << t;
                    EXPECT_NEAR(got[t].sep, d, 1e-9 * kArcsec) << what << ", target " << t;
                }
                EXPECT_EQ(found, want) << what;
                // Enough matches to prove something.
                EXPECT_GT(want, static_cast<long>(ra.size() / 10)) << what;
            }
        }
    }
}

TEST(Match, NthNearestAsBruteForceOnTheCache) {
    GSCCatalog* cat = Fixture::open("", fixture().cache);
    expectBruteForce(cat, "cache");
    GSCClose(cat);
}

TEST(Match, NthNearestAsBruteForceOnTheDisc) {
    GSCCatalog* cat = Fixture::open(fixture().disc, "");
    expectBruteForce(cat, "disc");
    GSCClose(cat);
}

// Every star within the radius, against brute force: the same (target,
// region, star) set, each distance to 1e-9 arc seconds.
TEST(Match, EveryStarWithinTheRadiusAsBruteForce) {
    GSCCatalog* cat = Fixture::open("", fixture().cache);
    for (const Sky& sky : kSkies) {
        const std::vector<GSCStar> stars = fieldStars(cat, sky);
        const double radius = 0.25 * kDeg;
        std::vector<double> ra, dec;
        makeTargets(Kind::clustered, sky, radius, stars, ra, dec);
        ra.resize(40);
        dec.resize(40);
        GSCMatchSpec spec = specOf(radius, 0, 14, 0, 0, GSC_CLASS_ANY, 3);
        std::vector<std::tuple<size_t, int, int, double>> got;
        auto take = [](size_t t, const GSCMatch* m, void* ctx) {
            static_cast<decltype(got)*>(ctx)->emplace_back(t, m->region, m->star, m->sep);
            return 0;
        };
        char msg[GSC_MSGLEN];
        const long n = GSCCatalogMatchEach(cat, ra.data(), dec.data(), ra.size(), &spec, take, &got, msg);
        ASSERT_EQ(n, static_cast<long>(got.size())) << msg;
        std::sort(got.begin(), got.end());
        std::vector<std::tuple<size_t, int, int, double>> want;
        for (size_t t = 0; t < ra.size(); ++t)
            for (const auto& [d, region, star] : bruteNear(stars, ra[t], dec[t], radius, spec))
                want.emplace_back(t, region, star, d);
        std::sort(want.begin(), want.end());
        ASSERT_EQ(got.size(), want.size()) << sky.what;
        ASSERT_GT(want.size(), 100u) << sky.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(std::get<0>(got[i]), std::get<0>(want[i])) << sky.what << " " << i;
            EXPECT_EQ(std::get<1>(got[i]), std::get<1>(want[i])) << sky.what << " " << i;
            EXPECT_EQ(std::get<2>(got[i]), std::get<2>(want[i])) << sky.what << " " << i;
            EXPECT_NEAR(std::get<3>(got[i]), std::get<3>(want[i]), 1e-9 * kArcsec) << sky.what << " " << i;
        }
    }
    GSCClose(cat);
}

// A match from the disc writes the cache files of the regions it read, as a
// field does, and of no other; the cache then answers the same stars.
TEST(Match, FromTheDiscCachesTheRegionsItReads) {
    TempDir tmp;
    const std::string cache = tmp / "cache";
    makeDirs(cache);
    const Sky& sky = kSkies[2];
    GSCCatalog* both = Fixture::open(fixture().disc, cache);
    std::vector<double> ra{sky.ra * kDeg}, dec{sky.dec * kDeg + 0.3 * kDeg};
    const GSCMatchSpec spec = specOf(0.2 * kDeg, 1, 30, 0, 0, GSC_CLASS_ANY, 2);
    GSCMatch first{}, again{};
    char msg[GSC_MSGLEN];
    ASSERT_EQ(GSCCatalogMatch(both, ra.data(), dec.data(), 1, &spec, &first, msg), 1) << msg;
    GSCClose(both);
    std::set<int> written;
    for (const auto& [path, bytes] : cacheTree(cache))
        written.insert(std::atoi(path.substr(path.size() - 8).c_str()));
    const std::vector<int> near = fieldRegions(sky.ra, sky.dec + 0.3, 0.5);
    EXPECT_FALSE(written.empty());
    for (int id : written) EXPECT_NE(std::find(near.begin(), near.end(), id), near.end()) << id;
    EXPECT_TRUE(written.count(first.region)) << first.region;
    GSCCatalog* cached = Fixture::open("", cache);
    ASSERT_EQ(GSCCatalogMatch(cached, ra.data(), dec.data(), 1, &spec, &again, msg), 1) << msg;
    EXPECT_EQ(again.region, first.region);
    EXPECT_EQ(again.star, first.star);
    GSCClose(cached);
}

TEST(Match, RefusesWhatIsNoMatch) {
    GSCCatalog* cat = Fixture::open("", fixture().cache);
    const double nan = NAN;
    struct Bad {
        const char* what;
        double ra, dec, radius;
        int nth, cls;
        const char* message;
    } cases[] = {
        {"radius beyond 180 degrees", 0, 0, 4, 1, 0, "Match radius outside 0 to 180 degrees: 229.183"},
        {"radius not a number", 0, 0, nan, 1, 0, "Match radius outside 0 to 180 degrees: nan"},
        {"no neighbour", 0, 0, 0.001, 0, 0, "Match neighbour must be 1 to 16, not 0"},
        {"unknown class", 0, 0, 0.001, 1, 7, "Unknown class selection: 7"},
        {"target beyond the pole", 0, 1.6, 0.001, 1, 0,
         "Target 0: a finite position within 90 degrees of the equator is needed"},
        {"target not a number", nan, 0, 0.001, 1, 0,
         "Target 0: a finite position within 90 degrees of the equator is needed"},
    };
    for (const Bad& b : cases) {
        GSCMatchSpec spec = specOf(b.radius, b.nth, 30, 0, 0, b.cls, 1);
        GSCMatch out{};
        char msg[GSC_MSGLEN] = "";
        EXPECT_EQ(GSCCatalogMatch(cat, &b.ra, &b.dec, 1, &spec, &out, msg), -1) << b.what;
        EXPECT_STREQ(msg, b.message) << b.what;
    }
    // A target whose region has no cache file, with no disc: the field's message.
    const double ra = 150 * kDeg, dec = 50 * kDeg;
    GSCMatchSpec spec = specOf(0.001, 1, 30, 0, 0, 0, 1);
    GSCMatch out{};
    char msg[GSC_MSGLEN] = "";
    EXPECT_EQ(GSCCatalogMatch(cat, &ra, &dec, 1, &spec, &out, msg), -1);
    EXPECT_NE(std::string(msg).find(".ech: No such file or directory"), std::string::npos) << msg;
    GSCClose(cat);
}

}  // namespace
