// fitstable.h - the FITS binary table of a listing, made with CFITSIO: an
// empty primary HDU, then one BINTABLE "GSC" with the listing's columns
// (TUNIT, TUCD, TCOMM descriptions, TDISP as the text tables print them)
// and the field and its frame as header keywords. FITS gives the row count
// in the header, so a table is built in memory and written whole at its end.
#ifndef FITSTABLE_H
#define FITSTABLE_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <span>

#include "listing.h"

// Whether this build makes FITS files (CFITSIO's headers were found); the
// library itself is loaded when the first table is begun.
bool fitsTablesAvailable();

// One table; any number may be built at once, each by one thread.
class FitsTable {
public:
    FitsTable();
    ~FitsTable();
    FitsTable(const FitsTable&) = delete;
    FitsTable& operator=(const FitsTable&) = delete;

    // Starts the table of field's columns (a field list's gains "field"),
    // the field's keywords, then one keyword per extra (names longer than 8
    // characters as HIERARCH cards). Returns 0, or -1 with msg (len bytes).
    int begin(const ListingField& field, std::span<const VotableParam> extra, char* msg, size_t len);
    // Adds one row; fieldLine fills a field list's column. 0, or -1 with msg.
    int add(const StarValues& v, int fieldLine, char* msg, size_t len);
    // Ends the table and writes the whole file to fp (its write errors are
    // fp's). 0, or -1 with msg; the table is gone either way.
    int finish(FILE* fp, char* msg, size_t len);

    struct State;  // fitstable.cpp

private:
    std::unique_ptr<State> s_;
};

// The listing's FITS table (listing.cpp), one at a time: begun, fed rows,
// written to fp at its end. A failure keeps the first message, which
// fitsListingFailure returns (null while there is none); then nothing more
// is written.
void beginFitsListing(const ListingField& field);
void writeFitsListingRow(const StarValues& v, int fieldLine);
void endFitsListing(FILE* fp);
const char* fitsListingFailure();

// The refusal of --format=fits in a build without CFITSIO.
extern const char kFitsUnavailable[];

#endif
