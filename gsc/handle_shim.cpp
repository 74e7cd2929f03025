// handle_shim.cpp - TEMPORARY: the catalog handle's calls over the
// process-wide calls, one fetch at a time, so that the front ends can be
// written against the handle while the module itself is made re-entrant.
// Replaced by the real handle; nothing here is meant to last.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <starhaul/gsc.h>

#include "index.h"
#include "field.h"
#include "scan.h"
#include "state.h"
#include "visit.h"
#include "cache.h"
#include "disc.h"

// Runs a catalog handle's fetches through setup and fetch calls whose settings the whole process
// shares. Each handle therefore keeps its own copies of the source paths, and a fetch takes the
// one lock, applies that handle's sources and only then reads. Stars arrive as SkyObject records,
// are turned into GSCStar, tested against the field's selections and passed to the caller's
// function; counting and array fetches use this same stream. The lookup of a single star visits
// its one region directly instead.
struct GSCCatalog {
    std::vector<std::string> discs;
    std::vector<const char*> ptrs;
    std::string cache;
    GSCConfig config;
};

namespace gsc_shim {
namespace {

std::mutex lock;

// Must be called with lock held, and again before every fetch, because another handle may have put
// its own sources in place since.
int configure(GSCCatalog* cat, char* msg) {
    const GSCConfig& c = cat->config;
    const bool disc = !c.nocdrom && !cat->ptrs.empty();
    const bool cache = !c.nocache && c.chpath != nullptr;
    if (GSCSetupDiscs(disc ? cat->ptrs.data() : nullptr, disc ? static_cast<int>(cat->ptrs.size()) : 0,
                      cache ? cat->cache.c_str() : nullptr, msg) != 0)
        return -1;
    return GSCSetupWorkers(c.workers > 0 ? c.workers : 1, msg);
}

struct Adapter {
    const GSCField* field;
    GSCStarEachFunc take;
    void* ctx;
    int n;
};

bool passes(const GSCField* f, const GSCStar& s) {
    // A star exactly as bright as the limit is kept; the negated test also drops it when either
    // value is NaN.
    if (f->hasBright && !(s.mag >= f->bright)) return false;
    if (f->cls == GSC_CLASS_STAR && s.cls != 0) return false;
    if (f->cls == GSC_CLASS_OTHER && s.cls == 0) return false;
    if (f->boxWidth > 0) {
        // A box given only a width is square.
        const double h = f->boxHeight > 0 ? f->boxHeight : f->boxWidth;
        const double cosc = sin(f->dec) * sin(s.dec) + cos(f->dec) * cos(s.dec) * cos(s.ra - f->ra);
        // At 90 degrees or more from the centre a star has no image on the tangent plane, and
        // dividing by a negative cosine would mirror it into the box.
        if (cosc <= 0) return false;
        const double xi = cos(s.dec) * sin(s.ra - f->ra) / cosc;
        const double eta = (cos(f->dec) * sin(s.dec) - sin(f->dec) * cos(s.dec) * cos(s.ra - f->ra)) / cosc;
        if (fabs(xi) > tan(f->boxWidth / 2) || fabs(eta) > tan(h / 2)) return false;
    }
    return true;
}

int adapt(const SkyObject* o, void* ctx) {
    auto* a = static_cast<Adapter*>(ctx);
    GSCStar s{};
    // %d reads decimal despite leading zeros: "GSC 0001-0023" gives region 1, star 23.
    sscanf(o->name, "GSC %d-%d", &s.region, &s.star);
    // The record carries only a letter, so every class but a star becomes 1 here.
    s.cls = o->clsLetter == 'S' ? 0 : 1;
    s.ra = o->ra;
    s.dec = o->dec;
    s.mag = o->mag100 / 100.0;
    snprintf(s.name, sizeof s.name, "%.23s", o->name);
    // Returning 0 lets the fetch go on; a rejected star is not counted.
    if (!passes(a->field, s)) return 0;
    a->n++;
    return a->take != nullptr ? a->take(&s, a->ctx) : 0;
}

}  // namespace
}  // namespace gsc_shim

