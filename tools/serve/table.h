// table.h - the cone search's answer table: its columns as the cone-search
// protocol names them (the id and the position with the UCD1 words its
// clients look for), written row by row as a VOTable (TABLEDATA or BINARY2)
// or as CSV, and the service's metadata document (MAXREC=0).
#ifndef SERVE_TABLE_H
#define SERVE_TABLE_H

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace serve {

// The serializations an answer can take (FITS is the query layer's table,
// not written here).
enum class TableFormat { tabledata, binary2, csv, fits };

// A request parameter shown in the answer: name, VOTable datatype ("double",
// "int" or "char"), unit ("" for none), UCD, description and value as text.
struct RequestParam {
    const char* name;
    const char* datatype;
    const char* unit;
    const char* ucd;
    const char* description;
    std::string value;
};

// One row's values: the star's name, region and star numbers, class letter,
// position (degrees, ra in [0, 360)), magnitude and distance from the
// cone's centre (arc minutes).
struct ConeRow {
    const char* name;
    int region;
    int star;
    char cls;
    double ra;
    double dec;
    double mag;
    double dist;
};

// An answer table written to fp as rows come: the head (the frame, the
// request's PARAMs, the FIELDs verb keeps: 1 the id and the position, 2
// also class, magnitude and distance, 3 every column), one row per call,
// then the end with an INFO QUERY_STATUS of status. CSV has a header line
// and the rows only. BINARY2 rows are kept until the end (base64 there).
class ConeTable {
public:
    ConeTable(FILE* fp, TableFormat format, int verb);
    void begin(std::span<const RequestParam> params);
    void row(const ConeRow& r);
    void end(const char* status);

private:
    FILE* fp_;
    TableFormat format_;
    int verb_;
    std::string binary_;  // BINARY2 rows not yet written
};

// Writes the metadata document a MAXREC=0 query gets: the table's FIELDs
// (every column) and no rows, with the service's input parameters (inputs)
// described in a meta RESOURCE.
void writeServiceMetadata(FILE* fp, std::span<const RequestParam> inputs);

// One column of the answer: name, VOTable datatype ("char" is a string),
// unit ("" for none), UCD, description, and the least VERB that shows it.
struct ConeColumn {
    const char* name;
    const char* datatype;
    const char* unit;
    const char* ucd;
    const char* description;
    int verb;
};

// Text for HTML or XML: the special characters escaped, bytes that are no
// printable ASCII shown as '?'.
std::string xmlEscaped(std::string_view text);

// Every column, in the order of the tables.
std::span<const ConeColumn> coneColumns();

// The query's parameters (as columns: name, type, unit, UCD, description),
// indexed by ConeInput.
enum ConeInput { kRA, kDEC, kSR, kMAG, kVERB, kMAXREC, kRESPONSEFORMAT, kConeInputs };
std::span<const ConeColumn> coneInputs();

}  // namespace serve

#endif
