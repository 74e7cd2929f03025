// interface.cpp - the catalog module's public calls: GSCSetup stores the
// configuration and proves each given source, GSCFetch runs the field scan
// into the caller's array or counts it, GSCFetchEach streams it,
// GSCRemoveUnfinished serves a program's signal handlers.
#include <cstdio>
#include <cstring>

#include "cache.h"
#include "disc.h"
#include "field.h"
#include "scan.h"
#include "visit.h"

using namespace gsc;

namespace {

const char* setupDisc = nullptr;  // GSCSetup's mount point, as a list of one

// Makes a failure's message in msg (GSC_MSGLEN bytes) printable in place:
// the mount points and cache paths in it are the operator's text.
int printableFailure(char* msg) {
    char raw[GSC_MSGLEN];
    const size_t len = strnlen(msg, GSC_MSGLEN - 1);
    memcpy(raw, msg, len);
    gscPrintable(msg, GSC_MSGLEN, raw, len);
    return -1;
}

int setupDiscs(const char* const* mountPoints, int count, const char* cachePath, char* msg);

}  // namespace

int GSCSetup(const char* cdromPath, const char* cachePath, char* msg) {
    setupDisc = cdromPath;
    return GSCSetupDiscs(cdromPath != nullptr ? &setupDisc : nullptr, cdromPath != nullptr ? 1 : 0,
                         cachePath, msg);
}

// The configuration is stored before any check, and a failed check does not
// undo it. Each mount point is proved by a probe file of either disc's first
// polar region (the second tried only when the first is not there), the cache
// by its base directory.
int GSCSetupDiscs(const char* const* mountPoints, int count, const char* cachePath, char* msg) {
    return setupDiscs(mountPoints, count, cachePath, msg) == 0 ? 0 : printableFailure(msg);
}

namespace {

int setupDiscs(const char* const* mountPoints, int count, const char* cachePath, char* msg) {
    if (mountPoints == nullptr || count < 0) count = 0;
    cdpaths = count > 0 ? mountPoints : nullptr;
    ncdpaths = count;
    cdpath = count > 0 ? mountPoints[0] : nullptr;
    nocdrom = count == 0 ? 1 : 0;
    chpath = cachePath;
    nocache = cachePath == nullptr ? 1 : 0;

    for (int k = 0; k < count; ++k) {
        const char* mount = mountPoints[k];
        // An empty mount point would name the root directory's gsc tree.
        if (mount == nullptr || *mount == '\0') {
            snprintf(msg, GSC_MSGLEN, "No GSC files in %s", mount == nullptr ? "" : mount);
            return -1;
        }
        GSCRegion probe{};
        snprintf(probe.dir, sizeof probe.dir, "n8230");
        snprintf(probe.file, sizeof probe.file, "4615.gsc");
        int found = gscOpenFileIn(mount, &probe, msg);
        if (found == -1) {
            snprintf(probe.dir, sizeof probe.dir, "s8230");
            snprintf(probe.file, sizeof probe.file, "9490.gsc");
            found = gscOpenFileIn(mount, &probe, msg);
        }
        if (found != 0) return -1;
        fclose(probe.fp);
    }
    if (cachePath != nullptr && cacheCheckBase(cachePath, msg) != 0) return -1;
    return 0;
}

}  // namespace

int GSCSetupWorkers(int count, char* msg) {
    if (count < 1 || count > GSC_MAXWORKERS) {
        snprintf(msg, GSC_MSGLEN, "Workers must be 1 to %d, not %d", GSC_MAXWORKERS, count);
        return -1;
    }
    workers = count;
    return 0;
}

namespace {

// Checks the configuration, then scans the field into list with msg as the
// module's message buffer: handleRequest's result, or -1 when the
// configuration refuses (before the buffer is emptied, so that its message is
// the buffer's only content).
int fetchInto(double ra, double dec, double fov, double mag, StarList* list, char* msg) {
    if (nocdrom && nocache) {
        snprintf(msg, GSC_MSGLEN, "CDROM and Cache are both disabled");
        return -1;
    }
    if (!nocdrom && cdpath == nullptr) {
        snprintf(msg, GSC_MSGLEN, "No path to CDROM");
        return -1;
    }
    if (!nocache && chpath == nullptr) {
        snprintf(msg, GSC_MSGLEN, "No path to cache");
        return -1;
    }

    GSCRequest request;
    gscBuildRequest(ra, dec, fov, mag, &request);
    lmsg = msg;
    lmsg[0] = '\0';

    gscFetchBegin();
    const int rc = handleRequest(&request, list);
    gscFetchEnd();
    return rc < 0 ? printableFailure(msg) : rc;
}

}  // namespace

int GSCFetch(double ra, double dec, double fov, double mag, SkyObject** objs, int nobjs, char* msg) {
    StarList list{};
    if (objs != nullptr) {
        list.mem = *objs;
        list.nmem = nobjs;
        list.n = nobjs;
    } else {
        list.nmem = -1;
    }
    const int rc = fetchInto(ra, dec, fov, mag, &list, msg);
    if (objs != nullptr && list.mem != nullptr) *objs = list.mem;
    return rc != 0 ? -1 : list.n;
}

int GSCFetchEach(double ra, double dec, double fov, double mag, GSCStarFunc take, void* ctx,
                 char* msg) {
    StarList list{};
    list.nmem = -1;  // without a function the stars are only counted
    list.take = take;
    list.ctx = ctx;
    return fetchInto(ra, dec, fov, mag, &list, msg) < 0 ? -1 : list.n;
}

void GSCRemoveUnfinished(void) { cacheRemoveUnfinished(); }
