// listing.cpp - the catalogue line and the table formats of a listing, the
// column values, and the collection and ordering of the stars listed.
#include "listing.h"

#include "ds9regions.h"
#include "fitstable.h"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <starhaul/gsc.h>
#include "constants.h"
#include "sexagesimal.h"
#include "sphere.h"

using namespace support;
using support::range;

namespace {

using support::kPi;
constexpr double kDegrees = 180 / kPi;

// The one name of each format and sort key on the command line.
struct FormatName {
    const char* name;
    ListFormat format;
};
// The table serves both directions: parseListFormat searches it and listFormatNames lists it, in
// this order. A new format also needs its cases in beginListing, writeListingRow and endListing.
constexpr FormatName kFormats[] = {{"text", ListFormat::text},
                                   {"csv", ListFormat::csv},
                                   {"tsv", ListFormat::tsv},
                                   {"ecsv", ListFormat::ecsv},
                                   {"votable", ListFormat::votable},
                                   {"fits", ListFormat::fits},
                                   {"ds9", ListFormat::ds9}};
struct KeyName {
    const char* name;
    SortKey key;
};
constexpr KeyName kKeys[] = {{"scan", SortKey::scan},
                             {"mag", SortKey::mag},
                             {"ra", SortKey::ra},
                             {"dec", SortKey::dec},
                             {"dist", SortKey::dist}};

// The columns of every table, in order: name, unit, VOTable datatype and
// UCD, and the datatype astropy's ECSV header gives.
struct Column {
    const char* name;
    const char* unit;  // "" for none
    // Printed between the quotes of a FIELD's datatype attribute. The text columns' value
    // therefore closes that quote itself and opens an arraysize attribute, which the caller's
    // closing quote ends: datatype="char" arraysize="*".
    const char* voType;
    const char* ucd;
    const char* ecsvType;
};
// The order is fixed in several places: the row writers print their values by hand in this
// sequence, and inBrief and beginVotable pick out name, ra and dec by the positions 0, 4 and 5.
// Moving or inserting a column means changing all of them.
constexpr Column kColumns[] = {
    {"name", "", "char\" arraysize=\"*", "meta.id;meta.main", "string"},
    {"region", "", "int", "meta.id.part", "int32"},
    {"star", "", "int", "meta.id.part", "int32"},
    {"class", "", "char\" arraysize=\"*", "src.class", "string"},
    {"ra", "deg", "double", "pos.eq.ra;meta.main", "float64"},
    {"dec", "deg", "double", "pos.eq.dec;meta.main", "float64"},
    {"mag", "mag", "double", "phot.mag", "float64"},
    {"dist", "arcmin", "double", "pos.angDistance", "float64"},
};
static_assert(std::size(kColumns) == kStarColumnCount);

// Right ascension in degrees, reduced into [0, 360); a value that "%.6f"
// would round up to 360 is 0, so that no table shows 360.000000.
double raDegrees(double radians) {
    double deg = radians * kDegrees;
    range(&deg, 360.0);
    // Half a unit of the sixth decimal: 359.9999997 would print as 360.000000 and becomes 0, while
    // 359.999999 stays as it is.
    if (deg >= 360.0 - 0.5e-6) deg = 0.0;
    return deg;
}

// Writes text to fp with the XML special characters escaped; bytes that
// are no printable ASCII become '?' so that the document stays well formed.
void putXml(FILE* fp, const char* text) {
    for (const char* c = text; *c != '\0'; ++c) {
        switch (*c) {
        case '&': std::fputs("&amp;", fp); break;
        case '<': std::fputs("&lt;", fp); break;
        case '>': std::fputs("&gt;", fp); break;
        case '"': std::fputs("&quot;", fp); break;
        case '\'': std::fputs("&apos;", fp); break;
        // Testing both ends works whether char is signed or not: a byte above 0x7f is either
        // negative or too large. Tabs and line breaks become '?' too, and a UTF-8 character gives
        // one '?' for each of its bytes.
        default: std::fputc(*c >= 0x20 && *c < 0x7f ? *c : '?', fp);
        }
    }
}

// Writes a PARAM value: "%.10g", or NaN for a value that is no finite number.
void putXmlDouble(FILE* fp, double v) {
    // printf would spell these values "inf" or "nan", and VOTable's spelling for a missing double
    // is NaN.
    if (std::isfinite(v)) {
        std::fprintf(fp, "%.10g", v);
    } else {
        std::fputs("NaN", fp);
    }
}

// The line number of a field list's field, behind the other columns.
constexpr Column kFieldColumn = {"field", "", "int", "meta.record", "int32"};

// The columns of field's tables: kColumns, then the field column of a list.
size_t columnCount(const ListingField& field) { return std::size(kColumns) + (field.fieldColumn ? 1 : 0); }
// An index past kColumns gives the field column without a check, so callers keep k below
// columnCount of their field.
const Column& columnAt(size_t k) { return k < std::size(kColumns) ? kColumns[k] : kFieldColumn; }

// The column names joined by sep, one line.
void writeColumnLine(FILE* fp, char sep, const ListingField& field) {
    for (size_t k = 0; k < columnCount(field); ++k) {
        if (k > 0) std::fputc(sep, fp);
        std::fputs(columnAt(k).name, fp);
    }
    std::fputc('\n', fp);
}

// The header is YAML in '#' lines, closed by the plain line of column names. The delimiter named
// here has to agree with the one given to writeColumnLine below and with the separator
// writeListingRow picks.
void writeEcsvHeader(FILE* fp, const ListingField& field) {
    std::fputs("# %ECSV 1.0\n# ---\n# delimiter: ','\n# datatype:\n", fp);
    for (size_t k = 0; k < columnCount(field); ++k) {
        const Column& c = columnAt(k);
        std::fprintf(fp, "# - {name: %s, ", c.name);
        if (c.unit[0] != '\0') std::fprintf(fp, "unit: %s, ", c.unit);
        std::fprintf(fp, "datatype: %s}\n", c.ecsvType);
    }
    // The positions' frame, as the VOTable's COOSYS gives it; a centre given
    // in another frame as given and as converted, degrees.
    std::fputs("# meta: !!omap\n# - {frame: fk5}\n# - {equinox: J2000}\n", fp);
    // Only a table with a single centre of its own carries these entries; one with a field column
    // has a centre per field.
    if (field.frame != nullptr && field.centre && !field.fieldColumn) {
        // The given longitude is written as it was read, without reduction: -10 degrees stays -10.
        // The converted right ascension below goes through raDegrees and would show 350.
        std::fprintf(fp, "# - {given_frame: %s}\n# - {given_lon: %.10g}\n# - {given_lat: %.10g}\n",
                     field.frame, field.givenLon * kDegrees, field.givenLat * kDegrees);
        std::fprintf(fp, "# - {field_ra: %.10g}\n# - {field_dec: %.10g}\n", raDegrees(field.ra),
                     field.dec * kDegrees);
    }
    std::fputs("# schema: astropy-2.0\n", fp);
    writeColumnLine(fp, ',', field);
}

// The columns a brief VOTable keeps: name, ra and dec.
bool inBrief(size_t column) { return column == 0 || column == 4 || column == 5; }

// The positions' frame, referenced by the ra and dec FIELDs.
constexpr char kCoosysId[] = "fk5";

// Leaves the VOTABLE element open: endVotable closes it for a table, writeVotableError does so
// itself.
void writeXmlHead(FILE* fp) {
    std::fputs(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<VOTABLE version=\"1.4\" xmlns=\"http://www.ivoa.net/xml/VOTable/v1.3\">\n",
        fp);
}

}  // namespace