using namespace gsc_shim;

GSCCatalog* GSCOpen(const GSCConfig* config, char* msg) {
    auto* cat = new (std::nothrow) GSCCatalog();
    if (cat == nullptr) {
        snprintf(msg, GSC_MSGLEN, "No more memory");
        return nullptr;
    }
    cat->config = *config;
    for (int i = 0; i < config->ncdpaths; ++i) cat->discs.emplace_back(config->cdpaths[i]);
    // Pointers are taken only once discs is complete: a growing vector moves its strings, which
    // can invalidate earlier c_str() results.
    for (auto& d : cat->discs) cat->ptrs.push_back(d.c_str());
    // config still holds the caller's chpath, which is from here on only compared with null; the
    // text used is this copy.
    if (config->chpath != nullptr) cat->cache = config->chpath;
    std::lock_guard<std::mutex> g(lock);
    if (configure(cat, msg) != 0) {
        delete cat;
        return nullptr;
    }
    return cat;
}

int GSCCatalogCheck(GSCCatalog* cat, char* msg) {
    std::lock_guard<std::mutex> g(lock);
    return configure(cat, msg);
}

int GSCCatalogEach(GSCCatalog* cat, const GSCField* field, GSCStarEachFunc take, void* ctx, char* msg) {
    // Held while take runs, so take must not call anything that locks again on this thread.
    std::lock_guard<std::mutex> g(lock);
    if (configure(cat, msg) != 0) return -1;
    Adapter a{field, take, ctx, 0};
    if (GSCFetchEach(field->ra, field->dec, field->fov, field->mag, adapt, &a, msg) < 0) return -1;
    // The adapter's own count, since the fetch's result would include stars the selections
    // rejected.
    return a.n;
}

int GSCCatalogCount(GSCCatalog* cat, const GSCField* field, char* msg) {
    return GSCCatalogEach(cat, field, nullptr, nullptr, msg);
}

namespace gsc_shim {
namespace {
struct Grow {
    GSCStar** stars;
    size_t* n;
    bool failed;
};
int grow(const GSCStar* s, void* ctx) {
    auto* g = static_cast<Grow*>(ctx);
    // A null array with a count of 0 works, as realloc then allocates. On failure the old block
    // stays valid and remains the caller's.
    void* p = realloc(*g->stars, (*g->n + 1) * sizeof(GSCStar));
    if (p == nullptr) {
        g->failed = true;
        return 1;
    }
    *g->stars = static_cast<GSCStar*>(p);
    (*g->stars)[(*g->n)++] = *s;
    return 0;
}
}  // namespace
}  // namespace gsc_shim

int GSCCatalogFetch(GSCCatalog* cat, const GSCField* field, GSCStar** stars, size_t* n, char* msg) {
    Grow g{stars, n, false};
    if (GSCCatalogEach(cat, field, grow, &g, msg) < 0) return -1;
    // Stopping from grow ends the stream as a success, so running out of memory shows only in this
    // flag.
    if (g.failed) {
        snprintf(msg, GSC_MSGLEN, "No more memory");
        return -1;
    }
    return 0;
}

namespace gsc_shim {
namespace {
struct Wanted {
    int star;
    GSCStarEachFunc take;
    void* ctx;
    int n;
    bool stopped;
};
int keepWanted(const SkyObject* o, void* ctx) {
    auto* w = static_cast<Wanted*>(ctx);
    GSCStar s{};
    sscanf(o->name, "GSC %d-%d", &s.region, &s.star);
    // After a stop, further rows are skipped with 0, so the visit itself runs on to its end.
    if (w->stopped || s.star != w->star) return 0;
    s.cls = o->clsLetter == 'S' ? 0 : 1;
    s.ra = o->ra;
    s.dec = o->dec;
    s.mag = o->mag100 / 100.0;
    snprintf(s.name, sizeof s.name, "%.23s", o->name);
    w->n++;
    if (w->take != nullptr && w->take(&s, w->ctx) != 0) w->stopped = true;
    return 0;
}
}  // namespace
}  // namespace gsc_shim

