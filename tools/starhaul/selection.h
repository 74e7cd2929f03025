// selection.h - the catalog handle as the front end uses it: the catalog of
// a command line, the field its selections make, and the stars of a fetch
// fed into the listing's collector. Also the lookups by number (--id) and
// the field lists (--fields), each a run of its own.
#ifndef SELECTION_H
#define SELECTION_H

#include <starhaul/gsc.h>

#include "cmdline.h"
#include "listing.h"

// The catalog cl names (mount points, cache, -a and -m) with jobs worker
// threads. Returns it, or null with msg (GSC_MSGLEN bytes) filled.
GSCCatalog* openCatalog(const CommandLine& cl, int jobs, char* msg);

// The field to fetch: centre, diameter and faint limit of centre, the
// selections (--bright, --class, --box) of cl.
GSCField fieldOf(const CommandLine& cl, const ListingField& centre);

// The listing's field of a one-field run: the FK5 centre, FOV and Mag, and
// with --frame the frame and the centre as given.
ListingField listingFieldOf(const CommandLine& cl);

// True when cl asks for a selection only the handle's fetch makes.
bool needsHandle(const CommandLine& cl);

// The record the listing prints for star: name, class letter, hundredths of
// the magnitude and single-precision position, as the process-wide fetch makes it.
SkyObject skyObjectOf(const GSCStar& star);

// Fetches field from cat, handing each star to take(record, ctx) as the
// record the listing prints (null take: count only). Returns the stars
// handed over, or -1 with msg filled.
int fetchEach(GSCCatalog* cat, const GSCField& field, GSCStarFunc take, void* ctx, char* msg);

// Fetches field from cat into stars (null: count only). Returns the stars
// fetched, or -1 with msg filled ("starhaul: out of memory" when the collector
// could take no more).
int fetchSelected(GSCCatalog* cat, const GSCField& field, StarCollector* stars, char* msg);

// The runs of --id and --fields with jobs worker threads: the listing on
// stdout, messages on stderr. Return the exit status (0 only when every star
// was found, every line read and fetched).
int runLookup(const CommandLine& cl, int jobs);
int runFieldList(const CommandLine& cl, int jobs);

#endif
