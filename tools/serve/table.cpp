// table.cpp - the cone search's answer table in its serializations.
#include "table.h"

#include "listing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace serve {
namespace {

// The positions' frame: FK5, equinox J2000. No epoch: every position is
// at the epoch of its plate, with no proper motion applied.
constexpr char kCoosys[] = "  <COOSYS ID=\"fk5\" system=\"eq_FK5\" equinox=\"J2000\"/>\n";

// The order is fixed: ConeTable::row picks the value and its format by position, so a column added
// or moved here must be changed there too. The last number is the lowest VERB that shows the
// column: 1 gives name, ra and dec, 2 adds class, mag and dist, and 3 adds region and star.
constexpr ConeColumn kColumns[] = {
    {"name", "char", "", "ID_MAIN", "The object's GSC name, GSC rrrr-ssss (region and star number)", 1},
    {"region", "int", "", "meta.id.part", "GSC region number, 1 to 9537", 3},
    {"star", "int", "", "meta.id.part", "Star number within its region", 3},
    {"class", "char", "", "src.class", "Object class: S a star, T any other object", 2},
    {"ra", "double", "deg", "POS_EQ_RA_MAIN",
     "Right ascension, FK5 equinox J2000, at the epoch of the object's plate", 1},
    {"dec", "double", "deg", "POS_EQ_DEC_MAIN",
     "Declination, FK5 equinox J2000, at the epoch of the object's plate", 1},
    {"mag", "double", "mag", "phot.mag", "Magnitude in the plate's band, to 0.01", 2},
    {"dist", "double", "arcmin", "pos.angDistance", "Distance from the cone's centre", 2},
};

// Indexed by ConeInput, so the order must follow that enumeration. The last number has no meaning
// for an input and is 0.
constexpr ConeColumn kInputs[kConeInputs] = {
    {"RA", "double", "deg", "pos.eq.ra", "Right ascension of the cone's centre, FK5 J2000, 0 to 360", 0},
    {"DEC", "double", "deg", "pos.eq.dec", "Declination of the cone's centre, FK5 J2000, -90 to 90", 0},
    {"SR", "double", "deg", "phys.angSize", "Radius of the cone", 0},
    {"MAG", "double", "mag", "phot.mag;stat.max", "Faintest magnitude returned (default 20)", 0},
    {"VERB", "int", "", "meta.code",
     "Columns returned: 1 the id and position, 2 (the default) also class, magnitude and distance, 3 all", 0},
    {"MAXREC", "int", "", "meta.number", "Most rows returned; 0 returns the service's metadata", 0},
    {"RESPONSEFORMAT", "char", "", "meta.code.mime",
     "votable (TABLEDATA, the default), application/x-votable+xml;serialization=BINARY2, csv or fits", 0},
};

// Header and rows both choose columns by this test with the same VERB; if they differed, cells
// would fall under the wrong headings.
bool shown(const ConeColumn& c, int verb) { return c.verb <= verb; }

// For text inside an element or a quoted attribute; xmlEscaped covers both.
void putXml(FILE* fp, std::string_view text) { std::fputs(xmlEscaped(text).c_str(), fp); }

// A char field needs arraysize="*", or VOTable would take it as a single character. The unit "deg"
// picks out ra and dec for the reference to the frame; dist is in arcmin and gets none. "fk5" must
// match the ID in kCoosys.
void putField(FILE* fp, const ConeColumn& c) {
    std::fprintf(fp, "   <FIELD name=\"%s\" datatype=\"%s\"", c.name, c.datatype);
    if (std::strcmp(c.datatype, "char") == 0) std::fputs(" arraysize=\"*\"", fp);
    if (c.unit[0] != '\0') std::fprintf(fp, " unit=\"%s\"", c.unit);
    std::fprintf(fp, " ucd=\"%s\"", c.ucd);
    if (std::strcmp(c.unit, "deg") == 0) std::fputs(" ref=\"fk5\"", fp);
    std::fputs(">\n    <DESCRIPTION>", fp);
    putXml(fp, c.description);
    std::fputs("</DESCRIPTION>\n   </FIELD>\n", fp);
}

// The value may hold text from the request, so it is escaped, while name, datatype, unit and ucd
// are written as they are and must be valid in an attribute. Empty units and ucds are left out.
void putParam(FILE* fp, const RequestParam& p, const char* indent) {
    std::fprintf(fp, "%s<PARAM name=\"%s\" datatype=\"%s\"", indent, p.name, p.datatype);
    if (std::strcmp(p.datatype, "char") == 0) std::fputs(" arraysize=\"*\"", fp);
    if (p.unit[0] != '\0') std::fprintf(fp, " unit=\"%s\"", p.unit);
    if (p.ucd[0] != '\0') std::fprintf(fp, " ucd=\"%s\"", p.ucd);
    std::fputs(" value=\"", fp);
    putXml(fp, p.value);
    std::fprintf(fp, "\">\n%s <DESCRIPTION>", indent);
    putXml(fp, p.description);
    std::fprintf(fp, "</DESCRIPTION>\n%s</PARAM>\n", indent);
}

// Leaves VOTABLE open for the caller to close. The namespace says v1.3 although the version is
// 1.4, because VOTable 1.4 keeps the 1.3 namespace.
void putHead(FILE* fp) {
    std::fputs(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<VOTABLE version=\"1.4\" xmlns=\"http://www.ivoa.net/xml/VOTable/v1.3\">\n",
        fp);
}

// Leaves TABLE open. COOSYS comes first, so that the frame is declared before the fields that
// refer to it.
void putTableHead(FILE* fp) {
    std::fputs(kCoosys, fp);
    std::fputs(
        "  <TABLE name=\"gsc\">\n"
        "   <DESCRIPTION>Guide Star Catalog objects within the cone</DESCRIPTION>\n",
        fp);
}

// Writes the lowest bytes of v, highest first, whatever the byte order of the machine: 6501
// (0x1965) in 4 bytes becomes 00 00 19 65.
void putBigEndian(std::string* out, uint64_t v, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) out->push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

// Each group of three bytes becomes four digits, and a short last group is padded with "=": the
// single byte 0x65 gives "ZQ==". Empty data writes nothing.
void putBase64(FILE* fp, const std::string& data) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char line[80];
    size_t used = 0;
    for (size_t k = 0; k < data.size(); k += 3) {
        const size_t n = std::min<size_t>(3, data.size() - k);
        uint32_t v = 0;
        // Bytes past the end count as zero. The cast to unsigned char keeps a byte of 0x80 or more
        // from being sign-extended over the others.
        for (size_t j = 0; j < 3; ++j)
            v = v << 8 | (j < n ? static_cast<unsigned char>(data[k + j]) : 0u);
        line[used++] = kDigits[(v >> 18) & 63];
        line[used++] = kDigits[(v >> 12) & 63];
        line[used++] = n > 1 ? kDigits[(v >> 6) & 63] : '=';
        line[used++] = n > 2 ? kDigits[v & 63] : '=';
        // 76 is a multiple of 4, so used hits it exactly, and the line break still fits in line.
        // The second test writes out the last, shorter line.
        if (used == 76 || k + 3 >= data.size()) {
            line[used++] = '\n';
            std::fwrite(line, 1, used, fp);
            used = 0;
        }
    }
}

}  // namespace

