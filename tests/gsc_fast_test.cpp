// The fast paths give exactly what the plain ones give: the fixed-width row
// decode against "%lf", the bounded field test and its box form against
// inFOV's formula, the cache visit's shortcuts against reading, testing and
// appending every record, and the buffered cache write against the encoder.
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

constexpr double kDeg = GSC_PI / 180;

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
    GSCEntry e{};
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

// ---------------------------------------------------------------- field test

struct Field {
    const char* what;
    double raDeg, decDeg, fovDeg;
};

const Field kFields[] = {
    {"hemisphere from the pole", 0, 90, 194},
    {"hemisphere of 180", 0, 90, 180},
    {"small field near Orion", 83.8, -5.4, 1.5},
    {"tiny radius", 10, 30, 1e-6},
    {"tinier radius", 10, 30, 1e-9},
    {"radius 0", 10, 30, 0},
    {"south pole", 0, -90, 20},
    {"across RA 0 from above", 0.0001, 0, 10},
    {"across RA 0 from below", 359.9999, 20, 10},
    {"nearly the whole sky", 45, 45, 359.99},
    {"the whole sky", 45, 45, 360},
    {"more than the sky", 45, 45, 400},
    {"declination beyond the pole", 45, 100, 10},
    {"huge RA", 1e10, 10, 5},
    {"negative RA", -30, 10, 5},
    {"RA of two turns", 700, 30, 5},
    {"wide field", 200, 60, 120},
    {"NaN RA", NAN, 10, 5},
    {"NaN Dec", 10, NAN, 5},
    {"NaN field", 10, 10, NAN},
};

GSCRequest requestFor(const Field& f, double mag = 20) {
    GSCRequest r;
    gscBuildRequest(f.raDeg * kDeg, f.decDeg * kDeg, f.fovDeg * kDeg, mag, &r);
    return r;
}

// The position at distance d (radians) and bearing theta from (ra, dec).
GSCEntry at(double ra, double dec, double d, double theta) {
    const double dec2 = std::asin(std::sin(dec) * std::cos(d) + std::cos(dec) * std::sin(d) * std::cos(theta));
    const double ra2 = ra + std::atan2(std::sin(theta) * std::sin(d) * std::cos(dec),
                                       std::cos(d) - std::sin(dec) * std::sin(dec2));
    return GSCEntry{1, 0, ra2, dec2, 10};
}

// Entries all over the sphere and off it, and on, just inside and just
// outside the field's edge.
std::vector<GSCEntry> probeEntries(const GSCRequest& q, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<GSCEntry> out;
    for (int i = 0; i < 4000; ++i) {
        out.push_back({1, 0, 2 * GSC_PI * u(rng), std::asin(2 * u(rng) - 1), 10});
        out.push_back({1, 0, -3 * GSC_PI + 8 * GSC_PI * u(rng), -2 + 4 * u(rng), 10});
    }
    const double r = std::isfinite(q.rfov) ? q.rfov : 0.1;
    const double relative[] = {-1e-6, -1e-9, -1e-12, -1e-15, 0, 1e-15, 1e-12, 1e-9, 1e-6};
    const double absolute[] = {-1e-8, -1e-11, 1e-11, 1e-8};
    for (int i = 0; i < 300; ++i) {
        const double theta = 2 * GSC_PI * u(rng);
        std::vector<double> ds;
        for (double k : relative) ds.push_back(r * (1 + k));
        for (double k : absolute) ds.push_back(r + k);
        for (double d : ds) {
            GSCEntry e = at(q.ra, q.dec, d, theta);
            out.push_back(e);
            e.ra = std::nextafter(e.ra, 10.0);
            out.push_back(e);
            e.dec = std::nextafter(e.dec, -10.0);
            out.push_back(e);
        }
    }
    const double pole = GSC_PI / 2;
    const GSCEntry special[] = {
        {1, 0, q.ra, q.dec, 10},          {1, 0, q.ra + GSC_PI, -q.dec, 10},
        {1, 0, 0, pole, 10},               {1, 0, 3, -pole, 10},
        {1, 0, 1, std::nextafter(pole, 2), 10}, {1, 0, NAN, 0.1, 10},
        {1, 0, 0.1, NAN, 10},              {1, 0, INFINITY, 0.1, 10},
        {1, 0, 0.1, -INFINITY, 10},        {1, 0, 1e300, 0.2, 10},
    };
    out.insert(out.end(), std::begin(special), std::end(special));
    return out;
}

