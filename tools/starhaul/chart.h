// chart.h - the finding chart: the stars a run selects, drawn with cairo on
// the gnomonic projection of the field into a PDF, SVG or PNG file. The
// options (the query layer's chartoptions.h) and the star collection
// (chartopts.cpp) need no cairo; the drawing and the file (chart.cpp) do.
#ifndef CHART_H
#define CHART_H

#include <cstddef>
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
};
// A listed star or a handle's star as the chart takes it.
ChartStar chartStarOf(const ListedStar& s);
ChartStar chartStarOf(const GSCStar& s);

// The stars of a chart, fed one at a time.
class ChartStars {
public:
    // Takes a copy of s. Returns 0, or -1 when memory ran out (s not taken).
    int add(const ChartStar& s);
    const std::vector<ChartStar>& all() const { return stars_; }

private:
    std::vector<ChartStar> stars_;
};

// The field a chart shows: centre (radians), diameter of the field circle
// (radians), the magnitude limit, and the box a box selection keeps
// (radians on the sky at the centre; 0: the circle is the field's outline).
struct ChartField {
    double ra, dec, fov, mag;
    double boxWidth, boxHeight;
};

// Where a chart of format and size (pixels, 0: the default; PDF: ignored)
// puts things, in the surface's units (pixels, or points for the PDF's A4
// page): the page, the plot's centre and the radius of its outline (the
// field circle, or the larger half side of a box), the unit of the drawing's
// sizes. The field's centre is at (cx, cy), north up, east left; a point at
// standard coordinates (xi, eta) is drawn at (cx - xi * s, cy - eta * s) with
// s = radius / tan(fov / 2) (with a box: radius / tan(larger half side)).
struct ChartLayout {
    double width, height;
    double cx, cy, radius;
    double unit;
};
ChartLayout chartLayout(ChartFormat format, int size);

// Writes the chart of stars (any order) in field with chart's settings, the
// title naming catalog, to chart.path: complete or not at all (a temporary
// file beside it, created exclusively with mode 0666 less the umask, renamed
// into place; an existing file is replaced only by a complete one). Returns
// 0, or -1 with "FILE: <system text>" (the name made printable) in msg (len bytes).
int writeChart(const ChartOptions& chart, const ChartField& field, const std::vector<ChartStar>& stars,
               const char* catalog, char* msg, size_t len);

// Removes the temporary chart file being written, if any. Async-signal-safe:
// for the program's handlers of ending signals.
void chartRemoveUnfinished();

#endif
