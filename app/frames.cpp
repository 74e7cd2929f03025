// frames.cpp - field centres given in FK4 B1950, ICRS, galactic or ecliptic
// coordinates, converted to FK5 J2000 with ERFA.
#include "frames.h"

#include "constants.h"

#include <cstring>

#if STARHAUL_HAVE_ERFA
#include <erfa.h>
#include <erfam.h>
#endif

namespace {

using support::kPi;
constexpr double kBesselianB1950 = 1950.0;  // epoch of an FK4 centre, Besselian years

struct FrameName {
    const char* name;
    Frame frame;
};
// Built without ERFA, the tool knows its own frame only.
#if STARHAUL_HAVE_ERFA
constexpr FrameName kFrames[] = {{"fk5", Frame::fk5},
                                 {"fk4", Frame::fk4},
                                 {"icrs", Frame::icrs},
                                 {"galactic", Frame::galactic},
                                 {"ecliptic", Frame::ecliptic}};
#else
constexpr FrameName kFrames[] = {{"fk5", Frame::fk5}};
#endif

#if STARHAUL_HAVE_ERFA

// ICRS to FK5 J2000 with the frame tie (Hipparcos and ICRS agree to far
// below the catalog's precision), no proper motion.
void icrsToFk5(double r, double d, double* ra, double* dec) {
    double dr5 = 0, dd5 = 0;
    eraHfk5z(r, d, ERFA_DJ00, 0.0, ra, dec, &dr5, &dd5);
}
#endif

}  // namespace

bool parseFrame(const char* text, Frame* frame) {
    for (const FrameName& f : kFrames) {
        if (std::strcmp(text, f.name) == 0) {
            *frame = f.frame;
            return true;
        }
    }
    return false;
}

std::vector<const char*> frameNames() {
    std::vector<const char*> names;
    for (const FrameName& f : kFrames) names.push_back(f.name);
    return names;
}

const char* frameName(Frame frame) {
    for (const FrameName& f : kFrames) {
        if (f.frame == frame) return f.name;
    }
    return "fk5";
}

void frameCentre(Frame frame, bool degrees, double raWord, double decDegrees, double* lon, double* lat,
                 double* ra, double* dec) {
    const bool hours = !degrees && (frame == Frame::fk5 || frame == Frame::fk4 || frame == Frame::icrs);
    *lon = support::degreesToRadians(hours ? raWord * 15 : raWord);
    *lat = support::degreesToRadians(decDegrees);
    double r = *lon, d = *lat;
#if STARHAUL_HAVE_ERFA
    switch (frame) {
    case Frame::fk5: break;
    case Frame::fk4:
        // A B1950 position of a field has no proper motion of its own:
        // eraFk45z removes the E-terms and assumes none in FK5.
        eraFk45z(*lon, *lat, kBesselianB1950, &r, &d);
        break;
    case Frame::icrs: icrsToFk5(*lon, *lat, &r, &d); break;
    case Frame::galactic: {
        double ri = 0, di = 0;
        eraG2icrs(*lon, *lat, &ri, &di);  // the IAU galactic system, defined on the ICRS
        icrsToFk5(ri, di, &r, &d);
        break;
    }
    case Frame::ecliptic: {
        double ri = 0, di = 0;
        eraEceq06(ERFA_DJ00, 0.0, *lon, *lat, &ri, &di);  // mean ecliptic and equinox of J2000
        icrsToFk5(ri, di, &r, &d);
        break;
    }
    }
    // The fk5 centre stays as read, so that a run without --frame is unchanged.
    if (frame != Frame::fk5) r = eraAnp(r);
#endif
    *ra = r;
    *dec = d;
}
