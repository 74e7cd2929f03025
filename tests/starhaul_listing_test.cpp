// Tests of the listing: the column values computed from a record, the
// collection of the brightest stars and the orders, and the tables as the
// field's own readers see them (Python's csv module, astropy's ECSV and
// VOTable readers): written here from records, and written by the built
// program for a table of fields, where every format must agree with the text
// listing star for star.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fitstable.h"
#include "listing.h"
#include <starhaul/gsc.h>
#include "testutil.h"

namespace {

// The record's position widened to double, in degrees, as every output uses it.
double widened(float radians) { return static_cast<double>(radians) * 180 / kPi; }

// Great-circle distance in arc minutes by the vector form, in long double:
// a reference computed another way than the program's.
double referenceDistance(double ra1, double dec1, double ra2, double dec2) {
    using L = long double;
    const L x1 = std::cos(L(dec1)) * std::cos(L(ra1)), y1 = std::cos(L(dec1)) * std::sin(L(ra1));
    const L z1 = std::sin(L(dec1));
    const L x2 = std::cos(L(dec2)) * std::cos(L(ra2)), y2 = std::cos(L(dec2)) * std::sin(L(ra2));
    const L z2 = std::sin(L(dec2));
    const L cx = y1 * z2 - z1 * y2, cy = z1 * x2 - x1 * z2, cz = x1 * y2 - y1 * x2;
    const L angle = std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), x1 * x2 + y1 * y2 + z1 * z2);
    return static_cast<double>(angle * 180 / 3.141592653589793238462643383279L * 60);
}

