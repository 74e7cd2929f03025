// legacy.cpp - the process-wide calls, over a default catalog: GSCSetup and
// GSCSetupDiscs store its configuration and prove each given source,
// GSCFetch runs the field scan into the caller's array or counts it,
// GSCFetchEach streams it, GSCRemoveUnfinished serves a program's signal
// handlers. The default catalog's reporter writes its lines to stderr, as
// these calls always did: the one place of the module that writes to a
// standard stream.
#include "legacy.h"

#include <cstdio>

#include "cache.h"
#include "field.h"
#include "handle.h"
#include "os.h"

using namespace gsc;

namespace {

void toStderr(const char* line, void*) { fprintf(stderr, "%s\n", line); }

Config defaultConfig = [] {
    Config c;
    c.report = toStderr;
    return c;
}();

const char* setupDisc = nullptr;  // GSCSetup's mount point, as a list of one

}  // namespace

Config& gsc::gscDefaultConfig() { return defaultConfig; }

int GSCSetup(const char* cdromPath, const char* cachePath, char* msg) {
    setupDisc = cdromPath;
    return GSCSetupDiscs(cdromPath != nullptr ? &setupDisc : nullptr, cdromPath != nullptr ? 1 : 0, cachePath,
                         msg);
}

// The configuration is stored before any check, and a failed check does not
// undo it.
int GSCSetupDiscs(const char* const* mountPoints, int count, const char* cachePath, char* msg) {
    if (mountPoints == nullptr || count < 0) count = 0;
    Config& c = defaultConfig;
    c.cdpaths = count > 0 ? mountPoints : nullptr;
    c.ncdpaths = count;
    c.chpath = cachePath;
    return gscProveSources(&c, msg);
}

int GSCSetupWorkers(int count, char* msg) {
    if (count < 1 || count > GSC_MAXWORKERS) {
        snprintf(msg, GSC_MSGLEN, "Workers must be 1 to %d, not %d", GSC_MAXWORKERS, count);
        return -1;
    }
    defaultConfig.workers = count;
    return 0;
}

namespace {

// The field of the process-wide calls, checked as the handle's are.
int checkField(double ra, double dec, double fov, double mag, char* msg) {
    GSCField field{};
    field.ra = ra;
    field.dec = dec;
    field.fov = fov;
    field.mag = mag;
    return gscCheckField(&field, msg);
}

}  // namespace

int GSCFetch(double ra, double dec, double fov, double mag, SkyObject** objs, int nobjs, char* msg) {
    if (checkField(ra, dec, fov, mag, msg) != 0) return -1;
    StarList list;
    if (objs != nullptr) {
        list.mem = *objs;
        list.nmem = nobjs;
        list.n = nobjs;
    } else {
        list.nmem = -1;
    }
    Request request;
    gscBuildRequest(ra, dec, fov, mag, &request);
    const int rc = gscRunFetch(&defaultConfig, &request, &list, msg);
    if (objs != nullptr && list.mem != nullptr) *objs = list.mem;
    return rc != 0 ? -1 : list.n;
}

int GSCFetchEach(double ra, double dec, double fov, double mag, GSCStarFunc take, void* ctx, char* msg) {
    if (checkField(ra, dec, fov, mag, msg) != 0) return -1;
    StarList list;
    list.nmem = -1;  // without a function the stars are only counted
    list.take = take;
    list.ctx = ctx;
    Request request;
    gscBuildRequest(ra, dec, fov, mag, &request);
    return gscRunFetch(&defaultConfig, &request, &list, msg) < 0 ? -1 : list.n;
}

void GSCRemoveUnfinished(void) { cacheRemoveUnfinished(); }

void GSCOpenStandardDescriptors(void) { os::openStandardDescriptors(); }
