// ds9regions.cpp - the DS9 region file of a listing.
#include "ds9regions.h"

#include <cmath>

namespace {

constexpr double kArcsec = 180 / 3.141592653589793 * 3600;  // arc seconds in a radian
// A star's circle: a 200th of the field's diameter, within these bounds, or
// kLoneRadius where there is no field (a lookup by number).
constexpr double kLeastRadius = 1;    // arc seconds
constexpr double kMostRadius = 600;   // arc seconds
constexpr double kLoneRadius = 10;    // arc seconds
constexpr double kFieldShare = 200;

double circleRadius(const ListingField& field) {
    if (!(field.fov > 0)) return kLoneRadius;
    return std::fmin(kMostRadius, std::fmax(kLeastRadius, field.fov * kArcsec / kFieldShare));
}

}  // namespace

void beginDs9Regions(FILE* fp, const ListingField& field) {
    std::fputs("# Region file format: DS9 version 4.1\n", fp);
    if (field.centre && !field.fieldColumn) {
        double ra = field.ra * kArcsec / 3600;
        if (ra < 0) ra += 360;
        std::fprintf(fp, "# Guide Star Catalog objects: field %.6f %.6f, diameter %.6g deg, mag <= %g\n", ra,
                     field.dec * kArcsec / 3600, field.fov * kArcsec / 3600, field.mag);
    } else {
        std::fputs("# Guide Star Catalog objects\n", fp);
    }
    std::fputs("global color=green font=\"helvetica 9 normal roman\"\nfk5\n", fp);
}

void writeDs9Region(FILE* fp, const ListingField& field, const StarValues& v) {
    if (v.cls == 'S') {
        std::fprintf(fp, "circle(%.6f,%.6f,%.3f\")", v.ra, v.dec, circleRadius(field));
    } else {
        std::fprintf(fp, "point(%.6f,%.6f) # point=diamond color=orange", v.ra, v.dec);
    }
    std::fprintf(fp, "%s text={%04d-%04d %.2f}\n", v.cls == 'S' ? " #" : "", v.region, v.star, v.mag);
}