std::string formatted(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// ---------------------------------------------------------------- values

TEST(StarValues, ColumnsComeFromTheRecord) {
    struct Case {
        const char* what;
        SkyObject o;
        int region, star;
        std::string ra, dec, mag;  // as the tables print them
    };
    SkyObject negativeTiny = starDeg("GSC 0001-0001", 'S', 0, 0, 0);
    negativeTiny.ra = -1e-10f;  // just below 0: reduced, it would print as 360.000000
    SkyObject negativeSmall = starDeg("GSC 0001-0002", 'S', 0, 0, 0);
    negativeSmall.ra = -1e-6f;
    SkyObject twoPi = starDeg("GSC 0001-0003", 'S', 0, 0, 0);
    twoPi.ra = static_cast<float>(2 * kPi);  // the float is a little above 2 pi
    SkyObject full = starDeg("", 'S', 1, 1, 100);
    std::memset(full.name, '7', sizeof full.name);  // 44 bytes, no NUL
    const Case cases[] = {
        {"the typical star", starDeg("GSC 4774-0123", 'S', 83.81775, -5.387306, 921), 4774, 123, "83.817752",
         "-5.387306", "9.21"},
        {"five-digit star number", starDeg("GSC 0001-12345", 'T', 10, 20, 1200), 1, 12345, "", "", "12.00"},
        {"star 0 of the last region", starDeg("GSC 9537-0000", 'S', 359, -89.9, 1550), 9537, 0, "", "",
         "15.50"},
        {"negative magnitude", starDeg("GSC 0002-0001", 'S', 1, 1, -150), 2, 1, "", "", "-1.50"},
        {"RA just below 0 prints as 0", negativeTiny, 1, 1, "0.000000", "0.000000", "0.00"},
        {"RA a little below 0 is near 360", negativeSmall, 1, 2, "359.999943", "", ""},
        {"RA of the float 2 pi is reduced", twoPi, 1, 3, "0.000010", "", ""},
        {"numbers the name does not hold", starDeg("GSC 47740123", 'S', 1, 1, 0), 4774, 123, "", "", ""},
        {"a negative star number", starDeg("GSC 0005--9999", 'S', 1, 1, 0), 5, -9999, "", "", ""},
        {"name of another catalog", starDeg("XYZ 4774-0123", 'S', 1, 1, 0), 17, 18, "", "", ""},
        {"name of 44 bytes without NUL", full, 0, 0, "", "", "1.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StarValues v;
        starValues(ListedStar{c.o, c.region, c.star}, 0, 0, &v);
        EXPECT_EQ(std::string(v.name), std::string(c.o.name, strnlen(c.o.name, sizeof c.o.name)));
        EXPECT_EQ(v.region, c.region);
        EXPECT_EQ(v.star, c.star);
        EXPECT_EQ(v.cls, c.o.clsLetter);
        EXPECT_GE(v.ra, 0.0);
        EXPECT_LT(v.ra, 360.0);
        EXPECT_NE(formatted("%.6f", v.ra), "360.000000");
        if (!c.ra.empty()) {
            EXPECT_EQ(formatted("%.6f", v.ra), c.ra);
        }
        if (!c.dec.empty()) {
            EXPECT_EQ(formatted("%.6f", v.dec), c.dec);
        }
        if (!c.mag.empty()) {
            EXPECT_EQ(formatted("%.2f", v.mag), c.mag);
        }
        EXPECT_EQ(v.dec, widened(c.o.dec));
        EXPECT_EQ(v.mag, c.o.mag100 / 100.0);
    }
}

TEST(StarValues, DistanceFromTheFieldCentre) {
    struct Case {
        const char* what;
        double ra0, dec0;  // centre, degrees
        double ra, dec;    // star, degrees
        bool offset;       // the centre is the star's own position plus (ra0, dec0)
        double arcmin;     // about
    };
    const Case cases[] = {
        {"one arc second north", 0, 0, 0, 1 / 3600.0, false, 1 / 60.0},
        {"a thousandth of an arc second", 0, 1e-3 / 3600, 120, 30, true, 1e-3 / 60},
        {"across RA 0", 359.999, 0, 0.001, 0, false, 0.12},
        {"half a degree from the pole", 0, 90, 237, 89.5, false, 30},
        {"the opposite point", 0, 0, 180, 0, false, 10800},
        {"a degree at high declination", 10, 80, 15, 80, false, 52.09},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SkyObject o = starDeg("GSC 0001-0001", 'S', c.ra, c.dec, 0);
        const double ra0 = (c.offset ? widened(o.ra) + c.ra0 : c.ra0) * kDeg;
        const double dec0 = (c.offset ? widened(o.dec) + c.dec0 : c.dec0) * kDeg;
        StarValues v;
        starValues(ListedStar{o, 1, 1}, ra0, dec0, &v);
        const double want = referenceDistance(ra0, dec0, o.ra, o.dec);
        EXPECT_NEAR(v.dist, want, 1e-9 * want + 1e-9);
        EXPECT_NEAR(v.dist, c.arcmin, 0.01 * c.arcmin);
    }
}

// ---------------------------------------------------------------- collection

// Names of the collected stars, in their order.
std::vector<std::string> names(const StarCollector& c) {
    std::vector<std::string> out;
    for (long i = 0; i < c.count(); ++i) out.push_back(c.at(i).obj.name);
    return out;
}

TEST(StarCollector, KeepsTheNBrightestInFeedOrderOnTies) {
    // Magnitudes from few values, so that most stars tie with others.
    std::mt19937 rng(5);
    std::vector<SkyObject> feed;
    for (int i = 0; i < 500; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "GSC 0001-%04d", i);
        feed.push_back(starDeg(name, 'S', 1, 1, static_cast<short>(900 + rng() % 12)));
    }
    std::vector<SkyObject> sorted = feed;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const SkyObject& a, const SkyObject& b) { return a.mag100 < b.mag100; });
    const ListingField field{0, 0, 0, 20};
    for (long keep : {1L, 2L, 37L, 499L, 500L, 501L, 10000000L}) {
        SCOPED_TRACE(keep);
        StarCollector c(keep);
        for (const SkyObject& o : feed) {
            ASSERT_EQ(c.add(ListedStar{o, 1, 0}), 0);
            ASSERT_LE(c.count(), keep);  // never more held than kept
        }
        c.order(SortKey::mag, field);
        std::vector<std::string> want;
        for (long i = 0; i < std::min<long>(keep, 500); ++i) want.push_back(sorted[i].name);
        EXPECT_EQ(names(c), want);
    }

    // Descending and ascending feeds: the heap's replacing and passing over.
    for (bool descending : {true, false}) {
        StarCollector c(3);
        for (int i = 0; i < 10; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "GSC 0001-%04d", i);
            ASSERT_EQ(
                c.add(ListedStar{
                    starDeg(name, 'S', 1, 1, static_cast<short>(descending ? 1000 - i : 1000 + i)), 1, i}),
                0);
        }
        c.order(SortKey::mag, field);
        const std::vector<std::string> want =
            descending ? std::vector<std::string>{"GSC 0001-0009", "GSC 0001-0008", "GSC 0001-0007"}
                       : std::vector<std::string>{"GSC 0001-0000", "GSC 0001-0001", "GSC 0001-0002"};
        EXPECT_EQ(names(c), want);
    }
}

TEST(StarCollector, OrdersByEachKeyWithTiesInFeedOrder) {
    // A and C share a position; B and C, A and D share a magnitude.
    const SkyObject feed[] = {
        starDeg("A", 'S', 10, 5, 900), starDeg("B", 'S', 350, -5, 800), starDeg("C", 'T', 10, 5, 800),
        starDeg("D", 'S', 0, 0, 900),  starDeg("E", 'S', 180, 89, 700),
    };
    const ListingField field{5 * kDeg, 0, 40 * kDeg, 20};
    struct Case {
        SortKey key;
        long keep;
        std::vector<std::string> want;
    } const cases[] = {
        {SortKey::scan, 0, {"A", "B", "C", "D", "E"}},
        {SortKey::mag, 0, {"E", "B", "C", "A", "D"}},
        {SortKey::ra, 0, {"B", "D", "A", "C", "E"}},  // from 185 degrees: across 0h
        {SortKey::dec, 0, {"B", "D", "A", "C", "E"}},
        {SortKey::dist, 0, {"D", "A", "C", "B", "E"}},
        {SortKey::mag, 3, {"E", "B", "C"}},
        {SortKey::scan, 3, {"B", "C", "E"}},
        {SortKey::ra, 3, {"B", "C", "E"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.key));
        SCOPED_TRACE(c.keep);
        StarCollector stars(c.keep);
        for (const SkyObject& o : feed) ASSERT_EQ(stars.add(ListedStar{o, 1, 1}), 0);
        stars.order(c.key, field);
        EXPECT_EQ(names(stars), c.want);
        stars.order(c.key, field);  // ordering again changes nothing
        EXPECT_EQ(names(stars), c.want);
    }
}

