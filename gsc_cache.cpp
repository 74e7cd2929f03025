// gsc_cache.cpp - the cache region files: one binary file per region below the
// cache base directory, a 38-byte text header line followed by 8-byte records
// of big-endian 16-bit words. New files are written to a temporary name in the
// band directory and renamed into place only when complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gsc_internal.h"
#include "support.h"

namespace {

constexpr double kCodeSteps = 65535.0;     // position steps in one span
constexpr double kMagSteps = 900.0;        // magnitude steps in one magnitude
constexpr int kMagMask = 16383;            // low 14 bits of the last word: magnitude
constexpr int kClassShift = 14;            // the class sits above the magnitude
constexpr double kHeaderTolerance = 1e-6;  // radians allowed between header and region corner
constexpr int kHeaderMax = 128;            // characters a header line may store
constexpr int kTempTries = 100;            // unique temporary names tried before giving up
constexpr size_t kWriteBuffer = 1 << 16;   // stream buffer of a file being written

// The file being read: its path for messages, and its counted records, read
// in one block when first needed; readFp is the stream they came from.
char readPath[GSC_PATHLEN];
unsigned char readBuf[GSC_CACHE_MAXCOUNT * GSC_CACHE_RECLEN];
const unsigned char* readCur = readBuf;
const unsigned char* readEnd = readBuf;
FILE* readFp = nullptr;

// The file being written: its stream, temporary and final paths, the first
// write error met (0 while none) and the stream's buffer. Its records are
// encoded into writeRecs and written in one piece at writeAt, the file offset
// behind the records written so far.
FILE* writeFp = nullptr;
char writeTemp[GSC_PATHLEN];
char writeFinal[GSC_PATHLEN];
int writeErrno = 0;
char writeBuf[kWriteBuffer];
unsigned char writeRecs[GSC_CACHE_MAXCOUNT * GSC_CACHE_RECLEN];
size_t writeLen = 0;
long writeAt = 0;
unsigned tempCounter = 0;
bool exitHookSet = false;

// Stores the low 16 bits of v at p, most significant byte first.
inline void putBE16(unsigned char* p, int64_t v) {
    p[0] = static_cast<unsigned char>((v >> 8) & 255);
    p[1] = static_cast<unsigned char>(v & 255);
}

// The unsigned 16-bit word at p, most significant byte first.
inline unsigned getBE16(const unsigned char* p) { return 256u * p[0] + p[1]; }

// The three floored codes of an entry, as doubles before any conversion to an
// integer: right ascension, declination and magnitude steps from the corner.
struct Codes {
    double ra;
    double dec;
    double mag;
};

Codes entryCodes(const GSCRegion* handle, const GSCEntry* entry) {
    Codes c;
    c.ra = std::floor((entry->ra - handle->ra0) * kCodeSteps / GSC_CACHE_SPAN * handle->cdec0 + 0.5);
    double d = handle->south ? -entry->dec : entry->dec;
    c.dec = std::floor((d - handle->dec0) * kCodeSteps / GSC_CACHE_SPAN + 0.5);
    c.mag = std::floor(kMagSteps * entry->mag + 0.5);
    return c;
}

// A floored code as a 64-bit integer whose low 16 bits are the stored word.
// Codes beyond the 64-bit range keep their exact remainder modulo 65536; a code
// that is not finite stores 0.
int64_t codeWord(double n) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (n >= -kLimit && n < kLimit) return static_cast<int64_t>(n);
    if (!std::isfinite(n)) return 0;
    return static_cast<int64_t>(std::fmod(n, 65536.0));
}

// Remembers the first failed write of the file being written.
void noteWrite(size_t wrote, size_t wanted) {
    if (wrote != wanted && writeErrno == 0) writeErrno = errno != 0 ? errno : EIO;
}

// Forgets the file being written; the stream must be closed already.
void forgetWrite() {
    writeFp = nullptr;
    writeTemp[0] = '\0';
    writeErrno = 0;
    writeLen = 0;
}

// Writes the encoded records of the file being written at their place in it,
// leaving the stream's position where it was.
void flushRecords(FILE* fp) {
    if (writeLen == 0) return;
    const long at = ftell(fp);
    const bool move = at != writeAt;
    if (move && fseek(fp, writeAt, SEEK_SET) != 0) noteWrite(0, 1);
    noteWrite(fwrite(writeRecs, 1, writeLen, fp), writeLen);
    writeAt += static_cast<long>(writeLen);
    writeLen = 0;
    if (move && (at < 0 || fseek(fp, at, SEEK_SET) != 0)) noteWrite(0, 1);
}

// The four words of an entry's record from its codes, into out[8].
void encodeCodes(const Codes& c, const GSCEntry* entry, unsigned char* out) {
    putBE16(out, codeWord(c.ra));
    putBE16(out + 2, codeWord(c.dec));
    putBE16(out + 4, entry->id);
    putBE16(out + 6, codeWord(c.mag) | (static_cast<int64_t>(entry->cls) << kClassShift));
}

