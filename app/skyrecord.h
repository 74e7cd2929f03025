// skyrecord.h - the tools' SkyObject record of a star that the catalog
// handle delivered, as GSCFetch makes it.
#ifndef TOOLS_SKYRECORD_H
#define TOOLS_SKYRECORD_H

#include <starhaul/gsc.h>

// The record of star: kind 1, its name, class letter 'S' (class 0) or 'T',
// the magnitude in hundredths (floor(mag * 100 + 0.5), modulo 65536 as a
// signed 16-bit value; 0 for a magnitude with no integer value), epoch
// J2000.0 and the position as single-precision radians.
SkyObject skyObjectOf(const GSCStar& star);

#endif
