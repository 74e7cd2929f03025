// Fault tests of the program: cache writes that fail under a file-size limit. Every run spawns the built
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
            EXPECT_TRUE(t.files == kept)
                << "expected exactly the " << kept.size() << " files within the limit";
            EXPECT_EQ(t.temps.size(), 0u);
            EXPECT_EQ(t.others, std::vector<std::string>{});

            // The cache alone cannot serve the field; with the disc it is mended.
            RunResult cacheOnly = runStarhaul(with({"-m", "-c", cache}));
            EXPECT_EQ(cacheOnly.status, 1);
            EXPECT_EQ(cacheOnly.out, "");
            EXPECT_EQ(cacheOnly.err, cache + "/" + cacheName(failed[0]) + ": " + strerror(ENOENT) +
                                         "\nstarhaul: region " + std::to_string(failed[0]) +
                                         " is not in the cache yet: run once with the disc\n");
            RunResult mend = runStarhaul(with({"-r", fx().disc, "-c", cache}));
            EXPECT_EQ(mend.status, 0);
            EXPECT_EQ(mend.err, "");
            EXPECT_TRUE(readTree(cache).files == cleanFilesOf(fx().loadOrder));
        }
}

}  // namespace
