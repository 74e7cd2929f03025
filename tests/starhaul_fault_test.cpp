// Fault tests of the program: loads killed part-way, cache writes that fail
// under a file-size limit, hostile cache files, hostile discs, and several
// processes loading into one cache at the same time. Every run spawns the
// built starhaul. Nothing here depends on how long anything takes: a kill is
// timed by what the cache tree shows or by a fixed delay, and every check
// holds whenever the kill lands.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gsc/cache.h"
#include "gsc/index.h"
#include "sexagesimal.h"
#include "testutil.h"

using namespace gsc;
using namespace support;

namespace {

constexpr long double kPiL = 3.141592653589793238462643383279L;
constexpr double kEdgeMargin = 2.0 / 3600;  // degrees kept clear of every field's edge
constexpr int kLargeRows = 12000;           // the large region: a cache file above 64 KiB
constexpr int kNobody = 65534;              // uid and gid of the unprivileged runs

// A field as typed on the command line, and in degrees.
struct Field {
    std::string ra, dec, fov;
    double raDeg, decDeg, fovDeg;
};

// The load: 48 regions around 10h +61.
const Field kLoad{"10:00", "61", "15", 150, 61, 15};
// Fields inside it that overlap each other, for concurrent loads.
const Field kOverlap[] = {
    {"10:00", "61", "12", 150, 61, 12},
    {"9:50", "60", "10", 147.5, 60, 10},
    {"10:10", "62", "10", 152.5, 62, 10},
    {"10:00", "59:30", "11", 150, 59.5, 11},
};
// A small field at the centre of region 4137, for the hostile files.
const Field kSmall{"10:05:43", "61:15", "0.9", 151.42857142857142, 61.25, 0.9};
const char* const kAll = "20";     // magnitude limit that takes every fixture star
const char* const kBright = "8";   // limit that lets -l list the wide fields

std::vector<std::string> fieldArgs(const Field& f, const char* mag) { return {f.ra, f.dec, f.fov, mag}; }

// Angular distance in degrees, computed independently of the program.
long double distanceDeg(long double ra1, long double dec1, long double ra2, long double dec2) {
    const long double r = kPiL / 180;
    long double h = std::pow(std::sin((dec1 - dec2) * r / 2), 2) +
                    std::cos(dec1 * r) * std::cos(dec2 * r) * std::pow(std::sin((ra1 - ra2) * r / 2), 2);
    return 2 * std::asin(std::sqrt(h)) / r;
}

// The regions a field's scan visits, in scan order.
std::vector<int> scanRegions(const Field& f) { return fieldRegions(f.raDeg, f.decDeg, f.fovDeg); }

GSCRegion regionOf(int id) {
    GSCRegion g{};
    if (gscRegionById(id, &g, nullptr, nullptr) != 0) ADD_FAILURE() << "no region " << id;
    return g;
}

// "band/NNNN.ech" and "band/NNNN.gsc" of a region.
std::string cacheName(int id) {
    char buf[32];
    snprintf(buf, sizeof buf, "%s/%04d.ech", regionOf(id).dir, id);
    return buf;
}
std::string discName(int id) {
    GSCRegion g = regionOf(id);
    return std::string("gsc/") + g.dir + "/" + g.file;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// ---------------------------------------------------------------- spawning

// How to start a starhaul process.
struct Spawn {
    long fileSizeLimit = -1;  // RLIMIT_FSIZE in bytes, SIGXFSZ ignored; -1 none
    bool unprivileged = false;  // as root, run as nobody through setpriv
    int gate = -1;            // when >= 0, the child waits for EOF on it before it starts
    int gateWriter = -1;      // the gate's write end, closed in the child
    bool xfszDefault = false;  // under fileSizeLimit, SIGXFSZ keeps its default action
    int uid = -1, gid = -1;    // as root, run as this user and group through setpriv
    int umask = -1;            // the child's umask, when >= 0
    std::vector<int> ignored;  // signals the child starts with ignored
    int timeoutSeconds = kRunTimeout;  // then it is killed and the test fails
    bool namedTemps = false;   // /proc hidden: cache files written under temporary names
};

// The words that run a program where /proc is hidden (an empty filesystem
// mounted over it in a mount namespace of its own): cache files are then
// written under temporary names, as on a filesystem without unnamed files.
const std::vector<std::string> kWithoutProc = {"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
                                               "mount -t tmpfs none /proc && exec \"$@\"", "sh"};

// A started process whose output goes to pipes; pid -1 once it was waited for.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    int status = 0;  // its wait status, once waited for
    long long deadlineMs = 0;  // monotonic time at which it is killed
};

std::string setprivPath() {
    for (const char* p : {"/usr/bin/setpriv", "/bin/setpriv", "/usr/sbin/setpriv"}) {
        if (access(p, X_OK) == 0) return p;
    }
    return "";
}

// Permission bits stop the program: it does not run as root, or setpriv can
// make it run as nobody.
bool canRunUnprivileged() { return geteuid() != 0 || !setprivPath().empty(); }
const char* const kNoSetpriv = "setpriv (util-linux) is needed to run the program as a user that "
                               "permission bits stop (these tests run as root)";

// Starts starhaul with args (behind the test wrapper when one is set) with
// its standard output and error on pipes; the caller finishes it.
Child spawn(const std::vector<std::string>& args, const Spawn& how = {}) {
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

    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    Child c;
    c.deadlineMs = monotonicMs() + 1000LL * how.timeoutSeconds;
    c.pid = fork();
    if (c.pid < 0) throw std::runtime_error("fork failed");
    if (c.pid == 0) {
        if (how.gateWriter >= 0) close(how.gateWriter);
        if (how.gate >= 0) {
            char byte;
            while (read(how.gate, &byte, 1) > 0) {
            }
        }
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        if (how.umask >= 0) ::umask(static_cast<mode_t>(how.umask));
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
        for (int sig : how.ignored) signal(sig, SIG_IGN);
        execChild(argv[0], argv, how.fileSizeLimit, how.xfszDefault);
    }
    close(out[1]);
    close(err[1]);
    c.out = out[0];
    c.err = err[0];
    return c;
}

// Reads both pipes to their end, then waits for the process (unless it
// was); one still running at its deadline is killed and fails the test.
RunResult finish(Child& c) {
    RunResult r;
    struct pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        const long long left = c.deadlineMs - monotonicMs();
        const int ready = left > 0 ? poll(fds, 2, static_cast<int>(std::min(left, 60000LL))) : 0;
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0 && left <= 0) {
            // Past the deadline: waitChild kills it, and the pipes close.
            if (c.pid <= 0) break;
            waitChild(c.pid, &c.status, 0, "starhaul");
            c.pid = -1;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = c.status;
    if (c.pid > 0) {
        waitChild(c.pid, &status, c.deadlineMs, "starhaul");
    }
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.status = 128 + WTERMSIG(status);
    c.pid = -1;
    return r;
}

RunResult run(const std::vector<std::string>& args, const Spawn& how = {}) {
    Child c = spawn(args, how);
    return finish(c);
}

// Whether the program runs with /proc hidden here, and quietly (a sanitizer's
// runtime complains without it; unshare may not make the namespace).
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
    return n.size() == 8 && std::all_of(n.begin(), n.begin() + 4, ::isdigit) && n.substr(4) == ".ech";
}
bool isTempName(const std::string& n) {
    return n.size() > 4 && n[0] == '.' && n.substr(n.size() - 4) == ".tmp";
}

// Everything below a cache base: cache files and temporary files by
// "band/name" with their bytes, and the names of anything else.
struct CacheTree {
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> temps;
    std::vector<std::string> others;
};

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

// Counts of complete cache files and temporary files, by name only (cheap
// enough to poll while a load runs); temps of one region when region > 0.
struct TreeCounts {
    int files = 0;
    int temps = 0;
};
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

// Writes the clean files of the regions ids into a new cache base to.
void copyFiles(const std::map<std::string, std::string>& files, const std::vector<int>& ids,
               const std::string& to) {
    makeDirs(to);
    for (int id : ids) writeFile(to + "/" + cacheName(id), files.at(cacheName(id)));
}

// ---------------------------------------------------------------- listings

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

