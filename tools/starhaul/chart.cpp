// chart.cpp - draws the finding chart with cairo (one drawing for the PDF,
// SVG and PNG surfaces) and writes it whole under a temporary name that is
// renamed into place.
#include "chart.h"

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
#include <map>
#include <string>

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
                            X(cairo_show_text) X(cairo_status) X(cairo_status_to_string) X(cairo_stroke)     \
                                X(cairo_surface_destroy) X(cairo_surface_finish) X(cairo_surface_flush)      \
                                    X(cairo_surface_status) X(cairo_svg_surface_create_for_stream)           \
                                        X(cairo_svg_surface_set_document_unit) X(cairo_text_extents)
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
    static bool loaded = false;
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
constexpr double kA4Width = 595.2756;         // points: 210 mm
constexpr double kA4Height = 841.8898;        // points: 297 mm
constexpr double kPdfSide = 72.0 / 25.4 * 8;  // points: 8 mm left and right of the chart block
constexpr double kPdfTop = 72.0 / 25.4 * 12;  // points: 12 mm above it
// The chart block is 1024 units square; every size below is in those units.
constexpr double kBlockUnits = 1024;
constexpr double kMargin = 16;
constexpr double kTitleBand = 48;  // from the block's top to the plot area
constexpr double kPlotCentreY = 488;
constexpr double kPlotRadius = 392;
constexpr double kFootTop = 928;  // the legend and the scale bar below it
constexpr double kFootMiddle = 966;
// The size law: disc radius from kFaintRadius at the faint end to
// kBrightRadius for stars kSizeSpan magnitudes brighter or more, the growth
// above kFaintRadius cut (down to kLeastGrowth of it) so that the discs
// together cover at most kMostCovered of the field's area.
constexpr double kFaintRadius = 1.5;
constexpr double kBrightRadius = 10;
constexpr double kSizeSpan = 8;
constexpr double kMostCovered = 0.12;
constexpr double kLeastGrowth = 0.15;
constexpr double kHalo = 0.8;           // background ring around a disc
constexpr double kOpenMinRadius = 2.5;  // smallest open circle of a non-stellar object
constexpr double kOpenLine = 0.9;       // its line's width
constexpr int kLineSamples = 256;       // points of one grid line

struct Colour {
    double r, g, b;
};
// The colours of a chart: light on dark for the screen, dark on light for paper.
struct Palette {
    Colour background, star, grid, outline, tick, label, text;
};
constexpr Palette kDark{{0, 0, 0},          {1, 1, 1},       {0.30, 0.30, 0.38}, {0.75, 0.20, 0.20},
                        {0.62, 0.62, 0.70}, {1.0, 0.8, 0.3}, {0.88, 0.88, 0.88}};
constexpr Palette kLight{{1, 1, 1},          {0, 0, 0},          {0.68, 0.68, 0.76}, {0.75, 0.15, 0.15},
                         {0.35, 0.35, 0.42}, {0.10, 0.20, 0.70}, {0.08, 0.08, 0.08}};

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
          cy_(layout.cy) {
        const double reach = field.boxWidth > 0 && field.boxHeight > 0
                                 ? std::max(std::tan(field.boxWidth / 2), std::tan(field.boxHeight / 2))
                                 : std::tan(field.fov / 2);
        scale_ = layout.radius / reach;
    }
    // (ra, dec) radians to the page; false for a point a quarter circle or
    // more from the centre.
    bool project(double ra, double dec, Point* p) const {
        const double sd = std::sin(dec), cd = std::cos(dec);
        const double dra = ra - ra0_;
        const double cosc = sd0_ * sd + cd0_ * cd * std::cos(dra);
        if (cosc <= 1e-9) return false;
        const double xi = cd * std::sin(dra) / cosc;
        const double eta = (cd0_ * sd - sd0_ * cd * std::cos(dra)) / cosc;
        p->x = cx_ - xi * scale_;
        p->y = cy_ - eta * scale_;
        return true;
    }
    double scale() const { return scale_; }  // page units per radian at the centre

