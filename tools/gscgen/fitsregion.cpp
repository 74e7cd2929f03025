// fitsregion.cpp - the one writer of GSC region files.
#include "fitsregion.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Writes value (scaled by 10^decimals) right-aligned into a column of width
// characters as Fortran's Fw.d does; asterisks when it does not fit.
void putFixed(char* out, int width, long value, int decimals) {
    char text[32];
    int n = 0;
    bool negative = value < 0;
    // Negating in unsigned arithmetic gives the right magnitude even for the lowest long, whose
    // signed negation would overflow.
    unsigned long mag =
        negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    // digits from the last decimal backwards
    char rev[24];
    int nd = 0;
    // Runs until there is one digit more than decimals, so a digit always stands before the point:
    // value 5 with 5 decimals collects six digits and prints 0.00005.
    do {
        rev[nd++] = static_cast<char>('0' + mag % 10);
        mag /= 10;
    } while (mag != 0 || nd <= decimals);
    if (negative) text[n++] = '-';
    for (int i = nd - 1; i >= 0; --i) {
        text[n++] = rev[i];
        if (i == decimals && decimals > 0) text[n++] = '.';
    }
    // A declination of -9000000 becomes -90.00000, nine characters, and just fits its column; one
    // character more would fill the column with asterisks and leave the neighbours intact.
    if (n > width) {
        memset(out, '*', width);
        return;
    }
    memset(out, ' ', width - n);
    memcpy(out + width - n, text, n);
}

void putInt(char* out, int width, long value) { putFixed(out, width, value, 0); }

}  // namespace

// Each offset is the previous offset plus its width, with no gaps, and equals the column's bcol in
// kColumns minus 1. Change both together, or readers that trust the header will cut the fields in
// the wrong places.
void fitsFormatRow(const FitsRow& row, char* out) {
    putInt(out + 0, 5, row.id);
    putFixed(out + 5, 9, row.raE5, 5);
    putFixed(out + 14, 9, row.decE5, 5);
    putFixed(out + 23, 5, row.posErrE1, 1);
    putFixed(out + 28, 5, row.magE2, 2);
    putFixed(out + 33, 4, row.magErrE2, 2);
    putInt(out + 37, 2, row.band);
    putInt(out + 39, 1, row.cls);
    memcpy(out + 40, row.plate, 4);
    out[44] = row.multiple;
}

std::string fitsCard(const std::string& text) {
    std::string card = text.substr(0, FITS_CARD);
    card.resize(FITS_CARD, ' ');
    return card;
}

// A string that already ends on a block boundary, or is empty, gets no extra block.
void fitsPadBlock(std::string& s) {
    size_t rem = s.size() % FITS_BLOCK;
    if (rem != 0) s.append(FITS_BLOCK - rem, ' ');
}

// "KEYWORD =                value" with the value right-aligned to column 30.
std::string fitsValueCard(const char* key, const std::string& value) {
    char buf[FITS_CARD + 1];
    // Eight keyword characters, "= " and twenty for the value make column 30; a longer value runs
    // on to the right, cut at the card's 80.
    snprintf(buf, sizeof buf, "%-8.8s= %20s", key, value.c_str());
    return fitsCard(buf);
}

std::string fitsIntCard(const char* key, long value) { return fitsValueCard(key, std::to_string(value)); }

// "KEYWORD = 'text    '" with the string padded to at least eight characters.
std::string fitsStringCard(const char* key, const char* text) {
    char buf[FITS_CARD + 1];
    snprintf(buf, sizeof buf, "%-8.8s= '%-8s'", key, text);
    return fitsCard(buf);
}

