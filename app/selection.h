// selection.h - the catalog handle as the front end uses it: the catalog of
// a command line, the field its selections make, and the stars of a fetch
// fed into the listing's collector. Also the lookups by number (--id) and
// the field lists (--fields), each a run of its own.
#ifndef SELECTION_H
#define SELECTION_H

#include <string>

#include <starhaul/gsc.h>

#include "cmdline.h"
#include "listing.h"

// The catalog cl names (mount points, cache, -a and -m) with jobs worker
// threads, its warning lines on stderr (the meter erased first) and, with
// meter, its progress on the meter. Returns it, or null with msg
// (GSC_MSGLEN bytes) filled.
GSCCatalog* openCatalog(const CommandLine& cl, int jobs, bool meter, char* msg);

// The field to fetch: the query of cl with the centre, diameter and faint
// limit of centre (its selections --bright, --class and --box kept).
GSCField fieldOf(const CommandLine& cl, const ListingField& centre);

// The listing's field of a one-field run: the FK5 centre, FOV and Mag, and
// with --frame the frame and the centre as given.
ListingField listingFieldOf(const CommandLine& cl);

// The listing's record of a handle's star: its record and its numbers.
ListedStar listedStarOf(const GSCStar& star);

// Fetches field from cat into stars (null: count only). Returns the stars
// fetched, or -1 with msg filled ("starhaul: out of memory" when the collector
// could take no more).
int fetchSelected(GSCCatalog* cat, const GSCField& field, StarCollector* stars, char* msg);

// Reads one line of a field list (words at blanks, '#' starting a comment:
// RA Dec [FOV [Mag]] in the frame and units of cl, whose --fov and --mag fill
// what a line leaves out) into *field (centre in FK5, radians), checked as
// the command line checks its field. line is cut up. Returns 1 for a field,
// 0 for a line of no words, -1 with what is wrong in *bad.
int readFieldLine(const CommandLine& cl, char* line, ListingField* field, std::string* bad);

// The runs of --id and --fields with jobs worker threads: the listing on
// stdout, messages on stderr. Return the exit status (0 only when every star
// was found, every line read and fetched).
int runLookup(const CommandLine& cl, int jobs);
int runFieldList(const CommandLine& cl, int jobs);
// The run of --match (matchlist.cpp): each target of the CSV matched to its
// nearest star within --radius, the matched lines listed with the star.
int runMatchList(const CommandLine& cl, int jobs);

#endif
