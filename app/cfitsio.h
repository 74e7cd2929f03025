// cfitsio.h - CFITSIO as the tool calls it: loaded when a FITS file is
// first made, not at each start (its libraries would slow every run), the
// calls through pointers of their declared types. For the FITS writers only.
#ifndef STARHAUL_CFITSIO_H
#define STARHAUL_CFITSIO_H

#include <fitsio.h>

#include <string>

namespace cfitsio {

// The calls the writers use, under CFITSIO's own names.
#define STARHAUL_CFITSIO_CALLS(X) \
    X(ffimem) X(ffcrim) X(ffcrtb) X(ffpky) X(ffpkys) X(ffpkyg) X(ffpkyj) X(ffptbb) X(ffppr) \
        X(ffflus) X(ffghadll) X(ffclos) X(ffgerr) X(ffcmsg)
#define STARHAUL_CFITSIO_POINTER(f) extern decltype(&::f) f;
STARHAUL_CFITSIO_CALLS(STARHAUL_CFITSIO_POINTER)
#undef STARHAUL_CFITSIO_POINTER

// Loads CFITSIO once: "", or why it could not be loaded (the pointers are
// then null).
std::string load();

// "CFITSIO: <its text for status>".
std::string statusText(int status);

}  // namespace cfitsio

#endif