std::string fitsTableFile(std::initializer_list<std::string> comments, const FitsColumn* columns,
                          int ncolumns, int rowLength, long nrows, const char* extname) {
    std::string h;
    h += fitsValueCard("SIMPLE", "T");
    h += fitsIntCard("BITPIX", 8);
    h += fitsIntCard("NAXIS", 0);
    h += fitsValueCard("EXTEND", "T");
    for (const std::string& c : comments) h += fitsCard("COMMENT   " + c);
    h += fitsCard("END");
    // The extension must start on a block boundary. This also lets the second padding measure the
    // whole of h, since the first part is already a multiple of 2880.
    fitsPadBlock(h);

    // FITS fixes the order of the cards from XTENSION to TFIELDS, so new cards belong after these.
    h += fitsStringCard("XTENSION", "TABLE");
    h += fitsIntCard("BITPIX", 8);
    h += fitsIntCard("NAXIS", 2);
    h += fitsIntCard("NAXIS1", rowLength);
    h += fitsIntCard("NAXIS2", nrows);
    h += fitsIntCard("PCOUNT", 0);
    h += fitsIntCard("GCOUNT", 1);
    h += fitsIntCard("TFIELDS", ncolumns);
    for (int i = 0; i < ncolumns; ++i) {
        char key[16];  // a keyword is at most 8 characters; room for any column number
        snprintf(key, sizeof key, "TTYPE%d", i + 1);
        h += fitsStringCard(key, columns[i].type);
        snprintf(key, sizeof key, "TBCOL%d", i + 1);
        h += fitsIntCard(key, columns[i].bcol);
        snprintf(key, sizeof key, "TFORM%d", i + 1);
        h += fitsStringCard(key, columns[i].form);
    }
    if (extname != nullptr) h += fitsStringCard("EXTNAME", extname);
    h += fitsCard("END");
    fitsPadBlock(h);
    return h;
}

namespace {

const FitsColumn kColumns[10] = {
    {"GSC_ID", 1, "I5"},    {"RA_DEG", 6, "F9.5"},   {"DEC_DEG", 15, "F9.5"}, {"POS_ERR", 24, "F5.1"},
    {"MAG", 29, "F5.2"},    {"MAG_ERR", 34, "F4.2"}, {"MAG_BAND", 38, "I2"},  {"CLASS", 40, "I1"},
    {"PLATE_ID", 41, "A4"}, {"MULTIPLE", 45, "A1"},
};

}  // namespace

std::string fitsRegionHeader(int regionId, long nrows) {
    char region[FITS_CARD + 1];
    snprintf(region, sizeof region, "Region %04d. The table extension below holds its entries.", regionId);
    // The primary header's 8 cards fill one block and the extension's 39 cards take two, so the
    // rows start at byte 8640.
    return fitsTableFile({"Guide Star Catalog region file layout: one region per file.", region,
                          "Synthetic data written by gscgen; not the published catalog."},
                         kColumns, 10, FITS_ROWLEN, nrows, nullptr);
}

double fitsScanDecimal(const char* field, int width) {
    std::string text(field, static_cast<size_t>(width > 0 ? width : 0));
    double v = 0;
    // "%lf" also accepts "inf" and "nan", which the finite test turns into 0; a column of
    // asterisks fails the conversion and gives 0 too.
    if (sscanf(text.c_str(), "%lf", &v) != 1 || !std::isfinite(v)) return 0;
    return v;
}

int fitsWriteRegionRaw(FILE* fp, int regionId, const char* rowBytes, long nrows) {
    std::string header = fitsRegionHeader(regionId, nrows);
    if (fwrite(header.data(), 1, header.size(), fp) != header.size()) return -1;
    size_t data = static_cast<size_t>(nrows) * FITS_ROWLEN;
    if (data != 0 && fwrite(rowBytes, 1, data, fp) != data) return -1;
    // The header is already whole blocks, so only the row bytes count: 100 rows are 4500 bytes,
    // 1620 into the second block, and get 1260 blanks. With no rows nothing follows the header.
    size_t rem = data % FITS_BLOCK;
    if (rem != 0) {
        std::string fill(FITS_BLOCK - rem, ' ');
        if (fwrite(fill.data(), 1, fill.size(), fp) != fill.size()) return -1;
    }
    return 0;
}

int fitsWriteRegionFile(const char* path, int regionId, const FitsRow* rows, long nrows) {
    // nrows must not be negative, as it would turn into a huge size here.
    std::vector<char> bytes(static_cast<size_t>(nrows) * FITS_ROWLEN);
    for (long i = 0; i < nrows; ++i) fitsFormatRow(rows[i], bytes.data() + i * FITS_ROWLEN);
    FILE* fp = fopen(path, "wb");
    if (fp == nullptr) return -1;
    int rc = fitsWriteRegionRaw(fp, regionId, bytes.data(), nrows);
    // Taken before fclose, which may overwrite the errno of a failed write.
    int saved = errno;
    // Buffered bytes may reach the disk only now, so a failed close counts as a failed write.
    if (fclose(fp) != 0) rc = -1;
    if (rc != 0) errno = saved != 0 ? saved : EIO;
    return rc;
}
