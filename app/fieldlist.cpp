// fieldlist.cpp - the run of --fields: one field per line of a file (or of
// standard input), each fetched and listed before the next line is read.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "constants.h"
#include "frames.h"
#include "printable.h"
#include "fieldquery.h"
#include "selection.h"
#include "unitangle.h"
#include "sexagesimal.h"

using namespace support;

namespace {

constexpr size_t kLineRoom = 1024;  // longest line read; a longer one is a bad line
constexpr int kMostWords = 4;       // RA Dec FOV Mag

// The text made printable and cut short for a one-line message.
std::string printable(const char* text) { return support::printable(text, 80); }

// An angle word read to its end (separators may trail it): the unit-mark
// forms (5h35m17s, -5d23m28s) in unit, else sexagesimal text.
bool wholeAngle(const char* word, unitangle::Unit unit, double* value) {
    if (unitangle::readUnitAngle(word, unit, value)) return std::isfinite(*value);
    const int used = scansexRead(word, value);
    if (used < 0 || !std::isfinite(*value)) return false;
    const char* rest = word + used;
    while (*rest == ':' || *rest == ';' || *rest == '/' || *rest == ',') rest++;
    return *rest == '\0';
}

// The rank of the unit mark at p (0 hours or degrees, 1 minutes, 2 seconds),
// its length in *len; -1, *len untouched, when p holds none.
int markRank(const char* p, size_t* len) {
    static const struct {
        const char* mark;
        int rank;
    } kMarks[] = {{"h", 0},      {"d", 0}, {"\u00b0", 0}, {"m", 1},     {"'", 1},
                  {"\u2032", 1}, {"s", 2}, {"\"", 2},     {"\u2033", 2}};
    for (const auto& m : kMarks) {
        const size_t n = std::strlen(m.mark);
        if (std::strncmp(p, m.mark, n) == 0) {
            *len = n;
            return m.rank;
        }
    }
    return -1;
}

// The ranks of a word's first and last unit marks (-1 when it has none).
void markRanks(const char* word, int* first, int* last) {
    *first = *last = -1;
    for (const char* p = word; *p != '\0';) {
        size_t len = 1;
        const int rank = markRank(p, &len);
        if (rank >= 0) {
            if (*first < 0) *first = rank;
            *last = rank;
        }
        p += len;
    }
}

// Whether next continues the unit-mark angle in word (5h 35m 17s written with
// blanks): it starts with a digit and its first mark ranks below word's last.
bool continuesAngle(const char* word, const char* next) {
    int first = 0, last = 0, nextFirst = 0, nextLast = 0;
    markRanks(word, &first, &last);
    markRanks(next, &nextFirst, &nextLast);
    return last >= 0 && last < 2 && (std::isdigit(static_cast<unsigned char>(next[0])) || next[0] == '.') &&
           nextFirst > last;
}

bool wholeDecimal(const char* word, double* value) {
    char* end = nullptr;
    *value = std::strtod(word, &end);
    return end != word && *end == '\0' && std::isfinite(*value);
}

// Reads the words of one field line into *field (FK5 centre, as the listing
// shows it). Returns "" or what is wrong with the line.
std::string readField(const CommandLine& cl, char** words, int n, ListingField* field) {
    if (n < 2) return "needs RA and Dec";
    if (n > kMostWords) return "has more than RA Dec FOV Mag";
    double raWord = 0, decDeg = 0, fovDeg = 0;
    const bool raDegrees = cl.degflag != 0 || cl.frame == Frame::galactic || cl.frame == Frame::ecliptic;
    // RA within one turn, as on the command line.
    if (!wholeAngle(words[0], raDegrees ? unitangle::Unit::degrees : unitangle::Unit::hours, &raWord) ||
        !(raWord >= 0 && raWord <= (raDegrees ? 360 : 24)))
        return "bad RA \"" + printable(words[0]) + "\"";
    if (!wholeAngle(words[1], unitangle::Unit::degrees, &decDeg) || !decWithinPoles(decDeg))
        return "bad Dec \"" + printable(words[1]) + "\"";
    if (n > 2) {
        if (!(wholeDecimal(words[2], &fovDeg) || unitangle::readUnitSize(words[2], &fovDeg)) ||
            !fovWithinSky(fovDeg))
            return "bad FOV \"" + printable(words[2]) + "\"";
        field->fov = degreesToRadians(fovDeg);
    } else if (cl.hasFov) {
        field->fov = cl.fovDefault;
    } else {
        return "gives no FOV and there is no --fov";
    }
    if (n > 3) {
        if (!wholeDecimal(words[3], &field->mag)) return "bad Mag \"" + printable(words[3]) + "\"";
    } else if (cl.hasMag) {
        field->mag = cl.magDefault;
    } else {
        return "gives no Mag and there is no --mag";
    }
    if (brightPastFaint(cl.hasBright != 0, cl.bright, field->mag)) {
        char why[128];
        std::snprintf(why, sizeof why, "--bright=%g is fainter than its Mag %g", cl.bright, field->mag);
        return why;
    }
    frameCentre(cl.frame, cl.degflag != 0, raWord, decDeg, &field->givenLon, &field->givenLat, &field->ra,
                &field->dec);
    double needed = 0;
    char why[128];
    if (!boxFits(cl.boxWidth, cl.boxHeight, field->fov, &needed)) {
        std::snprintf(why, sizeof why, "the box's corners lie outside its FOV; give a FOV of at least %.4f",
                      needed);
        return why;
    }
    // The guard of a text listing, as on the command line: tables, --all and
    // --brightest pass it.
    if (cl.brightest == 0 && cl.allflag == 0 && cl.format == ListFormat::text &&
        listingTooLarge(field->fov, field->mag))
        return "Potentially too many stars to print (--all lists them anyway)";
    return "";
}

// What a field list's line holds besides text a field can be read from.
enum class LineTrouble { none, tooLong, nul, control };

// Reads one line, every byte up to the next newline whatever it is, into
// line (kLineRoom bytes, terminated; the newline and a CR before it
// removed). Returns false at the end of input. *trouble says when the line
// is longer than kLineRoom - 2 bytes (the rest is skipped), holds a NUL, or
// another control byte than a tab or CR (the first one in *control).
bool readLine(FILE* in, char* line, LineTrouble* trouble, unsigned char* control) {
    *trouble = LineTrouble::none;
    size_t n = 0;  // bytes of the line so far
    int c = std::getc(in);
    if (c == EOF) return false;
    for (; c != EOF && c != '\n'; c = std::getc(in), ++n) {
        if (n < kLineRoom - 1) line[n] = static_cast<char>(c);
        const bool isControl = c < 0x20 || c == 0x7f;
        if (isControl && c != '\t' && c != '\r' && *trouble == LineTrouble::none) {
            *trouble = c == 0 ? LineTrouble::nul : LineTrouble::control;
            *control = static_cast<unsigned char>(c);
        }
    }
    // A CRLF line end is a line end.
    if (n > 0 && n <= kLineRoom - 1 && line[n - 1] == '\r') --n;
    if (n > kLineRoom - 2) *trouble = LineTrouble::tooLong;
    line[n < kLineRoom - 1 ? n : kLineRoom - 1] = '\0';
    return true;
}

// The text listing's line before a field's stars.
void writeSeparator(const ListingField& field) {
    char raText[32], decText[32];
    fs_sexa(raText, field.ra * 180 / kPi / 15, 2, 360000);
    fs_sexa(decText, field.dec * 180 / kPi, 4, 36000);
    const char* ra = raText;
    const char* dec = decText;
    while (*ra == ' ') ra++;
    while (*dec == ' ') dec++;
    std::printf("# field %d: %s %s %g %g\n", field.fieldLine, ra, dec, field.fov * 180 / kPi, field.mag);
}

}  // namespace

