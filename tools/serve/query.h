// query.h - the parameters of a Simple Cone Search query, read strictly from
// the query text of its URL.
#ifndef SERVE_QUERY_H
#define SERVE_QUERY_H

#include <cstddef>
#include <string_view>

#include "table.h"

namespace serve {

// A cone search as asked: the centre and radius in degrees, the faintest
// magnitude, the verbosity, and the most rows wanted.
struct ConeQuery {
    double ra;    // degrees, 0 to 360
    double dec;   // degrees, -90 to 90
    double sr;    // search radius, degrees, 0 to the service's limit
    double mag;   // faintest magnitude kept; 20 unless MAG= is given
    int verb;     // 1 (name and position), 2 (the default) or 3 (every column)
    long maxrec;  // MAXREC=: most rows sent; -1 when not given
    TableFormat format;  // RESPONSEFORMAT=; TABLEDATA unless given
};

// Room for a query's message.
constexpr size_t kQueryMessageRoom = 256;

// Reads query (the text after '?': pairs NAME=VALUE joined by '&', '%XX'
// escapes and '+' for a blank) into *q. Names are case-insensitive; RA, DEC
// and SR are required (but with MAXREC=0, a query of the service's
// metadata), MAG, VERB, MAXREC and RESPONSEFORMAT optional (votable or
// application/x-votable+xml, with ";serialization=BINARY2" or TABLEDATA;
// csv or text/csv; fits or application/fits; in any case), other names ignored;
// numbers are plain decimals (no blanks, no inf or nan). maxRadius is the
// largest SR in degrees. Returns 0, or -1 with one line in msg
// (kQueryMessageRoom bytes), the user's text made printable.
int parseConeQuery(std::string_view query, double maxRadius, ConeQuery* q, char* msg);

}  // namespace serve

#endif