// The same stars in the same order, names, classes and magnitudes exact and
// positions within one arc second (a cache record holds a position to 0.11
// arc seconds; a region read from the disc gives it exactly).
void expectSameStars(const std::string& got, const std::string& want, const std::string& what) {
    std::vector<Listed> g = parseListing(got), w = parseListing(want);
    ASSERT_EQ(g.size(), w.size()) << what;
    constexpr double kArcsec = 1.0 / 3600;
    for (size_t i = 0; i < g.size(); ++i) {
        ASSERT_EQ(g[i].name, w[i].name) << what << " line " << i;
        EXPECT_EQ(g[i].cls, w[i].cls) << what << " " << g[i].name;
        EXPECT_EQ(g[i].mag, w[i].mag) << what << " " << g[i].name;
        const double cosDec = std::cos(w[i].decDeg * GSC_PI / 180);
        EXPECT_LE(std::fabs(g[i].raHours - w[i].raHours) * 15 * cosDec, kArcsec) << what << " " << g[i].name;
        EXPECT_LE(std::fabs(g[i].decDeg - w[i].decDeg), kArcsec) << what << " " << g[i].name;
    }
}

// ---------------------------------------------------------------- the fixture

// The fixture disc of every region the fields visit (thousands of rows each,
// one region of 12000), its stars kept clear of every field's edge so that
// disc and cache select the same stars; and what a clean load leaves.
struct Fixture {
    TempDir root;
    std::string disc = root / "disc";
    std::string clean = root / "clean";                // the cache a clean load leaves
    std::map<int, std::vector<FitsRow>> regions;
    std::map<std::string, std::string> cleanFiles;     // clean cache files by "band/name"
    std::vector<int> loadOrder;                        // the load's regions in scan order
    int largeRegion = 0;
    std::string loadCount;                             // the clean load's output
};

Fixture* fixture = nullptr;

bool clearOfEdges(const FitsRow& r, const std::vector<Field>& fields) {
    for (const Field& f : fields) {
        long double d = distanceDeg(r.raE5 / 1e5L, r.decE5 / 1e5L, f.raDeg, f.decDeg);
        if (std::fabs(d - f.fovDeg / 2) < kEdgeMargin) return false;
    }
    return true;
}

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
    ASSERT_EQ(fx.cleanFiles.size(), ids.size() - 1);  // every region but the probe
    ASSERT_GT(fx.cleanFiles.at(cacheName(fx.largeRegion)).size(), 65536u);
}

class FaultTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixture = new Fixture;
        buildFixture(*fixture);
    }
    static void TearDownTestSuite() {
        delete fixture;
        fixture = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(fixture->cleanFiles.empty()) << "the fixture could not be built";
    }

    const Fixture& fx() const { return *fixture; }

    // Every cache file of the tree is byte for byte the clean load's file.
    void expectOnlyCompleteFiles(const CacheTree& t, const std::string& what) const {
        for (const auto& [name, bytes] : t.files) {
            auto clean = fx().cleanFiles.find(name);
            ASSERT_NE(clean, fx().cleanFiles.end()) << what << ": unexpected " << name;
            EXPECT_TRUE(bytes == clean->second) << what << ": " << name << " is " << bytes.size()
                                                << " bytes, not the clean " << clean->second.size();
        }
        EXPECT_EQ(t.others, std::vector<std::string>{}) << what;
    }

    // The clean files of the regions ids.
    std::map<std::string, std::string> cleanFilesOf(const std::vector<int>& ids) const {
        std::map<std::string, std::string> m;
        for (int id : ids) m[cacheName(id)] = fx().cleanFiles.at(cacheName(id));
        return m;
    }

    TempDir tmp;
};

// ---------------------------------------------------------------- killed loads

TEST_F(FaultTest, KilledLoadsLeaveOnlyCompleteFilesAndTheNextRunMendsThem) {
    struct Moment {
        const char* what;
        bool onTemp;     // kill when a temporary file is seen ...
        int afterFiles;  // ... once this many cache files are complete
        int region;      // ... of this region only (0: any)
        useconds_t delay;  // else kill after this delay
    };
    const Moment moments[] = {
        {"at the first temporary file", true, 0, 0, 0},
        {"at a temporary file after ten regions", true, 10, 0, 0},
        {"while the large region is written", true, 0, fx().largeRegion, 0},
        {"at once", false, 0, 0, 0},
        {"after 5 ms", false, 0, 0, 5000},
        {"after 30 ms", false, 0, 0, 30000},
        {"after 100 ms", false, 0, 0, 100000},
    };
    constexpr int kAttempts = 20;  // a kill aimed at a temporary file may land just after its rename
    int attemptNo = 0;
    // One thread, and workers writing the later regions' files.
    for (const char* jobs : {"1", "8"}) {
        for (const Moment& m : moments) {
            SCOPED_TRACE(std::string("--jobs ") + jobs);
            // With workers, the large region's file is made without a name
            // and linked into place whole: there is no temporary file to aim
            // at (the timed kills land while the workers write).
            if (m.region != 0 && std::string(jobs) != "1") continue;
            if (m.onTemp && !namedTempsWork()) continue;  // no /proc to hide here: none to aim at
            const std::vector<std::string> load = {"--jobs", jobs, "-r", fx().disc, "-c", "",
                                                   kLoad.ra, kLoad.dec, kLoad.fov, kAll};
            bool leftTemp = false;
            for (int attempt = 0; attempt < (m.onTemp ? kAttempts : 1) && !leftTemp; ++attempt) {
                SCOPED_TRACE(std::string(m.what) + ", attempt " + std::to_string(attempt));
                const std::string cache = tmp / ("cache" + std::to_string(attemptNo++));
                makeDirs(cache);
                std::vector<std::string> args = load;
                args[5] = cache;

                // Files are written without a name where they can be: a
                // temporary file to aim at needs /proc hidden.
                Spawn how;
                how.namedTemps = m.onTemp;
                Child c = spawn(args, how);
                if (m.onTemp) {
                    for (;;) {
                        TreeCounts n = countTree(cache, m.region);
                        if (n.temps > 0 && (m.region != 0 || n.files >= m.afterFiles)) break;
                        if (waitpid(c.pid, &c.status, WNOHANG) == c.pid) {
                            c.pid = -1;
                            break;
                        }
                    }
                } else if (m.delay > 0) {
                    usleep(m.delay);
                }
                if (c.pid < 0) {
                    // The moment passed unseen and the load ended: it must have
                    // ended well. Try again.
                    RunResult ended = finish(c);
                    EXPECT_EQ(ended.status, 0) << ended.err;
                    CacheTree t = readTree(cache);
                    EXPECT_TRUE(t.files == cleanFilesOf(fx().loadOrder) && t.temps.empty());
                    continue;
                }
                kill(c.pid, SIGKILL);
                RunResult killed = finish(c);
                EXPECT_TRUE(killed.status == 128 + SIGKILL || killed.status == 0) << killed.status;

                CacheTree after = readTree(cache);
                expectOnlyCompleteFiles(after, "after the kill");
                leftTemp = !after.temps.empty();
                // A temporary file that holds a whole region's file, but for an
                // empty region, beside a region not cached yet: never to be read.
                for (int id : fx().loadOrder) {
                    if (after.files.count(cacheName(id)) != 0) continue;
                    GSCRegion g = regionOf(id);
                    char head[64];
                    snprintf(head, sizeof head, " 1.5 %4d     0 %9.7f %9.7f %1d\n", id, g.ra0, g.dec0, g.south);
                    const std::string forged = std::string(g.dir) + "/." + cacheName(id).substr(6) + ".1.0.tmp";
                    writeFile(cache + "/" + forged, head);
                    after.temps[forged] = head;
                    break;
                }

                RunResult again = runStarhaul(args);
                EXPECT_EQ(again.status, 0);
                EXPECT_EQ(again.err, "");
                EXPECT_EQ(again.out, fx().loadCount);
                CacheTree mended = readTree(cache);
                EXPECT_TRUE(mended.files == cleanFilesOf(fx().loadOrder)) << "cache files differ from the clean load's";
                EXPECT_TRUE(mended.temps == after.temps) << "temporary files were read, renamed or added";
                EXPECT_EQ(mended.others, std::vector<std::string>{});
            }
            if (m.onTemp) {
                EXPECT_TRUE(leftTemp) << m.what << ": no kill landed while a file was written";
            }
        }
    }
}

