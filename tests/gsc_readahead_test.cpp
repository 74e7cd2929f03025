// Tests of the read-ahead, through its calls as the region visit makes them:
// workers hand every region over in scan order with the rows the disc holds,
// a worker that finds no memory hands its region back to the fetching thread,
// and the files posted are linked in posting order, their failures reported
// before any later line.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <starhaul/gsc.h>

#include "gsc/cache.h"
#include "gsc/disc.h"
#include "gsc/field.h"
#include "gsc/readahead.h"
#include "gsc/scan.h"
#include "testutil.h"

using namespace gsc;

// ---------------------------------------------------------------- no memory

namespace {

// While nonzero, every realloc of at least this many bytes fails on any
// thread but the one that armed it: the workers' entry buffers for a large
// table, not the fetching thread's own allocations. Read by realloc with
// the compiler's atomics alone: it runs inside the thread sanitizer's thread
// start, before any instrumented call may.
size_t failFrom = 0;
pthread_t armedBy;
int failed = 0;  // reallocs failed so
void* (*nextRealloc)(void*, size_t) = nullptr;

// Arms the failures for the object's life, failed counted from 0.
class FailingReallocs {
public:
    explicit FailingReallocs(size_t bytes) {
        armedBy = pthread_self();
        __atomic_store_n(&failed, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&failFrom, bytes, __ATOMIC_RELEASE);
    }
    ~FailingReallocs() { __atomic_store_n(&failFrom, 0, __ATOMIC_RELEASE); }
    FailingReallocs(const FailingReallocs&) = delete;
    FailingReallocs& operator=(const FailingReallocs&) = delete;
    static int failures() { return __atomic_load_n(&failed, __ATOMIC_RELAXED); }
};

}  // namespace

// The process's realloc, failing as armed, else the next one (the
// sanitizer's where one runs), found on first use.
extern "C" __attribute__((no_sanitize_thread, no_sanitize_address)) void* realloc(void* p, size_t n) {
    auto* next = __atomic_load_n(&nextRealloc, __ATOMIC_RELAXED);
    if (next == nullptr) {
        next = reinterpret_cast<void* (*)(void*, size_t)>(dlsym(RTLD_NEXT, "realloc"));
        __atomic_store_n(&nextRealloc, next, __ATOMIC_RELAXED);
    }
    const size_t from = __atomic_load_n(&failFrom, __ATOMIC_ACQUIRE);
    if (from != 0 && n >= from && !pthread_equal(pthread_self(), armedBy)) {
        __atomic_add_fetch(&failed, 1, __ATOMIC_RELAXED);
        return nullptr;
    }
    return next(p, n);
}

namespace {

// ---------------------------------------------------------------- the fixture

constexpr double kMag = 12;             // the field's limit: some stars are fainter
constexpr int kRows = 40;               // rows of a region's table
constexpr int kLargeRows = 6000;        // rows of the large region, more than a slot starts with
constexpr size_t kLargeBytes = 200000;  // a worker's entries for it need more; a small table's less
const FieldDeg kField = {"a field of some 50 regions at 10h +61", 150, 61, 16};
constexpr size_t kShort = 2;  // index of the region whose table ends short

// A catalog on disc and cache with workers threads, its lines into lines;
// null (a failure added) when it does not open.
GSCCatalog* openCatalog(const std::string& disc, const std::string& cache, int workers,
                        std::vector<std::string>* lines) {
    const char* mounts[] = {disc.c_str()};
    GSCConfig c{};
    c.cdpaths = mounts;
    c.ncdpaths = 1;
    c.chpath = cache.c_str();
    c.workers = workers;
    c.report = [](const char* line, void* ctx) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(line);
    };
    c.reportCtx = lines;
    char msg[GSC_MSGLEN];
    GSCCatalog* cat = GSCOpen(&c, msg);
    if (cat == nullptr) ADD_FAILURE() << msg;
    return cat;
}

// The field of the request, as a caller asks for it.
GSCField fieldOf(const Request& request) {
    GSCField field{};
    field.ra = request.ra;
    field.dec = request.dec;
    field.fov = 2 * request.rfov;
    field.mag = request.mag;
    return field;
}

