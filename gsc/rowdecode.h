// rowdecode.h - private to the catalog module: the fast decoder of disc table
// rows in the plain fixed-width form the catalog prints. Calls nothing of the
// module; the disc reader parses any row it does not take.
#ifndef GSC_ROWDECODE_H
#define GSC_ROWDECODE_H

#include "state.h"

namespace gsc {

// Whether the entry's position lies on the sky: RA 0 to 360 degrees, |Dec|
// at most 90, in radians as a row's degrees convert (a NaN does not).
inline bool gscOnTheSky(const Entry* entry) {
    constexpr double kMostRa = 360 * GSC_PI / 180;
    constexpr double kMostDec = 90 * GSC_PI / 180;
    return entry->ra >= 0 && entry->ra <= kMostRa && entry->dec >= -kMostDec && entry->dec <= kMostDec;
}

// Decodes the 45-byte row at row into entry when its star number (I5), RA
// and Dec (F9.5, degrees) and magnitude (F5.2) are each blanks, an optional
// sign and digits, the point in place: 1, with the very id, class and
// doubles gscDecodeRow gives (radians as degrees times pi, then over 180),
// but that a position off the sky is left as read (gscOnTheSky tells; the
// parse makes it none). Any other row: 0, entry unspecified.
int gscDecodeRowPlain(const char* row, Entry* entry);

// Decodes the n rows at rows (45 bytes each) into out[0..n) as
// gscDecodeRowPlain does, up to the first it does not take or takes off the
// sky: the number of rows decoded (0 on the portable path).
int gscDecodeRowsPlain(const char* rows, int n, Entry* out);

// The decoding paths: the portable one, which takes no row (every row goes
// to the disc reader's parse), and the one with SSSE3 and SSE4.1.
enum RowDecodePath { kRowPortable = 0, kRowVector = 1 };
// Selects the path gscDecodeRowPlain takes, for the tests; the vector one is
// taken only where the processor has it (checked once), and by default.
// Returns the path in use from now on. Not to be called while rows are being
// decoded.
int gscRowDecodeSelect(int path);

}  // namespace gsc

#endif