std::span<const ConeColumn> coneColumns() { return kColumns; }
std::span<const ConeColumn> coneInputs() { return kInputs; }

std::string xmlEscaped(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': s += "&amp;"; break;
        case '<': s += "&lt;"; break;
        case '>': s += "&gt;"; break;
        case '"': s += "&quot;"; break;
        case '\'': s += "&apos;"; break;
        default: s.push_back(c >= 0x20 && c < 0x7f ? c : '?');
        }
    }
    return s;
}

// Writes nothing and does not take over fp, which the caller must keep open until end has
// returned.
ConeTable::ConeTable(FILE* fp, TableFormat format, int verb) : fp_(fp), format_(format), verb_(verb) {}

// Call it once, before any row. CSV gets just a line of column names, so params are not written
// there; a VOTable is left open inside its data element, which end closes.
void ConeTable::begin(std::span<const RequestParam> params) {
    if (format_ == TableFormat::csv) {
        bool first = true;
        for (const ConeColumn& c : kColumns) {
            if (!shown(c, verb_)) continue;
            std::fprintf(fp_, "%s%s", first ? "" : ",", c.name);
            first = false;
        }
        std::fputc('\n', fp_);
        return;
    }
    putHead(fp_);
    std::fputs(" <RESOURCE type=\"results\" name=\"starhaul\">\n", fp_);
    putTableHead(fp_);
    for (const RequestParam& p : params) putParam(fp_, p, "   ");
    for (const ConeColumn& c : kColumns) {
        if (shown(c, verb_)) putField(fp_, c);
    }
    std::fputs(format_ == TableFormat::binary2 ? "   <DATA>\n    <BINARY2>\n     <STREAM encoding=\"base64\">\n"
                                               : "   <DATA>\n    <TABLEDATA>\n",
               fp_);
}

