// The disc reader's fixed-width row decode gives exactly what "%lf" gives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fitsregion.h"
#include "gsc/cache.h"
#include "gsc/disc.h"
#include "gsc/field.h"
#include "gsc/index.h"
#include "gsc/visit.h"
#include "testutil.h"

using namespace gsc;

namespace {

uint64_t bits(double v) {
    uint64_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

// ---------------------------------------------------------------- row decode

// A decimal integer text: blanks and tabs, a sign, digits up to another byte.
int integerText(const char* field, int width) {
    int i = 0;
    while (i < width && (field[i] == ' ' || field[i] == '\t')) ++i;
    bool negative = false;
    if (i < width && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    int v = 0;
    while (i < width && field[i] >= '0' && field[i] <= '9') v = v * 10 + (field[i++] - '0');
    return negative ? -v : v;
}

// What "%lf" reads from the field, NaN when that is no finite number.
double scannedOrNan(const char* field, int width) {
    const std::string text(field, static_cast<size_t>(width));
    double v = 0;
    return sscanf(text.c_str(), "%lf", &v) == 1 && std::isfinite(v) ? v : NAN;
}

void expectStandardDecode(const char* row) {
    Entry e{};
    gscDecodeRow(row, &e);
    const std::string text(row, FITS_ROWLEN);
    ASSERT_EQ(e.id, integerText(row, 5)) << text;
    // A position off the sky (or not read) is none; the same for the magnitude.
    const double raDeg = scannedOrNan(row + 5, 9), decDeg = scannedOrNan(row + 14, 9);
    double ra = raDeg * GSC_PI / 180, dec = decDeg * GSC_PI / 180;
    if (!(raDeg >= 0 && raDeg <= 360 && decDeg >= -90 && decDeg <= 90)) ra = dec = NAN;
    const double mag = scannedOrNan(row + 28, 5);
    ASSERT_EQ(bits(e.ra), bits(ra)) << text;
    ASSERT_EQ(bits(e.dec), bits(dec)) << text;
    ASSERT_EQ(bits(e.mag), bits(std::isnan(mag) ? NAN : mag)) << text;
    ASSERT_EQ(e.cls, integerText(row + 39, 1)) << text;
}

TEST(FastDecode, RowsGiveWhatScanfGives) {
    std::mt19937_64 rng(6);
    char row[FITS_ROWLEN];
    // Rows as the catalog prints them, over each column's whole width
    // (values too wide for a column print as asterisks).
    for (int i = 0; i < 200000; ++i) {
        FitsRow r;
        r.id = static_cast<int>(rng() % 110000) - 10000;
        r.raE5 = static_cast<long>(rng() % 110000000) - 10000000;
        r.decE5 = static_cast<long>(rng() % 20000001) - 10000000;
        r.magE2 = static_cast<int>(rng() % 11000) - 1000;
        r.cls = static_cast<int>(rng() % 10);
        fitsFormatRow(r, row);
        expectStandardDecode(row);
    }
    // Rows of real regions, then with a byte or two of their number columns
    // changed, so that every shape test meets what it must refuse.
    const char alphabet[] = " +-.0123456789eEx\t";
    for (int id : {1, 4615, 4774, 9537}) {
        for (const FitsRow& r : boxStars(id, 20000, 3)) {
            fitsFormatRow(r, row);
            expectStandardDecode(row);
            for (int k = 1 + static_cast<int>(rng() % 2); k > 0; --k) {
                const int at = static_cast<int>(rng() % 40);
                row[at] = alphabet[rng() % (sizeof alphabet - 1)];
            }
            expectStandardDecode(row);
        }
    }
}

}  // namespace
