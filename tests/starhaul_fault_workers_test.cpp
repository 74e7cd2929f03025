// Fault tests of the program: one thread against worker threads: the same output and cache tree whatever goes
// wrong. Every run spawns the built starhaul; the fixture and helpers are in faultutil.h. Nothing here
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
    // The region at big with n rows, its own repeated under new numbers: a
    // worker holds at most 16,384 rows and leaves a larger region to the
    // fetching thread.
    const int big = order[22];
    const auto rowsOfBig = [this, big](int n) {
        return [this, big, n](const std::string& disc) {
            const std::vector<FitsRow>& own = fx().regions.at(big);
            std::vector<FitsRow> rows;
            for (int i = 0; i < n; ++i) {
                rows.push_back(own[static_cast<size_t>(i) % own.size()]);
                rows.back().id = i + 1;
            }
            writeDiscRegion(disc, big, rows);
        };
    };
    const auto removeMissing = [missing](const std::string& disc) {
        unlink((disc + "/" + discName(missing)).c_str());
    };
    const Case cases[] = {
        {"a clean load, counted", kLoad, {}, kAll, nullptr, nullptr, -1, false, 0, ""},
        {"a clean load, listed", kLoad, {"-l"}, kBright, nullptr, nullptr, -1, false, 0, ""},
        {"the cache off, listed", kLoad, {"-a", "-l"}, kBright, nullptr, nullptr, -1, false, 0, ""},
        {"every other region cached already",
         kLoad,
         {"-l"},
         kBright,
         nullptr,
         [this](const std::string& cache) {
             for (size_t i = 0; i < fx().loadOrder.size(); i += 2) {
                 const std::string name = cacheName(fx().loadOrder[i]);
                 writeFile(cache + "/" + name, fx().cleanFiles.at(name));
             }
         },
         -1,
         false,
         0,
         ""},
        {"a cache file of the middle rejected",
         kLoad,
         {},
         kAll,
         nullptr,
         [mid](const std::string& cache) { writeFile(cache + "/" + cacheName(mid), " 1.5 9999 "); },
         -1,
         false,
         0,
         ""},
        {"a region missing in the middle",
         kLoad,
         {},
         kAll,
         removeMissing,
         nullptr,
         -1,
         false,
         1,
         "No GSC files in"},
        {"a region missing in the middle, cache off",
         kLoad,
         {"-a", "-l"},
         kBright,
         removeMissing,
         nullptr,
         -1,
         false,
         1,
         "No GSC files in"},
        {"a short table",
         kLoad,
         {"-l"},
         kBright,
         [cut](const std::string& disc) {
             const std::string path = disc + "/" + discName(cut);
             const std::string bytes = readFile(path);
             writeFile(path, bytes.substr(0, bytes.size() - 45 * 300 - 20));
         },
         nullptr,
         -1,
         false,
         0,
         "stars short"},
        {"a region of as many rows as a worker holds",
         kLoad,
         {},
         kAll,
         rowsOfBig(16384),
         nullptr,
         -1,
         false,
         0,
         ""},
        {"a region of more rows than a worker holds",
         kLoad,
         {"-l"},
         kBright,
         rowsOfBig(16385),
         nullptr,
         -1,
         false,
         0,
         ""},
        {"a region that cannot be cached",
         kLoad,
         {},
         kAll,
         [this, unfit](const std::string& disc) {
             std::vector<FitsRow> rows = fx().regions.at(unfit);
             rows[rows.size() / 2].id = 70000;
             writeDiscRegion(disc, unfit, rows);
         },
         nullptr,
         -1,
         false,
         0,
         "does not fit the cache"},
        {"a cache directory that cannot be written",
         kLoad,
         {},
         kAll,
         nullptr,
         [](const std::string& cache) { chmod(cache.c_str(), 0555); },
         -1,
         true,
         0,
         "mkdir("},
        {"band directories that cannot be written",
         kLoad,
         {"-l"},
         kBright,
         nullptr,
         [this](const std::string& cache) {
             for (int id : fx().loadOrder) makeDirs(cache + "/" + regionOf(id).dir);
             for (const std::string& band : listDir(cache)) chmod((cache + "/" + band).c_str(), 0555);
         },
         -1,
         true,
         0,
         "create("},
        {"a full disk by file-size limit",
         kLoad,
         {"-l"},
         kBright,
         nullptr,
         nullptr,
         20000,
         false,
         0,
         strerror(EFBIG)},
        {"a field inside the load, every fourth region cached",
         kOverlap[1],
         {"-l"},
         kBright,
         nullptr,
         [this](const std::string& cache) {
             const std::vector<int> ids = scanRegions(kOverlap[1]);
             EXPECT_GT(ids.size(), 16u * 4 / 3 + 1) << "too few regions from the disc to start workers";
             for (size_t i = 0; i < ids.size(); i += 4) {
                 writeFile(cache + "/" + cacheName(ids[i]), fx().cleanFiles.at(cacheName(ids[i])));
             }
         },
         -1,
         false,
         0,
         ""},
        {"an overlapping field, counted",
         kOverlap[3],
         {},
         kAll,
         nullptr,
         [](const std::string&) { EXPECT_GT(scanRegions(kOverlap[3]).size(), 17u); },
         -1,
         false,
         0,
         ""},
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
            for (const std::string& w : {std::string("-r"), disc, std::string("-c"), cache})
                args.push_back(w);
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
        std::vector<std::string> argv{
            "sh", "-c", "ulimit -c 0; ulimit -f " + std::to_string(kLimitBlocks) + "; exec \"$@\"", "sh"};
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
        std::string err =
            cache + "/" + cacheName(fx().loadOrder[tooLarge[0]]) + ": " + strerror(EFBIG) + "\n";
        if (tooLarge.size() > 1) err += std::to_string(tooLarge.size() - 1) + " more regions not cached\n";
        EXPECT_EQ(r.err, err);
        const CacheTree t = readTree(cache);
        EXPECT_TRUE(t.files == within)
            << t.files.size() << " files, not the " << within.size() << " within the limit";
        EXPECT_TRUE(t.temps.empty()) << t.temps.size() << " temporary files left";
        runs.push_back(r);
    }
}

