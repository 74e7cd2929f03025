// chartopts.cpp - the chart's collection of stars: what the fetch hands to
// the chart, without the drawing.
#include "chart.h"

#include <new>

#include <starhaul/gsc.h>
#include "listing.h"

ChartStar chartStarOf(const ListedStar& s) {
    StarValues v;
    starValues(s, 0, 0, &v);
    return ChartStar{s.region, s.star, s.obj.clsLetter == 'S', s.obj.ra, s.obj.dec, v.mag};
}

ChartStar chartStarOf(const GSCStar& s) {
    return ChartStar{s.region, s.star, s.cls == 0, s.ra, s.dec, s.mag};
}

int ChartStars::add(const ChartStar& s) {
    try {
        stars_.push_back(s);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}