// The match is exact, including case, and *format is left untouched when nothing matches.
bool parseListFormat(const char* text, ListFormat* format) {
    for (const FormatName& f : kFormats) {
        if (std::strcmp(text, f.name) == 0) {
            *format = f.format;
            return true;
        }
    }
    return false;
}

size_t tableColumnCount(const ListingField& field) { return columnCount(field); }
// The strings belong to constant tables, so pointers taken from the returned struct outlive it;
// FitsTable::begin relies on this when it gathers names and units for CFITSIO. That method also
// looks each name up in its own forms and fails for one it lacks, so a new column needs an entry
// there.
TableColumn tableColumn(size_t k) {
    const Column& c = columnAt(k);
    return TableColumn{c.name, c.unit, c.ucd, c.voType, c.ecsvType};
}

bool parseSortKey(const char* text, SortKey* key) {
    for (const KeyName& k : kKeys) {
        if (std::strcmp(text, k.name) == 0) {
            *key = k.key;
            return true;
        }
    }
    return false;
}

std::vector<const char*> listFormatNames() {
    std::vector<const char*> names;
    for (const FormatName& f : kFormats) names.push_back(f.name);
    return names;
}

std::vector<const char*> sortKeyNames() {
    std::vector<const char*> names;
    for (const KeyName& k : kKeys) names.push_back(k.name);
    return names;
}

