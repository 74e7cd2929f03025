// chartoptions.h - what --chart and its settings ask for, and the checks of
// their values: the command line's part of the finding chart (the drawing is
// the tool's, chart.h).
#ifndef CHARTOPTIONS_H
#define CHARTOPTIONS_H

#include <cstddef>

// The kinds of chart file, from the name's extension.
enum class ChartFormat { pdf, svg, png, fits };
// What a star's label says: its number and magnitude, the number, the magnitude.
enum class ChartLabelText { both, id, mag };
// The PDF's page.
enum class ChartPaper { a4, letter };

// Side of a PNG or SVG chart in pixels by default, and the sides accepted.
constexpr int kChartSizeDefault = 1024;
constexpr int kChartSizeMin = 256;
constexpr int kChartSizeMax = 8192;
// Most stars --chart-labels may name.
constexpr int kChartLabelsMax = 10000;
// Widest field a chart draws, degrees (the projection stretches 4 times at its rim).
constexpr double kChartMaxFovDegrees = 120.0;
// Most --chart-mark targets, and the longest --chart-title in bytes.
constexpr int kChartMarksMax = 16;
constexpr size_t kChartTitleMax = 200;

// What --chart and its settings ask for.
struct ChartOptions {
    const char* path;    // --chart FILE, or null: no chart
    ChartFormat format;  // from the extension of path
    int size;            // --chart-size: side of a PNG or SVG in pixels; 0: the default
    int labels;          // --chart-labels: the brightest stars named on the chart
    int invert;          // --chart-invert: nonzero swaps the format's colours
    const char* title;   // --chart-title: the target's name above the facts, or null
    ChartLabelText labelText;  // --chart-label-text
    ChartPaper paper;          // --chart-paper
    // --chart-mark: the targets marked by a reticle (none: the centre), as
    // given and, once the field's frame is known, FK5 J2000 radians.
    int markCount;
    const char* markText[kChartMarksMax];
    double markRa[kChartMarksMax], markDec[kChartMarksMax];
    long long drawnAt;  // the footer's date, seconds since 1970 UTC; < 0: no date
    int freeCaches;     // nonzero: cairo's and fontconfig's caches freed after drawing (a program
                        // that draws once and ends, for a leak checker; never with other threads)
};

// Reads a chart file name: its extension (.pdf, .svg, .png or .fits, any case)
// gives the format. Returns false, storing nothing, for any other name.
bool parseChartFile(const char* text, ChartOptions* chart);
// Reads a decimal number from lo to hi (digits only) into *value; false, storing nothing, else.
bool parseChartNumber(const char* text, int lo, int hi, int* value);
// Reads "id", "mag" or "both"; "a4" or "letter". False, storing nothing, else.
bool parseChartLabelText(const char* text, ChartLabelText* value);
bool parseChartPaper(const char* text, ChartPaper* value);
// The date a chart says it was drawn: SOURCE_DATE_EPOCH's value (decimal
// seconds) when sourceDateEpoch holds one, else the clock's time.
long long chartDrawnAt(const char* sourceDateEpoch);

#endif
