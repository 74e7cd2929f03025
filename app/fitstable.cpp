// fitstable.cpp - the FITS binary table of a listing in one of CFITSIO's
// memory files: the rows laid out as FITS stores them and handed to CFITSIO
// a block at a time; at the end the file's bytes (up to the last HDU's end)
// go out in one write.
#include "fitstable.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfitsio.h"
#include <starhaul/gsc.h>

namespace {

constexpr size_t kBlockRows = 4096;             // rows gathered before CFITSIO writes them
constexpr double kDegrees = 180 / 3.141592653589793;

// A row's value of one column, laid out as FITS stores it (big-endian).
using PutValue = void (*)(unsigned char* at, const StarValues& v, int fieldLine);

void putInt(unsigned char* at, int32_t value) {
    const auto u = static_cast<uint32_t>(value);
    for (int k = 0; k < 4; ++k) at[k] = static_cast<unsigned char>(u >> (24 - 8 * k));
}
void putDouble(unsigned char* at, double value) {
    uint64_t u = 0;
    std::memcpy(&u, &value, sizeof u);
    for (int k = 0; k < 8; ++k) at[k] = static_cast<unsigned char>(u >> (56 - 8 * k));
}
// Text as FITS strings hold it: printable ASCII ('?' for any other byte),
// then NULs to the column's width.
void putText(unsigned char* at, size_t width, const char* text) {
    size_t k = 0;
    for (; k < width && text[k] != '\0'; ++k) at[k] = text[k] >= 0x20 && text[k] <= 0x7e ? text[k] : '?';
    std::memset(at + k, 0, width - k);
}

// What FITS adds to a listing's column: its form and width in bytes, its
// display as the text tables print it, its description, and its value.
struct FitsForm {
    const char* name;
    const char* tform;
    size_t width;
    const char* tdisp;  // "" none
    const char* comment;
    PutValue put;
};
constexpr FitsForm kForms[] = {
    {"name", "44A", 44, "", "catalog name of the object",
     [](unsigned char* at, const StarValues& v, int) { putText(at, 44, v.name); }},
    {"region", "1J", 4, "I4", "number of the catalog's region",
     [](unsigned char* at, const StarValues& v, int) { putInt(at, v.region); }},
    {"star", "1J", 4, "I5", "number of the object within its region",
     [](unsigned char* at, const StarValues& v, int) { putInt(at, v.star); }},
    {"class", "1A", 1, "", "S a star, T any other object",
     [](unsigned char* at, const StarValues& v, int) {
         const char cls[2] = {v.cls, '\0'};
         putText(at, 1, cls);
     }},
    {"ra", "1D", 8, "F10.6", "right ascension, FK5 J2000",
     [](unsigned char* at, const StarValues& v, int) { putDouble(at, v.ra); }},
    {"dec", "1D", 8, "F10.6", "declination, FK5 J2000",
     [](unsigned char* at, const StarValues& v, int) { putDouble(at, v.dec); }},
    {"mag", "1D", 8, "F6.2", "magnitude",
     [](unsigned char* at, const StarValues& v, int) { putDouble(at, v.mag); }},
    {"dist", "1D", 8, "F9.3", "distance from the field centre",
     [](unsigned char* at, const StarValues& v, int) { putDouble(at, v.dist); }},
    {"field", "1J", 4, "I8", "line of the field list",
     [](unsigned char* at, const StarValues&, int fieldLine) { putInt(at, fieldLine); }},
};

const FitsForm* formOf(const char* name) {
    for (const FitsForm& f : kForms)
        if (std::strcmp(f.name, name) == 0) return &f;
    return nullptr;
}

// Text made fit for a FITS string: bytes that are no printable ASCII become '?'.
void printable(char* text) {
    for (char* c = text; *c != '\0'; ++c)
        if (*c < 0x20 || *c > 0x7e) *c = '?';
}

}  // namespace

