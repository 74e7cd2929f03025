// matchlist.cpp - the run of --match: a CSV of targets (a header line, then
// one target a line, its position in two columns in degrees) matched to the
// nearest catalog star within --radius, a block of lines at a time, so that
// memory stays bounded on any input; each matched line is written with its
// own columns, then the star's and the separation, in the table format asked
// for. A bad line is reported with its number and skipped.
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "listing.h"
#include "printable.h"
#include "selection.h"

using namespace support;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kDegrees = 180 / kPi;
constexpr size_t kBlock = 1 << 18;       // most targets matched at a time
constexpr size_t kBlockText = 32 << 20;  // most bytes of their fields held
constexpr size_t kShown = 80;            // bytes of a name or word a message shows
constexpr size_t kLineRoom = 1 << 16;    // longest line read; a longer one is a bad line

// Splits a CSV line into its fields (quotes as RFC 4180 has them, doubled
// inside), appending each to arena with a NUL behind it and its start to
// starts. Returns the fields, or -1 when a quoted field does not end (the
// arena then holds part of the line: the caller cuts it back).
long splitCsv(const char* line, std::string* arena, std::vector<size_t>* starts) {
    const char* p = line;
    long n = 0;
    for (;;) {
        starts->push_back(arena->size());
        ++n;
        if (*p == '"') {
            ++p;
            for (;;) {
                if (*p == '\0') return -1;
                if (*p == '"') {
                    if (p[1] == '"') {
                        *arena += '"';
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                *arena += *p++;
            }
        }
        const char* end = std::strchr(p, ',');
        if (end == nullptr) end = p + std::strlen(p);
        arena->append(p, static_cast<size_t>(end - p));
        *arena += '\0';
        if (*end == '\0') return n;
        p = end + 1;
    }
}

// A number of degrees filling the whole field (blanks around it allowed).
bool degreesOf(const char* text, double* value) {
    while (*text == ' ' || *text == '\t') ++text;
    const char* last = text + std::strlen(text);
    while (last > text && (last[-1] == ' ' || last[-1] == '\t' || last[-1] == '\r')) --last;
    if (*text == '+') ++text;  // from_chars takes no plus sign
    const auto [end, ec] = std::from_chars(text, last, *value);
    return ec == std::errc() && end == last && last > text && std::isfinite(*value);
}

bool sameName(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Reads one line into line (newline and a carriage return removed). False
// at the end of input; *tooLong when it did not fit (its rest skipped).
bool readLine(FILE* in, std::vector<char>& line, bool* tooLong) {
    *tooLong = false;
    if (std::fgets(line.data(), static_cast<int>(line.size()), in) == nullptr) return false;
    size_t len = std::strlen(line.data());
    if (len > 0 && line[len - 1] == '\n') {
        line[--len] = '\0';
        if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
        return true;
    }
    int c = 0;
    while ((c = std::fgetc(in)) != EOF && c != '\n') *tooLong = true;
    return true;
}

// The star's columns behind the input's: the listing's, but the distance in
// arc seconds and no UCD marked main (the target's columns come first).
constexpr size_t kStarCount = kStarColumnCount;
struct StarColumn {
    TableColumn c;
    std::string ucd;
};
StarColumn starColumn(size_t k) {
    StarColumn s{tableColumn(k), tableColumn(k).ucd};
    if (std::strcmp(s.c.name, "dist") == 0) s.c.unit = "arcsec";
    const size_t main = s.ucd.find(";meta.main");
    if (main != std::string::npos) s.ucd.erase(main);
    return s;
}

// Writes text as one TSV field: tabs and line ends become blanks.
void tsvField(FILE* fp, const char* text) {
    for (const char* c = text; *c != '\0'; ++c)
        std::fputc(*c == '\t' || *c == '\n' || *c == '\r' ? ' ' : *c, fp);
}

// Writes text with XML's special characters escaped and every byte outside
// printable ASCII (but UTF-8's) as is, control bytes as blanks.
void xmlText(FILE* fp, const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        switch (c) {
        case '&': std::fputs("&amp;", fp); break;
        case '<': std::fputs("&lt;", fp); break;
        case '>': std::fputs("&gt;", fp); break;
        case '"': std::fputs("&quot;", fp); break;
        default: std::fputc(c < 0x20 ? ' ' : c, fp);
        }
    }
}

// The output table: the input's column names then the star's (a star
// column named as an input one gains "_gsc").
class MatchTable {
public:
    MatchTable(FILE* fp, ListFormat format, const std::vector<std::string>& input)
        : fp_(fp), format_(format) {
        names_ = input;
        for (size_t k = 0; k < kStarCount; ++k) {
            const char* star = tableColumn(k).name;
            std::string n = star;
            for (const std::string& in : input)
                if (sameName(in, star)) n += "_gsc";
            names_.push_back(n);
        }
        inputs_ = input.size();
    }
    void begin() {
        switch (format_) {
        case ListFormat::votable: beginVotable(); return;
        case ListFormat::ecsv:
            std::fputs("# %ECSV 1.0\n# ---\n# delimiter: ','\n# datatype:\n", fp_);
            for (size_t k = 0; k < names_.size(); ++k) {
                std::fputs("# - {name: ", fp_);
                yamlName(names_[k]);
                if (k < inputs_) {
                    std::fputs(", datatype: string}\n", fp_);
                    continue;
                }
                const TableColumn c = starColumn(k - inputs_).c;
                if (c.unit[0] != '\0') std::fprintf(fp_, ", unit: %s", c.unit);
                std::fprintf(fp_, ", datatype: %s}\n", c.ecsvType);
            }
            std::fputs("# meta: !!omap\n# - {frame: fk5}\n# - {equinox: J2000}\n# schema: astropy-2.0\n",
                       fp_);
            [[fallthrough]];
        default:
            for (size_t k = 0; k < names_.size(); ++k) {
                if (k > 0) std::fputc(separator(), fp_);
                field(names_[k].c_str());
            }
            std::fputc('\n', fp_);
        }
    }
    // One matched target: its fields, then the star's.
    void row(const char* text0, const size_t* starts, const GSCMatch& m) {
        char text[kStarCount][48];
        std::snprintf(text[0], sizeof text[0], "GSC %04d-%04d", m.region, m.star);
        std::snprintf(text[1], sizeof text[1], "%d", m.region);
        std::snprintf(text[2], sizeof text[2], "%d", m.star);
        std::snprintf(text[3], sizeof text[3], "%c", m.cls != 0 ? 'T' : 'S');
        double ra = std::fmod(m.ra * kDegrees, 360.0);
        if (ra < 0) ra += 360;
        std::snprintf(text[4], sizeof text[4], "%.8f", ra);
        std::snprintf(text[5], sizeof text[5], "%.8f", m.dec * kDegrees);
        std::snprintf(text[6], sizeof text[6], "%.4f", m.mag);
        std::snprintf(text[7], sizeof text[7], "%.6f", m.sep * kDegrees * 3600);
        if (format_ == ListFormat::votable) {
            std::fputs("<TR>", fp_);
            for (size_t k = 0; k < names_.size(); ++k) {
                std::fputs("<TD>", fp_);
                xmlText(fp_, k < inputs_ ? text0 + starts[k] : text[k - inputs_]);
                std::fputs("</TD>", fp_);
            }
            std::fputs("</TR>\n", fp_);
            return;
        }
        for (size_t k = 0; k < names_.size(); ++k) {
            if (k > 0) std::fputc(separator(), fp_);
            if (k < inputs_) {
                field(text0 + starts[k]);
            } else {
                std::fputs(text[k - inputs_], fp_);
            }
        }
        std::fputc('\n', fp_);
    }
    void end() {
        if (format_ == ListFormat::votable)
            std::fputs("</TABLEDATA></DATA>\n</TABLE>\n</RESOURCE>\n</VOTABLE>\n", fp_);
    }

private:
    char separator() const { return format_ == ListFormat::tsv ? '\t' : ','; }
    void field(const char* text) {
        if (format_ == ListFormat::tsv) {
            tsvField(fp_, text);
        } else {
            writeCsvCell(fp_, text);
        }
    }
    void yamlName(const std::string& name) {
        std::fputc('\'', fp_);
        for (char c : name) {
            if (c == '\'') std::fputc('\'', fp_);
            std::fputc(static_cast<unsigned char>(c) < 0x20 ? ' ' : c, fp_);
        }
        std::fputc('\'', fp_);
    }
    void beginVotable() {
        std::fputs(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<VOTABLE version=\"1.4\" xmlns=\"http://www.ivoa.net/xml/VOTable/v1.3\">\n"
            "<RESOURCE type=\"results\">\n"
            "<COOSYS ID=\"fk5\" system=\"FK5\" equinox=\"J2000\"/>\n"
            "<TABLE name=\"match\">\n",
            fp_);
        for (size_t k = 0; k < names_.size(); ++k) {
            std::fputs("<FIELD name=\"", fp_);
            xmlText(fp_, names_[k].c_str());
            if (k < inputs_) {
                std::fputs("\" datatype=\"char\" arraysize=\"*\"/>\n", fp_);
                continue;
            }
            const StarColumn s = starColumn(k - inputs_);
            std::fprintf(fp_, "\" datatype=\"%s\"", s.c.voType);
            if (s.c.unit[0] != '\0') std::fprintf(fp_, " unit=\"%s\"", s.c.unit);
            if (std::strcmp(s.c.name, "ra") == 0 || std::strcmp(s.c.name, "dec") == 0)
                std::fputs(" ref=\"fk5\"", fp_);
            std::fprintf(fp_, " ucd=\"%s\"/>\n", s.ucd.c_str());
        }
        std::fputs("<DATA><TABLEDATA>\n", fp_);
    }
    FILE* fp_;
    ListFormat format_;
    std::vector<std::string> names_;
    size_t inputs_ = 0;
};

// A block of targets read and not yet matched: their fields (each NUL
// terminated in text, columns starts a target) and positions, radians.
struct Block {
    std::string text;
    std::vector<size_t> starts;
    std::vector<double> ra, dec;
    void clear() {
        text.clear();
        starts.clear();
        ra.clear();
        dec.clear();
    }
};

}  // namespace

int runMatchList(const CommandLine& cl, int jobs) {
    const bool useStdin = std::strcmp(cl.match, "-") == 0;
    const std::string name = useStdin ? "stdin" : printable(cl.match, kShown);
    FILE* in = useStdin ? stdin : std::fopen(cl.match, "r");
    if (in == nullptr) {
        std::fprintf(stderr, "%s: %s; name a readable CSV of targets or - for standard input\n", name.c_str(),
                     std::strerror(errno));
        return 1;
    }
    static char inputBuffer[1 << 20];  // large reads of a large list
    std::setvbuf(in, inputBuffer, _IOFBF, sizeof inputBuffer);
    auto closeInput = [&] {
        if (!useStdin) std::fclose(in);
    };
    std::vector<char> line(kLineRoom);
    bool tooLong = false;
    std::vector<std::string> header;
    int lineNo = 0;
    // The header: the first line that is not blank.
    bool got = false;
    while ((got = readLine(in, line, &tooLong))) {
        lineNo++;
        if (line[0] != '\0' || tooLong) break;
    }
    std::string headText;
    std::vector<size_t> headStarts;
    if (got && !tooLong && splitCsv(line.data(), &headText, &headStarts) > 0) {
        for (size_t st : headStarts) header.emplace_back(headText.c_str() + st);
    }
    if (header.empty()) {
        std::fprintf(stderr, "%s: %s; a CSV of targets starts with a header line naming its columns\n",
                     name.c_str(), !got ? "no header line" : "bad header line");
        closeInput();
        return 1;
    }
    const char* raName = "ra";
    const char* decName = "dec";
    std::string given;
    if (cl.matchColumns != nullptr) {
        given = cl.matchColumns;
        const size_t comma = given.find(',');
        given[comma] = '\0';
        raName = given.c_str();
        decName = given.c_str() + comma + 1;
    }
    long raCol = -1, decCol = -1;
    for (size_t k = 0; k < header.size(); ++k) {
        if (raCol < 0 && sameName(header[k], raName)) raCol = static_cast<long>(k);
        if (decCol < 0 && sameName(header[k], decName)) decCol = static_cast<long>(k);
    }
    if (raCol < 0 || decCol < 0) {
        std::fprintf(
            stderr,
            "%s: no column \"%s\" in the header; name the position columns with --match-columns=RA,DEC\n",
            name.c_str(), printable(raCol < 0 ? raName : decName, kShown).c_str());
        closeInput();
        return 1;
    }
    char msg[GSC_MSGLEN];
    msg[0] = '\0';
    GSCCatalog* cat = openCatalog(cl, jobs, false, msg);
    if (cat == nullptr) {
        std::fprintf(stderr, "%s\n", msg);
        GSCClose(cat);
        closeInput();
        return 1;
    }
    // Every magnitude down to the bright limit, of the class asked.
    support::FieldQuery selections = cl;
    selections.mag = INFINITY;
    const GSCMatchSpec spec =
        support::matchSpec(selections, cl.hasRadius ? cl.radius : 2.0 / 3600 / kDegrees, 1, jobs);
    MatchTable table(stdout, cl.format, header);
    table.begin();

    int status = 0;
    const size_t columns = header.size();
    Block block;
    std::vector<GSCMatch> found;
    auto matchBlock = [&]() {
        const size_t n = block.ra.size();
        if (n == 0) return true;
        found.resize(n);
        if (GSCCatalogMatch(cat, block.ra.data(), block.dec.data(), n, &spec, found.data(), msg) < 0) {
            std::fprintf(stderr, "%s\n", msg);
            return false;
        }
        for (size_t t = 0; t < n; ++t)
            if (found[t].region != 0) table.row(block.text.data(), &block.starts[t * columns], found[t]);
        block.clear();
        return true;
    };
    bool failed = false;
    while (!failed && readLine(in, line, &tooLong)) {
        lineNo++;
        if (tooLong) {
            std::fprintf(stderr, "%s:%d: line longer than %zu bytes, skipped\n", name.c_str(), lineNo,
                         kLineRoom - 2);
            status = 1;
            continue;
        }
        if (line[0] == '\0') continue;
        // The line's fields go on the block's text; a bad line's are cut back.
        const size_t textMark = block.text.size();
        const size_t startMark = block.starts.size();
        const long got = splitCsv(line.data(), &block.text, &block.starts);
        const char* field0 = block.text.data();
        const size_t* at = block.starts.data() + startMark;
        double ra = 0, dec = 0;
        const char* why = nullptr;
        const char* word = nullptr;
        if (got < 0) {
            why = "a quoted field does not end";
        } else if (static_cast<size_t>(got) != columns) {
            std::fprintf(stderr, "%s:%d: %ld fields, the header names %zu, line skipped\n", name.c_str(),
                         lineNo, got, columns);
            status = 1;
        } else if (!degreesOf(field0 + at[raCol], &ra)) {
            why = "bad ra";
            word = field0 + at[raCol];
        } else if (!degreesOf(field0 + at[decCol], &dec) || std::fabs(dec) > 90) {
            why = "bad dec";
            word = field0 + at[decCol];
        }
        if (why != nullptr) {
            if (word != nullptr) {
                std::fprintf(stderr, "%s:%d: %s \"%s\", line skipped\n", name.c_str(), lineNo, why,
                             printable(word, kShown).c_str());
            } else {
                std::fprintf(stderr, "%s:%d: %s, line skipped\n", name.c_str(), lineNo, why);
            }
            status = 1;
        }
        if (why != nullptr || static_cast<size_t>(got) != columns) {
            block.text.resize(textMark);
            block.starts.resize(startMark);
            continue;
        }
        block.ra.push_back(ra / kDegrees);
        block.dec.push_back(dec / kDegrees);
        if (block.ra.size() == kBlock || block.text.size() >= kBlockText) failed = !matchBlock();
    }
    if (!failed) failed = !matchBlock();
    if (std::ferror(in)) {
        std::fprintf(stderr, "%s: read error: %s\n", name.c_str(), std::strerror(errno != 0 ? errno : EIO));
        status = 1;
    }
    table.end();
    GSCClose(cat);
    closeInput();
    return failed ? 1 : status;
}
