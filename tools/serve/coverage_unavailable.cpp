// coverage_unavailable.cpp - a build without chealpix or CFITSIO: no
// coverage map, and /coverage says what to install.
#include "coverage.h"

namespace serve {

bool coverageAvailable() { return false; }

std::string coverageMoc(GSCCatalog*, std::string* msg, const std::atomic<bool>*) {
    *msg = "this service was built without chealpix or CFITSIO (apt-get install libchealpix-dev libcfitsio-dev)";
    return "";
}

}  // namespace serve