// The field's disc, its regions in scan order, and the cache files one
// thread leaves.
struct Fixture {
    Fixture() {
        request = requestFor(kField, kMag);
        std::vector<Region> all(GSC_NREGIONS);
        all.resize(static_cast<size_t>(gscScanList(&request, all.data())));
        regions = all;
        // Near the end: a fetch reads its first regions itself, before workers start.
        large = static_cast<int>(regions.size()) - 4;
        for (size_t i = 0; i < regions.size(); ++i) {
            const int id = regions[i].id;
            std::vector<FitsRow> rows = boxStars(id, i == static_cast<size_t>(large) ? kLargeRows : kRows, 5);
            rows.insert(rows.begin() + 7, rows[6]);  // star 7 measured twice
            rows[7].magE2 += 11;
            if (i != kShort) {
                writeDiscRegion(disc, id, rows);
                continue;
            }
            // A table that promises three rows more than it holds.
            std::string data;
            for (const FitsRow& r : rows) {
                char row[FITS_ROWLEN];
                fitsFormatRow(r, row);
                data.append(row, FITS_ROWLEN);
            }
            writeFile(disc + "/" + discName(id),
                      fitsRegionHeader(id, static_cast<long>(rows.size()) + 3) + data);
            shortLine = std::string(regions[i].file) + ": 3 stars short";
        }
        // The region a mount point is proved by.
        writeDiscRegion(disc, 4615, boxStars(4615, kRows, 5));
        // The files of one thread's fetch of the same field.
        const std::string cache = tmp / "reference";
        makeDirs(cache);
        GSCCatalog* cat = openCatalog(disc, cache, 1, &oneThreadLines);
        if (cat == nullptr) return;
        const GSCField field = fieldOf(request);
        char msg[GSC_MSGLEN];
        oneThreadCount = GSCCatalogCount(cat, &field, msg);
        EXPECT_GT(oneThreadCount, 0) << msg;
        GSCClose(cat);
        oneThreadFiles = cacheTree(cache);
    }
    TempDir tmp;
    std::string disc = tmp / "disc";
    Request request{};
    std::vector<Region> regions;
    int large = 0;          // index of the large region
    std::string shortLine;  // the short table's line
    // One thread's fetch of the field: its count, lines and cache files.
    int oneThreadCount = 0;
    std::vector<std::string> oneThreadLines;
    std::map<std::string, std::string> oneThreadFiles;
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

// Every row of region's table as the fetching thread reads it itself.
std::vector<Entry> discRows(const Region& region) {
    Region g = region;
    auto reader = std::make_unique<DiscReader>();
    reader->fd = -1;
    char msg[GSC_MSGLEN];
    EXPECT_EQ(gscOpenTable(&testConfig(), &g, reader.get(), msg), 0) << msg;
    std::vector<Entry> out;
    const Entry* rows = nullptr;
    for (int k; (k = gscNextRows(&g, reader.get(), 1 << 20, &rows)) > 0;)
        out.insert(out.end(), rows, rows + k);
    gscCloseTable(&g, reader.get());
    return out;
}

// The stars a visit appends of rows: each star's first row, inside the field
// and not fainter than its limit, in file order.
std::vector<Entry> fieldStars(const std::vector<Entry>& rows, const Request& request) {
    std::vector<Entry> out;
    int previous = -1;
    for (const Entry& e : rows) {
        if (e.id == previous) continue;
        previous = e.id;
        if (insideField(&request, &e) && brightEnough(&request, &e)) out.push_back(e);
    }
    return out;
}

bool sameEntries(const std::vector<Entry>& a, const std::vector<Entry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(Entry)) != 0) return false;
    }
    return true;
}

// What one region's visit was handed.
struct Taken {
    bool ahead = false;       // the read-ahead gave the region
    bool settled = false;     // the worker kept just the field's stars
    std::vector<Entry> rows;  // those stars, or every row of the table
    bool made = false;        // the worker made the region's cache file
};

// Takes the region's read at its turn as the visit does and, when the worker
// made its file, posts it unless block: then a directory put in the file's
// place first makes its link fail.
Taken visit(Fetch* f, const Region& at, bool block = false) {
    Taken t;
    Region region = at;
    RegionRead* read = gscReadAheadTake(f, &region);
    if (read == nullptr) return t;
    t.ahead = true;
    EXPECT_EQ(gscReadAheadOpen(f, read, &region), 0);
    const Entry* stars = nullptr;
    int records = 0;
    const int settled = gscReadAheadSettled(read, &stars, &records);
    if (settled >= 0) {
        t.settled = true;
        t.rows.assign(stars, stars + settled);
    } else {
        const Entry* rows = nullptr;
        for (int k; (k = gscReadAheadNextRows(f, read, &region, &rows)) > 0;)
            t.rows.insert(t.rows.end(), rows, rows + k);
    }
    t.made = gscReadAheadMadeFile(read);
    if (t.made) {
        if (block) makeDirs(cacheFileOf(at));
        gscReadAheadPost(f, read);
    }
    return t;
}

