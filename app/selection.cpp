// selection.cpp - the front end's catalog handle, fields and records.
#include "selection.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "frames.h"
#include "meter.h"
#include "skyrecord.h"
#include "sources.h"

namespace {

// What a fetch feeds: the collector, and whether memory ran out in it.
struct Feed {
    StarCollector* stars;
    bool outOfMemory;
};

int feedStar(const GSCStar* star, void* ctx) {
    Feed* feed = static_cast<Feed*>(ctx);
    if (feed->stars->add(listedStarOf(*star)) == 0) return 0;
    feed->outOfMemory = true;
    return 1;
}

// The catalog's warning lines on stderr, the progress meter erased first.
void reportLine(const char* line, void*) {
    support::pm_clear();
    std::fprintf(stderr, "%s\n", line);
}

// The scan's progress on the meter.
int showProgress(const GSCProgress* progress, void*) {
    support::pm_set(progress->percent);
    return 0;
}

}  // namespace

GSCCatalog* openCatalog(const CommandLine& cl, int jobs, bool meter, char* msg) {
    const support::Sources sources = support::sourcesOf(cl);
    std::vector<const char*> paths;
    GSCConfig config = support::catalogConfig(sources, jobs, &paths);
    config.report = reportLine;
    config.progress = meter ? showProgress : nullptr;
    return GSCOpen(&config, msg);  // copies the texts
}

GSCField fieldOf(const CommandLine& cl, const ListingField& centre) {
    support::FieldQuery q = cl;  // the selections
    q.ra = centre.ra;
    q.dec = centre.dec;
    q.fov = centre.fov;
    q.mag = centre.mag;
    return support::queryField(q);
}

ListingField listingFieldOf(const CommandLine& cl) {
    ListingField field{cl.ra, cl.dec, cl.fov, cl.mag};
    if (cl.frameflag != 0) {
        field.frame = frameName(cl.frame);
        field.givenLon = cl.givenLon;
        field.givenLat = cl.givenLat;
    }
    return field;
}

ListedStar listedStarOf(const GSCStar& star) {
    return ListedStar{skyObjectOf(star), star.region, star.star, star.ra, star.dec};
}

int fetchSelected(GSCCatalog* cat, const GSCField& field, StarCollector* stars, char* msg) {
    Feed feed{stars, false};
    const int n = stars != nullptr ? GSCCatalogEach(cat, &field, feedStar, &feed, msg)
                                   : GSCCatalogCount(cat, &field, msg);
    if (feed.outOfMemory) {
        std::snprintf(msg, GSC_MSGLEN, "starhaul: out of memory");
        return -1;
    }
    return n;
}
