// cacherecord.cpp - the cache file format: the 8-byte records (four
// big-endian 16-bit words) and the header line, encoded and decoded. Pure:
// no file, no state.
#include "cacherecord.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace gsc {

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

// Converts a header line as "%lf %d %d %lf %lf %d" does into *version and
// the handle's id, nstars, ra0, dec0 and south, in that order, except that an
// integer beyond int's range does not convert (scanf would wrap it round, so
// that a count of 4294967297 read as 1). Returns the fields converted.
int scanHeader(const char* line, double* version, Region* handle) {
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

// The header line of a file counting r.nstars records into line (128 bytes):
// its length.
size_t formatHeader(double version, const Region& r, char* line) {
    int n = snprintf(line, 128, "%4.1f %4d %5d %9.7f %9.7f %1d\n", version, r.id, r.nstars, r.ra0, r.dec0,
                     r.south);
    return n < 0 ? 0 : static_cast<size_t>(n < 127 ? n : 127);
}

// The corners that the lowest and highest position codes decode to; decoding
// rises with the codes while the header's cosine is positive.
int cacheRecordBox(const Region* handle, double* raLo, double* raHi, double* decLo, double* decHi) {
    if (!(handle->cdec0 > 0)) return -1;
    static const unsigned char kLowest[GSC_CACHE_RECLEN] = {0, 0, 0, 0, 0, 0, 0, 0};
    static const unsigned char kHighest[GSC_CACHE_RECLEN] = {255, 255, 255, 255, 0, 0, 0, 0};
    Entry lo;
    Entry hi;
    decodeRecord(handle, kLowest, &lo);
    decodeRecord(handle, kHighest, &hi);
    *raLo = lo.ra;
    *raHi = hi.ra;
    *decLo = handle->south ? hi.dec : lo.dec;
    *decHi = handle->south ? lo.dec : hi.dec;
    return 0;
}

bool cacheEncodeEntry(const Region* region, const Entry* entry, unsigned char* out) {
    const Codes c = entryCodes(region, entry);
    if (!codesFit(c, entry)) return false;
    encodeCodes(c, entry, out);
    return true;
}

}  // namespace gsc
