// handle.cpp - the catalog handle: GSCOpen copies a configuration and proves
// its sources; each fetch runs with a context of its own on its caller's
// stack, so that any number of threads may fetch from one catalog at once.
#include "handle.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache.h"
#include "disc.h"
#include "field.h"
#include "index.h"
#include "os.h"
#include "regioncache.h"
#include "scan.h"
#include "visit.h"

using namespace gsc;

// An open catalog: its configuration, whose texts are the catalog's copies.
struct GSCCatalog {
    // Its cdpaths and chpath alias discs and cache below, so the texts are freed through those two
    // fields and not through cfg. cfg.regions is also owned by the catalog.
    Config cfg;
    char** discs;  // ncdpaths copies
    char* cache;   // copy of the cache base, or null
};

namespace gsc {
namespace {

// Makes a failure's message in msg (GSC_MSGLEN bytes) printable in place:
// the mount points and cache paths in it are the operator's text.
int printableFailure(char* msg) {
    // The text is copied out first because msg is both source and destination of gscPrintable. The
    // constant -1 lets a caller return this call directly as its failure.
    char raw[GSC_MSGLEN];
    const size_t len = strnlen(msg, GSC_MSGLEN - 1);
    memcpy(raw, msg, len);
    gscPrintable(msg, GSC_MSGLEN, raw, len);
    return -1;
}

// Each mount must open one of two probe tables. The second is tried only when the first is not
// there (-1); a -2, such as a path that is too long, ends the check with its own message. The
// first failing mount fails the whole configuration, and with no mounts only the cache base is
// checked.
int proveSources(const Config* cfg, char* msg) {
    for (int k = 0; k < cfg->ncdpaths; ++k) {
        const char* mount = cfg->cdpaths[k];
        // An empty mount point would name the root directory's gsc tree.
        if (mount == nullptr || *mount == '\0') {
            snprintf(msg, GSC_MSGLEN, "No GSC files in %s", mount == nullptr ? "" : mount);
            return -1;
        }
        Region probe{};
        snprintf(probe.dir, sizeof probe.dir, "n8230");
        snprintf(probe.file, sizeof probe.file, "4615.gsc");
        int found = gscOpenFileIn(mount, &probe, msg);
        if (found == -1) {
            snprintf(probe.dir, sizeof probe.dir, "s8230");
            snprintf(probe.file, sizeof probe.file, "9490.gsc");
            found = gscOpenFileIn(mount, &probe, msg);
        }
        if (found != 0) return -1;
        // The probe only had to open. Without this close each check would leave one descriptor
        // open per mount.
        close(probe.fd);
    }
    if (cfg->chpath != nullptr && cacheCheckBase(cfg->chpath, msg) != 0) return -1;
    return 0;
}

constexpr double kTwoPi = 6.283185307179586;
// The same double as in field.cpp, so a declination that passes gscCheckField also passes
// gscPlainDec.
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kDegree = 180 / GSC_PI;  // degrees in a radian, for messages

}  // namespace

int gscProveSources(const Config* cfg, char* msg) {
    return proveSources(cfg, msg) == 0 ? 0 : printableFailure(msg);
}

int gscCheckField(const GSCField* field, char* msg) {
    // Finiteness comes first because the range tests below are written as "greater than", which is
    // false for NaN and would let it through.
    if (!std::isfinite(field->ra) || !std::isfinite(field->dec) || !std::isfinite(field->fov) ||
        !std::isfinite(field->mag)) {
        snprintf(msg, GSC_MSGLEN, "Field centre, diameter and magnitude must be finite numbers");
        return -1;
    }
    if (std::fabs(field->dec) > kHalfPi) {
        snprintf(msg, GSC_MSGLEN, "Field declination beyond 90 degrees: %g", field->dec * kDegree);
        return -1;
    }
    if (field->fov < 0 || field->fov > kTwoPi) {
        snprintf(msg, GSC_MSGLEN, "Field diameter outside 0 to 360 degrees: %g", field->fov * kDegree);
        return -1;
    }
    if (field->hasBright && !std::isfinite(field->bright)) {
        snprintf(msg, GSC_MSGLEN, "Bright limit must be a finite number");
        return -1;
    }
    if (field->cls != GSC_CLASS_ANY && field->cls != GSC_CLASS_STAR && field->cls != GSC_CLASS_OTHER) {
        snprintf(msg, GSC_MSGLEN, "Unknown class selection: %d", field->cls);
        return -1;
    }
    // Either side above 0 asks for a box. A height left at 0 makes it a square, while a height
    // without a width is refused, so later code can tell a box by its width alone.
    if (field->boxWidth > 0 || field->boxHeight > 0) {
        const double w = field->boxWidth;
        const double h = field->boxHeight > 0 ? field->boxHeight : w;
        // Sides below 180 degrees keep each half side below 90, where its tangent is finite and
        // positive. Written as a negation, the test refuses NaN too.
        if (!(w > 0 && w < GSC_PI && h < GSC_PI)) {
            snprintf(msg, GSC_MSGLEN, "Box sides must be above 0 and below 180 degrees");
            return -1;
        }
        // The corner's distance from the centre on the sky.
        const double corner = std::atan(std::hypot(std::tan(w / 2), std::tan(h / 2)));
        // Example: a box of 90 by 90 degrees has half-side tangents of 1, hypot 1.4142 and corners
        // 54.74 degrees from the centre, so it needs a diameter of about 109.4712 degrees.
        if (corner > field->fov / 2) {
            snprintf(msg, GSC_MSGLEN,
                     "Box corners lie outside the field circle: give a diameter of at least %.4f degrees",
                     2 * corner * kDegree);
            return -1;
        }
    }
    return 0;
}

const Config* gscCatalogConfig(const GSCCatalog* cat) { return &cat->cfg; }

// Runs one fetch between gscFetchBegin and gscFetchEnd, over the single region only when that is
// given, else over the request's field. The context lives on this stack frame, so concurrent
// fetches share cfg but not f. msg must have room for GSC_MSGLEN bytes, as that many are copied
// from it on failure.
int gscRunFetch(const Config* cfg, const Request* request, StarList* list, char* msg, Region* only) {
    if (cfg->nocdrom() && cfg->nocache()) {
        snprintf(msg, GSC_MSGLEN, "CDROM and Cache are both disabled");
        return -1;
    }
    Fetch f;
    f.cfg = cfg;
    f.lmsg = msg;
    msg[0] = '\0';
    gscFetchBegin(&f);
    int rc = only != nullptr ? fetchRegion(&f, only, request, list) : handleRequest(&f, request, list);
    char kept[GSC_MSGLEN];
    // f.lmsg is msg itself, so anything gscFetchEnd writes there would replace the reason the
    // fetch failed.
    if (rc < 0) memcpy(kept, msg, sizeof kept);
    const int synced = gscFetchEnd(&f);
    if (rc < 0) {
        memcpy(msg, kept, sizeof kept);  // a failed fetch keeps its own message
    } else if (synced != 0) {
        rc = -1;  // the files it wrote may not survive a crash
    }
    return rc < 0 ? printableFailure(msg) : rc;
}

}  // namespace gsc

