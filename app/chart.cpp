// chart.cpp - draws the finding chart with cairo (one drawing for the PDF,
// SVG and PNG surfaces) and writes it whole under a temporary name that is
// renamed into place.
#include "chart.h"
#include "chartfits.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include <starhaul/gsc.h>

#include "constants.h"
#include "sexagesimal.h"
#include "wholefile.h"

namespace {

// cairo is loaded when a chart is drawn, not at each start: its libraries
// would add a millisecond to every run. The calls below are cairo's own,
// through pointers of their declared types.
#define CHART_CAIRO_CALLS(X)                                                                                 \
    X(cairo_arc)                                                                                             \
    X(cairo_clip)                                                                                            \
    X(cairo_close_path) X(cairo_create) X(cairo_debug_reset_static_data) X(cairo_destroy) X(cairo_fill) X(   \
        cairo_font_extents) X(cairo_image_surface_create) X(cairo_image_surface_get_data)                    \
        X(cairo_image_surface_get_height) X(cairo_image_surface_get_stride) X(cairo_image_surface_get_width) \
            X(cairo_line_to) X(cairo_move_to) X(cairo_new_path) X(cairo_new_sub_path) X(cairo_paint)         \
                X(cairo_pdf_surface_create_for_stream) X(cairo_rectangle) X(cairo_restore) X(cairo_save)     \
                    X(cairo_select_font_face) X(cairo_set_font_size) X(cairo_set_line_cap)                   \
                        X(cairo_set_line_width) X(cairo_set_source_rgb) X(cairo_set_source_surface)          \
                            X(cairo_show_text) X(cairo_status) X(cairo_status_to_string) X(cairo_stroke) X(cairo_font_options_create) X(cairo_font_options_set_hint_style) X(cairo_font_options_set_hint_metrics) X(cairo_font_options_set_antialias) X(cairo_set_font_options) X(cairo_font_options_destroy) X(cairo_stroke_preserve) X(cairo_text_path) X(cairo_set_line_join)     \
                                X(cairo_surface_destroy) X(cairo_surface_finish) X(cairo_surface_flush)      \
                                    X(cairo_surface_status) X(cairo_svg_surface_create_for_stream)           \
                                        X(cairo_svg_surface_set_document_unit) X(cairo_pdf_surface_set_metadata) X(cairo_text_extents)
#define CHART_CAIRO_POINTER(f) decltype(&::f) f = nullptr;
CHART_CAIRO_CALLS(CHART_CAIRO_POINTER)
#undef CHART_CAIRO_POINTER

constexpr char kCairoLibrary[] = "libcairo.so.2";  // the run-time name of Debian's libcairo2

// libpng (which cairo loads too) writes the PNG: cairo's own writer
// compresses at libpng's default level, which takes longer than drawing.
#define CHART_PNG_CALLS(X)                                                                                 \
    X(png_create_write_struct)                                                                             \
    X(png_create_info_struct)                                                                              \
    X(png_destroy_write_struct) X(png_get_error_ptr) X(png_get_io_ptr) X(png_set_write_fn) X(png_set_IHDR) \
        X(png_set_compression_level) X(png_set_filter) X(png_write_info) X(png_write_row) X(png_write_end) \
            X(png_error)
#define CHART_PNG_POINTER(f) decltype(&::f) f = nullptr;
CHART_PNG_CALLS(CHART_PNG_POINTER)
#undef CHART_PNG_POINTER
constexpr char kPngLibrary[] = "libpng16.so.16";  // the run-time name of Debian's libpng16-16

// Loads cairo and libpng once: "", or why they could not be loaded.
std::string loadLibraries() {
    static std::mutex loading;
    static bool loaded = false;
    const std::lock_guard<std::mutex> hold(loading);
    if (loaded) return "";
    const char* name = kCairoLibrary;
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return dlerror();
#define CHART_RESOLVE(f)                                  \
    f = reinterpret_cast<decltype(f)>(dlsym(handle, #f)); \
    if (f == nullptr) return std::string(name) + ": no " #f;
    CHART_CAIRO_CALLS(CHART_RESOLVE)
    name = kPngLibrary;
    handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return dlerror();
    CHART_PNG_CALLS(CHART_RESOLVE)
#undef CHART_RESOLVE
    loaded = true;
    return "";
}


using support::kPi;
constexpr double kHalfPi = kPi / 2;
constexpr double kPointsPerMm = chartblock::kPointsPerMm;
// Every size below is in units of the chart block (chart.h).
constexpr double kBlockUnits = chartblock::kUnits;
constexpr double kPlotCentreY = chartblock::kPlotCentreY;
constexpr double kPlotRadius = chartblock::kPlotRadius;
constexpr double kMargin = 16;
constexpr double kTitleBand = 56;  // from the block's top to the plot area
constexpr double kFootTop = 928;  // the legend and the scale bar below it
constexpr double kFootMiddle = 956;
constexpr double kFooterLine = 996;  // the date and the program, centred on it
// The size law: disc radius from kFaintRadius at the faintest star drawn to
// kBrightRadius at the brightest (at least kLeastSpan magnitudes brighter),
// in proportion to the magnitudes between; the growth above kFaintRadius
// cut (down to kLeastGrowth of it) so that the discs together cover at most
// kMostCovered of the field's area.
constexpr double kFaintRadius = 1.5;
constexpr double kBrightRadius = 9;
constexpr double kLeastSpan = 3;
constexpr double kMostCovered = 0.12;
constexpr double kLeastGrowth = 0.4;
constexpr double kHalo = 0.8;           // background ring around a disc
constexpr double kOpenMinRadius = 2;    // smallest open circle of a non-stellar object
constexpr double kOpenLine = 0.8;       // its line's width
constexpr double kLabelHalo = 2.6;      // width of the background stroke around a label's glyphs
constexpr int kLineSamples = 256;       // points of one grid line
constexpr double kGridLines = 6;        // most grid lines across the field in each direction
constexpr double kCell = 2;             // side of the occupancy's cells

struct Colour {
    double r, g, b;
};
// The colours of a chart: light on dark for the screen, dark on light for paper.
struct Palette {
    Colour background, star, grid, outline, tick, label, text, reticle, footprint;
};
constexpr Palette kDark{{0, 0, 0},          {1, 1, 1},       {0.30, 0.30, 0.38}, {0.75, 0.20, 0.20},
                        {0.62, 0.62, 0.70}, {1.0, 0.8, 0.3}, {0.88, 0.88, 0.88}, {0.25, 0.95, 0.35},
                        {0.30, 0.75, 1.0}};
constexpr Palette kLight{{1, 1, 1},          {0, 0, 0},          {0.68, 0.68, 0.76}, {0.75, 0.15, 0.15},
                         {0.35, 0.35, 0.42}, {0.10, 0.20, 0.70}, {0.08, 0.08, 0.08}, {0.0, 0.55, 0.10},
                         {0.85, 0.40, 0.0}};

void setColour(cairo_t* cr, const Colour& c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

struct Point {
    double x, y;
};
struct Box {
    double x0, y0, x1, y1;
};
double overlap(const Box& a, const Box& b) {
    const double w = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
    const double h = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
    return w > 0 && h > 0 ? w * h : 0;
}

// The gnomonic projection on the field's centre into page coordinates.
class Projection {
public:
    Projection(const ChartLayout& layout, const ChartField& field)
        : ra0_(field.ra),
          sd0_(std::sin(field.dec)),
          cd0_(std::cos(field.dec)),
          cx_(layout.cx),
          cy_(layout.cy),
          scale_(chartScale(layout, field)) {}
    // (ra, dec) radians to the page; false for a point a quarter circle or
    // more from the centre.
    bool project(double ra, double dec, Point* p) const {
        const double sd = std::sin(dec), cd = std::cos(dec);
        const double dra = ra - ra0_;
        const double cosc = sd0_ * sd + cd0_ * cd * std::cos(dra);
        if (cosc <= 1e-9) return false;
        const double xi = cd * std::sin(dra) / cosc;
        const double eta = (cd0_ * sd - sd0_ * cd * std::cos(dra)) / cosc;
        *p = plane(xi, eta);
        return true;
    }
    // Standard coordinates (tangent plane) to the page.
    Point plane(double xi, double eta) const { return Point{cx_ - xi * scale_, cy_ - eta * scale_}; }
    double scale() const { return scale_; }  // page units per radian at the centre

private:
    double ra0_, sd0_, cd0_, cx_, cy_, scale_;
};

// The field circle on the page.
struct Outline {
    double cx, cy, radius;
    bool inside(const Point& p) const { return std::hypot(p.x - cx, p.y - cy) <= radius; }
    void path(cairo_t* cr) const {
        cairo_new_path(cr);
        cairo_arc(cr, cx, cy, radius, 0, 2 * kPi);
        cairo_close_path(cr);
    }
};

// What is taken on the page (marks, labels), as a bitmap of square cells: a
// box takes every cell it touches, so that a box meeting no taken cell
// overlaps nothing taken. A look-up costs the cells of its box, whatever
// was taken before.
class Occupancy {
public:
    Occupancy(double width, double height, double cell)
        : cell_(cell),
          cols_(static_cast<int>(width / cell) + 1),
          rows_(static_cast<int>(height / cell) + 1),
          taken_(static_cast<size_t>(cols_) * rows_, 0) {}
    void add(const Box& b) {
        forCells(b, [&](size_t at, const Box&) {
            taken_[at] = 1;
            return false;
        });
    }
    // Area of b over taken cells.
    double covered(const Box& b) const {
        double area = 0;
        forCells(b, [&](size_t at, const Box& cell) {
            if (taken_[at] != 0) area += overlap(b, cell);
            return false;
        });
        return area;
    }
    // Whether b meets a taken cell.
    bool any(const Box& b) const {
        return forCells(b, [&](size_t at, const Box&) { return taken_[at] != 0; });
    }

private:
    // Calls f(cell's index, cell's box) for the cells b touches until it returns true.
    template <class F>
    bool forCells(const Box& b, F f) const {
        const int c0 = std::clamp(static_cast<int>(std::floor(b.x0 / cell_)), 0, cols_ - 1);
        const int c1 = std::clamp(static_cast<int>(std::floor(b.x1 / cell_)), 0, cols_ - 1);
        const int r0 = std::clamp(static_cast<int>(std::floor(b.y0 / cell_)), 0, rows_ - 1);
        const int r1 = std::clamp(static_cast<int>(std::floor(b.y1 / cell_)), 0, rows_ - 1);
        for (int r = r0; r <= r1; ++r) {
            for (int c = c0; c <= c1; ++c) {
                const Box cell{c * cell_, r * cell_, (c + 1) * cell_, (r + 1) * cell_};
                if (f(static_cast<size_t>(r) * cols_ + c, cell)) return true;
            }
        }
        return false;
    }
    double cell_;
    int cols_, rows_;
    std::vector<unsigned char> taken_;
};


// The smallest step of steps (increasing) that divides span into at most
// most parts; the largest when none does.
long pickStep(double span, const long* steps, size_t n, double most) {
    for (size_t k = 0; k < n; ++k) {
        if (span / steps[k] <= most) return steps[k];
    }
    return steps[n - 1];
}
// Grid steps: right ascension in seconds of time, declination in arc seconds.
constexpr long kRaSteps[] = {1,   2,   5,    10,   15,   20,   30,    60,    120,  300,
                             600, 900, 1200, 1800, 3600, 7200, 10800, 14400, 21600};
constexpr long kDecSteps[] = {1,   2,    5,    10,   15,   20,    30,    60,    120,   300,   600,
                              900, 1200, 1800, 3600, 7200, 18000, 36000, 54000, 72000, 108000};

void raText(long seconds, long step, char* out, size_t len) {
    seconds = ((seconds % 86400) + 86400) % 86400;
    const long h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
    if (step % 3600 == 0) {
        std::snprintf(out, len, "%ldh", h);
    } else if (step % 60 == 0) {
        std::snprintf(out, len, "%ldh%02ldm", h, m);
    } else {
        std::snprintf(out, len, "%ldh%02ldm%02lds", h, m, s);
    }
}

void decText(long arcsec, long step, char* out, size_t len) {
    const char sign = arcsec < 0 ? '-' : '+';
    const long a = std::labs(arcsec);
    const long d = a / 3600, m = a % 3600 / 60, s = a % 60;
    if (step % 3600 == 0) {
        std::snprintf(out, len, "%c%ld\u00b0", sign, d);
    } else if (step % 60 == 0) {
        std::snprintf(out, len, "%c%ld\u00b0%02ld'", sign, d, m);
    } else {
        std::snprintf(out, len, "%c%ld\u00b0%02ld'%02ld\"", sign, d, m, s);
    }
}


// Scale bar lengths, arc seconds.
constexpr double kBarLengths[] = {0.1,  0.2,  0.5,  1,    2,     5,     10,    15,    20,    30,   60,
                                  120,  300,  600,  900,  1200,  1800,  3600,  7200,  18000, 36000, 54000,
                                  72000, 108000};

// Everything one drawing needs.
struct Chart {
    cairo_t* cr;
    ChartLayout layout;
    ChartField field;
    const ChartOptions* options;
    const Palette* colours;
    Projection projection;
    Outline outline;
    double u;       // the layout's unit
    double ox, oy;  // the chart block's top left corner
    double bright;  // magnitude of the largest disc
    double brightest;  // of the brightest star drawn
    double faint;   // magnitude of the smallest disc
    double growth;  // share of the size law's growth kept in a crowded field
    Occupancy taken;     // marks and labels
    Occupancy labelled;  // labels alone
    std::vector<Box> gridLabels;
    ChartPlan* plan;  // or null
};

// Where mag lies from the faint end (0) to the bright end (1).
double brightness(double mag, double bright, double faint) {
    return std::clamp((faint - mag) / (faint - bright), 0.0, 1.0);
}

// Radius of a disc in layout units.
double discRadius(const Chart& c, double mag) {
    return kFaintRadius + (kBrightRadius - kFaintRadius) * c.growth * brightness(mag, c.bright, c.faint);
}

// The growth that makes the discs of the shown stars cover kMostCovered of
// a field circle of radius units at most: the root of sum (a + b g t)^2 = area.
double crowdedGrowth(const std::vector<ChartStar>& stars, const std::vector<size_t>& shown, double bright,
                     double faint, double radius) {
    const double a = kFaintRadius, b = kBrightRadius - kFaintRadius;
    double st = 0, st2 = 0;
    for (size_t k : shown) {
        const double t = brightness(stars[k].mag, bright, faint);
        st += t;
        st2 += t * t;
    }
    const double n = static_cast<double>(shown.size());
    const double qa = b * b * st2, qb = 2 * a * b * st, qc = n * a * a - kMostCovered * radius * radius;
    if (qa + qb + qc <= 0) return 1;  // the full law fits
    if (qc >= 0) return kLeastGrowth;
    const double g = (-qb + std::sqrt(qb * qb - 4 * qa * qc)) / (2 * qa);
    return std::clamp(g, kLeastGrowth, 1.0);
}

// Text of size at p: anchor (ax, ay) 0..1 of its box (0.5 0.5: centred).
Box textBox(Chart& c, const char* text, double size, Point p, double ax, double ay) {
    cairo_set_font_size(c.cr, size);
    cairo_text_extents_t te;
    cairo_font_extents_t fe;
    cairo_text_extents(c.cr, text, &te);
    cairo_font_extents(c.cr, &fe);
    const double w = te.x_advance, h = fe.ascent + fe.descent;
    const double x0 = p.x - ax * w, y0 = p.y - ay * h;
    return Box{x0, y0, x0 + w, y0 + h};
}
void showText(Chart& c, const char* text, double size, const Box& b) {
    cairo_set_font_size(c.cr, size);
    cairo_font_extents_t fe;
    cairo_font_extents(c.cr, &fe);
    cairo_new_path(c.cr);
    cairo_move_to(c.cr, b.x0, b.y0 + fe.ascent);
    cairo_show_text(c.cr, text);
}
// Text in colour over a stroke of the background around its glyphs, so that
// it reads over stars and lines.
void haloText(Chart& c, const char* text, double size, const Box& b, const Colour& colour) {
    cairo_set_font_size(c.cr, size);
    cairo_font_extents_t fe;
    cairo_font_extents(c.cr, &fe);
    cairo_new_path(c.cr);
    cairo_move_to(c.cr, b.x0, b.y0 + fe.ascent);
    cairo_text_path(c.cr, text);
    setColour(c.cr, c.colours->background);
    cairo_set_line_width(c.cr, kLabelHalo * c.u);
    cairo_set_line_join(c.cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke_preserve(c.cr);
    setColour(c.cr, colour);
    cairo_fill(c.cr);
}
// A text of size at p, made smaller until it is at most room wide.
Box fittedBox(Chart& c, const char* text, double* size, Point p, double ax, double ay, double room) {
    Box b = textBox(c, text, *size, p, ax, ay);
    if (b.x1 - b.x0 > room) {
        *size *= room / (b.x1 - b.x0);
        b = textBox(c, text, *size, p, ax, ay);
    }
    return b;
}


// A line of the grid: a curve on the sky from t = 0 to 1.
struct GridLine {
    bool isRa;
    double value;   // radians: the RA of an hour line, the Dec of a parallel
    double lo, hi;  // the other coordinate's range, radians
    bool at(const Chart& c, double t, Point* p) const {
        const double v = lo + (hi - lo) * t;
        return isRa ? c.projection.project(value, v, p) : c.projection.project(v, value, p);
    }
};

void strokeLine(Chart& c, const GridLine& line) {
    bool pen = false;
    for (int k = 0; k <= kLineSamples; ++k) {
        Point p{};
        if (!line.at(c, static_cast<double>(k) / kLineSamples, &p)) {
            pen = false;
            continue;
        }
        if (pen) {
            cairo_line_to(c.cr, p.x, p.y);
        } else {
            cairo_move_to(c.cr, p.x, p.y);
        }
        pen = true;
    }
}

// Where a grid line meets the outline (hour lines: the lowest such point,
// parallels: the leftmost); false when it does not cross it.
bool crossing(const Chart& c, const GridLine& line, Point* best) {
    bool found = false;
    Point prev{};
    bool prevOk = false;
    for (int k = 0; k <= kLineSamples; ++k) {
        Point p{};
        const double t = static_cast<double>(k) / kLineSamples;
        const bool ok = line.at(c, t, &p);
        if (ok && prevOk && c.outline.inside(p) != c.outline.inside(prev)) {
            // Halve the step down to the crossing.
            double a = static_cast<double>(k - 1) / kLineSamples, b = t;
            const bool aInside = c.outline.inside(prev);
            Point q = p;
            for (int i = 0; i < 30; ++i) {
                const double m = (a + b) / 2;
                Point pm{};
                if (!line.at(c, m, &pm)) break;
                q = pm;
                if (c.outline.inside(pm) == aInside) {
                    a = m;
                } else {
                    b = m;
                }
            }
            const bool better = !found || (line.isRa ? q.y > best->y : q.x < best->x);
            if (better) *best = q;
            found = true;
        }
        prev = p;
        prevOk = ok;
    }
    return found;
}

// A grid line's label: outside the outline where the line crosses it, else
// at the line's lower left point inside.
void labelLine(Chart& c, const GridLine& line, const char* text) {
    const double size = 12 * c.u;
    Point p{};
    Box b;
    if (crossing(c, line, &p)) {
        double dx = p.x - c.outline.cx, dy = p.y - c.outline.cy;
        const double d = std::hypot(dx, dy);
        dx = d > 0 ? dx / d : 0;
        dy = d > 0 ? dy / d : 1;
        const Point anchor{p.x + dx * 4 * c.u, p.y + dy * 4 * c.u};
        b = textBox(c, text, size, anchor, 0.5 - dx / 2, 0.5 - dy / 2);
    } else {
        bool found = false;
        for (int k = 0; k <= kLineSamples; ++k) {
            Point q{};
            if (!line.at(c, static_cast<double>(k) / kLineSamples, &q) || !c.outline.inside(q)) continue;
            if (!found || (q.y - q.x) > (p.y - p.x)) p = q;
            found = true;
        }
        if (!found) return;
        b = textBox(c, text, size, p, 0.5, 0.5);
        cairo_set_source_rgb(c.cr, c.colours->background.r, c.colours->background.g, c.colours->background.b);
        cairo_rectangle(c.cr, b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0);
        cairo_fill(c.cr);
    }
    for (const Box& other : c.gridLabels) {
        if (overlap(b, other) > 0) return;
    }
    c.gridLabels.push_back(b);
    c.taken.add(b);
    setColour(c.cr, c.colours->tick);
    showText(c, text, size, b);
}

// The RA and Dec lines at round values for the field's size, and their labels.
void drawGrid(Chart& c) {
    const ChartField& f = c.field;
    const double r = f.fov / 2;
    const bool aroundPole = std::fabs(f.dec) + r >= kHalfPi - 1e-9 || std::sin(r) >= std::cos(f.dec);
    const double dra = aroundPole ? kPi : std::asin(std::sin(r) / std::cos(f.dec));
    const double decLo = std::max(-kHalfPi, f.dec - r), decHi = std::min(kHalfPi, f.dec + r);

    constexpr double kSecondsPerRadianRa = 43200 / kPi, kArcsecPerRadian = 648000 / kPi;
    const long raStep = pickStep(2 * dra * kSecondsPerRadianRa, kRaSteps, std::size(kRaSteps), kGridLines);
    const long decStep =
        pickStep((decHi - decLo) * kArcsecPerRadian, kDecSteps, std::size(kDecSteps), kGridLines);

    std::vector<std::pair<GridLine, std::string>> lines;
    char text[32];
    long kLo, kHi;
    if (aroundPole) {
        kLo = 0;
        kHi = 86400 / raStep - 1;
    } else {
        kLo = static_cast<long>(std::ceil((f.ra - dra) * kSecondsPerRadianRa / raStep));
        kHi = static_cast<long>(std::floor((f.ra + dra) * kSecondsPerRadianRa / raStep));
    }
    for (long k = kLo; k <= kHi; ++k) {
        raText(k * raStep, raStep, text, sizeof text);
        // Drawn a little beyond the field, so that each hour line crosses its edge.
        lines.push_back({GridLine{true, k * raStep / kSecondsPerRadianRa,
                                  std::max(-kHalfPi, decLo - r * 0.05), std::min(kHalfPi, decHi + r * 0.05)},
                         text});
    }
    const double reach = aroundPole ? kPi : std::min(kPi, dra * 1.05);
    for (long k = static_cast<long>(std::ceil(decLo * kArcsecPerRadian / decStep));
         k <= static_cast<long>(std::floor(decHi * kArcsecPerRadian / decStep)); ++k) {
        if (std::labs(k * decStep) >= 324000) continue;  // a pole is a point
        decText(k * decStep, decStep, text, sizeof text);
        lines.push_back({GridLine{false, k * decStep / kArcsecPerRadian, f.ra - reach, f.ra + reach}, text});
    }

    cairo_save(c.cr);
    c.outline.path(c.cr);
    cairo_clip(c.cr);
    cairo_new_path(c.cr);
    for (const auto& [line, label] : lines) strokeLine(c, line);
    setColour(c.cr, c.colours->grid);
    cairo_set_line_width(c.cr, 0.7 * c.u);
    cairo_stroke(c.cr);
    cairo_restore(c.cr);
    for (const auto& [line, label] : lines) labelLine(c, line, label.c_str());
}


// A star's mark: a filled disc, or an open circle for a non-stellar object,
// with a halo in the background colour where it would touch a mark drawn before.
struct Disc {
    Point p;
    double r;  // page units, as drawn
    bool stellar;
    bool halo;
};

// The radius a mark of radius r is drawn with.
double shownRadius(double r, bool stellar, double u) { return stellar ? r : std::max(r, kOpenMinRadius * u); }

// Marks of one radius and kind at once, as dots (closed paths of one point,
// stroked with round caps as wide as the dot; their places to 1/64 unit, so
// that a PDF or SVG spells them short), each set stroked once for all: the
// halos, then the discs, then for open circles their inside cleared again.
void drawMarks(cairo_t* cr, const Palette& colours, double u, const Disc* marks, size_t n) {
    if (n == 0) return;
    auto dots = [&](bool halosOnly, double radius, const Colour& colour) {
        cairo_new_path(cr);
        for (size_t k = 0; k < n; ++k) {
            if (halosOnly && !marks[k].halo) continue;
            cairo_move_to(cr, std::round(marks[k].p.x * 64) / 64, std::round(marks[k].p.y * 64) / 64);
            cairo_close_path(cr);
        }
        cairo_set_line_width(cr, 2 * radius);
        setColour(cr, colour);
        cairo_stroke(cr);
    };
    const double r = marks[0].r;
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    dots(true, r + kHalo * u, colours.background);
    dots(false, r, colours.star);
    if (!marks[0].stellar) dots(false, r - kOpenLine * u, colours.background);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
}

// Marks on a raster, each stamped from a small image of its radius (to a
// quarter pixel) and its position's quarter-pixel phase, drawn once by
// drawMarks: a stamp costs cairo a fraction of a stroke.
class Stamps {
public:
    Stamps(const Palette& colours, double u) : colours_(colours), u_(u) {}
    ~Stamps() {
        for (auto& [key, image] : images_) cairo_surface_destroy(image);
    }
    Stamps(const Stamps&) = delete;
    Stamps& operator=(const Stamps&) = delete;

    void stamp(cairo_t* cr, const Disc& d) {
        constexpr int kPhases = 4;
        const double qx = std::round(d.p.x * kPhases) / kPhases, qy = std::round(d.p.y * kPhases) / kPhases;
        const double bx = std::floor(qx), by = std::floor(qy);
        const int fx = static_cast<int>((qx - bx) * kPhases), fy = static_cast<int>((qy - by) * kPhases);
        const long r4 = std::lround(d.r * 4);
        const long key =
            (((r4 * 2 + (d.stellar ? 1 : 0)) * 2 + (d.halo ? 1 : 0)) * kPhases + fx) * kPhases + fy;
        auto it = images_.find(key);
        if (it == images_.end()) {
            const double r = r4 / 4.0;
            const int half = static_cast<int>(std::ceil(r + kHalo * u_)) + 2;
            cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2 * half, 2 * half);
            cairo_t* ic = cairo_create(image);
            const Disc mark{
                Point{half + static_cast<double>(fx) / kPhases, half + static_cast<double>(fy) / kPhases}, r,
                d.stellar, d.halo};
            drawMarks(ic, colours_, u_, &mark, 1);
            cairo_destroy(ic);
            it = images_.emplace(key, image).first;
            halves_[key] = half;
        }
        const int half = halves_[key];
        cairo_set_source_surface(cr, it->second, bx - half, by - half);
        cairo_rectangle(cr, bx - half, by - half, 2 * half, 2 * half);
        cairo_fill(cr);
    }

private:
    const Palette& colours_;
    double u_;
    std::map<long, cairo_surface_t*> images_;
    std::map<long, int> halves_;
};



// The stars shown: the cap brightest, in the listing's order of the brightest
// (magnitude, then the order fed), brightest first.
std::vector<size_t> brightestShown(const std::vector<ChartStar>& stars, size_t cap) {
    std::vector<size_t> order(stars.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    auto before = [&](size_t a, size_t b) {
        return stars[a].mag < stars[b].mag || (stars[a].mag == stars[b].mag && a < b);
    };
    if (order.size() > cap) {
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(cap), order.end(), before);
        order.resize(cap);
    }
    std::sort(order.begin(), order.end(), before);
    return order;
}

// Draws the shown stars, brightest first, their marks taken for the halos
// and the labels; their places into at (NaN: not drawn). A raster stamps
// each mark; a page of vectors strokes the marks of one radius (to a
// quarter unit) at once, stars then other objects.
void drawStars(Chart& c, const std::vector<ChartStar>& stars, const std::vector<size_t>& order, bool raster,
               std::vector<Point>& at) {
    at.assign(order.size(), Point{NAN, NAN});
    Stamps stamps(*c.colours, c.u);
    std::vector<Disc> discs, circles;
    auto flush = [&]() {
        drawMarks(c.cr, *c.colours, c.u, discs.data(), discs.size());
        drawMarks(c.cr, *c.colours, c.u, circles.data(), circles.size());
        discs.clear();
        circles.clear();
    };
    double radius = -1;
    for (size_t i = 0; i < order.size(); ++i) {
        const ChartStar& s = stars[order[i]];
        Point p{};
        if (!c.projection.project(s.ra, s.dec, &p)) continue;
        at[i] = p;
        const double r = std::round(discRadius(c, s.mag) * 4) / 4 * c.u;
        const double shown = shownRadius(r, s.stellar, c.u), reach = shown + kHalo * c.u;
        const Disc d{p, shown, s.stellar, c.taken.any(Box{p.x - reach, p.y - reach, p.x + reach, p.y + reach})};
        c.taken.add(Box{p.x - shown, p.y - shown, p.x + shown, p.y + shown});
        if (c.plan != nullptr) c.plan->stars.push_back(ChartPlacedStar{order[i], p.x, p.y, shown});
        if (raster) {
            stamps.stamp(c.cr, d);
            continue;
        }
        if (r != radius) flush();
        radius = r;
        (s.stellar ? discs : circles).push_back(d);
    }
    flush();
}

// A star's number as the listing names it: "3156-4625".
std::string starId(const ChartStar& s) {
    char text[32];
    if (s.region > 0) {
        std::snprintf(text, sizeof text, "%04d-%04d", s.region, s.star);
    } else {
        std::snprintf(text, sizeof text, "%d", s.star);
    }
    return text;
}

// The label of a star: its number, its magnitude to 0.1, or both.
std::string labelOf(const ChartStar& s, ChartLabelText what) {
    char mag[32];
    std::snprintf(mag, sizeof mag, "%.1f", s.mag);
    switch (what) {
    case ChartLabelText::id: return starId(s);
    case ChartLabelText::mag: return mag;
    case ChartLabelText::both: break;
    }
    return starId(s) + " " + mag;
}

// The area labels may take: the block inside its margins, between the title and the foot.
Box labelArea(const Chart& c) {
    return Box{c.ox + kMargin * c.u, c.oy + kTitleBand * c.u, c.ox + (kBlockUnits - kMargin) * c.u,
               c.oy + kFootTop * c.u};
}

// Names the count brightest stars drawn, each label beside its disc where it
// covers least of what is drawn, never over another label nor out of the
// label area: a star with no such place goes unlabelled.
void drawLabels(Chart& c, const std::vector<ChartStar>& stars, const std::vector<size_t>& order,
                const std::vector<Point>& at, int count) {
    const double size = 11 * c.u;
    const Box area = labelArea(c);
    // Right, left, above, below, then the diagonals.
    constexpr double kPlaces[][4] = {{1, 0, 0, 0.5}, {-1, 0, 1, 0.5}, {0, -1, 0.5, 1}, {0, 1, 0.5, 0},
                                     {1, -1, 0, 1},  {1, 1, 0, 0},    {-1, -1, 1, 1},  {-1, 1, 1, 0}};
    int done = 0;
    for (size_t i = 0; i < order.size() && done < count; ++i) {
        const Point p = at[i];
        if (std::isnan(p.x)) continue;
        ++done;
        const ChartStar& s = stars[order[i]];
        const std::string text = labelOf(s, c.options->labelText);
        const double gap = discRadius(c, s.mag) * c.u + 2 * c.u;
        Box best{};
        double bestCost = INFINITY;
        for (const auto& place : kPlaces) {
            const double d = place[0] != 0 && place[1] != 0 ? gap * 0.75 : gap;
            const Box b = textBox(c, text.c_str(), size, Point{p.x + place[0] * d, p.y + place[1] * d},
                                  place[2], place[3]);
            if (b.x0 < area.x0 || b.y0 < area.y0 || b.x1 > area.x1 || b.y1 > area.y1) continue;
            if (c.labelled.any(b)) continue;
            const double cost = c.taken.covered(b);
            if (cost < bestCost) {
                best = b;
                bestCost = cost;
            }
            if (cost == 0) break;
        }
        const bool placed = bestCost != INFINITY;
        if (c.plan != nullptr) {
            c.plan->labels.push_back(ChartPlacedLabel{order[i], placed ? best.x0 : 0, placed ? best.y0 : 0,
                                                      placed ? best.x1 : 0, placed ? best.y1 : 0, text});
        }
        if (!placed) continue;
        c.taken.add(best);
        c.labelled.add(best);
        haloText(c, text.c_str(), size, best, c.colours->label);
    }
}

// A count with thousands separated: "36,115".
std::string grouped(size_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t k = 0; k < digits.size(); ++k) {
        if (k > 0 && (digits.size() - k) % 3 == 0) out += ',';
        out += digits[k];
    }
    return out;
}

// A declination with its sign: "+40:15:24".
std::string signedDec(double dec, int w, int fracbase) {
    char text[32];
    support::fs_sexa(text, std::fabs(dec) * 180 / kPi, w, fracbase);
    // A value that rounds to zero is shown unsigned-positive.
    const bool negative = dec < 0 && std::strspn(text, " 0:.") != std::strlen(text);
    return std::string(negative ? "-" : "+") + (text + std::strspn(text, " "));
}
std::string raHours(double ra, int w, int fracbase) {
    char text[32];
    support::fs_sexa(text, ra * 12 / kPi, w, fracbase);
    return text + std::strspn(text, " ");
}

// Text from the command line made printable: control characters as '?'.
std::string printable(const char* text) {
    std::string shown(text);
    for (char& ch : shown) {
        const auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7f) ch = '?';
    }
    return shown;
}

// The target's name (--chart-title) above the facts line: "Guide Star
// Catalog · J2000 · 20:22:13.0 +40:15:24 · FOV 10° · mag ≤ 14 · brightest
// 2,000 of 36,115 shown", each made smaller when it would not fit the block.
void drawTitle(Chart& c, size_t shown, size_t total, const char* catalog) {
    const ChartField& f = c.field;
    char size[96], mag[32];
    if (f.boxWidth > 0 && f.boxHeight > 0) {
        std::snprintf(size, sizeof size, "FOV %.4g\u00b0 \u00b7 box %.4g\u00b0 \u00d7 %.4g\u00b0",
                      f.fov * 180 / kPi, f.boxWidth * 180 / kPi, f.boxHeight * 180 / kPi);
        if (f.boxPa != 0)
            std::snprintf(size + std::strlen(size), sizeof size - std::strlen(size), " PA %.4g\u00b0",
                          f.boxPa * 180 / kPi);
    } else {
        std::snprintf(size, sizeof size, "FOV %.4g\u00b0", f.fov * 180 / kPi);
    }
    std::snprintf(mag, sizeof mag, "mag \u2264 %.4g", f.mag);
    std::string facts = std::string(catalog) + " \u00b7 J2000 \u00b7 " + raHours(f.ra, 2, 36000) + " " +
                        signedDec(f.dec, 3, 3600) + " \u00b7 " + size + " \u00b7 " + mag + " \u00b7 ";
    if (shown < total) {
        facts += "brightest " + grouped(shown) + " of " + grouped(total) + " shown";
    } else {
        facts += grouped(total) + (total == 1 ? " star" : " stars");
    }
    const double room = (kBlockUnits - 2 * kMargin) * c.u;
    const Point at{c.ox + kMargin * c.u, c.oy + kMargin * c.u};
    setColour(c.cr, c.colours->text);
    std::string title;
    double factsY = at.y;
    if (c.options->title != nullptr && c.options->title[0] != '\0') {
        title = printable(c.options->title);
        double fontSize = 18 * c.u;
        const Box b = fittedBox(c, title.c_str(), &fontSize, Point{at.x, at.y - 6 * c.u}, 0, 0, room);
        showText(c, title.c_str(), fontSize, b);
        factsY = b.y1 + 2 * c.u;
    }
    double fontSize = (title.empty() ? 16 : 13) * c.u;
    const Box b = fittedBox(c, facts.c_str(), &fontSize, Point{at.x, factsY}, 0, 0, room);
    showText(c, facts.c_str(), fontSize, b);
    if (c.plan != nullptr) {
        c.plan->title = title;
        c.plan->facts = facts;
    }
}

// The date drawn (UTC) and the program, centred at the block's foot.
void drawFooter(Chart& c) {
    std::string footer;
    if (c.options->drawnAt >= 0) {
        const time_t t = static_cast<time_t>(c.options->drawnAt);
        struct tm tm {};
        char date[64];
        if (gmtime_r(&t, &tm) != nullptr && std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", &tm) > 0)
            footer = std::string("drawn ") + date + " \u00b7 ";
    }
    footer += "starhaul " GSC_VERSION;
    const double size = 10 * c.u;
    setColour(c.cr, c.colours->tick);
    showText(c, footer.c_str(), size,
             textBox(c, footer.c_str(), size, Point{c.ox + kBlockUnits / 2 * c.u, c.oy + kFooterLine * c.u},
                     0.5, 0.5));
    if (c.plan != nullptr) c.plan->footer = footer;
}

// True when the field circle holds a pole.
bool holdsPole(const ChartField& f) { return std::fabs(f.dec) + f.fov / 2 >= kHalfPi - 1e-12; }

// N and E arrows at the block's top right corner, along the directions of
// north and east at the field's centre; where the field holds a pole, north
// turns across the chart, and a note says so instead.
void drawCompass(Chart& c) {
    const double x = c.ox + (kBlockUnits - kMargin - 14) * c.u, y = c.oy + (kTitleBand + 46) * c.u;
    const double size = 12 * c.u;
    setColour(c.cr, c.colours->text);
    if (holdsPole(c.field)) {
        const char* note = c.field.dec > 0 ? "north pole in the field:" : "south pole in the field:";
        const char* then = "no single north";
        const Box b = textBox(c, note, size, Point{c.ox + (kBlockUnits - kMargin) * c.u, y - 30 * c.u}, 1, 0);
        showText(c, note, size, b);
        showText(c, then, size, textBox(c, then, size, Point{b.x1, b.y1}, 1, 0));
        return;
    }
    if (c.plan != nullptr) c.plan->compass = true;
    // The directions from the projection of points just north and east of the centre.
    constexpr double kStep = 1e-5;
    Point o{}, n{}, e{};
    c.projection.project(c.field.ra, c.field.dec, &o);
    c.projection.project(c.field.ra, c.field.dec + kStep, &n);
    c.projection.project(c.field.ra + kStep / std::cos(c.field.dec), c.field.dec, &e);
    auto unit = [&](Point p) {
        const double d = std::hypot(p.x - o.x, p.y - o.y);
        return Point{(p.x - o.x) / d, (p.y - o.y) / d};
    };
    const double len = 32 * c.u, head = 5 * c.u;
    cairo_set_line_width(c.cr, 1.2 * c.u);
    for (const auto& [dir, letter] : {std::pair{unit(n), "N"}, std::pair{unit(e), "E"}}) {
        const Point tip{x + dir.x * len, y + dir.y * len};
        const Point side{-dir.y, dir.x};
        cairo_new_path(c.cr);
        cairo_move_to(c.cr, x, y);
        cairo_line_to(c.cr, tip.x, tip.y);
        cairo_stroke(c.cr);
        cairo_move_to(c.cr, tip.x + dir.x * head, tip.y + dir.y * head);
        cairo_line_to(c.cr, tip.x - dir.x * head * 0.4 + side.x * head * 0.6,
                      tip.y - dir.y * head * 0.4 + side.y * head * 0.6);
        cairo_line_to(c.cr, tip.x - dir.x * head * 0.4 - side.x * head * 0.6,
                      tip.y - dir.y * head * 0.4 - side.y * head * 0.6);
        cairo_close_path(c.cr);
        cairo_fill(c.cr);
        const double reach = len + head + 8 * c.u;
        showText(c, letter, size,
                 textBox(c, letter, size, Point{x + dir.x * reach, y + dir.y * reach}, 0.5, 0.5));
    }
}


// Discs of three magnitudes of the field's own range (its brightest and
// faintest drawn and the middle) and the open circle, at the foot's left.
void drawLegend(Chart& c) {
    const double size = 12 * c.u;
    const double y = c.oy + kFootMiddle * c.u;
    double x = c.ox + kMargin * c.u;
    setColour(c.cr, c.colours->text);
    Box b = textBox(c, "mag", size, Point{x, y}, 0, 0.5);
    showText(c, "mag", size, b);
    x = b.x1 + 10 * c.u;
    // The brightest and the faintest drawn and the middle, whole magnitudes
    // unless they lie closer than 2 apart.
    const double lo = c.brightest, hi = c.faint;
    const double step = hi - lo >= 2 ? 1 : 0.1;
    const double mags[] = {std::round(lo / step) * step, std::round((lo + hi) / 2 / step) * step,
                           std::round(hi / step) * step};
    if (c.plan != nullptr) c.plan->legend.assign(std::begin(mags), std::end(mags));
    for (double m : mags) {
        const double r = discRadius(c, m) * c.u;
        const Disc mark{Point{x + r, y}, r, true, false};
        drawMarks(c.cr, *c.colours, c.u, &mark, 1);
        char text[16];
        std::snprintf(text, sizeof text, step == 1 ? "%.0f" : "%.1f", m);
        setColour(c.cr, c.colours->text);
        b = textBox(c, text, size, Point{x + 2 * r + 4 * c.u, y}, 0, 0.5);
        showText(c, text, size, b);
        x = b.x1 + 14 * c.u;
    }
    const double r = shownRadius(discRadius(c, mags[1]) * c.u, false, c.u);
    const Disc mark{Point{x + r, y}, r, false, false};
    drawMarks(c.cr, *c.colours, c.u, &mark, 1);
    setColour(c.cr, c.colours->text);
    b = textBox(c, "non-stellar", size, Point{x + 2 * r + 4 * c.u, y}, 0, 0.5);
    showText(c, "non-stellar", size, b);
}

// A round length near a quarter of the field and never above a third of it,
// in arc seconds, minutes or degrees, at the foot's right.
void drawScaleBar(Chart& c) {
    const double fovArcsec = c.field.fov * 648000 / kPi;
    double arcsec = 0;
    for (double l : kBarLengths) {
        if (l <= fovArcsec / 4 || (arcsec == 0 && l <= fovArcsec / 3)) arcsec = l;
    }
    if (arcsec == 0) return;  // a field under 0.3 arc seconds
    const double len = arcsec / 648000 * kPi * c.projection.scale();
    const double x1 = c.ox + (kBlockUnits - kMargin) * c.u, x0 = x1 - len;
    const double y = c.oy + (kFootMiddle + 8) * c.u, tick = 4 * c.u;
    setColour(c.cr, c.colours->text);
    cairo_set_line_width(c.cr, 1.2 * c.u);
    cairo_new_path(c.cr);
    cairo_move_to(c.cr, x0, y - tick);
    cairo_line_to(c.cr, x0, y + tick);
    cairo_move_to(c.cr, x0, y);
    cairo_line_to(c.cr, x1, y);
    cairo_move_to(c.cr, x1, y - tick);
    cairo_line_to(c.cr, x1, y + tick);
    cairo_stroke(c.cr);
    char text[32];
    if (arcsec < 60) {
        std::snprintf(text, sizeof text, "%g arcsec", arcsec);
    } else if (arcsec < 3600) {
        std::snprintf(text, sizeof text, "%g arcmin", arcsec / 60);
    } else {
        std::snprintf(text, sizeof text, "%g\u00b0", arcsec / 3600);
    }
    const double size = 12 * c.u;
    showText(c, text, size, textBox(c, text, size, Point{(x0 + x1) / 2, y - tick - 2 * c.u}, 0.5, 1));
    if (c.plan != nullptr) {
        c.plan->scaleArcsec = arcsec;
        c.plan->scaleText = text;
    }
}

// Open crosses at the targets (the centre when none is given), over the
// stars, each on a stroke of the background and kept free of labels; a
// target off the plot is not drawn.
void drawReticles(Chart& c) {
    std::vector<Point> at;
    if (c.options->markCount == 0) at.push_back(Point{c.layout.cx, c.layout.cy});
    for (int k = 0; k < c.options->markCount; ++k) {
        Point p{};
        if (c.projection.project(c.options->markRa[k], c.options->markDec[k], &p) &&
            std::hypot(p.x - c.layout.cx, p.y - c.layout.cy) <= c.layout.radius * 1.1)
            at.push_back(p);
    }
    const double inner = 6 * c.u, outer = 22 * c.u;
    for (const Point& p : at) {
        cairo_new_path(c.cr);
        for (const auto& [dx, dy] : {std::pair{1, 0}, std::pair{-1, 0}, std::pair{0, 1}, std::pair{0, -1}}) {
            cairo_move_to(c.cr, p.x + dx * inner, p.y + dy * inner);
            cairo_line_to(c.cr, p.x + dx * outer, p.y + dy * outer);
        }
        setColour(c.cr, c.colours->background);
        cairo_set_line_width(c.cr, 4.4 * c.u);
        cairo_stroke_preserve(c.cr);
        setColour(c.cr, c.colours->reticle);
        cairo_set_line_width(c.cr, 2 * c.u);
        cairo_stroke(c.cr);
        // No label hides a reticle.
        c.taken.add(Box{p.x - outer, p.y - outer, p.x + outer, p.y + outer});
        c.labelled.add(Box{p.x - outer, p.y - outer, p.x + outer, p.y + outer});
        if (c.plan != nullptr) {
            c.plan->reticles.push_back(p.x);
            c.plan->reticles.push_back(p.y);
        }
    }
}

// The box of a box selection over the field: its sides straight on the
// tangent plane (|xi'| <= tan(w/2), |eta'| <= tan(h/2) in axes turned by
// the position angle, east of north).
void drawFootprint(Chart& c) {
    const ChartField& f = c.field;
    if (!(f.boxWidth > 0 && f.boxHeight > 0)) return;
    const double a = std::tan(f.boxWidth / 2), b = std::tan(f.boxHeight / 2);
    const double sp = std::sin(f.boxPa), cp = std::cos(f.boxPa);
    cairo_new_path(c.cr);
    for (const auto& [sa, sb] : {std::pair{1, 1}, std::pair{-1, 1}, std::pair{-1, -1}, std::pair{1, -1}}) {
        // The width along east turned towards south, the height along north turned towards east.
        const double xi = sa * a * cp + sb * b * sp, eta = -sa * a * sp + sb * b * cp;
        const Point p = c.projection.plane(xi, eta);
        cairo_line_to(c.cr, p.x, p.y);
        if (c.plan != nullptr) {
            c.plan->box.push_back(p.x);
            c.plan->box.push_back(p.y);
        }
    }
    cairo_close_path(c.cr);
    setColour(c.cr, c.colours->footprint);
    cairo_set_line_width(c.cr, 1.5 * c.u);
    cairo_set_line_join(c.cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(c.cr);
}

// Below the chart on a PDF page, the labelled stars in columns: label, RA,
// Dec, magnitude, class; a last line counts those the page has no room for.
void drawTable(Chart& c, const std::vector<ChartStar>& stars, const std::vector<size_t>& order, int count) {
    const size_t n = std::min(order.size(), static_cast<size_t>(std::max(count, 0)));
    if (n == 0) return;
    constexpr double kSize = 7, kRow = 9, kGroup = 236;  // points
    constexpr double kColumns[] = {0, 62, 124, 180, 208};
    const double left = c.ox + kMargin * c.u, right = c.ox + (kBlockUnits - kMargin) * c.u;
    const double top = c.oy + kBlockUnits * c.u + 4;
    const double bottom = c.layout.height - kPointsPerMm * 10;
    const int groups = std::max(1, static_cast<int>((right - left + 20) / kGroup));
    const int rows = static_cast<int>((bottom - top) / kRow) - 1;  // under the column names
    if (rows < 1) return;
    size_t room = static_cast<size_t>(groups) * rows;
    if (n > room) room -= 1;  // the line of those left out
    const char* heads[] = {"label", "RA (J2000)", "Dec (J2000)", "mag", "class"};
    auto cell = [&](const std::string& text, double x, double y) {
        showText(c, text.c_str(), kSize, textBox(c, text.c_str(), kSize, Point{x, y}, 0, 0));
    };
    setColour(c.cr, c.colours->text);
    for (int g = 0; g < groups && static_cast<size_t>(g) * rows < std::min(n, room); ++g) {
        for (size_t h = 0; h < std::size(heads); ++h) cell(heads[h], left + g * kGroup + kColumns[h], top);
    }
    for (size_t k = 0; k < std::min(n, room); ++k) {
        const ChartStar& s = stars[order[k]];
        const double x = left + static_cast<double>(k / rows) * kGroup;
        const double y = top + kRow * static_cast<double>(k % rows + 1);
        char mag[16];
        std::snprintf(mag, sizeof mag, "%.2f", s.mag);
        const std::string values[] = {starId(s), raHours(s.ra, 2, 360000), signedDec(s.dec, 2, 36000), mag,
                                      std::string(1, s.cls)};
        for (size_t v = 0; v < std::size(values); ++v) cell(values[v], x + kColumns[v], y);
    }
    if (n > room) {
        const std::string more = "and " + grouped(n - room) + " more: --brightest lists them";
        cell(more, left + static_cast<double>(room / rows) * kGroup, top + kRow * static_cast<double>(room % rows + 1));
    }
}

void draw(cairo_t* cr, const ChartOptions& options, const ChartField& field,
          const std::vector<ChartStar>& stars, const char* catalog, ChartPlan* plan) {
    const ChartLayout layout = chartLayout(options.format, options.size, options.paper);
    const bool light = (options.format == ChartFormat::pdf) != (options.invert != 0);
    const std::vector<size_t> order = brightestShown(stars, chartStarCap(layout, options.format));
    const size_t total = std::max(field.count, stars.size());
    // The size law's ends: the faintest and brightest shown, kLeastSpan apart at least.
    const double faint = order.empty() ? field.mag : stars[order.back()].mag;
    const double bright = order.empty() ? faint - kLeastSpan : std::min(stars[order[0]].mag, faint - kLeastSpan);
    const double u = layout.unit;
    const double ox = layout.cx - kBlockUnits / 2 * u, oy = layout.cy - kPlotCentreY * u;
    Chart c{cr,
            layout,
            field,
            &options,
            light ? &kLight : &kDark,
            Projection(layout, field),
            Outline{layout.cx, layout.cy, layout.radius},
            u,
            ox,
            oy,
            bright,
            order.empty() ? bright : stars[order[0]].mag,
            faint,
            crowdedGrowth(stars, order, bright, faint, kPlotRadius),
            Occupancy(layout.width, layout.height, kCell * u),
            Occupancy(layout.width, layout.height, kCell * u),
            {},
            plan};
    if (plan != nullptr) {
        *plan = ChartPlan{};
        plan->layout = layout;
        plan->total = total;
        plan->shown = order.size();
        plan->bright = bright;
        plan->faint = faint;
    }

    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    // Text unhinted and in grey levels on every surface: otherwise a raster's
    // glyphs depend on what the process drew before (cairo's caches), and a
    // chart drawn again by the module or the service would not be the tool's file.
    cairo_font_options_t* fonts = cairo_font_options_create();
    cairo_font_options_set_hint_style(fonts, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(fonts, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(fonts, CAIRO_ANTIALIAS_GRAY);
    cairo_set_font_options(cr, fonts);
    cairo_font_options_destroy(fonts);
    setColour(cr, c.colours->background);
    cairo_paint(cr);
    drawGrid(c);
    setColour(cr, c.colours->outline);
    cairo_set_line_width(cr, 1.2 * u);
    c.outline.path(cr);
    cairo_stroke(cr);
    std::vector<Point> at;
    drawStars(c, stars, order, options.format == ChartFormat::png, at);
    drawFootprint(c);
    drawReticles(c);
    drawLabels(c, stars, order, at, options.labels);
    drawTitle(c, order.size(), total, catalog);
    drawCompass(c);
    drawLegend(c);
    drawScaleBar(c);
    drawFooter(c);
    if (options.format == ChartFormat::pdf) drawTable(c, stars, order, options.labels);
}

// The stream cairo writes into, and the first failure.
// A file, or (fp null) the string bytes; raster: the image's pixels go
// there instead of a PNG.
struct Sink {
    FILE* fp;
    int error;
    std::string* bytes;
    ChartRaster* raster;
};
cairo_status_t toSink(void* closure, const unsigned char* data, unsigned int length) {
    Sink* sink = static_cast<Sink*>(closure);
    if (sink->error == 0 && sink->fp == nullptr) {
        try {
            sink->bytes->append(reinterpret_cast<const char*>(data), length);
        } catch (const std::bad_alloc&) {
            sink->error = ENOMEM;
        }
    } else if (sink->error == 0 && std::fwrite(data, 1, length, sink->fp) != length) {
        sink->error = errno != 0 ? errno : EIO;
    }
    return sink->error == 0 ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

// libpng's failures end here, with its message.
[[noreturn]] void pngFailed(png_structp png, png_const_charp) {
    std::longjmp(*static_cast<std::jmp_buf*>(png_get_error_ptr(png)), 1);
}
void pngWarned(png_structp, png_const_charp) {}
void pngToSink(png_structp png, png_bytep data, size_t length) {
    Sink* sink = static_cast<Sink*>(png_get_io_ptr(png));
    if (toSink(sink, data, static_cast<unsigned int>(length)) != CAIRO_STATUS_SUCCESS)
        png_error(png, "write");
}

// Writes the RGB24 image as an 8-bit RGB PNG, fast compression and no row
// filter (a chart is mostly background), through row (3 bytes a pixel).
// Returns false when libpng failed or the sink did.
bool writePng(Sink* sink, cairo_surface_t* image, unsigned char* row) {
    cairo_surface_flush(image);
    const int width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
    const int stride = cairo_image_surface_get_stride(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    std::jmp_buf failed;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failed, pngFailed, pngWarned);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(failed) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, sink, pngToSink, nullptr);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        const unsigned char* line = data + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            uint32_t px;
            std::memcpy(&px, line + 4 * x, 4);
            row[3 * x] = static_cast<unsigned char>(px >> 16);
            row[3 * x + 1] = static_cast<unsigned char>(px >> 8);
            row[3 * x + 2] = static_cast<unsigned char>(px);
        }
        png_write_row(png, row);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Frees cairo's and fontconfig's caches (cairo loaded).
void freeCaches() {
    cairo_debug_reset_static_data();
    if (void* fc = dlopen("libfontconfig.so.1", RTLD_NOW | RTLD_NOLOAD)) {
        if (auto fini = reinterpret_cast<void (*)()>(dlsym(fc, "FcFini"))) fini();
        dlclose(fc);
    }
}

// Draws the chart into sink; "" or what failed.
std::string render(Sink* sink, const ChartOptions& options, const ChartField& field,
                   const std::vector<ChartStar>& stars, const char* catalog, ChartPlan* plan) {
    const std::string missing = loadLibraries();
    if (!missing.empty()) return missing;
    // A FITS chart is the PNG's raster with world coordinates (chartfits.cpp).
    if (options.format == ChartFormat::fits) {
        std::string fits;
        const std::string why = chartFitsImage(options, field, stars, catalog, plan, &fits);
        if (why.empty()) toSink(sink, reinterpret_cast<const unsigned char*>(fits.data()), static_cast<unsigned>(fits.size()));
        return !why.empty() ? why : sink->error != 0 ? std::strerror(sink->error) : "";
    }
    const ChartLayout layout = chartLayout(options.format, options.size, options.paper);
    cairo_surface_t* surface = nullptr;
    // An SVG is held until it is whole: cairo names its drawing by a number
    // counted across the process, set to 1 before it is written.
    std::string svg;
    Sink held{nullptr, 0, &svg, nullptr};
    switch (options.format) {
    case ChartFormat::pdf:
        surface = cairo_pdf_surface_create_for_stream(toSink, sink, layout.width, layout.height);
        if (options.drawnAt >= 0) {
            // The document's date is the chart's, not the clock's.
            const time_t t = static_cast<time_t>(options.drawnAt);
            struct tm tm {};
            char date[32];
            if (gmtime_r(&t, &tm) != nullptr && std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &tm) > 0)
                cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATE_DATE, date);
        }
        break;
    case ChartFormat::svg:
        surface = cairo_svg_surface_create_for_stream(toSink, &held, layout.width, layout.height);
        cairo_svg_surface_set_document_unit(surface, CAIRO_SVG_UNIT_PX);
        break;
    case ChartFormat::png:
    case ChartFormat::fits:
        surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(layout.width),
                                             static_cast<int>(layout.height));
        break;
    }
    cairo_t* cr = cairo_create(surface);
    draw(cr, options, field, stars, catalog, plan);
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    if (status == CAIRO_STATUS_SUCCESS && sink->raster != nullptr) {
        // The image's pixels as they are, 3 bytes each.
        cairo_surface_flush(surface);
        ChartRaster* out = sink->raster;
        out->width = cairo_image_surface_get_width(surface);
        out->height = cairo_image_surface_get_height(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        try {
            out->rgb.resize(static_cast<size_t>(out->width) * out->height * 3);
            for (int y = 0; y < out->height; ++y) {
                for (int x = 0; x < out->width; ++x) {
                    uint32_t px;
                    std::memcpy(&px, data + static_cast<size_t>(y) * stride + 4 * x, 4);
                    unsigned char* rgb = &out->rgb[(static_cast<size_t>(y) * out->width + x) * 3];
                    rgb[0] = static_cast<unsigned char>(px >> 16);
                    rgb[1] = static_cast<unsigned char>(px >> 8);
                    rgb[2] = static_cast<unsigned char>(px);
                }
            }
        } catch (const std::bad_alloc&) {
            sink->error = ENOMEM;
        }
    } else if (status == CAIRO_STATUS_SUCCESS && options.format == ChartFormat::png) {
        std::vector<unsigned char> row(static_cast<size_t>(layout.width) * 3);
        if (!writePng(sink, surface, row.data()) && sink->error == 0) return "libpng failed";
    }
    cairo_surface_finish(surface);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (options.format == ChartFormat::svg) {
        if (held.error != 0 && sink->error == 0) sink->error = held.error;
        constexpr char kGroup[] = "<g id=\"surface";
        const size_t at = svg.find(kGroup);
        if (at != std::string::npos) {
            const size_t digits = at + std::strlen(kGroup);
            const size_t end = svg.find_first_not_of("0123456789", digits);
            if (end != std::string::npos) svg.replace(digits, end - digits, "1");
        }
        if (sink->error == 0) toSink(sink, reinterpret_cast<const unsigned char*>(svg.data()), static_cast<unsigned int>(svg.size()));
    }
    // cairo's and fontconfig's caches freed, so that a leak checker sees
    // none; only for a program that draws once (others may draw meanwhile).
    if (options.freeCaches != 0) freeCaches();
    if (sink->error != 0) return std::strerror(sink->error);
    if (status != CAIRO_STATUS_SUCCESS) return cairo_status_to_string(status);
    return "";
}

// What the whole-file writer fills the chart's file with.
struct Drawing {
    const ChartOptions& chart;
    const ChartField& field;
    const std::vector<ChartStar>& stars;
    const char* catalog;
    ChartPlan* plan;
};

std::string fillChart(FILE* fp, void* ctx) {
    const Drawing* d = static_cast<const Drawing*>(ctx);
    Sink sink{fp, 0, nullptr, nullptr};
    return render(&sink, d->chart, d->field, d->stars, d->catalog, d->plan);
}

}  // namespace

int writeChart(const ChartOptions& chart, const ChartField& field, const std::vector<ChartStar>& stars,
               const char* catalog, char* msg, size_t len, ChartPlan* plan) {
    Drawing drawing{chart, field, stars, catalog, plan};
    return support::writeWholeFile(chart.path, fillChart, &drawing, msg, len);
}

int chartBytes(const ChartOptions& chart, const ChartField& field, const std::vector<ChartStar>& stars,
               const char* catalog, std::string* out, char* msg, size_t len, ChartPlan* plan) {
    out->clear();
    Sink sink{nullptr, 0, out, nullptr};
    const std::string reason = render(&sink, chart, field, stars, catalog, plan);
    if (reason.empty()) return 0;
    out->clear();
    std::snprintf(msg, len, "chart: %s", reason.c_str());
    return -1;
}

int chartRaster(const ChartOptions& chart, const ChartField& field, const std::vector<ChartStar>& stars,
                const char* catalog, ChartRaster* out, char* msg, size_t len, ChartPlan* plan) {
    ChartOptions png = chart;
    png.format = ChartFormat::png;
    std::string none;
    Sink sink{nullptr, 0, &none, out};
    const std::string reason = render(&sink, png, field, stars, catalog, plan);
    if (reason.empty()) return 0;
    *out = ChartRaster{};
    std::snprintf(msg, len, "chart: %s", reason.c_str());
    return -1;
}

void chartFreeCaches() {
    if (loadLibraries().empty()) freeCaches();
}

void chartRemoveUnfinished() { support::removeUnfinishedFiles(); }
