// chart.h - the finding chart: the stars of a field, drawn with cairo on
// the gnomonic projection of the field into a PDF, SVG or PNG file (or into
// memory). The options (the query layer's chartoptions.h) and the star
// collection and layout (chartopts.cpp) need no cairo; the drawing and the
// file (chart.cpp) do.
#ifndef CHART_H
#define CHART_H

#include <cstddef>
#include <string>
#include <vector>

#include "chartoptions.h"

struct ListedStar;
struct GSCStar;

// One star as the chart takes it.
struct ChartStar {
    int region;    // region number
    int star;      // star number within the region
    bool stellar;  // class 0 (a star) rather than any other object
    double ra;     // radians
    double dec;    // radians
    double mag;    // magnitudes
    char cls;      // the listing's class letter
};
// A listed star or a handle's star as the chart takes it.
ChartStar chartStarOf(const ListedStar& s);
ChartStar chartStarOf(const GSCStar& s);

// The stars of a chart, fed one at a time: every star, or the keep
// brightest (equal magnitudes: the earlier fed wins), as a chart of that
// cap shows them. Adding costs O(log keep).
class ChartStars {
public:
    explicit ChartStars(size_t keep = 0) : keep_(keep) {}
    // Takes a copy of s. Returns 0, or -1 when memory ran out (s not taken).
    int add(const ChartStar& s);
    // The stars kept, in the order fed; and how many were fed.
    std::vector<ChartStar> kept() const;
    size_t fed() const { return fed_; }

private:
    struct Held {
        ChartStar star;
        size_t fed;
    };
    static bool brighter(const Held& a, const Held& b);
    size_t keep_;
    size_t fed_ = 0;
    std::vector<Held> held_;
};

// The field a chart shows: centre (radians), diameter of the field circle
// (radians), the magnitude limit, and the footprint drawn over it: the box
// of a box selection (radians on the sky at the centre; 0: none), turned by
// boxPa radians east of north.
struct ChartField {
    double ra, dec, fov, mag;
    double boxWidth, boxHeight, boxPa;
    size_t count;  // the stars in the field when the stars given are only its brightest; 0: as many as given
};

// The chart block every layout scales: kUnits square, the field circle's
// centre and radius in it; the PDF's margins; the legibility rule's spacing.
namespace chartblock {
constexpr double kUnits = 1024;
constexpr double kPlotCentreY = 492;
constexpr double kPlotRadius = 388;
constexpr double kPointsPerMm = 72.0 / 25.4;
constexpr double kPdfSide = kPointsPerMm * 8;  // points: left and right of the block
constexpr double kPdfTop = kPointsPerMm * 10;  // points: above it
constexpr double kSpacingPixels = 16;          // one star per this squared on a PNG or SVG
constexpr double kSpacingPoints = 8;           // on a PDF
}  // namespace chartblock

// Where a chart of format and size (pixels, 0: the default; PDF: ignored)
// puts things, in the surface's units (pixels, or points for the PDF's
// page): the page, the plot's centre and the radius of the field circle, the
// unit of the drawing's sizes. The field's centre is at (cx, cy), north up,
// east left; a point at standard coordinates (xi, eta) is drawn at
// (cx - xi * s, cy - eta * s) with s = chartScale(layout, field).
struct ChartLayout {
    double width, height;
    double cx, cy, radius;
    double unit;
};
ChartLayout chartLayout(ChartFormat format, int size, ChartPaper paper = ChartPaper::a4);
// Page units per unit of the tangent plane: radius / tan(fov / 2).
double chartScale(const ChartLayout& layout, const ChartField& field);
// Most stars a chart of this layout shows: one per spacing page units
// squared of the field circle (16 pixels on a PNG or SVG, 8 points on a
// PDF); the faintest beyond are left out.
size_t chartStarCap(const ChartLayout& layout, ChartFormat format);
// The same for a chart of options (its format, size and paper).
size_t chartStarCap(const ChartOptions& options);

// What a drawing placed where, in the surface's units, for callers that
// overlay or check it.
struct ChartPlacedStar {
    size_t index;  // into the stars given
    double x, y, r;
};
struct ChartPlacedLabel {
    size_t index;            // into the stars given
    double x0, y0, x1, y1;   // the text's box; all 0 when no place was free
    std::string text;
};
struct ChartPlan {
    ChartLayout layout;
    size_t total = 0, shown = 0;       // the stars in the field (ChartField.count, else those given), and drawn
    double bright = 0, faint = 0;      // the size law's ends, magnitudes
    std::vector<ChartPlacedStar> stars;  // brightest first
    std::vector<ChartPlacedLabel> labels;
    std::vector<double> reticles;      // x, y of each reticle drawn
    std::vector<double> box;           // x, y of the footprint's 4 corners, or empty
    std::string title, facts, footer;  // the text lines (title empty without --chart-title)
    bool compass = false;              // drawn, else the pole note
    std::vector<double> legend;        // the legend's magnitudes
    double scaleArcsec = 0;            // the scale bar's length on the sky, 0: none
    std::string scaleText;             // and its label
};

// Writes the chart of stars (any order) in field with chart's settings, the
// title naming catalog, to chart.path: complete or not at all (a temporary
// file beside it, created exclusively with mode 0666 less the umask, renamed
// into place; an existing file is replaced only by a complete one). Returns
// 0, or -1 with "FILE: <system text>" (the name made printable) in msg (len
// bytes). With plan, records there what was drawn where.
int writeChart(const ChartOptions& chart, const ChartField& field, const std::vector<ChartStar>& stars,
               const char* catalog, char* msg, size_t len, ChartPlan* plan = nullptr);

// The same chart's file content into *out (chart.path unused). Returns 0, or
// -1 with the reason in msg.
int chartBytes(const ChartOptions& chart, const ChartField& field, const std::vector<ChartStar>& stars,
               const char* catalog, std::string* out, char* msg, size_t len, ChartPlan* plan = nullptr);

// The chart drawn as a PNG would be (chart.format ignored) into memory:
// width x height pixels, 3 bytes (R, G, B) each, row by row from the top.
// Returns 0, or -1 with the reason in msg.
struct ChartRaster {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
};
int chartRaster(const ChartOptions& chart, const ChartField& field, const std::vector<ChartStar>& stars,
                const char* catalog, ChartRaster* out, char* msg, size_t len, ChartPlan* plan = nullptr);

// Frees cairo's and fontconfig's caches, so that a leak checker sees none at
// a program's end; only while no chart is being drawn.
void chartFreeCaches();

// Removes the temporary chart file being written, if any. Async-signal-safe:
// for the program's handlers of ending signals.
void chartRemoveUnfinished();

#endif
