// chartoptions.h - what --chart and its settings ask for, and the checks of
// their values: the command line's part of the finding chart (the drawing is
// the tool's, chart.h).
#ifndef CHARTOPTIONS_H
#define CHARTOPTIONS_H

// The kinds of chart file, from the name's extension.
enum class ChartFormat { pdf, svg, png };

// Side of a PNG or SVG chart in pixels by default, and the sides accepted.
constexpr int kChartSizeDefault = 1024;
constexpr int kChartSizeMin = 256;
constexpr int kChartSizeMax = 8192;
// Most stars --chart-labels may name.
constexpr int kChartLabelsMax = 10000;
// Widest field a chart draws, degrees (the projection stretches 4 times at its rim).
constexpr double kChartMaxFovDegrees = 120.0;

// What --chart and its settings ask for.
struct ChartOptions {
    const char* path;    // --chart FILE, or null: no chart
    ChartFormat format;  // from the extension of path
    int size;            // --chart-size: side of a PNG or SVG in pixels; 0: the default
    int labels;          // --chart-labels: the brightest stars named on the chart
    int invert;          // --chart-invert: nonzero swaps the format's colours
};

// Reads a chart file name: its extension (.pdf, .svg or .png, any case)
// gives the format. Returns false, storing nothing, for any other name.
bool parseChartFile(const char* text, ChartOptions* chart);
// Reads a decimal number from lo to hi (digits only) into *value; false, storing nothing, else.
bool parseChartNumber(const char* text, int lo, int hi, int* value);

#endif