// The tables' values: the catalog's position, else the record's.
void starValues(const ListedStar& s, double ra0, double dec0, StarValues* v) {
    const SkyObject& o = s.obj;
    // A name may fill its field with no NUL, so the length is bounded and the end is added here.
    // v->name needs room for one byte more than o.name.
    const size_t len = strnlen(o.name, sizeof o.name);
    std::memcpy(v->name, o.name, len);
    v->name[len] = '\0';
    v->region = s.region;
    v->star = s.star;

    v->cls = o.clsLetter;
    // NaN in either coordinate means there is no catalog position. Both values are then taken from
    // the record, so a row never mixes one source's ra with the other's dec.
    const bool exact = !std::isnan(s.ra) && !std::isnan(s.dec);
    const double ra = exact ? s.ra : o.ra;
    const double dec = exact ? s.dec : o.dec;
    v->ra = raDegrees(ra);
    v->dec = dec * kDegrees;
    v->mag = o.mag100 / 100.0;
    // From radians to arcminutes: a separation of 0.01 becomes 0.573 degrees and then 34.377.
    v->dist = support::separation(ra0, dec0, ra, dec) * kDegrees * 60;
}

// Lists objs[0..n-1] in array order; see listing.h.
void listStars(FILE* fp, const SkyObject* objs, int n) {
    for (int k = 0; k < n; k++) {
        const SkyObject& o = objs[k];
        // The text line prints the record's own position, even for a star whose catalog position
        // starValues would put in the tables.
        const double ra = o.ra;
        const double dec = o.dec;
        char raText[32];
        char decText[32];
        // Right ascension goes out in hours, 15 degrees to each: pi/2 radians is 90 degrees, or 6
        // hours. The declination below stays in degrees.
        fs_sexa(raText, ra * 180 / kPi / 15, 2, 360000);
        fs_sexa(decText, dec * 180 / kPi, 4, 36000);
        // The name is bounded by its field in case a record lacks the NUL.
        std::fprintf(fp, "%.*s,f|%c,%s,%s,%g\n", static_cast<int>(sizeof o.name), o.name, o.clsLetter, raText,
                     decText, o.mag100 / 100.0);
    }
}

namespace {
// Not owned: nothing here closes it. beginListing, writeListingRow and endListing each test it for
// themselves, so it has to be set before a listing begins and stay the same until that listing
// ends, or the copy lacks its head, rows or end.
FILE* listingCopy = nullptr;  // the VOTable every listing is copied to, or null
}  // namespace

void copyListingTo(FILE* copy) { listingCopy = copy; }

