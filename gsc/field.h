// field.h - private to the catalog module: the geometry of a field request.
// Builds the request and answers whether an entry, or a whole box of
// positions, lies inside the field and within its magnitude limit. Calls
// only the state layer.
#ifndef GSC_FIELD_H
#define GSC_FIELD_H

#include "state.h"

namespace gsc {

// Builds the request for the field of diameter fov centred on (ra, dec), all
// radians, down to magnitude mag, as GSCFetch does: cosine and sine of the
// centre's declination, the radius fov / 2 and its cosine. Nothing is checked.
void gscBuildRequest(double ra, double dec, double fov, double mag, Request* request);

// Whether the entry lies inside the field circle or on it; false strictly
// outside it and for an entry with no position (RA or Dec NaN).
bool insideField(const Request* request, const Entry* entry);
// Whether the entry's magnitude is at most the limit; false when fainter or
// when either magnitude is not a number.
bool brightEnough(const Request* request, const Entry* entry);

// Distance thresholds that settle most field tests without trigonometry. The
// distance from the centre is at least |dec difference| and at most that plus
// the RA difference (reduced to [0, pi]) times cos(centre dec); an entry whose
// upper bound is below rin is inside, one whose lower bound is above rout is
// outside, where rin and rout lie a margin of cosine inside and outside the
// radius that covers the rounding of insideField's formula.
// For a field that reaches no pole, the RA differences that settle an entry
// by the declination band it lies in: within band k (of the bands of equal
// height from bandLo up) a difference below inner[k] is inside, one above
// outer[k] outside; the bands span the declinations the field reaches.
constexpr int GSC_FIELD_BANDS = 32;
struct FieldBounds {
    double ra, dec;            // field centre, radians
    double cdec;               // cos(dec), the factor of the RA difference
    double rin;                // upper bounds below this are inside (-1: never)
    double rout;               // lower bounds above this are outside (+inf: never)
    int usable;                // 0 when the centre is no plain position: always the formula
    int bands;                 // bands in use, 0 when none
    double bandLo, bandScale;  // lowest band's foot, radians; bands per radian
    double inner[GSC_FIELD_BANDS], outer[GSC_FIELD_BANDS];  // RA differences, radians
};
// The bounds of a request; usable only for a centre at a plain position
// whose cosine and sine are those of its declination, as gscBuildRequest
// makes them.
void gscFieldBounds(const Request* request, FieldBounds* bounds);
// Whether dec (radians) is a plain latitude, which the bounds can settle.
bool gscPlainDec(double dec);
// Where the bounds settle insideField's answer without trigonometry: 1
// outside, 0 inside; else -1.
int gscFieldSettled(const FieldBounds* bounds, const Entry* entry);
// Whether the entry is outside the field (not insideField), through the bounds
// where they settle it.
bool gscOutsideField(const Request* request, const FieldBounds* bounds, const Entry* entry);
// 1 when every position with RA in [raLo, raHi] and Dec in [decLo, decHi]
// (radians, decLo <= decHi) is inside the field by insideField, -1 when every one
// is outside, 0 when the bounds prove neither.
int gscBoxInField(const FieldBounds* bounds, double raLo, double raHi, double decLo, double decHi);
// gscBoxInField in two steps, for many boxes of one RA range: the widest RA
// difference (radians) of [raLo, raHi] from the centre, NaN when the bounds
// settle no box of that range; then gscBoxInField's answer for the box of
// that range and [decLo, decHi].
double gscBoxWidestGap(const FieldBounds* bounds, double raLo, double raHi);
int gscBoxInFieldAt(const FieldBounds* bounds, double widest, double decLo, double decHi);

}  // namespace gsc

#endif
