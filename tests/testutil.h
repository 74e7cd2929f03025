// testutil.h - helpers shared by the test files: the one process spawner
// (every child process of a test, with its timeout), scratch directories,
// whole-file reads and writes, fields, records and regions.
#ifndef TESTUTIL_H
#define TESTUTIL_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fitsregion.h"
#include "gsc/state.h"
#include "internals.h"

// What a spawned program did.
struct RunResult {
    std::string out;  // standard output
    std::string err;  // standard error
    int status = -1;  // exit status, or 128 + signal number when killed
};

// Seconds a spawned process may run before it is killed and the test fails.
constexpr int kRunTimeout = 120;

// Milliseconds on the monotonic clock.
long long monotonicMs();

// How to spawn a process: every test's child processes start through
// startChild (or the calls below built on it).
struct RunOptions {
    std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
    std::string cwd;                                        // working directory; empty keeps the test's
    std::string input;                                      // standard input (a file holding these bytes)
    std::string stdoutPath;            // file (created or truncated) as standard output; empty: captured
    std::string stderrPath;            // likewise standard error
    int stderrFd = -1;                 // when >= 0 and no stderrPath: standard error, not captured
    bool closedStdio = false;          // start with descriptors 0, 1 and 2 closed instead
    long fileSizeLimit = -1;           // RLIMIT_FSIZE in bytes (SIGXFSZ ignored), -1 none
    bool xfszDefault = false;          // under fileSizeLimit, SIGXFSZ keeps its default action
    int umask = -1;                    // the child's umask, when >= 0
    std::vector<int> ignored;          // signals the child starts with ignored (the others at their default)
    int gate = -1;                     // when >= 0, the child waits for EOF on it before it starts
    std::vector<int> closeInChild;     // descriptors the child closes first (a gate's write end)
    int timeoutSeconds = kRunTimeout;  // then the process is killed and the test fails
};

// A started process, its captured output on pipes; pid -1 once it was
// waited for (its wait status then in status).
struct Child {
    pid_t pid = -1;
    int out = -1;  // read end of the captured standard output, or -1
    int err = -1;  // likewise standard error
    int status = 0;
    long long deadlineMs = 0;  // monotonic time at which it is killed
    std::string what;          // its name in a failure
};

// Forks a child set up as options say that runs body and ends with the
// status body returns; what names it in failures. Throws when it cannot fork.
Child startChild(const std::function<int()>& body, const RunOptions& options = {},
                 const std::string& what = "child");
// startChild executing program with argv (argv[0] passed as given; no shell);
// status 127 when it cannot be executed, 126 when the set-up failed.
Child startProgram(const std::string& program, const std::vector<std::string>& argv,
                   const RunOptions& options = {});
// True once the child has ended (then reaped, its wait status in status);
// never waits.
bool childEnded(Child& c);
// Waits for the child (unless it was) until its deadline; there kills it
// (SIGKILL) and fails the test. True when it ended by itself.
bool waitFor(Child& c);
// Reads the captured output to its end, then waitFor: what the child wrote
// and its exit status (128 + signal number when killed).
RunResult finish(Child& c);

// Runs program with argv (argv[0] is passed as given; no shell) and waits.
// A program still running after the timeout is killed (SIGKILL) and the test
// fails, saying so.
RunResult runProgram(const std::string& program, const std::vector<std::string>& argv,
                     const RunOptions& options = {});
// Runs body in a forked child and waits, as runProgram does.
RunResult runInChild(const std::function<int()>& body, const RunOptions& options = {},
                     const std::string& what = "child");

// Runs the built starhaul with these arguments (argv[0] "starhaul"), behind
// the wrapper command when STARHAUL_TEST_WRAPPER is set (see starhaulCommand).
// STARHAUL_DISC and STARHAUL_CACHE are unset unless options.env names them.
RunResult runStarhaul(const std::vector<std::string>& args, const RunOptions& options = {});

// The words that start the built starhaul: those of the environment variable
// STARHAUL_TEST_WRAPPER (split at blanks, the first looked up in PATH; for
// example "valgrind --tool=memcheck --error-exitcode=1 --log-file=/tmp/vg.%p"),
// then the program's path. Without the variable, the path alone.
std::vector<std::string> starhaulCommand();