// Starts a listing. The same format and field have to be passed on to the rows that follow, since
// no state of the choice is kept here and the columns depend on field.fieldColumn.
void beginListing(FILE* fp, ListFormat format, const ListingField& field) {
    if (listingCopy != nullptr) beginVotable(listingCopy, field);
    switch (format) {
    case ListFormat::text: break;
    case ListFormat::csv: writeColumnLine(fp, ',', field); break;
    case ListFormat::tsv: writeColumnLine(fp, '\t', field); break;
    case ListFormat::ecsv: writeEcsvHeader(fp, field); break;
    case ListFormat::votable: beginVotable(fp, field); break;
    // Nothing reaches fp yet: the FITS table grows in memory and endListing writes it whole.
    case ListFormat::fits: beginFitsListing(field); break;
    case ListFormat::ds9: beginDs9Regions(fp, field); break;
    }
}

void writeListingRow(FILE* fp, ListFormat format, const ListingField& field, const ListedStar& s) {
    if (listingCopy != nullptr) {
        StarValues v;
        starValues(s, field.ra, field.dec, &v);
        // A line of 0 leaves out the field cell, so the row has as many cells as beginVotable
        // declared FIELDs. Line numbers must therefore start at 1.
        writeVotableRow(listingCopy, v, false, field.fieldColumn ? field.fieldLine : 0);
    }
    // The text format needs none of the computed values and shows neither the distance nor the
    // field line.
    if (format == ListFormat::text) {
        listStars(fp, &s.obj, 1);
        return;
    }
    StarValues v;
    starValues(s, field.ra, field.dec, &v);
    if (format == ListFormat::votable) {
        writeVotableRow(fp, v, false, field.fieldColumn ? field.fieldLine : 0);
        return;
    }
    if (format == ListFormat::fits || format == ListFormat::ds9) {
        if (format == ListFormat::fits) writeFitsListingRow(v, field.fieldColumn ? field.fieldLine : 0);
        if (format == ListFormat::ds9) writeDs9Region(fp, field, v);
        return;
    }
    // Only csv, tsv and ecsv get this far; the other formats have returned above.
    const char sep = format == ListFormat::tsv ? '\t' : ',';
    // The values follow the order of kColumns. Six decimals for ra is the precision raDegrees
    // allows for when it turns a value just below 360 into 0.
    std::fprintf(fp, "%s%c%d%c%d%c%c%c%.6f%c%.6f%c%.2f%c%.3f", v.name, sep, v.region, sep, v.star, sep, v.cls,
                 sep, v.ra, sep, v.dec, sep, v.mag, sep, v.dist);
    if (field.fieldColumn) std::fprintf(fp, "%c%d", sep, field.fieldLine);
    std::fputc('\n', fp);
}

// Text, csv, tsv, ecsv and ds9 need no closing here. For FITS this is where the file is written,
// and a failure shows only through fitsListingFailure.
void endListing(FILE* fp, ListFormat format) {
    if (listingCopy != nullptr) endVotable(listingCopy);
    if (format == ListFormat::votable) endVotable(fp);
    if (format == ListFormat::fits) endFitsListing(fp);
}

// ---------------------------------------------------------------- VOTable

void starValues(const GSCStar& s, double ra0, double dec0, StarValues* v) {
    // The precision stops the read at the end of s.name in case it has no NUL; snprintf adds one
    // to the copy.
    std::snprintf(v->name, sizeof v->name, "%.*s", static_cast<int>(sizeof s.name), s.name);
    v->region = s.region;
    v->star = s.star;
    v->cls = s.cls == 0 ? 'S' : 'T';
    v->ra = raDegrees(s.ra);
    v->dec = s.dec * kDegrees;
    // For example, 12.346 becomes 1235.1, then 1235, then 12.35.
    v->mag = std::floor(s.mag * 100 + 0.5) / 100;  // the hundredths a record keeps
    v->dist = support::separation(ra0, dec0, s.ra, s.dec) * kDegrees * 60;
}