// The one region visited as a whole-sky field would, its rows of that star
// number kept.
int GSCCatalogFind(GSCCatalog* cat, int region, int star, GSCStarEachFunc take, void* ctx, char* msg) {
    GSCRegion r{};
    if (gsc::gscRegionById(region, &r, nullptr, nullptr) != 0) {
        snprintf(msg, GSC_MSGLEN, "Region %d is no region (1 to 9537)", region);
        return -1;
    }
    std::lock_guard<std::mutex> g(lock);
    if (configure(cat, msg) != 0) return -1;
    GSCRequest request;
    // dec0 is measured away from the equator, so a southern region needs the sign: 7.5 degrees
    // becomes -7.5. The full-circle diameter and huge magnitude limit keep the field from
    // excluding rows.
    gsc::gscBuildRequest(r.ra0, r.south ? -r.dec0 : r.dec0, 2 * M_PI, 1e9, &request);
    Wanted want{star, take, ctx, 0, false};
    StarList list{nullptr, 0, 0, keepWanted, &want};
    if (cat->config.nocdrom && cat->config.nocache) {
        snprintf(msg, GSC_MSGLEN, "CDROM and Cache are both disabled");
        return -1;
    }
    // Points at the caller's buffer, so every path from here must reach the reset to null below.
    gsc::lmsg = msg;
    msg[0] = '\0';
    // No cache file: every row of the disc's table, repeats too.
    GSCRegion cached{};
    const bool useCache = !cat->config.nocache && cat->config.chpath != nullptr;
    // Opened only to choose the path below, then closed at once; -1 also stands for a cache that
    // is not in use.
    const int opened = useCache ? gsc::cacheOpenRegion(&r, &cached) : -1;
    if (opened == 0 && cached.fp != nullptr) fclose(cached.fp);
    int rc = 0;
    if (opened == -1 && !cat->config.nocdrom) {
        rc = gsc::gscOpenRegion(&r);
        GSCEntry e{};
        while (rc == 0 && gsc::gscGetNextEntry(&r, &e) == 0) {
            // The class comes straight from the entry here, and rows after a stop are read but not
            // handed over.
            if (e.id != star || want.stopped) continue;
            GSCStar s{region, star, e.cls, e.ra, e.dec, e.mag, {}};
            snprintf(s.name, sizeof s.name, "GSC %04d-%04d", region, star);
            want.n++;
            if (take != nullptr && take(&s, ctx) != 0) want.stopped = true;
        }
        if (rc == 0) gsc::gscCloseRegion(&r);
    } else {
        gsc::gscFetchBegin();
        rc = gsc::fetchRegion(&r, &request, &list);
        gsc::gscFetchEnd();
    }
    gsc::lmsg = nullptr;
    if (rc < 0) return -1;
    return want.n;
}

void GSCClose(GSCCatalog* cat) { delete cat; }

int GSCFieldRegions(const GSCField* field, int* ids, int max, char* msg) {
    (void)msg;
    GSCRequest request;
    gsc::gscBuildRequest(field->ra, field->dec, field->fov, field->mag, &request);
    std::vector<GSCRegion> list(gsc::GSC_NREGIONS);
    const int n = gsc::gscScanList(&request, list.data());
    // With max 2 and five regions, two ids are written and 5 is returned.
    for (int i = 0; i < n && i < max; ++i) ids[i] = list[i].id;
    return n;
}

int GSCRegionFile(int region, char* buf, size_t len, int* south) {
    GSCRegion r{};
    if (gsc::gscRegionById(region, &r, nullptr, nullptr) != 0) return -1;
    snprintf(buf, len, "gsc/%s/%s", r.dir, r.file);
    *south = r.south;
    return 0;
}
