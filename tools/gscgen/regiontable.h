// regiontable.h - the disc's region index tables/regions.tbl: a FITS ASCII
// table (EXTNAME REGIONS) with one 47-byte row per region of the catalog,
// its RA and Dec edges as the real discs give them.
#ifndef REGIONTABLE_H
#define REGIONTABLE_H

#include <string>

constexpr int REGIONS_ROWLEN = 47;  // bytes in one row of the region index

// Formats region regionId's row into out[0..46] (no terminator): REG_NO, the
// RA edges rounded outward to 0.01 s of time, the Dec edges in degrees and
// arc minutes to 0.1', LO the equator-side edge. 0, or -1 outside 1 to 9537.
int regionTableRow(int regionId, char* out);

// The whole file: an empty primary header and the table of every region,
// each padded to whole FITS blocks.
std::string regionTableFile();

// Writes root/tables/regions.tbl (";1" added with iso), making the
// directory. Returns 0, or -1 with a one-line message in err.
int writeRegionTable(const std::string& root, bool iso, std::string& err);

#endif