TEST_F(FaultTest, LoadsEndedBySignalsRemoveTheirTemporaryFileAndSaySo) {
    struct Moment {
        const char* what;
        int region;        // signal when a temporary file of this region is seen (-1: none)
        useconds_t delay;  // else after this delay
    };
    const Moment moments[] = {
        {"at the first temporary file", 0, 0},
        {"while the large region is written", fx().largeRegion, 0},
        {"after 2 ms", -1, 2000},
        {"after 8 ms", -1, 8000},
    };
    constexpr int kAttempts = 20;  // a signal aimed at a temporary file may land after its rename
    int attemptNo = 0;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        for (const Moment& m : moments) {
            if (m.region >= 0 && !namedTempsWork()) continue;  // no /proc to hide here: none to aim at
            bool landed = false;
            for (int attempt = 0; attempt < kAttempts && !landed; ++attempt) {
                SCOPED_TRACE(std::string(strsignal(sig)) + " " + m.what + ", attempt " + std::to_string(attempt));
                const std::string cache = tmp / ("cache" + std::to_string(attemptNo++));
                makeDirs(cache);
                // A signal aimed at a region's temporary file needs one to be
                // there: with workers a region's file has no name until it is
                // linked into place, so those moments run on one thread.
                const std::vector<std::string> args = {"--jobs", m.region >= 0 ? "1" : "8", "-r", fx().disc,
                                                       "-c", cache, kLoad.ra, kLoad.dec, kLoad.fov, kAll};
                // The fetching thread too writes without a name where it can.
                Spawn how;
                how.namedTemps = m.region >= 0;
                Child c = spawn(args, how);
                if (m.region >= 0) {
                    while (countTree(cache, m.region).temps == 0) {
                        if (waitpid(c.pid, &c.status, WNOHANG) == c.pid) {
                            c.pid = -1;
                            break;
                        }
                    }
                } else {
                    usleep(m.delay);
                }
                if (c.pid > 0) kill(c.pid, sig);
                RunResult ended = finish(c);
                landed = ended.status == 128 + sig;
                if (!landed) {
                    EXPECT_EQ(ended.status, 0) << ended.err;
                    EXPECT_EQ(ended.out, fx().loadCount);
                }
                EXPECT_EQ(ended.err, "");
                CacheTree after = readTree(cache);
                expectOnlyCompleteFiles(after, "after the signal");
                EXPECT_EQ(after.temps.size(), 0u) << "a temporary file was left";

                RunResult again = runStarhaul(args);
                EXPECT_EQ(again.status, 0);
                EXPECT_EQ(again.err, "");
                EXPECT_EQ(again.out, fx().loadCount);
                EXPECT_TRUE(readTree(cache).files == cleanFilesOf(fx().loadOrder));
            }
            EXPECT_TRUE(landed) << m.what << ": no signal landed while the load ran";
        }
    }
}

// A run started with a signal ignored (nohup, a background job) keeps
// ignoring it and finishes its load.
TEST_F(FaultTest, SignalsIgnoredAtTheStartStayIgnored) {
    for (const int sig : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string cache = tmp / ("cache" + std::to_string(sig));
        makeDirs(cache);
        Spawn how;
        how.ignored = {sig};
        Child c = spawn({"-r", fx().disc, "-c", cache, kLoad.ra, kLoad.dec, kLoad.fov, kAll}, how);
        bool sent = false;
        while (!sent) {
            if (countTree(cache, 0).temps > 0) sent = kill(c.pid, sig) == 0;
            if (waitpid(c.pid, &c.status, WNOHANG) == c.pid) {
                c.pid = -1;
                break;
            }
        }
        RunResult r = finish(c);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, fx().loadCount);
        EXPECT_TRUE(readTree(cache).files == cleanFilesOf(fx().loadOrder));
    }
}

// ---------------------------------------------------------------- full disk

TEST_F(FaultTest, CacheWritesFailingUnderAFileSizeLimitLeaveNoPartialFile) {
    const std::vector<std::string> field = fieldArgs(kLoad, kBright);
    auto with = [&](std::vector<std::string> options) {
        options.insert(options.end(), field.begin(), field.end());
        return options;
    };
    RunResult fromDisc = runStarhaul(with({"-a", "-r", fx().disc, "-l"}));
    ASSERT_EQ(fromDisc.status, 0) << fromDisc.err;
    ASSERT_GT(lines(fromDisc.out).size(), 500u);

    // 0 and 37: not even the header; 38: the header but no record; 70000: the
    // large region fails in the middle, its first 64 KiB written.
    // With SIGXFSZ ignored, and with its default action, as a shell's
    // "ulimit -f" leaves it: the program itself must not die of it. Behind a
    // test wrapper (valgrind writing its log) only the ignored case can run:
    // the wrapper's own writes would meet the default action first.
    // Under ThreadSanitizer the runtime keeps its own handler for the
    // signal, so the program's SIG_IGN does not hold: that case runs in the
    // other builds.
#if defined(__SANITIZE_THREAD__)
    const bool wrapped = true;
#else
    const bool wrapped = starhaulCommand().size() > 1;
#endif
    for (const bool xfszDefault : {false, true})
    for (long limit : {0L, 37L, 38L, 600L, 20000L, 70000L}) {
        if (xfszDefault && wrapped) continue;
        SCOPED_TRACE("limit " + std::to_string(limit) + (xfszDefault ? ", SIGXFSZ default" : ""));
        const std::string cache = tmp / ("cache" + std::to_string(limit) + (xfszDefault ? "d" : ""));
        makeDirs(cache);
        Spawn how;
        how.fileSizeLimit = limit;
        how.xfszDefault = xfszDefault;
        RunResult r = run(with({"-r", fx().disc, "-c", cache, "-l"}), how);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out == fromDisc.out) << "the listing differs from the one read with -a";

        // The regions whose file is larger than the limit, in scan order.
        std::vector<int> failed;
        std::map<std::string, std::string> kept;
        for (int id : fx().loadOrder) {
            const std::string& bytes = fx().cleanFiles.at(cacheName(id));
            if (static_cast<long>(bytes.size()) > limit) {
                failed.push_back(id);
            } else {
                kept[cacheName(id)] = bytes;
            }
        }
        ASSERT_FALSE(failed.empty());
        std::string err = cache + "/" + cacheName(failed[0]) + ": " + strerror(EFBIG) + "\n";
        if (failed.size() > 1) err += std::to_string(failed.size() - 1) + " more regions not cached\n";
        EXPECT_EQ(r.err, err);
        CacheTree t = readTree(cache);
        EXPECT_TRUE(t.files == kept) << "expected exactly the " << kept.size() << " files within the limit";
        EXPECT_EQ(t.temps.size(), 0u);
        EXPECT_EQ(t.others, std::vector<std::string>{});

        // The cache alone cannot serve the field; with the disc it is mended.
        RunResult cacheOnly = runStarhaul(with({"-m", "-c", cache}));
        EXPECT_EQ(cacheOnly.status, 1);
        EXPECT_EQ(cacheOnly.out, "");
        EXPECT_EQ(cacheOnly.err, cache + "/" + cacheName(failed[0]) + ": " + strerror(ENOENT) + "\nstarhaul: region " +
                                     std::to_string(failed[0]) + " is not in the cache yet: run once with the disc\n");
        RunResult mend = runStarhaul(with({"-r", fx().disc, "-c", cache}));
        EXPECT_EQ(mend.status, 0);
        EXPECT_EQ(mend.err, "");
        EXPECT_TRUE(readTree(cache).files == cleanFilesOf(fx().loadOrder));
    }
}

// ---------------------------------------------------------------- worker threads

// Permission bits of every directory and file below a cache base, by path.
std::map<std::string, unsigned> modesOf(const std::string& cache) {
    std::map<std::string, unsigned> m;
    for (const auto& e : std::filesystem::recursive_directory_iterator(cache)) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) == 0) m[e.path().string().substr(cache.size())] = st.st_mode;
    }
    return m;
}