// By RA, a field across 0h reads on through 0h from its west side; a field
// holding a pole has every RA and reads from 0h.
TEST(StarCollector, OrdersByRaFromTheMeridianOppositeTheCentre) {
    const SkyObject feed[] = {starDeg("A", 'S', 0.5, 60, 900), starDeg("B", 'S', 359.5, 60, 900),
                              starDeg("C", 'S', 180, 88, 900), starDeg("D", 'S', 2, 60, 900),
                              starDeg("E", 'S', 358, 61, 900)};
    const struct {
        const char* what;
        ListingField field;
        std::vector<std::string> want;
    } cases[] = {
        {"across 0h", {0.2 * kDeg, 60 * kDeg, 10 * kDeg, 20}, {"E", "B", "A", "D", "C"}},
        // C, on the far side at 180 degrees, lies just past the cut at 179.9.
        {"centred at 23:59:36", {359.9 * kDeg, 60 * kDeg, 10 * kDeg, 20}, {"C", "E", "B", "A", "D"}},
        {"holding the north pole", {0.2 * kDeg, 85 * kDeg, 12 * kDeg, 20}, {"A", "D", "C", "E", "B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StarCollector stars(0);
        for (const SkyObject& o : feed) ASSERT_EQ(stars.add(ListedStar{o, 1, 1}), 0);
        stars.order(SortKey::ra, c.field);
        EXPECT_EQ(names(stars), c.want);
    }
}

TEST(ListingNames, FormatsAndKeysAreReadExactly) {
    const struct {
        const char* text;
        bool format, key;
    } cases[] = {
        {"text", true, false},    {"csv", true, false},  {"tsv", true, false},        {"ecsv", true, false},
        {"votable", true, false}, {"scan", false, true}, {"mag", false, true},        {"ra", false, true},
        {"dec", false, true},     {"dist", false, true}, {"CSV", false, false},       {"", false, false},
        {"csv ", false, false},   {"vot", false, false}, {"magnitude", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ListFormat f = ListFormat::votable;
        SortKey k = SortKey::dist;
        EXPECT_EQ(parseListFormat(c.text, &f), c.format);
        EXPECT_EQ(parseSortKey(c.text, &k), c.key);
        if (!c.format) {
            EXPECT_EQ(f, ListFormat::votable);  // nothing stored
        }
        if (!c.key) {
            EXPECT_EQ(k, SortKey::dist);
        }
    }
}

// ---------------------------------------------------------------- reading back

#ifndef STARHAUL_PYTHON
#define STARHAUL_PYTHON ""
#endif
#ifndef HAVE_ASTROPY
#define HAVE_ASTROPY 0
#endif

const char* const kFormats[] = {"csv", "tsv", "ecsv", "votable", "fits"};
const std::vector<std::string> kColumnNames = {"name", "region", "star", "class", "ra", "dec", "mag", "dist"};
const std::vector<std::string> kUnits = {"", "", "", "", "deg", "deg", "mag", "arcmin"};
const std::vector<std::string> kKinds = {"str", "int", "int", "str", "float", "float", "float", "float"};

// A table as a reader saw it (see read_table.py).
struct ReadTable {
    std::vector<std::string> columns, units, kinds;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> params;  // "name=value unit"
    std::string version;
    std::vector<std::string> warnings;
};

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t tab = line.find('\t', at);
        out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
    }
    return out;
}

// Reads path as format with read_table.py under Debian's Python. A failure to
// run it, or a reader that failed, fails the calling test.
ReadTable readBack(const std::string& format, const std::string& path) {
    ReadTable t;
    RunOptions how;
    how.timeoutSeconds = 120;
    const RunResult r =
        runProgram(STARHAUL_PYTHON,
                   {STARHAUL_PYTHON, std::string(TEST_SOURCE_DIR) + "/read_table.py", format, path}, how);
    EXPECT_EQ(r.status, 0) << format << " reader failed on " << path << ":\n" << r.err;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f = splitTabs(line);
        if (f[0] == "column" && f.size() == 4) {
            t.columns.push_back(f[1]);
            t.units.push_back(f[2]);
            t.kinds.push_back(f[3]);
        } else if (f[0] == "row") {
            t.rows.emplace_back(f.begin() + 1, f.end());
        } else if (f[0] == "param" && f.size() == 4) {
            t.params.push_back(f[1] + "=" + f[2] + " " + f[3]);
        } else if (f[0] == "version") {
            t.version = f.at(1);
        } else {
            t.warnings.push_back(line);
        }
    }
    return t;
}

// Fails the test unless Debian's Python with astropy is there.
bool readersPresent() {
    if (std::string(STARHAUL_PYTHON).empty() || !HAVE_ASTROPY) {
        ADD_FAILURE() << "Python 3 with astropy is needed to read the tables back (found: \""
                      << STARHAUL_PYTHON << "\"); install them with tools/install-deps.sh "
                      << "(apt-get install python3 python3-astropy), then configure again";
        return false;
    }
    return true;
}