struct FitsTable::State {
    cfitsio::MemoryFile file;
    std::vector<const FitsForm*> forms;  // the table's columns
    size_t rowWidth = 0;                 // bytes
    long long written = 0;               // rows handed to CFITSIO
    std::vector<unsigned char> block;    // rows not yet written
    size_t n = 0;

    // Writes the block; false on CFITSIO's failure (status set).
    bool flush() {
        if (n > 0 && file.status == 0)
            cfitsio::ffptbb(file.fp, written + 1, 1, static_cast<long long>(n * rowWidth), block.data(),
                            &file.status);
        written += static_cast<long long>(n);
        n = 0;
        return file.status == 0;
    }

};

bool fitsTablesAvailable() { return true; }

FitsTable::FitsTable() = default;
FitsTable::~FitsTable() = default;

namespace {

int failed(const std::string& why, char* msg, size_t len) {
    std::snprintf(msg, len, "FITS table: %s", why.c_str());
    return -1;
}

}  // namespace

int FitsTable::begin(const ListingField& field, std::span<const VotableParam> extra, char* msg, size_t len) {
    s_ = std::make_unique<State>();
    State& s = *s_;
    const std::string why = s.file.create();
    if (!why.empty()) return failed(why, msg, len);
    fitsfile* const fits = s.file.fp;
    int& st = s.file.status;
    cfitsio::ffcrim(fits, 8, 0, nullptr, &st);
    const std::string origin = std::string("starhaul ") + GSC_VERSION;
    cfitsio::ffpkys(fits, "ORIGIN", origin.c_str(), "program that wrote the file", &st);

    // The columns, in the listing's order, with what FITS adds.
    std::vector<char*> ttype, tform, tunit;
    for (size_t k = 0; k < tableColumnCount(field); ++k) {
        const TableColumn c = tableColumn(k);
        const FitsForm* f = formOf(c.name);
        if (f == nullptr) return failed(std::string("no FITS form for column ") + c.name, msg, len);
        ttype.push_back(const_cast<char*>(c.name));
        tform.push_back(const_cast<char*>(f->tform));
        tunit.push_back(const_cast<char*>(c.unit));
        s.forms.push_back(f);
        s.rowWidth += f->width;
    }
    s.block.resize(kBlockRows * s.rowWidth);
    cfitsio::ffcrtb(fits, BINARY_TBL, 0, static_cast<int>(ttype.size()), ttype.data(), tform.data(), tunit.data(),
           "GSC", &st);
    for (size_t k = 0; k < s.forms.size(); ++k) {
        char key[FLEN_KEYWORD];
        const TableColumn c = tableColumn(k);
        std::snprintf(key, sizeof key, "TUCD%zu", k + 1);
        cfitsio::ffpkys(fits, key, c.ucd, "UCD of the column", &st);
        std::snprintf(key, sizeof key, "TCOMM%zu", k + 1);
        cfitsio::ffpkys(fits, key, s.forms[k]->comment, "", &st);
        if (s.forms[k]->tdisp[0] != '\0') {
            std::snprintf(key, sizeof key, "TDISP%zu", k + 1);
            cfitsio::ffpkys(fits, key, s.forms[k]->tdisp, "display format", &st);
        }
    }
    cfitsio::ffpkys(fits, "ORIGIN", origin.c_str(), "program that wrote the file", &st);
    cfitsio::ffpkys(fits, "RADESYS", "FK5", "frame of ra and dec", &st);
    cfitsio::ffpkyg(fits, "EQUINOX", 2000.0, 1, "[yr] equinox of the frame", &st);
    // A field list's or a lookup's table has no centre of its own.
    if (field.centre && !field.fieldColumn) {
        double ra = field.ra * kDegrees;
        if (ra < 0) ra += 360;
        cfitsio::ffpkyg(fits, "FIELD_RA", ra, 10, "[deg] field centre, right ascension", &st);
        cfitsio::ffpkyg(fits, "FIELDDEC", field.dec * kDegrees, 10, "[deg] field centre, declination", &st);
        cfitsio::ffpkyg(fits, "FIELDDIA", field.fov * kDegrees, 10, "[deg] field diameter", &st);
        cfitsio::ffpkyg(fits, "MAGLIMIT", field.mag, 4, "[mag] faintest magnitude listed", &st);
        if (field.frame != nullptr) {
            cfitsio::ffpkys(fits, "GIVFRAME", field.frame, "frame the centre was given in", &st);
            cfitsio::ffpkyg(fits, "GIVLON", field.givenLon * kDegrees, 10, "[deg] centre as given, longitude", &st);
            cfitsio::ffpkyg(fits, "GIVLAT", field.givenLat * kDegrees, 10, "[deg] centre as given, latitude", &st);
        }
    }
    for (const VotableParam& p : extra) {
        std::string comment = p.unit[0] != '\0' ? std::string("[") + p.unit + "]" : "";
        std::string value = p.value;
        printable(value.data());
        if (std::strcmp(p.datatype, "char") == 0) {
            cfitsio::ffpkys(fits, p.name, value.c_str(), comment.c_str(), &st);
        } else if (std::strcmp(p.datatype, "int") == 0) {
            cfitsio::ffpkyj(fits, p.name, std::strtoll(p.value, nullptr, 10), comment.c_str(), &st);
        } else {
            cfitsio::ffpkyg(fits, p.name, std::strtod(p.value, nullptr), 10, comment.c_str(), &st);
        }
    }
    if (st != 0) return failed(cfitsio::statusText(st), msg, len);
    return 0;
}