// Path of the built starhaul and gscgen executables.
std::string starhaulPath();
std::string gscgenPath();

// A scratch directory removed with everything in it when the object dies.
// A test suite's shared fixture, built in the first test's set-up and not in
// SetUpTestSuite: a failure there marks every test of the suite skipped, and
// ctest counts a skipped test as no failure.
class SuiteOnce {
public:
    // Runs build the first time it is called; whether that run had no failure.
    bool ready(const std::function<void()>& build) {
        if (!tried_) {
            tried_ = true;
            build();
            ok_ = !::testing::Test::HasFailure();
        }
        return ok_;
    }

private:
    bool tried_ = false;
    bool ok_ = false;
};

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
    // Removes the directory at once: for a death test's child, which ends by
    // exit without running the destructor.
    void remove() const;

private:
    std::string path_;
};

// testConfig() and testFetch() (internals.h): the configuration's reporter
// writes each line to stderr.

// The test configuration around a test: saves it (and the process-wide
// calls' configuration) and the test fetch's
// message buffer and puts them back when the object dies (releasing the
// readers the test's calls left in the fetch).
class CatalogState {
public:
    CatalogState();
    ~CatalogState();
    CatalogState(const CatalogState&) = delete;
    CatalogState& operator=(const CatalogState&) = delete;
    // Configures the test configuration as GSCSetup does, without its
    // checks: disc and cache each null to disable it; msg (emptied) becomes
    // the test fetch's message buffer.
    void set(const char* disc, const char* cache, char* msg);

private:
    gsc::Config config_;
    gsc::Config defaultConfig_;  // the process-wide calls' configuration
    char* lmsg_;
};

// Makes disc the test configuration's only mount point (null: the disc
// disabled), as GSCSetup stores it, without its checks; disc must outlive
// its use.
void setMountPoint(const char* disc);

// The cache file path of region below the test configuration's chpath.
std::string cacheFileOf(const gsc::Region& region);
// Reads region's cache file below chpath as a visit does, every record
// decoded into out (appended): 0, or cacheOpenRegion's failure (-1 or -2) or
// -3 when the records could not be read.
int readCacheFile(const gsc::Region& region, std::vector<gsc::Entry>& out);
// Writes the entries that fit as region's cache file below chpath, its
// header counting them: cacheFinishRegion's result, or -2 when the file
// could not be created (lmsg says why); err (if not null, GSC_MSGLEN bytes)
// receives cacheFinishRegion's message.
int writeCacheFile(const gsc::Region& region, const std::vector<gsc::Entry>& entries, char* err = nullptr);
// The 8-byte cache record of an entry that fits region's record, by the
// format's formulas (each code floor(x + 0.5), the declination's sign turned
// for a southern region): the reference the writer is held to.
std::string referenceCacheRecord(const gsc::Region& region, const gsc::Entry& e);

// mkdir -p.
void makeDirs(const std::string& path);
// Whole file contents; throws when it cannot be read.
std::string readFile(const std::string& path);
// Writes (creating parent directories) the bytes to path.
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
// Names in a directory (without . and ..), sorted; empty when it cannot be read.
std::vector<std::string> listDir(const std::string& path);

struct SkyObject;
// A record as the catalog module makes it: kind 1, the name, class letter,
// mag100, epoch J2000, position (RA and Dec in degrees) rounded to
// single-precision radians.
SkyObject starDeg(const char* name, char cls, double raDeg, double decDeg, short mag100);

// n rows with star numbers 1..n placed at random (from seed) within region
// regionId's box less the generator's margin, magnitudes 5.00 to 15.99, every fifth a class 3 object.
std::vector<FitsRow> boxStars(int regionId, int n, unsigned seed);

// pi, and radians in a degree, for the tests' own reference formulas.
constexpr double kPi = 3.141592653589793;
constexpr long double kPiL = 3.141592653589793238462643383279L;
constexpr double kDeg = kPi / 180;

// A field as typed on the command line (RA hours, Dec and FOV degrees, the
// magnitude limit) and in numbers (degrees, magnitudes); what names it.
struct Field {
    const char* what;
    std::string ra, dec, fov, mag;
    double raDeg, decDeg, fovDeg, magLimit;
};