// Checks the column names, and for the typed formats their units and types.
void expectColumns(const std::string& format, const ReadTable& t) {
    EXPECT_EQ(t.columns, kColumnNames) << format;
    EXPECT_EQ(t.warnings, std::vector<std::string>{}) << format;
    if (format == "ecsv" || format == "votable" || format == "fits") {
        EXPECT_EQ(t.units, kUnits) << format;
        EXPECT_EQ(t.kinds, kKinds) << format;
    }
    if (format == "votable") {
        EXPECT_EQ(t.version, "1.4");
    }
}

// Writes a listing of objs in format to path, in process.
void writeTable(const std::string& path, ListFormat format, const ListingField& field,
                const std::vector<SkyObject>& objs) {
    FILE* fp = std::fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    beginListing(fp, format, field);
    // The fixtures' numbers are those their names show.
    for (const SkyObject& o : objs) {
        int region = 0, number = 0;
        std::sscanf(o.name, "GSC %d-%d", &region, &number);
        writeListingRow(fp, format, field, ListedStar{o, region, number});
    }
    endListing(fp, format);
    ASSERT_EQ(std::fclose(fp), 0);
    ASSERT_EQ(fitsListingFailure(), nullptr) << fitsListingFailure();
}

// A value a reader gives as the CSV shows it: to the CSV's decimals (a FITS
// table holds the doubles themselves).
std::string asShown(const std::string& value, const std::string& csv) {
    const size_t dot = csv.find('.');
    if (dot == std::string::npos) return value;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(csv.size() - dot - 1),
                  std::strtod(value.c_str(), nullptr));
    return buf;
}

// The ECSV names the positions' frame in its meta, so that astropy places
// the rows on the sky in FK5 at equinox J2000; no epoch is claimed (the
// positions are at their plates' epochs).
TEST(TablesReadBack, TheEcsvFrameReadsIntoAstropy) {
    if (!readersPresent()) return;
    TempDir tmp;
    const std::string path = tmp / "frame.ecsv";
    writeTable(path, ListFormat::ecsv, {83.82 * kDeg, -5.39 * kDeg, 1.5 * kDeg, 12},
               {starDeg("GSC 4774-0001", 'S', 83.8, -5.4, 921)});
    const char* script =
        "import sys\n"
        "from astropy.table import Table\n"
        "from astropy.coordinates import SkyCoord\n"
        "t = Table.read(sys.argv[1], format='ascii.ecsv')\n"
        "c = SkyCoord(t['ra'], t['dec'], frame=t.meta['frame'], equinox=t.meta['equinox'])\n"
        "print(c.frame.name, c.equinox.jyear, 'epoch' in t.meta, round(c[0].ra.deg, 4))\n";
    const RunResult r = runProgram(STARHAUL_PYTHON, {STARHAUL_PYTHON, "-c", script, path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "fk5 2000.0 False 83.8\n") << r.err;
}

TEST(TablesReadBack, EmptyTablesAndATextThatNeedsEscaping) {
    if (!readersPresent()) return;
    TempDir tmp;
    const ListingField field{83.82 * kDeg, -5.39 * kDeg, 1.5 * kDeg, 12};
    SkyObject odd = starDeg("", 'S', 83.8, -5.4, 921);
    std::memcpy(odd.name, "A<&>\"'\x01\xff", 9);
    for (const char* format : kFormats) {
        SCOPED_TRACE(format);
        ListFormat f;
        ASSERT_TRUE(parseListFormat(format, &f));
        const std::string empty = tmp / (std::string("empty.") + format);
        writeTable(empty, f, field, {});
        const ReadTable t = readBack(format, empty);
        expectColumns(format, t);
        EXPECT_TRUE(t.rows.empty());
    }
    // The VOTable escapes the XML characters and replaces bytes that are no
    // printable ASCII, so that it stays well formed.
    const std::string path = tmp / "odd.xml";
    writeTable(path, ListFormat::votable, field, {odd});
    const ReadTable t = readBack("votable", path);
    expectColumns("votable", t);
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0][0], "A<&>\"'??");
    EXPECT_EQ(t.params, (std::vector<std::string>{"field_ra=83.82 deg", "field_dec=-5.39 deg",
                                                  "field_diameter=1.5 deg", "mag_limit=12.0 mag"}));
}

// ---------------------------------------------------------------- the program

// The fields of the end-to-end table live on one synthetic disc.
class ProgramTables : public TableFieldsSuite<ProgramTables> {};

// One star of a text listing line: the values a table must match.
struct TextStar {
    std::string name, cls;
    double raDeg, decDeg, mag;
};

double sexagesimal(const std::string& text) {
    double a = 0, b = 0, c = 0;
    const bool negative = text.find('-') != std::string::npos;
    std::string t = text;
    std::replace(t.begin(), t.end(), ':', ' ');
    std::istringstream(t) >> a >> b >> c;
    return (negative ? -1 : 1) * (std::fabs(a) + b / 60 + c / 3600);
}

