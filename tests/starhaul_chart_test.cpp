// Tests of the finding chart: for a table of fields, the charts in each
// format (the PNG read with cairo, the PDF rasterised by pdftoppm, the SVG by
// rsvg-convert) show the five brightest stars' discs where the gnomonic
// projection puts them and nothing at the page's edge; the chart draws what
// the run selects beside its unchanged output; the SVG is well-formed,
// says its size and is the same byte for byte from run to run; chart files
// are written whole or not at all. Then charts drawn in the test's process
// from a table of fields (tiny, dense, across 0h, at the poles, with a box)
// checked in their rasters against the test's own projection: the reticle,
// the box's sides, the labels apart and in their places, the size law; the
// texts; the brightest shown as --brightest lists them; the PDF's table.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <sys/stat.h>

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <starhaul/gsc.h>

#include "chart.h"
#include "gsc/index.h"
#include "service.h"
#include "testutil.h"

using gsc::GSC_PI;

namespace {

#ifndef PDFTOPPM
#define PDFTOPPM ""
#endif
#ifndef PDFTOTEXT
#define PDFTOTEXT ""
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
// brightest only; with a box the whole field's, the box drawn over them;
// the listing beside it is the one printed without a chart.
TEST_F(ChartTest, ChartDrawsWhatTheRunSelectsBesideTheUnchangedOutput) {
    const auto planted = writeFieldDisc(disc, orion);
    ASSERT_EQ(chart(orion, {}).status, 0);  // loads the cache: the runs below read the same positions
    const Variant& png = kVariants[0];
    for (const std::vector<std::string>& selection :
         {std::vector<std::string>{"-l"}, std::vector<std::string>{"--brightest=3"},
          std::vector<std::string>{"--format=csv", "--sort=ra"}, std::vector<std::string>{"-l", "--box=0.5x0.25"}}) {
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
// with the same SOURCE_DATE_EPOCH give the same bytes.
TEST_F(ChartTest, SvgIsWellFormedSaysItsSizeAndRepeatsByteForByte) {
    ASSERT_STRNE(STARHAUL_PYTHON, "") << "python3 not found when configured";
    writeFieldDisc(disc, orion);
    ASSERT_EQ(chart(orion, {}).status, 0);  // loads the cache: both runs read the same positions
    std::string first;
    for (int run = 0; run < 2; ++run) {
        RunOptions dated;
        dated.env["SOURCE_DATE_EPOCH"] = "1767225600";
        std::vector<std::string> args{"-r", disc, "-c", cache, "--chart=" + tmp / "c.svg", "--chart-size=700",
                                      "--chart-labels=3", orion.ra, orion.dec, orion.fov, "13"};
        const RunResult r = runStarhaul(args, dated);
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
        {"a mark without its Dec",
         {"--chart=c.png", "--chart-mark=5:35", "1", "2", "1", "10"},
         "--chart-mark: bad value \"5:35\"",
         false},
        {"a mark past 24 hours",
         {"--chart=c.png", "--chart-mark=25:00,10", "1", "2", "1", "10"},
         "--chart-mark: bad value \"25:00,10\"",
         false},
        {"a mark with words left over",
         {"--chart=c.png", "--chart-mark=5:35,-5 north", "1", "2", "1", "10"},
         "--chart-mark: bad value \"5:35,-5 north\"",
         false},
        {"an unknown label text",
         {"--chart=c.png", "--chart-label-text=name", "1", "2", "1", "10"},
         "--chart-label-text: bad value \"name\"",
         false},
        {"an unknown paper",
         {"--chart=c.pdf", "--chart-paper=a3", "1", "2", "1", "10"},
         "--chart-paper: bad value \"a3\"",
         false},
        {"a position angle without a box",
         {"--chart=c.png", "--box-pa=30", "1", "2", "1", "10"},
         "--box-pa turns the box drawn on a chart: give --box and --chart",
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


// A run killed outright (SIGKILL) leaves its chart's temporary file: a later
// chart of the same name removes those of its own name that are over an hour
// old, as a load sweeps the cache's, and nothing else.
TEST_F(ChartTest, StaleTemporaryFilesOfTheChartsNameAreSwept) {
    writeFieldDisc(disc, orion);
    const std::string dir = tmp / "charts";
    const struct {
        std::string name;
        bool stale, swept;
        bool directory = false;
    } files[] = {
        {".x.png.4242.0.tmp", true, true},   {".x.png.4242.1.tmp", false, false},
        {".y.png.4242.0.tmp", true, false},  {".x.png.42a.0.tmp", true, false},
        {".x.png.4242.0.tmp.", true, false}, {".x.png.77.0.tmp", true, false, true},
        {"x.png.4242.0.tmp", true, false},
    };
    const time_t hoursAgo = time(nullptr) - 7200;
    for (const auto& f : files) {
        const std::string path = dir + "/" + f.name;
        if (f.directory) {
            makeDirs(path);
        } else {
            writeFile(path, "");
        }
        if (f.stale) {
            const struct timeval times[2] = {{hoursAgo, 0}, {hoursAgo, 0}};
            ASSERT_EQ(utimes(path.c_str(), times), 0);
        }
    }
    const RunResult r = chart(orion, {"--chart=" + dir + "/x.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> left{"x.png"};
    for (const auto& f : files) {
        if (!f.swept) left.push_back(f.name);
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(listDir(dir), left);
}

// ---- Charts drawn in the test's process, from stars made here.

// Options of a chart of format ext drawn at a fixed date.
ChartOptions optionsFor(const std::string& path, const std::string& ext, int labels, bool invert) {
    ChartOptions o{};
    o.path = nullptr;
    EXPECT_TRUE(parseChartFile(path.c_str(), &o));
    EXPECT_EQ(o.format, formatOf(ext));
    o.labels = labels;
    o.invert = invert ? 1 : 0;
    o.drawnAt = 1767225600;  // 2026-01-01 00:00 UTC
    o.freeCaches = 1;        // as the tool: nothing left for the leak checker
    return o;
}

// n stars spread evenly over the tangent plane of the field, magnitudes
// from bright to faint with the faint far more common (as on the sky), none
// within a clearing of the two isolated ones planted: the brightest, at
// (0.35, 0.3) of the field's reach, and one at the faint end, at (-0.3, -0.35).
struct MadeField {
    std::vector<ChartStar> stars;
    size_t brightest, faintest;  // indices of the planted two
};
MadeField makeStars(const ChartField& f, int n, double bright, double faint, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    const double reach = std::tan(f.fov / 2);
    const Planted planted[] = {{0.35, 0.3, bright - 0.5}, {-0.3, -0.35, faint}};
    MadeField m;
    auto add = [&](double xi, double eta, double mag, int id) {
        double ra, dec;
        skyOf(f.ra, f.dec, xi * reach, eta * reach, &ra, &dec);
        const bool stellar = id % 17 != 5;  // the planted two are stars
        m.stars.push_back(
            ChartStar{1000 + id / 9000, id % 9000, stellar, ra, dec, std::round(mag * 100) / 100, stellar ? 'S' : 'T'});
    };
    for (int k = 0; k < n; ++k) {
        const double r = 0.97 * std::sqrt(unit(rng)), t = 2 * GSC_PI * unit(rng);
        const double xi = r * std::cos(t), eta = r * std::sin(t);
        bool clear = true;
        for (const Planted& p : planted) clear = clear && std::hypot(xi - p.xi, eta - p.eta) > 0.06;
        if (!clear) continue;
        const double u = unit(rng);
        add(xi, eta, faint - (faint - bright) * u * u * u * u, k + 1);
    }
    m.brightest = m.stars.size();
    add(planted[0].xi, planted[0].eta, planted[0].mag, 0);
    m.faintest = m.stars.size();
    add(planted[1].xi, planted[1].eta, planted[1].mag, 8999);
    return m;
}

struct Point2 {
    double x, y;
};

// Pixels of a colour class, for finding the reticle, the box and the labels.
enum class Ink { reticle, footprint, label };
bool isInk(const float* c, Ink ink, bool light) {
    const double r = c[0], g = c[1], b = c[2];
    switch (ink) {
    case Ink::reticle: return light ? g > 0.35 && r < 0.2 && b < 0.3 : g > 0.6 && r < 0.5 && b < 0.5;
    case Ink::footprint: return light ? r > 0.6 && g > 0.25 && g < 0.6 && b < 0.2 : b > 0.7 && r < 0.5 && g > 0.5;
    case Ink::label: return light ? b > 0.45 && r < 0.35 && g < 0.45 : r > 0.6 && g > 0.5 && b < 0.5;
    }
    return false;
}

// One chart of the table.
struct ChartCase {
    const char* what;
    double raDeg, decDeg, fovDeg, mag;
    int stars;
    const char* ext;
    bool invert;
    int labels;
    double boxW, boxH, paDeg;                       // degrees; 0: no box
    std::vector<std::pair<double, double>> marks;  // standard coordinates in parts of the reach
};

const ChartCase kChartCases[] = {
    {"a tiny 0.05-degree field", 83.82, -5.39, 0.05, 16, 40, "png", false, 10, 0, 0, 0, {}},
    {"a 1-degree field with two marks", 83.82, -5.39, 1, 13, 300, "svg", false, 25, 0, 0, 0, {{0.2, -0.1}, {-0.4, 0.3}}},
    {"a dense 10-degree field to mag 14", 305.55, 40.26, 10, 14, 36000, "png", false, 300, 0, 0, 0, {}},
    {"the dense field on paper", 305.55, 40.26, 10, 14, 36000, "pdf", false, 40, 0, 0, 0, {}},
    {"across 0h, inverted", 0.1, 20, 3, 13, 500, "png", true, 25, 0, 0, 0, {}},
    {"at the north pole", 0, 90, 4, 13, 500, "svg", false, 25, 0, 0, 0, {}},
    {"around the south pole", 200, -88.5, 6, 13, 500, "pdf", false, 25, 0, 0, 0, {}},
    {"a box", 150, 30, 2, 13, 400, "png", false, 25, 1, 0.5, 0, {}},
    {"a box at PA 30, inverted", 150, 30, 2, 13, 400, "pdf", true, 25, 1, 0.5, 30, {}},
    {"a box at PA -60", 150, 30, 2, 13, 400, "svg", true, 25, 1.2, 0.3, -60, {}},
};

// Centroid of the pixels of ink within radius of (x, y).
Centroid inkCentroid(const Raster& r, double x, double y, double radius, Ink ink, bool light) {
    double n = 0, sx = 0, sy = 0;
    for (int py = std::max(0, static_cast<int>(y - radius)); py <= std::min(r.height - 1, static_cast<int>(y + radius)); ++py) {
        for (int px = std::max(0, static_cast<int>(x - radius)); px <= std::min(r.width - 1, static_cast<int>(x + radius)); ++px) {
            if (!isInk(r.at(px, py), ink, light)) continue;
            n += 1;
            sx += px + 0.5;
            sy += py + 0.5;
        }
    }
    return n > 0 ? Centroid{sx / n, sy / n, n} : Centroid{0, 0, 0};
}

// Every chart of the table, drawn with its plan and read back as a raster.
TEST(ChartDrawing, ChartsOfATableOfFieldsAreWhereTheProjectionPutsThem) {
    TempDir tmp;
    for (const ChartCase& k : kChartCases) {
        SCOPED_TRACE(k.what);
        const std::string ext = k.ext;
        const Variant v{k.ext, k.invert, (ext == "pdf") != k.invert, ext == "pdf" ? 2.0 : 1.0};
        const std::string path = tmp / (std::string("chart.") + k.ext);
        ChartOptions o = optionsFor(path, ext, k.labels, k.invert);
        const ChartField f{k.raDeg * kDeg, k.decDeg * kDeg, k.fovDeg * kDeg, k.mag, k.boxW * kDeg, k.boxH * kDeg,
                           k.paDeg * kDeg, 0};
        const double reach = std::tan(f.fov / 2);
        std::vector<Point2> targets;
        for (const auto& [xi, eta] : k.marks) {
            double ra, dec;
            skyOf(f.ra, f.dec, xi * reach, eta * reach, &ra, &dec);
            o.markRa[o.markCount] = ra;
            o.markDec[o.markCount++] = dec;
            targets.push_back(Point2{xi * reach, eta * reach});
        }
        if (targets.empty()) targets.push_back(Point2{0, 0});
        const MadeField made = makeStars(f, k.stars, 3, k.mag, 7);
        ChartPlan plan;
        char msg[256] = "";
        ASSERT_EQ(writeChart(o, f, made.stars, "Guide Star Catalog", msg, sizeof msg, &plan), 0) << msg;
        const Raster raster = rasterOf(path, ext, tmp);
        const ChartLayout layout = chartLayout(o.format, 0);
        ASSERT_EQ(raster.width, std::lround(layout.width * v.scale));
        const double scale = layout.radius / reach;

        // The reticles: the centroid of their ink within 1 px of each target.
        for (const Point2& t : targets) {
            const double x = (layout.cx - t.x * scale) * v.scale, y = (layout.cy - t.y * scale) * v.scale;
            const Centroid c = inkCentroid(raster, x, y, 26 * layout.unit * v.scale, Ink::reticle, v.light);
            EXPECT_GT(c.weight, 0) << "no reticle at " << x << "," << y;
            EXPECT_LE(std::hypot(c.x - x, c.y - y), 1.0) << "reticle at " << c.x << "," << c.y << ", target " << x << "," << y;
        }

        // The box's sides: across each, at nine points, the footprint's ink
        // centred within 1.5 px of the side the projection gives (a label may hide three).
        if (k.boxW > 0) {
            const double a = std::tan(f.boxWidth / 2), b = std::tan(f.boxHeight / 2);
            const double sp = std::sin(f.boxPa), cp = std::cos(f.boxPa);
            std::vector<Point2> corners;
            for (const auto& [sa, sb] : {std::pair{1, 1}, std::pair{-1, 1}, std::pair{-1, -1}, std::pair{1, -1}}) {
                // Width along east and height along north, turned from north through east.
                const double xi = sa * a * cp + sb * b * sp, eta = -sa * a * sp + sb * b * cp;
                corners.push_back(Point2{(layout.cx - xi * scale) * v.scale, (layout.cy - eta * scale) * v.scale});
            }
            ASSERT_EQ(plan.box.size(), 8u);
            for (size_t e = 0; e < 4; ++e) {
                const Point2 p = corners[e], q = corners[(e + 1) % 4];
                const double len = std::hypot(q.x - p.x, q.y - p.y);
                const double nx = -(q.y - p.y) / len, ny = (q.x - p.x) / len;
                int hits = 0;
                for (int s = 1; s <= 9; ++s) {
                    const double t = s / 10.0, x = p.x + (q.x - p.x) * t, y = p.y + (q.y - p.y) * t;
                    double n = 0, sum = 0;
                    for (double d = -5; d <= 5; d += 0.25) {
                        const int px = static_cast<int>(std::floor(x + d * nx)), py = static_cast<int>(std::floor(y + d * ny));
                        if (px < 0 || py < 0 || px >= raster.width || py >= raster.height) continue;
                        if (!isInk(raster.at(px, py), Ink::footprint, v.light)) continue;
                        n += 1;
                        sum += d;
                    }
                    if (n == 0) continue;
                    ++hits;
                    EXPECT_LE(std::fabs(sum / n), 1.5) << "side " << e << " at " << t << " off by " << sum / n;
                }
                EXPECT_GE(hits, 6) << "side " << e << " not drawn";
            }
        } else {
            EXPECT_TRUE(plan.box.empty());
        }

        // The labels: apart, inside the page, each drawn in its box and no
        // label's ink outside them.
        const size_t expectLabels = std::min(static_cast<size_t>(k.labels), plan.shown);
        ASSERT_EQ(plan.labels.size(), expectLabels);
        std::vector<const ChartPlacedLabel*> placed;
        for (const ChartPlacedLabel& l : plan.labels) {
            if (l.x1 > l.x0) placed.push_back(&l);
        }
        EXPECT_GE(placed.size(), expectLabels / 2) << "labels without a place";
        for (size_t i = 0; i < placed.size(); ++i) {
            const ChartPlacedLabel& l = *placed[i];
            EXPECT_TRUE(l.x0 >= 0 && l.y0 >= 0 && l.x1 <= layout.width && l.y1 <= layout.height) << l.text;
            for (size_t j = 0; j < i; ++j) {
                const ChartPlacedLabel& m = *placed[j];
                EXPECT_FALSE(l.x0 < m.x1 && m.x0 < l.x1 && l.y0 < m.y1 && m.y0 < l.y1) << l.text << " over " << m.text;
            }
        }
        std::vector<unsigned char> inBox(static_cast<size_t>(raster.width) * raster.height, 0);
        for (const ChartPlacedLabel* l : placed) {
            int ink = 0;
            for (int y = std::max(0, static_cast<int>(l->y0 * v.scale) - 1); y < std::min(raster.height, static_cast<int>(l->y1 * v.scale) + 2); ++y) {
                for (int x = std::max(0, static_cast<int>(l->x0 * v.scale) - 1); x < std::min(raster.width, static_cast<int>(l->x1 * v.scale) + 2); ++x) {
                    inBox[static_cast<size_t>(y) * raster.width + x] = 1;
                    ink += isInk(raster.at(x, y), Ink::label, v.light) ? 1 : 0;
                }
            }
            EXPECT_GE(ink, 5) << l->text << " not drawn in its box";
        }
        int stray = 0;
        for (int y = 0; y < raster.height; ++y) {
            for (int x = 0; x < raster.width; ++x) {
                if (inBox[static_cast<size_t>(y) * raster.width + x] == 0 && isInk(raster.at(x, y), Ink::label, v.light)) ++stray;
            }
        }
        EXPECT_EQ(stray, 0) << "label ink outside the labels' boxes";

        // The size law: the brightest disc has at least 4 times the area of
        // the faintest drawn, in the plan and in the raster.
        ASSERT_FALSE(plan.stars.empty());
        const ChartPlacedStar& top = plan.stars.front();
        const ChartPlacedStar& last = plan.stars.back();
        EXPECT_EQ(top.index, made.brightest);
        EXPECT_GE(top.r * top.r, 4 * last.r * last.r);
        const Centroid big = centroid(raster, top.x * v.scale, top.y * v.scale, (top.r + 1) * v.scale, v.light);
        const Centroid small = centroid(raster, last.x * v.scale, last.y * v.scale, (last.r + 0.5) * v.scale, v.light);
        EXPECT_GE(big.weight, 4 * small.weight) << "brightest " << big.weight << " faintest " << small.weight;

        // The legend: three magnitudes from the brightest drawn to the faintest.
        ASSERT_EQ(plan.legend.size(), 3u);
        EXPECT_NEAR(plan.legend[0], made.stars[top.index].mag, 0.5);
        EXPECT_NEAR(plan.legend[2], made.stars[last.index].mag, 0.5);
        EXPECT_TRUE(plan.legend[0] < plan.legend[1] && plan.legend[1] < plan.legend[2]);

        // The thinning: the cap brightest when the field holds more.
        const size_t cap = chartStarCap(layout, o.format);
        EXPECT_EQ(plan.shown, std::min(cap, made.stars.size()));
        EXPECT_EQ(plan.facts.find("brightest ") != std::string::npos, made.stars.size() > cap) << plan.facts;
        EXPECT_EQ(plan.compass, std::fabs(k.decDeg) + k.fovDeg / 2 < 90);

        if (ext == "svg") {
            std::string again;
            ASSERT_EQ(chartBytes(o, f, made.stars, "Guide Star Catalog", &again, msg, sizeof msg), 0) << msg;
            EXPECT_TRUE(again == readFile(path)) << "the SVG drawn again in the same process differs";
        }
    }
}

// The facts line, the title, the footer and the scale bar say what was asked.
TEST(ChartDrawing, TitleFactsAndFooterSayWhatWasAsked) {
    TempDir tmp;
    const struct {
        const char* what;
        ChartField field;
        const char* title;
        long long drawnAt;
        int stars;
        std::string facts, titleShown, footer, scale;
    } cases[] = {
        {"a count", {83.82 * kDeg, -5.5 * kDeg, 1.5 * kDeg, 12, 0, 0, 0, 0}, nullptr, 1767225600, 33,
         "Guide Star Catalog \u00b7 J2000 \u00b7 5:35:16.8 -5:30:00 \u00b7 FOV 1.5\u00b0 \u00b7 mag \u2264 12 \u00b7 33 stars", "",
         "drawn 2026-01-01 00:00 UTC \u00b7 starhaul " GSC_VERSION, "20 arcmin"},
        {"thinned, with a title", {305.5 * kDeg, 40.25 * kDeg, 10 * kDeg, 14, 0, 0, 0, 36115}, "Cygnus \x01X", 1767225600 + 3600 * 13 + 60 * 7, 3000,
         "Guide Star Catalog \u00b7 J2000 \u00b7 20:22:00.0 +40:15:00 \u00b7 FOV 10\u00b0 \u00b7 mag \u2264 14 \u00b7 brightest 1,847 of 36,115 shown",
         "Cygnus ?X", "drawn 2026-01-01 13:07 UTC \u00b7 starhaul " GSC_VERSION, "2\u00b0"},
        {"a box at a position angle, no date", {150 * kDeg, 0.2 / 3600 * kDeg, 2 * kDeg, 13, 1 * kDeg, 0.5 * kDeg, 30 * kDeg, 0}, "", -1, 2,
         "Guide Star Catalog \u00b7 J2000 \u00b7 10:00:00.0 +0:00:00 \u00b7 FOV 2\u00b0 \u00b7 box 1\u00b0 \u00d7 0.5\u00b0 PA 30\u00b0 \u00b7 mag \u2264 13 \u00b7 2 stars",
         "", "starhaul " GSC_VERSION, "30 arcmin"},
        {"a tiny field", {83.82 * kDeg, -5.39 * kDeg, 0.05 * kDeg, 16, 0, 0, 0, 0}, nullptr, 0, 2,
         "Guide Star Catalog \u00b7 J2000 \u00b7 5:35:16.8 -5:23:24 \u00b7 FOV 0.05\u00b0 \u00b7 mag \u2264 16 \u00b7 2 stars", "",
         "drawn 1970-01-01 00:00 UTC \u00b7 starhaul " GSC_VERSION, "30 arcsec"},
        {"the widest", {0, 30 * kDeg, 120 * kDeg, 20, 0, 0, 0, 0}, nullptr, 0, 2,
         "Guide Star Catalog \u00b7 J2000 \u00b7 0:00:00.0 +30:00:00 \u00b7 FOV 120\u00b0 \u00b7 mag \u2264 20 \u00b7 2 stars", "",
         "drawn 1970-01-01 00:00 UTC \u00b7 starhaul " GSC_VERSION, "30\u00b0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = tmp / "t.svg";
        ChartOptions o = optionsFor(path, "svg", 0, false);
        o.title = c.title;
        o.drawnAt = c.drawnAt;
        const MadeField made = makeStars(c.field, c.stars - 2, 3, c.field.mag, 3);
        ChartPlan plan;
        std::string bytes;
        char msg[256] = "";
        ASSERT_EQ(chartBytes(o, c.field, made.stars, "Guide Star Catalog", &bytes, msg, sizeof msg, &plan), 0) << msg;
        EXPECT_EQ(plan.facts, c.facts);
        EXPECT_EQ(plan.title, c.titleShown);
        EXPECT_EQ(plan.footer, c.footer);
        // The scale bar: round, and at most a third of the field.
        EXPECT_EQ(plan.scaleText, c.scale);
        EXPECT_LE(plan.scaleArcsec, c.field.fov / kDeg * 3600 / 3);
    }
}

// A count with thousands separated, as a chart's title writes it.
std::string grouped(size_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t k = 0; k < digits.size(); ++k) {
        if (k > 0 && (digits.size() - k) % 3 == 0) out += ',';
        out += digits[k];
    }
    return out;
}

// The rows of a CSV listing as the chart takes them, in the listing's order.
std::vector<ChartStar> starsOfCsv(const std::string& csv) {
    std::vector<ChartStar> stars;
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        char name[32], cls = 0;
        int region = 0, star = 0;
        double ra = 0, dec = 0, mag = 0;
        if (std::sscanf(line.c_str(), "%31[^,],%d,%d,%c,%lf,%lf,%lf", name, &region, &star, &cls, &ra, &dec, &mag) != 7) {
            ADD_FAILURE() << "unread row " << line;
            continue;
        }
        stars.push_back(ChartStar{region, star, cls == 'S', ra * kDeg, dec * kDeg, mag, cls});
    }
    return stars;
}

// A dense field from the generator: the chart of a count shows the
// brightest as --brightest lists them (magnitude order, the earlier listed
// first among equals) and says how many of how many; its PDF's table holds
// the labelled stars as the listing prints them; its title, footer and
// reticle are those asked for.
TEST_F(ChartTest, ADenseFieldShowsItsBrightestAsListedAndTabulatesTheLabelled) {
    ASSERT_STRNE(PDFTOTEXT, "") << "pdftotext not found when configured (poppler-utils)";
    const std::vector<std::string> field{"20:22:13", "40:15:24", "10", "14"};
    const RunResult gen = runProgram(gscgenPath(), {gscgenPath(), "--quiet", "--field", field[0], field[1], field[2], disc});
    ASSERT_EQ(gen.status, 0) << gen.err;
    auto run = [&](std::vector<std::string> args, const RunOptions& options = {}) {
        std::vector<std::string> all{"-r", disc, "-c", cache};
        all.insert(all.end(), args.begin(), args.end());
        all.insert(all.end(), field.begin(), field.end());
        return runStarhaul(all, options);
    };
    const RunResult count = run({});
    ASSERT_EQ(count.status, 0) << count.err;
    const size_t total = std::stoul(count.out);
    const RunResult csv = run({"--format=csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const std::vector<ChartStar> listed = starsOfCsv(csv.out);
    ASSERT_EQ(listed.size(), total);

    // The shown set is --brightest=N's, N from the chart's size, drawn
    // brightest first; kept so as they are fed, too.
    const std::string pngPath = tmp / "c.png", pdfPath = tmp / "c.pdf";
    ChartOptions png{};
    ASSERT_TRUE(parseChartFile(pngPath.c_str(), &png));
    const size_t cap = chartStarCap(png);
    ASSERT_LT(cap, total) << "the field is not dense enough to thin";
    const RunResult brightest = run({"--brightest=" + std::to_string(cap), "--format=csv"});
    ASSERT_EQ(brightest.status, 0) << brightest.err;
    const std::vector<ChartStar> expected = starsOfCsv(brightest.out);
    ASSERT_EQ(expected.size(), cap);
    const ChartField f{(20 + 22 / 60.0 + 13 / 3600.0) * 15 * kDeg, (40 + 15 / 60.0 + 24 / 3600.0) * kDeg, 10 * kDeg, 14, 0, 0, 0, 0};
    ChartPlan plan;
    char msg[256] = "";
    png.drawnAt = -1;
    png.freeCaches = 1;
    ASSERT_EQ(writeChart(png, f, listed, "Guide Star Catalog", msg, sizeof msg, &plan), 0) << msg;
    ASSERT_EQ(plan.stars.size(), cap);
    ChartStars fed(cap);
    for (const ChartStar& s : listed) ASSERT_EQ(fed.add(s), 0);
    const std::vector<ChartStar> kept = fed.kept();
    std::set<std::pair<int, int>> keptIds;
    for (const ChartStar& s : kept) keptIds.insert({s.region, s.star});
    EXPECT_EQ(fed.fed(), total);
    for (size_t k = 0; k < cap; ++k) {
        const ChartStar& shown = listed[plan.stars[k].index];
        EXPECT_EQ(std::make_pair(shown.region, shown.star), std::make_pair(expected[k].region, expected[k].star)) << "star " << k;
        EXPECT_EQ(keptIds.count({expected[k].region, expected[k].star}), 1u) << "star " << k << " not kept";
    }
    EXPECT_EQ(plan.facts.substr(plan.facts.rfind(" \u00b7 ") + 4),
              "brightest " + grouped(cap) + " of " + grouped(total) + " shown");

    // The tool's PDF: the texts asked for and the table of the 12 labelled.
    RunOptions dated;
    dated.env["SOURCE_DATE_EPOCH"] = "1767225600";
    const RunResult pdf = run({"--chart=" + tmp / "c.pdf", "--chart-labels=12", "--chart-title=Cygnus X"}, dated);
    ASSERT_EQ(pdf.status, 0) << pdf.err;
    EXPECT_EQ(pdf.out, count.out);
    const RunResult text = runProgram(PDFTOTEXT, {PDFTOTEXT, "-layout", tmp / "c.pdf", "-"});
    ASSERT_EQ(text.status, 0) << text.err;
    ChartOptions pdfOptions{};
    ASSERT_TRUE(parseChartFile(pdfPath.c_str(), &pdfOptions));
    for (const std::string& line :
         {std::string("Cygnus X"),
          "Guide Star Catalog \u00b7 J2000 \u00b7 20:22:13.0 +40:15:24 \u00b7 FOV 10\u00b0 \u00b7 mag \u2264 14 \u00b7 brightest " +
              grouped(chartStarCap(pdfOptions)) + " of " + grouped(total) + " shown",
          std::string("drawn 2026-01-01 00:00 UTC \u00b7 starhaul " GSC_VERSION)}) {
        EXPECT_NE(text.out.find(line), std::string::npos) << line << "\nnot in\n" << text.out;
    }
    std::vector<std::string> table;
    const std::regex row("([0-9]{4}-[0-9]{4}) +([0-9]+:[0-9]{2}:[0-9]{2}\\.[0-9]{2}) +([-+][0-9]+:[0-9]{2}:[0-9]{2}\\.[0-9]) +([0-9]+\\.[0-9]{2}) +([A-Z])");
    for (auto m = std::sregex_iterator(text.out.begin(), text.out.end(), row); m != std::sregex_iterator(); ++m) {
        table.push_back((*m)[1].str() + " " + (*m)[2].str() + " " + (*m)[3].str() + " " + (*m)[4].str() + " " + (*m)[5].str());
    }
    const RunResult labelled = run({"--brightest=12"});
    ASSERT_EQ(labelled.status, 0) << labelled.err;
    std::vector<std::string> rows;
    std::istringstream in(labelled.out);
    for (std::string line; std::getline(in, line);) {
        // "GSC 3145-0054,f|S,19:59:36.17,  41:31:57.6,3.01"
        char id[16], cls, ra[32], dec[32];
        double mag;
        ASSERT_EQ(std::sscanf(line.c_str(), "GSC %15[0-9-],f|%c,%31[^,],%31[^,],%lf", id, &cls, ra, dec, &mag), 5) << line;
        std::string d = dec + std::strspn(dec, " ");
        if (d[0] != '-') d = "+" + d;
        char magText[16];
        std::snprintf(magText, sizeof magText, "%.2f", mag);
        rows.push_back(std::string(id) + " " + (ra + std::strspn(ra, " ")) + " " + d + " " + magText + " " + cls);
    }
    EXPECT_EQ(table, rows);

    // A mark given in the unit-mark forms: the reticle where the projection puts it.
    const RunResult marked = run({"--chart=" + tmp / "m.png", "--chart-mark=20h30m00s,+41d30m"});
    ASSERT_EQ(marked.status, 0) << marked.err;
    const Raster raster = readPng(tmp / "m.png");
    const ChartLayout layout = chartLayout(ChartFormat::png, 0);
    double xi, eta;
    gnomonic(f.ra, f.dec, 307.5 * kDeg, 41.5 * kDeg, &xi, &eta);
    const double s = chartScale(layout, f), x = layout.cx - xi * s, y = layout.cy - eta * s;
    const Centroid c = inkCentroid(raster, x, y, 26, Ink::reticle, false);
    EXPECT_GT(c.weight, 0);
    EXPECT_LE(std::hypot(c.x - x, c.y - y), 1.0) << c.x << "," << c.y << " for " << x << "," << y;
    EXPECT_EQ(inkCentroid(raster, layout.cx, layout.cy, 26, Ink::reticle, false).weight, 0) << "a reticle at the centre too";
}

// The service's /chart.png is the tool's PNG of the same cone (the date set
// alike); a bad request is refused with 400 and a line saying why.
TEST_F(ChartTest, TheServicesChartIsTheToolsPng) {
    writeFieldDisc(disc, orion);
    RunOptions dated;
    dated.env["SOURCE_DATE_EPOCH"] = "1767225600";
    const RunResult tool = runStarhaul({"-r", disc, "-c", cache, "--chart=" + tmp / "c.png", "--deg", "83.82", "-5.39", "1.5", "13"}, dated);
    ASSERT_EQ(tool.status, 0) << tool.err;
    const std::vector<const char*> paths{disc.c_str()};
    GSCConfig config{};
    config.cdpaths = paths.data();
    config.ncdpaths = 1;
    config.chpath = cache.c_str();
    char msg[GSC_MSGLEN] = "";
    GSCCatalog* cat = GSCOpen(&config, msg);
    ASSERT_NE(cat, nullptr) << msg;
    serve::ServiceSettings settings;
    settings.discs = {disc};
    settings.cache = cache;
    settings.maxRadius = 10;
    settings.maxRecords = 10;  // a chart is bounded by what it shows, not by the table's limit
    settings.listen = "127.0.0.1:1";
    setenv("SOURCE_DATE_EPOCH", "1767225600", 1);
    const serve::Reply r = serve::answer(cat, settings, "GET", "/chart.png?RA=83.82&DEC=-5.39&SR=0.75&MAG=13", false, "");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.contentType, "image/png");
    EXPECT_TRUE(r.body == readFile(tmp / "c.png")) << "the service's chart differs from the tool's";
    const struct {
        const char* query;
        const char* says;
    } refused[] = {
        {"/chart.png?DEC=-5.39&SR=0.75", "RA"},
        {"/chart.png?RA=83.82&DEC=-5.39&SR=11", "SR"},
        {"/chart.png?RA=83.82&DEC=-5.39&SR=0", "SR"},
        {"/chart.png?RA=83.82&DEC=-95&SR=1", "DEC"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.query);
        const serve::Reply bad = serve::answer(cat, settings, "GET", c.query, false, "");
        EXPECT_EQ(bad.status, 400);
        EXPECT_EQ(bad.contentType, "text/plain; charset=utf-8");
        EXPECT_NE(bad.body.find(c.says), std::string::npos) << bad.body;
        EXPECT_EQ(std::count(bad.body.begin(), bad.body.end(), '\n'), 1) << bad.body;
    }
    EXPECT_NE(serve::answer(cat, settings, "GET", "/", false, "").body.find("/chart.png?RA="), std::string::npos);
    unsetenv("SOURCE_DATE_EPOCH");
    GSCClose(cat);
    chartFreeCaches();  // as a server does at its end
}
}  // namespace
