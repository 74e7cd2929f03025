// interface.cpp - the catalog module's two public calls: GSCSetup stores the
// configuration and proves each given source, GSCFetch runs the field scan
// into the caller's array or counts it.
#include <cstdio>

#include "cache.h"
#include "disc.h"
#include "field.h"
#include "scan.h"
#include "visit.h"

using namespace gsc;

// The configuration is stored before any check, and a failed check does not
// undo it. The disc is proved by a probe file of either disc's first polar
// region, the cache by its base directory.
int GSCSetup(const char* cdromPath, const char* cachePath, char* msg) {
    cdpath = cdromPath;
    nocdrom = cdromPath == nullptr ? 1 : 0;
    chpath = cachePath;
    nocache = cachePath == nullptr ? 1 : 0;

    if (cdromPath != nullptr) {
        // An empty mount point would name the root directory's gsc tree.
        if (*cdromPath == '\0') {
            snprintf(msg, GSC_MSGLEN, "No GSC files in %s", cdromPath);
            return -1;
        }
        GSCRegion probe{};
        snprintf(probe.dir, sizeof probe.dir, "n8230");
        snprintf(probe.file, sizeof probe.file, "4615.gsc");
        gscOpenFile(&probe, msg);
        if (probe.fp == nullptr) {
            snprintf(probe.dir, sizeof probe.dir, "s8230");
            snprintf(probe.file, sizeof probe.file, "9490.gsc");
            gscOpenFile(&probe, msg);
            if (probe.fp == nullptr) return -1;
        }
        fclose(probe.fp);
    }
    if (cachePath != nullptr && cacheCheckBase(cachePath, msg) != 0) return -1;
    return 0;
}

int GSCSetupWorkers(int count, char* msg) {
    if (count < 1 || count > GSC_MAXWORKERS) {
        snprintf(msg, GSC_MSGLEN, "Workers must be 1 to %d, not %d", GSC_MAXWORKERS, count);
        return -1;
    }
    workers = count;
    return 0;
}

// The configuration checks come before the buffer is emptied, so that their
// message is its only content.
int GSCFetch(double ra, double dec, double fov, double mag, SkyObject** objs, int nobjs, char* msg) {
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

    StarList list;
    if (objs != nullptr) {
        list.mem = *objs;
        list.nmem = nobjs;
        list.n = nobjs;
    } else {
        list.mem = nullptr;
        list.nmem = -1;
        list.n = 0;
    }

    gscFetchBegin();
    int rc = handleRequest(&request, &list);
    gscFetchEnd();

    if (objs != nullptr && list.mem != nullptr) *objs = list.mem;
    return rc != 0 ? -1 : list.n;
}
