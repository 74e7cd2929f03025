// Tests of the cache's file store without any star: the sweep of stale
// temporary files, the removal of armed ones, band directories that are
// links, and unnamed files linked over a taken name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gsc/index.h"
#include "gsc/store.h"
#include "gsc/visit.h"
#include "testutil.h"

using namespace gsc;

namespace {

// Sets path's modification time hoursAgo hours back (symbolic links themselves).
void age(const std::string& path, int hoursAgo) {
    struct timeval tv[2];
    gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= hoursAgo * 3600;
    tv[1] = tv[0];
    ASSERT_EQ(lutimes(path.c_str(), tv), 0) << path;
}

TEST(Store, SweepRemovesOnlyStaleRegularTemporaryFilesOncePerDirectory) {
    TempDir dir;
    const std::string band = dir / "n0000";
    makeDirs(band);
    struct Case {
        const char* name;
        const char* kind;  // "file", "dir" or "link"
        int hoursAgo;
        bool removed;
    } cases[] = {
        {".0001.ech.123.4.tmp", "file", 2, true},   {".0001.ech.123.5.tmp", "file", 0, false},
        {".0001.ech.123.6.tmpx", "file", 2, false}, {".001.ech.123.7.tmp", "file", 2, false},
        {".0001.ech.12a.8.tmp", "file", 2, false},  {"0001.ech", "file", 2, false},
        {".0001.ech.123.9.tmp", "dir", 2, false},   {".0001.ech.123.10.tmp", "link", 2, false},
    };
    for (const Case& c : cases) {
        const std::string path = band + "/" + c.name;
        const std::string kind = c.kind;
        if (kind == "file") writeFile(path, "x");
        if (kind == "dir") makeDirs(path);
        if (kind == "link") {
            ASSERT_EQ(symlink("0001.ech", path.c_str()), 0);
        }
        age(path, c.hoursAgo);
    }
    const int fd = open(band.c_str(), kBandFlags);
    ASSERT_GE(fd, 0);
    sweepStaleTemps(fd, band.c_str());
    for (const Case& c : cases) {
        struct stat st;
        EXPECT_EQ(lstat((band + "/" + c.name).c_str(), &st) != 0, c.removed) << c.name;
    }
    // Once per directory and process: a file gone stale since stays.
    const std::string later = band + "/.0001.ech.123.11.tmp";
    writeFile(later, "x");
    age(later, 2);
    sweepStaleTemps(fd, band.c_str());
    EXPECT_TRUE(fileExists(later));
    close(fd);
}

// In a child, as the removal ends temporary files for the process: an armed
// file goes, a disarmed one stays, and no file is made afterwards.
TEST(Store, RemovalTakesArmedFilesAndMakesNoneAfter) {
    TempDir dir;
    const std::string band = dir / "n0000";
    makeDirs(band);
    Child child = startChild(
        [&] {
            const int fd = open(band.c_str(), kBandFlags);
            char armed[GSC_CACHE_TEMPLEN], disarmed[GSC_CACHE_TEMPLEN], after[GSC_CACHE_TEMPLEN];
            newTempName(1, armed);
            newTempName(1, disarmed);
            newTempName(1, after);
            int slotA = -1, slotB = -1, slotC = -1;
            const int a = createTemp(fd, armed, &slotA);
            const int b = createTemp(fd, disarmed, &slotB);
            if (a < 0 || b < 0 || slotA < 0 || slotB < 0) return 2;
            disarmUnfinished(slotB);
            cacheRemoveUnfinished();
            if (faccessat(fd, armed, F_OK, 0) == 0) return 3;
            if (faccessat(fd, disarmed, F_OK, 0) != 0) return 4;
            if (createTemp(fd, after, &slotC) != -1 || errno != EINTR) return 5;
            return 0;
        },
        {}, "removal");
    ASSERT_TRUE(waitFor(child));
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 0);
    EXPECT_EQ(listDir(band).size(), 1u);
}

TEST(Store, BandDirectoriesAreNeverFollowedThroughALink) {
    TempDir dir;
    char msg[GSC_MSGLEN] = "";
    CatalogState saved;
    saved.set(nullptr, dir.path().c_str(), msg);
    Region r{};
    ASSERT_EQ(gscRegionById(1, &r, nullptr, nullptr), 0);
    // Missing: made when asked, else not there.
    EXPECT_EQ(openBand(testFetch(), &r, false), -1);
    EXPECT_EQ(errno, ENOENT);
    const int made = openBand(testFetch(), &r, true);
    EXPECT_GE(made, 0);
    close(made);
    // A link in its place, even to a real directory, is refused by name.
    ASSERT_EQ(rmdir((dir / "n0000").c_str()), 0);
    makeDirs(dir / "elsewhere");
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "n0000").c_str()), 0);
    for (bool make : {false, true}) {
        EXPECT_EQ(openBand(testFetch(), &r, make), -2);
        EXPECT_EQ(std::string(msg), dir / "n0000" + ": not a directory");
    }
}

