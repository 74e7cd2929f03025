// chartfits.h - the finding chart as a FITS image: the PNG's raster in grey,
// north up, with the TAN world coordinates of the chart's own projection,
// so that DS9 and Aladin show coordinates on it and overlay other catalogs.
#ifndef CHARTFITS_H
#define CHARTFITS_H

#include <string>
#include <vector>

#include "chart.h"

// Draws the chart of stars in field with options (as a PNG of options.size)
// and makes its FITS file in *bytes: one 8-bit image, its first row the
// raster's bottom one, CRVAL the field's centre, CRPIX the centre's pixel,
// CDELT the chart's scale (east left). Returns "" or what failed.
std::string chartFitsImage(const ChartOptions& options, const ChartField& field, const std::vector<ChartStar>& stars,
                           const char* catalog, ChartPlan* plan, std::string* bytes);

#endif
