// cacherecord.h - private to the catalog module: the cache file format. A
// 38-byte text header line (version, region, count, corner, hemisphere),
// then one 8-byte record per entry, four big-endian 16-bit words (RA and Dec
// steps from the corner, star number 1 to 65535, class and magnitude). Pure encoding
// and decoding; calls only the state layer.
#ifndef GSC_CACHERECORD_H
#define GSC_CACHERECORD_H

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "state.h"

namespace gsc {

constexpr int GSC_CACHE_HEADLEN = 38;      // bytes in a header line as written
constexpr int GSC_CACHE_RECLEN = 8;        // bytes in one record
constexpr int GSC_CACHE_MAXCOUNT = 99999;  // most records a header can count

// The record's encoding and decoding, inline for the loops over every row
// and record.
constexpr double kSpan = 0.06981317007977318;  // 4 degrees, radians: a record's position span
constexpr double kCodeSteps = 65535.0;         // position steps in one span
constexpr double kMagSteps = 900.0;            // magnitude steps in one magnitude
constexpr int kMagMask = 16383;                // low 14 bits of the last word: magnitude
constexpr int kMagCodeMax = kMagMask;          // largest magnitude code
constexpr int kClassShift = 14;                // the class sits above the magnitude

// Stores the low 16 bits of v at p, most significant byte first.
inline void putBE16(unsigned char* p, int64_t v) {
    p[0] = static_cast<unsigned char>((v >> 8) & 255);
    p[1] = static_cast<unsigned char>(v & 255);
}

// The unsigned 16-bit word at p, most significant byte first.
inline unsigned getBE16(const unsigned char* p) { return 256u * p[0] + p[1]; }

// The magnitude code of a record (its last word's low 14 bits).
inline int magCode(const unsigned char* rec) { return static_cast<int>(getBE16(rec + 6)) & kMagMask; }

// The declination code of a record (its second word).
inline unsigned decCode(const unsigned char* rec) { return getBE16(rec + 2); }

// The star number of a record (its third word): 1 to 65535 in every record
// a writer makes; 0 marks a damaged file.
inline unsigned starNumber(const unsigned char* rec) { return getBE16(rec + 4); }

// The declination, radians, that a record of handle's region with
// declination code code decodes to: monotonic in the code (falling in the south).
inline double codeDec(const Region* handle, unsigned code) {
    const double dec = code / kCodeSteps * kSpan + handle->dec0;
    return handle->south ? -dec : dec;
}

// Decodes the 8-byte record rec with the corner of handle.
inline void decodeRecord(const Region* handle, const unsigned char* r, Entry* entry) {
    unsigned w1 = getBE16(r), w3 = getBE16(r + 4), w4 = getBE16(r + 6);
    entry->ra = w1 / kCodeSteps * kSpan / handle->cdec0 + handle->ra0;
    entry->dec = codeDec(handle, decCode(r));
    entry->id = static_cast<int>(w3);
    entry->cls = static_cast<int>(w4 >> kClassShift);
    entry->mag = (w4 & kMagMask) / kMagSteps;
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
inline int floorCode(double y, int max) { return y >= 0 && y < max + 1.0 ? static_cast<int>(y) : -1; }

// The codes of entry from corner (ra0, dec0, south, cdec0 set).
inline Codes entryCodes(const Region* corner, const Entry* entry) {
    Codes c;
    c.ra = floorCode((entry->ra - corner->ra0) * kCodeSteps / kSpan * corner->cdec0 + 0.5, 65535);
    double d = corner->south ? -entry->dec : entry->dec;
    c.dec = floorCode((d - corner->dec0) * kCodeSteps / kSpan + 0.5, 65535);
    c.mag = floorCode(kMagSteps * entry->mag + 0.5, kMagMask);
    return c;
}

// Whether the record holds the entry with these codes exactly (star number
// 0 is none: a record holding it reads as damaged).
inline bool codesFit(const Codes& c, const Entry* entry) {
    return c.ra >= 0 && c.dec >= 0 && entry->id >= 1 && entry->id <= 65535 && c.mag >= 0 && entry->cls >= 0 &&
           entry->cls <= 3;
}

// The four words of an entry's record from codes that fit, into out[8].
inline void encodeCodes(const Codes& c, const Entry* entry, unsigned char* out) {
    putBE16(out, c.ra);
    putBE16(out + 2, c.dec);
    putBE16(out + 4, entry->id);
    putBE16(out + 6, c.mag | (entry->cls << kClassShift));
}

// The largest magnitude code whose magnitude, code / 900 as records decode
// it, is at most limit; -1 when none is (a NaN limit passes none). The codes
// that pass are all those up to it.
int magCodeLimit(double limit);

// Converts a header line as "%lf %d %d %lf %lf %d" does into *version and
// the handle's id, nstars, ra0, dec0 and south, in that order, except that an
// integer beyond int's range does not convert. Returns the fields converted.
int scanHeader(const char* line, double* version, Region* handle);
// The header line of a file of format version counting r.nstars records
// into line (128 bytes): its length.
size_t formatHeader(double version, const Region& r, char* line);

// The box of positions that an open file's records can decode to, radians
// (raLo <= raHi, decLo <= decHi): 0, or -1 when the corner gives none.
int cacheRecordBox(const Region* handle, double* raLo, double* raHi, double* decLo, double* decHi);
// Encodes the entry's record for region (a corner whose cdec0 is set) into
// out (GSC_CACHE_RECLEN bytes): true when the record holds it exactly, as
// codesFit decides, else false with out unspecified.
bool cacheEncodeEntry(const Region* region, const Entry* entry, unsigned char* out);

}  // namespace gsc

#endif