// The read-ahead's configuration around a test: the fixture's disc, the
// cache (or none), and the reporter's lines.
class ReadAheadTest : public ::testing::Test {
protected:
    void SetUp() override {
        fx = &fixture();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_GE(fx->regions.size(), 20u);
    }
    void TearDown() override {
        gscReadAheadStop(testFetch());
        testFetch()->uncachedRegions = 0;
    }
    // With cache: a fresh one with every band directory, so that workers
    // make every file.
    Fetch* configure(bool cache) {
        cacheDir = cache ? tmp / ("cache" + std::to_string(++caches)) : "";
        if (cache) {
            for (const Region& r : fx->regions) makeDirs(cacheDir + "/" + r.dir);
        }
        saved.set(fx->disc.c_str(), cache ? cacheDir.c_str() : nullptr, msg);
        lines.clear();
        testConfig().report = [](const char* line, void* ctx) {
            static_cast<std::vector<std::string>*>(ctx)->push_back(line);
        };
        testConfig().reportCtx = &lines;
        Fetch* f = testFetch();
        f->uncachedRegions = 0;
        return f;
    }
    int start(Fetch* f, int workers) {
        return gscReadAheadStart(f, fx->regions.data(), static_cast<int>(fx->regions.size()), &fx->request,
                                 workers);
    }
    // Checks what the visit of region i was handed against its disc table.
    void expectWhole(const Taken& t, size_t i) {
        const std::vector<Entry> rows = discRows(fx->regions[i]);
        if (t.settled) {
            EXPECT_TRUE(sameEntries(t.rows, fieldStars(rows, fx->request))) << "region " << fx->regions[i].id;
        } else {
            EXPECT_TRUE(sameEntries(t.rows, rows)) << "region " << fx->regions[i].id;
        }
    }

    const Fixture* fx = nullptr;
    CatalogState saved;
    char msg[GSC_MSGLEN];
    TempDir tmp;
    std::string cacheDir;
    int caches = 0;
    std::vector<std::string> lines;
};

// ---------------------------------------------------------------- workers

// With 1, 3, 8 and 64 workers, with the cache off and on: every region is
// handed over at its turn with the field's stars (the worker settled the
// visit), or for the short table every row it holds and then its line; each
// missing file of a whole table is made by a worker; once all are posted,
// the cache holds one thread's files and nothing else.
TEST_F(ReadAheadTest, WorkersHandEveryRegionOverInScanOrder) {
    for (const bool cache : {false, true}) {
        for (const int workers : {1, 3, 8, 64}) {
            SCOPED_TRACE(std::to_string(workers) + " workers, cache " + (cache ? "on" : "off"));
            Fetch* f = configure(cache);
            ASSERT_EQ(start(f, workers), workers);
            for (size_t i = 0; i < fx->regions.size(); ++i) {
                const Taken t = visit(f, fx->regions[i]);
                ASSERT_TRUE(t.ahead) << "region " << fx->regions[i].id;
                expectWhole(t, i);
                EXPECT_EQ(t.settled, i != kShort);
                EXPECT_EQ(t.made, cache && i != kShort);
            }
            gscReadAheadStop(f);
            EXPECT_EQ(f->readAhead, nullptr);
            EXPECT_EQ(lines, std::vector<std::string>{fx->shortLine});
            if (cache) {
                EXPECT_TRUE(cacheTree(cacheDir) == fx->oneThreadFiles) << "cache files differ";
            }
        }
    }
}

// A region taken out of the list's order ends the read-ahead: it and every
// later one are the fetching thread's, and the files the workers made for
// regions not posted are removed, the posted one linked.
TEST_F(ReadAheadTest, ARegionOutOfOrderEndsItAndRemovesTheFilesNotPosted) {
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "files under temporary names" : "files without a name");
        storeUseNamedFiles(named);
        Fetch* f = configure(true);
        ASSERT_EQ(start(f, 8), 8);
        ASSERT_TRUE(visit(f, fx->regions[0]).made);
        EXPECT_FALSE(visit(f, fx->regions[3]).ahead);
        EXPECT_EQ(f->readAhead, nullptr);
        EXPECT_FALSE(visit(f, fx->regions[4]).ahead);
        storeUseNamedFiles(false);
        const std::map<std::string, std::string> files = cacheTree(cacheDir);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files.begin()->first, cacheName(fx->regions[0].id));
        EXPECT_EQ(files.begin()->second, fx->oneThreadFiles.at(cacheName(fx->regions[0].id)));
    }
}

