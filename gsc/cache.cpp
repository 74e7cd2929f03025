// cache.cpp - the cache region files: names, the header line, the 8-byte
// records, header and length validation on reading, and new files written
// whole under a temporary name and renamed into place only when complete.
#include "cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>

#include "support.h"

namespace gsc {
namespace {

constexpr double kSpan = 0.06981317007977318;  // 4 degrees, radians: a record's position span
constexpr double kCodeSteps = 65535.0;     // position steps in one span
constexpr double kMagSteps = 900.0;        // magnitude steps in one magnitude
constexpr int kMagMask = 16383;            // low 14 bits of the last word: magnitude
constexpr int kMagCodeMax = kMagMask;      // largest magnitude code
constexpr int kClassShift = 14;            // the class sits above the magnitude
constexpr double kHeaderTolerance = 1e-6;  // radians allowed between header and region corner
constexpr int kHeaderMax = 128;            // characters a header line may store
constexpr int kTempTries = 100;            // unique temporary names tried before giving up
// Room a cache base path needs for "/<band>/.<NNNN>.ech.<pid>.<n>.tmp".
constexpr size_t kBaseRoom = 48;

// The file being read: its path for messages, and its counted records, read
// in one block when first needed (readFp is the stream they came from).
char readPath[GSC_PATHLEN];
unsigned char readBuf[GSC_CACHE_MAXCOUNT * GSC_CACHE_RECLEN];
FILE* readFp = nullptr;

// The temporary file being written, removed when the process exits before it
// is finished; empty while none is.
char unfinished[GSC_PATHLEN];
std::atomic<unsigned> tempCounter{0};
bool exitHookSet = false;

// Stores the low 16 bits of v at p, most significant byte first.
inline void putBE16(unsigned char* p, int64_t v) {
    p[0] = static_cast<unsigned char>((v >> 8) & 255);
    p[1] = static_cast<unsigned char>(v & 255);
}

// The unsigned 16-bit word at p, most significant byte first.
inline unsigned getBE16(const unsigned char* p) { return 256u * p[0] + p[1]; }

inline int magCode(const unsigned char* rec) { return static_cast<int>(getBE16(rec + 6)) & kMagMask; }

// Decodes the 8-byte record rec with the corner of handle.
void decodeRecord(const GSCRegion* handle, const unsigned char* r, GSCEntry* entry) {
    unsigned w1 = getBE16(r), w2 = getBE16(r + 2), w3 = getBE16(r + 4), w4 = getBE16(r + 6);
    entry->ra = w1 / kCodeSteps * kSpan / handle->cdec0 + handle->ra0;
    entry->dec = w2 / kCodeSteps * kSpan + handle->dec0;
    if (handle->south) entry->dec = -entry->dec;
    entry->id = static_cast<int>(w3);
    entry->cls = static_cast<int>(w4 >> kClassShift);
    entry->mag = (w4 & kMagMask) / kMagSteps;
}

// The largest magnitude code whose magnitude, code / 900 as records decode
// it, is at most limit; -1 when none is (a NaN limit passes none). The codes
// that pass are all those up to it, as the division is monotonic.
int magCodeLimit(double limit) {
    if (!(0 / kMagSteps <= limit)) return -1;
    int lo = 0;
    int hi = kMagCodeMax;
    while (lo < hi) {
        const int mid = (lo + hi + 1) / 2;
        if (mid / kMagSteps <= limit) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}

// The three floored codes of an entry, as doubles before any conversion to an
// integer: right ascension, declination and magnitude steps from the corner.
struct Codes {
    double ra;
    double dec;
    double mag;
};

Codes entryCodes(const GSCRegion* corner, const GSCEntry* entry) {
    Codes c;
    c.ra = std::floor((entry->ra - corner->ra0) * kCodeSteps / kSpan * corner->cdec0 + 0.5);
    double d = corner->south ? -entry->dec : entry->dec;
    c.dec = std::floor((d - corner->dec0) * kCodeSteps / kSpan + 0.5);
    c.mag = std::floor(kMagSteps * entry->mag + 0.5);
    return c;
}

// Whether the record holds the entry with these codes exactly; written so
// that a NaN code fails every test.
bool codesFit(const Codes& c, const GSCEntry* entry) {
    return c.ra >= 0 && c.ra <= 65535 && c.dec >= 0 && c.dec <= 65535 && entry->id >= 0 &&
           entry->id <= 65535 && c.mag >= 0 && c.mag <= kMagMask && entry->cls >= 0 &&
           entry->cls <= 3;
}

// The four words of an entry's record from codes that fit, into out[8].
void encodeCodes(const Codes& c, const GSCEntry* entry, unsigned char* out) {
    putBE16(out, static_cast<int64_t>(c.ra));
    putBE16(out + 2, static_cast<int64_t>(c.dec));
    putBE16(out + 4, entry->id);
    putBE16(out + 6, static_cast<int64_t>(c.mag) | (static_cast<int64_t>(entry->cls) << kClassShift));
}

// Converts a header line as "%lf %d %d %lf %lf %d" does into *version and
// the handle's id, nstars, ra0, dec0 and south, in that order, except that an
// integer beyond int's range does not convert (scanf would wrap it round, so
// that a count of 4294967297 read as 1). Returns the fields converted.
int scanHeader(const char* line, double* version, GSCRegion* handle) {
    const char* p = line;
    auto real = [&p](double* out) {
        char* end = nullptr;
        *out = strtod(p, &end);
        if (end == p) return false;
        p = end;
        return true;
    };
    auto integer = [&p](int* out) {
        char* end = nullptr;
        errno = 0;
        long long v = strtoll(p, &end, 10);
        if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
        *out = static_cast<int>(v);
        p = end;
        return true;
    };
    if (!real(version)) return 0;
    if (!integer(&handle->id)) return 1;
    if (!integer(&handle->nstars)) return 2;
    if (!real(&handle->ra0)) return 3;
    if (!real(&handle->dec0)) return 4;
    if (!integer(&handle->south)) return 5;
    return 6;
}

// Reads and converts the header line at the handle's file position into the
// handle: 0, or -1 with "no header", "bad header" or "unsupported version" in
// lmsg.
int readHeader(GSCRegion* handle) {
    char line[kHeaderMax + 1];
    int n = 0;
    for (;;) {
        int c = getc(handle->fp);
        if (c == EOF || c == '\n') break;
        if (n == kHeaderMax) break;  // a 129th character: dropped, the line is too long
        line[n++] = static_cast<char>(c);
    }
    if (n == kHeaderMax) {
        line[kHeaderMax - 1] = '\0';
        gscMessage("%s: no header: %s", readPath, line);
        return -1;
    }
    line[n] = '\0';

    double version;
    if (scanHeader(line, &version, handle) != 6 || handle->nstars < 0 ||
        handle->nstars > GSC_CACHE_MAXCOUNT) {
        gscMessage("%s: bad header: %s", readPath, line);
        return -1;
    }
    if (cacheversion < version) {
        gscMessage("%s: unsupported version: %g", readPath, version);
        return -1;
    }
    return 0;
}

// Reads the open handle's counted records in one block, once: their start,
// or null after "%s: truncated" in lmsg with the file closed.
const unsigned char* loadRecords(GSCRegion* handle) {
    if (handle->fp == nullptr || handle->nstars < 0) return nullptr;
    if (readFp != handle->fp) {
        const size_t want = static_cast<size_t>(handle->nstars) * GSC_CACHE_RECLEN;
        if (fread(readBuf, 1, want, handle->fp) != want) {
            gscMessage("%s: truncated", readPath);
            cacheCloseRegion(handle);
            return nullptr;
        }
        readFp = handle->fp;
    }
    return readBuf;
}

// Removes the unfinished temporary file when the process exits.
void removeUnfinished() {
    if (unfinished[0] != '\0') unlink(unfinished);
}

// Opens a new temporary file beside the final name of writer, exclusively,
// with bits 0666 less the umask. Returns the descriptor (writer->temp holds
// its path), or -1 with errno set.
int openTemp(const GSCRegion& r, char* temp) {
    for (int i = 0; i < kTempTries; i++) {
        int n = snprintf(temp, GSC_PATHLEN, "%s/%s/.%04d.ech.%ld.%u.tmp", chpath, r.dir, r.id,
                         static_cast<long>(getpid()), tempCounter++);
        if (n < 0 || n >= GSC_PATHLEN) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The header line of a file counting r.nstars records into line (128 bytes):
// its length.
size_t formatHeader(const GSCRegion& r, char* line) {
    int n = snprintf(line, 128, "%4.1f %4d %5d %9.7f %9.7f %1d\n", cacheversion, r.id, r.nstars, r.ra0,
                     r.dec0, r.south);
    return n < 0 ? 0 : static_cast<size_t>(n < 127 ? n : 127);
}

// Remembers the first error of the file being written (errno, else EIO).
void noteError(CacheWriter* writer) {
    if (writer->error == 0) writer->error = errno != 0 ? errno : EIO;
}

// Writes the two pieces to fd whole, through short writes: true, or false
// with errno set.
bool writeAll(int fd, const void* a, size_t alen, const void* b, size_t blen) {
    struct iovec iov[2] = {{const_cast<void*>(a), alen}, {const_cast<void*>(b), blen}};
    int first = 0;
    while (first < 2) {
        if (iov[first].iov_len == 0) {
            ++first;
            continue;
        }
        ssize_t n = writev(fd, iov + first, 2 - first);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        size_t done = static_cast<size_t>(n);
        for (int i = first; i < 2 && done > 0; ++i) {
            size_t part = done < iov[i].iov_len ? done : iov[i].iov_len;
            iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + part;
            iov[i].iov_len -= part;
            done -= part;
        }
    }
    return true;
}

// Closes the writer's descriptor and frees its records; it is closed after.
void closeWriter(CacheWriter* writer) {
    if (writer->fd >= 0 && close(writer->fd) != 0) noteError(writer);
    writer->fd = -1;
    free(writer->recs);
    writer->recs = nullptr;
    writer->len = writer->cap = 0;
    unfinished[0] = '\0';
}

}  // namespace

void cacheBuildFilename(char* buf, const GSCRegion* region) {
    snprintf(buf, GSC_PATHLEN, "%s/%s/%04d.ech", chpath, region->dir, region->id);
}

void cacheBuildDir(char* buf, const GSCRegion* region) {
    snprintf(buf, GSC_PATHLEN, "%s/%s", chpath, region->dir);
}

int mymkdir(const char* path) { return mkdir(path, 0755); }

int myaccess(const char* path) {
    FILE* fp = fopen(path, "r");
    if (fp == nullptr) return -1;
    fclose(fp);
    return 0;
}

// An empty base would put band directories at the top of the filesystem; a
// base too long for the path buffers would be cut.
int cacheCheckBase(const char* base, char* msg) {
    if (*base == '\0' || strlen(base) + kBaseRoom > GSC_PATHLEN) {
        errno = *base == '\0' ? ENOENT : ENAMETOOLONG;
        snprintf(msg, GSC_MSGLEN, "%s: %s", base, support::syserrstr());
        return -1;
    }
    GSCRegion top{};
    char path[GSC_PATHLEN];
    cacheBuildDir(path, &top);
    if (myaccess(path) != 0) {
        snprintf(msg, GSC_MSGLEN, "%s: %s", base, support::syserrstr());
        return -1;
    }
    return 0;
}

int cacheOpenRegion(const GSCRegion* region, GSCRegion* handle) {
    cacheBuildFilename(readPath, region);
    readFp = nullptr;
    // fopenh trims the buffer it is given; the path in messages stays whole.
    char openPath[GSC_PATHLEN];
    memcpy(openPath, readPath, sizeof openPath);
    handle->fp = support::fopenh(openPath, "rb");
    if (handle->fp == nullptr) return -1;

    bool ok = readHeader(handle) == 0;
    if (ok) {
        ok = handle->south == region->south && handle->id == region->id &&
             std::fabs(handle->ra0 - region->ra0) <= kHeaderTolerance &&
             std::fabs(handle->dec0 - region->dec0) <= kHeaderTolerance;
        if (!ok) {
            gscMessage("%s: header mismatch", readPath);
            support::pm_clear();
            fprintf(stderr, "%s: header mismatch\n", readPath);
            fprintf(stderr, "  %d %d %g %g %d\n", handle->id, handle->nstars, handle->ra0,
                    handle->dec0, handle->south);
            fprintf(stderr, "  %d ?? %g %g %d\n", region->id, region->ra0, region->dec0,
                    region->south);
        }
    }
    if (ok) {
        // The file must hold every counted record.
        size_t want = static_cast<size_t>(handle->nstars) * GSC_CACHE_RECLEN;
        long at = ftell(handle->fp);
        struct stat st;
        ok = at >= 0 && fstat(fileno(handle->fp), &st) == 0 &&
             st.st_size >= static_cast<off_t>(at + want);
        if (!ok) gscMessage("%s: truncated", readPath);
    }
    if (!ok) {
        cacheCloseRegion(handle);
        return -2;
    }
    handle->cdec0 = std::cos(handle->dec0);
    return 0;
}

// The corners that the lowest and highest position codes decode to; decoding
// rises with the codes while the header's cosine is positive.
int cacheRecordBox(const GSCRegion* handle, double* raLo, double* raHi, double* decLo,
                   double* decHi) {
    if (!(handle->cdec0 > 0)) return -1;
    static const unsigned char kLowest[GSC_CACHE_RECLEN] = {0, 0, 0, 0, 0, 0, 0, 0};
    static const unsigned char kHighest[GSC_CACHE_RECLEN] = {255, 255, 255, 255, 0, 0, 0, 0};
    GSCEntry lo;
    GSCEntry hi;
    decodeRecord(handle, kLowest, &lo);
    decodeRecord(handle, kHighest, &hi);
    *raLo = lo.ra;
    *raHi = hi.ra;
    *decLo = handle->south ? hi.dec : lo.dec;
    *decHi = handle->south ? lo.dec : hi.dec;
    return 0;
}

int cacheAllWithin(double mag) { return magCodeLimit(mag) == kMagCodeMax ? 1 : 0; }

int cacheCountWithin(GSCRegion* handle, double mag, int* count) {
    *count = 0;
    const int limit = magCodeLimit(mag);
    if (limit < 0 || handle->nstars <= 0) return 0;
    const unsigned char* rec = loadRecords(handle);
    if (rec == nullptr) return -1;
    int n = 0;
    for (int i = 0; i < handle->nstars; ++i, rec += GSC_CACHE_RECLEN) n += magCode(rec) <= limit;
    *count = n;
    return 0;
}

int cacheEachWithin(GSCRegion* handle, double mag, int (*take)(const GSCEntry* entry, void* ctx),
                    void* ctx) {
    const int limit = magCodeLimit(mag);
    if (limit < 0 || handle->nstars <= 0) return 0;
    const unsigned char* rec = loadRecords(handle);
    if (rec == nullptr) return -1;
    for (int i = 0; i < handle->nstars; ++i, rec += GSC_CACHE_RECLEN) {
        if (magCode(rec) > limit) continue;
        GSCEntry entry;
        decodeRecord(handle, rec, &entry);
        if (take(&entry, ctx) != 0) return 1;
    }
    return 0;
}

void cacheCloseRegion(GSCRegion* handle) {
    if (handle->fp == nullptr) return;
    fclose(handle->fp);
    handle->fp = nullptr;
    readFp = nullptr;
}

int cacheCreateRegion(const GSCRegion* region, CacheWriter* writer) {
    writer->region = *region;
    writer->region.fp = nullptr;
    writer->region.cdec0 = std::cos(region->dec0);
    writer->fd = -1;
    writer->temp[0] = '\0';
    writer->error = 0;
    writer->recs = nullptr;
    writer->len = writer->cap = 0;
    writer->prepared = 0;
    cacheBuildFilename(writer->final, region);
    if (region->nstars < 0 || region->nstars > GSC_CACHE_MAXCOUNT) {
        // The count would not fit the header.
        gscMessage("%s: %d rows do not fit the cache; region not cached", writer->final,
                   region->nstars);
        return -1;
    }
    if (!exitHookSet) exitHookSet = atexit(removeUnfinished) == 0;

    int fd = openTemp(writer->region, writer->temp);
    if (fd < 0 && errno == ENOENT) {
        char dir[GSC_PATHLEN];
        cacheBuildDir(dir, region);
        // Another process may make the directory first: that is success too.
        if (mymkdir(dir) != 0 && errno != EEXIST) {
            gscMessage("mkdir(%s): %s", dir, support::syserrstr());
            return -1;
        }
        fd = openTemp(writer->region, writer->temp);
    }
    if (fd < 0) {
        gscMessage("create(%s): %s", writer->final, support::syserrstr());
        writer->temp[0] = '\0';
        return -1;
    }
    writer->fd = fd;
    memcpy(unfinished, writer->temp, sizeof unfinished);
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

// Room for len more bytes of records: true, or false when the file already
// failed or no memory could be had (then it fails when finished).
bool recordRoom(CacheWriter* writer, size_t len) {
    if (writer->len + len <= writer->cap) return true;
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

}  // namespace

int cacheAddEntry(CacheWriter* writer, const GSCEntry* entry) {
    if (writer->prepared) return 1;
    const Codes c = entryCodes(&writer->region, entry);
    if (!codesFit(c, entry)) return 0;
    if (!recordRoom(writer, GSC_CACHE_RECLEN)) return 1;
    encodeCodes(c, entry, writer->recs + writer->len);
    writer->len += GSC_CACHE_RECLEN;
    return 1;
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
        const size_t len = formatHeader(writer->region, line);
        if (writer->error == 0 && !writeAll(writer->fd, line, len, writer->recs, writer->len)) {
            noteError(writer);
        }
    }
    writer->prepared = 0;
    closeWriter(writer);
    if (writer->error == 0 && rename(writer->temp, writer->final) != 0) noteError(writer);
    const int failed = writer->error;
    if (failed != 0) {
        unlink(writer->temp);
        snprintf(err, errlen, "%s: %s", writer->final, strerror(failed));
    }
    writer->temp[0] = '\0';
    return failed != 0 ? -1 : 0;
}

void cacheAbandonRegion(CacheWriter* writer) {
    if (writer->fd < 0 && !writer->prepared) return;
    writer->prepared = 0;
    closeWriter(writer);
    unlink(writer->temp);
    writer->temp[0] = '\0';
}

int cacheEncodeEntry(const GSCRegion* region, const GSCEntry* entry, unsigned char* out) {
    const Codes c = entryCodes(region, entry);
    if (!codesFit(c, entry)) return 0;
    encodeCodes(c, entry, out);
    return 1;
}

// errno stays as the first failure left it.
int cachePrepareRegion(const GSCRegion* region, const unsigned char* recs, size_t len, char* temp) {
    if (region->nstars < 0 || region->nstars > GSC_CACHE_MAXCOUNT) {
        errno = EINVAL;
        return -1;
    }
    const int fd = openTemp(*region, temp);
    if (fd < 0) return -1;
    char line[128];
    const size_t hlen = formatHeader(*region, line);
    bool ok = writeAll(fd, line, hlen, recs, len);
    const int why = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(temp);
        errno = why;
        return -1;
    }
    return 0;
}

void cacheAdoptRegion(const GSCRegion* region, const char* temp, CacheWriter* writer) {
    writer->region = *region;
    writer->region.fp = nullptr;
    writer->region.cdec0 = std::cos(region->dec0);
    writer->fd = -1;
    writer->error = 0;
    writer->recs = nullptr;
    writer->len = writer->cap = 0;
    writer->prepared = 1;
    cacheBuildFilename(writer->final, region);
    snprintf(writer->temp, sizeof writer->temp, "%s", temp);
    if (!exitHookSet) exitHookSet = atexit(removeUnfinished) == 0;
    memcpy(unfinished, writer->temp, sizeof unfinished);
}

}  // namespace gsc