TEST(FieldBounds, SameAnswersAsTheFormula) {
    std::mt19937_64 rng(11);
    for (const Field& f : kFields) {
        const GSCRequest q = requestFor(f);
        GSCFieldBounds b;
        gscFieldBounds(&q, &b);
        for (const GSCEntry& e : probeEntries(q, rng)) {
            ASSERT_EQ(gscOutsideField(&q, &b, &e), inFOV(&q, &e))
                << f.what << ": entry at " << e.ra << ", " << e.dec;
        }
    }
}

TEST(FieldBounds, UsedOnlyForPlainCentres) {
    struct Case {
        Field field;
        bool usable;
    } cases[] = {
        {{"small", 83.8, -5.4, 1.5}, true},          {{"pole", 0, 90, 194}, true},
        {{"beyond the pole", 45, 100, 10}, false},   {{"huge RA", 1e10, 10, 5}, false},
        {{"NaN Dec", 10, NAN, 5}, false},            {{"NaN field", 10, 10, NAN}, false},
    };
    for (const Case& c : cases) {
        const GSCRequest q = requestFor(c.field);
        GSCFieldBounds b;
        gscFieldBounds(&q, &b);
        EXPECT_EQ(b.usable != 0, c.usable) << c.field.what;
        if (c.usable) {
            EXPECT_LT(b.rin, q.rfov) << c.field.what;
            EXPECT_GT(b.rout, q.rfov) << c.field.what;
        }
    }
    // A request whose cosine is not its declination's is not trusted.
    GSCRequest odd = requestFor(kFields[2]);
    odd.cdec = 1;
    GSCFieldBounds b;
    gscFieldBounds(&odd, &b);
    EXPECT_EQ(b.usable, 0);
}

TEST(FieldBounds, BoxAnswersHoldForEveryPositionInTheBox) {
    std::mt19937_64 rng(12);
    std::uniform_real_distribution<double> u(0, 1);
    int inside = 0;
    int outside = 0;
    for (const Field& f : kFields) {
        const GSCRequest q = requestFor(f);
        GSCFieldBounds b;
        gscFieldBounds(&q, &b);
        struct Box {
            double raLo, raHi, decLo, decHi;
        };
        std::vector<Box> boxes;
        for (int i = 0; i < 3000; ++i) {
            // Narrow boxes mostly, some up to a turn wide, some wider.
            const double width = i % 50 == 0 ? 7 : i % 3 == 0 ? 2 * GSC_PI * u(rng) : 0.3 * u(rng) * u(rng);
            const double raLo = -1 + 8 * u(rng);
            const double decLo = -1.6 + 3.1 * u(rng);
            boxes.push_back({raLo, raLo + width, decLo, decLo + 0.1 * u(rng)});
        }
        // Boxes whose nearest side lies at the radius north or south of the
        // centre, or whose far side reaches it, on the centre's meridian.
        const double r = std::isfinite(q.rfov) ? q.rfov : 0.1;
        for (double k : {-1e-9, -1e-12, -1e-15, 0.0, 1e-15, 1e-12, 1e-9}) {
            const double edge = r * (1 + k);
            boxes.push_back({q.ra - 0.01, q.ra + 0.01, q.dec + edge, q.dec + edge + 0.01});
            boxes.push_back({q.ra - 0.01, q.ra + 0.01, q.dec - edge - 0.01, q.dec - edge});
            boxes.push_back({q.ra, q.ra, q.dec, q.dec + edge});
            boxes.push_back({q.ra, q.ra, q.dec - edge, q.dec});
        }
        for (const Box& x : boxes) {
            const int answer = gscBoxInField(&b, x.raLo, x.raHi, x.decLo, x.decHi);
            if (answer == 0) continue;
            (answer > 0 ? inside : outside)++;
            // Corners, the box's ends on the centre's meridian, then anywhere.
            std::vector<std::pair<double, double>> points;
            for (int k = 0; k < 4; ++k) {
                points.push_back({k & 1 ? x.raHi : x.raLo, k & 2 ? x.decHi : x.decLo});
                if (q.ra >= x.raLo && q.ra <= x.raHi) points.push_back({q.ra, k & 1 ? x.decHi : x.decLo});
            }
            for (int k = 0; k < 60; ++k) {
                points.push_back({x.raLo + u(rng) * (x.raHi - x.raLo), x.decLo + u(rng) * (x.decHi - x.decLo)});
            }
            for (const auto& [ra, dec] : points) {
                GSCEntry e{1, 0, ra, dec, 10};
                ASSERT_EQ(inFOV(&q, &e), answer > 0 ? 0 : 1)
                    << f.what << ": box " << x.raLo << ".." << x.raHi << " x " << x.decLo << ".." << x.decHi;
            }
        }
    }
    EXPECT_GT(inside, 1000);
    EXPECT_GT(outside, 1000);
}

