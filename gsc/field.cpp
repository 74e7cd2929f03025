// field.cpp - the field request and its tests: the exact formula, and the
// distance bounds that settle most answers without trigonometry.
#include "field.h"

#include <cmath>

namespace gsc {

void gscBuildRequest(double ra, double dec, double fov, double mag, GSCRequest* request) {
    request->ra = ra;
    request->dec = dec;
    request->cdec = cos(dec);
    request->sdec = sin(dec);
    request->rfov = fov / 2;
    request->crfov = cos(request->rfov);
    request->mag = mag;
}

int inFOV(const GSCRequest* request, const GSCEntry* entry) {
    if (std::isnan(entry->ra) || std::isnan(entry->dec)) return 1;  // no position: in no field
    double c =
        sin(entry->dec) * request->sdec + cos(entry->dec) * request->cdec * cos(request->ra - entry->ra);
    return c < request->crfov ? 1 : 0;
}

int magOK(const GSCRequest* request, const GSCEntry* entry) { return entry->mag <= request->mag ? 0 : -1; }

namespace {

constexpr double kHalfPi = 1.5707963267948966;  // just below pi/2: within it is a plain latitude
constexpr double kTwoPi = 6.283185307179586;
// Cosine margin around the radius: far above the ~1e-14 that rounding can
// move inFOV's cosine (and the bounds) for the positions the bounds accept.
constexpr double kCosMargin = 1e-10;
// Largest |RA| the bounds accept: beyond it the RA difference loses digits.
constexpr double kRaLimit = 4 * GSC_PI;

// A difference of right ascensions reduced to [0, pi]; above pi when it
// cannot be reduced by one turn (the caller then takes the formula).
inline double raGap(double a, double b) {
    double d = std::fabs(a - b);
    if (d > GSC_PI) d = std::fabs(d - kTwoPi);
    return d;
}

}  // namespace

void gscFieldBounds(const GSCRequest* request, GSCFieldBounds* bounds) {
    bounds->ra = request->ra;
    bounds->dec = request->dec;
    bounds->cdec = request->cdec;
    bounds->rin = -1;
    bounds->rout = INFINITY;
    bounds->usable = std::fabs(request->dec) <= kHalfPi && std::fabs(request->ra) <= kRaLimit &&
                     request->cdec == std::cos(request->dec) && request->sdec == std::sin(request->dec) &&
                     std::isfinite(request->crfov);
    if (!bounds->usable) return;
    const double crfov = request->crfov;
    if (crfov + kCosMargin <= 1) bounds->rin = std::acos(crfov + kCosMargin);
    if (crfov - kCosMargin >= -1) bounds->rout = std::acos(crfov - kCosMargin);
}

// Outside when the declination difference alone exceeds rout, inside when it
// plus the RA difference along the centre's parallel stays below rin, else
// (and for any entry off the plain sphere) the formula.
int gscOutsideField(const GSCRequest* request, const GSCFieldBounds* bounds, const GSCEntry* entry) {
    if (bounds->usable && std::fabs(entry->dec) <= kHalfPi && std::fabs(entry->ra) <= kRaLimit) {
        const double near = std::fabs(entry->dec - bounds->dec);
        if (near > bounds->rout) return 1;
        const double gap = raGap(entry->ra, bounds->ra);
        if (gap <= GSC_PI && near + gap * bounds->cdec < bounds->rin) return 0;
    }
    return inFOV(request, entry);
}

// The bounds over the box: its nearest and farthest declinations, and its
// widest RA difference from the centre (pi when the box holds the centre's
// antipode in RA, else the larger one at its two edges).
int gscBoxInField(const GSCFieldBounds* bounds, double raLo, double raHi, double decLo, double decHi) {
    if (!bounds->usable || !(decLo >= -kHalfPi && decLo <= decHi && decHi <= kHalfPi) ||
        !(std::fabs(raLo) <= kRaLimit && raLo <= raHi && std::fabs(raHi) <= kRaLimit)) {
        return 0;
    }
    const double dec = bounds->dec;
    const double toLo = std::fabs(decLo - dec);
    const double toHi = std::fabs(decHi - dec);
    const double near = dec >= decLo && dec <= decHi ? 0 : std::fmin(toLo, toHi);
    if (near > bounds->rout) return -1;

    double widest = GSC_PI;
    if (raHi - raLo < kTwoPi) {
        // Where the antipode's RA falls, counted from raLo within one turn.
        double antipode = std::fmod(bounds->ra + GSC_PI - raLo, kTwoPi);
        if (antipode < 0) antipode += kTwoPi;
        if (antipode > raHi - raLo) {
            widest = std::fmin(GSC_PI, std::fmax(raGap(raLo, bounds->ra), raGap(raHi, bounds->ra)));
        }
    }
    return std::fmax(toLo, toHi) + widest * bounds->cdec < bounds->rin ? 1 : 0;
}

}  // namespace gsc