std::vector<TextStar> parseText(const std::string& out) {
    std::vector<TextStar> stars;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // name,f|class,ra,dec,mag
        const size_t c1 = line.find(','), c2 = line.find(',', c1 + 1), c3 = line.find(',', c2 + 1);
        const size_t c4 = line.find(',', c3 + 1);
        TextStar s;
        s.name = line.substr(0, c1);
        s.cls = line.substr(c1 + 3, c2 - c1 - 3);
        s.raDeg = sexagesimal(line.substr(c2 + 1, c3 - c2 - 1)) * 15;
        s.decDeg = sexagesimal(line.substr(c3 + 1, c4 - c3 - 1));
        s.mag = std::strtod(line.substr(c4 + 1).c_str(), nullptr);
        stars.push_back(s);
    }
    return stars;
}

// The CSV rows of the built program for the field with options.
std::vector<std::vector<std::string>> csvRows(const std::string& out) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::vector<std::string> row;
        std::istringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, ',')) row.push_back(cell);
        rows.push_back(row);
    }
    return rows;
}

struct TableCase {
    const char* what;
    std::vector<std::string> options;  // besides the format
    std::vector<std::string> field;    // RA Dec FOV Mag words
    double raDeg, decDeg, fovDeg;      // the field
    int sortColumn;                    // column the rows must not decrease in, -1 scan order
    long brightest;                    // 0 all stars
};

TEST_F(ProgramTables, EveryFormatReadsBackAsTheTextListing) {
    if (!readersPresent()) return;
    const double orionRa = (5 + 35 / 60.0 + 17 / 3600.0) * 15, orionDec = -(5 + 23 / 60.0 + 28 / 3600.0);
    const std::vector<std::string> orion = {"5:35:17", "-5:23:28", "1.5", "12"};
    const std::vector<std::string> zeroHours = {"23:58", "20", "3", "14"};
    const std::vector<std::string> pole = {"0", "90", "3", "13"};
    const double zeroRa = (23 + 58 / 60.0) * 15;
    const TableCase cases[] = {
        {"across RA 0h", {}, zeroHours, zeroRa, 20, 3, -1, 0},
        {"at the north pole", {}, pole, 0, 90, 3, -1, 0},
        {"the 10 brightest of the demo field", {"--brightest=10"}, orion, orionRa, orionDec, 1.5, 6, 10},
        {"the 3 brightest across 0h, by RA",
         {"--brightest", "3", "--sort=ra"},
         zeroHours,
         zeroRa,
         20,
         3,
         4,
         3},
        {"sorted by scan", {"--sort=scan"}, orion, orionRa, orionDec, 1.5, -1, 0},
        {"sorted by mag", {"--sort", "mag"}, orion, orionRa, orionDec, 1.5, 6, 0},
        {"sorted by RA across 0h", {"--sort=ra"}, zeroHours, zeroRa, 20, 3, 4, 0},
        {"sorted by Dec at the pole", {"--sort=dec"}, pole, 0, 90, 3, 5, 0},
        {"sorted by distance", {"--sort=dist"}, zeroHours, zeroRa, 20, 3, 7, 0},
        {"RA in degrees", {"--deg"}, {"359.5", "20", "3", "14"}, zeroRa, 20, 3, -1, 0},
    };
    TempDir tmp;
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = [&](std::vector<std::string> extra) {
            std::vector<std::string> args = {"-a", "-r", disc()};
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.insert(args.end(), extra.begin(), extra.end());
            args.insert(args.end(), c.field.begin(), c.field.end());
            RunResult r = runStarhaul(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            return r.out;
        };
        const std::string text = run({"-l"});
        const std::vector<TextStar> stars = parseText(text);
        ASSERT_GT(stars.size(), 2u);
        EXPECT_EQ(run({"--format=text", "-l"}), text);

        // The order: the rows of the scan-order listing, sorted by the key
        // (equal magnitudes in scan order), or the first N by magnitude.
        const std::string csv = run({"--format=csv"});
        const auto rows = csvRows(csv);
        ASSERT_EQ(rows.size(), stars.size());
        std::vector<std::string> scanArgs = {"-a", "-r", disc(), "--format=csv"};
        if (std::find(c.options.begin(), c.options.end(), "--deg") != c.options.end())
            scanArgs.push_back("--deg");
        scanArgs.insert(scanArgs.end(), c.field.begin(), c.field.end());
        const RunResult scanRun = runStarhaul(scanArgs);
        auto scanRows = csvRows(scanRun.out);
        if (c.brightest > 0) {
            std::stable_sort(scanRows.begin(), scanRows.end(), [](const auto& a, const auto& b) {
                return std::strtod(a[6].c_str(), nullptr) < std::strtod(b[6].c_str(), nullptr);
            });
            scanRows.resize(std::min<size_t>(scanRows.size(), c.brightest));
            if (c.sortColumn == 6) {
                EXPECT_EQ(rows, scanRows);
            }
        }
        if (c.sortColumn < 0) {
            EXPECT_EQ(rows, scanRows);
        } else {
            auto sortedRows = rows;
            auto byName = [](const auto& a, const auto& b) { return a[0] < b[0]; };
            std::sort(sortedRows.begin(), sortedRows.end(), byName);
            std::sort(scanRows.begin(), scanRows.end(), byName);
            EXPECT_EQ(sortedRows, scanRows);  // the same stars
            // RA counts from the meridian opposite the centre (none of
            // these fields holds a pole).
            auto key = [&](const std::vector<std::string>& row) {
                const double v = std::strtod(row[c.sortColumn].c_str(), nullptr);
                return c.sortColumn == 4 ? std::fmod(v - c.raDeg + 540, 360.0) : v;
            };
            for (size_t k = 1; k < rows.size(); ++k) EXPECT_LE(key(rows[k - 1]), key(rows[k])) << k;
        }

        // Each format, read by the field's reader: the CSV's values exactly,
        // and the text line's star for star.
        for (const char* format : kFormats) {
            SCOPED_TRACE(format);
            const std::string path = tmp / (std::string("listing.") + format);
            writeFile(path, run({std::string("--format=") + format}));
            const ReadTable t = readBack(format, path);
            expectColumns(format, t);
            ASSERT_EQ(t.rows.size(), stars.size());
            for (size_t k = 0; k < stars.size(); ++k) {
                SCOPED_TRACE(stars[k].name);
                const std::vector<std::string>& v = t.rows[k];
                ASSERT_EQ(v.size(), 8u);
                EXPECT_EQ(v[0], rows[k][0]);
                EXPECT_EQ(v[3], rows[k][3]);
                for (int col : {1, 2, 4, 5, 6, 7}) {
                    if (std::string(format) == "fits") {
                        EXPECT_EQ(asShown(v[col], rows[k][col]), rows[k][col]) << kColumnNames[col];
                        continue;
                    }
                    EXPECT_EQ(std::strtod(v[col].c_str(), nullptr),
                              std::strtod(rows[k][col].c_str(), nullptr))
                        << kColumnNames[col];
                }
                const TextStar& s = stars[k];
                EXPECT_EQ(v[0], s.name);
                EXPECT_EQ(v[3], s.cls);
                int region = 0, number = 0;
                ASSERT_EQ(std::sscanf(s.name.c_str(), "GSC %d-%d", &region, &number), 2);
                EXPECT_EQ(std::stoi(v[1]), region);
                EXPECT_EQ(std::stoi(v[2]), number);
                const double ra = std::strtod(v[4].c_str(), nullptr);
                const double dec = std::strtod(v[5].c_str(), nullptr);
                EXPECT_GE(ra, 0);
                EXPECT_LT(ra, 360);
                // The text shows the record's single-precision radians, RA
                // to 0.01 s and Dec to 0.1 arc second; the tables the
                // catalog's own doubles.
                const auto single = [](double deg) { return static_cast<float>(deg * kDeg) / kDeg; };
                const double dra = std::remainder(single(ra) - s.raDeg, 360.0);
                EXPECT_LE(std::fabs(dra), 0.005 * 15 / 3600 + 1e-6);
                EXPECT_LE(std::fabs(single(dec) - s.decDeg), 0.05 / 3600 + 1e-6);
                EXPECT_EQ(std::strtod(v[6].c_str(), nullptr), s.mag);
                const double dist = std::strtod(v[7].c_str(), nullptr);
                EXPECT_NEAR(dist, referenceDistance(c.raDeg * kDeg, c.decDeg * kDeg, ra * kDeg, dec * kDeg),
                            0.0006);
                EXPECT_LE(dist, c.fovDeg * 30 + 0.0006);
            }
        }
    }
}