// Writes everything up to the open TABLEDATA element. Rows from writeVotableRow come next, with
// the same brief flag, and endVotable closes what is left open here.
void beginVotable(FILE* fp, const ListingField& field, std::span<const VotableParam> extra, bool brief) {
    writeXmlHead(fp);
    std::fprintf(fp,
                 " <RESOURCE name=\"starhaul\">\n"
                 "  <COOSYS ID=\"%s\" system=\"eq_FK5\" equinox=\"J2000\"/>\n"
                 "  <TABLE name=\"gsc\">\n"
                 "   <DESCRIPTION>Guide Star Catalog objects of a circular field</DESCRIPTION>\n",
                 kCoosysId);
    struct Param {
        const char* name;
        const char* unit;
        const char* ucd;
        double value;
    } const params[] = {
        {"field_ra", "deg", "pos.eq.ra", raDegrees(field.ra)},
        {"field_dec", "deg", "pos.eq.dec", field.dec * kDegrees},
        {"field_diameter", "deg", "phys.angSize;instr.fov", field.fov * kDegrees},
        {"mag_limit", "mag", "phot.mag;stat.max", field.mag},
    };
    // A field list's or a lookup's table has no centre of its own.
    const bool centre = field.centre && !field.fieldColumn;
    for (const Param& p : params) {
        // Leaves on the first pass, so a table without a centre gets none of the four PARAMs.
        if (!centre) break;
        std::fprintf(fp, "   <PARAM name=\"%s\" datatype=\"double\" unit=\"%s\" ucd=\"%s\" value=\"", p.name,
                     p.unit, p.ucd);
        putXmlDouble(fp, p.value);
        std::fputs("\"/>\n", fp);
    }
    if (centre && field.frame != nullptr) {
        std::fputs("   <PARAM name=\"given_frame\" datatype=\"char\" arraysize=\"*\" value=\"", fp);
        putXml(fp, field.frame);
        std::fputs("\"/>\n", fp);
        const double given[2] = {field.givenLon * kDegrees, field.givenLat * kDegrees};
        for (int k = 0; k < 2; ++k) {
            std::fprintf(fp, "   <PARAM name=\"%s\" datatype=\"double\" unit=\"deg\" value=\"",
                         k == 0 ? "given_lon" : "given_lat");
            putXmlDouble(fp, given[k]);
            std::fputs("\"/>\n", fp);
        }
    }
    for (const VotableParam& p : extra) {
        std::fprintf(fp, "   <PARAM name=\"%s\" datatype=\"%s\"", p.name, p.datatype);
        // Without an arraysize, VOTable takes char as a single character.
        if (std::strcmp(p.datatype, "char") == 0) std::fputs(" arraysize=\"*\"", fp);
        if (p.unit[0] != '\0') std::fprintf(fp, " unit=\"%s\"", p.unit);
        std::fputs(" value=\"", fp);
        // Only the value is escaped. Name, datatype and unit go out as they are, so a caller must
        // give text that fits inside an XML attribute, and an empty unit, not null, for none.
        putXml(fp, p.value);
        std::fputs("\"/>\n", fp);
    }
    for (size_t k = 0; k < columnCount(field); ++k) {
        // Skipping keeps k as the position in the full table, so the ra and dec test below holds
        // for a brief table as well.
        if (brief && !inBrief(k)) continue;
        const Column& c = columnAt(k);
        std::fprintf(fp, "   <FIELD name=\"%s\" datatype=\"%s\"", c.name, c.voType);
        if (c.unit[0] != '\0') std::fprintf(fp, " unit=\"%s\"", c.unit);
        std::fprintf(fp, " ucd=\"%s\"", c.ucd);
        if (k == 4 || k == 5) std::fprintf(fp, " ref=\"%s\"", kCoosysId);
        std::fputs("/>\n", fp);
    }
    std::fputs("   <DATA>\n    <TABLEDATA>\n", fp);
}

