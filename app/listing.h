// listing.h - the listing of fetched stars: the catalogue line and the tables
// (CSV, TSV, ECSV, VOTable, FITS; DS9 regions), the values of their columns, and the collection
// of the stars to list (all of them, or the N brightest) with their order.
#ifndef LISTING_H
#define LISTING_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <type_traits>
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

// One column of the tables: its name, unit ("" for none), UCD, VOTable
// datatype (with its arraysize for text) and ECSV datatype.
struct TableColumn {
    const char* name;
    const char* unit;
    const char* ucd;
    const char* voType;
    const char* ecsvType;
};
// The star's columns every table begins with: name to dist.
constexpr size_t kStarColumnCount = 8;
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

// Writes text as one CSV cell: quoted (quotes doubled) when it holds a comma,
// a quote, a line end or blanks at either end, else as it is.
void writeCsvCell(FILE* fp, const char* text);

// Where a listing's RA order starts, degrees: the meridian opposite the
// centre of field, so that a field across 0h reads on through it; 0h for a
// field holding a pole (it has every RA).
double raOrderFrom(const ListingField& field);

// The stars to list, fed one at a time: every star, or only the keep
// brightest (equal magnitudes: the earlier fed wins). Holds at most keep
// records when keep > 0; adding costs O(log keep). Star is a plain record
// (copied bytewise); Rank gives its magnitude in hundredths,
// Rank::mag100(star), and its value for an order other than scan and mag,
// Rank::key(star, key, field, raFrom) (RA: degrees from raFrom, in [0, 360)).
template <class Star, class Rank>
class Collector {
    static_assert(std::is_trivially_copyable_v<Star>);

public:
    explicit Collector(long keep) : keep_(keep > 0 ? keep : 0) {}  // keep 0: every star
    ~Collector() { std::free(items_); }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // Takes a copy of s. Returns 0, or -1 when memory ran out (s not taken).
    int add(const Star& s) {
        const long seq = fed_++;
        if (keep_ > 0 && n_ == keep_) {
            // Full: a star replaces the worst kept only when it is brighter
            // (an equal one was fed later and loses).
            if (Rank::mag100(s) >= Rank::mag100(items_[0].obj)) return 0;
            std::pop_heap(items_, items_ + n_, brighter);
            items_[n_ - 1] = Item{s, seq, 0.0};
            std::push_heap(items_, items_ + n_, brighter);
            return 0;
        }
        if (n_ == cap_) {
            long cap = cap_ == 0 ? 64 : cap_ * 2;
            if (keep_ > 0 && cap > keep_) cap = keep_;
            if (cap <= cap_ || static_cast<size_t>(cap) > SIZE_MAX / sizeof(Item)) return -1;
            void* grown = std::realloc(static_cast<void*>(items_), static_cast<size_t>(cap) * sizeof(Item));
            if (grown == nullptr) return -1;
            items_ = static_cast<Item*>(grown);
            cap_ = cap;
        }
        items_[n_++] = Item{s, seq, 0.0};
        if (keep_ > 0) std::push_heap(items_, items_ + n_, brighter);
        return 0;
    }
    // Puts the held stars in key's order (ties in the order they were fed),
    // distances from the centre of field.
    void order(SortKey key, const ListingField& field) {
        if (key == SortKey::mag) {
            std::sort(items_, items_ + n_, brighter);
            return;
        }
        const double raFrom = raOrderFrom(field);
        for (long i = 0; i < n_; ++i) {
            Item& it = items_[i];
            const double k = key == SortKey::scan ? static_cast<double>(it.seq)
                                                  : Rank::key(it.obj, key, field, raFrom);
            it.key = std::isnan(k) ? INFINITY : k;  // a strict order even then
        }
        std::sort(items_, items_ + n_, byKey);
    }
    // The number of stars held, and the i-th of them (0 <= i < count()).
    long count() const { return n_; }
    const Star& at(long i) const { return items_[i].obj; }

private:
    struct Item {
        Star obj;
        long seq;    // place in the feed
        double key;  // sort key, set by order()
    };
    // Brighter first, then earlier fed: the order of the kept stars, and the
    // heap's order (its top is the worst kept).
    static bool brighter(const Item& a, const Item& b) {
        const int ma = Rank::mag100(a.obj), mb = Rank::mag100(b.obj);
        if (ma != mb) return ma < mb;
        return a.seq < b.seq;
    }
    static bool byKey(const Item& a, const Item& b) {
        if (a.key != b.key) return a.key < b.key;
        return a.seq < b.seq;
    }

    Item* items_ = nullptr;
    long n_ = 0;
    long cap_ = 0;
    long keep_;
    long fed_ = 0;  // stars fed so far: each one's place in the feed
};

// A listed star's rank: its record's hundredths, its table values.
struct ListedStarRank {
    static int mag100(const ListedStar& s) { return s.obj.mag100; }
    static double key(const ListedStar& s, SortKey key, const ListingField& field, double raFrom);
};

// The listing's collector of the tool, the service and the lookups.
using StarCollector = Collector<ListedStar, ListedStarRank>;

#endif
