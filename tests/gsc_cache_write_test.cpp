// Tests of the cache writer's two ways of making a file: without a name,
// linked into place when finished, and under a temporary name where no file
// without a name can be made. Either way an old file stays whole until the
// new one replaces it, and an abandoned one leaves nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gsc/cache.h"
#include "gsc/index.h"
#include "internals.h"
#include "testutil.h"

using namespace gsc;

namespace {

class CacheWriteTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        saved.set(nullptr, dir.path().c_str(), msg);
        storeUseNamedFiles(GetParam());
    }
    void TearDown() override { storeUseNamedFiles(false); }

    // Region 4774 (band s0000) with a count of n rows.
    static Region region(int n) {
        Region r{};
        gscRegionById(4774, &r, nullptr, nullptr);
        r.nstars = n;
        return r;
    }
    std::vector<std::string> band() const { return listDir(dir / "s0000"); }

    TempDir dir;
    char msg[GSC_MSGLEN];
    CatalogState saved;
};

TEST_P(CacheWriteTest, AnOldFileStaysWholeUntilTheNewOneReplacesIt) {
    const bool named = GetParam();
    Region r = region(2);
    const Entry e{7, 1, r.ra0 + 1e-3, -(r.dec0 + 1e-3), 11.5};
    ASSERT_EQ(writeCacheFile(r, {e}), 0);
    const std::string path = cacheFileOf(r);
    const std::string old = readFile(path);
    const std::vector<std::string> alone{"4774.ech"};

    for (const bool finish : {false, true}) {
        SCOPED_TRACE(finish ? "finished" : "abandoned");
        CacheWriter w;
        ASSERT_EQ(cacheCreateRegion(testFetch(), &r, &w), 0) << msg;
        ASSERT_TRUE(cacheAddEntry(&w, &e));
        ASSERT_TRUE(cacheAddEntry(&w, &e));
        EXPECT_EQ(readFile(path), old);
        // Only a named file shows beside the old one while it is written.
        EXPECT_EQ(band().size(), named ? 2u : 1u);
        if (finish) {
            char err[GSC_MSGLEN] = "";
            ASSERT_EQ(cacheFinishRegion(&w, err, sizeof err), 0) << err;
            // The header counts two, then the record twice.
            const std::string head = old.substr(0, GSC_CACHE_HEADLEN);
            const std::string rec = old.substr(GSC_CACHE_HEADLEN);
            EXPECT_EQ(readFile(path), head.substr(0, 9) + "     2" + head.substr(15) + rec + rec);
        } else {
            cacheAbandonRegion(&w);
            EXPECT_EQ(readFile(path), old);
        }
        EXPECT_EQ(w.fd, -1);
        EXPECT_EQ(band(), alone);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, CacheWriteTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Named" : "Unnamed";
                         });

}  // namespace