// A load keeps the cache files it finds, late in the scan as early, with one
// thread or eight: each left as it was (the same file, not one put in its
// place), a short one included, whose stars the count then lacks.
TEST_F(FaultTest, ALoadKeepsTheCacheFilesItFinds) {
    const std::vector<int>& order = fx().loadOrder;
    const int cut = order[1 + 3 * ((order.size() - 2) / 3)];  // the last of those written below
    const std::string clean = fx().cleanFiles.at(cacheName(cut));
    // The region's file with one record less, its header counting them.
    const int records = static_cast<int>((clean.size() - gsc::GSC_CACHE_HEADLEN) / gsc::GSC_CACHE_RECLEN);
    std::string shorter = clean.substr(0, clean.size() - gsc::GSC_CACHE_RECLEN);
    const std::string count = std::to_string(records);
    const size_t at = shorter.find(" " + count + " ");
    ASSERT_NE(at, std::string::npos);
    const std::string fewer = std::to_string(records - 1);
    shorter.replace(at + 1, count.size(), std::string(count.size() - fewer.size(), ' ') + fewer);
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const std::string cache = tmp / (std::string("kept") + jobs);
        std::filesystem::remove_all(cache);
        makeDirs(cache);
        std::map<std::string, ino_t> inodes;
        for (size_t i = 1; i < order.size(); i += 3) {
            const std::string name = cacheName(order[i]);
            writeFile(cache + "/" + name, order[i] == cut ? shorter : fx().cleanFiles.at(name));
            struct stat st;
            ASSERT_EQ(stat((cache + "/" + name).c_str(), &st), 0);
            inodes[name] = st.st_ino;
        }
        ASSERT_TRUE(inodes.count(cacheName(cut))) << "the short file is among those written";
        std::vector<std::string> args{"--jobs", jobs, "-r", fx().disc, "-c", cache};
        for (const std::string& w : fieldArgs(kLoad, kAll)) args.push_back(w);
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_LT(std::stol(r.out), std::stol(fx().loadCount));
        for (const auto& [name, ino] : inodes) {
            struct stat st;
            ASSERT_EQ(stat((cache + "/" + name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_ino, ino) << name << " was replaced";
        }
        EXPECT_EQ(readFile(cache + "/" + cacheName(cut)), shorter);
        const CacheTree t = readTree(cache);
        EXPECT_EQ(t.files.size(), order.size());
    }
}

}  // namespace
