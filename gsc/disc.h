// disc.h - private to the catalog module: the disc region reader. Opens a
// region's FITS table on the mounted disc, walks its header to the first row
// and delivers the 45-byte rows as catalog entries. Calls only the state
// layer (and the support routines).
#ifndef GSC_DISC_H
#define GSC_DISC_H

#include <cstdio>

#include "state.h"

namespace gsc {

constexpr int GSC_ROWLEN = 45;  // bytes in one disc table row

// Opens <mount>/gsc/<dir>/<file>, or the same with ";1" when that is not
// there, for reading into region->fp (only dir and file need be set), without
// blocking and only when it is a regular file. 0 with the path that opened in
// msg (GSC_MSGLEN bytes); -1 when neither name is there, with "No GSC files
// in %s" (mount) in msg; -2 when the path would not fit ("Mount point too
// long: %s") or the file is there but does not open ("%s: not a regular
// file" or "%s: %s", its path and the system's error text). fp is null on
// failure.
int gscOpenFileIn(const char* mount, GSCRegion* region, char* msg);

// gscOpenFileIn at each of the ncdpaths mount points in turn, up to the first
// that opens the file (0) or fails otherwise than by not having it (-2, its
// message). When none has it, -1 with "No GSC files in %s" and the mount
// points joined by ", " (cut to fit) in msg.
int gscOpenFile(GSCRegion* region, char* msg);

// 0 when the first 80 bytes of the fresh stream were read and begin with the
// SIMPLE card text (T in column 30), else -1. Closes nothing.
int gscSimpleFits(FILE* stream);

// Opens the region's table positioned at its first row, nstars = the row count
// of its first "NAXIS2  =" card (held within int). Returns 0, or -1 with the
// message in lmsg, fp null and nothing left open.
int gscOpenRegion(GSCRegion* region);

// Delivers the next row into entry: 0, or -1 when no row remains or the file
// ends inside a row (then "%s: %d stars short\n" with the file name goes to
// stderr and nstars keeps the rows still expected, so nstars > 0 tells a
// short table).
int gscGetNextEntry(GSCRegion* region, GSCEntry* entry);

// Closes the region's table; fp becomes null. Harmless on a closed region.
void gscCloseRegion(GSCRegion* region);

// Decodes one 45-byte table row into entry: star number, class digit, RA and
// Dec in radians (degrees times pi, then over 180), magnitude. Decimal fields
// give the double "%lf" gives, or 0 when they hold no finite number.
void gscDecodeRow(const char* row, GSCEntry* entry);

// The double that "%lf" reads from the width bytes at field (not terminated),
// or 0 when they hold no number or a value that is not finite.
double gscParseDecimal(const char* field, int width);

}  // namespace gsc

#endif
