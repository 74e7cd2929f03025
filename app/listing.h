// listing.h - the listing of fetched stars: the catalogue line and the tables
// (CSV, TSV, ECSV, VOTable, FITS; DS9 regions), the values of their columns, and the collection
// of the stars to list (all of them, or the N brightest) with their order.
#ifndef LISTING_H
#define LISTING_H

#include <cmath>
#include <cstdio>
#include <span>
#include <vector>

#include <starhaul/gsc.h>

// The forms a listing can take.
enum class ListFormat { text, csv, tsv, ecsv, votable, fits, ds9 };

// The orders a listing can take: as fetched, brightest first, by increasing
// right ascension or declination, nearest the field centre first.
enum class SortKey { scan, mag, ra, dec, dist };

// Largest number of stars --brightest may keep.
constexpr long kMaxBrightest = 10000000;

// Reads a format name ("text", "csv", "tsv", "ecsv", "votable", "fits",
// "ds9") into *format.
// Returns false, storing nothing, for any other text.
bool parseListFormat(const char* text, ListFormat* format);

// Reads a sort key name ("scan", "mag", "ra", "dec", "dist") into *key.
// Returns false, storing nothing, for any other text.
bool parseSortKey(const char* text, SortKey* key);

// The names parseListFormat and parseSortKey read, in the order --help gives them.
std::vector<const char*> listFormatNames();
std::vector<const char*> sortKeyNames();

// The field a listing shows: centre and diameter in radians, the faintest
// magnitude, as the command line gave them.
struct ListingField {
    double ra;
    double dec;
    double fov;
    double mag;
    // A field list: the tables gain a column "field", the line's number
    // (fieldLine), and show no centre of their own.
    bool fieldColumn = false;
    int fieldLine = 0;
    bool centre = true;           // false: no centre to show (a lookup by number)
    const char* frame = nullptr;  // the frame the centre was given in, or null (none named)
    double givenLon = 0;          // the centre as given in that frame, radians
    double givenLat = 0;
};

// A star to list: its record, and its region and star numbers as the
// catalog gave them (never read back from the name).
struct ListedStar {
    SkyObject obj;
    int region;
    int star;
    // The position as the catalog gave it, radians, which the tables show
    // (the record's is single precision); NaN: the record's.
    double ra = NAN;
    double dec = NAN;
};

// One star's table values, all computed from its record and numbers.
struct StarValues {
    char name[48];  // the record's name, at most its 44 bytes
    int region;     // region number
    int star;       // star number
    char cls;       // the record's class letter
    double ra;      // degrees, in [0, 360); 0 when it would print as 360.000000
    double dec;     // degrees
    double mag;     // magnitudes: hundredths / 100
    double dist;    // arc minutes from the field centre (great circle)
};

// One column of the tables: its name, unit ("" for none) and UCD.
struct TableColumn {
    const char* name;
    const char* unit;
    const char* ucd;
};
// The number of columns of field's tables, and the k-th of them.
size_t tableColumnCount(const ListingField& field);
TableColumn tableColumn(size_t k);

// Fills *v from star s for the field centre (ra0, dec0), radians.
void starValues(const ListedStar& s, double ra0, double dec0, StarValues* v);

// Fills *v from a star of the catalog handle, as starValues does from the
// record the star would make (its class letter, its magnitude in hundredths).
void starValues(const GSCStar& s, double ra0, double dec0, StarValues* v);

// Writes one line "name,f|class,ra,dec,mag" per record of objs[0..n-1] to fp,
// RA in hours to 0.01 s, Dec in degrees to 0.1 arc second.
void listStars(FILE* fp, const SkyObject* objs, int n);

// A listing written row by row: the table's header when it starts, one row
// per star, the table's closing lines at the end. The text format has neither
// header nor closing lines; its rows are listStars's lines.
void beginListing(FILE* fp, ListFormat format, const ListingField& field);
void writeListingRow(FILE* fp, ListFormat format, const ListingField& field, const ListedStar& s);
void endListing(FILE* fp, ListFormat format);
// From now on every listing begun is also written, as a VOTable, to copy
// (null: no more copies).
void copyListingTo(FILE* copy);

// The VOTable 1.4 of a listing, written row by row (the listing's and the
// cone-search service's): the head with an FK5 J2000 COOSYS that the ra and
// dec FIELDs reference, the field's PARAMs and then extra's; one TR per star;
// the closing lines, with an INFO QUERY_STATUS of status unless it is null.
// brief keeps the columns name, ra and dec only; a fieldLine above 0 fills
// a field list's last column.
struct VotableParam {
    const char* name;
    const char* datatype;  // "double", "int" or "char" (then arraysize="*")
    const char* unit;      // "" for none
    const char* value;     // the value as text, escaped when written
};
void beginVotable(FILE* fp, const ListingField& field, std::span<const VotableParam> extra = {},
                  bool brief = false);
void writeVotableRow(FILE* fp, const StarValues& v, bool brief = false, int fieldLine = 0);
void endVotable(FILE* fp, const char* status = nullptr);
// Writes a whole VOTable that reports a failure: an INFO named "Error" whose
// value is message, and a results RESOURCE with INFO QUERY_STATUS ERROR.
void writeVotableError(FILE* fp, const char* message);

// The stars to list, fed one at a time: every star, or only the keep
// brightest (equal magnitudes: the earlier fed wins). Holds at most keep
// records when keep > 0; adding costs O(log keep).
class StarCollector {
public:
    explicit StarCollector(long keep);  // keep 0: every star
    ~StarCollector();
    StarCollector(const StarCollector&) = delete;
    StarCollector& operator=(const StarCollector&) = delete;

    // Takes a copy of s. Returns 0, or -1 when memory ran out (s not taken).
    int add(const ListedStar& s);
    // Puts the held stars in key's order (ties in the order they were fed),
    // distances from the centre of field.
    void order(SortKey key, const ListingField& field);
    // The number of stars held, and the i-th of them (0 <= i < count()).
    long count() const { return n_; }
    const ListedStar& at(long i) const;

    struct Item;  // one held star (listing.cpp)

private:
    Item* items_ = nullptr;
    long n_ = 0;
    long cap_ = 0;
    long keep_;
    long fed_ = 0;  // stars fed so far: each one's place in the feed
};

#endif