namespace {

char* copyText(const char* text) {
    const size_t n = strlen(text) + 1;
    auto* out = static_cast<char*>(malloc(n));
    if (out != nullptr) memcpy(out, text, n);
    return out;
}

// Also takes a catalog that GSCOpen built only in part: cfg.ncdpaths counts the slots reached so
// far, and free accepts the null pointers left by a failed copy.
void freeCatalog(GSCCatalog* cat) {
    if (cat == nullptr) return;
    regionCacheFree(cat->cfg.regions);
    for (int k = 0; k < cat->cfg.ncdpaths; ++k) free(cat->discs[k]);
    free(cat->discs);
    free(cat->cache);
    free(cat);
}

// The field's request and its selections in list.
void fieldRequest(const GSCField* field, Request* request, StarList* list) {
    gscBuildRequest(field->ra, field->dec, field->fov, field->mag, request);
    const bool box = field->boxWidth > 0;
    if (field->hasBright || field->cls != GSC_CLASS_ANY || box) {
        // Only the pointer is kept, so field must outlive the fetch that uses list.
        list->select = field;
        list->filtered = 1;
    }
    if (box) {
        // The same half-side tangents from which gscCheckField worked out the corner distance.
        list->boxX = std::tan(field->boxWidth / 2);
        list->boxY = std::tan((field->boxHeight > 0 ? field->boxHeight : field->boxWidth) / 2);
    }
}

}  // namespace

