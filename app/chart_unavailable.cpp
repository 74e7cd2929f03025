// chart_unavailable.cpp - the finding chart of a tool built without cairo's
// and libpng's headers: every chart is refused, saying what to install.
#include <cstdio>

#include "chart.h"

namespace {

constexpr char kMissing[] =
    "this starhaul was built without cairo: install libcairo2-dev and libpng-dev and build it again";

}  // namespace

int writeChart(const ChartOptions& chart, const ChartField&, const std::vector<ChartStar>&, const char*,
               char* msg, size_t len, ChartPlan*) {
    std::snprintf(msg, len, "%s: %s", chart.path, kMissing);
    return -1;
}

int chartBytes(const ChartOptions&, const ChartField&, const std::vector<ChartStar>&, const char*,
               std::string*, char* msg, size_t len, ChartPlan*) {
    std::snprintf(msg, len, "chart: %s", kMissing);
    return -1;
}

int chartRaster(const ChartOptions&, const ChartField&, const std::vector<ChartStar>&, const char*,
                ChartRaster*, char* msg, size_t len, ChartPlan*) {
    std::snprintf(msg, len, "chart: %s", kMissing);
    return -1;
}

void chartFreeCaches() {}

void chartRemoveUnfinished() {}
