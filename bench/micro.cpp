// micro.cpp - Google Benchmark micro-benchmarks of the catalog module's hot
// paths: the disc row decode (the parse and the fast decoder), the cache record append and the cache file
// read (open, validate, decode), the field test (formula and bounds), the region lookup and the front end's
// keeper of the brightest stars. Inputs are the synthetic rows of real regions, so the numbers match what a
// load sees.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fitsregion.h"
#include "internals.h"
#include "gsc/cache.h"
#include "gsc/disc.h"
#include "gsc/field.h"
#include "gsc/index.h"
#include "gsc/rowdecode.h"
#include "listing.h"
#include "synth.h"

using namespace gsc;

namespace {

constexpr double kDeg = GSC_PI / 180;
constexpr int kRegion = 4774;  // an equatorial region near Orion, about 3000 rows

// The region's synthetic rows as the disc holds them, 45 bytes each.
const std::string& discRows() {
    static const std::string bytes = [] {
        std::vector<FitsRow> rows;
        synthRegionRows(kRegion, SynthParams{}, rows);
        std::string out(rows.size() * FITS_ROWLEN, ' ');
        for (size_t i = 0; i < rows.size(); ++i) fitsFormatRow(rows[i], out.data() + i * FITS_ROWLEN);
        return out;
    }();
    return bytes;
}

// The same rows decoded.
const std::vector<Entry>& entries() {
    static const std::vector<Entry> all = [] {
        const std::string& bytes = discRows();
        std::vector<Entry> out(bytes.size() / FITS_ROWLEN);
        for (size_t i = 0; i < out.size(); ++i) gscDecodeRow(bytes.data() + i * FITS_ROWLEN, &out[i]);
        return out;
    }();
    return all;
}

Region region() {
    Region r{};
    gscRegionById(kRegion, &r, nullptr, nullptr);
    r.cdec0 = std::cos(r.dec0);
    return r;
}

// Runs step(i, entry) over the region's entries once per iteration and
// reports entries per second.
template <class Step>
void perEntry(benchmark::State& state, Step step) {
    const std::vector<Entry>& all = entries();
    for (auto _ : state) {
        for (size_t i = 0; i < all.size(); ++i) step(i, all[i]);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}

// The hemisphere load's field (range 0) or a small one around the region.
Request benchRequest(const benchmark::State& state) {
    Request req;
    if (state.range(0) == 0) {
        gscBuildRequest(0, 90 * kDeg, 194 * kDeg, 20, &req);
    } else {
        gscBuildRequest(83.8 * kDeg, -5.4 * kDeg, 1.5 * kDeg, 12, &req);
    }
    return req;
}

void BM_DecodeRow(benchmark::State& state) {
    const std::string& bytes = discRows();
    const size_t n = bytes.size() / FITS_ROWLEN;
    Entry e;
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i) {
            gscDecodeRow(bytes.data() + i * FITS_ROWLEN, &e);
            benchmark::DoNotOptimize(e);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_DecodeRow);

// The fast decoder as the disc reader calls it (the parse for rows it does
// not take), on the portable path (range 0: it takes none) or the vector one (1).
void BM_DecodeRowPlain(benchmark::State& state) {
    const std::string& bytes = discRows();
    const size_t n = bytes.size() / FITS_ROWLEN;
    if (gscRowDecodeSelect(static_cast<int>(state.range(0))) != state.range(0)) {
        state.SkipWithError("no such path on this processor");
        return;
    }
    Entry e;
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i) {
            const char* row = bytes.data() + i * FITS_ROWLEN;
            if (!gscDecodeRowPlain(row, &e)) gscDecodeRow(row, &e);
            benchmark::DoNotOptimize(e);
        }
    }
    gscRowDecodeSelect(kRowVector);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_DecodeRowPlain)->Arg(kRowPortable)->Arg(kRowVector);

// A scratch cache base holding the region's cache file, removed at exit.
struct ScratchCache {
    std::string base;
    ScratchCache() {
        char tmpl[] = "/tmp/starhaul_micro.XXXXXX";
        base = mkdtemp(tmpl);
        testConfig().chpath = base.c_str();
        static char msg[GSC_MSGLEN];
        testFetch()->lmsg = msg;
        Region r = region();
        r.nstars = static_cast<int>(entries().size());
        CacheWriter w;
        if (cacheCreateRegion(testFetch(), &r, &w) != 0) return;
        for (const Entry& e : entries()) cacheAddEntry(&w, &e);
        w.region.nstars = static_cast<int>(w.len / GSC_CACHE_RECLEN);
        char err[GSC_MSGLEN];
        cacheFinishRegion(&w, err, sizeof err);
    }
    ~ScratchCache() {
        std::string cmd = "rm -rf '" + base + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", base.c_str());
    }
};

