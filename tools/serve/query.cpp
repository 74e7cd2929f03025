// query.cpp - strict reading of a cone search's query text.
#include "query.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "fieldquery.h"
#include "numbers.h"
#include "printable.h"

namespace serve {
namespace {

// Keeps messages well inside kQueryMessageRoom: the longest, for RESPONSEFORMAT, has 94 bytes of
// name and fixed text, so 40 more make 134 of the 256.
constexpr size_t kMostValueShown = 40;  // bytes of a bad value quoted in a message
constexpr double kDefaultMag = 20;
constexpr int kDefaultVerb = 2;
constexpr long kMostMaxrec = 1000000000;

// The parameters the service reads, in the order a message names them.
constexpr int kParams = kConeInputs;  // indexed by ConeInput
// Must stay in ConeInput order, since the same index picks the name, the value and the given flag,
// and in upper case, since sameName folds only the client's letters.
constexpr const char* kNames[kParams] = {"RA", "DEC", "SR", "MAG", "VERB", "MAXREC", "RESPONSEFORMAT"};

// The RESPONSEFORMAT values taken, blanks and case aside.
constexpr struct {
    // Written in lower case without blanks, because readFormat compares it with a key folded that
    // way; a capital here would never match.
    const char* value;
    TableFormat format;
} kFormats[] = {
    {"votable", TableFormat::tabledata},
    {"application/x-votable+xml", TableFormat::tabledata},
    {"text/xml", TableFormat::tabledata},
    {"text/xml;content=x-votable", TableFormat::tabledata},
    {"application/x-votable+xml;serialization=tabledata", TableFormat::tabledata},
    {"application/x-votable+xml;serialization=binary2", TableFormat::binary2},
    {"votable/b2", TableFormat::binary2},
    {"csv", TableFormat::csv},
    {"text/csv", TableFormat::csv},
    {"text/csv;header=present", TableFormat::csv},
    {"fits", TableFormat::fits},
    {"application/fits", TableFormat::fits},
};

// The format value names, blanks dropped and letters in lower case; false
// for no value the service takes.
bool readFormat(const std::string& text, TableFormat* format) {
    std::string key;
    for (char c : text) {
        if (c == ' ' || c == '\t') continue;
        key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    for (const auto& f : kFormats) {
        if (key == f.value) {
            *format = f.format;
            return true;
        }
    }
    return false;
}

// Returns 0 to 15, or -1 for a character that is no hex digit, which decode tests before combining
// two digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one name or value: '+' is a blank, %XX a byte. False on a broken escape.
bool decode(std::string_view text, std::string* out) {
    out->clear();
    for (size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (c == '+') {
            out->push_back(' ');
        } else if (c == '%') {
            // Both digits must lie inside text: in "a%2" the escape starts at k = 1, and 3 >= 3
            // refuses it before text[k + 2] is read.
            if (k + 2 >= text.size()) return false;
            const int hi = hexValue(text[k + 1]);
            const int lo = hexValue(text[k + 2]);
            if (hi < 0 || lo < 0) return false;
            // For example %2B gives 2 * 16 + 11 = 43, a literal plus; the decoded byte is not
            // looked at again, so it does not turn into a blank.
            out->push_back(static_cast<char>(hi * 16 + lo));
            k += 2;
        } else {
            out->push_back(c);
        }
    }
    return true;
}

// A printable copy of a client's value for a message, cut to
// kMostValueShown bytes: the error documents hold printable ASCII alone.
std::string shown(const std::string& text) { return support::printableAscii(text, kMostValueShown); }

// Compares without regard to case by raising a's ASCII letters alone; b must already be in upper
// case. The equal lengths checked first keep b[k] in range.
bool sameName(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (size_t k = 0; k < a.size(); ++k) {
        char c = a[k];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != b[k]) return false;
    }
    return true;
}

// Writes the message and returns -1, so a caller can refuse in one statement. A format with a
// single %s uses a and leaves b unread.
int fail(char* msg, const char* format, const char* a, const std::string& b = "") {
    std::snprintf(msg, kQueryMessageRoom, format, a, b.c_str());
    return -1;
}

}  // namespace

// Works in stages: split and decode the pairs, read MAXREC and the format, check that the position
// is there, then convert and range-check the numbers. The first failure returns at once, so msg
// describes one fault, and *q is written only after every check has passed.
int parseConeQuery(std::string_view query, double maxRadius, ConeQuery* q, char* msg) {
    std::string values[kParams];
    bool given[kParams] = {};
    std::string name, value;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Cutting at '&' and '=' comes before decoding, so an escaped %26 or %3D stays part of its
        // value.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pairs, as in "RA=1&&DEC=2" or after a trailing '&', are passed over.
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        // Only the first '=' divides, so "text/csv;header=present" survives as a value. A pair
        // without '=' counts as given with an empty value. A broken escape refuses the query even
        // under a name that would be ignored.
        if (!decode(pair.substr(0, eq), &name) ||
            !decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), &value)) {
            return fail(msg, "Bad %%-escape in the query%s", "");
        }
        for (int p = 0; p < kParams; ++p) {
            if (!sameName(name, kNames[p])) continue;
            if (given[p]) return fail(msg, "%s is given more than once", kNames[p]);
            given[p] = true;
            values[p] = value;
        }
    }
    long maxrec = -1;
    // Read before the position check, which depends on it; maxrec stays -1 when the parameter is
    // absent, keeping that apart from an explicit 0.
    if (given[kMAXREC] && !support::readCount(values[kMAXREC], kMostMaxrec, &maxrec)) {
        return fail(msg, "%s \"%s\" is no count of rows (0 to 1000000000)", kNames[kMAXREC],
                    shown(values[kMAXREC]));
    }
    TableFormat format = TableFormat::tabledata;
    if (given[kRESPONSEFORMAT] && !readFormat(values[kRESPONSEFORMAT], &format)) {
        return fail(msg,
                    "%s \"%s\" is not votable, application/x-votable+xml;serialization=BINARY2, csv or fits",
                    kNames[kRESPONSEFORMAT], shown(values[kRESPONSEFORMAT]));
    }
    // MAXREC=0 asks for the service's metadata: no position is needed.
    const bool metadata = maxrec == 0;
    for (int p : {kRA, kDEC, kSR}) {
        if (!given[p] && !metadata)
            return fail(msg, "%s is missing: RA, DEC and SR (degrees) are required", kNames[p]);
    }
    // Laid out by ConeInput index. The zeros let a metadata query without a position pass the
    // range checks below, while any position it does give is still checked.
    double number[kParams] = {0, 0, 0, kDefaultMag, 0, 0};
    for (int p : {kRA, kDEC, kSR, kMAG}) {
        if (given[p] && !support::readPlainDecimal(values[p], &number[p])) {
            return fail(msg, "%s \"%s\" is no decimal number", kNames[p], shown(values[p]));
        }
    }
    if (!support::raWithinTurn(number[kRA])) {
        return fail(msg, "%s \"%s\" is outside 0 to 360 degrees", kNames[kRA], shown(values[kRA]));
    }
    if (!support::decWithinPoles(number[kDEC])) {
        return fail(msg, "%s \"%s\" is outside -90 to 90 degrees", kNames[kDEC], shown(values[kDEC]));
    }
    if (number[kSR] < 0) return fail(msg, "%s \"%s\" is negative", kNames[kSR], shown(values[kSR]));
    if (number[kSR] > maxRadius) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", maxRadius);
        std::snprintf(msg, kQueryMessageRoom, "SR \"%s\" is past the service's largest radius, %s degrees",
                      shown(values[kSR]).c_str(), limit);
        return -1;
    }
    long verb = kDefaultVerb;
    // readCount is given only the upper bound 3, so the lower one is tested here: VERB=0 is
    // refused.
    if (given[kVERB] && !(support::readCount(values[kVERB], 3, &verb) && verb >= 1)) {
        return fail(msg, "%s \"%s\" is not 1, 2 or 3", kNames[kVERB], shown(values[kVERB]));
    }
    q->ra = number[kRA];
    q->dec = number[kDEC];
    q->sr = number[kSR];
    q->mag = number[kMAG];
    q->verb = static_cast<int>(verb);
    q->maxrec = maxrec;
    q->format = format;
    return 0;
}

}  // namespace serve
