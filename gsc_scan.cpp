// gsc_scan.cpp - the catalog interface (GSCSetup, GSCFetch) and the field scan
// that visits every region touching a field once.
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "gsc_internal.h"
#include "support.h"

const char* cdpath = nullptr;
const char* chpath = nullptr;
int nocdrom = 0;
int nocache = 0;
char* lmsg = nullptr;
const double cacheversion = 1.5;

namespace {

constexpr double kScanStep = 0.017453292519943295;     // 1 degree: probe spacing
constexpr double kLowestRow = -1.5533430342749532;     // -89 degrees
constexpr double kHighestRow = 1.5707963267948966;     // 90 degrees
constexpr double kProbeWidening = 0.024696408915719763;  // 1.415 degrees
constexpr double kFullTurn = 6.283185307179586;        // 360 degrees
constexpr int kProbesPerRow = 360;

// Room a cache base path needs for "/<band>/<NNNN>.ech" and the temporary name.
constexpr size_t kCachePathRoom = 48;

}  // namespace

void gscMessage(const char* fmt, ...) {
    if (lmsg == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(lmsg, GSC_MSGLEN, fmt, ap);
    va_end(ap);
}

// Stores the configuration, then proves each given source: a probe file of
// either disc under cdromPath, and that cachePath can be opened as a directory.
// Returns 0, or -1 with the message in msg (GSC_MSGLEN bytes).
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

    if (cachePath != nullptr) {
        // An empty base would put band directories at the top of the filesystem;
        // a base too long for the path buffers would be cut.
        if (*cachePath == '\0' || strlen(cachePath) + kCachePathRoom > GSC_PATHLEN) {
            errno = *cachePath == '\0' ? ENOENT : ENAMETOOLONG;
            snprintf(msg, GSC_MSGLEN, "%s: %s", cachePath, syserrstr());
            return -1;
        }
        GSCRegion base{};
        char path[GSC_PATHLEN];
        cacheBuildDir(path, &base);
        if (myaccess(path) != 0) {
            snprintf(msg, GSC_MSGLEN, "%s: %s", cachePath, syserrstr());
            return -1;
        }
    }
    return 0;
}

void gscBuildRequest(double ra, double dec, double fov, double mag, GSCRequest* request) {
    request->ra = ra;
    request->dec = dec;
    request->cdec = cos(dec);
    request->sdec = sin(dec);
    request->rfov = fov / 2;
    request->crfov = cos(request->rfov);
    request->mag = mag;
}

// Checks the configuration, then scans the field into the caller's array
// (objs) or counts it (objs null). Returns the records in the array or the
// stars counted, or -1 with the message in msg; the array goes back either way.
int GSCFetch(double ra, double dec, double fov, double mag, SkyObject** objs, int nobjs,
             char* msg) {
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

int gscScanRegions(const GSCRequest* request, int (*visit)(GSCRegion* region, void* ctx),
                   void* ctx) {
    unsigned char visited[GSC_NREGIONS];
    zero_mem(visited, sizeof visited);

    GSCRegion region{};
    gscPickRegion(request->ra, request->dec, &region);
    int rc = visit(&region, ctx);
    if (rc != 0) return rc;
    if (region.id < 1 || region.id > GSC_NREGIONS) {
        printf("Bogus region id: %d\n", region.id);
        exit(1);
    }
    visited[region.id - 1] = 1;

    // Rows at whole degrees from the southern edge (rounded down) to one degree
    // beyond the northern edge. Each probe angle is its whole-degree index times
    // the step, so that no drift from repeated addition changes the grid.
    double firstRow = floor((request->dec - request->rfov) / kScanStep);
    double declo = firstRow * kScanStep;
    if (declo < kLowestRow) {
        declo = kLowestRow;
        firstRow = -89;
    }
    double dechi = request->dec + request->rfov + kScanStep;
    if (dechi > kHighestRow) dechi = kHighestRow;
    double limit = cos(request->rfov + kProbeWidening);

    for (double row = firstRow;; row += 1) {
        double d = row * kScanStep;
        if (!(d < dechi)) break;
        double cd = cos(d);
        double sd = sin(d);
        for (int j = 0; j < kProbesPerRow; ++j) {
            double r = j * kScanStep;
            pm_set(static_cast<int>(100 * ((d - declo) + kScanStep * r / kFullTurn) /
                                    (dechi - declo)));
            if (!(sd * request->sdec + cd * request->cdec * cos(r - request->ra) >= limit)) continue;
            gscPickRegion(r, d, &region);
            if (region.id < 1 || region.id > GSC_NREGIONS) {
                printf("Bogus scan region id: %d\n", region.id);
                exit(1);
            }
            if (visited[region.id - 1]) continue;
            rc = visit(&region, ctx);
            if (rc != 0) return rc;
            visited[region.id - 1] = 1;
        }
    }
    return 0;
}

namespace {

struct ScanTarget {
    const GSCRequest* request;
    StarList* list;
};

int visitForRequest(GSCRegion* region, void* ctx) {
    auto* target = static_cast<ScanTarget*>(ctx);
    return fetchRegion(region, target->request, target->list) != 0 ? -1 : 0;
}

}  // namespace

// Visits the region under the centre, then every region the probe grid meets,
// each once. Returns 0, or -1 at the first failing visit (message in lmsg).
int handleRequest(const GSCRequest* request, StarList* list) {
    ScanTarget target{request, list};
    return gscScanRegions(request, visitForRequest, &target);
}