// ---------------------------------------------------------------- cache visit

// A cache base directory and the module set up to read it, disc off.
class FastCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = dir.path();
        saved.set(nullptr, base.c_str(), msg);
    }
    static std::string fileOf(const GSCRegion& r) { return cacheFileOf(r); }

    // Writes a cache file for r holding these raw records.
    void writeRecords(const GSCRegion& r, const std::vector<unsigned char>& records) {
        char head[64];
        snprintf(head, sizeof head, "%4.1f %4d %5d %9.7f %9.7f %1d\n", 1.5, r.id,
                 static_cast<int>(records.size() / GSC_CACHE_RECLEN), r.ra0, r.dec0, r.south);
        writeFile(fileOf(r), head + std::string(records.begin(), records.end()));
    }

    // What a visit gives when every record is read and tested by the plain
    // routines.
    StarList plainVisit(const GSCRegion& r, const GSCRequest& q, bool countOnly) {
        StarList list{nullptr, countOnly ? -1 : 0, 0, nullptr, nullptr};
        std::vector<GSCEntry> all;
        EXPECT_EQ(readCacheFile(r, all), 0) << msg;
        for (const GSCEntry& e : all) {
            if (inFOV(&q, &e) || magOK(&q, &e)) continue;
            EXPECT_EQ(addOneStar(testFetch(), &list, &r, &e), 0);
        }
        return list;
    }

    TempDir dir;
    std::string base;
    char msg[GSC_MSGLEN];
    CatalogState saved;
};

// Records with position codes over their whole range (both ends often),
// every magnitude code from time to time and classes 0 to 3.
std::vector<unsigned char> anyRecords(int n, std::mt19937_64& rng) {
    std::vector<unsigned char> out;
    auto word = [&](unsigned w) {
        out.push_back(static_cast<unsigned char>(w >> 8));
        out.push_back(static_cast<unsigned char>(w & 255));
    };
    auto position = [&]() -> unsigned {
        switch (rng() % 8) {
        case 0: return 0;
        case 1: return 65535;
        default: return static_cast<unsigned>(rng() % 65536);
        }
    };
    for (int i = 0; i < n; ++i) {
        word(position());
        word(position());
        word(static_cast<unsigned>(i + 1));
        const unsigned mags[] = {0, 16383, 10800, 10801, static_cast<unsigned>(rng() % 16384)};
        word(mags[rng() % 5] | static_cast<unsigned>(rng() % 4) << 14);
    }
    return out;
}

TEST_F(FastCacheTest, VisitsGiveWhatReadingEveryRecordGives) {
    struct Place {
        const char* what;
        double raDeg, decDeg;  // a position inside the region
        std::vector<Field> fields;
    };
    const Place places[] = {
        {"region 4774, south of the equator", 83.8, -5.4,
         {{"holding the box", 84.5, -5.75, 20},
          {"far away", 200, 60, 2},
          {"across the box", 84, -5, 2},
          {"a tiny field in the box", 84, -5, 1e-4},
          {"the hemisphere", 0, 90, 194},
          {"centre beyond the pole", 84, 100, 10}}},
        {"region 1, at RA 0", 1, 1,
         {{"across RA 0", 359.5, 1, 3}, {"holding the box from below 360", 359.9, 1, 20}, {"the hemisphere", 0, 90, 194}}},
        {"the polar row, whose codes reach past the pole", 10, 89.5,
         {{"the hemisphere", 0, 90, 194}, {"at the pole", 0, 90, 2}, {"near the pole", 0, 89, 1}}},
    };
    const double mags[] = {99, 16383 / 900.0, std::nextafter(16383 / 900.0, 0), 12, 0, -1, NAN};
    std::mt19937_64 rng(13);
    int served = 0;
    for (const Place& p : places) {
        GSCRegion r{};
        gscPickRegion(p.raDeg * kDeg, p.decDeg * kDeg, &r);
        writeRecords(r, anyRecords(3000, rng));
        for (const Field& f : p.fields) {
            for (double mag : mags) {
                for (bool countOnly : {true, false}) {
                    SCOPED_TRACE(std::string(p.what) + ", " + f.what + ", mag " + std::to_string(mag) +
                                 (countOnly ? ", count" : ", list"));
                    const GSCRequest q = requestFor(f, mag);
                    StarList want = plainVisit(r, q, countOnly);
                    StarList got{nullptr, countOnly ? -1 : 0, 0, nullptr, nullptr};
                    GSCRegion copy = r;
                    ASSERT_EQ(fetchRegion(testFetch(), &copy, &q, &got), 0) << msg;
                    ASSERT_EQ(got.n, want.n);
                    if (!countOnly && want.n > 0) {
                        ASSERT_EQ(memcmp(got.mem, want.mem, sizeof(SkyObject) * want.n), 0);
                    }
                    served += got.n;
                    free(got.mem);
                    free(want.mem);
                }
            }
        }
    }
    EXPECT_GT(served, 0);
}