// Loads with 1, 2 and 8 threads: the same standard output and error, exit
// status and cache tree (names, bytes, modes), whatever goes wrong, and
// wherever in the load: the faults sit past the regions that the fetching
// thread reads before any worker starts.
TEST_F(FaultTest, OneTwoAndEightWorkersGiveTheSameOutputAndCacheTree) {
    const std::vector<int>& order = fx().loadOrder;
    ASSERT_GT(order.size(), 40u);
    const int missing = order[30], cut = order[25], unfit = order[36], mid = order[20];
    using Prepare = std::function<void(const std::string& path)>;
    struct Case {
        const char* what;
        const Field& field;
        std::vector<std::string> options;  // before -r DISC -c CACHE
        const char* mag;
        Prepare onDisc;   // when set, changes a private copy of the disc, once
        Prepare onCache;  // when set, runs on each load's fresh cache
        long fileSizeLimit;
        bool unprivileged;
        int status;
        std::string errHas;  // what stderr must show, proving the fault was met
    };
    const auto removeMissing = [missing](const std::string& disc) {
        unlink((disc + "/" + discName(missing)).c_str());
    };
    const Case cases[] = {
        {"a clean load, counted", kLoad, {}, kAll, nullptr, nullptr, -1, false, 0, ""},
        {"a clean load, listed", kLoad, {"-l"}, kBright, nullptr, nullptr, -1, false, 0, ""},
        {"the cache off, listed", kLoad, {"-a", "-l"}, kBright, nullptr, nullptr, -1, false, 0, ""},
        {"every other region cached already", kLoad, {"-l"}, kBright, nullptr,
         [this](const std::string& cache) {
             for (size_t i = 0; i < fx().loadOrder.size(); i += 2) {
                 const std::string name = cacheName(fx().loadOrder[i]);
                 writeFile(cache + "/" + name, fx().cleanFiles.at(name));
             }
         },
         -1, false, 0, ""},
        {"a cache file of the middle rejected", kLoad, {}, kAll, nullptr,
         [mid](const std::string& cache) { writeFile(cache + "/" + cacheName(mid), " 1.5 9999 "); }, -1,
         false, 0, ""},
        {"a region missing in the middle", kLoad, {}, kAll, removeMissing, nullptr, -1, false, 1, "No GSC files in"},
        {"a region missing in the middle, cache off", kLoad, {"-a", "-l"}, kBright, removeMissing, nullptr, -1, false,
         1, "No GSC files in"},
        {"a short table", kLoad, {"-l"}, kBright,
         [cut](const std::string& disc) {
             const std::string path = disc + "/" + discName(cut);
             const std::string bytes = readFile(path);
             writeFile(path, bytes.substr(0, bytes.size() - 45 * 300 - 20));
         },
         nullptr, -1, false, 0, "stars short"},
        {"a region that cannot be cached", kLoad, {}, kAll,
         [this, unfit](const std::string& disc) {
             std::vector<FitsRow> rows = fx().regions.at(unfit);
             rows[rows.size() / 2].id = 70000;
             writeDiscRegion(disc, unfit, rows);
         },
         nullptr, -1, false, 0, "does not fit the cache"},
        {"a cache directory that cannot be written", kLoad, {}, kAll, nullptr,
         [](const std::string& cache) { chmod(cache.c_str(), 0555); }, -1, true, 0, "mkdir("},
        {"band directories that cannot be written", kLoad, {"-l"}, kBright, nullptr,
         [this](const std::string& cache) {
             for (int id : fx().loadOrder) makeDirs(cache + "/" + regionOf(id).dir);
             for (const std::string& band : listDir(cache)) chmod((cache + "/" + band).c_str(), 0555);
         },
         -1, true, 0, "create("},
        {"a full disk by file-size limit", kLoad, {"-l"}, kBright, nullptr, nullptr, 20000, false, 0, strerror(EFBIG)},
        {"a field inside the load, every fourth region cached", kOverlap[1], {"-l"}, kBright, nullptr,
         [this](const std::string& cache) {
             const std::vector<int> ids = scanRegions(kOverlap[1]);
             EXPECT_GT(ids.size(), 16u * 4 / 3 + 1) << "too few regions from the disc to start workers";
             for (size_t i = 0; i < ids.size(); i += 4) {
                 writeFile(cache + "/" + cacheName(ids[i]), fx().cleanFiles.at(cacheName(ids[i])));
             }
         },
         -1, false, 0, ""},
        {"an overlapping field, counted", kOverlap[3], {}, kAll, nullptr,
         [](const std::string&) { EXPECT_GT(scanRegions(kOverlap[3]).size(), 17u); }, -1, false, 0, ""},
    };
    int caseNo = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = tmp / ("workers" + std::to_string(caseNo++));
        makeDirs(dir);
        std::string disc = fx().disc;
        if (c.onDisc) {
            disc = dir + "/disc";
            for (const auto& [id, rows] : fx().regions) writeDiscRegion(disc, id, rows);
            c.onDisc(disc);
        }
        if (c.unprivileged) {
            ASSERT_TRUE(canRunUnprivileged()) << kNoSetpriv;
            chmod(tmp.path().c_str(), 0755);
            chmod(dir.c_str(), 0755);
        }
        const std::string cache = dir + "/cache";
        struct Outcome {
            RunResult run;
            CacheTree tree;
            std::map<std::string, unsigned> modes;
        };
        std::vector<Outcome> outcomes;
        for (const char* jobs : {"1", "2", "8"}) {
            std::filesystem::remove_all(cache);
            makeDirs(cache);
            if (c.onCache) c.onCache(cache);
            std::vector<std::string> args{"--jobs", jobs};
            args.insert(args.end(), c.options.begin(), c.options.end());
            for (const std::string& w : {std::string("-r"), disc, std::string("-c"), cache}) args.push_back(w);
            for (const std::string& w : fieldArgs(c.field, c.mag)) args.push_back(w);
            Spawn how;
            how.fileSizeLimit = c.fileSizeLimit;
            how.unprivileged = c.unprivileged;
            Outcome o;
            o.run = run(args, how);
            o.tree = readTree(cache);
            o.modes = modesOf(cache);
            outcomes.push_back(o);
        }
        const Outcome& one = outcomes[0];
        EXPECT_EQ(one.run.status, c.status) << one.run.err;
        EXPECT_NE(one.run.err.find(c.errHas), std::string::npos) << one.run.err;
        EXPECT_EQ(one.tree.temps.size(), 0u);
        for (size_t k = 1; k < outcomes.size(); ++k) {
            SCOPED_TRACE(k == 1 ? "2 workers" : "8 workers");
            const Outcome& o = outcomes[k];
            EXPECT_EQ(o.run.status, one.run.status);
            EXPECT_EQ(o.run.err, one.run.err);
            EXPECT_TRUE(o.run.out == one.run.out) << "standard output differs";
            EXPECT_TRUE(o.tree.files == one.tree.files) << "cache files differ";
            EXPECT_TRUE(o.tree.temps == one.tree.temps) << "temporary files differ";
            EXPECT_EQ(o.tree.others, one.tree.others);
            EXPECT_EQ(o.modes, one.modes);
        }
    }
}

// A shell's file-size limit, its signal at the default action, fails the same
// cache writes with one thread or eight: workers that meet the limit ahead
// leave the region to the fetching thread, which meets it at the region's
// turn as one thread would. The same messages, status, count and files.
TEST_F(FaultTest, AFileSizeLimitFailsTheSameWritesWithOneThreadOrEight) {
    constexpr long kLimitBlocks = 100;  // 512-byte blocks: 51200 bytes, below only the large region
    std::vector<int> tooLarge;
    std::map<std::string, std::string> within;
    for (size_t i = 0; i < fx().loadOrder.size(); ++i) {
        const std::string name = cacheName(fx().loadOrder[i]);
        if (fx().cleanFiles.at(name).size() > kLimitBlocks * 512) {
            tooLarge.push_back(static_cast<int>(i));
        } else {
            within[name] = fx().cleanFiles.at(name);
        }
    }
    ASSERT_FALSE(tooLarge.empty());
    ASSERT_GT(tooLarge[0], 16) << "the first file too large must come after the workers start";
    std::vector<RunResult> runs;
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const std::string cache = tmp / (std::string("cache") + jobs);
        makeDirs(cache);
        std::vector<std::string> argv{"sh", "-c",
                                      "ulimit -c 0; ulimit -f " + std::to_string(kLimitBlocks) + "; exec \"$@\"",
                                      "sh"};
        // Without the test wrapper, whose own writes would meet the limit.
        argv.push_back(starhaulPath());
        for (const std::string& w : {std::string("--jobs"), std::string(jobs), std::string("-r"), fx().disc,
                                     std::string("-c"), cache}) {
            argv.push_back(w);
        }
        for (const std::string& w : fieldArgs(kLoad, kAll)) argv.push_back(w);
        const RunResult r = runProgram("/bin/sh", argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, fx().loadCount);
        std::string err = cache + "/" + cacheName(fx().loadOrder[tooLarge[0]]) + ": " + strerror(EFBIG) + "\n";
        if (tooLarge.size() > 1) err += std::to_string(tooLarge.size() - 1) + " more regions not cached\n";
        EXPECT_EQ(r.err, err);
        const CacheTree t = readTree(cache);
        EXPECT_TRUE(t.files == within) << t.files.size() << " files, not the " << within.size() << " within the limit";
        EXPECT_TRUE(t.temps.empty()) << t.temps.size() << " temporary files left";
        runs.push_back(r);
    }
}

