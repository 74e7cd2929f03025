// faultutil.cpp - the fault tests' fixture and helpers.
#include "faultutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>

#include "gsc/index.h"
#include "sexagesimal.h"

using namespace gsc;
using namespace support;

namespace fault {

namespace {
// About 0.00056 degrees. Stars this near an edge are left out of the disc, so that rounding cannot
// decide whether a field holds them.
constexpr double kEdgeMargin = 2.0 / 3600;  // degrees kept clear of every field's edge
}  // namespace

// Each field is given twice: as the text passed to the program, with RA in hours, and as degrees
// for the fixture's own geometry (10:00 is 10 * 15 = 150). The field size is a diameter.
const Field kLoad{"load", "10:00", "61", "15", "", 150, 61, 15, 0};
// These circles overlap each other and lie inside kLoad's: overlap 4 is centred 1.5 degrees away
// with radius 5.5, so it reaches 7.0 of kLoad's 7.5.
const Field kOverlap[4] = {
    {"overlap 1", "10:00", "61", "12", "", 150, 61, 12, 0},
    {"overlap 2", "9:50", "60", "10", "", 147.5, 60, 10, 0},
    {"overlap 3", "10:10", "62", "10", "", 152.5, 62, 10, 0},
    {"overlap 4", "10:00", "59:30", "11", "", 150, 59.5, 11, 0},
};
// The RA text is rounded to a whole second. It differs from raDeg by about 0.0006 degrees, roughly
// one arcsecond on the sky at this declination, which stays within kEdgeMargin.
const Field kSmall{"small", "10:05:43", "61:15", "0.9", "", 151.42857142857142, 61.25, 0.9, 0};
// Above the faintest magnitude a cache record can hold, 16383 / 900 = 18.2, so this limit drops no
// cached star.
const char* const kAll = "20";
const char* const kBright = "8";

std::vector<std::string> fieldArgs(const Field& f, const char* mag) { return {f.ra, f.dec, f.fov, mag}; }

namespace {

// Angular distance in degrees, computed independently of the program.
long double distanceDeg(long double ra1, long double dec1, long double ra2, long double dec2) {
    // The haversine form keeps its digits at small distances, where a cosine of the distance is
    // too close to 1 to tell them apart.
    const long double r = kPiL / 180;
    long double h = std::pow(std::sin((dec1 - dec2) * r / 2), 2) +
                    std::cos(dec1 * r) * std::cos(dec2 * r) * std::pow(std::sin((ra1 - ra2) * r / 2), 2);
    return 2 * std::asin(std::sqrt(h)) / r;
}

}  // namespace

// ---------------------------------------------------------------- spawning

namespace {

// The words that run a program where /proc is hidden (an empty filesystem
// mounted over it in a mount namespace of its own): cache files are then
// written under temporary names, as on a filesystem without unnamed files.
const std::vector<std::string> kWithoutProc = {
    "/usr/bin/unshare", "-rm", "/bin/sh", "-c", "mount -t tmpfs none /proc && exec \"$@\"", "sh"};

std::string setprivPath() {
    for (const char* p : {"/usr/bin/setpriv", "/bin/setpriv", "/usr/sbin/setpriv"}) {
        if (access(p, X_OK) == 0) return p;
    }
    return "";
}

}  // namespace

// An ordinary user is already stopped by permission bits; just root needs setpriv to become one.
bool canRunUnprivileged() { return geteuid() != 0 || !setprivPath().empty(); }
const char* const kNoSetpriv =
    "setpriv (util-linux) is needed to run the program as a user that "
    "permission bits stop (these tests run as root)";

// Builds the command from the outside in: setpriv, the /proc wrapper, the program, its arguments;
// each wrapper executes what follows it. The user changes only when the tests run as root;
// otherwise the request is ignored. Tests that ask for an unprivileged run as root need
// canRunUnprivileged first, since setprivPath may be empty.
Child spawn(const std::vector<std::string>& args, const Spawn& how) {
    std::vector<std::string> argv;
    const int uid = how.unprivileged ? kNobody : how.uid;
    const int gid = how.unprivileged ? kNobody : how.gid;
    if (uid >= 0 && geteuid() == 0) {
        argv = {setprivPath(), "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                "--clear-groups"};
    }
    if (how.namedTemps) argv.insert(argv.end(), kWithoutProc.begin(), kWithoutProc.end());
    for (const std::string& w : starhaulCommand()) argv.push_back(w);
    argv.insert(argv.end(), args.begin(), args.end());
    Child c = startProgram(argv[0], argv, how);
    c.what = "starhaul";
    return c;
}

RunResult run(const std::vector<std::string>& args, const Spawn& how) {
    Child c = spawn(args, how);
    return finish(c);
}

// Tries the wrapper once per process and keeps the answer. Systems may forbid the namespaces or
// the mount, so tests using named temporaries depend on this.
bool namedTempsWork() {
    static const bool works = [] {
        Spawn how;
        how.namedTemps = true;
        const RunResult r = run({"--version"}, how);
        return r.status == 0 && r.err.empty();
    }();
    return works;
}

// ---------------------------------------------------------------- cache trees

bool isCacheName(const std::string& n) {
    // The size test comes first because the digit check reads four characters unconditionally.
    return n.size() == 8 && std::all_of(n.begin(), n.begin() + 4, ::isdigit) && n.substr(4) == ".ech";
}
bool isTempName(const std::string& n) {
    return n.size() > 4 && n[0] == '.' && n.substr(n.size() - 4) == ".tmp";
}

// Sorts a cache directory two levels deep into complete files, temporaries and others, keyed by
// "band/name". Whatever is not a regular file with a known name, or can no longer be examined,
// lands in others.
CacheTree readTree(const std::string& cache) {
    CacheTree t;
    for (const std::string& band : listDir(cache)) {
        struct stat st;
        if (stat((cache + "/" + band).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            t.others.push_back(band);
            continue;
        }
        for (const std::string& n : listDir(cache + "/" + band)) {
            const std::string rel = band + "/" + n;
            const std::string path = cache + "/" + rel;
            const bool regular = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            if (regular && isCacheName(n)) {
                t.files[rel] = readFile(path);
            } else if (regular && isTempName(n)) {
                t.temps[rel] = readFile(path);
            } else {
                t.others.push_back(rel);
            }
        }
    }
    return t;
}

// Counts by name alone, reading no file. region narrows just the temporaries, 0 meaning all of
// them: 4615 matches names starting with ".4615.ech.".
TreeCounts countTree(const std::string& cache, int region) {
    TreeCounts c;
    char prefix[16];
    snprintf(prefix, sizeof prefix, ".%04d.ech.", region);
    for (const std::string& band : listDir(cache)) {
        for (const std::string& n : listDir(cache + "/" + band)) {
            if (isCacheName(n)) ++c.files;
            if (isTempName(n) && (region == 0 || n.rfind(prefix, 0) == 0)) ++c.temps;
        }
    }
    return c;
}

// An id without an entry in files throws from at().
void copyFiles(const std::map<std::string, std::string>& files, const std::vector<int>& ids,
               const std::string& to) {
    makeDirs(to);
    for (int id : ids) writeFile(to + "/" + cacheName(id), files.at(cacheName(id)));
}

// ---------------------------------------------------------------- listings

namespace {

// One listing line: name, class, RA (hours), Dec (degrees) and magnitude text.
struct Listed {
    std::string name, cls, mag;
    double raHours = 0, decDeg = 0;
};

std::vector<Listed> parseListing(const std::string& text) {
    std::vector<Listed> out;
    for (const std::string& line : lines(text)) {
        std::vector<std::string> f;
        std::stringstream in(line);
        std::string part;
        while (std::getline(in, part, ',')) f.push_back(part);
        Listed l;
        // The field count is tested first, so f[2] and f[3] exist. A bad line fails the test but
        // parsing goes on.
        if (f.size() != 5 || scansex(f[2].c_str(), &l.raHours) != 0 ||
            scansex(f[3].c_str(), &l.decDeg) != 0) {
            ADD_FAILURE() << "not a listing line: " << line;
            continue;
        }
        l.name = f[0];
        l.cls = f[1];
        l.mag = f[4];
        out.push_back(l);
    }
    return out;
}

}  // namespace

// Both listings must have the same stars in the same order. A differing name ends the comparison,
// as later lines would no longer pair up; class and magnitude must match as text, positions within
// one arcsecond.
void expectSameStars(const std::string& got, const std::string& want, const std::string& what) {
    std::vector<Listed> g = parseListing(got), w = parseListing(want);
    ASSERT_EQ(g.size(), w.size()) << what;
    constexpr double kArcsec = 1.0 / 3600;
    for (size_t i = 0; i < g.size(); ++i) {
        ASSERT_EQ(g[i].name, w[i].name) << what << " line " << i;
        EXPECT_EQ(g[i].cls, w[i].cls) << what << " " << g[i].name;
        EXPECT_EQ(g[i].mag, w[i].mag) << what << " " << g[i].name;
        const double cosDec = std::cos(w[i].decDeg * GSC_PI / 180);
        // Hours become degrees on the sky: 0.1 second of RA is 1.5 arcseconds, or 0.75 at
        // declination 60. The difference is not wrapped at 24 hours.
        EXPECT_LE(std::fabs(g[i].raHours - w[i].raHours) * 15 * cosDec, kArcsec) << what << " " << g[i].name;
        EXPECT_LE(std::fabs(g[i].decDeg - w[i].decDeg), kArcsec) << what << " " << g[i].name;
    }
}

// ---------------------------------------------------------------- the fixture

namespace {

// Allocated and freed with the suite, but filled by the first SetUp.
Fixture* fixture = nullptr;

bool clearOfEdges(const FitsRow& r, const std::vector<Field>& fields) {
    for (const Field& f : fields) {
        long double d = distanceDeg(r.raE5 / 1e5L, r.decE5 / 1e5L, f.raDeg, f.decDeg);
        if (std::fabs(d - f.fovDeg / 2) < kEdgeMargin) return false;
    }
    return true;
}

// Writes a disc, fills a clean cache from it through the program, and keeps both as the reference
// for the tests. The star count is worked out separately first, so the reference is checked before
// use. A failed assertion returns early and leaves fx partly filled.
void buildFixture(Fixture& fx) {
    std::vector<Field> fields{kLoad, kSmall};
    fields.insert(fields.end(), std::begin(kOverlap), std::end(kOverlap));
    std::set<int> ids{4615};  // the probe region of the set-up
    for (const Field& f : fields) {
        for (int id : scanRegions(f)) ids.insert(id);
    }
    fx.loadOrder = scanRegions(kLoad);
    fx.largeRegion = fx.loadOrder[fx.loadOrder.size() / 2];
    int k = 0;
    for (int id : ids) {
        // k advances for ordinary regions alone, giving 1500, 2737, 3974, 2211 and so on, below
        // 4500. The sorted set of ids keeps these sizes the same in every run.
        const int n = id == fx.largeRegion ? kLargeRows : 1500 + (k++ * 1237) % 3000;
        std::vector<FitsRow> rows;
        for (const FitsRow& r : boxStars(id, n, 23)) {
            if (clearOfEdges(r, fields)) rows.push_back(r);
        }
        writeDiscRegion(fx.disc, id, rows);
        fx.regions[id] = rows;
    }
    // Stars the load must count, by the fixture's own positions.
    long expected = 0;
    for (int id : fx.loadOrder) {
        for (const FitsRow& r : fx.regions[id]) {
            if (distanceDeg(r.raE5 / 1e5L, r.decE5 / 1e5L, kLoad.raDeg, kLoad.decDeg) <= kLoad.fovDeg / 2) {
                ++expected;
            }
        }
    }
    chmod(fx.root.path().c_str(), 0755);  // the unprivileged runs read the disc too
    makeDirs(fx.clean);
    RunResult load = runStarhaul({"-r", fx.disc, "-c", fx.clean, kLoad.ra, kLoad.dec, kLoad.fov, kAll});
    ASSERT_EQ(load.status, 0) << load.err;
    ASSERT_EQ(load.err, "");
    ASSERT_EQ(load.out, std::to_string(expected) + "\n");
    fx.loadCount = load.out;
    for (const Field& f : fields) {
        RunResult more = runStarhaul({"-r", fx.disc, "-c", fx.clean, f.ra, f.dec, f.fov, kAll});
        ASSERT_EQ(more.status, 0) << more.err;
    }
    CacheTree t = readTree(fx.clean);
    ASSERT_TRUE(t.temps.empty() && t.others.empty());
    fx.cleanFiles = t.files;
    // Set-up opens the probe region but no field visits it, so it gets no cache file.
    ASSERT_EQ(fx.cleanFiles.size(), ids.size() - 1);  // every region but the probe
    ASSERT_GT(fx.cleanFiles.at(cacheName(fx.largeRegion)).size(), 65536u);
}

}  // namespace

void FaultTest::SetUpTestSuite() { fixture = new Fixture; }

void FaultTest::TearDownTestSuite() {
    delete fixture;
    fixture = nullptr;
}

void FaultTest::SetUp() {
    static SuiteOnce once;
    ASSERT_TRUE(once.ready([] { buildFixture(*fixture); })) << "the fixture could not be built";
}

const Fixture& FaultTest::fx() const { return *fixture; }

// Missing files and leftover temporaries are accepted; a cache file that differs from its clean
// copy in any byte is not. Comparing inside EXPECT_TRUE reports the sizes instead of printing
// binary contents.
void FaultTest::expectOnlyCompleteFiles(const CacheTree& t, const std::string& what) const {
    for (const auto& [name, bytes] : t.files) {
        auto clean = fx().cleanFiles.find(name);
        ASSERT_NE(clean, fx().cleanFiles.end()) << what << ": unexpected " << name;
        EXPECT_TRUE(bytes == clean->second) << what << ": " << name << " is " << bytes.size()
                                            << " bytes, not the clean " << clean->second.size();
    }
    EXPECT_EQ(t.others, std::vector<std::string>{}) << what;
}

std::map<std::string, std::string> FaultTest::cleanFilesOf(const std::vector<int>& ids) const {
    std::map<std::string, std::string> m;
    for (int id : ids) m[cacheName(id)] = fx().cleanFiles.at(cacheName(id));
    return m;
}

}  // namespace fault