// Text formats are written to the file at once, while BINARY2 rows are gathered in binary_ until
// end.
void ConeTable::row(const ConeRow& r) {
    char number[32];
    // The class is a single character, made into a string here so that it can go through the same
    // text functions as the name.
    const char cls[2] = {r.cls, '\0'};
    if (format_ == TableFormat::binary2) {
        // Each row: the null flags (none are null), then the cells big-endian;
        // a string as its length and its bytes.
        int columns = 0;
        for (const ConeColumn& c : kColumns) columns += shown(c, verb_) ? 1 : 0;
        // One bit for each shown column, rounded up to whole bytes: the 3 columns of VERB=1 and
        // the 8 of VERB=3 both take one byte.
        binary_.append(static_cast<size_t>((columns + 7) / 8), '\0');
        // k counts over all of kColumns, hidden ones included, so that it means the same column at
        // every VERB. At VERB=1 a name of 13 characters gives a row of 1 + 4 + 13 + 8 + 8 = 34
        // bytes.
        for (size_t k = 0; k < std::size(kColumns); ++k) {
            if (!shown(kColumns[k], verb_)) continue;
            const char* text = k == 0 ? r.name : k == 3 ? cls : nullptr;
            if (text != nullptr) {
                const size_t n = std::strlen(text);
                // Variable-length cells start with a 4-byte count, as BINARY2 asks for
                // arraysize="*".
                putBigEndian(&binary_, n, 4);
                binary_.append(text, n);
            } else if (k == 1 || k == 2) {
                putBigEndian(&binary_, static_cast<uint32_t>(k == 1 ? r.region : r.star), 4);
            } else {
                // The text values' rounding, so that every serialization holds the same numbers.
                const double values[] = {r.ra, r.dec, r.mag, r.dist};
                // These must stay the same as the formats in the switch below. The index is k - 4,
                // as the first four columns are handled above.
                const char* formats[] = {"%.6f", "%.6f", "%.2f", "%.3f"};
                std::snprintf(number, sizeof number, formats[k - 4], values[k - 4]);
                // A ra of 83.8200004 is printed as "83.820000" and read back as 83.82, the number
                // a reader of the text formats gets.
                const double v = std::strtod(number, nullptr);
                uint64_t bits;
                // Copies the bits of the double into an integer, which putBigEndian can then
                // shift; a cast would convert the value instead.
                std::memcpy(&bits, &v, sizeof bits);
                putBigEndian(&binary_, bits, 8);
            }
        }
        return;
    }
    const bool csv = format_ == TableFormat::csv;
    const char* open = csv ? "" : "<TD>";
    const char* close = csv ? "" : "</TD>";
    if (!csv) std::fputs("     <TR>", fp_);
    bool first = true;
    for (size_t k = 0; k < std::size(kColumns); ++k) {
        if (!shown(kColumns[k], verb_)) continue;
        // The comma depends on the first column shown and not on k, since leading columns could be
        // hidden.
        if (csv && !first) std::fputc(',', fp_);
        first = false;
        std::fputs(open, fp_);
        switch (k) {
        case 0: csv ? writeCsvCell(fp_, r.name) : putXml(fp_, r.name); break;
        case 1: std::fprintf(fp_, "%d", r.region); break;
        case 2: std::fprintf(fp_, "%d", r.star); break;
        case 3: csv ? writeCsvCell(fp_, cls) : putXml(fp_, cls); break;
        case 4: std::fprintf(fp_, "%.6f", r.ra); break;
        case 5: std::fprintf(fp_, "%.6f", r.dec); break;
        case 6: std::fprintf(fp_, "%.2f", r.mag); break;
        default: std::fprintf(fp_, "%.3f", r.dist); break;
        }
        std::fputs(close, fp_);
    }
    std::fputs(csv ? "\n" : "</TR>\n", fp_);
}

// CSV has no place for a status, so nothing is written and the caller's status is dropped.
void ConeTable::end(const char* status) {
    if (format_ == TableFormat::csv) return;
    if (format_ == TableFormat::binary2) {
        // Encoded in one go, because groups of three bytes run across row borders; encoding row by
        // row would put padding in the middle of the stream.
        putBase64(fp_, binary_);
        binary_.clear();
        std::fputs("     </STREAM>\n    </BINARY2>\n   </DATA>\n  </TABLE>\n", fp_);
    } else {
        std::fputs("    </TABLEDATA>\n   </DATA>\n  </TABLE>\n", fp_);
    }
    // Placed after the table, since whether rows were cut is known only when the last one has been
    // written.
    std::fprintf(fp_, "  <INFO name=\"QUERY_STATUS\" value=\"%s\"/>\n", status);
    std::fputs(" </RESOURCE>\n</VOTABLE>\n", fp_);
}

// A complete document by itself, with no begin or end. All columns are listed whatever their VERB,
// and the table is left empty, so a client can learn the inputs and the fields without running a
// search.
void writeServiceMetadata(FILE* fp, std::span<const RequestParam> inputs) {
    putHead(fp);
    std::fputs(
        " <RESOURCE type=\"meta\" utype=\"adhoc:service\" name=\"this\">\n"
        "  <DESCRIPTION>The input parameters of the cone search</DESCRIPTION>\n"
        "  <GROUP name=\"inputParams\">\n",
        fp);
    for (const RequestParam& p : inputs) putParam(fp, p, "   ");
    std::fputs("  </GROUP>\n </RESOURCE>\n <RESOURCE type=\"results\" name=\"starhaul\">\n", fp);
    putTableHead(fp);
    for (const ConeColumn& c : kColumns) putField(fp, c);
    std::fputs(
        "   <DATA>\n    <TABLEDATA>\n    </TABLEDATA>\n   </DATA>\n  </TABLE>\n"
        "  <INFO name=\"QUERY_STATUS\" value=\"OK\"/>\n </RESOURCE>\n</VOTABLE>\n",
        fp);
}

}  // namespace serve
