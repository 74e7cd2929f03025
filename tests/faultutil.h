// faultutil.h - what the fault tests share: the fixture disc of the load
// around 10h +61 and the cache a clean load leaves, the fields, starting
// starhaul (as another user, behind a gate), reading cache trees and
// listings back. Nothing here depends on how long anything takes.
#ifndef FAULTUTIL_H
#define FAULTUTIL_H

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace fault {

constexpr int kLargeRows = 12000;  // the large region: a cache file above 64 KiB
constexpr int kNobody = 65534;     // uid and gid of the unprivileged runs

// The load: 48 regions around 10h +61.
extern const Field kLoad;
// Fields inside it that overlap each other, for concurrent loads.
extern const Field kOverlap[4];
// A small field at the centre of region 4137, for the hostile files.
extern const Field kSmall;
extern const char* const kAll;     // magnitude limit that takes every fixture star
extern const char* const kBright;  // limit that lets -l list the wide fields

// The field's words on the command line with this magnitude limit.
std::vector<std::string> fieldArgs(const Field& f, const char* mag);

// ---------------------------------------------------------------- spawning

// How to start a starhaul process: the test utilities' options, and the user.
struct Spawn : RunOptions {
    bool unprivileged = false;  // as root, run as nobody through setpriv
    int uid = -1, gid = -1;     // as root, run as this user and group through setpriv
    bool namedTemps = false;    // /proc hidden: cache files written under temporary names
};

// Permission bits stop the program: it does not run as root, or setpriv can
// make it run as nobody.
bool canRunUnprivileged();
extern const char* const kNoSetpriv;

// Starts starhaul with args (behind the test wrapper when one is set, as
// another user when how says so) with its output captured; the caller
// finishes it (finish, testutil.h).
Child spawn(const std::vector<std::string>& args, const Spawn& how = {});
// spawn, then finish.
RunResult run(const std::vector<std::string>& args, const Spawn& how = {});
// Whether the program runs with /proc hidden here, and quietly (a sanitizer's
// runtime complains without it; unshare may not make the namespace).
bool namedTempsWork();

// ---------------------------------------------------------------- cache trees

bool isCacheName(const std::string& n);
bool isTempName(const std::string& n);

// Everything below a cache base: cache files and temporary files by
// "band/name" with their bytes, and the names of anything else.
struct CacheTree {
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> temps;
    std::vector<std::string> others;
};
CacheTree readTree(const std::string& cache);

// Counts of complete cache files and temporary files, by name only (cheap
// enough to poll while a load runs); temps of one region when region > 0.
struct TreeCounts {
    int files = 0;
    int temps = 0;
};
TreeCounts countTree(const std::string& cache, int region);

// Writes the clean files of the regions ids into a new cache base to.
void copyFiles(const std::map<std::string, std::string>& files, const std::vector<int>& ids,
               const std::string& to);

// ---------------------------------------------------------------- listings

// The same stars in the same order, names, classes and magnitudes exact and
// positions within one arc second (a cache record holds a position to 0.11
// arc seconds; a region read from the disc gives it exactly).
void expectSameStars(const std::string& got, const std::string& want, const std::string& what);

// ---------------------------------------------------------------- the fixture

// The fixture disc of every region the fields visit (thousands of rows each,
// one region of 12000), its stars kept clear of every field's edge so that
// disc and cache select the same stars; and what a clean load leaves.
struct Fixture {
    TempDir root;
    std::string disc = root / "disc";
    std::string clean = root / "clean";  // the cache a clean load leaves
    std::map<int, std::vector<FitsRow>> regions;
    std::map<std::string, std::string> cleanFiles;  // clean cache files by "band/name"
    std::vector<int> loadOrder;                     // the load's regions in scan order
    int largeRegion = 0;
    std::string loadCount;  // the clean load's output
};

// The fixture, built once for each test program that uses it.
class FaultTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    const Fixture& fx() const;

    // Every cache file of the tree is byte for byte the clean load's file.
    void expectOnlyCompleteFiles(const CacheTree& t, const std::string& what) const;

    // The clean files of the regions ids.
    std::map<std::string, std::string> cleanFilesOf(const std::vector<int>& ids) const;

    TempDir tmp;
};

}  // namespace fault

#endif
