// testutil.h - helpers shared by the test files: spawning the built programs,
// scratch directories and whole-file reads and writes.
#ifndef TESTUTIL_H
#define TESTUTIL_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fitsregion.h"

// What a spawned program did.
struct RunResult {
    std::string out;  // standard output
    std::string err;  // standard error
    int status = -1;  // exit status, or 128 + signal number when killed
};

// How to spawn a program.
struct RunOptions {
    std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
    std::string cwd;          // working directory; empty keeps the test's
    long fileSizeLimit = -1;  // RLIMIT_FSIZE in bytes (SIGXFSZ ignored), -1 none
    std::string input;        // standard input
    std::string stdoutPath;   // file (created or truncated) as standard output; empty: captured
};

// Runs program with argv (argv[0] is passed as given; no shell) and waits.
RunResult runProgram(const std::string& program, const std::vector<std::string>& argv,
                     const RunOptions& options = {});

// In a forked child: ignores SIGXFSZ and sets RLIMIT_FSIZE to fileSizeLimit
// bytes when it is >= 0, then executes program with argv; never returns
// (exit status 127 when the program cannot be executed).
[[noreturn]] void execChild(const std::string& program, const std::vector<std::string>& argv,
                            long fileSizeLimit);

// Runs the built starhaul with these arguments (argv[0] "starhaul"), behind
// the wrapper command when STARHAUL_TEST_WRAPPER is set (see starhaulCommand).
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
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// The catalog module's configuration around a test: saves it (cdpath,
// chpath, nocdrom, nocache, lmsg, workers) and puts it back when the object dies.
class CatalogState {
public:
    CatalogState();
    ~CatalogState();
    CatalogState(const CatalogState&) = delete;
    CatalogState& operator=(const CatalogState&) = delete;
    // Configures the module as GSCSetup does, without its checks: disc and
    // cache each null to disable it; msg (emptied) becomes the message buffer.
    void set(const char* disc, const char* cache, char* msg);

private:
    const char* cdpath_;
    const char* chpath_;
    int nocdrom_, nocache_;
    char* lmsg_;
    int workers_;
};

struct GSCRegion;
struct GSCEntry;
// The cache file path of region below the module's current chpath.
std::string cacheFileOf(const GSCRegion& region);
// Reads region's cache file below chpath as a visit does, every record
// decoded into out (appended): 0, or cacheOpenRegion's failure (-1 or -2) or
// -3 when the records could not be read.
int readCacheFile(const GSCRegion& region, std::vector<GSCEntry>& out);
// Writes the entries that fit as region's cache file below chpath, its
// header counting them: cacheFinishRegion's result, or -2 when the file
// could not be created (lmsg says why); err (if not null, GSC_MSGLEN bytes)
// receives cacheFinishRegion's message.
int writeCacheFile(const GSCRegion& region, const std::vector<GSCEntry>& entries, char* err = nullptr);
// The 8-byte cache record of an entry that fits region's record, by the
// format's formulas (each code floor(x + 0.5), the declination's sign turned
// for a southern region): the reference the writer is held to.
std::string referenceCacheRecord(const GSCRegion& region, const GSCEntry& e);

// mkdir -p.
void makeDirs(const std::string& path);
// Whole file contents; throws when it cannot be read.
std::string readFile(const std::string& path);
// Writes (creating parent directories) the bytes to path.
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
// Names in a directory (without . and ..), sorted; empty when it cannot be read.
std::vector<std::string> listDir(const std::string& path);

// n rows with star numbers 1..n placed at random (from seed) within region
// regionId's box less the generator's margin, magnitudes 5.00 to 15.99, every fifth a class 3 object.
std::vector<FitsRow> boxStars(int regionId, int n, unsigned seed);

// The regions the field scan visits for a field (centre and diameter in
// degrees), in scan order.
std::vector<int> fieldRegions(double raDeg, double decDeg, double fovDeg);

// Writes disc region file <disc>/gsc/<dir>/<NNNN>.gsc holding rows.
void writeDiscRegion(const std::string& disc, int regionId, const std::vector<FitsRow>& rows);

#endif
