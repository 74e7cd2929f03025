// selection.cpp - the front end's catalog handle, fields and records.
#include "selection.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "frames.h"

namespace {

constexpr float kEpochJ2000 = 36525.0f;  // J2000.0 in days from 1899 Dec 31 noon

// Hundredths of a magnitude as a record holds them: floor(mag * 100 + 0.5),
// wrapped into 16 bits as the process-wide fetch does.
short hundredths(double mag) {
    // Adding 0.5 before the floor rounds to the nearest step for negative magnitudes too: -1.46
    // gives -145.5, then -146, where a plain cast would cut it to -145.
    const double x = std::floor(mag * 100 + 0.5);
    // Written as a negated comparison so that NaN, which fails every comparison, also returns 0.
    // The bound lies below 2^63, so the cast to long long that follows is defined.
    if (!(std::fabs(x) < 9.0e18)) return 0;
    // The unsigned step wraps modulo 65536: magnitude 400 is 40000 steps and comes back as -25536.
    return static_cast<short>(static_cast<uint16_t>(static_cast<long long>(x)));
}

// A fetch's stars handed on as the records the listing prints.
struct Relay {
    GSCStarFunc take;
    void* ctx;
};

// The record lives only for this call, so take must copy what it wants to keep. Its result goes
// back to the fetch unchanged.
int relayStar(const GSCStar* star, void* ctx) {
    Relay* relay = static_cast<Relay*>(ctx);
    const SkyObject o = skyObjectOf(*star);
    return relay->take(&o, relay->ctx);
}

// What a fetch feeds: the collector, and whether memory ran out in it.
struct Feed {
    StarCollector* stars;
    bool outOfMemory;
};

int feedStar(const SkyObject* star, void* ctx) {
    Feed* feed = static_cast<Feed*>(ctx);
    if (feed->stars->add(*star) == 0) return 0;
    feed->outOfMemory = true;
    return 1;
}

}  // namespace

GSCCatalog* openCatalog(const CommandLine& cl, int jobs, char* msg) {
    // These pointers borrow the strings of cl.discs, so both must stay unchanged until GSCOpen
    // returns.
    std::vector<const char*> discs;
    for (const std::string& d : cl.discs) discs.push_back(d.c_str());
    GSCConfig config{};
    config.cdpaths = discs.data();
    config.ncdpaths = static_cast<int>(discs.size());
    config.nocdrom = cl.mflag != 0;
    config.chpath = cl.chpath;
    config.nocache = cl.aflag != 0;
    config.workers = jobs;
    return GSCOpen(&config, msg);  // copies the texts
}

GSCField fieldOf(const CommandLine& cl, const ListingField& centre) {
    GSCField f{};
    f.ra = centre.ra;
    f.dec = centre.dec;
    f.fov = centre.fov;
    f.mag = centre.mag;
    f.hasBright = cl.hasBright;
    f.bright = cl.bright;
    f.cls = cl.cls;
    f.boxWidth = cl.boxWidth;
    f.boxHeight = cl.boxHeight;
    return f;
}

ListingField listingFieldOf(const CommandLine& cl) {
    ListingField field{cl.ra, cl.dec, cl.fov, cl.mag};
    // Without --frame the frame and the given centre keep the defaults of ListingField.
    if (cl.frameflag != 0) {
        field.frame = frameName(cl.frame);
        field.givenLon = cl.givenLon;
        field.givenLat = cl.givenLat;
    }
    return field;
}

bool needsHandle(const CommandLine& cl) {
    return cl.hasBright != 0 || cl.cls != GSC_CLASS_ANY || cl.boxWidth > 0;
}

SkyObject skyObjectOf(const GSCStar& star) {
    SkyObject o{};
    o.kind = 1;
    // The precision stops the read at the size of star.name, so a name that fills it without a NUL
    // is not overrun.
    std::snprintf(o.name, sizeof o.name, "%.*s", static_cast<int>(sizeof star.name), star.name);
    o.mag100 = hundredths(star.mag);
    o.clsLetter = star.cls != 0 ? 'T' : 'S';
    o.epoch = kEpochJ2000;
    o.ra = static_cast<float>(star.ra);
    o.dec = static_cast<float>(star.dec);
    return o;
}

int fetchEach(GSCCatalog* cat, const GSCField& field, GSCStarFunc take, void* ctx, char* msg) {
    // relayStar calls take unchecked, so a null one must turn off here.
    if (take == nullptr) return GSCCatalogCount(cat, &field, msg);
    Relay relay{take, ctx};
    return GSCCatalogEach(cat, &field, relayStar, &relay, msg);
}

int fetchSelected(GSCCatalog* cat, const GSCField& field, StarCollector* stars, char* msg) {
    Feed feed{stars, false};
    const int n = fetchEach(cat, field, stars != nullptr ? feedStar : nullptr, &feed, msg);
    // The flag decides before n is looked at, and its text replaces whatever the fetch left in
    // msg. With null stars feedStar is never passed, so the flag stays false.
    if (feed.outOfMemory) {
        std::snprintf(msg, GSC_MSGLEN, "starhaul: out of memory");
        return -1;
    }
    return n;
}
