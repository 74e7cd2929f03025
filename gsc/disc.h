// disc.h - private to the catalog module: the disc region reader. Opens a
// region's FITS table on the mounted disc, walks its header to the first row
// and delivers the 45-byte rows as catalog entries. Calls only the state
// layer and the foundation.
#ifndef GSC_DISC_H
#define GSC_DISC_H

#include <cstdio>

#include "state.h"

namespace gsc {

constexpr int GSC_ROWLEN = 45;       // bytes in one disc table row
constexpr int GSC_BLOCKROWS = 4096;  // rows read from the disc at a time: most regions hold fewer

// One reader of disc tables: the block of rows last read and the stream it
// descriptor it came from. The fetching thread uses its fetch's reader (the calls taking
// the fetch); each thread reading ahead keeps its own.
struct DiscReader {
    char block[GSC_BLOCKROWS * GSC_ROWLEN];
    int fd;                        // descriptor the block was read from, or -1
    int rows;                      // whole rows in the block
    int next;                      // next row of the block to deliver
    int ends;                      // rows decoded: the block's first row without a star number, or rows
    Entry entries[GSC_BLOCKROWS];  // the block's rows decoded as it is read
};

// Opens <mount>/gsc/<dir>/<file>, or the same with ";1" when that is not
// there, for reading into region->fd (only dir and file need be set), without
// blocking and only when it is a regular file. 0 with the path that opened in
// msg (GSC_MSGLEN bytes); -1 when neither name is there, with "No GSC files
// in %s" (mount) in msg; -2 when the path would not fit ("Mount point too
// long: %s") or the file is there but does not open ("%s: not a regular
// file" or "%s: %s", its path and the system's error text). fd is -1 on
// failure.
int gscOpenFileIn(const char* mount, Region* region, char* msg);

// gscOpenFileIn at each of cfg's ncdpaths mount points in turn, up to the first
// that opens the file (0) or fails otherwise than by not having it (-2, its
// message). When none has it, -1 with "No GSC files in %s" and the mount
// points joined by ", " (cut to fit) in msg.
int gscOpenFile(const Config* cfg, Region* region, char* msg);

// 0 when the first 80 bytes of the fresh stream were read and begin with the
// SIMPLE card text (T in column 30), else -1. Closes nothing.
int gscSimpleFits(FILE* stream);

// Opens the region's table positioned at its first row, nstars = the row count
// of its first "NAXIS2  =" card (held within int), through the fetch's
// reader. Returns 0, or -1 with the message in f->lmsg, fd -1 and nothing
// left open.
int gscOpenRegion(Fetch* f, Region* region);
// gscOpenRegion through reader, the message (on -1) in msg (GSC_MSGLEN
// bytes); reads nothing but cfg.
int gscOpenTable(const Config* cfg, Region* region, DiscReader* reader, char* msg);

// Delivers the next row into entry: 0, or -1 when no row remains, the file
// ends inside a row or the row's star number field holds no digit (then "%s: %d stars short" with the file
// name goes to the reporter and nstars keeps the rows still expected, so nstars > 0 tells a short table).
// region is one gscOpenRegion opened with f.
int gscGetNextEntry(Fetch* f, Region* region, Entry* entry);
// The next rows as gscGetNextEntry delivers them, all that the block read
// holds: their number, with *rows at the first (valid until the next call
// with f), or 0 where gscGetNextEntry gives -1 (the same line reported).
int gscGetNextEntries(Fetch* f, Region* region, const Entry** rows);
// gscGetNextEntry through reader, printing nothing: -1 with nstars > 0 tells
// a short table.
int gscNextRow(Region* region, DiscReader* reader, Entry* entry);
// The next rows as gscNextRow delivers them, at most most (at least 1) and
// within the block read: their number, with *rows at the first (valid until
// the next call with reader), or 0 where gscNextRow gives -1.
int gscNextRows(Region* region, DiscReader* reader, int most, const Entry** rows);
// Reports "%s: %d stars short" (file name, region->nstars).
void gscReportShort(Fetch* f, const Region* region);

// Closes the region's table; fd becomes -1. Harmless on a closed region.
void gscCloseRegion(Fetch* f, Region* region);
// Frees the fetch's reader; for the end of a fetch.
void gscReleaseReader(Fetch* f);
// gscCloseRegion through reader.
void gscCloseTable(Region* region, DiscReader* reader);

// Decodes one 45-byte table row into entry: star number, class digit, RA and
// Dec in radians (degrees times pi, then over 180), magnitude. Decimal fields
// give the double "%lf" gives; RA and Dec are both NaN when either holds no
// finite number or they lie off the sky (RA outside 0 to 360 degrees, |Dec|
// above 90), the magnitude NaN when it holds no finite number.
void gscDecodeRow(const char* row, Entry* entry);

// The double that "%lf" reads from the width bytes at field (not terminated),
// or 0 when they hold no number or a value that is not finite.
double gscParseDecimal(const char* field, int width);

}  // namespace gsc

#endif