private:
    double ra0_, sd0_, cd0_, cx_, cy_, scale_;
};

// The field's outline on the page: the circle, or the box of a box selection.
struct Outline {
    double cx, cy, radius;
    double halfW, halfH;  // > 0: a box of these half sides
    bool inside(const Point& p) const {
        if (halfW > 0) return std::fabs(p.x - cx) <= halfW && std::fabs(p.y - cy) <= halfH;
        return std::hypot(p.x - cx, p.y - cy) <= radius;
    }
    void path(cairo_t* cr) const {
        cairo_new_path(cr);
        if (halfW > 0) {
            cairo_rectangle(cr, cx - halfW, cy - halfH, 2 * halfW, 2 * halfH);
        } else {
            cairo_arc(cr, cx, cy, radius, 0, 2 * kPi);
        }
        cairo_close_path(cr);
    }
};

// Boxes taken on the page (discs, labels), found through a grid of cells.
class Occupancy {
public:
    Occupancy(double width, double height, double cell)
        : cell_(cell),
          cols_(static_cast<int>(width / cell) + 1),
          rows_(static_cast<int>(height / cell) + 1),
          cells_(static_cast<size_t>(cols_) * rows_) {}
    void add(const Box& b) {
        const int id = static_cast<int>(boxes_.size());
        boxes_.push_back(b);
        seen_.push_back(0);
        forCells(b, [&](std::vector<int>& c) { c.push_back(id); });
    }
    // Area of b covered by the boxes taken (a box counted once).
    double covered(const Box& b) {
        ++stamp_;
        double area = 0;
        forCells(b, [&](std::vector<int>& c) {
            for (int id : c) {
                if (seen_[id] == stamp_) continue;
                seen_[id] = stamp_;
                area += overlap(b, boxes_[id]);
            }
        });
        return area;
    }

private:
    template <class F>
    void forCells(const Box& b, F f) {
        const int c0 = std::clamp(static_cast<int>(b.x0 / cell_), 0, cols_ - 1);
        const int c1 = std::clamp(static_cast<int>(b.x1 / cell_), 0, cols_ - 1);
        const int r0 = std::clamp(static_cast<int>(b.y0 / cell_), 0, rows_ - 1);
        const int r1 = std::clamp(static_cast<int>(b.y1 / cell_), 0, rows_ - 1);
        for (int r = r0; r <= r1; ++r) {
            for (int c = c0; c <= c1; ++c) f(cells_[static_cast<size_t>(r) * cols_ + c]);
        }
    }
    double cell_;
    int cols_, rows_;
    std::vector<std::vector<int>> cells_;
    std::vector<Box> boxes_;
    std::vector<unsigned> seen_;
    unsigned stamp_ = 0;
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
constexpr double kGridLines = 6;  // most grid lines across the field in each direction
// Scale bar lengths, arc minutes.
constexpr double kBarLengths[] = {0.1, 0.2, 0.5, 1,   2,   5,   10,   15,   20,
                                  30,  60,  120, 300, 600, 900, 1200, 1800, 3600};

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

// Everything one drawing needs.
struct Chart {
    cairo_t* cr;
    ChartLayout layout;
    ChartField field;
    const Palette* colours;
    Projection projection;
    Outline outline;
    double u;       // the layout's unit
    double ox, oy;  // the chart block's top left corner
    double faint;   // magnitude of the smallest disc
    double growth;  // share of the size law's growth kept in a crowded field
    Occupancy taken;
    std::vector<Box> gridLabels;
};

// Where mag lies from the faint end (0) to kSizeSpan magnitudes brighter (1).
double brightness(double mag, double faint) { return std::clamp((faint - mag) / kSizeSpan, 0.0, 1.0); }

// Radius of a disc in layout units.
double discRadius(double mag, double faint, double growth) {
    return kFaintRadius + (kBrightRadius - kFaintRadius) * growth * brightness(mag, faint);
}

// The growth that makes the discs of stars cover kMostCovered of a field
// circle of radius units at most: the root of sum (a + b g t)^2 = area.
double crowdedGrowth(const std::vector<ChartStar>& stars, double faint, double radius) {
    const double a = kFaintRadius, b = kBrightRadius - kFaintRadius;
    double st = 0, st2 = 0;
    for (const ChartStar& s : stars) {
        const double t = brightness(s.mag, faint);
        st += t;
        st2 += t * t;
    }
    const double n = static_cast<double>(stars.size());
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
    cairo_move_to(c.cr, b.x0, b.y0 + fe.ascent);
    cairo_show_text(c.cr, text);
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

// The brightest first, so that a fainter neighbour is drawn on top; ties in feed order.
std::vector<size_t> brightestFirst(const std::vector<ChartStar>& stars) {
    std::vector<size_t> order(stars.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return stars[a].mag < stars[b].mag; });
    return order;
}

// Draws the stars, brightest first, their marks taken for the halos and
// the labels. A raster stamps each mark; a page of vectors strokes the marks
// of one radius (to a quarter unit) at once, stars then other objects.
void drawStars(Chart& c, const std::vector<ChartStar>& stars, const std::vector<size_t>& order, bool raster,
               std::vector<Point>& at) {
    at.assign(stars.size(), Point{NAN, NAN});
    Stamps stamps(*c.colours, c.u);
    std::vector<Disc> discs, circles;
    auto flush = [&]() {
        drawMarks(c.cr, *c.colours, c.u, discs.data(), discs.size());
        drawMarks(c.cr, *c.colours, c.u, circles.data(), circles.size());
        discs.clear();
        circles.clear();
    };
    double radius = -1;
    for (size_t k : order) {
        const ChartStar& s = stars[k];
        Point p{};
        if (!c.projection.project(s.ra, s.dec, &p)) continue;
        at[k] = p;
        const double r = std::round(discRadius(s.mag, c.faint, c.growth) * 4) / 4 * c.u;
        const double shown = shownRadius(r, s.stellar, c.u), reach = shown + kHalo * c.u;
        const Disc d{p, shown, s.stellar,
                     c.taken.covered(Box{p.x - reach, p.y - reach, p.x + reach, p.y + reach}) > 0};
        c.taken.add(Box{p.x - shown, p.y - shown, p.x + shown, p.y + shown});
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

// Names the count brightest stars, each label where it covers least of
// what is drawn (none at all where it can).
void drawLabels(Chart& c, const std::vector<ChartStar>& stars, const std::vector<size_t>& order,
                const std::vector<Point>& at, int count) {
    const double size = 11 * c.u;
    const Box area{c.ox + kMargin * c.u, c.oy + kTitleBand * c.u, c.ox + (kBlockUnits - kMargin) * c.u,
                   c.oy + kFootTop * c.u};
    // Right, left, above, below, then the diagonals.
    constexpr double kPlaces[][4] = {{1, 0, 0, 0.5}, {-1, 0, 1, 0.5}, {0, -1, 0.5, 1}, {0, 1, 0.5, 0},
                                     {1, -1, 0, 1},  {1, 1, 0, 0},    {-1, -1, 1, 1},  {-1, 1, 1, 0}};
    setColour(c.cr, c.colours->label);
    int done = 0;
    for (size_t k : order) {
        if (done >= count) break;
        const Point p = at[k];
        if (std::isnan(p.x)) continue;
        ++done;
        const ChartStar& s = stars[k];
        char text[32];
        if (s.region > 0) {
            std::snprintf(text, sizeof text, "%04d-%04d", s.region, s.star);
        } else {
            std::snprintf(text, sizeof text, "%d", s.star);
        }
        const double gap = discRadius(s.mag, c.faint, c.growth) * c.u + 2 * c.u;
        Box best{};
        double bestCost = INFINITY;
        for (const auto& place : kPlaces) {
            const double d = place[0] != 0 && place[1] != 0 ? gap * 0.75 : gap;
            const Box b =
                textBox(c, text, size, Point{p.x + place[0] * d, p.y + place[1] * d}, place[2], place[3]);
            double cost = c.taken.covered(b);
            if (b.x0 < area.x0 || b.y0 < area.y0 || b.x1 > area.x1 || b.y1 > area.y1) cost += 1e12;
            if (cost < bestCost) {
                best = b;
                bestCost = cost;
            }
            if (cost == 0) break;
        }
        c.taken.add(best);
        showText(c, text, size, best);
    }
}

// "5:35:17.0 -5:23:28  FOV 1.5°  mag ≤ 12  33 stars  Guide Star Catalog",
// made smaller when it would not fit the block.
void drawTitle(Chart& c, size_t count, const char* catalog) {
    char ra[32], dec[32], size[64], title[320];
    support::fs_sexa(ra, c.field.ra * 12 / kPi, 2, 36000);
    support::fs_sexa(dec, c.field.dec * 180 / kPi, 3, 3600);
    const char* raShown = ra + std::strspn(ra, " ");
    const char* decShown = dec + std::strspn(dec, " ");
    if (c.field.boxWidth > 0 && c.field.boxHeight > 0) {
        std::snprintf(size, sizeof size, "box %.4g\u00b0 \u00d7 %.4g\u00b0", c.field.boxWidth * 180 / kPi,
                      c.field.boxHeight * 180 / kPi);
    } else {
        std::snprintf(size, sizeof size, "FOV %.4g\u00b0", c.field.fov * 180 / kPi);
    }
    std::snprintf(title, sizeof title, "%s %s   %s   mag \u2264 %.4g   %zu %s   %s", raShown, decShown, size,
                  c.field.mag, count, count == 1 ? "star" : "stars", catalog);
    double fontSize = 16 * c.u;
    const double room = (kBlockUnits - 2 * kMargin) * c.u;
    Box b = textBox(c, title, fontSize, Point{c.ox + kMargin * c.u, c.oy + kMargin * c.u}, 0, 0);
    if (b.x1 - b.x0 > room) {
        fontSize *= room / (b.x1 - b.x0);
        b = textBox(c, title, fontSize, Point{c.ox + kMargin * c.u, c.oy + kMargin * c.u}, 0, 0);
    }
    setColour(c.cr, c.colours->text);
    showText(c, title, fontSize, b);
}

// N and E arrows at the block's top right corner: north up, east left.
void drawCompass(Chart& c) {
    const double x = c.ox + (kBlockUnits - kMargin - 14) * c.u, y = c.oy + (kTitleBand + 46) * c.u;
    const double len = 32 * c.u, head = 5 * c.u;
    setColour(c.cr, c.colours->text);
    cairo_set_line_width(c.cr, 1.2 * c.u);
    cairo_new_path(c.cr);
    cairo_move_to(c.cr, x, y);
    cairo_line_to(c.cr, x, y - len);
    cairo_move_to(c.cr, x, y);
    cairo_line_to(c.cr, x - len, y);
    cairo_stroke(c.cr);
    cairo_move_to(c.cr, x, y - len - head);
    cairo_line_to(c.cr, x - head * 0.6, y - len + head * 0.4);
    cairo_line_to(c.cr, x + head * 0.6, y - len + head * 0.4);
    cairo_close_path(c.cr);
    cairo_move_to(c.cr, x - len - head, y);
    cairo_line_to(c.cr, x - len + head * 0.4, y - head * 0.6);
    cairo_line_to(c.cr, x - len + head * 0.4, y + head * 0.6);
    cairo_close_path(c.cr);
    cairo_fill(c.cr);
    const double size = 12 * c.u;
    showText(c, "N", size, textBox(c, "N", size, Point{x, y - len - head - 2 * c.u}, 0.5, 1));
    showText(c, "E", size, textBox(c, "E", size, Point{x - len - head - 3 * c.u, y}, 1, 0.5));
}

// Three magnitudes' discs and the open circle, at the foot's left.
void drawLegend(Chart& c) {
    const double size = 12 * c.u;
    const double y = c.oy + kFootMiddle * c.u;
    double x = c.ox + kMargin * c.u;
    setColour(c.cr, c.colours->text);
    Box b = textBox(c, "mag", size, Point{x, y}, 0, 0.5);
    showText(c, "mag", size, b);
    x = b.x1 + 10 * c.u;
    const double top = std::floor(c.faint + 1e-9);
    const double mags[] = {top - 6, top - 3, top};
    for (double m : mags) {
        const double r = discRadius(m, c.faint, c.growth) * c.u;
        const Disc mark{Point{x + r, y}, r, true, false};
        drawMarks(c.cr, *c.colours, c.u, &mark, 1);
        char text[16];
        std::snprintf(text, sizeof text, "%.0f", m);
        setColour(c.cr, c.colours->text);
        b = textBox(c, text, size, Point{x + 2 * r + 4 * c.u, y}, 0, 0.5);
        showText(c, text, size, b);
        x = b.x1 + 14 * c.u;
    }
    const double r = kOpenMinRadius * 2 * c.u;
    const Disc mark{Point{x + r, y}, shownRadius(r, false, c.u), false, false};
    drawMarks(c.cr, *c.colours, c.u, &mark, 1);
    setColour(c.cr, c.colours->text);
    b = textBox(c, "non-stellar", size, Point{x + 2 * r + 4 * c.u, y}, 0, 0.5);
    showText(c, "non-stellar", size, b);
}

// A round length in arc minutes near a quarter of the field, at the foot's right.
void drawScaleBar(Chart& c) {
    const double fovArcmin = c.field.fov * 10800 / kPi;
    double arcmin = kBarLengths[0];
    for (double l : kBarLengths) {
        if (l <= fovArcmin / 4) arcmin = l;
    }
    const double len = arcmin / 10800 * kPi * c.projection.scale();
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
    std::snprintf(text, sizeof text, "%g arcmin", arcmin);
    const double size = 12 * c.u;
    showText(c, text, size, textBox(c, text, size, Point{(x0 + x1) / 2, y - tick - 2 * c.u}, 0.5, 1));
}

void draw(cairo_t* cr, const ChartOptions& options, const ChartField& field,
          const std::vector<ChartStar>& stars, const char* catalog) {
    const ChartLayout layout = chartLayout(options.format, options.size);
    const bool light = (options.format == ChartFormat::pdf) != (options.invert != 0);
    Outline outline{layout.cx, layout.cy, layout.radius, 0, 0};
    Projection projection(layout, field);
    // The box of a box selection is drawn instead of the circle.
    if (field.boxWidth > 0 && field.boxHeight > 0) {
        outline.halfW = std::tan(field.boxWidth / 2) * projection.scale();
        outline.halfH = std::tan(field.boxHeight / 2) * projection.scale();
    }
    double faint = field.mag;
    if (!stars.empty()) {
        double faintest = stars[0].mag;
        for (const ChartStar& s : stars) faintest = std::max(faintest, s.mag);
        faint = std::min(faint, faintest);
    }
    const double u = layout.unit;
    Chart c{cr,
            layout,
            field,
            light ? &kLight : &kDark,
            projection,
            outline,
            u,
            options.format == ChartFormat::pdf ? kPdfSide : 0,
            options.format == ChartFormat::pdf ? kPdfTop : 0,
            faint,
            crowdedGrowth(stars, faint, kPlotRadius),
            Occupancy(layout.width, layout.height, 32 * u),
            {}};

    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    setColour(cr, c.colours->background);
    cairo_paint(cr);
    drawGrid(c);
    setColour(cr, c.colours->outline);
    cairo_set_line_width(cr, 1.2 * u);
    outline.path(cr);
    cairo_stroke(cr);
    const std::vector<size_t> order = brightestFirst(stars);
    std::vector<Point> at;
    drawStars(c, stars, order, options.format == ChartFormat::png, at);
    drawLabels(c, stars, order, at, options.labels);
    drawTitle(c, stars.size(), catalog);
    drawCompass(c);
    drawLegend(c);
    drawScaleBar(c);
}

// The stream cairo writes into, and the first failure.
struct Sink {
    FILE* fp;
    int error;
};
cairo_status_t toSink(void* closure, const unsigned char* data, unsigned int length) {
    Sink* sink = static_cast<Sink*>(closure);
    if (sink->error == 0 && std::fwrite(data, 1, length, sink->fp) != length)
        sink->error = errno != 0 ? errno : EIO;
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

// Draws the chart into sink; "" or what failed.
std::string render(Sink* sink, const ChartOptions& options, const ChartField& field,
                   const std::vector<ChartStar>& stars, const char* catalog) {
    const std::string missing = loadLibraries();
    if (!missing.empty()) return missing;
    const ChartLayout layout = chartLayout(options.format, options.size);
    cairo_surface_t* surface = nullptr;
    switch (options.format) {
    case ChartFormat::pdf:
        surface = cairo_pdf_surface_create_for_stream(toSink, sink, layout.width, layout.height);
        break;
    case ChartFormat::svg:
        surface = cairo_svg_surface_create_for_stream(toSink, sink, layout.width, layout.height);
        cairo_svg_surface_set_document_unit(surface, CAIRO_SVG_UNIT_PX);
        break;
    case ChartFormat::png:
        surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(layout.width),
                                             static_cast<int>(layout.height));
        break;
    }
    cairo_t* cr = cairo_create(surface);
    draw(cr, options, field, stars, catalog);
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    if (status == CAIRO_STATUS_SUCCESS && options.format == ChartFormat::png) {
        std::vector<unsigned char> row(static_cast<size_t>(layout.width) * 3);
        if (!writePng(sink, surface, row.data()) && sink->error == 0) return "libpng failed";
    }
    cairo_surface_finish(surface);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    // cairo's and fontconfig's caches freed, so that a leak checker sees none.
    cairo_debug_reset_static_data();
    if (void* fc = dlopen("libfontconfig.so.1", RTLD_NOW | RTLD_NOLOAD)) {
        if (auto fini = reinterpret_cast<void (*)()>(dlsym(fc, "FcFini"))) fini();
        dlclose(fc);
    }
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
};

std::string fillChart(FILE* fp, void* ctx) {
    const Drawing* d = static_cast<const Drawing*>(ctx);
    Sink sink{fp, 0};
    return render(&sink, d->chart, d->field, d->stars, d->catalog);
}

}  // namespace

ChartLayout chartLayout(ChartFormat format, int size) {
    double side = size > 0 ? size : kChartSizeDefault;
    double width = side, height = side, ox = 0, oy = 0;
    if (format == ChartFormat::pdf) {
        width = kA4Width;
        height = kA4Height;
        side = kA4Width - 2 * kPdfSide;
        ox = kPdfSide;
        oy = kPdfTop;
    }
    const double u = side / kBlockUnits;
    return ChartLayout{width, height, ox + side / 2, oy + kPlotCentreY * u, kPlotRadius * u, u};
}

int writeChart(const ChartOptions& chart, const ChartField& field, const std::vector<ChartStar>& stars,
               const char* catalog, char* msg, size_t len) {
    Drawing drawing{chart, field, stars, catalog};
    return support::writeWholeFile(chart.path, fillChart, &drawing, msg, len);
}

void chartRemoveUnfinished() { support::removeUnfinishedFile(); }
