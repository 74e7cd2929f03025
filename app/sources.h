// sources.h - where a front end reads the catalog from: the mount points, the
// cache base and the worker threads, from its options and the environment
// (STARHAUL_DISC, STARHAUL_CACHE, STARHAUL_JOBS); and the hint that says
// what to do when a source is missing or one level off.
#ifndef APP_SOURCES_H
#define APP_SOURCES_H

#include <cstddef>
#include <string>
#include <vector>

#include <starhaul/gsc.h>

#include "cmdline.h"

namespace support {

// The sources of a catalog.
struct Sources {
    std::vector<std::string> discs;  // mount points in search order
    std::string cache;               // cache base directory
    bool useDisc = true;             // false: the disc is never read (-m)
    bool useCache = true;            // false: the cache is neither read nor written (-a)
};

// The sources a command line names (-r, --disc, -c, -a, -m, with the
// environment's stand-ins already applied).
Sources sourcesOf(const CommandLine& cl);

// The environment variables of this process that stand in for -r/--disc, -c
// and --jobs (null when unset).
CommandEnvironment processEnvironment();

// The cores this process may run on, 1 to GSC_MAXWORKERS.
int coreCount();

// The worker threads: given (--jobs; 0 when not given), else env.jobs when
// it is not empty, else fallback. Returns them, or -1 with
// "STARHAUL_JOBS: bad value "TEXT"" (made printable) in msg (len bytes).
int jobsOf(int given, const CommandEnvironment& env, int fallback, char* msg, size_t len);

// The configuration that opens src with workers threads: the mount points
// (none unless useDisc), the cache (none unless useCache). paths receives
// the texts the configuration points to; src and paths must outlive its use.
GSCConfig catalogConfig(const Sources& src, int workers, std::vector<const char*>* paths);

// What to do about failure message msg (as the catalog left it) of a setup
// or of the fetch of field (null: no field, the setup alone): a mount point
// one level off or lacking the field's region, no disc named at all, a
// missing cache base, a region not cached yet without the disc. Looks only
// after the failure; each hint is proved by the file system. Returns the
// hint's one line (no "starhaul: " before it), or "" when none fits.
std::string failureHint(const Sources& src, const GSCField* field, const char* msg);

// msg with the hint of failureHint after it ("MSG; HINT"), or msg alone, for
// the front ends whose failures are one text (an exception, an error document).
std::string hinted(const Sources& src, const GSCField* field, const char* msg);

}  // namespace support

#endif