int FitsTable::add(const StarValues& v, int fieldLine, char* msg, size_t len) {
    State& s = *s_;
    unsigned char* at = &s.block[s.n * s.rowWidth];
    for (const FitsForm* f : s.forms) {
        f->put(at, v, fieldLine);
        at += f->width;
    }
    if (++s.n == kBlockRows && !s.flush()) return failed(cfitsio::statusText(s.file.status), msg, len);
    return 0;
}

int FitsTable::finish(FILE* fp, char* msg, size_t len) {
    State& s = *s_;
    const void* data = nullptr;
    size_t bytes = 0;
    std::string why = s.flush() ? s.file.close(&data, &bytes) : cfitsio::statusText(s.file.status);
    if (why.empty()) std::fwrite(data, 1, bytes, fp);
    s_.reset();
    return why.empty() ? 0 : failed(why, msg, len);
}

// ---------------------------------------------------------------- the listing's table

namespace {

FitsTable* listingTable = nullptr;
char listingFailure[GSC_MSGLEN + 16];  // the prefix beside a whole message
bool listingFailed = false;

void fail(const char* msg) {
    if (!listingFailed) std::snprintf(listingFailure, sizeof listingFailure, "starhaul: %s", msg);
    listingFailed = true;
    delete listingTable;
    listingTable = nullptr;
}

}  // namespace

void beginFitsListing(const ListingField& field) {
    char msg[GSC_MSGLEN];
    delete listingTable;
    listingTable = new FitsTable;
    if (listingTable->begin(field, {}, msg, sizeof msg) != 0) fail(msg);
}

void writeFitsListingRow(const StarValues& v, int fieldLine) {
    char msg[GSC_MSGLEN];
    if (listingTable != nullptr && listingTable->add(v, fieldLine, msg, sizeof msg) != 0) fail(msg);
}

void endFitsListing(FILE* fp) {
    char msg[GSC_MSGLEN];
    if (listingTable == nullptr) return;
    if (listingTable->finish(fp, msg, sizeof msg) != 0) fail(msg);
    delete listingTable;
    listingTable = nullptr;
}

const char* fitsListingFailure() { return listingFailed ? listingFailure : nullptr; }

const char kFitsUnavailable[] = "";  // never shown: this build has CFITSIO
