// unitangle.h - angles written with unit marks, as catalogs and astropy print
// them: 5h35m17s for hours, -5d23m28s or -5°23′28″ for degrees.
#ifndef UNITANGLE_H
#define UNITANGLE_H

namespace unitangle {

// The unit an angle's text is in: its first mark is h for hours, d or ° for degrees.
enum class Unit { hours, degrees };

// Reads text as a whole angle with unit marks: an optional sign, then parts
// in order (hours h or degrees d/°, minutes m/'/′, seconds s/"/″; hours take
// h, m and s only), blanks allowed around and between the parts, every part
// but the last a whole number. Returns true with *value in unit's units (the
// sign applied to the sum); false, storing nothing, for any other text.
bool readUnitAngle(const char* text, Unit unit, double* value);

// Reads text as a whole blank-separated sexagesimal angle, as name resolvers
// print it ("20 22 13.4", "+40 15 24", "20 22.5"): an optional sign, then two
// or three numbers separated by blanks (spaces, tabs), every one but the last
// whole, blanks around allowed. Returns true with *value in the caller's
// units (the sign applied to the sum); false, storing nothing, otherwise.
bool readBlankSexagesimal(const char* text, double* value);

// Reads text as an angular size (a field's diameter, a radius) with a
// unit: a decimal number, optional blanks, then one of ' \u2032 arcmin amin
// (arc minutes), " \u2033 arcsec asec (arc seconds) or d deg \u00b0
// (degrees), blanks after it allowed. Returns true with *degrees; false,
// storing nothing, for any other text (a plain number included).
bool readUnitSize(const char* text, double* degrees);

}  // namespace unitangle

#endif
