// cfitsio.cpp - loads Debian's CFITSIO when a FITS file is first made.
#include "cfitsio.h"

#include <dlfcn.h>

#include <mutex>

namespace cfitsio {

#define STARHAUL_CFITSIO_POINTER(f) decltype(&::f) f = nullptr;
STARHAUL_CFITSIO_CALLS(STARHAUL_CFITSIO_POINTER)
#undef STARHAUL_CFITSIO_POINTER

namespace {
constexpr char kLibrary[] = "libcfitsio.so.10";  // the run-time name of Debian's libcfitsio10
}  // namespace

std::string load() {
    // Once, also for the service's threads.
    static std::once_flag once;
    static std::string missing;
    std::call_once(once, [] {
        void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            missing = dlerror();
            return;
        }
#define STARHAUL_CFITSIO_RESOLVE(f)                                  \
    f = reinterpret_cast<decltype(f)>(dlsym(handle, #f));            \
    if (f == nullptr) {                                              \
        missing = std::string(kLibrary) + ": no " #f;                \
        return;                                                      \
    }
        STARHAUL_CFITSIO_CALLS(STARHAUL_CFITSIO_RESOLVE)
#undef STARHAUL_CFITSIO_RESOLVE
    });
    return missing;
}

std::string statusText(int status) {
    char text[FLEN_STATUS] = "";
    if (ffgerr != nullptr) ffgerr(status, text);
    return std::string("CFITSIO: ") + (text[0] != '\0' ? text : "error " + std::to_string(status));
}

}  // namespace cfitsio