#ifndef STARHAUL_STILTS
#define STARHAUL_STILTS ""
#endif
#ifndef STARHAUL_FITSVERIFY
#define STARHAUL_FITSVERIFY ""
#endif

// The FITS table of a field list, as fitsverify, astropy and STILTS see it:
// clean, the CSV's rows exactly (the values to the CSV's decimals), and the
// columns' units, UCDs and descriptions; a field's table names its centre and
// the frame it was given in.
TEST_F(ProgramTables, AFitsTableOfFieldsReadsBackAsTheCsv) {
    if (!readersPresent()) return;
    ASSERT_NE(std::string(STARHAUL_STILTS), "") << "STILTS is needed: apt-get install stilts";
    ASSERT_NE(std::string(STARHAUL_FITSVERIFY), "") << "fitsverify is needed: apt-get install fitsverify";
    TempDir tmp;
    const std::string fields = tmp / "fields.txt";
    writeFile(fields, "5:35:17 -5:23:28 1.5 12\n# the next two cross 0h and hold the pole\n23:58 20 3 14\n0 90 3 13\n");
    const std::vector<std::string> common = {"-a", "-r", disc(), "--fields=" + fields};
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), common.begin(), common.end());
        const RunResult r = runStarhaul(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    };
    const auto csv = csvRows(run({"--format=csv"}));
    ASSERT_GT(csv.size(), 10u);
    const std::string path = tmp / "fields.fits";
    EXPECT_EQ(run({"--format=fits", "--output=" + path}), "");

    RunOptions how;
    how.timeoutSeconds = 120;
    const RunResult verified = runProgram(STARHAUL_FITSVERIFY, {"fitsverify", "-q", path}, how);
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("verification OK"), std::string::npos) << verified.out;

    const ReadTable t = readBack("fits", path);
    std::vector<std::string> names = kColumnNames;
    names.push_back("field");
    EXPECT_EQ(t.columns, names);
    EXPECT_EQ(t.warnings, std::vector<std::string>{});
    // STILTS's own reading, as CSV.
    const RunResult stilts =
        runProgram(STARHAUL_STILTS, {"stilts", "tpipe", "in=" + path, "ifmt=fits", "ofmt=csv"}, how);
    ASSERT_EQ(stilts.status, 0) << stilts.err;
    const auto stiltsRows = csvRows(stilts.out);
    ASSERT_EQ(t.rows.size(), csv.size());
    ASSERT_EQ(stiltsRows.size(), csv.size());
    for (size_t k = 0; k < csv.size(); ++k) {
        SCOPED_TRACE(csv[k][0]);
        ASSERT_EQ(t.rows[k].size(), 9u);
        ASSERT_EQ(stiltsRows[k].size(), 9u);
        for (size_t col = 0; col < 9; ++col) {
            EXPECT_EQ(asShown(t.rows[k][col], csv[k][col]), csv[k][col]) << names[col];
            EXPECT_EQ(asShown(stiltsRows[k][col], csv[k][col]), csv[k][col]) << names[col];
        }
    }

    // The metadata through STILTS's VOTable, read by astropy.
    const char* script =
        "import io, subprocess, sys\n"
        "from astropy.io import votable\n"
        "vot = subprocess.run([sys.argv[1], 'tpipe', 'in=' + sys.argv[2], 'ifmt=fits', 'ofmt=votable'],\n"
        "                     check=True, capture_output=True, timeout=100).stdout\n"
        "t = votable.parse(io.BytesIO(vot)).get_first_table()\n"
        "for f in t.fields: print('%s|%s|%s|%s' % (f.name, f.unit or '', f.ucd, f.description))\n"
        "for p in t.params: print('param %s=%s' % (p.name, p.value))\n";
    const RunResult meta = runProgram(STARHAUL_PYTHON, {STARHAUL_PYTHON, "-c", script, STARHAUL_STILTS, path}, how);
    EXPECT_EQ(meta.status, 0) << meta.err;
    EXPECT_EQ(meta.out,
              "name||meta.id;meta.main|catalog name of the object\n"
              "region||meta.id.part|number of the catalog's region\n"
              "star||meta.id.part|number of the object within its region\n"
              "class||src.class|S a star, T any other object\n"
              "ra|deg|pos.eq.ra;meta.main|right ascension, FK5 J2000\n"
              "dec|deg|pos.eq.dec;meta.main|declination, FK5 J2000\n"
              "mag|mag|phot.mag|magnitude\n"
              "dist|arcmin|pos.angDistance|distance from the field centre\n"
              "field||meta.record|line of the field list\n"
              "param ORIGIN=starhaul " GSC_VERSION "\n"
              "param RADESYS=FK5\n"
              "param EQUINOX=2000.0\n");

    // One field given in galactic coordinates: its centre as given and in FK5.
    const RunResult one = runStarhaul({"-a", "-r", disc(), "--format=fits", "--frame=galactic", "--brightest=3",
                                       "--output=" + (tmp / "one.fits"), "209.01", "-19.38", "1.5", "12"});
    ASSERT_EQ(one.status, 0) << one.err;
    const char* header =
        "import sys\n"
        "from astropy.io import fits\n"
        "h = fits.getheader(sys.argv[1], 1)\n"
        "print(h['EXTNAME'], h['RADESYS'], h['EQUINOX'], h['GIVFRAME'], h['GIVLON'], h['GIVLAT'])\n"
        "print(round(h['FIELD_RA'], 2), round(h['FIELDDEC'], 2), h['FIELDDIA'], h['MAGLIMIT'], h['NAXIS2'])\n";
    const RunResult h = runProgram(STARHAUL_PYTHON, {STARHAUL_PYTHON, "-c", header, tmp / "one.fits"}, how);
    EXPECT_EQ(h.status, 0) << h.err;
    EXPECT_EQ(h.out, "GSC FK5 2000.0 galactic 209.01 -19.38\n83.82 -5.39 1.5 12.0 3\n");
}

