// fitsregion.h - writes GSC region files: a FITS primary header, an ASCII
// table extension with the catalog's ten columns, and its 45-byte rows.
// Shared by the disc generator and the tests' fixtures.
#ifndef FITSREGION_H
#define FITSREGION_H

#include <cstdio>
#include <initializer_list>
#include <string>

constexpr int FITS_BLOCK = 2880;  // bytes in a FITS block
constexpr int FITS_CARD = 80;     // bytes in a header card
constexpr int FITS_ROWLEN = 45;   // bytes in one catalog table row

// One table row in the integer units that the fixed-width columns print.
struct FitsRow {
    int id = 0;                            // GSC_ID, I5: star number within the region
    long raE5 = 0;                         // RA_DEG, F9.5: right ascension, 1e-5 degrees
    long decE5 = 0;                        // DEC_DEG, F9.5: declination, 1e-5 degrees, signed
    int posErrE1 = 2;                      // POS_ERR, F5.1: positional error, 0.1 arcseconds
    int magE2 = 0;                         // MAG, F5.2: magnitude, hundredths
    int magErrE2 = 30;                     // MAG_ERR, F4.2: magnitude error, hundredths
    int band = 1;                          // MAG_BAND, I2: magnitude band code
    int cls = 0;                           // CLASS, I1: 0 a star, 3 a non-stellar object
    char plate[4] = {'0', '0', '0', '1'};  // PLATE_ID, A4
    char multiple = 'F';                   // MULTIPLE, A1: T when the star has several rows
};

// Formats one row into out[0..44] (no terminator). A value too wide for its
// column is written as asterisks, as Fortran formatting does.
void fitsFormatRow(const FitsRow& row, char* out);

// An 80-byte card holding text, padded with blanks (text longer than 80 is cut).
std::string fitsCard(const std::string& text);

// Header cards: "KEY     =                VALUE" with the value right-aligned
// to column 30, the same for a whole number, and "KEY     = 'TEXT    '".
std::string fitsValueCard(const char* key, const std::string& value);
std::string fitsIntCard(const char* key, long value);
std::string fitsStringCard(const char* key, const char* text);

// Pads s with blanks to a multiple of the FITS block.
void fitsPadBlock(std::string& s);

// One column of an ASCII table: its name, first byte (1-based) and format.
struct FitsColumn {
    const char* type;
    int bcol;
    const char* form;
};

// The primary header (COMMENT cards of the given texts) and the ASCII table
// extension's header for nrows rows of rowLength bytes with these columns,
// and an EXTNAME card unless extname is null; each padded to a whole block.
std::string fitsTableFile(std::initializer_list<std::string> comments, const FitsColumn* columns,
                          int ncolumns, int rowLength, long nrows, const char* extname);

// The primary header and the table header for a region file of nrows rows,
// each padded to a whole block; regionId only goes into a COMMENT card.
std::string fitsRegionHeader(int regionId, long nrows);

// What "%lf" reads from the width bytes at field (not terminated), or 0 when
// they hold no number or one that is not finite: the value a decimal column
// of a row gives its reader. The reference that faster readers are held to.
double fitsScanDecimal(const char* field, int width);

// Writes header, the nrows * 45 bytes of rowBytes and the blank fill of the
// last block to fp. Returns 0, or -1 when a write failed.
int fitsWriteRegionRaw(FILE* fp, int regionId, const char* rowBytes, long nrows);

// Writes a whole region file at path (created or truncated).
// Returns 0, or -1 with errno set.
int fitsWriteRegionFile(const char* path, int regionId, const FitsRow* rows, long nrows);

#endif
