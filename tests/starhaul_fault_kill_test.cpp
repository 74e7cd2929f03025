// Fault tests of the program: loads killed part-way (SIGKILL) or ended by a signal, and signals ignored at
// the start. Every run spawns the built starhaul; the fixture and helpers are in faultutil.h. Nothing here
// depends on how long anything takes.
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

TEST_F(FaultTest, KilledLoadsLeaveOnlyCompleteFilesAndTheNextRunMendsThem) {
    struct Moment {
        const char* what;
        bool onTemp;       // kill when a temporary file is seen ...
        int afterFiles;    // ... once this many cache files are complete
        int region;        // ... of this region only (0: any)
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
    constexpr int kAttempts = 100;  // a kill aimed at a temporary file may land just after its rename (on a busy machine often)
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
            const std::vector<std::string> load = {"--jobs", jobs,     "-r",      fx().disc, "-c",
                                                   "",       kLoad.ra, kLoad.dec, kLoad.fov, kAll};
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
                        if (childEnded(c)) break;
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
                    gsc::Region g = regionOf(id);
                    char head[64];
                    snprintf(head, sizeof head, " 1.5 %4d     0 %9.7f %9.7f %1d\n", id, g.ra0, g.dec0,
                             g.south);
                    const std::string forged =
                        std::string(g.dir) + "/." + cacheName(id).substr(6) + ".1.0.tmp";
                    writeFile(cache + "/" + forged, head);
                    after.temps[forged] = head;
                    break;
                }

                RunResult again = runStarhaul(args);
                EXPECT_EQ(again.status, 0);
                EXPECT_EQ(again.err, "");
                EXPECT_EQ(again.out, fx().loadCount);
                CacheTree mended = readTree(cache);
                EXPECT_TRUE(mended.files == cleanFilesOf(fx().loadOrder))
                    << "cache files differ from the clean load's";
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
    constexpr int kAttempts = 100;  // a signal aimed at a temporary file may land after its rename (on a busy machine often)
    landEndingSignals(tmp, moments, kAttempts,
                      [&](int sig, const Moment& m, const std::string& cache, bool& landed) {
                          if (m.region >= 0 && !namedTempsWork()) {
                              landed = true;  // no /proc to hide here: no temporary file to aim at
                              return;
                          }
                          // A signal aimed at a region's temporary file needs one to be
                          // there: with workers a region's file has no name until it is
                          // linked into place, so those moments run on one thread.
                          const std::vector<std::string> args = {"--jobs",  m.region >= 0 ? "1" : "8",
                                                                 "-r",      fx().disc,
                                                                 "-c",      cache,
                                                                 kLoad.ra,  kLoad.dec,
                                                                 kLoad.fov, kAll};
                          // The fetching thread too writes without a name where it can.
                          Spawn how;
                          how.namedTemps = m.region >= 0;
                          Child c = spawn(args, how);
                          if (m.region >= 0) {
                              while (countTree(cache, m.region).temps == 0) {
                                  if (childEnded(c)) break;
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
                      });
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
            if (childEnded(c)) break;
        }
        RunResult r = finish(c);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, fx().loadCount);
        EXPECT_TRUE(readTree(cache).files == cleanFilesOf(fx().loadOrder));
    }
}

}  // namespace