TEST_F(FastCacheTest, RecordsCutShortAfterTheHeaderCheckFailTheLoad) {
    GSCRegion r{};
    gscRegionById(4774, &r, nullptr, nullptr);
    std::mt19937_64 rng(14);
    // More than the stream buffers with the header line.
    writeRecords(r, anyRecords(3000, rng));
    GSCRegion h{};
    ASSERT_EQ(cacheOpenRegion(testFetch(), &r, &h), 0) << msg;
    ASSERT_EQ(truncate(fileOf(r).c_str(), 100), 0);
    int counted = -1;
    EXPECT_EQ(cacheCountWithin(testFetch(), &h, 10, &counted), -1);
    EXPECT_EQ(h.fp, nullptr);
    EXPECT_EQ(std::string(msg), fileOf(r) + ": truncated");
}

// ---------------------------------------------------------------- cache write

TEST_F(FastCacheTest, BufferedWriteHoldsTheReferenceRecords) {
    GSCRegion r{};
    gscRegionById(4774, &r, nullptr, nullptr);
    const double ra0 = r.ra0;
    const double dec0 = r.dec0;
    const double span = 4 * kDeg;
    std::mt19937_64 rng(15);
    std::uniform_real_distribution<double> u(0, 1);
    // The most records a file holds, so that the buffer fills to its end;
    // some do not fit and are left out.
    const int n = GSC_CACHE_MAXCOUNT;
    r.nstars = n;
    CacheWriter w;
    ASSERT_EQ(cacheCreateRegion(testFetch(), &r, &w), 0) << msg;
    std::string want;
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        GSCEntry e{i % 70000, static_cast<int>(rng() % 5), ra0 + span * u(rng), -(dec0 + span * u(rng)),
                   19 * u(rng)};
        if (!cacheAddEntry(&w, &e)) continue;
        want += referenceCacheRecord(r, e);
        ++kept;
    }
    ASSERT_GT(kept, n / 2);
    ASSERT_LT(kept, n);
    w.region.nstars = kept;
    char err[GSC_MSGLEN];
    ASSERT_EQ(cacheFinishRegion(&w, err, sizeof err), 0) << err;
    const std::string bytes = readFile(fileOf(r));
    char head[64];
    snprintf(head, sizeof head, "%4.1f %4d %5d %9.7f %9.7f %1d\n", 1.5, r.id, kept, r.ra0, r.dec0, r.south);
    ASSERT_EQ(bytes.size(), GSC_CACHE_HEADLEN + want.size());
    EXPECT_EQ(bytes.substr(0, GSC_CACHE_HEADLEN), head);
    EXPECT_TRUE(bytes.substr(GSC_CACHE_HEADLEN) == want) << "records differ from the reference's";
}

// The count in the header is the writer's, whatever was appended: the
// header is written over the placeholder's place and the records follow.
TEST_F(FastCacheTest, HeaderCountIsTheWritersAndKeepsTheRecords) {
    GSCRegion r{};
    gscRegionById(4774, &r, nullptr, nullptr);
    r.nstars = 3000;
    CacheWriter w;
    ASSERT_EQ(cacheCreateRegion(testFetch(), &r, &w), 0) << msg;
    std::string want;
    for (int i = 0; i < 3000; ++i) {
        GSCEntry e{i, i % 4, r.ra0 + 1e-5 * i, -(r.dec0 + 1e-5 * i), 10.0 + i % 7};
        ASSERT_EQ(cacheAddEntry(&w, &e), 1);
        want += referenceCacheRecord(r, e);
    }
    w.region.nstars = 2999;
    char err[GSC_MSGLEN];
    ASSERT_EQ(cacheFinishRegion(&w, err, sizeof err), 0) << err;
    EXPECT_EQ(w.fd, -1);
    const std::string bytes = readFile(fileOf(r));
    ASSERT_EQ(bytes.size(), GSC_CACHE_HEADLEN + want.size());
    EXPECT_EQ(bytes.substr(0, 16), " 1.5 4774  2999 ");
    EXPECT_TRUE(bytes.substr(GSC_CACHE_HEADLEN) == want) << "records differ from the reference's";
}

}  // namespace
