// chartopts.cpp - the chart's collection of stars and its layout: what the
// fetch hands to the chart and where it goes, without the drawing.
#include "chart.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include <starhaul/gsc.h>
#include "listing.h"
#include "skyrecord.h"

ChartStar chartStarOf(const ListedStar& s) {
    const SkyObject& o = s.obj;
    return ChartStar{s.region, s.star, o.clsLetter == 'S', o.ra, o.dec, o.mag100 / 100.0, o.clsLetter};
}

ChartStar chartStarOf(const GSCStar& s) {
    // As the star's record holds it (single-precision position, magnitude in
    // hundredths), so that the chart's brightest and its table are the listing's.
    const SkyObject o = skyObjectOf(s);
    return ChartStar{s.region, s.star, s.cls == 0, o.ra, o.dec, o.mag100 / 100.0, o.clsLetter};
}

// Heap order: the top is the faintest kept, the later fed of equal magnitudes.
bool ChartStars::brighter(const Held& a, const Held& b) {
    return a.star.mag < b.star.mag || (a.star.mag == b.star.mag && a.fed < b.fed);
}

int ChartStars::add(const ChartStar& s) {
    const Held h{s, fed_};
    try {
        if (keep_ == 0 || held_.size() < keep_) {
            held_.push_back(h);
            if (keep_ > 0) std::push_heap(held_.begin(), held_.end(), brighter);
        } else if (brighter(h, held_.front())) {
            std::pop_heap(held_.begin(), held_.end(), brighter);
            held_.back() = h;
            std::push_heap(held_.begin(), held_.end(), brighter);
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    ++fed_;
    return 0;
}

std::vector<ChartStar> ChartStars::kept() const {
    std::vector<Held> byFeed(held_);
    std::sort(byFeed.begin(), byFeed.end(), [](const Held& a, const Held& b) { return a.fed < b.fed; });
    std::vector<ChartStar> out;
    out.reserve(byFeed.size());
    for (const Held& h : byFeed) out.push_back(h.star);
    return out;
}

ChartLayout chartLayout(ChartFormat format, int size, ChartPaper paper) {
    using namespace chartblock;
    double side = size > 0 ? size : kChartSizeDefault;
    double width = side, height = side, ox = 0, oy = 0;
    if (format == ChartFormat::pdf) {
        // Points: A4 is 210 x 297 mm, letter 8.5 x 11 inches.
        width = paper == ChartPaper::letter ? 612 : 210 * kPointsPerMm;
        height = paper == ChartPaper::letter ? 792 : 297 * kPointsPerMm;
        side = width - 2 * kPdfSide;
        ox = kPdfSide;
        oy = kPdfTop;
    }
    const double u = side / kUnits;
    return ChartLayout{width, height, ox + side / 2, oy + kPlotCentreY * u, kPlotRadius * u, u};
}

double chartScale(const ChartLayout& layout, const ChartField& field) {
    return layout.radius / std::tan(field.fov / 2);
}

size_t chartStarCap(const ChartLayout& layout, ChartFormat format) {
    const double spacing = format == ChartFormat::pdf ? chartblock::kSpacingPoints : chartblock::kSpacingPixels;
    constexpr double kPi = 3.141592653589793;
    return static_cast<size_t>(kPi * layout.radius * layout.radius / (spacing * spacing));
}

size_t chartStarCap(const ChartOptions& options) {
    return chartStarCap(chartLayout(options.format, options.size, options.paper), options.format);
}
