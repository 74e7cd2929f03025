// ds9regions.h - a listing as a DS9 region file: the format line, the
// field as a comment, "fk5", then one region per object, its catalog number
// and magnitude as its text: a star a circle, any other object a diamond
// point, so that the two show apart over an image.
#ifndef DS9REGIONS_H
#define DS9REGIONS_H

#include <cstdio>

#include "listing.h"

// Writes the file's head for field.
void beginDs9Regions(FILE* fp, const ListingField& field);
// Writes the region of one object of field.
void writeDs9Region(FILE* fp, const ListingField& field, const StarValues& v);

#endif