GSCCatalog* GSCOpen(const GSCConfig* config, char* msg) {
    os::openStandardDescriptors();
    // 0 passes and becomes one worker below.
    if (config->workers < 0 || config->workers > GSC_MAXWORKERS) {
        snprintf(msg, GSC_MSGLEN, "Workers must be 1 to %d, not %d", GSC_MAXWORKERS, config->workers);
        return nullptr;
    }
    auto* cat = static_cast<GSCCatalog*>(calloc(1, sizeof(GSCCatalog)));
    const bool disc = !config->nocdrom && config->ncdpaths > 0 && config->cdpaths != nullptr;
    const int n = disc ? config->ncdpaths : 0;
    if (cat != nullptr) {
        cat->cfg = Config{};
        // At least one slot is requested because calloc of zero elements may return null, which
        // would be taken for lack of memory.
        cat->discs = static_cast<char**>(calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof(char*)));
    }
    bool ok = cat != nullptr && cat->discs != nullptr;
    for (int k = 0; ok && k < n; ++k) {
        // A null path becomes an empty text, which proveSources then refuses.
        cat->discs[k] = copyText(config->cdpaths[k] != nullptr ? config->cdpaths[k] : "");
        ok = cat->discs[k] != nullptr;
        // Raised with each slot, even one whose copy failed, so that freeCatalog walks exactly the
        // slots filled so far.
        cat->cfg.ncdpaths = k + 1;
    }
    if (ok && !config->nocache && config->chpath != nullptr) {
        cat->cache = copyText(config->chpath);
        ok = cat->cache != nullptr;
    }
    if (!ok) {
        freeCatalog(cat);
        snprintf(msg, GSC_MSGLEN, "No more memory");
        return nullptr;
    }
    Config& c = cat->cfg;
    c.cdpaths = n > 0 ? cat->discs : nullptr;
    c.ncdpaths = n;
    c.chpath = cat->cache;
    c.workers = config->workers > 0 ? config->workers : 1;
    c.report = config->report;
    // Context pointers are kept as given, not copied, so what they point to must stay valid while
    // the catalog may use it.
    c.reportCtx = config->reportCtx;
    c.progress = config->progress;
    c.progressCtx = config->progressCtx;
    if (gscProveSources(&c, msg) != 0) {
        freeCatalog(cat);
        return nullptr;
    }
    return cat;
}

int GSCCatalogCheck(GSCCatalog* cat, char* msg) { return gscProveSources(&cat->cfg, msg); }

int GSCCatalogEach(GSCCatalog* cat, const GSCField* field, GSCStarEachFunc take, void* ctx, char* msg) {
    if (gscCheckField(field, msg) != 0) return -1;
    Request request;
    StarList list;
    fieldRequest(field, &request, &list);
    list.nmem = -1;  // without a function the stars are only counted
    list.each = take;
    list.eachCtx = ctx;
    // The fetch's result serves only to tell failure; the count returned comes from list.n.
    return gscRunFetch(&cat->cfg, &request, &list, msg) < 0 ? -1 : list.n;
}

int GSCCatalogCount(GSCCatalog* cat, const GSCField* field, char* msg) {
    return GSCCatalogEach(cat, field, nullptr, nullptr, msg);
}

namespace {

// The caller's growable array of a GSCCatalogFetch.
struct Grow {
    GSCStar** stars;
    size_t* n;
    size_t cap;
    bool failed;
};

// Appends one star, doubling the capacity from a minimum of 64: an empty array grows to 64, 128,
// 256, and one handed in with 100 stars grows to 200.
int grow(const GSCStar* s, void* ctx) {
    auto* g = static_cast<Grow*>(ctx);
    if (*g->n >= g->cap) {
        const size_t cap = g->cap < 64 ? 64 : g->cap * 2;
        void* p = realloc(*g->stars, cap * sizeof(GSCStar));
        // realloc leaves the old block intact on failure, so *stars and *n still describe the
        // stars gathered so far.
        if (p == nullptr) {
            g->failed = true;
            return 1;
        }
        *g->stars = static_cast<GSCStar*>(p);
        g->cap = cap;
    }
    (*g->stars)[(*g->n)++] = *s;
    return 0;
}

}  // namespace