// A band listing knows a region missing only where the directory listed
// without the region's name; anything it cannot list is left to a probe.
TEST(Store, BandListingsTellMissingFilesAndLeaveTheRestToAProbe) {
    TempDir dir;
    char msg[GSC_MSGLEN] = "";
    CatalogState saved;
    saved.set(nullptr, dir.path().c_str(), msg);
    Region r1{}, r2{}, r3{}, r4{}, r5{}, south{};
    for (auto [id, r] : {std::pair{1, &r1}, {2, &r2}, {3, &r3}, {4, &r4}, {5, &r5}, {4663, &south}})
        ASSERT_EQ(gscRegionById(id, r, nullptr, nullptr), 0);
    ASSERT_EQ(std::string(r1.dir), r5.dir);
    const std::string band = dir / r1.dir;
    // n0000 lists: two files, a directory under a region's name, names that
    // are not a region's file.
    makeDirs(band + "/0003.ech");
    writeFile(band + "/0001.ech", "x");
    writeFile(band + "/0002.ech", "");
    for (const char* other :
         {"00004.ech", "0004.ech.tmp", ".0004.ech.1.1.tmp", "004.ech", "0005.ec", "9999.ech"})
        writeFile(band + "/" + other, "");
    // The southern band is a link to a directory holding nothing.
    makeDirs(dir / "elsewhere");
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / south.dir).c_str()), 0);
    BandListings l{};
    struct Case {
        const Region* region;
        bool missing;
    };
    const Case cases[] = {{&r1, false}, {&r2, false}, {&r3, false},
                          {&r4, true},  {&r5, true},  {&south, false}};
    for (const Case& c : cases)
        EXPECT_EQ(bandListedMissing(&testConfig(), &l, c.region), c.missing) << c.region->id;
    // Listed once: a file made afterwards is not seen (it is met at link time).
    writeFile(band + "/0004.ech", "");
    EXPECT_TRUE(bandListedMissing(&testConfig(), &l, &r4));
    // A band directory that is not there lists as holding nothing.
    BandListings fresh{};
    Region north2{};
    ASSERT_EQ(gscRegionById(600, &north2, nullptr, nullptr), 0);
    ASSERT_STRNE(north2.dir, r1.dir);
    EXPECT_TRUE(bandListedMissing(&testConfig(), &fresh, &north2));
}

TEST(Store, AnUnnamedFileLinkedOverATakenNameReplacesIt) {
    if (!linkByProc()) GTEST_SKIP() << "no /proc/self/fd";
    TempDir dir;
    const int band = open(dir.path().c_str(), kBandFlags);
    ASSERT_GE(band, 0);
    for (const char* before : {"", "old contents"}) {
        SCOPED_TRACE(before);
        if (*before != '\0') writeFile(dir / "0001.ech", before);
        const int fd = openat(band, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) GTEST_SKIP() << "no O_TMPFILE here";
        ASSERT_TRUE(writeAll(fd, "new ", 4, "contents", 8));
        EXPECT_EQ(linkInto(fd, band, 1, "0001.ech"), 0);
        close(fd);
        EXPECT_EQ(readFile(dir / "0001.ech"), "new contents");
        EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"0001.ech"});
    }
    close(band);
}

// The end of a fetch that wrote files syncs them and fails, in one line
// naming the directory, when that cannot be done (here the cache base went
// away after the files were noted); a fetch that wrote none syncs nothing.
TEST(Store, AFetchThatWroteFilesFailsWhenTheyCannotBeSynced) {
    TempDir dir;
    makeDirs(dir / "n0000");
    makeDirs(dir / "s0000");
    Config cfg;
    char msg[GSC_MSGLEN] = "";
    const std::string gone = dir / "gone";
    for (const std::string& base : {dir.path(), gone}) {
        SCOPED_TRACE(base);
        cfg.chpath = base.c_str();
        Fetch f;
        f.cfg = &cfg;
        f.lmsg = msg;
        msg[0] = '\0';
        gscFetchBegin(&f);
        EXPECT_EQ(gscFetchEnd(&f), 0);  // nothing written
        f.written = static_cast<Fetch::Written*>(malloc(2 * sizeof(Fetch::Written)));
        f.written[0] = {"n0000", 1};
        f.written[1] = {"s0000", 4663};
        f.nwritten = f.writtenCap = 2;
        const bool exists = base != gone;
        EXPECT_EQ(gscFetchEnd(&f), exists ? 0 : -1);
        EXPECT_EQ(std::string(msg), exists ? "" : "syncfs(" + gone + "): No such file or directory");
        EXPECT_EQ(f.written, nullptr);
    }
}

}  // namespace
