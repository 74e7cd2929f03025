// frames.h - the frames a field centre may be given in, and their conversion
// to FK5 J2000 (the catalog's frame) with ERFA.
#ifndef FRAMES_H
#define FRAMES_H

#include <vector>

#include "cmdline.h"

// Reads a frame name ("fk5", "fk4", "icrs", "galactic", "ecliptic"; fk5
// alone in a build without ERFA) into *frame. Returns false, storing
// nothing, for any other text.
bool parseFrame(const char* text, Frame* frame);

// The names parseFrame reads, fk5 first.
std::vector<const char*> frameNames();

// The frame's name as --frame spells it.
const char* frameName(Frame frame);

// Turns the numbers read from an RA and a Dec word into the centre as given
// (*lon, *lat, radians, in frame) and in FK5 J2000 (*ra in [0, 2 pi), *dec,
// radians). raWord is hours in fk5 and fk4 unless degrees, degrees in the
// galactic and ecliptic frames; decDegrees is degrees. Cannot fail.
void frameCentre(Frame frame, bool degrees, double raWord, double decDegrees, double* lon, double* lat,
                 double* ra, double* dec);

#endif
