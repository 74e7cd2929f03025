// field.cpp - the field request and its tests: the exact formula, and the
// distance bounds that settle most answers without trigonometry.
#include "field.h"

#include <cmath>
#include <cstring>

namespace gsc {

void gscBuildRequest(double ra, double dec, double fov, double mag, Request* request) {
    request->ra = ra;
    request->dec = dec;
    request->cdec = cos(dec);
    request->sdec = sin(dec);
    request->rfov = fov / 2;
    request->crfov = cos(request->rfov);
    request->mag = mag;
}

bool insideField(const Request* request, const Entry* entry) {
    if (std::isnan(entry->ra) || std::isnan(entry->dec)) return false;  // no position: in no field
    double c =
        sin(entry->dec) * request->sdec + cos(entry->dec) * request->cdec * cos(request->ra - entry->ra);
    return !(c < request->crfov);
}

bool brightEnough(const Request* request, const Entry* entry) { return entry->mag <= request->mag; }

namespace {

constexpr double kHalfPi = 1.5707963267948966;  // just below pi/2: within it is a plain latitude
constexpr double kTwoPi = 6.283185307179586;
// Cosine margin around the radius: far above the ~1e-14 that rounding can
// move insideField's cosine (and the bounds) for the positions the bounds accept.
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

// Band edges are widened by this much, far above the rounding of an entry's
// band index, and the RA differences of a band pushed out of its answer by
// a part in 1e9 and 1e-12 radians beside the margin of cosine.
constexpr double kBandSlack = 1e-9;
constexpr double kGapRelative = 1e-9;
constexpr double kGapAbsolute = 1e-12;
// Widest field whose bands are made, radians (80 degrees): its cosine
// margin stays far above rounding in the RA differences.
constexpr double kBandMaxRadius = 1.3962634015954636;

// Half the RA extent, at the declination of sine sd and cosine cd, of the
// cap of positions whose cosine of distance from (0, dec0) is at least c: 0
// when none, pi when all.
double capHalfWidth(double sd, double cd, double sdec0, double cdec0, double c) {
    const double x = (c - sd * sdec0) / (cd * cdec0);
    if (!(x < 1)) return 0;
    if (x <= -1) return GSC_PI;
    return std::acos(x);
}

// The declination bands of a field reaching no pole. Within a band, the
// field's cap shrunk by the margin holds at least the RA differences up to
// the smaller of its half-widths at the band's edges (a half-width, seen
// along the declinations, rises to one peak and falls: each meridian meets
// a cap of under 90 degrees in one arc); the cap grown by the margin holds
// at most those up to the larger one, or up to its widest, where the peak
// lies in the band.
void buildBands(const Request* request, FieldBounds* b) {
    const double cIn = request->crfov + kCosMargin;
    const double cOut = request->crfov - kCosMargin;
    const double reach = b->rout;
    if (!(request->rfov > 0 && request->rfov <= kBandMaxRadius && cIn < 1 && std::isfinite(reach) &&
          std::fabs(request->dec) + reach < kHalfPi - 1e-6)) {
        return;
    }
    const double lo = request->dec - reach;
    const double height = 2 * reach / GSC_FIELD_BANDS;
    const double sdec0 = request->sdec, cdec0 = request->cdec;
    // The widest point of the grown cap: its RA half-width and declination.
    const double widest = std::asin(std::fmin(1, std::sin(reach) / cdec0));
    const double peak = std::asin(std::fmax(-1, std::fmin(1, sdec0 / std::cos(reach))));
    double prevIn = 0, prevOut = 0;
    for (int k = 0; k <= GSC_FIELD_BANDS; ++k) {
        const double edgeLo = lo + k * height - kBandSlack;  // the widened edges
        const double edgeHi = lo + k * height + kBandSlack;
        const double sLo = std::sin(edgeLo), cLo = std::cos(edgeLo);
        const double sHi = std::sin(edgeHi), cHi = std::cos(edgeHi);
        // The edge between bands k - 1 and k, widened into both.
        const double in =
            std::fmin(capHalfWidth(sLo, cLo, sdec0, cdec0, cIn), capHalfWidth(sHi, cHi, sdec0, cdec0, cIn));
        const double out =
            std::fmax(capHalfWidth(sLo, cLo, sdec0, cdec0, cOut), capHalfWidth(sHi, cHi, sdec0, cdec0, cOut));
        if (k > 0) {
            double inner = std::fmin(prevIn, in);
            double outer = std::fmax(prevOut, out);
            if (peak >= lo + (k - 1) * height - 2 * kBandSlack && peak <= lo + k * height + 2 * kBandSlack) {
                outer = std::fmax(outer, widest);
            }
            b->inner[k - 1] = inner * (1 - kGapRelative) - kGapAbsolute;
            b->outer[k - 1] = outer * (1 + kGapRelative) + kGapAbsolute;
        }
        prevIn = in;
        prevOut = out;
    }
    b->bandLo = lo;
    b->bandScale = GSC_FIELD_BANDS / (2 * reach);
    b->bands = GSC_FIELD_BANDS;
}

void computeBounds(const Request* request, FieldBounds* bounds) {
    bounds->ra = request->ra;
    bounds->dec = request->dec;
    bounds->cdec = request->cdec;
    bounds->rin = -1;
    bounds->rout = INFINITY;
    bounds->bands = 0;
    bounds->usable = std::fabs(request->dec) <= kHalfPi && std::fabs(request->ra) <= kRaLimit &&
                     request->cdec == std::cos(request->dec) && request->sdec == std::sin(request->dec) &&
                     std::isfinite(request->crfov);
    if (!bounds->usable) return;
    const double crfov = request->crfov;
    if (crfov + kCosMargin <= 1) bounds->rin = std::acos(crfov + kCosMargin);
    if (crfov - kCosMargin >= -1) bounds->rout = std::acos(crfov - kCosMargin);
    buildBands(request, bounds);
}

}  // namespace

// A fetch asks for the bounds of one request once per region: the last
// request's are kept, per thread.
void gscFieldBounds(const Request* request, FieldBounds* bounds) {
    thread_local Request lastRequest;
    thread_local FieldBounds lastBounds;
    thread_local bool kept = false;
    const auto same = [](double a, double b) { return memcmp(&a, &b, sizeof a) == 0; };
    if (kept && same(request->ra, lastRequest.ra) && same(request->dec, lastRequest.dec) &&
        same(request->cdec, lastRequest.cdec) && same(request->sdec, lastRequest.sdec) &&
        same(request->rfov, lastRequest.rfov) && same(request->crfov, lastRequest.crfov)) {
        *bounds = lastBounds;
        return;
    }
    computeBounds(request, bounds);
    lastRequest = *request;
    lastBounds = *bounds;
    kept = true;
}

bool gscPlainDec(double dec) { return std::fabs(dec) <= kHalfPi; }

// Outside when the declination difference alone exceeds rout, inside when it
// plus the RA difference along the centre's parallel stays below rin, else
// by the RA difference against the entry's declination band.
int gscFieldSettled(const FieldBounds* bounds, const Entry* entry) {
    if (!bounds->usable || !(std::fabs(entry->dec) <= kHalfPi) || !(std::fabs(entry->ra) <= kRaLimit)) {
        return -1;
    }
    const double near = std::fabs(entry->dec - bounds->dec);
    if (near > bounds->rout) return 1;
    const double gap = raGap(entry->ra, bounds->ra);
    if (!(gap <= GSC_PI)) return -1;
    if (near + gap * bounds->cdec < bounds->rin) return 0;
    const double at = (entry->dec - bounds->bandLo) * bounds->bandScale;
    if (bounds->bands > 0 && at >= 0 && at < bounds->bands) {
        const int k = static_cast<int>(at);
        if (gap < bounds->inner[k]) return 0;
        if (gap > bounds->outer[k]) return 1;
    }
    return -1;
}

// The formula for what the bounds leave, and for any entry off the plain sphere.
bool gscOutsideField(const Request* request, const FieldBounds* bounds, const Entry* entry) {
    const int settled = gscFieldSettled(bounds, entry);
    return settled >= 0 ? settled == 1 : !insideField(request, entry);
}

// The bounds over the box: its nearest and farthest declinations, and its
// widest RA difference from the centre (pi when the box holds the centre's
// antipode in RA, else the larger one at its two edges).
double gscBoxWidestGap(const FieldBounds* bounds, double raLo, double raHi) {
    if (!bounds->usable || !(std::fabs(raLo) <= kRaLimit && raLo <= raHi && std::fabs(raHi) <= kRaLimit)) {
        return NAN;
    }
    double widest = GSC_PI;
    if (raHi - raLo < kTwoPi) {
        // Where the antipode's RA falls, counted from raLo within one turn.
        double antipode = std::fmod(bounds->ra + GSC_PI - raLo, kTwoPi);
        if (antipode < 0) antipode += kTwoPi;
        if (antipode > raHi - raLo) {
            widest = std::fmin(GSC_PI, std::fmax(raGap(raLo, bounds->ra), raGap(raHi, bounds->ra)));
        }
    }
    return widest;
}

int gscBoxInFieldAt(const FieldBounds* bounds, double widest, double decLo, double decHi) {
    if (std::isnan(widest) || !(decLo >= -kHalfPi && decLo <= decHi && decHi <= kHalfPi)) return 0;
    const double dec = bounds->dec;
    const double toLo = std::fabs(decLo - dec);
    const double toHi = std::fabs(decHi - dec);
    const double near = dec >= decLo && dec <= decHi ? 0 : std::fmin(toLo, toHi);
    if (near > bounds->rout) return -1;
    return std::fmax(toLo, toHi) + widest * bounds->cdec < bounds->rin ? 1 : 0;
}

int gscBoxInField(const FieldBounds* bounds, double raLo, double raHi, double decLo, double decHi) {
    return gscBoxInFieldAt(bounds, gscBoxWidestGap(bounds, raLo, raHi), decLo, decHi);
}

}  // namespace gsc