// ---------------------------------------------------------------- hostile caches

// The small field's cache with one region's file (the target's) made hostile.
class HostileCacheTest : public FaultTest {
protected:
    enum Kind { kBytes, kDirectory, kUnreadable };
    struct Case {
        std::string what;
        Kind kind;
        std::string bytes;  // the target's cache file
    };

    void SetUp() override {
        FaultTest::SetUp();
        small = scanRegions(kSmall);
        target = small[0];
        name = cacheName(target);
        whole = fx().cleanFiles.at(name);
        count = std::stoi(whole.substr(10, 5));
        ASSERT_GT(count, 3);
        // What a run gives with the target read from the disc and the other
        // regions from their cache files, and with every region from the cache.
        const std::string base = tmp / "base";
        copyFiles(fx().cleanFiles, small, base);
        unlink((base + "/" + name).c_str());
        reference = runStarhaul(with({"-l", "-r", fx().disc, "-c", base}));
        ASSERT_EQ(reference.status, 0) << reference.err;
        ASSERT_EQ(reference.err, "");
        ASSERT_GT(lines(reference.out).size(), 100u);
        cached = runStarhaul(with({"-l", "-m", "-c", base}));
        ASSERT_EQ(cached.status, 0) << cached.err;
    }

    std::vector<std::string> with(std::vector<std::string> options) const {
        for (const std::string& w : fieldArgs(kSmall, kAll)) options.push_back(w);
        return options;
    }

    // The target's header line with this region number and count text.
    std::string headerWith(const std::string& id, const std::string& n) const {
        GSCRegion g = regionOf(target);
        char head[160];
        snprintf(head, sizeof head, " 1.5 %4s %5s %9.7f %9.7f %1d\n", id.c_str(), n.c_str(), g.ra0, g.dec0,
                 g.south);
        return head;
    }

    // Each case: with the disc off, a one-line message naming the file and
    // status 1, for a count; with the disc on, the region read from the disc
    // (the listing of the reference run) and its file written anew.
    void expectRejected(const std::vector<Case>& cases) {
        int caseNo = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string cache = tmp / ("cache" + std::to_string(caseNo++));
            copyFiles(fx().cleanFiles, small, cache);
            const std::string path = cache + "/" + name;
            unlink(path.c_str());
            Spawn how;
            if (c.kind == kDirectory) {
                makeDirs(path + "/inside");
            } else {
                writeFile(path, c.bytes);
            }
            if (c.kind == kUnreadable) {
                ASSERT_TRUE(canRunUnprivileged()) << kNoSetpriv;
                how.unprivileged = true;
                chmod(tmp.path().c_str(), 0755);
                chmod(cache.c_str(), 0777);
                chmod((cache + "/" + regionOf(target).dir).c_str(), 0777);
                chmod(path.c_str(), 0);
            }

            // Counted without the disc (a count may come from the header
            // alone). A header that names another region comes with its three
            // lines first.
            RunResult off = run(with({"-m", "-c", cache}), how);
            EXPECT_EQ(off.status, 1);
            EXPECT_EQ(off.out, "");
            std::vector<std::string> errLines = lines(off.err);
            ASSERT_FALSE(errLines.empty());
            EXPECT_EQ(errLines.back().rfind(path + ": ", 0), 0u) << off.err;
            if (errLines.size() > 1) {
                EXPECT_EQ(errLines.size(), 4u) << off.err;
                EXPECT_EQ(errLines[0], path + ": header mismatch") << off.err;
            }

            RunResult on = run(with({"-l", "-r", fx().disc, "-c", cache}), how);
            EXPECT_EQ(on.status, 0) << on.err;
            EXPECT_TRUE(on.out == reference.out) << "the listing differs from a run reading the region from the disc";
            CacheTree t = readTree(cache);
            EXPECT_EQ(t.temps.size(), 0u);
            if (c.kind == kDirectory) {
                EXPECT_EQ(on.err, path + ": " + strerror(EISDIR) + "\n");
                EXPECT_EQ(t.others, std::vector<std::string>{name});
            } else {
                // Only a header that names another region says so again.
                std::string mismatchLines;
                for (size_t i = 0; i + 1 < errLines.size(); ++i) mismatchLines += errLines[i] + "\n";
                EXPECT_EQ(on.err, mismatchLines);
                EXPECT_TRUE(t.files == cleanFilesOf(small)) << "the file was not written anew";
            }
        }
    }

    std::vector<int> small;
    int target = 0;
    std::string name;   // "band/NNNN.ech" of the target
    std::string whole;  // its clean file
    int count = 0;      // records in it
    RunResult reference, cached;
};

TEST_F(HostileCacheTest, DamagedHeadersAreRejectedAndTheRegionReadFromTheDisc) {
    std::vector<Case> cases;
    for (int i = 0; i < GSC_CACHE_HEADLEN; ++i) {
        std::string flipped = whole;
        flipped[i] = static_cast<char>(flipped[i] ^ 0x80);
        cases.push_back({"header byte " + std::to_string(i) + " flipped", kBytes, flipped});
    }
    const std::string records = whole.substr(GSC_CACHE_HEADLEN);
    const std::string id = std::to_string(target);
    const std::pair<const char*, std::string> counts[] = {
        {"count -1", "-1"},
        {"count one larger than the file", std::to_string(count + 1)},
        {"count 100000", "100000"},
        {"count 2^32 + 1, which wraps round to 1", "4294967297"},
        {"count 2^32, which wraps round to 0", "4294967296"},
    };
    for (const auto& [what, n] : counts) cases.push_back({what, kBytes, headerWith(id, n) + records});
    cases.push_back({"region number 2^32 above the region's", kBytes,
                     headerWith(std::to_string(4294967296LL + target), std::to_string(count)) + records});
    expectRejected(cases);
}

TEST_F(HostileCacheTest, TruncatedFilesAreRejectedAndTheRegionReadFromTheDisc) {
    std::vector<Case> cases;
    for (int len = 0; len <= GSC_CACHE_HEADLEN + 3 * GSC_CACHE_RECLEN; ++len) {
        cases.push_back({"cut to " + std::to_string(len) + " bytes", kBytes, whole.substr(0, len)});
    }
    expectRejected(cases);
}

TEST_F(HostileCacheTest, TruncatedFilesAreRejectedWhereTheHeaderAloneWouldGiveTheCount) {
    // The load's field holds the target's whole box, so a count may be taken
    // from a header without reading the records: the length must still hold.
    for (size_t len : {static_cast<size_t>(GSC_CACHE_HEADLEN), whole.size() - GSC_CACHE_RECLEN}) {
        SCOPED_TRACE("cut to " + std::to_string(len) + " bytes");
        const std::string cache = tmp / ("load" + std::to_string(len));
        copyFiles(fx().cleanFiles, fx().loadOrder, cache);
        const std::string path = cache + "/" + name;
        writeFile(path, whole.substr(0, len));
        const std::vector<std::string> field = fieldArgs(kLoad, kAll);
        std::vector<std::string> off{"-m", "-c", cache}, on{"-r", fx().disc, "-c", cache};
        off.insert(off.end(), field.begin(), field.end());
        on.insert(on.end(), field.begin(), field.end());
        RunResult r = runStarhaul(off);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, path + ": truncated\n");
        r = runStarhaul(on);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, fx().loadCount);
        EXPECT_TRUE(readFile(path) == whole);
    }
}

TEST_F(HostileCacheTest, ADirectoryOrAnUnreadableFileInPlaceOfTheCacheFile) {
    expectRejected({{"a directory", kDirectory, ""}, {"an unreadable file", kUnreadable, whole}});
}