int GSCCatalogFetch(GSCCatalog* cat, const GSCField* field, GSCStar** stars, size_t* n, char* msg) {
    // The array's capacity is not known: it holds *n, and grows from there.
    Grow g{stars, n, *stars != nullptr ? *n : 0, false};
    if (GSCCatalogEach(cat, field, grow, &g, msg) < 0) return -1;
    // Tested separately because running out of memory in grow need not make GSCCatalogEach return
    // a negative value.
    if (g.failed) {
        snprintf(msg, GSC_MSGLEN, "No more memory");
        return -1;
    }
    return 0;
}

int GSCCatalogFind(GSCCatalog* cat, int region, int star, GSCStarEachFunc take, void* ctx, char* msg) {
    Region r{};
    if (gscRegionById(region, &r, nullptr, nullptr) != 0) {
        snprintf(msg, GSC_MSGLEN, "Region number outside 1 to %d: %d", GSC_NREGIONS, region);
        return -1;
    }
    // The whole sky, every magnitude: the region's every row is a candidate.
    Request request;
    // The diameter of two pi gives a radius of pi, whose cosine is -1, the lowest a cosine can be.
    gscBuildRequest(0, 0, kTwoPi, INFINITY, &request);
    StarList list;
    list.nmem = -1;
    list.each = take;
    list.eachCtx = ctx;
    list.find = 1;
    list.findId = star;
    list.filtered = 1;
    // Passing r limits the fetch to that one region. A result of 0 means that no star was counted,
    // not a failure.
    return gscRunFetch(&cat->cfg, &request, &list, msg, &r) < 0 ? -1 : list.n;
}

int GSCFieldRegions(const GSCField* field, int* ids, int max, char* msg) {
    if (gscCheckField(field, msg) != 0) return -1;
    Request request;
    gscBuildRequest(field->ra, field->dec, field->fov, field->mag, &request);
    auto* list = static_cast<Region*>(malloc(GSC_NREGIONS * sizeof(Region)));
    if (list == nullptr) {
        snprintf(msg, GSC_MSGLEN, "No more memory");
        return -1;
    }
    const int n = gscScanList(&request, list);
    // The return value is the full count even when ids is too small: with 7 regions and max 4,
    // four ids are written and 7 is returned. A max of 0 just counts.
    for (int i = 0; i < n && i < max; ++i) ids[i] = list[i].id;
    free(list);
    return n;
}

int GSCRegionFile(int region, char* buf, size_t len, int* south) {
    Region r{};
    if (gscRegionById(region, &r, nullptr, nullptr) != 0) return -1;
    // The path is relative to a mount point, and snprintf cuts it to len. For an unknown region
    // neither buf nor south is written.
    snprintf(buf, len, "gsc/%s/%s", r.dir, r.file);
    *south = r.south;
    return 0;
}

int GSCCatalogRegionCache(GSCCatalog* cat, size_t bytes, char* msg) {
    RegionCache* made = nullptr;
    if (bytes > 0) {
        // The new cache is made before the old one is freed, so a failure leaves the catalog with
        // the cache it had. With bytes at 0 the old one is dropped and none replaces it.
        made = regionCacheNew(bytes);
        if (made == nullptr) {
            snprintf(msg, GSC_MSGLEN, "No more memory");
            return -1;
        }
    }
    // No lock is taken here, so no fetch may be running on this catalog during the swap.
    regionCacheFree(cat->cfg.regions);
    cat->cfg.regions = made;
    return 0;
}

// Accepts null. All fetches on the catalog must have returned, since its configuration and texts
// are freed here.
void GSCClose(GSCCatalog* cat) { freeCatalog(cat); }
