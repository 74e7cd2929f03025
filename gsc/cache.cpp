// cache.cpp - the cache region files: names, the header line, the 8-byte
// records, header and length validation on reading, and new files written
// whole under a temporary name and renamed into place only when complete.
#include "cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// The temporary files being written, each removed (relative to its band
// directory) when the process exits or is ended by a signal before it is
// finished. A slot is free (0), being filled (1) or armed (2); only armed
// slots are read, and atomics keep that safe in a signal handler.
constexpr int kUnfinishedSlots = GSC_CACHE_INFLIGHT;
struct Unfinished {
    std::atomic<int> state;
    int dirfd;
    char name[GSC_CACHE_TEMPLEN];
};
static_assert(std::atomic<int>::is_always_lock_free);
Unfinished unfinished[kUnfinishedSlots];
std::atomic<int> creating{0};     // threads making a temporary file and arming it
std::atomic<bool> ending{false};  // the temporary files are being removed for good
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<unsigned> tempCounter{0};
std::atomic<bool> exitHookSet{false};

// The band directory last read from, kept open while a fetch reads its
// regions (a scan visits a band's regions together); -1 when none is.
int readBand = -1;
char readBandPath[GSC_PATHLEN];

// Band directories whose stale temporary files this run removed already.
constexpr int kSweptMax = 64;
char swept[kSweptMax][sizeof GSCRegion{}.dir];
int sweptCount = 0;
constexpr time_t kStaleAge = 3600;  // seconds: no region write takes that long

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

// The three codes of an entry: right ascension, declination and magnitude
// steps from the corner, each its scaled value plus one half, floored; -1
// where that is outside 0 to the largest code (a NaN too). Within the range
// the floor is the truncation, so no floor is computed.
struct Codes {
    int ra;
    int dec;
    int mag;
};

// The code of a scaled value plus one half: floor(y) when it is 0 to max, else -1.
inline int floorCode(double y, int max) {
    return y >= 0 && y < max + 1.0 ? static_cast<int>(y) : -1;
}

Codes entryCodes(const GSCRegion* corner, const GSCEntry* entry) {
    Codes c;
    c.ra = floorCode((entry->ra - corner->ra0) * kCodeSteps / kSpan * corner->cdec0 + 0.5, 65535);
    double d = corner->south ? -entry->dec : entry->dec;
    c.dec = floorCode((d - corner->dec0) * kCodeSteps / kSpan + 0.5, 65535);
    c.mag = floorCode(kMagSteps * entry->mag + 0.5, kMagMask);
    return c;
}

// Whether the record holds the entry with these codes exactly.
bool codesFit(const Codes& c, const GSCEntry* entry) {
    return c.ra >= 0 && c.dec >= 0 && entry->id >= 0 && entry->id <= 65535 && c.mag >= 0 &&
           entry->cls >= 0 && entry->cls <= 3;
}