// A worker that finds no memory for the large table hands its region back:
// from some region at or before the large one on, every region is the
// fetching thread's; those handed over before were whole; nothing is left
// half written. A fetch through the handle then gives what one thread gives:
// its count, its lines, its cache files.
TEST_F(ReadAheadTest, AWorkerWithoutMemoryHandsItsRegionBack) {
    for (const int workers : {1, 8}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        Fetch* f = configure(true);
        const FailingReallocs failing(kLargeBytes);
        ASSERT_EQ(start(f, workers), workers);
        size_t back = fx->regions.size();  // the first region handed back
        for (size_t i = 0; i < fx->regions.size(); ++i) {
            const Taken t = visit(f, fx->regions[i]);
            if (!t.ahead) {
                back = std::min(back, i);
                EXPECT_EQ(f->readAhead, nullptr);
                continue;
            }
            EXPECT_LT(i, back) << "a region handed over after one handed back";
            expectWhole(t, i);
        }
        ASSERT_GT(back, kShort)
            << "handed back before the short table, whose line is then the fetching thread's";
        EXPECT_LE(back, static_cast<size_t>(fx->large));
        gscReadAheadStop(f);
        EXPECT_GT(FailingReallocs::failures(), 0);
        // The files of the whole tables handed over and nothing else.
        const std::map<std::string, std::string> files = cacheTree(cacheDir);
        EXPECT_EQ(files.size(), back - 1);
        for (size_t i = 0; i < back; ++i) {
            const std::string name = cacheName(fx->regions[i].id);
            if (i != kShort) {
                EXPECT_TRUE(files.count(name) && files.at(name) == fx->oneThreadFiles.at(name)) << name;
            }
        }
        EXPECT_EQ(lines, std::vector<std::string>{fx->shortLine});
    }

    // The whole fetch with 8 workers, every one of them failing at the large table.
    const std::string cache = tmp / "handle";
    makeDirs(cache);
    lines.clear();
    GSCCatalog* cat = openCatalog(fx->disc, cache, 8, &lines);
    ASSERT_NE(cat, nullptr);
    const GSCField field = fieldOf(fx->request);
    char message[GSC_MSGLEN];
    int withFailures = 0;
    {
        const FailingReallocs failing(kLargeBytes);
        withFailures = GSCCatalogCount(cat, &field, message);
        EXPECT_GT(FailingReallocs::failures(), 0) << "no worker met the large table";
    }

    GSCClose(cat);
    EXPECT_EQ(withFailures, fx->oneThreadCount) << message;
    EXPECT_EQ(lines, fx->oneThreadLines);
    EXPECT_TRUE(cacheTree(cache) == fx->oneThreadFiles) << "cache files differ from one thread's";
}

// ---------------------------------------------------------------- links

// The posted files are linked in posting order, off the fetching thread
// where it has cores for that: of two failing links the first posted is the
// one reported, before any later line, the other counted; every other file
// is in place once the read-ahead stops.
TEST_F(ReadAheadTest, PostedFilesAreLinkedInPostingOrder) {
    const struct Case {
        const char* what;
        bool lineBetween;  // a line reported between the two failing posts
    } cases[] = {
        {"both failing links posted, then a line", false},
        {"a line between the failing links", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fetch* f = configure(true);
        ASSERT_EQ(start(f, 8), 8);
        const size_t first = 4, second = 9;  // the regions whose links fail
        for (size_t i = 0; i < fx->regions.size(); ++i) {
            ASSERT_EQ(visit(f, fx->regions[i], i == first || i == second).made, i != kShort);
            if (i == first && c.lineBetween) gscReport(f, "between");
        }
        gscReport(f, "after");
        gscReadAheadStop(f);
        for (size_t i : {first, second}) rmdir(cacheFileOf(fx->regions[i]).c_str());
        const std::string failed = cacheFileOf(fx->regions[first]) + ": " + strerror(EISDIR);
        const std::vector<std::string> want =
            c.lineBetween ? std::vector<std::string>{fx->shortLine, failed, "between", "after"}
                          : std::vector<std::string>{fx->shortLine, failed, "after"};
        EXPECT_EQ(lines, want);
        EXPECT_EQ(f->uncachedRegions, 2);
        std::map<std::string, std::string> files = cacheTree(cacheDir);
        std::map<std::string, std::string> expected = fx->oneThreadFiles;
        expected.erase(cacheName(fx->regions[first].id));
        expected.erase(cacheName(fx->regions[second].id));
        EXPECT_TRUE(files == expected) << files.size() << " files, not " << expected.size();
    }
}

}  // namespace
