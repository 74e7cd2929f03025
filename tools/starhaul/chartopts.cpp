// chartopts.cpp - the chart's options and its collection of stars: what the
// command line and the fetch hand to the chart, without the drawing.
#include "chart.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>

#include <starhaul/gsc.h>
#include "listing.h"
#include "skyrecord.h"

namespace {

struct Extension {
    const char* text;  // with the dot, lower case
    ChartFormat format;
};
constexpr Extension kExtensions[] = {
    {".pdf", ChartFormat::pdf}, {".svg", ChartFormat::svg}, {".png", ChartFormat::png}};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool parseChartFile(const char* text, ChartOptions* chart) {
    const size_t len = std::strlen(text);
    for (const Extension& e : kExtensions) {
        const size_t n = std::strlen(e.text);
        // A name, not the extension alone, and not a directory's.
        if (len <= n || text[len - n - 1] == '/') continue;
        bool same = true;
        for (size_t k = 0; k < n; ++k) same = same && lower(text[len - n + k]) == e.text[k];
        if (!same) continue;
        chart->path = text;
        chart->format = e.format;
        return true;
    }
    return false;
}

bool parseChartNumber(const char* text, int lo, int hi, int* value) {
    long v = 0;
    const char* c = text;
    for (; *c >= '0' && *c <= '9'; ++c) {
        v = v * 10 + (*c - '0');
        if (v > hi) return false;
    }
    if (c == text || *c != '\0' || v < lo) return false;
    *value = static_cast<int>(v);
    return true;
}

bool parseChartLabelText(const char* text, ChartLabelText* value) {
    constexpr struct {
        const char* name;
        ChartLabelText value;
    } kTexts[] = {{"both", ChartLabelText::both}, {"id", ChartLabelText::id}, {"mag", ChartLabelText::mag}};
    for (const auto& t : kTexts) {
        if (std::strcmp(text, t.name) != 0) continue;
        *value = t.value;
        return true;
    }
    return false;
}

bool parseChartPaper(const char* text, ChartPaper* value) {
    if (std::strcmp(text, "a4") == 0) {
        *value = ChartPaper::a4;
    } else if (std::strcmp(text, "letter") == 0) {
        *value = ChartPaper::letter;
    } else {
        return false;
    }
    return true;
}

long long chartDrawnAt(const char* sourceDateEpoch) {
    long long v = 0;
    const char* c = sourceDateEpoch;
    for (; c != nullptr && *c >= '0' && *c <= '9' && v < 1e15; ++c) v = v * 10 + (*c - '0');
    if (c != nullptr && c != sourceDateEpoch && *c == '\0') return v;
    return static_cast<long long>(std::time(nullptr));
}

ChartStar chartStarOf(const ListedStar& s) {
    StarValues v;
    starValues(s, 0, 0, &v);
    return ChartStar{s.region, s.star, s.obj.clsLetter == 'S', s.obj.ra, s.obj.dec, v.mag, v.cls};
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