int readFieldLine(const CommandLine& cl, char* line, ListingField* field, std::string* bad) {
    char* hash = std::strchr(line, '#');
    if (hash != nullptr) *hash = '\0';
    // Words split at blanks; the parts of a unit-mark angle written with
    // blanks between them joined again (the blank strtok cut restored).
    char* words[kMostWords + 1];
    int n = 0;
    char* rest = nullptr;
    for (char* w = strtok_r(line, " \t\r", &rest); w != nullptr && n <= kMostWords;
         w = strtok_r(nullptr, " \t\r", &rest)) {
        if (n > 0 && n <= 2 && continuesAngle(words[n - 1], w)) {
            words[n - 1][std::strlen(words[n - 1])] = ' ';
            continue;
        }
        words[n++] = w;
    }
    if (n == 0) return 0;
    *bad = readField(cl, words, n, field);
    return bad->empty() ? 1 : -1;
}

int runFieldList(const CommandLine& cl, int jobs) {
    const bool useStdin = std::strcmp(cl.fields, "-") == 0;
    const std::string name = useStdin ? "stdin" : printable(cl.fields);
    FILE* in = useStdin ? stdin : std::fopen(cl.fields, "r");
    if (in == nullptr) {
        std::fprintf(stderr, "%s: %s; name a readable field list or - for standard input\n", name.c_str(),
                     std::strerror(errno));
        return 1;
    }
    char msg[GSC_MSGLEN];
    msg[0] = '\0';
    GSCCatalog* cat = openCatalog(cl, jobs, false, msg);
    if (cat == nullptr) {
        std::fprintf(stderr, "%s\n", msg);
        if (!useStdin) std::fclose(in);
        return 1;
    }
    ListingField header{0, 0, 0, 0};
    header.fieldColumn = true;
    header.centre = false;
    beginListing(stdout, cl.format, header);

    int status = 0;
    int lineNo = 0;
    char line[kLineRoom];
    LineTrouble trouble = LineTrouble::none;
    unsigned char control = 0;
    while (readLine(in, line, &trouble, &control)) {
        lineNo++;
        if (trouble == LineTrouble::tooLong) {
            std::fprintf(stderr, "%s:%d: line longer than %zu bytes, skipped\n", name.c_str(), lineNo,
                         kLineRoom - 2);
        } else if (trouble == LineTrouble::nul) {
            std::fprintf(stderr, "%s:%d: holds a NUL byte, line skipped\n", name.c_str(), lineNo);
        } else if (trouble == LineTrouble::control) {
            std::fprintf(stderr, "%s:%d: holds a control byte \\x%02x, line skipped\n", name.c_str(), lineNo,
                         control);
        }
        if (trouble != LineTrouble::none) {
            status = 1;
            continue;
        }
        ListingField field = header;
        field.fieldLine = lineNo;
        std::string bad;
        const int read = readFieldLine(cl, line, &field, &bad);
        if (read == 0) continue;  // a blank line or a comment
        if (read < 0) {
            std::fprintf(stderr, "%s:%d: %s, line skipped\n", name.c_str(), lineNo, bad.c_str());
            status = 1;
            continue;
        }
        StarCollector stars(cl.brightest);
        if (fetchSelected(cat, fieldOf(cl, field), &stars, msg) < 0) {
            std::fprintf(stderr, "%s:%d: %s\n", name.c_str(), lineNo, msg);
            status = 1;
            continue;
        }
        stars.order(cl.sort, field);
        if (cl.format == ListFormat::text) writeSeparator(field);
        for (long k = 0; k < stars.count(); ++k) writeListingRow(stdout, cl.format, field, stars.at(k));
    }
    if (std::ferror(in)) {
        std::fprintf(stderr, "%s: read error: %s\n", name.c_str(), std::strerror(errno != 0 ? errno : EIO));
        status = 1;
    }
    endListing(stdout, cl.format);
    GSCClose(cat);
    if (!useStdin) std::fclose(in);
    return status;
}
