// Fault tests of the program: caches shared between directories, users and groups. Every run spawns the built
// starhaul; the fixture and helpers are in faultutil.h. Nothing here depends
// on how long anything takes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
#include <string>
#include <vector>

#include "faultutil.h"
#include "gsc/cache.h"
#include "gsc/index.h"

using namespace fault;

namespace {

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
        bool old;  // two hours old, else just made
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
        RunResult load =
            runStarhaul({"-r", fx().disc, "-c", base, kSmall.ra, kSmall.dec, kSmall.fov, kAll}, in);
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
    const std::vector<std::string> args = {"-r",      fx().disc,  "-c",       cache,
                                           kSmall.ra, kSmall.dec, kSmall.fov, kAll};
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
            for (const std::string& n : listDir(cache + "/" + band))
                unlink((cache + "/" + band + "/" + n).c_str());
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

}  // namespace
