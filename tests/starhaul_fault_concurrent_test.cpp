// Fault tests of the program: several processes loading into one cache at the same time. Every run spawns the
// built starhaul; the fixture and helpers are in faultutil.h. Nothing here depends on how long anything
// takes.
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
        const std::string cache =
            tmp / ("cache" + std::to_string(round.processes) + "-" + std::to_string(round.repeat));
        makeDirs(cache);
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<Child> children;
        std::set<std::string> expected;
        for (size_t k = 0; k < round.processes; ++k) {
            const Field& f = kOverlap[k];
            Spawn how;
            how.gate = gate[0];
            how.closeInChild = {gate[1]};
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