// The DS9 regions as astropy-regions reads them: one region per CSV row,
// at its position, labelled with its number and magnitude; stars circles,
// other objects points of another shape.
TEST_F(ProgramTables, Ds9RegionsReadBackAsTheCsv) {
    if (!readersPresent()) return;
    TempDir tmp;
    const std::vector<std::string> field = {"-a", "-r", disc(), "5:35:17", "-5:23:28", "1.5", "12"};
    auto run = [&](const std::string& format) {
        std::vector<std::string> args = field;
        args.insert(args.begin(), "--format=" + format);
        const RunResult r = runStarhaul(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    const auto rows = csvRows(run("csv"));
    const std::string path = tmp / "field.reg";
    writeFile(path, run("ds9"));
    const char* script =
        "import sys, warnings\n"
        "warnings.simplefilter('error')\n"
        "from regions import Regions\n"
        "for r in Regions.read(sys.argv[1], format='ds9'):\n"
        "    print('%s,%.6f,%.6f,%s,%s' % (type(r).__name__, r.center.ra.deg, r.center.dec.deg,\n"
        "                                r.meta['text'], r.visual.get('marker', '')))\n";
    const RunResult r = runProgram(STARHAUL_PYTHON, {STARHAUL_PYTHON, "-c", script, path});
    ASSERT_EQ(r.status, 0) << r.err << "\n(python3-regions is needed: apt-get install python3-regions)";
    std::string want;
    bool both = false;
    for (const auto& row : rows) {
        const bool star = row[3] == "S";
        both |= !star;
        char line[160];
        std::snprintf(line, sizeof line, "%s,%s,%s,%04d-%04d %s,%s\n", star ? "CircleSkyRegion" : "PointSkyRegion",
                      row[4].c_str(), row[5].c_str(), std::stoi(row[1]), std::stoi(row[2]), row[6].c_str(),
                      star ? "" : "D");
        want += line;
    }
    EXPECT_TRUE(both) << "the field should hold stars and other objects";
    EXPECT_EQ(r.out, want);
}

#ifndef STARHAUL_DS9
#define STARHAUL_DS9 ""
#endif

// DS9 itself (in a virtual display, its XPA access point on local sockets of
// the test's own) loads the regions over an image of the field and lists
// them back: every object at its position with its text and shape.
TEST_F(ProgramTables, Ds9LoadsTheRegions) {
    if (std::string(STARHAUL_DS9).empty())
        GTEST_SKIP() << "DS9, Xvfb or xpaget missing (apt-get install saods9 xvfb xpa-tools)";
    if (!readersPresent()) return;
    TempDir tmp;
    const std::vector<std::string> field = {"-a", "-r", disc(), "5:35:17", "-5:23:28", "1.5", "12"};
    std::vector<std::string> args = field;
    args.insert(args.begin(), "--format=csv");
    const auto rows = csvRows(runStarhaul(args).out);
    args[0] = "--format=ds9";
    args.insert(args.begin(), "--output=" + (tmp / "field.reg"));
    ASSERT_EQ(runStarhaul(args).status, 0);
    // An empty image of the field with a TAN WCS to load them over.
    const char* image =
        "import sys, numpy\n"
        "from astropy.io import fits\n"
        "from astropy.wcs import WCS\n"
        "w = WCS(naxis=2)\n"
        "w.wcs.ctype = ['RA---TAN', 'DEC--TAN']\n"
        "w.wcs.crval = [83.820833, -5.391111]\n"
        "w.wcs.crpix = [64.5, 64.5]\n"
        "w.wcs.cdelt = [-0.0125, 0.0125]\n"
        "fits.PrimaryHDU(numpy.zeros((128, 128), 'f4'), header=w.to_header()).writeto(sys.argv[1])\n";
    ASSERT_EQ(runProgram(STARHAUL_PYTHON, {STARHAUL_PYTHON, "-c", image, tmp / "field.fits"}).status, 0);
    RunOptions how;
    how.cwd = tmp.path();
    how.timeoutSeconds = 90;
    how.env["XPA_METHOD"] = "local";
    how.env["XPA_TMPDIR"] = tmp.path();
    const RunResult r = runProgram("/bin/sh", {"sh", std::string(TEST_SOURCE_DIR) + "/ds9_regions.sh", STARHAUL_DS9,
                                               "field.fits", "field.reg", std::to_string(rows.size()), "wcs -sky fk5"},
                                   how);
    ASSERT_EQ(r.status, 0) << r.err;
    // DS9's own lines: circle(RA,DEC,R") or point(RA,DEC), then text={...}.
    std::vector<std::string> listed, want;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        const bool circle = line.rfind("circle(", 0) == 0;
        if (!circle && line.rfind("point(", 0) != 0) continue;
        double ra = 0, dec = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + line.find('(') + 1, "%lf,%lf", &ra, &dec), 2) << line;
        const size_t text = line.find("text={");
        ASSERT_NE(text, std::string::npos) << line;
        char entry[160];
        std::snprintf(entry, sizeof entry, "%s %.6f %.6f %s", circle ? "circle" : "point", ra, dec,
                      line.substr(text + 6, line.find('}', text) - text - 6).c_str());
        listed.push_back(entry);
    }
    for (const auto& row : rows) {
        char entry[160];
        std::snprintf(entry, sizeof entry, "%s %s %s %04d-%04d %s", row[3] == "S" ? "circle" : "point",
                      row[4].c_str(), row[5].c_str(), std::stoi(row[1]), std::stoi(row[2]), row[6].c_str());
        want.push_back(entry);
    }
    EXPECT_EQ(listed, want) << r.out;
}

TEST_F(ProgramTables, AFailedFetchPrintsNoPartOfATable) {
    TempDir cache;
    for (const char* format : kFormats) {
        SCOPED_TRACE(format);
        const RunResult r = runStarhaul({"-m", "-c", cache.path(), std::string("--format=") + format,
                                         "--brightest=5", "5:35:17", "-5:23:28", "1.5", "12"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
    }
}

}  // namespace
