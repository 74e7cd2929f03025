// legacy.h - private to the catalog module: the default catalog that the
// process-wide calls (GSCSetup, GSCFetch, ...) configure and fetch from.
#ifndef GSC_LEGACY_H
#define GSC_LEGACY_H

#include "state.h"

namespace gsc {

// The default catalog's configuration, as GSCSetup, GSCSetupDiscs and
// GSCSetupWorkers stored it (the caller's texts); its reporter writes each
// line to stderr.
Config& gscDefaultConfig();

}  // namespace gsc

#endif