// The load's form: the fit test and the record in one, into the writer.
void BM_CacheAdd(benchmark::State& state) {
    static ScratchCache cache;
    testConfig().chpath = cache.base.c_str();
    const std::vector<Entry>& all = entries();
    Region r = region();
    r.nstars = GSC_CACHE_MAXCOUNT;
    CacheWriter w;
    if (cacheCreateRegion(testFetch(), &r, &w) != 0) {
        state.SkipWithError("cache file not created");
        return;
    }
    int64_t n = 0;
    for (auto _ : state) {
        for (const Entry& e : all) {
            if (n++ % GSC_CACHE_MAXCOUNT == 0) {
                // Start over before the file is full.
                cacheAbandonRegion(&w);
                cacheCreateRegion(testFetch(), &r, &w);
            }
            benchmark::DoNotOptimize(cacheAddEntry(&w, &e));
        }
    }
    cacheAbandonRegion(&w);
    state.SetItemsProcessed(n);
}
BENCHMARK(BM_CacheAdd);

int takeAll(const Entry* e, void* ctx) {
    benchmark::DoNotOptimize(*e);
    ++*static_cast<int64_t*>(ctx);
    return 0;
}

// One whole cache file per iteration: open, validate, decode every record.
void BM_CacheReadFile(benchmark::State& state) {
    static ScratchCache cache;
    testConfig().chpath = cache.base.c_str();
    const Region r = region();
    Region h{};
    int64_t records = 0;
    for (auto _ : state) {
        if (cacheOpenRegion(testFetch(), &r, &h) != 0) {
            state.SkipWithError("cache file does not open");
            break;
        }
        cacheEachWithin(testFetch(), &h, INFINITY, takeAll, &records);
        cacheCloseRegion(testFetch(), &h);
    }
    state.SetItemsProcessed(records);
}
BENCHMARK(BM_CacheReadFile);

// The field test over the region's entries, for a field covering them all
// (the hemisphere load) and for a small one around them.
void BM_InsideField(benchmark::State& state) {
    const Request req = benchRequest(state);
    int inside = 0;
    perEntry(state, [&](size_t, const Entry& e) { inside += insideField(&req, &e); });
    benchmark::DoNotOptimize(inside);
}
BENCHMARK(BM_InsideField)->Arg(0)->Arg(1)->ArgName("small");

// The same answers through the distance bounds, as the region visit asks.
void BM_OutsideField(benchmark::State& state) {
    const Request req = benchRequest(state);
    FieldBounds bounds;
    gscFieldBounds(&req, &bounds);
    int outside = 0;
    perEntry(state, [&](size_t, const Entry& e) { outside += gscOutsideField(&req, &bounds, &e); });
    benchmark::DoNotOptimize(outside);
}
BENCHMARK(BM_OutsideField)->Arg(0)->Arg(1)->ArgName("small");

void BM_PickRegion(benchmark::State& state) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> ra(0, 2 * GSC_PI), dec(-GSC_PI / 2, GSC_PI / 2);
    std::vector<std::pair<double, double>> points(4096);
    for (auto& p : points) p = {ra(rng), dec(rng)};
    Region r{};
    for (auto _ : state) {
        for (const auto& p : points) {
            gscPickRegion(p.first, p.second, &r);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * points.size()));
}
BENCHMARK(BM_PickRegion);

// The --brightest keeper fed one star at a time, as a whole-disc listing
// feeds it: magnitudes of a catalog's shape (many more faint stars than
// bright ones), keep N of 2^20 stars.
void BM_KeepBrightest(benchmark::State& state) {
    std::mt19937_64 rng(11);
    std::exponential_distribution<double> fainter(0.9);
    std::vector<SkyObject> feed(1 << 20);
    for (size_t i = 0; i < feed.size(); ++i) {
        SkyObject& o = feed[i];
        o = SkyObject{};
        std::snprintf(o.name, sizeof o.name, "GSC %04d-%04d", 1 + static_cast<int>(i % 9537),
                      static_cast<int>(i % 10000));
        o.mag100 = static_cast<short>(std::max(0.0, 2000 - 100 * fainter(rng)));
    }
    const ListingField field{0, GSC_PI / 2, 194 * kDeg, 20};
    for (auto _ : state) {
        StarCollector keeper(state.range(0));
        for (const SkyObject& o : feed) keeper.add(ListedStar{o, 1, 0});
        keeper.order(SortKey::mag, field);
        benchmark::DoNotOptimize(keeper.at(0));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * feed.size()));
}
BENCHMARK(BM_KeepBrightest)->Arg(100)->Arg(10000)->Arg(1000000)->ArgName("keep");

}  // namespace

BENCHMARK_MAIN();
