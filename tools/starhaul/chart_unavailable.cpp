// chart_unavailable.cpp - the finding chart of a tool built without cairo's
// and libpng's headers: every chart is refused, saying what to install.
#include <cstdio>

#include "chart.h"

int writeChart(const ChartOptions& chart, const ChartField&, const std::vector<ChartStar>&, const char*,
               char* msg, size_t len) {
    std::snprintf(msg, len,
                  "%s: this starhaul was built without cairo: install libcairo2-dev and libpng-dev "
                  "and build it again",
                  chart.path);
    return -1;
}

void chartRemoveUnfinished() {}
