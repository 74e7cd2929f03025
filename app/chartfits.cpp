// chartfits.cpp - the FITS chart: the raster chartRaster draws, made grey
// and turned bottom row first as FITS images are, with the WCS keywords of
// the projection the chart was drawn on (gnomonic on the field's centre).
#include "chartfits.h"

#include <cmath>
#include <cstdio>

#include "cfitsio.h"
#include <starhaul/gsc.h>

namespace {

constexpr double kDegrees = 180 / 3.141592653589793;

}  // namespace

std::string chartFitsImage(const ChartOptions& options, const ChartField& field, const std::vector<ChartStar>& stars,
                           const char* catalog, ChartPlan* plan, std::string* bytes) {
    ChartOptions png = options;
    png.format = ChartFormat::png;
    ChartRaster raster;
    char msg[GSC_MSGLEN];
    if (chartRaster(png, field, stars, catalog, &raster, msg, sizeof msg, plan) != 0) return msg;
    const ChartLayout layout = chartLayout(ChartFormat::png, options.size, options.paper);
    const double scale = chartScale(layout, field);  // pixels per unit of the tangent plane
    const int w = raster.width, h = raster.height;

    // Grey from the drawing's colours (Rec. 601 weights), bottom row first.
    std::vector<unsigned char> grey(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        const unsigned char* rgb = &raster.rgb[static_cast<size_t>(y) * w * 3];
        unsigned char* out = &grey[static_cast<size_t>(h - 1 - y) * w];
        for (int x = 0; x < w; ++x, rgb += 3)
            out[x] = static_cast<unsigned char>(std::lround(0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]));
    }

    cfitsio::MemoryFile file;
    std::string why = file.create();
    if (!why.empty()) return why;
    fitsfile* fits = file.fp;
    int& st = file.status;
    long naxes[2] = {w, h};
    cfitsio::ffcrim(fits, BYTE_IMG, 2, naxes, &st);
    cfitsio::ffpkys(fits, "ORIGIN", (std::string("starhaul ") + GSC_VERSION).c_str(), "program that wrote the file", &st);
    cfitsio::ffpkys(fits, "OBJECT", "finding chart", "", &st);
    cfitsio::ffpkys(fits, "CTYPE1", "RA---TAN", "gnomonic projection on the field's centre", &st);
    cfitsio::ffpkys(fits, "CTYPE2", "DEC--TAN", "", &st);
    cfitsio::ffpkys(fits, "CUNIT1", "deg", "", &st);
    cfitsio::ffpkys(fits, "CUNIT2", "deg", "", &st);
    double ra = std::fmod(field.ra * kDegrees, 360.0);
    if (ra < 0) ra += 360;
    cfitsio::ffpkyg(fits, "CRVAL1", ra, 10, "[deg] the field's centre", &st);
    cfitsio::ffpkyg(fits, "CRVAL2", field.dec * kDegrees, 10, "[deg]", &st);
    // The raster's pixel x covers [x, x + 1), FITS pixel x + 1 is centred on x + 1;
    // rows count from the bottom.
    cfitsio::ffpkyg(fits, "CRPIX1", layout.cx + 0.5, 6, "the centre's pixel", &st);
    cfitsio::ffpkyg(fits, "CRPIX2", h - layout.cy + 0.5, 6, "", &st);
    cfitsio::ffpkyg(fits, "CDELT1", -kDegrees / scale, 12, "[deg] per pixel at the centre, east left", &st);
    cfitsio::ffpkyg(fits, "CDELT2", kDegrees / scale, 12, "[deg] per pixel at the centre, north up", &st);
    cfitsio::ffpkys(fits, "RADESYS", "FK5", "", &st);
    cfitsio::ffpkyg(fits, "EQUINOX", 2000.0, 1, "[yr]", &st);
    cfitsio::ffppr(fits, TBYTE, 1, static_cast<long long>(grey.size()), grey.data(), &st);
    if (st != 0) return cfitsio::statusText(st);
    const void* data = nullptr;
    size_t len = 0;
    why = file.close(&data, &len);
    if (why.empty()) bytes->assign(static_cast<const char*>(data), len);
    return why;
}
