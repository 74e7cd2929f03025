// cache.cpp - the cache's reader and writer: region files opened and
// validated (header, length) and their records decoded; new files encoded
// and written whole through the store (store.h) in the record format
// (cacherecord.h).
#include "cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os.h"
#include "regioncache.h"
#include "store.h"

namespace gsc {
namespace {

// Regions a fetch reads from the disc before it lists band directories
// (as many as the read-ahead waits for): a small field never lists one.
constexpr int kListAfterDiscReads = 16;
constexpr double kHeaderTolerance = 1e-6;  // radians allowed between header and region corner
constexpr int kHeaderMax = 128;            // characters a header line may store
// Room a cache base path needs for "/<band>/.<NNNN>.ech.<pid>.<n>.tmp".
constexpr size_t kBaseRoom = 48;

// Bytes read with the header line when a file is opened: a count that the
// header gives needs no more of the file.
constexpr size_t kFirstRead = 4096;

// Converts the header line at the start of the held bytes of the fetch's
// cache file into the handle and sets where the records start: 0, or -1
// with "no header", "bad header" or "unsupported version" in the fetch's
// message.
int readHeader(Fetch* f, size_t held, Region* handle) {
    CacheReader* c = f->cache;
    const char* readPath = c->path;
    const char* text = reinterpret_cast<const char*>(c->data);
    char line[kHeaderMax + 1];
    size_t n = 0;
    while (n < held && text[n] != '\n' && n < static_cast<size_t>(kHeaderMax)) {
        line[n] = text[n];
        ++n;
    }
    // The text quoted: the line's first 127 bytes, made printable.
    char quoted[4 * kHeaderMax];
    if (n == static_cast<size_t>(kHeaderMax)) {
        // No room left for the line's end: it is too long.
        gscPrintable(quoted, sizeof quoted, line, kHeaderMax - 1);
        gscMessage(f, "%s: no header: %s", readPath, quoted);
        return -1;
    }
    line[n] = '\0';
    c->at = n < held ? n + 1 : n;

    double version;
    if (scanHeader(line, &version, handle) != 6 || handle->nstars < 0 ||
        handle->nstars > GSC_CACHE_MAXCOUNT) {
        gscPrintable(quoted, sizeof quoted, line, n);
        gscMessage(f, "%s: bad header: %s", readPath, quoted);
        return -1;
    }
    if (f->cfg->cacheversion < version) {
        gscMessage(f, "%s: unsupported version: %g", readPath, version);
        return -1;
    }
    return 0;
}

// Makes room for len bytes in the fetch's buffer: true, or false after "No
// more memory" in the fetch's message.
bool bufferRoom(Fetch* f, size_t len) {
    CacheReader* c = f->cache;
    if (len <= c->cap) return true;
    void* grown = realloc(c->buf, len);
    if (grown == nullptr) {
        gscMessage(f, "No more memory");
        return false;
    }
    if (c->data == c->buf) c->data = static_cast<unsigned char*>(grown);
    c->buf = static_cast<unsigned char*>(grown);
    c->cap = len;
    return true;
}

// Closes the fetch's cache file, when one is open.
void closeFile(CacheReader* c) {
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
    c->open = false;
    regionCacheRelease(c->kept);
    c->kept = nullptr;
    c->data = c->buf;
}

// The first of n records holding star number 0, which no writer makes (a
// zeroed block of a file, as a lost disk block leaves it): its index, or -1.
[[gnu::noinline]] int firstZeroStar(const unsigned char* rec, int n) {
    // A branchless pass over every record, then the index on the rare path.
    unsigned any = 0;
    for (int i = 0; i < n; ++i) any |= (rec[static_cast<size_t>(i) * GSC_CACHE_RECLEN + 4] |
                                        rec[static_cast<size_t>(i) * GSC_CACHE_RECLEN + 5]) == 0;
    if (any == 0) return -1;
    for (int i = 0; i < n; ++i) {
        if (starNumber(rec + static_cast<size_t>(i) * GSC_CACHE_RECLEN) == 0) return i;
    }
    return -1;
}

// The open handle's counted records, the rest of them read on from the
// first block once, each one's star number checked (but in bytes the region
// cache kept, checked before they were kept): their start, or null
// after "%s: truncated", "%s: damaged: record %d holds star number 0" (or
// "No more memory") in the fetch's message with the file closed.
const unsigned char* loadRecords(Fetch* f, Region* handle) {
    CacheReader* c = f->cache;
    if (c == nullptr || !c->open) return nullptr;
    const size_t need = c->at + static_cast<size_t>(handle->nstars) * GSC_CACHE_RECLEN;
    if (c->held < need) {
        // (Bytes the region cache kept hold every record: never here.)
        if (c->kept != nullptr || !bufferRoom(f, need)) {
            cacheCloseRegion(f, handle);
            return nullptr;
        }
        c->held += os::readFull(c->fd, reinterpret_cast<char*>(c->buf) + c->held, need - c->held);
        if (c->held < need) {
            gscMessage(f, "%s: truncated", c->path);
            cacheCloseRegion(f, handle);
            return nullptr;
        }
    }
    const int zero = c->kept != nullptr ? -1 : firstZeroStar(c->data + c->at, handle->nstars);
    if (zero >= 0) {
        gscMessage(f, "%s: damaged: record %d holds star number 0", c->path, zero + 1);
        cacheCloseRegion(f, handle);
        return nullptr;
    }
    return c->data + c->at;
}

// The region cache's index of a file's records by declination code: for
// each bucket of kBucketCodes codes, the numbers of its records in file
// order (starts[kCodeBuckets + 1] as 32-bit words, then 16-bit record
// numbers), made for files of kIndexMinRecords to kIndexMaxRecords records
// (a smaller file's plain pass costs less than its index's memory).
constexpr int kBucketShift = 8;
constexpr int kCodeBuckets = 65536 >> kBucketShift;
constexpr int kIndexMinRecords = 512;
constexpr int kIndexMaxRecords = 65535;
constexpr size_t kIndexStarts = (kCodeBuckets + 1) * sizeof(uint32_t);
constexpr int kCodeMax = 65535;  // largest declination code

size_t codeIndexLen(int n) { return kIndexStarts + static_cast<size_t>(n) * sizeof(uint16_t); }

uint32_t indexStart(const unsigned char* index, int bucket) {
    uint32_t v;
    memcpy(&v, index + static_cast<size_t>(bucket) * sizeof v, sizeof v);
    return v;
}

uint16_t indexRecord(const unsigned char* index, uint32_t k) {
    uint16_t v;
    memcpy(&v, index + kIndexStarts + static_cast<size_t>(k) * sizeof v, sizeof v);
    return v;
}

// The index of n records (codeIndexLen(n) bytes, malloc'd), or null when
// there are too many or no memory.
unsigned char* makeCodeIndex(const unsigned char* recs, int n) {
    if (n <= 0 || n > kIndexMaxRecords) return nullptr;
    auto* index = static_cast<unsigned char*>(malloc(codeIndexLen(n)));
    if (index == nullptr) return nullptr;
    uint32_t starts[kCodeBuckets + 1] = {};
    for (int i = 0; i < n; ++i)
        ++starts[(decCode(recs + static_cast<size_t>(i) * GSC_CACHE_RECLEN) >> kBucketShift) + 1];
    for (int b = 0; b < kCodeBuckets; ++b) starts[b + 1] += starts[b];
    memcpy(index, starts, sizeof starts);
    for (int i = 0; i < n; ++i) {
        const uint16_t number = static_cast<uint16_t>(i);
        uint32_t& at = starts[decCode(recs + static_cast<size_t>(i) * GSC_CACHE_RECLEN) >> kBucketShift];
        memcpy(index + kIndexStarts + static_cast<size_t>(at++) * sizeof number, &number, sizeof number);
    }
    return index;
}

// Opens a new temporary file for the writer's region in band directory
// band (createTemp), trying new names while a name is taken. Returns the
// descriptor (writer->tempName and temp hold its name and path, writer->slot
// its removal slot), or -1 with errno set.
int openTemp(const Config* cfg, CacheWriter* writer, int band) {
    const Region& r = writer->region;
    for (int i = 0; i < kTempTries; i++) {
        newTempName(r.id, writer->tempName);
        int n = snprintf(writer->temp, sizeof writer->temp, "%s/%s/%s", cfg->chpath, r.dir, writer->tempName);
        if (n < 0 || n >= static_cast<int>(sizeof writer->temp)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = createTemp(band, writer->tempName, &writer->slot);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Remembers the first error of the file being written (errno, else EIO).
void noteError(CacheWriter* writer) {
    if (writer->error == 0) writer->error = errno != 0 ? errno : EIO;
}

// Closes the writer's file and frees its records.
void closeWriter(CacheWriter* writer) {
    if (writer->fd >= 0 && close(writer->fd) != 0) noteError(writer);
    writer->fd = -1;
    if (writer->linkfd >= 0) close(writer->linkfd);
    writer->linkfd = -1;
    free(writer->recs);
    writer->recs = nullptr;
    writer->len = writer->cap = 0;
}

// The writer's file when it has no name (a worker's, or one made so here):
// linked into place when finished; -1 when it has a temporary name.
int unnamedFile(const CacheWriter* writer) {
    if (writer->linkfd >= 0) return writer->linkfd;
    return writer->tempName[0] == '\0' ? writer->fd : -1;
}

// Disarms the temporary file's removal and closes the band directory unless
// the fetch's reader holds it; last, as the removal names the file relative
// to that descriptor.
void closeBand(CacheWriter* writer) {
    disarmUnfinished(writer->slot);
    writer->slot = -1;
    if (writer->dirfd >= 0 && writer->ownsDir) close(writer->dirfd);
    writer->dirfd = -1;
    writer->temp[0] = '\0';
    writer->tempName[0] = '\0';
}

}  // namespace

void cacheReleaseDirs(Fetch* f) {
    CacheReader* c = f->cache;
    if (c == nullptr) return;
    closeFile(c);
    if (c->band >= 0) close(c->band);
    free(c->listings);
    free(c->buf);
    free(c);
    f->cache = nullptr;
}

// An empty base would put band directories at the top of the filesystem; a
// base too long for the path buffers would be cut.
int cacheCheckBase(const char* base, char* msg) {
    if (*base == '\0' || strlen(base) + kBaseRoom > GSC_PATHLEN) {
        errno = *base == '\0' ? ENOENT : ENAMETOOLONG;
        snprintf(msg, GSC_MSGLEN, "%s: %s", base, os::syserrstr());
        return -1;
    }
    char path[GSC_PATHLEN];
    snprintf(path, sizeof path, "%s/", base);
    if (myaccess(path) != 0) {
        snprintf(msg, GSC_MSGLEN, "%s: %s", base, os::syserrstr());
        return -1;
    }
    return 0;
}

int cacheOpenRegion(Fetch* f, const Region* region, Region* handle) {
    handle->fd = -1;
    if (f->cache == nullptr) {
        f->cache = static_cast<CacheReader*>(calloc(1, sizeof(CacheReader)));
        if (f->cache == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        f->cache->band = -1;
        f->cache->fd = -1;
    }
    CacheReader* c = f->cache;
    const char* readPath = c->path;
    cacheBuildFilename(f->cfg, c->path, region);
    closeFile(c);
    struct stat st;
    // A file read lately and unchanged since (the same file, size and
    // times) comes from the catalog's memory, read there in place: no file
    // is opened. The region cache keeps only files whose records were
    // checked whole.
    RegionCache* regions = f->cfg->regions;
    c->kept = regions != nullptr && lstat(c->path, &st) == 0 && S_ISREG(st.st_mode)
                  ? regionCacheHold(regions, region->id, st)
                  : nullptr;
    const bool remembered = c->kept != nullptr;
    if (remembered) c->data = regionHeldBytes(c->kept, &c->held);
    if (!remembered) {
        char dir[GSC_PATHLEN];
        cacheBuildDir(f->cfg, dir, region);
        if (c->band < 0 || strcmp(dir, c->bandPath) != 0) {
            if (c->band >= 0) close(c->band);
            c->band = -1;
            const int band = openBand(f, region, false);
            if (band < 0) return band;
            c->band = band;
            memcpy(c->bandPath, dir, sizeof c->bandPath);
        }
        const int readBand = c->band;
        // A load (a fetch that has read regions from the disc, with the disc to
        // turn to) lists a band directory once instead of probing each region.
        if (f->discReads >= kListAfterDiscReads && !f->cfg->nocdrom()) {
            if (c->listings == nullptr)
                c->listings = static_cast<BandListings*>(calloc(1, sizeof(BandListings)));
            if (c->listings != nullptr && bandListedMissing(f->cfg, c->listings, region)) {
                errno = ENOENT;
                return -1;
            }
        }
        char name[GSC_CACHE_TEMPLEN];
        snprintf(name, sizeof name, "%04d.ech", region->id);
        const int fd = os::openRegular(readBand, name, O_NOFOLLOW, &st, true);
        if (fd == -2) {
            gscMessage(f, "%s: not a regular file", readPath);
            return -2;
        }
        if (fd < 0) return -1;
        c->fd = fd;
        if (!bufferRoom(f, kFirstRead)) {
            closeFile(c);
            return -2;
        }
        const size_t first =
            st.st_size < static_cast<off_t>(kFirstRead) ? static_cast<size_t>(st.st_size) : kFirstRead;
        c->held = os::readFull(fd, reinterpret_cast<char*>(c->buf), first);
    }

    bool ok = readHeader(f, c->held, handle) == 0;
    if (ok) {
        ok = handle->south == region->south && handle->id == region->id &&
             std::fabs(handle->ra0 - region->ra0) <= kHeaderTolerance &&
             std::fabs(handle->dec0 - region->dec0) <= kHeaderTolerance;
        if (!ok) {
            gscMessage(f, "%s: header mismatch", readPath);
            char line[GSC_PATHLEN + 64];
            char shown[GSC_PATHLEN];
            gscPrintable(shown, sizeof shown, readPath, strlen(readPath));  // the operator's path
            snprintf(line, sizeof line, "%s: header mismatch", shown);
            gscReport(f, line);
            snprintf(line, sizeof line, "  %d %d %g %g %d", handle->id, handle->nstars, handle->ra0,
                     handle->dec0, handle->south);
            gscReport(f, line);
            snprintf(line, sizeof line, "  %d ?? %g %g %d", region->id, region->ra0, region->dec0,
                     region->south);
            gscReport(f, line);
        }
    }
    if (ok) {
        // The file must hold every counted record.
        const size_t want = static_cast<size_t>(handle->nstars) * GSC_CACHE_RECLEN;
        ok = st.st_size >= static_cast<off_t>(c->at + want);
        if (!ok) gscMessage(f, "%s: truncated", readPath);
    }
    if (!ok) {
        closeFile(c);
        return -2;
    }
    c->open = true;
    handle->cdec0 = std::cos(handle->dec0);
    if (regions != nullptr && !remembered) {
        // Remembered whole: the header and every counted record.
        if (handle->nstars > 0 && loadRecords(f, handle) == nullptr) return -2;
        regionCachePut(regions, region->id, st, c->buf,
                       c->at + static_cast<size_t>(handle->nstars) * GSC_CACHE_RECLEN);
    }
    return 0;
}

int cacheCountWithin(Fetch* f, Region* handle, double mag, int* count) {
    *count = 0;
    const int limit = magCodeLimit(mag);
    if (limit < 0 || handle->nstars <= 0) return 0;
    const unsigned char* rec = loadRecords(f, handle);
    if (rec == nullptr) return -1;
    if (limit == kMagCodeMax) {
        *count = handle->nstars;
        return 0;
    }
    int n = 0;
    for (int i = 0; i < handle->nstars; ++i, rec += GSC_CACHE_RECLEN) n += magCode(rec) <= limit;
    *count = n;
    return 0;
}

int cacheCountSettled(Fetch* f, Region* handle, double mag, const CacheDecSettle* s,
                      int (*outside)(const Entry* entry, void* ctx), void* ctx, int* count) {
    *count = 0;
    const int limit = magCodeLimit(mag);
    if (limit < 0 || handle->nstars <= 0) return 0;
    const unsigned char* rec = loadRecords(f, handle);
    if (rec == nullptr) return -1;
    int n = 0;
    for (int i = 0; i < handle->nstars; ++i, rec += GSC_CACHE_RECLEN) {
        if (magCode(rec) > limit) continue;
        const int code = static_cast<int>(decCode(rec));
        if (code >= s->inLo && code <= s->inHi) {
            ++n;
        } else if (code >= s->keepLo && code <= s->keepHi) {
            Entry entry;
            decodeRecord(handle, rec, &entry);
            n += outside(&entry, ctx) == 0;
        }
    }
    *count = n;
    return 0;
}

int cacheEachWithin(Fetch* f, Region* handle, double mag, int (*take)(const Entry* entry, void* ctx),
                    void* ctx) {
    const int limit = magCodeLimit(mag);
    if (limit < 0 || handle->nstars <= 0) return 0;
    const unsigned char* rec = loadRecords(f, handle);
    if (rec == nullptr) return -1;
    for (int i = 0; i < handle->nstars; ++i, rec += GSC_CACHE_RECLEN) {
        if (magCode(rec) > limit) continue;
        Entry entry;
        decodeRecord(handle, rec, &entry);
        if (take(&entry, ctx) != 0) return 1;
    }
    return 0;
}

namespace {

// Few enough of n records (or of the 65536 codes) that the index's walk
// beats the plain pass.
bool fewOf(uint32_t candidates, int n) { return candidates * 4 < static_cast<uint32_t>(n); }
bool fewCodes(int codeLo, int codeHi) {
    return codeLo >= 0 && codeHi <= kCodeMax && fewOf(codeHi - codeLo + 1, kCodeMax + 1);
}

// The index of the region cache's bytes that the fetch reads, for a field
// of few codes: made by the second such field that reads them (one read
// alone never pays for it); null when there is none.
const unsigned char* codeIndexFor(Fetch* f, const Region* handle, int codeLo, int codeHi) {
    const RegionHeld* kept = f->cache->kept;
    if (kept == nullptr || handle->nstars < kIndexMinRecords || handle->nstars > kIndexMaxRecords ||
        !fewCodes(codeLo, codeHi)) {
        return nullptr;
    }
    const void* index = regionHeldIndex(kept);
    if (index == nullptr && regionHeldWantsIndex(kept)) {
        unsigned char* made = makeCodeIndex(f->cache->data + f->cache->at, handle->nstars);
        if (made != nullptr) regionCacheIndex(f->cfg->regions, kept, made, codeIndexLen(handle->nstars));
        index = regionHeldIndex(kept);
    }
    return static_cast<const unsigned char*>(index);
}

// Decodes the record and hands it to take when its declination code lies in
// [codeLo, codeHi] and its magnitude code is at most limit: take's result,
// else 0.
inline int takeWithinCodes(Region* handle, const unsigned char* rec, int limit, int codeLo, int codeHi,
                           int (*take)(const Entry* entry, void* ctx), void* ctx) {
    const int code = static_cast<int>(decCode(rec));
    if (code < codeLo || code > codeHi || magCode(rec) > limit) return 0;
    Entry entry;
    decodeRecord(handle, rec, &entry);
    return take(&entry, ctx);
}

// cacheEachWithinCodes over the records of the index's buckets that
// [codeLo, codeHi] touches alone, marked and then taken in file order.
int eachIndexed(Region* handle, const unsigned char* recs, const unsigned char* index, int limit, int codeLo,
                int codeHi, int (*take)(const Entry* entry, void* ctx), void* ctx) {
    uint64_t marks[(kIndexMaxRecords + 63) / 64];
    const int words = (handle->nstars + 63) / 64;
    memset(marks, 0, static_cast<size_t>(words) * sizeof marks[0]);
    const uint32_t end = indexStart(index, (codeHi >> kBucketShift) + 1);
    for (uint32_t k = indexStart(index, codeLo >> kBucketShift); k < end; ++k) {
        const unsigned i = indexRecord(index, k);
        marks[i / 64] |= uint64_t{1} << (i % 64);
    }
    for (int w = 0; w < words; ++w) {
        for (uint64_t m = marks[w]; m != 0; m &= m - 1) {
            const int i = w * 64 + std::countr_zero(m);
            const unsigned char* rec = recs + static_cast<size_t>(i) * GSC_CACHE_RECLEN;
            if (takeWithinCodes(handle, rec, limit, codeLo, codeHi, take, ctx) != 0) return 1;
        }
    }
    return 0;
}

}  // namespace

int cacheEachWithinCodes(Fetch* f, Region* handle, double mag, int codeLo, int codeHi,
                         int (*take)(const Entry* entry, void* ctx), void* ctx) {
    const int limit = magCodeLimit(mag);
    if (limit < 0 || handle->nstars <= 0 || codeLo > codeHi) return 0;
    const unsigned char* rec = loadRecords(f, handle);
    if (rec == nullptr) return -1;
    // Bytes the region cache kept may come with their index by code.
    const unsigned char* index = codeIndexFor(f, handle, codeLo, codeHi);
    if (index != nullptr &&
        fewOf(indexStart(index, (codeHi >> kBucketShift) + 1) - indexStart(index, codeLo >> kBucketShift),
              handle->nstars)) {
        return eachIndexed(handle, rec, index, limit, codeLo, codeHi, take, ctx);
    }
    for (int i = 0; i < handle->nstars; ++i, rec += GSC_CACHE_RECLEN) {
        if (takeWithinCodes(handle, rec, limit, codeLo, codeHi, take, ctx) != 0) return 1;
    }
    return 0;
}

const unsigned char* cacheRecords(Fetch* f, Region* handle) { return loadRecords(f, handle); }

void cacheCloseRegion(Fetch* f, Region* handle) {
    handle->fd = -1;
    if (f->cache != nullptr) closeFile(f->cache);
}

int cacheCreateRegion(Fetch* f, const Region* region, CacheWriter* writer) {
    writer->region = *region;
    writer->region.fd = -1;
    writer->region.cdec0 = std::cos(region->dec0);
    writer->fd = -1;
    writer->linkfd = -1;
    writer->dirfd = -1;
    writer->ownsDir = 1;
    writer->slot = -1;
    writer->temp[0] = '\0';
    writer->tempName[0] = '\0';
    writer->error = 0;
    writer->recs = nullptr;
    writer->len = writer->cap = 0;
    writer->prepared = 0;
    writer->version = f->cfg->cacheversion;
    cacheBuildFilename(f->cfg, writer->final, region);
    if (region->nstars < 0 || region->nstars > GSC_CACHE_MAXCOUNT) {
        // The count would not fit the header.
        gscMessage(f, "%s: %d rows do not fit the cache; region not cached", writer->final, region->nstars);
        return -1;
    }
    setExitHook();

    // The band directory the reader keeps open between regions serves (it
    // outlives the writer: it changes only when the next region is opened);
    // one opened here while the reader holds none is handed to it for the
    // regions after.
    char dir[GSC_PATHLEN];
    cacheBuildDir(f->cfg, dir, region);
    CacheReader* reader = f->cache;
    const bool held = reader != nullptr && reader->band >= 0 && strcmp(dir, reader->bandPath) == 0;
    const int band = held ? reader->band : openBand(f, region, true);
    if (band == -2) return -1;
    int fd = -1;
    if (band >= 0) {
        writer->dirfd = band;
        const bool handOver = !held && reader != nullptr && reader->band < 0;
        writer->ownsDir = held || handOver ? 0 : 1;
        if (handOver) {
            reader->band = band;
            memcpy(reader->bandPath, dir, sizeof reader->bandPath);
        }
        sweepStaleTemps(band, dir);
        // As the workers write: a file without a name, linked into place when
        // finished; a named temporary only where none can be made.
        fd = linkByProc() ? openat(band, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666) : -1;
        if (fd < 0) fd = openTemp(f->cfg, writer, band);
    }
    if (fd < 0) {
        gscMessage(f, "create(%s): %s", writer->final, os::syserrstr());
        closeBand(writer);
        return -1;
    }
    writer->fd = fd;
    writer->cap = static_cast<size_t>(region->nstars) * GSC_CACHE_RECLEN;
    if (writer->cap > 0) {
        writer->recs = static_cast<unsigned char*>(malloc(writer->cap));
        if (writer->recs == nullptr) {
            errno = ENOMEM;
            noteError(writer);
            writer->cap = 0;
        }
    }
    return 0;
}

namespace {

// recordRoom's growth, out of line so that adding a record stays a leaf call.
[[gnu::noinline, gnu::cold]] bool growRecords(CacheWriter* writer, size_t len) {
    // More records than the rows promised, or no room could be had.
    if (writer->error == 0) {
        size_t cap = writer->cap * 2 + 64 * GSC_CACHE_RECLEN;
        if (cap < writer->len + len) cap = writer->len + len;
        void* grown = realloc(writer->recs, cap);
        if (grown == nullptr) {
            errno = ENOMEM;
            noteError(writer);
        } else {
            writer->recs = static_cast<unsigned char*>(grown);
            writer->cap = cap;
        }
    }
    return writer->error == 0;
}

// Room for len more bytes of records: true, or false when the file already
// failed or no memory could be had (then it fails when finished).
bool recordRoom(CacheWriter* writer, size_t len) {
    return writer->len + len <= writer->cap || growRecords(writer, len);
}

}  // namespace

bool cacheAddEntry(CacheWriter* writer, const Entry* entry) {
    if (writer->prepared) return true;
    const Codes c = entryCodes(&writer->region, entry);
    if (!codesFit(c, entry)) return false;
    if (!recordRoom(writer, GSC_CACHE_RECLEN)) return true;
    encodeCodes(c, entry, writer->recs + writer->len);
    writer->len += GSC_CACHE_RECLEN;
    return true;
}

void cacheAddRecords(CacheWriter* writer, const unsigned char* recs, size_t len) {
    if (writer->prepared || len == 0 || !recordRoom(writer, len)) return;
    memcpy(writer->recs + writer->len, recs, len);
    writer->len += len;
}

int cacheFinishRegion(CacheWriter* writer, char* err, size_t errlen) {
    if (writer->fd < 0 && !writer->prepared) {
        snprintf(err, errlen, "%s: %s", writer->final, strerror(EBADF));
        return -1;
    }
    errno = 0;
    if (!writer->prepared) {
        char line[128];
        const size_t len = formatHeader(writer->version, writer->region, line);
        if (writer->error == 0 && !writeAll(writer->fd, line, len, writer->recs, writer->len)) {
            noteError(writer);
        }
    }
    writer->prepared = 0;
    char name[GSC_CACHE_TEMPLEN];
    snprintf(name, sizeof name, "%04d.ech", writer->region.id);
    const int linkfd = unnamedFile(writer);
    const bool unnamed = linkfd >= 0;
    if (unnamed && writer->error == 0 && linkInto(linkfd, writer->dirfd, writer->region.id, name) != 0) {
        noteError(writer);
    }
    closeWriter(writer);
    if (!unnamed && writer->error == 0 &&
        renameat(writer->dirfd, writer->tempName, writer->dirfd, name) != 0) {
        noteError(writer);
    }
    const int failed = writer->error;
    if (failed != 0) {
        // A file without a name went with its descriptor.
        if (!unnamed) unlinkat(writer->dirfd, writer->tempName, 0);
        snprintf(err, errlen, "%s: %s", writer->final, strerror(failed));
    }
    closeBand(writer);
    return failed != 0 ? -1 : 0;
}

void cacheAbandonRegion(CacheWriter* writer) {
    if (writer->fd < 0 && !writer->prepared) return;
    writer->prepared = 0;
    const bool unnamed = unnamedFile(writer) >= 0;
    closeWriter(writer);
    if (!unnamed) unlinkat(writer->dirfd, writer->tempName, 0);
    closeBand(writer);
}

// The band directory is opened as openBand does but never made, and nothing
// is written to lmsg: a worker's trouble is met again at the region's turn.
int cachePrepareRegion(const Config* cfg, const Region* region, const unsigned char* recs, size_t len,
                       CachePrepared* out) {
    out->dirfd = -1;
    out->fd = -1;
    out->slot = -1;
    out->tempName[0] = '\0';
    if (region->nstars < 0 || region->nstars > GSC_CACHE_MAXCOUNT) {
        errno = EINVAL;
        return -1;
    }
    setExitHook();
    char dir[GSC_PATHLEN];
    cacheBuildDir(cfg, dir, region);
    const int band = open(dir, kBandFlags);
    if (band < 0) return -1;
    char line[128];
    const size_t hlen = formatHeader(cfg->cacheversion, *region, line);
    // A file without a name needs no removal when the process ends, and
    // costs the directory one entry operation (its link) instead of two.
    int fd = linkByProc() ? openat(band, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666) : -1;
    if (fd >= 0) {
        if (!writeAll(fd, line, hlen, recs, len)) {
            const int why = errno;
            close(fd);
            close(band);
            errno = why != 0 ? why : EIO;
            return -1;
        }
        out->dirfd = band;
        out->fd = fd;
        return 0;
    }
    CacheWriter w;
    w.region = *region;
    w.slot = -1;
    fd = openTemp(cfg, &w, band);
    if (fd < 0) {
        const int why = errno;
        close(band);
        errno = why;
        return -1;
    }
    // A named file that a signal's removal would not cover is not made.
    bool ok = w.slot >= 0 && writeAll(fd, line, hlen, recs, len);
    const int why = w.slot < 0 ? EAGAIN : errno;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlinkat(band, w.tempName, 0);
        disarmUnfinished(w.slot);
        close(band);
        errno = why != 0 ? why : EIO;
        return -1;
    }
    out->dirfd = band;
    out->slot = w.slot;
    memcpy(out->tempName, w.tempName, sizeof out->tempName);
    return 0;
}

void cacheAdoptRegion(const Config* cfg, const Region* region, CachePrepared* prepared, CacheWriter* writer) {
    writer->region = *region;
    writer->region.fd = -1;
    writer->region.cdec0 = std::cos(region->dec0);
    writer->fd = -1;
    writer->dirfd = prepared->dirfd;
    writer->linkfd = prepared->fd;
    writer->ownsDir = 1;
    writer->slot = prepared->slot;
    memcpy(writer->tempName, prepared->tempName, sizeof writer->tempName);
    snprintf(writer->temp, sizeof writer->temp, "%s/%s/%s", cfg->chpath, region->dir, prepared->tempName);
    writer->error = 0;
    writer->recs = nullptr;
    writer->len = writer->cap = 0;
    writer->prepared = 1;
    writer->version = cfg->cacheversion;
    cacheBuildFilename(cfg, writer->final, region);
    // The band's stale temporary files go, as when the fetching thread makes one.
    char dir[GSC_PATHLEN];
    cacheBuildDir(cfg, dir, region);
    sweepStaleTemps(writer->dirfd, dir);
    prepared->dirfd = -1;
    prepared->fd = -1;
    prepared->slot = -1;
    prepared->tempName[0] = '\0';
}

void cacheDiscardPrepared(CachePrepared* prepared) {
    if (prepared->dirfd < 0) return;
    if (prepared->fd >= 0) {
        close(prepared->fd);  // a file without a name goes with its descriptor
        prepared->fd = -1;
    } else {
        unlinkat(prepared->dirfd, prepared->tempName, 0);
    }
    disarmUnfinished(prepared->slot);
    close(prepared->dirfd);
    prepared->dirfd = -1;
    prepared->slot = -1;
    prepared->tempName[0] = '\0';
}

}  // namespace gsc