// The number of cells must match the FIELDs declared: three for a brief table, otherwise the eight
// star columns, and one more when fieldLine is above 0.
void writeVotableRow(FILE* fp, const StarValues& v, bool brief, int fieldLine) {
    std::fputs("     <TR><TD>", fp);
    putXml(fp, v.name);
    if (brief) {
        std::fprintf(fp, "</TD><TD>%.6f</TD><TD>%.6f</TD></TR>\n", v.ra, v.dec);
        return;
    }
    const char cls[2] = {v.cls, '\0'};
    std::fprintf(fp, "</TD><TD>%d</TD><TD>%d</TD><TD>", v.region, v.star);
    putXml(fp, cls);
    std::fprintf(fp, "</TD><TD>%.6f</TD><TD>%.6f</TD><TD>%.2f</TD><TD>%.3f</TD>", v.ra, v.dec, v.mag, v.dist);
    if (fieldLine > 0) std::fprintf(fp, "<TD>%d</TD>", fieldLine);
    std::fputs("</TR>\n", fp);
}

// Closes what beginVotable left open. The status comes after the table, so it can report something
// known only once the rows are out; null leaves it out. It is written without escaping.
void endVotable(FILE* fp, const char* status) {
    std::fputs("    </TABLEDATA>\n   </DATA>\n  </TABLE>\n", fp);
    if (status != nullptr) std::fprintf(fp, "  <INFO name=\"QUERY_STATUS\" value=\"%s\"/>\n", status);
    std::fputs(" </RESOURCE>\n</VOTABLE>\n", fp);
}

// Writes a complete document, so it stands in place of beginVotable and cannot follow it on the
// same stream. The message appears twice, for readers that look for an INFO named Error and for
// those that look for QUERY_STATUS in the results resource.
void writeVotableError(FILE* fp, const char* message) {
    writeXmlHead(fp);
    std::fputs(" <INFO name=\"Error\" value=\"", fp);
    putXml(fp, message);
    std::fputs("\"/>\n <RESOURCE type=\"results\">\n  <INFO name=\"QUERY_STATUS\" value=\"ERROR\">", fp);
    putXml(fp, message);
    std::fputs("</INFO>\n </RESOURCE>\n</VOTABLE>\n", fp);
}

// ---------------------------------------------------------------- collection

double raOrderFrom(const ListingField& field) {
    // The field's diameter is halved to its radius: at declination 85 degrees a field 12 across
    // reaches 91 and holds the pole. It then covers every right ascension, so the order simply
    // starts at 0. Otherwise it starts opposite the centre, where the field has no stars, and a
    // field across 0h is not split.
    const bool holdsPole = std::fabs(field.dec) + field.fov / 2 >= kPi / 2;
    return holdsPole ? 0.0 : raDegrees(field.ra + kPi);
}

// Gives ra and dec their own keys and every other sort key, scan and mag included, the distance.
// Keys for ra compare only between stars given the same raFrom, the value raOrderFrom returns for
// the field.
double ListedStarRank::key(const ListedStar& s, SortKey key, const ListingField& field, double raFrom) {
    StarValues v;
    starValues(s, field.ra, field.dec, &v);
    if (key == SortKey::ra) {
        double k = v.ra - raFrom;
        // With raFrom 180, a star at 359 gets 179 and one at 1 gets -179, reduced to 181, so they
        // sort in the order they lie across 0h.
        range(&k, 360.0);
        return k;
    }
    return key == SortKey::dec ? v.dec : v.dist;
}

void writeCsvCell(FILE* fp, const char* text) {
    const size_t len = std::strlen(text);
    // Spaces at either end are quoted because some readers trim bare cells. The length test keeps
    // text[len - 1] within the string; an empty cell writes nothing.
    const bool quote =
        std::strpbrk(text, ",\"\r\n") != nullptr || (len > 0 && (text[0] == ' ' || text[len - 1] == ' '));
    if (!quote) {
        std::fputs(text, fp);
        return;
    }
    std::fputc('"', fp);
    for (const char* c = text; *c != '\0'; ++c) {
        // A quote inside the cell is doubled: a"b goes out as "a""b".
        if (*c == '"') std::fputc('"', fp);
        std::fputc(*c, fp);
    }
    std::fputc('"', fp);
}