TEST_F(HostileCacheTest, ACompleteFileOfAnEmptyRegionIsTrusted) {
    const std::string cache = tmp / "empty";
    copyFiles(fx().cleanFiles, small, cache);
    writeFile(cache + "/" + name, headerWith(std::to_string(target), "0"));
    RunResult empty = runStarhaul(with({"-l", "-m", "-c", cache}));
    EXPECT_EQ(empty.status, 0) << empty.err;
    std::string want;
    const std::string prefix = "GSC " + std::to_string(target) + "-";
    for (const std::string& line : lines(cached.out)) {
        if (line.rfind(prefix, 0) != 0) want += line + "\n";
    }
    EXPECT_LT(want.size(), cached.out.size());
    EXPECT_EQ(empty.out, want);
}

// Objects a co-user of a shared cache can plant: each refused without
// hanging, following a link or echoing the file's bytes.
TEST_F(HostileCacheTest, PlantedObjectsAreRefusedAndReplaced) {
    enum Plant { kFifo, kDevice, kDirectory, kFileLink, kBandLink, kControlHeader, kLongControlHeader };
    struct Case {
        const char* what;
        Plant plant;
        std::string offErr;  // with -m; "@file" and "@band" stand for their paths
        bool replaced;       // with the disc: the target's file written in its place
    };
    const std::string control = "\033]0;owned\007\033[2J";
    const std::string highBytes(200, '\x9b');
    std::string quotedHigh;
    for (int i = 0; i < 127; ++i) quotedHigh += "\\x9b";
    const Case cases[] = {
        {"a FIFO", kFifo, "@file: not a regular file", true},
        {"a character device", kDevice, "@file: not a regular file", true},
        {"a directory", kDirectory, "@file: not a regular file", false},
        {"a symbolic link to a valid file", kFileLink, "@file: not a regular file", true},
        {"the band directory a symbolic link to a private one", kBandLink, "@band: not a directory", false},
        {"a header of terminal controls", kControlHeader, "@file: bad header: \\x1b]0;owned\\x07\\x1b[2J", true},
        {"a long header of bytes above ASCII", kLongControlHeader, "@file: no header: " + quotedHigh, true},
    };
    const std::string band = regionOf(target).dir;
    int bandRegions = 0;
    for (int id : small) bandRegions += band == regionOf(id).dir;
    int caseNo = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = tmp / ("plant" + std::to_string(caseNo++));
        const std::string cache = dir + "/cache", outside = dir + "/private";
        copyFiles(fx().cleanFiles, small, cache);
        const std::string path = cache + "/" + name, bandPath = cache + "/" + band;
        unlink(path.c_str());
        switch (c.plant) {
        case kFifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
            break;
        case kDevice:
            ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << strerror(errno);
            break;
        case kDirectory:
            makeDirs(path + "/inside");
            break;
        case kFileLink:
            writeFile(outside + "/file.ech", whole);
            ASSERT_EQ(symlink((outside + "/file.ech").c_str(), path.c_str()), 0);
            break;
        case kBandLink:
            writeFile(path, whole);
            ASSERT_EQ(rename(bandPath.c_str(), outside.c_str()), 0);
            chmod(outside.c_str(), 0700);
            ASSERT_EQ(symlink(outside.c_str(), bandPath.c_str()), 0);
            break;
        case kControlHeader:
            writeFile(path, control + "\n" + whole.substr(GSC_CACHE_HEADLEN));
            break;
        case kLongControlHeader:
            writeFile(path, highBytes + whole);
            break;
        }
        std::map<std::string, std::string> outsideBefore;
        for (const std::string& n : listDir(outside)) outsideBefore[n] = readFile(outside + "/" + n);
        auto expand = [&](std::string text) {
            for (size_t at; (at = text.find("@file")) != std::string::npos;) text.replace(at, 5, path);
            for (size_t at; (at = text.find("@band")) != std::string::npos;) text.replace(at, 5, bandPath);
            return text;
        };

        RunResult off = run(with({"-m", "-c", cache}));
        EXPECT_EQ(off.status, 1);
        EXPECT_EQ(off.out, "");
        EXPECT_EQ(off.err, expand(c.offErr) + "\n");

        RunResult on = run(with({"-l", "-r", fx().disc, "-c", cache}));
        EXPECT_EQ(on.status, 0) << on.err;
        CacheTree t = readTree(cache);
        EXPECT_EQ(t.temps.size(), 0u);
        if (c.plant == kBandLink) {
            // The band's regions come from the disc and stay uncached.
            std::string err = bandPath + ": not a directory\n";
            if (bandRegions > 1) err += std::to_string(bandRegions - 1) + " more regions not cached\n";
            EXPECT_EQ(on.err, err);
            expectSameStars(on.out, cached.out, "band read from the disc");
            struct stat st;
            EXPECT_TRUE(lstat(bandPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        } else if (c.plant == kDirectory) {
            EXPECT_EQ(on.err, path + ": " + strerror(EISDIR) + "\n");
            EXPECT_TRUE(on.out == reference.out);
        } else {
            EXPECT_EQ(on.err, "");
            EXPECT_TRUE(on.out == reference.out) << "the listing differs from a run reading the region from the disc";
        }
        if (c.replaced) {
            EXPECT_TRUE(t.files == cleanFilesOf(small)) << "the file was not written anew";
            EXPECT_EQ(t.others, std::vector<std::string>{});
        }
        std::map<std::string, std::string> outsideAfter;
        for (const std::string& n : listDir(outside)) outsideAfter[n] = readFile(outside + "/" + n);
        EXPECT_TRUE(outsideAfter == outsideBefore) << "a file was written through a symbolic link";
    }
}

// ---------------------------------------------------------------- shared caches

// A band directory that the run writes into loses this program's temporary
// files older than an hour, and nothing else.
TEST_F(FaultTest, StaleTemporaryFilesAreSweptFromTheBandsWrittenInto) {
    const std::vector<int> small = scanRegions(kSmall);
    const int target = small[0];
    const std::string band = regionOf(target).dir;
    const std::string cache = tmp / "cache", outside = tmp / "outside";
    copyFiles(fx().cleanFiles, small, cache);
    unlink((cache + "/" + cacheName(target)).c_str());
    writeFile(outside + "/kept", "not a cache file");
    const std::string id = cacheName(target).substr(band.size() + 1, 4);

    enum Object { kFile, kLink, kDirectory };
    struct Plant {
        std::string rel;  // below the cache base
        Object object;
        bool old;         // two hours old, else just made
        bool swept;
    };
    const Plant plants[] = {
        {band + "/." + id + ".ech.99999.0.tmp", kFile, true, true},
        {band + "/." + id + ".ech.1.123456789.tmp", kFile, true, true},
        {band + "/." + id + ".ech.99999.1.tmp", kFile, false, false},
        {band + "/." + id + ".ech.x.0.tmp", kFile, true, false},
        {band + "/." + id + ".ech.99999.tmp", kFile, true, false},
        {band + "/.123.ech.99999.0.tmp", kFile, true, false},
        {band + "/" + id + ".ech.99999.0.tmp", kFile, true, false},
        {band + "/." + id + ".ech.99999.0.tmp~", kFile, true, false},
        {band + "/.0001.ech.99999.2.tmp", kLink, true, false},
        {band + "/.0001.ech.99999.3.tmp", kDirectory, true, false},
        {"s8230/.9490.ech.99999.0.tmp", kFile, true, false},  // a band the run does not write into
    };
    const struct timespec twoHoursAgo = {time(nullptr) - 7200, 0};
    const struct timespec times[2] = {twoHoursAgo, twoHoursAgo};
    for (const Plant& p : plants) {
        const std::string path = cache + "/" + p.rel;
        if (p.object == kFile) writeFile(path, "partial");
        if (p.object == kLink) {
            ASSERT_EQ(symlink((outside + "/kept").c_str(), path.c_str()), 0);
        }
        if (p.object == kDirectory) makeDirs(path);
        if (p.old) {
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
    }
    RunResult r = run({"-r", fx().disc, "-c", cache, kSmall.ra, kSmall.dec, kSmall.fov, kAll});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const Plant& p : plants) EXPECT_EQ(fileExists(cache + "/" + p.rel), !p.swept) << p.rel;
    EXPECT_EQ(readFile(outside + "/kept"), "not a cache file");
    EXPECT_TRUE(readFile(cache + "/" + cacheName(target)) == fx().cleanFiles.at(cacheName(target)));
}

// The cache base is used as given, for reading and writing alike: a name
// with a leading ~ or blank is a directory of that name.
TEST_F(FaultTest, TheCacheIsReadWhereItIsWritten) {
    const std::string work = tmp / "work", home = tmp / "home";
    for (const char* d : {"~/c", " c", "c"}) makeDirs(work + "/" + d);
    makeDirs(home + "/c");
    RunResult fromDisc = runStarhaul({"-a", "-r", fx().disc, kSmall.ra, kSmall.dec, kSmall.fov, kAll});
    ASSERT_EQ(fromDisc.status, 0) << fromDisc.err;
    RunOptions in;
    in.cwd = work;
    in.env["HOME"] = home;
    for (const std::string base : {"~/c", " c"}) {
        SCOPED_TRACE("-c '" + base + "'");
        RunResult load = runStarhaul({"-r", fx().disc, "-c", base, kSmall.ra, kSmall.dec, kSmall.fov, kAll}, in);
        EXPECT_EQ(load.status, 0);
        EXPECT_EQ(load.err, "");
        EXPECT_EQ(load.out, fromDisc.out);
        RunResult cached = runStarhaul({"-m", "-c", base, kSmall.ra, kSmall.dec, kSmall.fov, kAll}, in);
        EXPECT_EQ(cached.status, 0);
        EXPECT_EQ(cached.err, "");
        EXPECT_EQ(cached.out, fromDisc.out);
        CacheTree t = readTree(work + "/" + base);
        EXPECT_TRUE(t.files == cleanFilesOf(scanRegions(kSmall)));
        EXPECT_EQ(t.others, std::vector<std::string>{});
        EXPECT_EQ(listDir(home + "/c"), std::vector<std::string>{});
        EXPECT_EQ(listDir(work + "/c"), std::vector<std::string>{});
    }
}

// A group-shared cache (setgid base, umask 002): a second user caches regions
// in a band directory that a first user made.
TEST_F(FaultTest, GroupSharedCacheServesEveryUserOfTheGroup) {
    ASSERT_TRUE(canRunUnprivileged()) << kNoSetpriv;
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as two users of one group";
    constexpr int kGroup = 4242, kFirst = 4243, kSecond = 4244;
    chmod(tmp.path().c_str(), 0755);
    const std::string cache = tmp / "shared";
    makeDirs(cache);
    ASSERT_EQ(chown(cache.c_str(), 0, kGroup), 0);
    ASSERT_EQ(chmod(cache.c_str(), 02775), 0);
    const std::vector<int> small = scanRegions(kSmall);
    const std::vector<std::string> args = {"-r", fx().disc, "-c", cache, kSmall.ra, kSmall.dec, kSmall.fov, kAll};
    for (const int user : {kFirst, kSecond}) {
        SCOPED_TRACE("user " + std::to_string(user));
        Spawn how;
        how.uid = user;
        how.gid = kGroup;
        how.umask = 002;
        RunResult r = run(args, how);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        CacheTree t = readTree(cache);
        EXPECT_TRUE(t.files == cleanFilesOf(small)) << "not every region was cached";
        EXPECT_EQ(t.temps.size(), 0u);
        for (const std::string& band : listDir(cache)) {
            struct stat st;
            ASSERT_EQ(stat((cache + "/" + band).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 02775u) << band;
            EXPECT_EQ(st.st_uid, static_cast<uid_t>(kFirst)) << band;
            EXPECT_EQ(st.st_gid, static_cast<gid_t>(kGroup)) << band;
            // The next user finds the bands but none of their files.
            for (const std::string& n : listDir(cache + "/" + band)) unlink((cache + "/" + band + "/" + n).c_str());
        }
    }
}

// Band directories that grant others only search permission still serve
// their files, as a path through them would.
TEST_F(FaultTest, BandDirectoriesNeedOnlySearchPermission) {
    ASSERT_TRUE(canRunUnprivileged()) << kNoSetpriv;
    chmod(tmp.path().c_str(), 0755);
    const std::string cache = tmp / "cache";
    copyFiles(fx().cleanFiles, scanRegions(kSmall), cache);
    for (const std::string& band : listDir(cache)) chmod((cache + "/" + band).c_str(), 0711);
    RunResult fromDisc = runStarhaul({"-a", "-r", fx().disc, kSmall.ra, kSmall.dec, kSmall.fov, kAll});
    ASSERT_EQ(fromDisc.status, 0) << fromDisc.err;
    Spawn how;
    how.unprivileged = true;
    RunResult r = run({"-m", "-c", cache, kSmall.ra, kSmall.dec, kSmall.fov, kAll}, how);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, fromDisc.out);
}

// ---------------------------------------------------------------- hostile discs

TEST_F(FaultTest, HostileDiscsGiveClearMessagesAndTheRightStatus) {
    const std::vector<int> small = scanRegions(kSmall);
    const int target = small[0];
    const std::string targetFile = regionOf(target).file;
    const std::vector<std::string> field = fieldArgs(kSmall, kAll);

    // A copy of the small field's regions and the probe region.
    auto copyDisc = [&](const std::string& disc) {
        for (int id : small) writeFile(disc + "/" + discName(id), readFile(fx().disc + "/" + discName(id)));
        writeFile(disc + "/" + discName(4615), readFile(fx().disc + "/" + discName(4615)));
    };
    const std::string cleanDisc = tmp / "clean";
    copyDisc(cleanDisc);
    RunResult reference = runStarhaul({"-a", "-l", "-r", cleanDisc, field[0], field[1], field[2], field[3]});
    ASSERT_EQ(reference.status, 0) << reference.err;
    ASSERT_GT(lines(reference.out).size(), 100u);

    const std::string original = readFile(fx().disc + "/" + discName(target));
    const std::vector<FitsRow>& rows = fx().regions.at(target);
    const size_t headerBytes = original.size() - (rows.size() * FITS_ROWLEN + FITS_BLOCK - 1) /
                                                     FITS_BLOCK * FITS_BLOCK;
    // Rows the reader takes behind the header: the table's, up to its blank
    // fill, whose first row (no star number) ends the table.
    const long rowsInFile = static_cast<long>(rows.size());
    auto withCount = [&](const std::string& count) {
        std::string bytes = original;
        const size_t at = bytes.find("NAXIS2  =");
        std::string card = fitsCard("NAXIS2  = " + std::string(20 - std::min<size_t>(20, count.size()), ' ') + count);
        bytes.replace(at, FITS_CARD, card);
        return bytes;
    };
    std::string noEnd = original;
    for (size_t at = 0; at < headerBytes; at += FITS_CARD) {
        if (noEnd.compare(at, 3, "END") == 0) noEnd.replace(at, FITS_CARD, fitsCard("COMMENT"));
    }

    // Garbage in the numeric fields: every 10th row's RA (the star has no
    // position: in no field, and it cannot be cached), every 10th row but
    // five's magnitude (no magnitude: the star is listed under no limit).
    std::string garbage = original;
    const char* const raJunk[] = {"abc      ", "      nan", "*********", "         ", "1e999    "};
    const char* const magJunk[] = {"  inf", "xx.xx", "     ", "-nan ", "*****"};
    std::set<std::string> movedAway;
    std::set<std::string> noMag;
    for (size_t i = 0; i < rows.size(); ++i) {
        char name[32];
        snprintf(name, sizeof name, "GSC %04d-%04d", target, rows[i].id);
        char* row = garbage.data() + headerBytes + i * FITS_ROWLEN;
        if (i % 10 == 0) {
            memcpy(row + 5, raJunk[i / 10 % 5], 9);
            movedAway.insert(name);
        } else if (i % 10 == 5) {
            memcpy(row + 28, magJunk[i / 10 % 5], 5);
            noMag.insert(name);
        }
    }
    // A table that ends inside a row, ten rows short: the stars read are
    // listed, but the region is not cached as if it were whole.
    constexpr int kShort = 10;
    const std::string cutShort = original.substr(0, headerBytes + (rows.size() - kShort) * FITS_ROWLEN + 20);
    std::set<std::string> lost;
    for (size_t i = rows.size() - kShort; i < rows.size(); ++i) {
        char name[32];
        snprintf(name, sizeof name, "GSC %04d-%04d", target, rows[i].id);
        lost.insert(name);
    }
    std::string cutListing;
    for (const std::string& line : lines(reference.out)) {
        if (lost.count(line.substr(0, line.find(','))) == 0) cutListing += line + "\n";
    }
    std::string garbageListing;
    for (const std::string& line : lines(reference.out)) {
        const std::string name = line.substr(0, line.find(','));
        if (movedAway.count(name) != 0 || noMag.count(name) != 0) continue;
        garbageListing += line + "\n";
    }

    const std::string longMount = tmp.path() + "/" + std::string(1100, 'm');
    const std::string longCache = tmp.path() + "/" + std::string(1100, 'c');
    enum Kind { kBytes, kMissing, kDirectory, kUnreadable, kLongMount, kLongCache, kFifo, kProbeFifo,
                kSuffixFifo };
    struct Case {
        std::string what;
        Kind kind;
        std::string bytes;   // the target's region file
        std::string out;     // standard output (and "" when the fetch fails)
        std::string err;     // standard error; a leading "@" is a region's cache path
        int status;
        bool cached;         // the target region's cache file is written
    };
    const std::string pathOnDisc = "@disc/" + discName(target);
    const std::string cachePath = "@cache/" + cacheName(target);
    const std::string intMax = std::to_string(INT_MAX);
    const Case cases[] = {
        {"missing region", kMissing, "", "",
         "No GSC files in @disc\nstarhaul: region " + std::to_string(target) + " (" + discName(target) +
             ") is missing from the northern disc at @disc\n",
         1, false},
        {"unreadable region", kUnreadable, original, "", pathOnDisc + ": " + strerror(EACCES) + "\n", 1, false},
        {"directory in place of the region", kDirectory, "", "", pathOnDisc + ": not a regular file\n", 1, false},
        {"FIFO in place of the region", kFifo, "", "", pathOnDisc + ": not a regular file\n", 1, false},
        {"FIFO in place of the region's ;1 name", kSuffixFifo, "", "", pathOnDisc + ";1: not a regular file\n", 1,
         false},
        {"FIFO in place of the set-up's probe file", kProbeFifo, original, "",
         "@disc/" + discName(4615) + ": not a regular file\n", 1, false},
        {"header without END", kBytes, noEnd, "", pathOnDisc + ": unexpected EOF\n", 1, false},
        {"NAXIS2 far larger than the data", kBytes, withCount("99999"), reference.out,
         targetFile + ": " + std::to_string(99999 - rowsInFile) + " stars short\n", 0, false},
        {"table cut inside a row", kBytes, cutShort, cutListing,
         targetFile + ": " + std::to_string(kShort) + " stars short\n", 0, false},
        {"NAXIS2 beyond the row counts the cache holds", kBytes, withCount("2000000000"), reference.out,
         cachePath + ": 2000000000 rows do not fit the cache; region not cached\n" + targetFile + ": " +
             std::to_string(2000000000 - rowsInFile) + " stars short\n",
         0, false},
        {"NAXIS2 beyond int, 2^32 + 1, which wraps round to 1", kBytes, withCount("4294967297"), reference.out,
         cachePath + ": " + intMax + " rows do not fit the cache; region not cached\n" + targetFile + ": " +
             std::to_string(INT_MAX - rowsInFile) + " stars short\n",
         0, false},
        {"garbage in numeric fields", kBytes, garbage, garbageListing,
         cachePath + ": star " + std::to_string(rows[0].id) + " does not fit the cache; region not cached\n", 0,
         false},
        {"mount point longer than the path buffers", kLongMount, original, "",
         ("Mount point too long: " + longMount).substr(0, GSC_MSGLEN - 1) + "\n", 1, false},
        {"cache base longer than the path buffers", kLongCache, original, "",
         (longCache + ": " + strerror(ENAMETOOLONG)).substr(0, GSC_MSGLEN - 1) + "\n", 1, false},
    };
    ASSERT_TRUE(canRunUnprivileged()) << kNoSetpriv;
    int caseNo = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = tmp / ("case" + std::to_string(caseNo++));
        const std::string disc = dir + "/disc", cache = dir + "/cache";
        copyDisc(disc);
        makeDirs(cache);
        const std::string regionPath = disc + "/" + discName(target);
        Spawn how;
        unlink(regionPath.c_str());
        if (c.kind == kDirectory) {
            makeDirs(regionPath);
        } else if (c.kind == kFifo || c.kind == kSuffixFifo) {
            ASSERT_EQ(mkfifo((regionPath + (c.kind == kSuffixFifo ? ";1" : "")).c_str(), 0644), 0);
        } else if (c.kind != kMissing) {
            writeFile(regionPath, c.bytes);
        }
        if (c.kind == kProbeFifo) {
            const std::string probe = disc + "/" + discName(4615);
            unlink(probe.c_str());
            ASSERT_EQ(mkfifo(probe.c_str(), 0644), 0);
        }
        if (c.kind == kUnreadable) {
            how.unprivileged = true;
            chmod(tmp.path().c_str(), 0755);
            chmod(dir.c_str(), 0755);
            for (const std::string& band : listDir(cache)) chmod((cache + "/" + band).c_str(), 0777);
            chmod(cache.c_str(), 0777);
            chmod(regionPath.c_str(), 0);
        }
        std::vector<std::string> args{"-l", "-r", c.kind == kLongMount ? longMount : disc, "-c",
                                      c.kind == kLongCache ? longCache : cache};
        args.insert(args.end(), field.begin(), field.end());
        RunResult r = run(args, how);
        auto expand = [&](std::string text) {
            for (size_t at; (at = text.find("@disc")) != std::string::npos;) text.replace(at, 5, disc);
            for (size_t at; (at = text.find("@cache")) != std::string::npos;) text.replace(at, 6, cache);
            return text;
        };
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, expand(c.err));
        EXPECT_TRUE(r.out == c.out) << "stdout differs:\n" << r.out.substr(0, 400);
        EXPECT_EQ(r.out.find("nan"), std::string::npos);
        EXPECT_EQ(r.out.find("inf"), std::string::npos);
        CacheTree t = readTree(cache);
        expectOnlyCompleteFiles(t, c.what);
        EXPECT_EQ(t.temps.size(), 0u);
        EXPECT_EQ(t.files.count(cacheName(target)) != 0, c.cached);
    }
}

