// handle.h - private to the catalog module: what the catalog handle's calls
// and the process-wide calls share. The top layer but one: calls the scan,
// the visit and the layers below.
#ifndef GSC_HANDLE_H
#define GSC_HANDLE_H

#include "state.h"

namespace gsc {

// Proves cfg's sources: each mount point by a probe file of either disc's
// first polar region, the cache by its base directory. 0, or -1 with msg
// (GSC_MSGLEN bytes) filled, made printable (the paths are the operator's).
int gscProveSources(const Config* cfg, char* msg);

// Checks a field's centre (finite, |dec| <= pi/2), diameter (0 to 2 pi),
// faint limit (finite) and selections (bright limit finite, a known class, a
// box of finite sides whose corners lie within the circle). 0, or -1 with
// msg filled.
int gscCheckField(const GSCField* field, char* msg);

// Fetches the field of request into list with cfg, msg the fetch's message
// buffer (the scan of every region; with only, that region's visit alone):
// 0, 1 stopped by the stream, -1 failed, also when the configuration
// refuses (before the buffer is emptied, so that its message is the
// buffer's only content); a failure's message made printable.
int gscRunFetch(const Config* cfg, const Request* request, StarList* list, char* msg, Region* only = nullptr);

// The configuration of an open catalog, for the calls above the handle.
const Config* gscCatalogConfig(const GSCCatalog* cat);

}  // namespace gsc

#endif
