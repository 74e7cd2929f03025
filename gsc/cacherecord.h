// cacherecord.h - private to the catalog module: the cache file format. A
// 38-byte text header line (version, region, count, corner, hemisphere),
// then one 8-byte record per entry, four big-endian 16-bit words (RA and Dec
// steps from the corner, star number, class and magnitude). Pure encoding
// and decoding; calls only the state layer.
#ifndef GSC_CACHERECORD_H
#define GSC_CACHERECORD_H

#include <cstddef>

#include "state.h"

namespace gsc {

constexpr int GSC_CACHE_HEADLEN = 38;      // bytes in a header line as written
constexpr int GSC_CACHE_RECLEN = 8;        // bytes in one record
constexpr int GSC_CACHE_MAXCOUNT = 99999;  // most records a header can count

// The magnitude code of a record (its last word's low 14 bits).
int magCode(const unsigned char* rec);
// Decodes the record rec with the corner of handle (ra0, dec0, south, cdec0).
void decodeRecord(const GSCRegion* handle, const unsigned char* rec, GSCEntry* entry);
// The largest magnitude code whose magnitude, code / 900 as records decode
// it, is at most limit; -1 when none is (a NaN limit passes none). The codes
// that pass are all those up to it.
int magCodeLimit(double limit);

// The three floored codes of an entry, as doubles before any conversion to an
// integer: right ascension, declination and magnitude steps from the corner.
struct Codes {
    double ra;
    double dec;
    double mag;
};
// The codes of entry from corner (ra0, dec0, south, cdec0 set).
Codes entryCodes(const GSCRegion* corner, const GSCEntry* entry);
// Whether the record holds the entry with these codes exactly (codes 0 to
// 65535, star number 0 to 65535, magnitude code 0 to 16383, class 0 to 3); a
// NaN code fails.
bool codesFit(const Codes& c, const GSCEntry* entry);
// The four words of an entry's record from codes that fit, into out[8].
void encodeCodes(const Codes& c, const GSCEntry* entry, unsigned char* out);

// Converts a header line as "%lf %d %d %lf %lf %d" does into *version and
// the handle's id, nstars, ra0, dec0 and south, in that order, except that an
// integer beyond int's range does not convert. Returns the fields converted.
int scanHeader(const char* line, double* version, GSCRegion* handle);
// The header line of a file counting r.nstars records into line (128 bytes):
// its length.
size_t formatHeader(const GSCRegion& r, char* line);

// The box of positions that an open file's records can decode to, radians
// (raLo <= raHi, decLo <= decHi): 0, or -1 when the corner gives none.
int cacheRecordBox(const GSCRegion* handle, double* raLo, double* raHi, double* decLo, double* decHi);
// 1 when every magnitude a record can hold is at most mag, else 0 (NaN: 0).
int cacheAllWithin(double mag);
// Encodes the entry's record for region (a corner whose cdec0 is set) into
// out (GSC_CACHE_RECLEN bytes): 1 when the record holds it exactly, as
// codesFit decides, else 0 with out unspecified.
int cacheEncodeEntry(const GSCRegion* region, const GSCEntry* entry, unsigned char* out);

}  // namespace gsc

#endif