// A field in degrees alone: centre and diameter; what names it.
struct FieldDeg {
    const char* what;
    double raDeg, decDeg, fovDeg;
};
// The request the field scan builds for the field down to magnitude mag.
gsc::Request requestFor(const FieldDeg& f, double mag = 20);

// The regions the field scan visits for a field (centre and diameter in
// degrees), in scan order.
std::vector<int> fieldRegions(double raDeg, double decDeg, double fovDeg);
std::vector<int> scanRegions(const Field& f);

// The field of the two-disc fixture: 6h 0 degrees, 17 degrees wide, across
// the equator and both bands beside it.
extern const double kTwoDiscField[3];  // RA degrees, Dec degrees, diameter degrees
// Generates the fixture field's regions (and both probe regions) on disc full,
// then copies them as the two real discs divide them: to north every band
// north of the equator and the first band south of it (s0000), to south every
// southern band and the first northern one (n0000). "" on success, else
// the generator's messages.
std::string writeTwoDiscs(const std::string& full, const std::string& north, const std::string& south);

// Generates the fields of the end-to-end table tests on disc: the README's
// Orion field (1.5 degrees), a field across 0h (23:58 +20, 3 degrees) and the
// north pole (3 degrees). "" on success, else the generator's messages.
std::string writeTableFieldsDisc(const std::string& disc);

// A suite whose tests share one disc of the table fields (disc()), written
// in the first test's set-up; Suite, the deriving fixture, gives each suite
// its own.
template <typename Suite>
class TableFieldsSuite : public ::testing::Test {
protected:
    void SetUp() override {
        static SuiteOnce once;
        ASSERT_TRUE(once.ready(buildSuite)) << "the suite's fixture could not be built";
    }
    static void buildSuite() {
        tmp_ = new TempDir;
        ASSERT_EQ(writeTableFieldsDisc(disc()), "");
    }
    static void TearDownTestSuite() {
        delete tmp_;
        tmp_ = nullptr;
    }
    static std::string disc() { return *tmp_ / "disc"; }
    static inline TempDir* tmp_ = nullptr;
};

// The two-disc fixture in a scratch directory of its own: full, north and
// south below it; error is writeTwoDiscs's result.
struct TwoDiscs {
    TwoDiscs();
    TempDir dir;
    std::string full, north, south, error;
};

// Every file in the band directories below a cache directory: relative
// path and bytes.
std::map<std::string, std::string> cacheTree(const std::string& dir);

// Region id's record; a missing region fails the test.
gsc::Region regionOf(int id);
// "band/NNNN.ech" (below a cache base) and "gsc/band/NNNN.gsc" (below a
// mount point) of region id.
std::string cacheName(int id);
std::string discName(int id);

// The text's lines, without their line ends.
std::vector<std::string> lines(const std::string& text);

// Writes disc region file <disc>/gsc/<dir>/<NNNN>.gsc holding rows.
void writeDiscRegion(const std::string& disc, int regionId, const std::vector<FitsRow>& rows);

// For each ending signal (SIGTERM, SIGINT, SIGHUP) and each moment (a struct
// with its what): calls land(sig, moment, cache, landed) up to attempts times,
// each with a new cache directory below base, until it sets landed (the
// signal ended the run); fails the test naming the moment when none did. A
// fatal failure in land ends that attempt only.
template <typename Moment, size_t N, typename Land>
void landEndingSignals(const TempDir& base, const Moment (&moments)[N], int attempts, Land land) {
    int attemptNo = 0;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        for (const Moment& m : moments) {
            bool landed = false;
            for (int attempt = 0; attempt < attempts && !landed; ++attempt) {
                SCOPED_TRACE(std::string(strsignal(sig)) + " " + m.what + ", attempt " +
                             std::to_string(attempt));
                const std::string cache = base / ("cache" + std::to_string(attemptNo++));
                makeDirs(cache);
                land(sig, m, cache, landed);
            }
            EXPECT_TRUE(landed) << m.what << ": no signal landed while the load ran";
        }
    }
}

#endif
