// fieldquery.cpp - the field query: the field it asks and the checks of its values.
#include "fieldquery.h"

#include <cmath>

#include "constants.h"

namespace support {

namespace {

constexpr double kTurnDegrees = 360;  // RA beyond one turn is refused
constexpr double kPoleDegrees = 90;   // a Dec beyond a pole names no point
constexpr double kSkyDegrees = 360;   // widest field diameter

}  // namespace

GSCField queryField(const FieldQuery& q) {
    GSCField f{};
    f.ra = q.ra;
    f.dec = q.dec;
    f.fov = q.fov;
    f.mag = q.mag;
    f.hasBright = q.hasBright;
    f.bright = q.bright;
    f.cls = q.cls;
    f.boxWidth = q.boxWidth;
    f.boxHeight = q.boxHeight;
    return f;
}

FieldQuery coneQuery(double raDegrees, double decDegrees, double radiusDegrees, double mag) {
    FieldQuery q{};
    q.ra = degreesToRadians(raDegrees);
    q.dec = degreesToRadians(decDegrees);
    q.fov = degreesToRadians(2 * radiusDegrees);
    q.mag = mag;
    q.cls = GSC_CLASS_ANY;
    return q;
}

GSCMatchSpec matchSpec(const FieldQuery& q, double radius, int nth, int jobs) {
    GSCMatchSpec spec{};
    spec.radius = radius;
    spec.nth = nth;
    spec.mag = q.mag;
    spec.hasBright = q.hasBright != 0 ? 1 : 0;
    spec.bright = q.bright;
    spec.cls = q.cls;
    spec.jobs = jobs;
    return spec;
}

bool brightPastFaint(bool hasBright, double bright, double mag) { return hasBright && bright > mag; }

bool brightPastFaint(const FieldQuery& q) { return brightPastFaint(q.hasBright != 0, q.bright, q.mag); }

bool boxFits(double width, double height, double fov, double* neededDegrees) {
    *neededDegrees = 0;
    if (!(width > 0)) return true;
    const double corner = std::atan(std::hypot(std::tan(width / 2), std::tan(height / 2)));
    // Degrees rounded up to the 1e-4 shown, so that the FOV the refusal names fits.
    *neededDegrees = std::ceil(2 * corner * 180 / kPi * 1e4) / 1e4;
    constexpr double kSlack = 1e-12;  // radians: the rounding of a FOV given as shown
    return 2 * corner <= fov + kSlack;
}

bool boxFits(const FieldQuery& q, double* neededDegrees) {
    return boxFits(q.boxWidth, q.boxHeight, q.fov, neededDegrees);
}

bool raWithinTurn(double degrees) { return degrees >= 0 && degrees <= kTurnDegrees; }

bool decWithinPoles(double degrees) { return degrees >= -kPoleDegrees && degrees <= kPoleDegrees; }

bool fovWithinSky(double degrees) { return degrees >= 0 && degrees <= kSkyDegrees; }

}  // namespace support
