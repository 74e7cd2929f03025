// fieldquery.h - what a field query is in every front end (the tool, the
// service, Python): the centre, the diameter, the magnitude limits, the
// class and the box, in the catalog's units; the catalog field and the match
// selections it makes; the query of a cone given in degrees; and the checks
// of its values the front ends share (each front end words the refusal).
#ifndef APP_FIELDQUERY_H
#define APP_FIELDQUERY_H

#include <starhaul/gsc.h>

namespace support {

// One field query. Value-initialised ({}) it asks a point down to magnitude
// 0, every class, no bright limit, no box.
struct FieldQuery {
    double ra;         // centre, FK5 J2000, radians
    double dec;        // centre, FK5 J2000, radians
    double fov;        // field diameter, radians
    double mag;        // faintest magnitude kept
    int hasBright;     // nonzero: stars brighter than bright are dropped
    double bright;     // brightest magnitude kept (with hasBright)
    int cls;           // GSC_CLASS_ANY, GSC_CLASS_STAR or GSC_CLASS_OTHER
    double boxWidth;   // box width, radians on the sky (gnomonic); 0: no box
    double boxHeight;  // box height, radians on the sky
};

// The catalog field q asks: its centre, diameter, limits, class and box as
// they are. Total.
GSCField queryField(const FieldQuery& q);

// The query of the cone of radiusDegrees about raDegrees, decDegrees (FK5
// J2000) down to mag, without selections: degrees converted as the tool
// converts its arguments (degreesToRadians of the diameter), so that the
// same degrees ask every front end the same field. Total.
FieldQuery coneQuery(double raDegrees, double decDegrees, double radiusDegrees, double mag);

// The match selections of q (faint and bright limit, class) with radius
// (radians), the nth nearest star and jobs threads (0: the catalog's).
// Total; q's centre, diameter and box play no part.
GSCMatchSpec matchSpec(const FieldQuery& q, double radius, int nth, int jobs);

// True when a bright limit is given fainter than the faint limit mag: no
// magnitude is left. The query's form asks the same of q's own limits.
bool brightPastFaint(bool hasBright, double bright, double mag);
bool brightPastFaint(const FieldQuery& q);

// True when a box width by height (radians, gnomonic; width 0: no box) has
// its corners within the circle of diameter fov (radians); *neededDegrees
// receives the smallest diameter in degrees (rounded up to 1e-4) that holds
// it, 0 without a box. The query's form checks q's box in q's field.
bool boxFits(double width, double height, double fov, double* neededDegrees);
bool boxFits(const FieldQuery& q, double* neededDegrees);

// The ranges of a field's values in degrees, NaN outside each: RA 0 to 360,
// Dec -90 to 90, a diameter 0 to 360.
bool raWithinTurn(double degrees);
bool decWithinPoles(double degrees);
bool fovWithinSky(double degrees);

}  // namespace support

#endif