// ---------------------------------------------------------------- concurrent loads

TEST_F(FaultTest, ConcurrentLoadsIntoOneEmptyCacheEachPrintTheRightStars) {
    // What each field lists when read from the disc alone.
    std::vector<std::string> fromDisc;
    std::set<std::string> names;
    for (const Field& f : kOverlap) {
        RunResult r = runStarhaul({"-a", "-l", "-r", fx().disc, f.ra, f.dec, f.fov, kBright});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_GT(lines(r.out).size(), 200u);
        fromDisc.push_back(r.out);
        for (int id : scanRegions(f)) names.insert(cacheName(id));
    }
    struct Round {
        size_t processes;
        int repeat;
    };
    for (const Round round : {Round{2, 0}, Round{2, 1}, Round{4, 0}, Round{4, 1}}) {
        SCOPED_TRACE(std::to_string(round.processes) + " processes, round " + std::to_string(round.repeat));
        const std::string cache = tmp / ("cache" + std::to_string(round.processes) + "-" +
                                         std::to_string(round.repeat));
        makeDirs(cache);
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<Child> children;
        std::set<std::string> expected;
        for (size_t k = 0; k < round.processes; ++k) {
            const Field& f = kOverlap[k];
            Spawn how;
            how.gate = gate[0];
            how.gateWriter = gate[1];
            children.push_back(spawn({"-l", "-r", fx().disc, "-c", cache, f.ra, f.dec, f.fov, kBright}, how));
            for (int id : scanRegions(f)) expected.insert(cacheName(id));
        }
        close(gate[0]);
        close(gate[1]);  // all start together
        for (size_t k = 0; k < children.size(); ++k) {
            RunResult r = finish(children[k]);
            EXPECT_EQ(r.status, 0) << "process " << k;
            EXPECT_EQ(r.err, "") << "process " << k;
            expectSameStars(r.out, fromDisc[k], "process " + std::to_string(k));
        }
        CacheTree t = readTree(cache);
        expectOnlyCompleteFiles(t, "after the loads");
        EXPECT_EQ(t.temps.size(), 0u);
        std::set<std::string> got;
        for (const auto& [name, bytes] : t.files) got.insert(name);
        EXPECT_EQ(got, expected);
    }
}

}  // namespace
