// hints.h - the hint line after a failed setup or fetch: what the file system
// shows about the mount points and the cache the command line named.
#ifndef HINTS_H
#define HINTS_H

#include <cstdio>

#include "cmdline.h"

// Writes to fp at most one line "starhaul: ..." saying what to do about
// failure message msg (as the catalog left it) of the run cl asked for: a
// mount point one level off or lacking the field's region, a missing cache
// base, a region not cached with -m. Looks only after the failure; writes
// nothing when no hint fits.
void writeFailureHint(FILE* fp, const CommandLine& cl, const char* msg);

#endif
