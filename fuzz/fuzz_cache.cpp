// fuzz_cache.cpp - arbitrary bytes as a region's cache file. The region is
// the one the header line names when it names one (else 4774), so that inputs
// can pass the header checks of either hemisphere. The bytes are written as
// that region's cache file below a scratch base directory and read as the
// region visit reads them. An accepted file must hold every counted record,
// and the entries delivered must be exactly those records. The accepted
// entries are then written as a new cache file and read back: the new file
// must validate, hold every entry that fits the record, and leave no
// temporary file behind.
#include <dirent.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzutil.h"
#include "internals.h"
#include "gsc/cache.h"
#include "gsc/index.h"

using namespace gsc;

namespace {

constexpr int kFallbackRegion = 4774;
constexpr size_t kHeaderMax = 127;  // characters a header line may hold before its line feed

// The region whose cache file the input pretends to be.
Region regionFor(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size < kHeaderMax ? size : kHeaderMax);
    line = line.c_str();  // up to the first NUL
    int id = 0;
    if (sscanf(line.c_str(), "%*f %d", &id) != 1 || id < 1 || id > GSC_NREGIONS) {
        id = kFallbackRegion;
    }
    Region region{};
    gscRegionById(id, &region, nullptr, nullptr);
    return region;
}

// Offset of the first record: just behind the header's line feed, or the end
// of the file when it has none.
size_t recordsStart(const uint8_t* data, size_t size) {
    const size_t look = size < kHeaderMax + 1 ? size : kHeaderMax + 1;
    const void* lf = memchr(data, '\n', look);
    return lf != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - data) + 1 : size;
}

unsigned word(const uint8_t* p) { return 256u * p[0] + p[1]; }

// Names in dir other than . and ..
std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
        }
        closedir(d);
    }
    return out;
}

int collect(const Entry* e, void* ctx) {
    static_cast<std::vector<Entry>*>(ctx)->push_back(*e);
    return 0;
}

// Reads the region's cache file as a visit does, every record decoded; -1
// when it is refused (then nothing may be open). An accepted file delivers
// exactly the number of entries its header counts.
int readAll(const Region& region, Region* handle, std::vector<Entry>& entries) {
    if (cacheOpenRegion(testFetch(), &region, handle) != 0) {
        if (handle->fd >= 0) fuzzFail("refused cache file left open");
        return -1;
    }
    if (handle->nstars < 0 || handle->nstars > GSC_CACHE_MAXCOUNT) {
        fuzzFail("count outside the header's range accepted");
    }
    const size_t counted = static_cast<size_t>(handle->nstars);
    if (cacheEachWithin(testFetch(), handle, INFINITY, collect, &entries) != 0) {
        // A whole header may still precede records no writer makes (star
        // number 0) or too few records: refused as they are read, closed.
        const char* said = testFetch()->lmsg;
        if (strstr(said, ": damaged: ") == nullptr && strstr(said, ": truncated") == nullptr)
            fuzzFail("records of an accepted file unread");
        if (handle->fd >= 0) fuzzFail("damaged cache file left open");
        for (const Entry& e : entries) {
            if (e.id == 0) fuzzFail("a record of star number 0 delivered");
        }
        return -1;
    }
    if (entries.size() != counted) fuzzFail("entries delivered differ from the header's count");
    cacheCloseRegion(testFetch(), handle);
    if (handle->fd >= 0) fuzzFail("close left the cache file open");
    return 0;
}

// Writes entries (those that fit) as the region's new cache file, reads it
// back and checks it.
void rewrite(const Region& region, const std::vector<Entry>& entries, const std::string& band) {
    CacheWriter w;
    Region source = region;
    source.nstars = static_cast<int>(entries.size());
    if (cacheCreateRegion(testFetch(), &source, &w) != 0) fuzzFail(testFetch()->lmsg);
    std::vector<Entry> kept;
    for (const Entry& e : entries) {
        if (cacheAddEntry(&w, &e)) kept.push_back(e);
    }
    w.region.nstars = static_cast<int>(kept.size());
    char err[GSC_MSGLEN];
    if (cacheFinishRegion(&w, err, sizeof err) != 0) fuzzFail(err);
    if (names(band).size() != 1) fuzzFail("temporary file left behind");

    Region r{};
    std::vector<Entry> back;
    if (readAll(region, &r, back) != 0) fuzzFail("a file just written was refused");
    if (back.size() != kept.size()) fuzzFail("rewritten file lost entries");
    for (size_t k = 0; k < kept.size(); ++k) {
        if (back[k].id != kept[k].id || back[k].cls != kept[k].cls ||
            std::fabs(back[k].mag - kept[k].mag) > 1e-9) {
            fuzzFail("rewritten entry differs");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& base = fuzzScratch();
    testConfig().chpath = base.c_str();
    char msg[GSC_MSGLEN];
    msg[0] = '\0';
    testFetch()->lmsg = msg;

    const Region region = regionFor(data, size);
    const std::string band = base + "/" + region.dir;
    fuzzMkdir(band);
    char path[GSC_PATHLEN];
    cacheBuildFilename(&testConfig(), path, &region);
    fuzzWriteFile(path, data, size);

    Region handle{};
    std::vector<Entry> entries;
    if (readAll(region, &handle, entries) != 0) {
        if (msg[0] == '\0' || memchr(msg, '\0', sizeof msg) == nullptr || strchr(msg, '\n') != nullptr) {
            fuzzFail("refusal without a one-line message");
        }
    } else {
        const int count = static_cast<int>(entries.size());
        const size_t start = recordsStart(data, size);
        // The count as the header spells it, read as a 64-bit number: a
        // count that "%d" would wrap round must not pass for a small one.
        std::string line(reinterpret_cast<const char*>(data), start);
        line = line.c_str();
        long long spelt = -1;
        if (sscanf(line.c_str(), "%*f %*d %lld", &spelt) != 1 || spelt != count) {
            fuzzFail("count delivered differs from the header's text");
        }
        if (size < start + static_cast<size_t>(count) * GSC_CACHE_RECLEN) {
            fuzzFail("entries the file does not hold");
        }
        for (int k = 0; k < count; ++k) {
            const uint8_t* rec = data + start + static_cast<size_t>(k) * GSC_CACHE_RECLEN;
            const unsigned w4 = word(rec + 6);
            if (entries[k].id != static_cast<int>(word(rec + 4)) ||
                entries[k].cls != static_cast<int>(w4 >> 14) || entries[k].mag != (w4 & 16383) / 900.0) {
                fuzzFail("entry differs from its record");
            }
        }
        rewrite(region, entries, band);
    }
    remove(path);
    testFetch()->lmsg = nullptr;
    return 0;
}
