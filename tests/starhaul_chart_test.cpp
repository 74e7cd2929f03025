// Tests of the finding chart: for a table of fields, the charts in each
// format (the PNG read with cairo, the PDF rasterised by pdftoppm, the SVG by
// rsvg-convert) show the five brightest stars' discs where the gnomonic
// projection puts them and nothing at the page's edge; the chart draws what
// the run selects beside its unchanged output; the SVG is well-formed,
// says its size and is the same byte for byte from run to run; chart files
// are written whole or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "chart.h"
#include "gsc/index.h"
#include "testutil.h"

using gsc::GSC_PI;

namespace {

#ifndef PDFTOPPM
#define PDFTOPPM ""
#endif
#ifndef RSVG_CONVERT
#define RSVG_CONVERT ""
#endif
#ifndef STARHAUL_PYTHON
#define STARHAUL_PYTHON ""
#endif

constexpr double kMagLimit = 13;

// A star planted in the fixture: standard coordinates in units of the field
// circle's radius on the tangent plane, and its magnitude.
struct Planted {
    double xi, eta, mag;
};
// The five brightest of every fixture, far from each other and from the rim.
constexpr Planted kPlanted[] = {
    {0.05, 0.10, 5.0}, {0.55, 0.25, 5.6}, {-0.50, 0.45, 6.2}, {0.30, -0.60, 6.8}, {-0.55, -0.35, 7.4}};
// No other star within this part of the radius of a planted one.
constexpr double kClearing = 0.12;

// Standard coordinates (tangent plane, radians) of (ra, dec) on the centre.
void gnomonic(double ra0, double dec0, double ra, double dec, double* xi, double* eta) {
    const double cosc = std::sin(dec0) * std::sin(dec) + std::cos(dec0) * std::cos(dec) * std::cos(ra - ra0);
    *xi = std::cos(dec) * std::sin(ra - ra0) / cosc;
    *eta = (std::cos(dec0) * std::sin(dec) - std::sin(dec0) * std::cos(dec) * std::cos(ra - ra0)) / cosc;
}
// The sky position of standard coordinates (xi, eta) on the centre.
void skyOf(double ra0, double dec0, double xi, double eta, double* ra, double* dec) {
    const double rho = std::hypot(xi, eta), c = std::atan(rho);
    if (rho == 0) {
        *ra = ra0;
        *dec = dec0;
        return;
    }
    *dec = std::asin(std::cos(c) * std::sin(dec0) + eta * std::sin(c) * std::cos(dec0) / rho);
    *ra = ra0 + std::atan2(xi * std::sin(c),
                           rho * std::cos(dec0) * std::cos(c) - eta * std::sin(dec0) * std::sin(c));
    *ra = std::fmod(*ra + 4 * GSC_PI, 2 * GSC_PI);
}

// The region whose file shows a mount point holds a disc.
constexpr int kProbeRegion = 4615;

// A disc for a field: every region its scan visits, with 30 fainter stars
// each (none near a planted one) and the planted stars; positions of the
// planted stars as written (degrees) come back in planted.
std::vector<std::pair<double, double>> writeFieldDisc(const std::string& disc, const Field& f) {
    const double ra0 = f.raDeg * kDeg, dec0 = f.decDeg * kDeg, reach = std::tan(f.fovDeg * kDeg / 2);
    std::vector<std::pair<double, double>> planted;
    std::vector<std::pair<int, FitsRow>> extra;
    for (size_t k = 0; k < std::size(kPlanted); ++k) {
        double ra, dec;
        skyOf(ra0, dec0, kPlanted[k].xi * reach, kPlanted[k].eta * reach, &ra, &dec);
        gsc::Region region{};
        gsc::gscPickRegion(ra, dec, &region);
        FitsRow row;
        row.id = 9001 + static_cast<int>(k);
        row.raE5 = std::lround(ra / kDeg * 1e5);
        row.decE5 = std::lround(dec / kDeg * 1e5);
        row.magE2 = static_cast<int>(std::lround(kPlanted[k].mag * 100));
        extra.emplace_back(region.id, row);
        planted.emplace_back(row.raE5 / 1e5, row.decE5 / 1e5);
    }
    std::vector<int> ids = fieldRegions(f.raDeg, f.decDeg, f.fovDeg);
    if (std::find(ids.begin(), ids.end(), kProbeRegion) == ids.end()) {
        writeDiscRegion(disc, kProbeRegion, boxStars(kProbeRegion, 30, 5));
    }
    for (int id : ids) {
        std::vector<FitsRow> rows;
        for (FitsRow r : boxStars(id, 30, 5)) {
            double xi, eta;
            gnomonic(ra0, dec0, r.raE5 / 1e5 * kDeg, r.decE5 / 1e5 * kDeg, &xi, &eta);
            bool clear = true;
            for (const Planted& p : kPlanted) {
                clear = clear && std::hypot(xi / reach - p.xi, eta / reach - p.eta) > kClearing;
            }
            r.magE2 = 800 + r.magE2 % 500;  // 8.00 to 12.99: fainter than the planted
            if (clear) rows.push_back(r);
        }
        for (const auto& [region, row] : extra) {
            if (region == id) rows.push_back(row);
        }
        writeDiscRegion(disc, id, rows);
    }
    return planted;
}

const Field kFields[] = {
    {"Orion", "5:35:17", "-5:23:28", "1.5", "", (5 + 35 / 60.0 + 17 / 3600.0) * 15,
     -(5 + 23 / 60.0 + 28 / 3600.0), 1.5, 0},
    {"across 0h", "0:00:30", "20", "3", "", 0.125, 20, 3, 0},
    {"the north pole", "0", "90", "4", "", 0, 90, 4, 0},
    {"a 0.2-degree field", "12:30", "-40", "0.2", "", 187.5, -40, 0.2, 0},
    {"a 10-degree field", "18:00", "60", "10", "", 270, 60, 10, 0},
};

// A raster read back: its size and the pixels' channels, 0 to 1.
struct Raster {
    int width = 0, height = 0;
    std::vector<float> rgb;  // 3 per pixel, row by row
    const float* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

Raster readPng(const std::string& path) {
    Raster r;
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        ADD_FAILURE() << path << ": " << cairo_status_to_string(cairo_surface_status(s));
        cairo_surface_destroy(s);
        return r;
    }
    cairo_surface_flush(s);
    r.width = cairo_image_surface_get_width(s);
    r.height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    r.rgb.resize(static_cast<size_t>(r.width) * r.height * 3);
    for (int y = 0; y < r.height; ++y) {
        for (int x = 0; x < r.width; ++x) {
            uint32_t px;
            std::memcpy(&px, data + static_cast<size_t>(y) * stride + 4 * x, 4);
            float* c = &r.rgb[(static_cast<size_t>(y) * r.width + x) * 3];
            c[0] = ((px >> 16) & 0xff) / 255.0f;
            c[1] = ((px >> 8) & 0xff) / 255.0f;
            c[2] = (px & 0xff) / 255.0f;
        }
    }
    cairo_surface_destroy(s);
    return r;
}

// How a chart is made and read back.
struct Variant {
    const char* ext;
    bool invert;
    bool light;    // dark stars on a light page
    double scale;  // raster pixels per layout unit (pixel or point)
};
constexpr Variant kVariants[] = {
    {"png", false, false, 1}, {"png", true, true, 1}, {"svg", false, false, 1}, {"pdf", false, true, 2}};

ChartFormat formatOf(const std::string& ext) {
    return ext == "pdf" ? ChartFormat::pdf : ext == "svg" ? ChartFormat::svg : ChartFormat::png;
}

// The chart at path as a raster: the PNG itself, the PDF through pdftoppm at
// 144 dpi, the SVG through rsvg-convert.
Raster rasterOf(const std::string& path, const std::string& ext, const TempDir& tmp) {
    if (ext == "png") return readPng(path);
    const std::string out = tmp / "raster";
    RunResult r;
    if (ext == "pdf") {
        r = runProgram(PDFTOPPM, {PDFTOPPM, "-r", "144", "-png", "-singlefile", path, out});
    } else {
        r = runProgram(RSVG_CONVERT, {RSVG_CONVERT, "-o", out + ".png", path});
    }
    EXPECT_EQ(r.status, 0) << r.err;
    return readPng(out + ".png");
}

// Weight of a pixel as part of a star's disc: the star colour alone (the
// grid, outline and labels are in colours that weigh nothing).
double discWeight(const float* c, bool light) {
    const double v = light ? 1 - std::max({c[0], c[1], c[2]}) : std::min({c[0], c[1], c[2]});
    return std::clamp((v - 0.7) / 0.3, 0.0, 1.0);
}

// Centroid of the disc weight within radius of (x, y); weight 0: none drawn.
struct Centroid {
    double x, y, weight;
};
Centroid centroid(const Raster& r, double x, double y, double radius, bool light) {
    double sw = 0, sx = 0, sy = 0;
    for (int py = std::max(0, static_cast<int>(y - radius));
         py <= std::min(r.height - 1, static_cast<int>(y + radius)); ++py) {
        for (int px = std::max(0, static_cast<int>(x - radius));
             px <= std::min(r.width - 1, static_cast<int>(x + radius)); ++px) {
            if (std::hypot(px + 0.5 - x, py + 0.5 - y) > radius) continue;
            const double w = discWeight(r.at(px, py), light);
            sw += w;
            sx += w * (px + 0.5);
            sy += w * (py + 0.5);
        }
    }
    return sw > 0 ? Centroid{sx / sw, sy / sw, sw} : Centroid{0, 0, 0};
}

// Where the chart of f puts (raDeg, decDeg), in raster pixels.
void expectedPixel(const Field& f, const Variant& v, double raDeg, double decDeg, double* x, double* y) {
    const ChartLayout layout = chartLayout(formatOf(v.ext), 0);
    double xi, eta;
    gnomonic(f.raDeg * kDeg, f.decDeg * kDeg, raDeg * kDeg, decDeg * kDeg, &xi, &eta);
    const double s = layout.radius / std::tan(f.fovDeg * kDeg / 2);
    *x = (layout.cx - xi * s) * v.scale;
    *y = (layout.cy - eta * s) * v.scale;
}

class ChartTest : public ::testing::Test {
protected:
    void SetUp() override {
        makeDirs(cache);
        for (const char* tool : {PDFTOPPM, RSVG_CONVERT}) {
            ASSERT_STRNE(tool, "")
                << "pdftoppm or rsvg-convert not found when configured; install them with "
                   "tools/install-deps.sh (poppler-utils, librsvg2-bin), then configure again";
        }
    }
    RunResult chart(const Field& f, const std::vector<std::string>& options) {
        std::vector<std::string> args{"-r", disc, "-c", cache};
        args.insert(args.end(), options.begin(), options.end());
        for (const std::string& a : {f.ra, f.dec, f.fov, std::string("13")}) args.push_back(a);
        return runStarhaul(args);
    }
    TempDir tmp;
    std::string disc = tmp / "disc";
    std::string cache = tmp / "cache";
};

// Every field in every format: the five brightest discs within 1.5 pixels of
// the projection, the page's edge untouched, the raster the page's size. The
// runs count (the chart is fed in a count too) and label the five.
TEST_F(ChartTest, BrightestDiscsLieWhereTheProjectionPutsThem) {
    for (const Field& f : kFields) {
        SCOPED_TRACE(f.what);
        TempDir fieldDir;
        disc = fieldDir / "disc";
        cache = fieldDir / "cache";
        makeDirs(cache);
        const auto planted = writeFieldDisc(disc, f);
        for (const Variant& v : kVariants) {
            SCOPED_TRACE(std::string(v.ext) + (v.invert ? " inverted" : ""));
            const std::string path = fieldDir / (std::string("chart.") + v.ext);
            std::vector<std::string> options{"--chart=" + path, "--chart-labels=5"};
            if (v.invert) options.push_back("--chart-invert");
            const RunResult r = chart(f, options);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_FALSE(r.out.empty());
            const Raster raster = rasterOf(path, v.ext, fieldDir);
            const ChartLayout layout = chartLayout(formatOf(v.ext), 0);
            ASSERT_EQ(raster.width, std::lround(layout.width * v.scale));
            ASSERT_EQ(raster.height, std::lround(layout.height * v.scale));

            const double window = 13 * layout.unit * v.scale;
            for (size_t k = 0; k < planted.size(); ++k) {
                double x, y;
                expectedPixel(f, v, planted[k].first, planted[k].second, &x, &y);
                const Centroid c = centroid(raster, x, y, window, v.light);
                EXPECT_GT(c.weight, 0) << "star " << k << " not drawn at " << x << "," << y;
                EXPECT_LE(std::hypot(c.x - x, c.y - y), 1.5)
                    << "star " << k << " at " << c.x << "," << c.y << ", projected " << x << "," << y;
            }
            // The page's edge, a band half the margin wide, is background.
            const int band = static_cast<int>(8 * layout.unit * v.scale);
            const float bg = v.light ? 1.0f : 0.0f;
            int touched = 0;
            for (int y = 0; y < raster.height; ++y) {
                for (int x = 0; x < raster.width; ++x) {
                    if (x >= band && x < raster.width - band && y >= band && y < raster.height - band)
                        continue;
                    const float* c = raster.at(x, y);
                    if (std::fabs(c[0] - bg) + std::fabs(c[1] - bg) + std::fabs(c[2] - bg) > 0.05) ++touched;
                }
            }
            EXPECT_EQ(touched, 0) << "pixels drawn at the page's edge";
        }
    }
}

const Field& orion = kFields[0];

// The chart shows the stars the run selects: with --brightest=3 the three
// brightest only; the listing beside it is the one printed without a chart.
TEST_F(ChartTest, ChartDrawsWhatTheRunSelectsBesideTheUnchangedOutput) {
    const auto planted = writeFieldDisc(disc, orion);
    ASSERT_EQ(chart(orion, {}).status, 0);  // loads the cache: the runs below read the same positions
    const Variant& png = kVariants[0];
    for (const std::vector<std::string>& selection :
         {std::vector<std::string>{"-l"}, std::vector<std::string>{"--brightest=3"},
          std::vector<std::string>{"--format=csv", "--sort=ra"}}) {
        SCOPED_TRACE(selection.back());
        const RunResult plain = chart(orion, selection);
        ASSERT_EQ(plain.status, 0) << plain.err;
        std::vector<std::string> options = selection;
        options.push_back("--chart=" + tmp / "c.png");
        const RunResult charted = chart(orion, options);
        ASSERT_EQ(charted.status, 0) << charted.err;
        EXPECT_EQ(charted.out, plain.out);
        EXPECT_EQ(charted.err, plain.err);
        const Raster raster = readPng(tmp / "c.png");
        const size_t shown = selection.back() == "--brightest=3" ? 3 : planted.size();
        for (size_t k = 0; k < planted.size(); ++k) {
            double x, y;
            expectedPixel(orion, png, planted[k].first, planted[k].second, &x, &y);
            const Centroid c = centroid(raster, x, y, 13, false);
            EXPECT_EQ(c.weight > 0, k < shown) << "star " << k;
        }
    }
}

// The SVG parses as XML, names its size in pixels on the root, and two runs
// give the same bytes.
TEST_F(ChartTest, SvgIsWellFormedSaysItsSizeAndRepeatsByteForByte) {
    ASSERT_STRNE(STARHAUL_PYTHON, "") << "python3 not found when configured";
    writeFieldDisc(disc, orion);
    ASSERT_EQ(chart(orion, {}).status, 0);  // loads the cache: both runs read the same positions
    std::string first;
    for (int run = 0; run < 2; ++run) {
        const RunResult r =
            chart(orion, {"--chart=" + tmp / "c.svg", "--chart-size=700", "--chart-labels=3"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string svg = readFile(tmp / "c.svg");
        if (run == 0) first = svg;
        EXPECT_TRUE(svg == first) << "the second run's SVG differs";
    }
    const RunResult xml = runProgram(
        STARHAUL_PYTHON, {STARHAUL_PYTHON, "-c",
                          "import sys, xml.etree.ElementTree as ET\n"
                          "root = ET.parse(sys.argv[1]).getroot()\n"
                          "print(root.tag, root.get('width'), root.get('height'), root.get('viewBox'))\n",
                          tmp / "c.svg"});
    EXPECT_EQ(xml.status, 0) << xml.err;
    EXPECT_EQ(xml.out, "{http://www.w3.org/2000/svg}svg 700px 700px 0 0 700 700\n");
}

// A chart file appears whole or not at all: refusals before anything is
// read, a path that cannot be written failing after the run's own output
// with the old file kept, a good run replacing it, no temporary file left.
TEST_F(ChartTest, ChartFilesAreWrittenWholeOrNotAtAll) {
    writeFieldDisc(disc, orion);
    const RunResult count = chart(orion, {});
    ASSERT_EQ(count.status, 0) << count.err;

    // Refused on the command line: one line, then what the option takes (a
    // bad value) or nothing more.
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string line;
        bool usage;
    } refusals[] = {
        {"an unknown extension",
         {"--chart=c.jpg", "1", "2", "1", "10"},
         "--chart: bad value \"c.jpg\"",
         false},
        {"no extension", {"--chart", "png", "1", "2", "1", "10"}, "--chart: bad value \"png\"", false},
        {"an extension alone",
         {"--chart=dir/.svg", "1", "2", "1", "10"},
         "--chart: bad value \"dir/.svg\"",
         false},
        {"a size too small",
         {"--chart=c.png", "--chart-size=100", "1", "2", "1", "10"},
         "--chart-size: bad value \"100\"",
         false},
        {"a field too wide to draw",
         {"--chart=c.png", "1", "2", "150", "10"},
         "--chart needs a FOV above 0 and up to 120 degrees",
         false},
        {"a point",
         {"--chart=c.pdf", "1", "2", "0", "10"},
         "--chart needs a FOV above 0 and up to 120 degrees",
         false},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"-r", tmp / "no-disc"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunOptions here;
        here.cwd = tmp.path();
        const RunResult r = runStarhaul(args, here);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.line);
        EXPECT_EQ(r.err.find("\nOptions:\n") != std::string::npos, c.usage) << r.err;
    }

    const std::string dir = tmp / "charts";
    makeDirs(dir + "/taken.svg");
    const std::string old = "the old chart\n";
    writeFile(dir + "/kept.png", old);
    const struct {
        const char* what;
        std::string path;
        long sizeLimit;
        std::string reason;
    } failures[] = {
        {"a missing directory", dir + "/none/c.png", -1, "No such file or directory"},
        {"a directory in the way", dir + "/taken.svg", -1, "Is a directory"},
        {"a file-size limit, the old file kept", dir + "/kept.png", 4096, "File too large"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.what);
        RunOptions limited;
        limited.fileSizeLimit = c.sizeLimit;
        const RunResult l = runStarhaul(
            {"-r", disc, "-c", cache, "--chart=" + c.path, orion.ra, orion.dec, orion.fov, "13"}, limited);
        EXPECT_EQ(l.status, 1);
        EXPECT_EQ(l.out, count.out);  // the count first, then the failure
        EXPECT_EQ(l.err, c.path + ": " + c.reason + "\n");
    }
    EXPECT_EQ(readFile(dir + "/kept.png"), old);
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"kept.png", "taken.svg"}));

    // A good run replaces the old file with a whole chart of mode 0666 less the umask.
    const RunResult ok = chart(orion, {"--chart=" + dir + "/kept.png"});
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, count.out);
    EXPECT_EQ(readPng(dir + "/kept.png").width, kChartSizeDefault);
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"kept.png", "taken.svg"}));
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat((dir + "/kept.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

}  // namespace