// Whether the record holds the entry with these codes exactly; written so
// that a NaN code fails every test.
bool codesFit(const Codes& c, const GSCEntry* entry) {
    return c.ra >= 0 && c.ra <= 65535 && c.dec >= 0 && c.dec <= 65535 && entry->id >= 0 &&
           entry->id <= 65535 && c.mag >= 0 && c.mag <= kMagMask && entry->cls >= 0 &&
           entry->cls <= 3;
}

// Room for one more record in writeRecs, writing out the full buffer first.
unsigned char* nextRecord(FILE* fp) {
    if (writeLen + GSC_CACHE_RECLEN > sizeof writeRecs) flushRecords(fp);
    unsigned char* out = writeRecs + writeLen;
    writeLen += GSC_CACHE_RECLEN;
    return out;
}

// Removes a temporary file still being written when the process exits.
void removeUnfinished() {
    if (writeFp != nullptr && writeTemp[0] != '\0') remove(writeTemp);
}

// Opens a new temporary file beside the final name, exclusively, with the
// plain-create mode. Returns the stream (writeTemp holds its path), or null
// with errno set.
FILE* openTemp(const GSCRegion* region) {
    for (int i = 0; i < kTempTries; i++) {
        int n = snprintf(writeTemp, sizeof writeTemp, "%s/%s/.%04d.ech.%ld.%u.tmp", chpath,
                         region->dir, region->id, static_cast<long>(getpid()), tempCounter++);
        if (n < 0 || n >= static_cast<int>(sizeof writeTemp)) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        FILE* fp = fopen(writeTemp, "wbx");
        if (fp != nullptr || errno != EEXIST) return fp;
    }
    return nullptr;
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

int cacheOpenHeader(const GSCRegion* region, GSCRegion* handle) {
    cacheBuildFilename(readPath, region);
    readFp = nullptr;
    readCur = readEnd = readBuf;
    // fopenh trims the buffer it is given; the path in messages stays whole.
    char openPath[GSC_PATHLEN];
    memcpy(openPath, readPath, sizeof openPath);
    handle->fp = fopenh(openPath, "rb");
    if (handle->fp == nullptr) {
        if (nocdrom) gscMessage("%s: %s", readPath, syserrstr());
        return -1;
    }

    bool ok = cacheReadHeader(handle) == 0;
    if (ok) {
        ok = handle->south == region->south && handle->id == region->id &&
             std::fabs(handle->ra0 - region->ra0) <= kHeaderTolerance &&
             std::fabs(handle->dec0 - region->dec0) <= kHeaderTolerance;
        if (!ok) {
            gscMessage("%s: header mismatch", readPath);
            pm_clear();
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
        fclose(handle->fp);
        handle->fp = nullptr;
        return -1;
    }
    handle->cdec0 = std::cos(handle->dec0);
    return 0;
}

int cacheLoadRecords(GSCRegion* handle, const unsigned char** records) {
    if (handle->fp == nullptr || handle->nstars < 0) return -1;
    const size_t want = static_cast<size_t>(handle->nstars) * GSC_CACHE_RECLEN;
    if (readFp != handle->fp) {
        // In one block, as the header's count says.
        if (fread(readBuf, 1, want, handle->fp) != want) {
            gscMessage("%s: truncated", readPath);
            fclose(handle->fp);
            handle->fp = nullptr;
            return -1;
        }
        readFp = handle->fp;
        readCur = readBuf;
        readEnd = readBuf + want;
    }
    *records = readCur;
    return 0;
}

int cacheOpenRegion(const GSCRegion* region, GSCRegion* handle) {
    const unsigned char* records;
    if (cacheOpenHeader(region, handle) != 0) return -1;
    return cacheLoadRecords(handle, &records);
}

int cacheReadHeader(GSCRegion* handle) {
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

int cacheGetNextEntry(GSCRegion* handle, GSCEntry* entry) {
    const unsigned char* records;
    if (handle->nstars <= 0 || cacheLoadRecords(handle, &records) != 0 || readCur >= readEnd) return -1;
    cacheReadEntry(handle, entry);
    handle->nstars--;
    return 0;
}

void cacheReadEntry(GSCRegion* handle, GSCEntry* entry) {
    // Past the block read at open every word reads as 0.
    static const unsigned char kZero[GSC_CACHE_RECLEN] = {};
    const unsigned char* r = readCur < readEnd ? readCur : kZero;
    if (readCur < readEnd) readCur += GSC_CACHE_RECLEN;
    cacheDecodeRecord(handle, r, entry);
}

void cacheDecodeRecord(const GSCRegion* handle, const unsigned char* r, GSCEntry* entry) {
    unsigned w1 = getBE16(r), w2 = getBE16(r + 2), w3 = getBE16(r + 4), w4 = getBE16(r + 6);
    entry->ra = w1 / kCodeSteps * GSC_CACHE_SPAN / handle->cdec0 + handle->ra0;
    entry->dec = w2 / kCodeSteps * GSC_CACHE_SPAN + handle->dec0;
    if (handle->south) entry->dec = -entry->dec;
    entry->id = static_cast<int>(w3);
    entry->cls = static_cast<int>(w4 >> kClassShift);
    entry->mag = (w4 & kMagMask) / kMagSteps;
}

void cacheCloseRegion(GSCRegion* handle) {
    if (handle->fp == nullptr) return;
    if (handle->fp == writeFp) {
        // A write handle closed this way is finished as a whole file.
        char err[GSC_MSGLEN];
        if (cacheFinishRegion(handle, err, sizeof err) != 0) gscMessage("%s", err);
        return;
    }
    fclose(handle->fp);
    handle->fp = nullptr;
    readFp = nullptr;
    readCur = readEnd = readBuf;
}

int cacheCreateRegion(const GSCRegion* region, GSCRegion* handle) {
    *handle = *region;
    handle->fp = nullptr;
    cacheBuildFilename(writeFinal, region);
    if (!exitHookSet) exitHookSet = atexit(removeUnfinished) == 0;

    FILE* fp = openTemp(region);
    if (fp == nullptr && errno == ENOENT) {
        char dir[GSC_PATHLEN];
        cacheBuildDir(dir, region);
        // Another process may make the directory first: that is success too.
        if (mymkdir(dir) != 0 && errno != EEXIST) {
            gscMessage("mkdir(%s): %s", dir, syserrstr());
            return -1;
        }
        fp = openTemp(region);
    }
    if (fp == nullptr) {
        gscMessage("create(%s): %s", writeFinal, syserrstr());
        writeTemp[0] = '\0';
        return -1;
    }
    setvbuf(fp, writeBuf, _IOFBF, sizeof writeBuf);
    writeFp = fp;
    writeErrno = 0;
    writeLen = 0;
    handle->fp = fp;
    handle->cdec0 = std::cos(handle->dec0);
    cacheWriteHeader(handle);
    writeAt = ftell(fp);
    return 0;
}

void cacheAddEntry(GSCRegion* handle, const GSCEntry* entry) { cacheWriteEntry(handle, entry); }

void cacheWriteHeader(GSCRegion* handle) {
    if (handle->fp == writeFp) flushRecords(handle->fp);
    char line[128];
    int n = snprintf(line, sizeof line, "%4.1f %4d %5d %9.7f %9.7f %1d\n", cacheversion,
                     handle->id, handle->nstars, handle->ra0, handle->dec0, handle->south);
    size_t len = n < 0 ? 0 : static_cast<size_t>(n < 127 ? n : 127);
    noteWrite(fwrite(line, 1, len, handle->fp), len);
}

void cacheWriteEntry(GSCRegion* handle, const GSCEntry* entry) {
    if (handle->fp != nullptr && handle->fp == writeFp) {
        cacheEncodeEntry(handle, entry, nextRecord(handle->fp));
        return;
    }
    unsigned char rec[GSC_CACHE_RECLEN];
    cacheEncodeEntry(handle, entry, rec);
    noteWrite(fwrite(rec, 1, sizeof rec, handle->fp), sizeof rec);
}

int cacheAddFittingEntry(GSCRegion* handle, const GSCEntry* entry) {
    const Codes c = entryCodes(handle, entry);
    if (!codesFit(c, entry)) return 0;
    if (handle->fp != nullptr && handle->fp == writeFp) {
        encodeCodes(c, entry, nextRecord(handle->fp));
    } else {
        unsigned char rec[GSC_CACHE_RECLEN];
        encodeCodes(c, entry, rec);
        noteWrite(fwrite(rec, 1, sizeof rec, handle->fp), sizeof rec);
    }
    return 1;
}

void cacheEncodeEntry(const GSCRegion* handle, const GSCEntry* entry, unsigned char* out) {
    encodeCodes(entryCodes(handle, entry), entry, out);
}

int cacheEntryFits(const GSCRegion* handle, const GSCEntry* entry) {
    return codesFit(entryCodes(handle, entry), entry) ? 1 : 0;
}

int cacheFinishRegion(GSCRegion* handle, char* err, size_t errlen) {
    FILE* fp = handle->fp;
    if (fp == nullptr || fp != writeFp) {
        snprintf(err, errlen, "%s: %s", writeFinal, strerror(EBADF));
        return -1;
    }
    errno = 0;
    flushRecords(fp);
    if (fseek(fp, 0, SEEK_SET) != 0) noteWrite(0, 1);
    cacheWriteHeader(handle);
    if (fflush(fp) != 0 || ferror(fp)) noteWrite(0, 1);
    if (fclose(fp) != 0) noteWrite(0, 1);
    handle->fp = nullptr;
    if (writeErrno == 0 && rename(writeTemp, writeFinal) != 0) noteWrite(0, 1);
    int failed = writeErrno;
    if (failed != 0) {
        remove(writeTemp);
        snprintf(err, errlen, "%s: %s", writeFinal, strerror(failed));
    }
    forgetWrite();
    return failed != 0 ? -1 : 0;
}

void cacheAbandonRegion(GSCRegion* handle) {
    if (handle->fp == nullptr || handle->fp != writeFp) return;
    fclose(handle->fp);
    handle->fp = nullptr;
    remove(writeTemp);
    forgetWrite();
}