// The four words of an entry's record from codes that fit, into out[8].
void encodeCodes(const Codes& c, const GSCEntry* entry, unsigned char* out) {
    putBE16(out, c.ra);
    putBE16(out + 2, c.dec);
    putBE16(out + 4, entry->id);
    putBE16(out + 6, c.mag | (entry->cls << kClassShift));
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
    // The text quoted: the line's first 127 bytes, made printable.
    char quoted[4 * kHeaderMax];
    if (n == kHeaderMax) {
        gscPrintable(quoted, sizeof quoted, line, kHeaderMax - 1);
        gscMessage("%s: no header: %s", readPath, quoted);
        return -1;
    }
    line[n] = '\0';

    double version;
    if (scanHeader(line, &version, handle) != 6 || handle->nstars < 0 ||
        handle->nstars > GSC_CACHE_MAXCOUNT) {
        gscPrintable(quoted, sizeof quoted, line, static_cast<size_t>(n));
        gscMessage("%s: bad header: %s", readPath, quoted);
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

// Records the temporary file name in band directory dirfd for removal at
// exit or signal: its slot, or -1 when every slot is taken (the file is then
// left to a later run's sweep).
int armUnfinished(int dirfd, const char* name) {
    for (int i = 0; i < kUnfinishedSlots; ++i) {
        int expected = 0;
        if (!unfinished[i].state.compare_exchange_strong(expected, 1)) continue;
        unfinished[i].dirfd = dirfd;
        snprintf(unfinished[i].name, sizeof unfinished[i].name, "%s", name);
        unfinished[i].state.store(2);
        return i;
    }
    return -1;
}

void disarmUnfinished(int slot) {
    if (slot >= 0) unfinished[slot].state.store(0);
}

void removeAtExit() { cacheRemoveUnfinished(); }

// Arms removeAtExit once, from whichever thread writes a temporary file first.
void setExitHook() {
    bool expected = false;
    if (exitHookSet.compare_exchange_strong(expected, true)) atexit(removeAtExit);
}

// How band directories are opened: never through a symbolic link, and with
// only a directory's search permission needed, as for a path through it.
#ifdef O_PATH
constexpr int kBandFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kBandFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// Whether name is exactly ".NNNN.ech.<digits>.<digits>.tmp", a temporary
// file of this program's.
bool isTempName(const char* name) {
    auto digits = [&name](int atLeast, int atMost) {
        int n = 0;
        while (name[n] >= '0' && name[n] <= '9') ++n;
        if (n < atLeast || (atMost > 0 && n > atMost)) return false;
        name += n;
        return true;
    };
    auto literal = [&name](const char* text) {
        const size_t n = strlen(text);
        if (strncmp(name, text, n) != 0) return false;
        name += n;
        return true;
    };
    return literal(".") && digits(4, 4) && literal(".ech.") && digits(1, 0) && literal(".") &&
           digits(1, 0) && literal(".tmp") && *name == '\0';
}

// Removes, once per band directory and run, the temporary files in it that
// are regular files older than kStaleAge: left by processes killed outright.
// A younger one may belong to a live process, here or on another host.
void sweepStaleTemps(int band, const char* dir) {
    for (int i = 0; i < sweptCount; ++i) {
        if (strcmp(swept[i], dir) == 0) return;
    }
    if (sweptCount == kSweptMax) return;
    snprintf(swept[sweptCount++], sizeof swept[0], "%s", dir);
    const int fd = openat(band, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return;
    }
    const time_t now = time(nullptr);
    while (const struct dirent* e = readdir(d)) {
        struct stat st;
        if (isTempName(e->d_name) && fstatat(band, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && now - st.st_mtime > kStaleAge) {
            unlinkat(band, e->d_name, 0);
        }
    }
    closedir(d);
}

// Opens the region's band directory below the cache base, never through a
// symbolic link; when make is set, a missing one is made first. Returns the
// descriptor; -1 with errno set and no message; or -2 with "%s: not a
// directory" (a symbolic link) or "mkdir(%s): %s" in lmsg.
int openBand(const GSCRegion* region, bool make) {
    char dir[GSC_PATHLEN];
    cacheBuildDir(dir, region);
    int fd = open(dir, kBandFlags);
    if (fd < 0 && errno == ENOENT && make) {
        // Another process may make the directory first: that is success too.
        if (mymkdir(dir) != 0 && errno != EEXIST) {
            gscMessage("mkdir(%s): %s", dir, support::syserrstr());
            return -2;
        }
        fd = open(dir, kBandFlags);
    }
    if (fd < 0 && (errno == ENOTDIR || errno == ELOOP)) {
        const int why = errno;
        struct stat st;
        if (lstat(dir, &st) == 0 && S_ISLNK(st.st_mode)) {
            gscMessage("%s: not a directory", dir);
            return -2;
        }
        errno = why;
    }
    return fd;
}

// A new temporary name for region id's file, ".NNNN.ech.<pid>.<n>.tmp",
// into out (GSC_CACHE_TEMPLEN bytes).
void tempNameFor(int id, char* out) {
    snprintf(out, GSC_CACHE_TEMPLEN, ".%04d.ech.%ld.%u.tmp", id, static_cast<long>(getpid()),
             tempCounter.fetch_add(1));
}

// Holds off every signal on this thread (the mask before into *old) until
// releaseSignals(old), so that a temporary name is never there unarmed when a
// handler runs. Neither changes errno.
void holdSignals(sigset_t* old) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, old);
}
void releaseSignals(const sigset_t* old) { pthread_sigmask(SIG_SETMASK, old, nullptr); }

// Opens a new temporary file in band directory band, exclusively, with bits
// 0666 less the umask, and arms its removal; signals wait meanwhile, so that
// no file exists unarmed when one ends the process. Returns the descriptor
// (writer->tempName and temp hold its name and path), or -1 with errno set.
int openTemp(CacheWriter* writer, int band) {
    const GSCRegion& r = writer->region;
    for (int i = 0; i < kTempTries; i++) {
        tempNameFor(r.id, writer->tempName);
        int n = snprintf(writer->temp, sizeof writer->temp, "%s/%s/%s", chpath, r.dir, writer->tempName);
        if (n < 0 || n >= static_cast<int>(sizeof writer->temp)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        sigset_t old;
        holdSignals(&old);
        // Counted while inside, so that an ending signal on another thread
        // waits until the file is armed; none is made once one has come.
        creating.fetch_add(1);
        int fd = -1;
        if (ending.load()) {
            errno = EINTR;
        } else {
            fd = openat(band, writer->tempName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        }
        const int why = errno;
        if (fd >= 0) writer->slot = armUnfinished(band, writer->tempName);
        creating.fetch_sub(1);
        releaseSignals(&old);
        errno = why;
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

// Whether an open file can be linked by name through /proc/self/fd (checked
// once): the way a file made without a name is given one.
bool linkByProc() {
    static std::atomic<int> known{0};  // 0 not yet looked at, 1 yes, 2 no
    int k = known.load();
    if (k == 0) {
        k = access("/proc/self/fd", X_OK) == 0 ? 1 : 2;
        known.store(k);
    }
    return k == 1;
}

// Gives the unnamed file fd region id's cache file name name in band
// directory dir, replacing a file of that name as a rename would: 0, or -1
// with errno set.
int linkInto(int fd, int dir, int id, const char* name) {
    char proc[48];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != EEXIST) return -1;
    // The name is taken: link under a temporary name, armed for removal like
    // any other, and rename that over it.
    for (int i = 0; i < kTempTries; i++) {
        char temp[GSC_CACHE_TEMPLEN];
        tempNameFor(id, temp);
        sigset_t old;
        holdSignals(&old);
        int rc = linkat(AT_FDCWD, proc, dir, temp, AT_SYMLINK_FOLLOW);
        if (rc == 0) {
            const int slot = armUnfinished(dir, temp);
            rc = renameat(dir, temp, dir, name);
            const int why = errno;
            if (rc != 0) unlinkat(dir, temp, 0);
            disarmUnfinished(slot);
            errno = why;
        }
        releaseSignals(&old);
        if (rc == 0 || errno != EEXIST) return rc;
    }
    return -1;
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

// Disarms the temporary file's removal and closes the band directory; last,
// as the removal names the file relative to that descriptor.
void closeBand(CacheWriter* writer) {
    disarmUnfinished(writer->slot);
    writer->slot = -1;
    if (writer->dirfd >= 0) close(writer->dirfd);
    writer->dirfd = -1;
    writer->temp[0] = '\0';
    writer->tempName[0] = '\0';
}

}  // namespace

void cacheBuildFilename(char* buf, const GSCRegion* region) {
    snprintf(buf, GSC_PATHLEN, "%s/%s/%04d.ech", chpath, region->dir, region->id);
}

void cacheBuildDir(char* buf, const GSCRegion* region) {
    snprintf(buf, GSC_PATHLEN, "%s/%s", chpath, region->dir);
}

int mymkdir(const char* path) { return mkdir(path, 0777); }

void cacheReleaseDirs() {
    if (readBand >= 0) close(readBand);
    readBand = -1;
}

// No temporary file is made once this has begun, and those being made
// (their threads hold off signals meanwhile) are waited for: the scan then
// sees every file there is.
void cacheRemoveUnfinished() {
    ending.store(true);
    while (creating.load() > 0) {
    }
    for (Unfinished& u : unfinished) {
        if (u.state.load() == 2) unlinkat(u.dirfd, u.name, 0);
    }
}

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
    handle->fp = nullptr;
    char dir[GSC_PATHLEN];
    cacheBuildDir(dir, region);
    if (readBand < 0 || strcmp(dir, readBandPath) != 0) {
        cacheReleaseDirs();
        const int band = openBand(region, false);
        if (band < 0) return band;
        readBand = band;
        memcpy(readBandPath, dir, sizeof readBandPath);
    }
    char name[GSC_CACHE_TEMPLEN];
    snprintf(name, sizeof name, "%04d.ech", region->id);
    struct stat st;
    const int fd = support::openRegular(readBand, name, O_NOFOLLOW, &st);
    int why = errno;
    if (fd == -2) {
        gscMessage("%s: not a regular file", readPath);
        return -2;
    }
    if (fd >= 0) {
        handle->fp = fdopen(fd, "rb");
        why = errno;
        if (handle->fp == nullptr) close(fd);
    }
    if (handle->fp == nullptr) {
        errno = why;
        return -1;
    }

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
        ok = at >= 0 && st.st_size >= static_cast<off_t>(at + want);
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
    writer->linkfd = -1;
    writer->dirfd = -1;
    writer->slot = -1;
    writer->temp[0] = '\0';
    writer->tempName[0] = '\0';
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
    setExitHook();

    const int band = openBand(region, true);
    if (band == -2) return -1;
    int fd = -1;
    if (band >= 0) {
        writer->dirfd = band;
        sweepStaleTemps(band, region->dir);
        fd = openTemp(writer, band);
    }
    if (fd < 0) {
        gscMessage("create(%s): %s", writer->final, support::syserrstr());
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
    char name[GSC_CACHE_TEMPLEN];
    snprintf(name, sizeof name, "%04d.ech", writer->region.id);
    const bool unnamed = writer->linkfd >= 0;
    if (unnamed && writer->error == 0 && linkInto(writer->linkfd, writer->dirfd, writer->region.id, name) != 0) {
        noteError(writer);
    }
    closeWriter(writer);
    if (!unnamed && writer->error == 0 &&
        renameat(writer->dirfd, writer->tempName, writer->dirfd, name) != 0) {
        noteError(writer);
    }
    const int failed = writer->error;
    if (failed != 0 && !unnamed) {
        unlinkat(writer->dirfd, writer->tempName, 0);
        snprintf(err, errlen, "%s: %s", writer->final, strerror(failed));
    }
    closeBand(writer);
    return failed != 0 ? -1 : 0;
}

void cacheAbandonRegion(CacheWriter* writer) {
    if (writer->fd < 0 && !writer->prepared) return;
    writer->prepared = 0;
    const bool unnamed = writer->linkfd >= 0;
    closeWriter(writer);
    if (!unnamed) unlinkat(writer->dirfd, writer->tempName, 0);
    closeBand(writer);
}

int cacheEncodeEntry(const GSCRegion* region, const GSCEntry* entry, unsigned char* out) {
    const Codes c = entryCodes(region, entry);
    if (!codesFit(c, entry)) return 0;
    encodeCodes(c, entry, out);
    return 1;
}

// The band directory is opened as openBand does but never made, and nothing
// is written to lmsg: a worker's trouble is met again at the region's turn.
int cachePrepareRegion(const GSCRegion* region, const unsigned char* recs, size_t len,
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
    cacheBuildDir(dir, region);
    const int band = open(dir, kBandFlags);
    if (band < 0) return -1;
    char line[128];
    const size_t hlen = formatHeader(*region, line);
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
    fd = openTemp(&w, band);
    if (fd < 0) {
        const int why = errno;
        close(band);
        errno = why;
        return -1;
    }
    bool ok = writeAll(fd, line, hlen, recs, len);
    const int why = errno;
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

void cacheAdoptRegion(const GSCRegion* region, CachePrepared* prepared, CacheWriter* writer) {
    writer->region = *region;
    writer->region.fp = nullptr;
    writer->region.cdec0 = std::cos(region->dec0);
    writer->fd = -1;
    writer->dirfd = prepared->dirfd;
    writer->linkfd = prepared->fd;
    writer->slot = prepared->slot;
    memcpy(writer->tempName, prepared->tempName, sizeof writer->tempName);
    snprintf(writer->temp, sizeof writer->temp, "%s/%s/%s", chpath, region->dir, prepared->tempName);
    writer->error = 0;
    writer->recs = nullptr;
    writer->len = writer->cap = 0;
    writer->prepared = 1;
    cacheBuildFilename(writer->final, region);
    // The band's stale temporary files go, as when the fetching thread makes one.
    sweepStaleTemps(writer->dirfd, region->dir);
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
