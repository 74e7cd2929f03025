// cmdline.cpp - option scanning, argument conversion and the listing guard of
// the front end, and its usage text.
#include "cmdline.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <starhaul/gsc.h>
#include "constants.h"
#include "fieldquery.h"
#include "frames.h"
#include "numbers.h"
#include "printable.h"
#include "sexagesimal.h"
#include "unitangle.h"

using namespace support;

const char cdpath_default[] = "/cdrom";
const char chpath_default[] = "../gsccache";

namespace {

using support::kPi;
constexpr int kMaxListed = 10000;         // largest estimate a listing may have
constexpr int kBadCommandStatus = 1;
constexpr double kMaxBoxDegrees = 179.0;  // widest box side: its gnomonic plane stays finite
constexpr int kMaxStarNumber = 99999;     // star numbers have at most five digits
constexpr double kMaxRaHours = 24.0;      // RA beyond one turn is refused
constexpr double kMaxRaDegrees = 360.0;   // the same with --deg
constexpr size_t kShownValue = 48;        // longest piece of a word a hint shows

// Shows a control character of text put into a one-line message as '?'.
char shown(char c) { return support::shownChar(c); }

// Refusal with message, with or without the usage text after it.
CommandOutcome refuse(const char* name, const char* message, bool usage) {
    CommandOutcome out{};
    out.accepted = false;
    std::snprintf(out.message, sizeof out.message, "%s", message);
    out.usage = usage;
    out.status = kBadCommandStatus;
    out.name = name;
    return out;
}

// Refusal with the usage text and the one-line message format: user text in
// it is cut to fit and its control characters shown as '?'; a newline ends it.
[[gnu::format(printf, 2, 3)]] CommandOutcome refusef(const char* name, const char* format, ...) {
    CommandOutcome out = refuse(name, "", true);
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out.message, sizeof out.message - 1, format, args);
    va_end(args);
    const size_t len = n < 0 ? 0 : std::strlen(out.message);
    for (size_t k = 0; k < len; k++) out.message[k] = shown(out.message[k]);
    out.message[len] = '\n';
    out.message[len + 1] = '\0';
    return out;
}

// Blanks that may trail an argument's text: spaces and tabs.
bool onlyBlanksFrom(const char* p) {
    while (*p == ' ' || *p == '\t') p++;
    return *p == '\0';
}

// The same refusal without the usage text: the message says what to do.
CommandOutcome withoutUsage(CommandOutcome out) {
    out.usage = false;
    return out;
}

// Refusal with the usage text (when usage): the refusal's own line first, then one
// hint line "starhaul: " and the format, its control characters shown as '?'.
[[gnu::format(printf, 4, 5)]] CommandOutcome refuseHinted(const char* name, const char* line, bool usage,
                                                          const char* format, ...) {
    CommandOutcome out = refuse(name, line, usage);
    size_t len = std::strlen(out.message);
    const size_t room = sizeof out.message - 1;  // the hint's newline stays
    len += static_cast<size_t>(std::snprintf(out.message + len, room - len, "starhaul: "));
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out.message + len, room - len, format, args);
    va_end(args);
    const size_t end = n < 0 ? len : std::strlen(out.message);
    for (size_t k = len; k < end; k++) out.message[k] = shown(out.message[k]);
    out.message[end] = '\n';
    out.message[end + 1] = '\0';
    return out;
}

}  // namespace

namespace {

// Reads N of --brightest: decimal digits only, 1 to kMaxBrightest.
bool parseBrightest(const char* text, long* n) {
    long v = 0;
    if (!readCount(text, kMaxBrightest, &v) || v < 1) return false;
    *n = v;
    return true;
}

// The listing's long options, through the parsers of listing.h.
bool storeFormat(CommandLine* cl, const char* value) { return parseListFormat(value, &cl->format); }
bool storeSort(CommandLine* cl, const char* value) {
    cl->sortflag = 1;
    return parseSortKey(value, &cl->sort);
}
bool storeBrightest(CommandLine* cl, const char* value) { return parseBrightest(value, &cl->brightest); }
bool storeSamp(CommandLine* cl, const char*) {
    cl->samp = 1;
    return true;
}
bool storeOutput(CommandLine* cl, const char* value) {
    cl->output = value;
    return *value != '\0';
}
bool storeDeg(CommandLine* cl, const char*) {
    cl->degflag = 1;
    return true;
}
bool storeAll(CommandLine* cl, const char*) {
    cl->allflag = 1;
    return true;
}

// Copies at most len bytes of text (fewer at a NUL) into out (outSize bytes);
// a text cut short ends in "...". The message's maker shows control bytes.
void clip(char* out, size_t outSize, const char* text, size_t len) {
    const size_t room = outSize - 4;  // for "..." and the NUL
    size_t k = 0;
    for (; k < len && text[k] != '\0' && k < room; ++k) out[k] = text[k];
    const bool cut = k < len && text[k] != '\0';
    std::strcpy(out + k, cut ? "..." : "");
}

bool storeJobs(CommandLine* cl, const char* value) {
    cl->jobs = parseJobs(value);
    return cl->jobs > 0;
}

// --disc DIR adds a mount point behind those given so far.
bool storeDisc(CommandLine* cl, const char* value) {
    cl->discs.emplace_back(value);
    return true;
}

// A decimal number filling the whole of text (blanks around it), finite.
bool parseWholeDecimal(const char* text, double* value) { return readBlankedDecimal(text, value); }

bool storeBright(CommandLine* cl, const char* value) {
    cl->hasBright = 1;
    return parseWholeDecimal(value, &cl->bright);
}

bool storeClass(CommandLine* cl, const char* value) {
    if (std::strcmp(value, "star") == 0) {
        cl->cls = GSC_CLASS_STAR;
    } else if (std::strcmp(value, "other") == 0) {
        cl->cls = GSC_CLASS_OTHER;
    } else {
        return false;
    }
    return true;
}

// --box=W[xH]: degrees, each above 0 and at most kMaxBoxDegrees.
bool storeBox(CommandLine* cl, const char* value) {
    const char* x = std::strpbrk(value, "xX");
    const std::string wide(value, x != nullptr ? static_cast<size_t>(x - value) : std::strlen(value));
    double w = 0, h = 0;
    if (!parseWholeDecimal(wide.c_str(), &w)) return false;
    h = w;
    if (x != nullptr && !parseWholeDecimal(x + 1, &h)) return false;
    if (!(w > 0 && w <= kMaxBoxDegrees && h > 0 && h <= kMaxBoxDegrees)) return false;
    cl->boxWidth = degreesToRadians(w);
    cl->boxHeight = degreesToRadians(h);
    return true;
}

// Reads decimal digits at *p into *value, moving *p past them: leading
// zeros, then 1 to max digits.
bool readDigits(const char** p, int max, int* value) {
    while (**p == '0' && (*p)[1] >= '0' && (*p)[1] <= '9') ++*p;
    int v = 0, n = 0;
    for (; **p >= '0' && **p <= '9'; ++*p) {
        if (++n > max) return false;
        v = v * 10 + (**p - '0');
    }
    *value = v;
    return n > 0;
}

bool isBlankChar(char c) { return c == ' ' || c == '\t'; }

// One star name of len characters at text, as the catalogs write it:
// "GSC 03156-00014", "gsc 3156-14", "GSC3156-14", "4774-0001" or
// "4774.0001" (the prefix in either case, blanks around the parts allowed).
bool parseStarId(const char* text, size_t len, StarId* id) {
    std::string word(text, len);
    const char* p = word.c_str();
    while (isBlankChar(*p)) p++;
    if ((p[0] == 'G' || p[0] == 'g') && (p[1] == 'S' || p[1] == 's') && (p[2] == 'C' || p[2] == 'c')) {
        p += 3;
        while (isBlankChar(*p)) p++;
    }
    int region = 0, star = 0;
    if (!readDigits(&p, 4, &region)) return false;
    while (isBlankChar(*p)) p++;
    if (*p != '-' && *p != '.') return false;
    p++;
    while (isBlankChar(*p)) p++;
    if (!readDigits(&p, 5, &star) || !onlyBlanksFrom(p)) return false;
    if (region < 1 || region > GSC_NREGIONS || star < 1 || star > kMaxStarNumber) return false;
    *id = StarId{region, star};
    return true;
}

// --id: one name or several separated by commas, appended in order.
bool storeId(CommandLine* cl, const char* value) {
    for (const char* p = value;;) {
        const char* comma = std::strchr(p, ',');
        const size_t len = comma == nullptr ? std::strlen(p) : static_cast<size_t>(comma - p);
        StarId id{};
        if (!parseStarId(p, len, &id)) return false;
        cl->ids.push_back(id);
        if (comma == nullptr) return true;
        p = comma + 1;
    }
}

bool storeFields(CommandLine* cl, const char* value) {
    cl->fields = value;
    return *value != '\0';
}

bool storeMatch(CommandLine* cl, const char* value) {
    cl->match = value;
    return *value != '\0';
}

// Two column names, neither empty nor holding a comma.
bool storeMatchColumns(CommandLine* cl, const char* value) {
    const char* comma = std::strchr(value, ',');
    if (comma == nullptr || comma == value || comma[1] == '\0' || std::strchr(comma + 1, ',') != nullptr)
        return false;
    cl->matchColumns = value;
    return true;
}

// An angle with its unit (2", 0.5', 0.01d), or plain degrees.
bool storeRadius(CommandLine* cl, const char* value) {
    double deg = 0;
    cl->hasRadius = 1;
    if (!unitangle::readUnitSize(value, &deg) && !parseWholeDecimal(value, &deg)) return false;
    if (!(deg >= 0 && deg <= 180)) return false;
    cl->radius = deg * kPi / 180;
    return true;
}

bool storeFov(CommandLine* cl, const char* value) {
    double deg = 0;
    cl->hasFov = 1;
    if (!unitangle::readUnitSize(value, &deg) && !parseWholeDecimal(value, &deg)) return false;
    if (!fovWithinSky(deg)) return false;
    cl->fovDefault = degreesToRadians(deg);
    return true;
}

bool storeMag(CommandLine* cl, const char* value) {
    cl->hasMag = 1;
    return parseWholeDecimal(value, &cl->magDefault);
}

bool storeFrame(CommandLine* cl, const char* value) {
    cl->frameflag = 1;
    return parseFrame(value, &cl->frame);
}

// The finding chart's options (chartoptions.h).
bool storeChart(CommandLine* cl, const char* value) { return parseChartFile(value, &cl->chart); }
bool storeChartSize(CommandLine* cl, const char* value) {
    return parseChartNumber(value, kChartSizeMin, kChartSizeMax, &cl->chart.size);
}
bool storeChartLabels(CommandLine* cl, const char* value) {
    return parseChartNumber(value, 0, kChartLabelsMax, &cl->chart.labels);
}
bool storeChartInvert(CommandLine* cl, const char*) {
    cl->chart.invert = 1;
    return true;
}
bool storeChartTitle(CommandLine* cl, const char* value) {
    if (std::strlen(value) > kChartTitleMax) return false;
    cl->chart.title = value;
    return true;
}
// --chart-mark=RA,Dec: read once the field's units and frame are known.
bool storeChartMark(CommandLine* cl, const char* value) {
    if (cl->chart.markCount >= kChartMarksMax || std::strchr(value, ',') == nullptr) return false;
    cl->chart.markText[cl->chart.markCount++] = value;
    return true;
}
bool storeChartLabelText(CommandLine* cl, const char* value) {
    return parseChartLabelText(value, &cl->chart.labelText);
}
bool storeChartPaper(CommandLine* cl, const char* value) { return parseChartPaper(value, &cl->chart.paper); }
// --box-pa=DEG: -360 to 360 degrees east of north.
bool storeBoxPa(CommandLine* cl, const char* value) {
    double pa = 0;
    if (!parseWholeDecimal(value, &pa) || !(std::fabs(pa) <= 360)) return false;
    cl->boxPa = pa * kPi / 180;
    cl->hasBoxPa = 1;
    return true;
}

// Long options --help and --version: a text instead of a run.
bool askHelp(CommandLine* cl, const char*) {
    cl->ask = Ask::Help;
    return true;
}
bool askVersion(CommandLine* cl, const char*) {
    cl->ask = Ask::Version;
    return true;
}

constexpr LongOption kLongOptions[] = {
    {"help", nullptr, "print this text on stdout and exit", askHelp},
    {"version", nullptr, "print the version on stdout and exit", askVersion},
    {"format", "FORMAT", "text (default); csv, tsv, ecsv, votable, fits, ds9 imply -l", storeFormat},
    {"output", "FILE", "write to FILE instead of stdout, whole when the run succeeds", storeOutput},
    {"samp", nullptr, "send the table and the centre to the SAMP hub; implies -l", storeSamp},
    {"all", nullptr, "list every star, past the listing guard; implies -l", storeAll},
    {"brightest", "N", "only the N brightest stars (N up to 10000000); implies -l", storeBrightest},
    {"sort", "KEY", "listing order: scan (default), mag, ra, dec or dist", storeSort},
    {"deg", nullptr, "RA in degrees (0 to 360) instead of hours (0 to 24)", storeDeg},
    {"disc", "DIR", "one more mount point, searched after -r and earlier ones", storeDisc},
    {"jobs", "N", "threads reading ahead, 1 to 64 (default: the cores, up to 8)", storeJobs},
    {"bright", "M", "drop stars brighter than M, keep M <= mag <= Mag: --bright=9", storeBright},
    {"class", "CLASS", "star: class 0 only, other: every other class: --class=star", storeClass},
    {"box", "WxH", "only a box W by H degrees, inside FOV: --box=0.5x0.25", storeBox},
    {"id", "ID", "stars by number, no RA Dec FOV Mag: --id=4774-0001,4774.0002", storeId},
    {"fields", "FILE", "lines RA Dec [FOV [Mag]] (- stdin): --fields=list.txt", storeFields},
    {"fov", "DEG", "FOV of a --fields line that has none: --fov=0.5", storeFov},
    {"match", "FILE", "nearest star of each target of a CSV of ra,dec (- stdin)", storeMatch},
    {"match-columns", "RA,DEC", "the --match file's position columns (default ra,dec)", storeMatchColumns},
    {"radius", "ANGLE", "--match radius, 2\" unless given: --radius=0.5'", storeRadius},
    {"mag", "MAG", "Mag of a --fields line that has none: --mag=12", storeMag},
    {"frame", "FRAME", "fk5 (default), fk4 (B1950), icrs, galactic, ecliptic", storeFrame},
    {"chart", "FILE", "draw the stars into FILE.pdf, .svg, .png or .fits too", storeChart},
    {"chart-size", "PIXELS", "a PNG or SVG chart's side, 256 to 8192 (default 1024)", storeChartSize},
    {"chart-labels", "N", "name the N brightest stars on the chart (default none)", storeChartLabels},
    {"chart-invert", nullptr, "swap the colours (PDF: black on white, else white on black)",
     storeChartInvert},
    {"chart-title", "TEXT", "the target's name above the chart's facts", storeChartTitle},
    {"chart-mark", "RA,DEC", "a reticle at RA,DEC, not the centre (up to 16 times)", storeChartMark},
    {"chart-label-text", "WHAT", "labels say both (3156-4625 7.2), id or mag", storeChartLabelText},
    {"chart-paper", "PAPER", "a PDF chart's page: a4 (default) or letter", storeChartPaper},
    {"box-pa", "DEG", "turn the box drawn on the chart DEG east of north", storeBoxPa},
};

// The entry of options named by the first len characters of name, or null.
const LongOption* findLongOption(std::span<const LongOption> options, const char* name, size_t len) {
    for (const LongOption& o : options) {
        if (std::strlen(o.name) == len && std::strncmp(o.name, name, len) == 0) return &o;
    }
    return nullptr;
}

constexpr size_t kMostEdits = 2;  // an unknown option this close to a known one is a slip

// The edits (a letter inserted, removed, changed, or two swapped) that make
// the first len characters of typed the name, letters compared in lower
// case; above kMostEdits counts as kMostEdits + 1.
size_t editsBetween(const char* typed, size_t len, const char* name) {
    const size_t n = std::strlen(name);
    if (len > n + kMostEdits || n > len + kMostEdits) return kMostEdits + 1;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Rows of the distance table: the one two back, the last one, this one.
    std::vector<size_t> twoBack(n + 1), last(n + 1), row(n + 1);
    for (size_t j = 0; j <= n; ++j) last[j] = j;
    for (size_t i = 1; i <= len; ++i) {
        row[0] = i;
        for (size_t j = 1; j <= n; ++j) {
            const bool same = lower(typed[i - 1]) == name[j - 1];
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + (same ? 0 : 1)});
            if (i > 1 && j > 1 && lower(typed[i - 1]) == name[j - 2] && lower(typed[i - 2]) == name[j - 1])
                row[j] = std::min(row[j], twoBack[j - 2] + 1);
        }
        twoBack.swap(last);
        last.swap(row);
    }
    return std::min(last[n], kMostEdits + 1);
}

// The long option nearest the unknown name of len characters, within
// kMostEdits edits, one for a name of three letters or fewer (--x is no
// slip for --id); the first of equals in table order, or null.
const LongOption* nearestOption(std::span<const LongOption> options, const char* name, size_t len) {
    const LongOption* best = nullptr;
    size_t bestEdits = kMostEdits + 1;
    for (const LongOption& o : options) {
        const size_t edits = editsBetween(name, len, o.name);
        const size_t most = std::strlen(o.name) > 3 ? kMostEdits : 1;
        if (edits <= most && edits < bestEdits) {
            best = &o;
            bestEdits = edits;
        }
    }
    return best;
}

// The names joined as a sentence says them: "a, b or c".
std::string joinedNames(const std::vector<const char*>& names) {
    std::string text;
    for (size_t k = 0; k < names.size(); ++k) {
        if (k > 0) text += k + 1 == names.size() ? " or " : ", ";
        text += names[k];
    }
    return text;
}

// What a value option takes, for the line after its refusal: the option's
// own words where they say more than its --help line, else that line.
std::string acceptedValues(const LongOption& option) {
    const std::string name = option.name;
    if (name == "format") return "use " + joinedNames(listFormatNames());
    if (name == "sort") return "use " + joinedNames(sortKeyNames());
    if (name == "frame") return "use " + joinedNames(frameNames());
    const auto whole = [](const char* what, long lo, long hi) {
        return std::string(what) + " is a whole number, " + std::to_string(lo) + " to " + std::to_string(hi);
    };
    if (name == "brightest") return whole("N", 1, kMaxBrightest);
    if (name == "jobs") return whole("N", 1, GSC_MAXWORKERS);
    if (name == "chart-size") return whole("PIXELS", kChartSizeMin, kChartSizeMax);
    if (name == "chart-labels") return whole("N", 0, kChartLabelsMax);
    static const struct {
        const char* name;
        const char* accepted;
    } kAccepted[] = {
        {"bright", "M is a magnitude, a decimal number: --bright=9"},
        {"mag", "MAG is a magnitude, a decimal number: --mag=12"},
        {"class", "use star or other"},
        {"box", "W or WxH, degrees, each above 0 and up to 179: --box=0.5x0.25"},
        {"id",
         "use GSC 4774-0001, 4774-1 or 4774.1 (region 1 to 9537, star 1 to 99999), commas between several"},
        {"fields", "name a file of lines RA Dec [FOV [Mag]], or - for standard input"},
        {"fov", "degrees, 0 to 360, or with a unit: --fov=30' (arcmin), 90\" (arcsec), 0.5d"},
        {"match", "name a CSV file of targets with a header line, or - for standard input"},
        {"match-columns", "name the RA and Dec columns, a comma between them: --match-columns=RAJ2000,DEJ2000"},
        {"radius", "degrees, 0 to 180, or with a unit: --radius=2\" (arcsec), 0.5' (arcmin)"},
        {"chart", "name a FILE.png, FILE.svg, FILE.pdf or FILE.fits"},
        {"chart-title", "TEXT of at most 200 bytes"},
        {"chart-mark", "RA,DEC as the field's RA and Dec are written: --chart-mark=5:35:17,-5:23:28 (up to 16)"},
        {"chart-label-text", "use both, id or mag"},
        {"chart-paper", "use a4 or letter"},
        {"box-pa", "DEG is a decimal number of degrees, -360 to 360: --box-pa=30"},
        {"output", "name the FILE to write instead of standard output"},
    };
    for (const auto& a : kAccepted) {
        if (name == a.name) return a.accepted;
    }
    return option.help;
}

bool isSeparator(char c) { return c == ':' || c == ';' || c == '/' || c == ','; }

// Adds a note for an argument whose text from rest on is not blanks alone.
void noteUnread(CommandOutcome* out, const char* label, const char* text, const char* rest, double value) {
    if (onlyBlanksFrom(rest)) return;
    out->notes[out->noteCount++] = ArgumentNote{label, text, value};
}

// Notes an angle's text left unread after scansexRead took used characters;
// separators after the last number are part of a complete angle.
void noteAngle(CommandOutcome* out, const char* label, const char* text, int used, double value) {
    const char* rest = text + used;
    while (isSeparator(*rest)) rest++;
    noteUnread(out, label, text, rest, value);
}

// A decimal argument as the standard conversion reads it (no number: 0),
// noting text left unread after the number.
double readDecimal(CommandOutcome* out, const char* label, const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    noteUnread(out, label, text, end, value);
    return value;
}

// A word that reads as an option: a dash and a letter, or two dashes and
// a letter (a negative number does not).
bool looksLikeOption(const char* word) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    return word[0] == '-' && (letter(word[1]) || (word[1] == '-' && letter(word[2])));
}

// Counts one more occurrence of a flag, held at INT_MAX.
void bump(int* flag) {
    if (*flag < INT_MAX) ++*flag;
}

// The star count the listing guard estimates for a diameter of fov radians
// down to mag (NaN when mag is).
double listingEstimate(double fov, double mag) {
    const double fovdeg = fov * 180 / kPi;
    return fovdeg * fovdeg * std::pow(10.0, mag / 5);
}

// True when -l must refuse: the estimate, truncated, is above kMaxListed; a
// NaN estimate or one beyond a signed 32-bit integer counts as above.
bool tooManyToList(double estimate) {
    if (!(estimate < 2147483648.0)) return true;
    return static_cast<int>(estimate) > kMaxListed;
}

// The letter at c of an option group as typed, into out (8 bytes): a whole
// UTF-8 character, or '?' for a control byte or a byte no character starts.
void optionLetter(const char* c, char* out) {
    const auto u = static_cast<unsigned char>(*c);
    const int len = u >= 0xf0 && u < 0xf5 ? 4 : u >= 0xe0 ? 3 : u >= 0xc2 && u < 0xe0 ? 2 : 1;
    int k = 1;
    while (k < len && (static_cast<unsigned char>(c[k]) & 0xc0) == 0x80) k++;
    if (u >= 0x80 && (len == 1 || k < len)) {
        std::strcpy(out, "?");
        return;
    }
    for (int i = 0; i < k; i++) out[i] = shown(c[i]);
    out[k] = '\0';
}

// The refusal of an unknown letter at c of group: "Unknown option -x", with a
// hint when the group is a negative number (an argument before which "--"
// is needed) or a long option given one dash.
CommandOutcome refuseLetter(const char* name, const char* group, const char* c,
                            std::span<const LongOption> options) {
    char letter[8];
    optionLetter(c, letter);
    char line[32];
    std::snprintf(line, sizeof line, "Unknown option -%s\n", letter);
    char word[kShownValue];
    clip(word, sizeof word, group, std::strlen(group));
    if ((group[1] >= '0' && group[1] <= '9') || group[1] == '.') {
        return refuseHinted(name, line, true,
                            "\"%s\" is read as options; a negative first argument needs -- before it "
                            "(-- %s)",
                            word, word);
    }
    const char* equals = std::strchr(group + 1, '=');
    const size_t len = equals != nullptr ? static_cast<size_t>(equals - group - 1) : std::strlen(group + 1);
    if (findLongOption(options, group + 1, len) != nullptr) {
        return refuseHinted(name, line, true, "long options begin with two dashes: -%s", word);
    }
    return refuse(name, line, true);
}

// The refusal line, then the hint that -c or -r (letter) took word, an
// argument, as its directory; the usage text after them.
CommandOutcome refuseTaken(const char* name, const char* line, char letter, const char* taken) {
    char word[kShownValue];
    clip(word, sizeof word, taken, std::strlen(taken));
    return refuseHinted(name, line, true, "-%c took \"%s\" as its %s: -%c needs a DIR before RA Dec FOV Mag",
                        letter, word, letter == 'c' ? "cache base directory" : "mount point", letter);
}

// What the arguments are, for the hints of their refusals.
const char* raMeaning(const CommandLine& cl) {
    if (cl.frame == Frame::galactic || cl.frame == Frame::ecliptic)
        return "the longitude is in degrees, 0 to 360";
    return cl.degflag != 0 ? "RA is in degrees with --deg, 0 to 360 (83.82 or 83:49:12)"
                           : "RA is in hours (5:35:17 or 5.588), or add --deg for degrees";
}
constexpr char kDecMeaning[] = "Dec is in degrees, -90 to 90 (-5:23:28 or -5.391)";
constexpr char kFovMeaning[] =
    "FOV is the field's diameter in degrees, 0 to 360, or with its unit: 30', 90\", 1.5d";

// Reads an RA or Dec word: the unit-mark and blank-separated forms whole and
// silently, else as sexagesimal text with a note for what was left unread.
// Returns the characters read, or -1 when no number leads.
int readAngle(CommandOutcome* out, const char* label, const char* text, unitangle::Unit unit, double* value) {
    if (unitangle::readUnitAngle(text, unit, value) || unitangle::readBlankSexagesimal(text, value))
        return static_cast<int>(std::strlen(text));
    const int used = scansexRead(text, value);
    if (used >= 0) noteAngle(out, label, text, used, *value);
    return used;
}

// Reads an angle word whole: a unit-mark form or sexagesimal text to its end.
bool readWholeAngle(const char* text, unitangle::Unit unit, double* value) {
    if (unitangle::readUnitAngle(text, unit, value)) return true;
    const int used = scansexRead(text, value);
    if (used < 0 || std::isnan(*value)) return false;
    const char* rest = text + used;
    while (isSeparator(*rest)) rest++;
    return *rest == '\0';
}

// The nonempty pieces of a ':'-separated list, in order; none for null.
std::vector<std::string> splitList(const char* text) {
    std::vector<std::string> pieces;
    if (text == nullptr) return pieces;
    for (const char* p = text;;) {
        const char* end = std::strchr(p, ':');
        const size_t len = end == nullptr ? std::strlen(p) : static_cast<size_t>(end - p);
        if (len > 0) pieces.emplace_back(p, len);
        if (end == nullptr) break;
        p = end + 1;
    }
    return pieces;
}

bool isSet(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

const std::span<const LongOption> longOptions{kLongOptions};

bool listingTooLarge(double fov, double mag) { return tooManyToList(listingEstimate(fov, mag)); }

CommandOutcome scanCommandLine(int argc, char* const* argv, const CommandEnvironment& env) {
    return scanCommandLine(argc, argv, longOptions, env);
}

namespace {

// Scans the options, then the four arguments, or none when optionsOnly.
CommandOutcome scanWords(int argc, char* const* argv, std::span<const LongOption> options,
                         const CommandEnvironment& env, bool optionsOnly, void* extra) {
    // Words beyond a null entry are never looked at.
    int words = 0;
    while (words < argc && argv[words] != nullptr) words++;
    const char* name = words > 0 ? argv[0] : "starhaul";

    CommandLine cl{};
    cl.extra = extra;
    cl.ask = Ask::Run;
    cl.cdpath = cdpath_default;
    cl.chpath = chpath_default;
    const char* rWord = nullptr;  // the last -r word
    bool cWord = false;           // a -c word was given

    CommandOutcome out{};
    out.accepted = true;
    out.name = name;

    bool mWordLast = false;  // the last option word was a group with -m
    // The last -c or -r and the word it took: an argument, when one is missing.
    struct {
        char letter;
        const char* word;
    } taken{0, nullptr};
    int i = 1;
    for (; i < words && argv[i][0] == '-'; i++) {
        const char* group = argv[i];
        mWordLast = false;
        if (group[1] == '-') {
            if (group[2] == '\0') {  // "--" ends the options
                i++;
                break;
            }
            const char* word = group + 2;
            const char* equals = std::strchr(word, '=');
            const size_t len = equals != nullptr ? static_cast<size_t>(equals - word) : std::strlen(word);
            const LongOption* option = findLongOption(options, word, len);
            if (option == nullptr) {
                char shownName[64];
                clip(shownName, sizeof shownName, word, len);
                const LongOption* near = nearestOption(options, word, len);
                if (near == nullptr) return refusef(name, "Unknown option --%s", shownName);
                char line[96];
                formatShown(line, sizeof line - 1, "Unknown option --%s", shownName);
                std::strcat(line, "\n");
                return refuseHinted(name, line, false, "did you mean --%s?", near->name);
            }
            const char* value = nullptr;
            if (option->value == nullptr) {
                if (equals != nullptr) return refusef(name, "--%s takes no value", option->name);
            } else if (equals != nullptr) {
                value = equals + 1;
            } else if (i + 1 < words) {
                value = argv[++i];
            } else {
                return refusef(name, "--%s needs a value", option->name);
            }
            if (!option->store(&cl, value)) {
                char shownValue[96];
                clip(shownValue, sizeof shownValue, value != nullptr ? value : "",
                     std::strlen(value != nullptr ? value : ""));
                char line[160];
                formatShown(line, sizeof line - 1, "--%s: bad value \"%s\"", option->name, shownValue);
                std::strcat(line, "\n");
                return refuseHinted(name, line, false, "--%s: %s", option->name,
                                    acceptedValues(*option).c_str());
            }
            if (cl.ask != Ask::Run) {
                out.settings = cl;
                return out;
            }
            continue;
        }
        for (const char* c = group + 1; *c != '\0'; c++) {
            switch (*c) {
            case 'a': bump(&cl.aflag); break;
            case 'l': bump(&cl.lflag); break;
            case 'm':
                bump(&cl.mflag);
                mWordLast = true;
                break;
            case 'c':
                if (i + 1 >= words) return refuse(name, "No dir with -c\n", true);
                cl.chpath = argv[++i];
                cWord = true;
                taken = {'c', cl.chpath};
                break;
            case 'r':
                if (i + 1 >= words) return refuse(name, "No dir with -r\n", true);
                cl.cdpath = argv[++i];
                rWord = cl.cdpath;
                taken = {'r', cl.cdpath};
                break;
            case 'h':
                cl.ask = Ask::Help;
                out.settings = cl;
                return out;
            default:
                // -c or -r took RA: then a negative Dec is read as options.
                if (taken.word != nullptr && taken.word == argv[i - 1] && c == group + 1 &&
                    ((group[1] >= '0' && group[1] <= '9') || group[1] == '.') && words - i == 3) {
                    char letter[8], line[32];
                    optionLetter(c, letter);
                    std::snprintf(line, sizeof line, "Unknown option -%s\n", letter);
                    return refuseTaken(name, line, taken.letter, taken.word);
                }
                return refuseLetter(name, group, c, options);
            }
        }
    }

    if (optionsOnly && i < words) return refusef(name, "Unexpected argument \"%.64s\"", argv[i]);
    if ((cl.matchColumns != nullptr || cl.hasRadius) && cl.match == nullptr)
        return withoutUsage(refusef(name, "%s belongs to --match: give --match=FILE or leave it out",
                                    cl.hasRadius ? "--radius" : "--match-columns"));
    if (cl.match != nullptr) {
        const char* other = !cl.ids.empty()         ? "--id"
                            : cl.fields != nullptr  ? "--fields"
                            : cl.chart.path != nullptr ? "--chart"
                            : cl.samp               ? "--samp"
                            : cl.boxWidth > 0       ? "--box"
                            : cl.frameflag          ? "--frame"
                            : cl.brightest > 0      ? "--brightest"
                            : cl.sortflag           ? "--sort"
                                                    : nullptr;
        if (other != nullptr)
            return withoutUsage(refusef(name, "--match finds each target's nearest star: leave out %s", other));
        if (cl.format == ListFormat::fits || cl.format == ListFormat::ds9)
            return withoutUsage(
                refusef(name, "--match writes csv (the default), tsv, ecsv or votable: leave out --format=%s",
                        cl.format == ListFormat::fits ? "fits" : "ds9"));
        if (words - i != 0) return withoutUsage(refusef(name, "--match takes no RA Dec FOV Mag: leave them out"));
    }
    // Lookups by number and field lists take no field words.
    if (!cl.ids.empty() || cl.fields != nullptr) {
        const char* mode = cl.ids.empty() ? "--fields" : "--id";
        if (!cl.ids.empty() && cl.fields != nullptr)
            return withoutUsage(refusef(name, "--id and --fields do not go together: give one of them"));
        // A chart is of one field: these runs have none or many.
        if (cl.chart.path != nullptr)
            return withoutUsage(
                refusef(name, "--chart draws the field of RA Dec FOV Mag: leave out %s", mode));
        if (cl.samp)
            return withoutUsage(refusef(name, "--samp sends the field of RA Dec FOV Mag: leave out %s", mode));
        if (!cl.ids.empty()) {
            const char* other = cl.boxWidth > 0    ? "--box"
                                : cl.hasBright     ? "--bright"
                                : cl.cls != 0      ? "--class"
                                : cl.frameflag     ? "--frame"
                                : cl.brightest > 0 ? "--brightest"
                                : cl.sortflag      ? "--sort"
                                                   : nullptr;
            if (other != nullptr)
                return withoutUsage(refusef(name, "--id lists stars by number: leave out %s", other));
        }
        if (words - i != 0)
            return withoutUsage(refusef(name, "%s takes no RA Dec FOV Mag: leave them out", mode));
    }
    if (cl.fields != nullptr && cl.hasMag && brightPastFaint(cl.hasBright != 0, cl.bright, cl.magDefault)) {
        return withoutUsage(
            refusef(name, "--bright=%g is fainter than --mag=%g: no star is that bright and that faint",
                    cl.bright, cl.magDefault));
    }
    if ((cl.hasFov || cl.hasMag) && cl.fields == nullptr) {
        return withoutUsage(refusef(name,
                                    "--fov and --mag are the defaults of --fields lines: give FOV and Mag "
                                    "as arguments"));
    }
    if (!optionsOnly && cl.ids.empty() && cl.fields == nullptr && cl.match == nullptr && words - i != 4) {
        constexpr char kRequired[] = "RA Dec FOV Mag are required\n";
        // An option behind the arguments ended none of them.
        for (int k = i; k < words; k++) {
            if (looksLikeOption(argv[k])) {
                char word[kShownValue];
                clip(word, sizeof word, argv[k], std::strlen(argv[k]));
                return refuseHinted(name, kRequired, true,
                                    "options go before RA Dec FOV Mag: %s RA Dec FOV Mag", word);
            }
        }
        if (words - i == 3 && taken.word != nullptr)
            return refuseTaken(name, kRequired, taken.letter, taken.word);
        return refuse(name, kRequired, true);
    }

    // The --disc words came in cl.discs; the -r word goes first.
    if (rWord != nullptr) cl.discs.insert(cl.discs.begin(), rWord);
    if (cl.discs.empty()) cl.discs = splitList(env.disc);
    if (cl.discs.empty()) cl.discs.emplace_back(cdpath_default);
    if (!cWord && isSet(env.cache)) cl.chpath = env.cache;
    if (optionsOnly) {
        out.settings = cl;
        return out;
    }

    if (!cl.ids.empty() || cl.fields != nullptr || cl.match != nullptr) {
        if (cl.sortflag == 0 && cl.brightest > 0) cl.sort = SortKey::mag;
        cl.lflag = 1;  // both modes list; field lines meet the guard one by one
        out.settings = cl;
        return out;
    }

    double hours = 0, degrees = 0;
    char shownWord[kShownValue];
    clip(shownWord, sizeof shownWord, argv[i], std::strlen(argv[i]));
    // Galactic and ecliptic longitudes are degrees, as is RA with --deg.
    const bool raDegrees = cl.degflag != 0 || cl.frame == Frame::galactic || cl.frame == Frame::ecliptic;
    const char* raUnit = raDegrees ? "degrees" : "hours";
    const int raUsed =
        readAngle(&out, "RA", argv[i], raDegrees ? unitangle::Unit::degrees : unitangle::Unit::hours, &hours);
    if (raUsed < 0 || std::isnan(hours)) {
        return refuseHinted(name, "Bad RA format\n", true, "RA \"%s\" is not a number; %s", shownWord,
                            raMeaning(cl));
    }
    if (hours < 0) {
        return refuseHinted(name, "Bad RA format\n", true, "RA \"%s\" is below 0 %s; %s", shownWord, raUnit,
                            raMeaning(cl));
    }
    if (hours > (raDegrees ? kMaxRaDegrees : kMaxRaHours)) {
        return refuseHinted(name, "Bad RA format\n", true, "RA \"%s\" is beyond %s %s; %s", shownWord,
                            raDegrees ? "360" : "24", raUnit, raMeaning(cl));
    }
    cl.ra = degreesToRadians(raDegrees ? hours : hours * 15);

    clip(shownWord, sizeof shownWord, argv[i + 1], std::strlen(argv[i + 1]));
    const int decUsed = readAngle(&out, "Dec", argv[i + 1], unitangle::Unit::degrees, &degrees);
    if (decUsed < 0 || std::isnan(degrees)) {
        return refuseHinted(name, "Bad Dec format\n", true, "Dec \"%s\" is not a number; %s", shownWord,
                            kDecMeaning);
    }
    cl.dec = degreesToRadians(degrees);
    // Beyond a pole names no point of the sky.
    if (!decWithinPoles(degrees)) {
        return refuseHinted(name, "Bad Dec format\n", true, "Dec \"%s\" is beyond the %s pole; %s", shownWord,
                            degrees > 0 ? "north" : "south", kDecMeaning);
    }

    clip(shownWord, sizeof shownWord, argv[i + 2], std::strlen(argv[i + 2]));
    double fovdeg = 0;
    if (!unitangle::readUnitSize(argv[i + 2], &fovdeg)) fovdeg = readDecimal(&out, "FOV", argv[i + 2]);
    cl.fov = degreesToRadians(fovdeg);
    if (!fovWithinSky(fovdeg)) {
        // -m takes no value: a magnitude after it shifts the arguments.
        const char* shifted = mWordLast ? " (-m takes no value: Mag is the last argument)" : "";
        const char* problem = std::isnan(fovdeg) ? "is not a number"
                              : fovdeg < 0       ? "is below 0"
                                                 : "is beyond 360 degrees";
        return refuseHinted(name, "Bad FOV format\n", true, "FOV \"%s\" %s; %s%s", shownWord, problem,
                            kFovMeaning, shifted);
    }
    cl.mag = readDecimal(&out, "Mag", argv[i + 3]);
    // Brighter than --bright and fainter than Mag leaves no magnitude.
    if (brightPastFaint(cl)) {
        char mag[kShownValue];
        clip(mag, sizeof mag, argv[i + 3], std::strlen(argv[i + 3]));
        return withoutUsage(
            refusef(name, "--bright=%g is fainter than Mag %s: no star is that bright and that faint",
                    cl.bright, mag));
    }
    frameCentre(cl.frame, cl.degflag != 0, hours, degrees, &cl.givenLon, &cl.givenLat, &cl.ra, &cl.dec);
    double needed = 0;
    if (!boxFits(cl, &needed)) {
        return withoutUsage(refusef(
            name, "--box: its corners lie outside FOV %g; give a FOV of at least %.4f", fovdeg, needed));
    }

    // Tables and the brightest stars are listings; the brightest N are
    // bounded by N and tables stream, so the guard leaves them be, and --all
    // lifts it.
    if (cl.lflag == 0 && (cl.format != ListFormat::text || cl.brightest > 0 || cl.allflag != 0 || cl.samp))
        cl.lflag = 1;
    if (cl.sortflag == 0 && cl.brightest > 0) cl.sort = SortKey::mag;
    if (cl.chart.path != nullptr && !(fovdeg > 0 && fovdeg <= kChartMaxFovDegrees)) {
        return refuse(name, "--chart needs a FOV above 0 and up to 120 degrees\n", false);
    }
    if (cl.hasBoxPa != 0 && (cl.chart.path == nullptr || !(cl.boxWidth > 0)))
        return withoutUsage(refusef(name, "--box-pa turns the box drawn on a chart: give --box and --chart"));
    // The targets in the field's own forms: RA in hours (degrees with --deg
    // or a galactic or ecliptic frame), Dec in degrees, in the field's frame.
    for (int k = 0; k < cl.chart.markCount; ++k) {
        const char* text = cl.chart.markText[k];
        const char* comma = std::strchr(text, ',');
        const std::string raWord(text, static_cast<size_t>(comma - text));
        double lon = 0, lat = 0;
        char shownMark[kShownValue];
        clip(shownMark, sizeof shownMark, text, std::strlen(text));
        if (!readWholeAngle(raWord.c_str(), raDegrees ? unitangle::Unit::degrees : unitangle::Unit::hours,
                            &lon) ||
            !readWholeAngle(comma + 1, unitangle::Unit::degrees, &lat) || !(lon >= 0) ||
            lon > (raDegrees ? kMaxRaDegrees : kMaxRaHours) || !decWithinPoles(lat)) {
            char line[160];
            formatShown(line, sizeof line - 1, "--chart-mark: bad value \"%s\"", shownMark);
            std::strcat(line, "\n");
            const LongOption* mark = findLongOption(options, "chart-mark", std::strlen("chart-mark"));
            return refuseHinted(name, line, false, "--chart-mark: %s", acceptedValues(*mark).c_str());
        }
        double givenLon = 0, givenLat = 0;
        frameCentre(cl.frame, cl.degflag != 0, lon, lat, &givenLon, &givenLat, &cl.chart.markRa[k],
                    &cl.chart.markDec[k]);
    }
    const double estimate = listingEstimate(cl.fov, cl.mag);
    if (cl.lflag != 0 && cl.brightest == 0 && cl.allflag == 0 && cl.format == ListFormat::text &&
        tooManyToList(estimate)) {
        constexpr char kWaysOn[] = "--all lists them anyway, --brightest=N lists the N brightest";
        if (!std::isfinite(estimate)) {
            return refuseHinted(name, "Potentially too many stars to print.\n", false,
                                "too many stars estimated to count; %s", kWaysOn);
        }
        // Past a trillion the digits say nothing more.
        return refuseHinted(
            name, "Potentially too many stars to print.\n", false,
            estimate < 1e12 ? "about %.0f stars estimated; %s" : "about %.2g stars estimated; %s",
            std::floor(estimate), kWaysOn);
    }

    out.settings = cl;
    return out;
}

}  // namespace

CommandOutcome scanCommandLine(int argc, char* const* argv, std::span<const LongOption> options,
                               const CommandEnvironment& env) {
    return scanWords(argc, argv, options, env, false, nullptr);
}

CommandOutcome scanOptions(int argc, char* const* argv, std::span<const LongOption> options,
                           const CommandEnvironment& env, void* extra) {
    return scanWords(argc, argv, options, env, true, extra);
}

// Writes the usage text, always with the built-in defaults.
void writeUsage(FILE* fp, const char* name) {
    // One call, so that an unbuffered stream gets the text in one write.
    std::fprintf(fp,
                 "%s: [options] RA Dec FOV Mag\n"
                 "Options:\n"
                 "  -r dir:  alternate CDROM mount point; default is %s\n"
                 "  -c dir:  alternate cache base directory; default is %s\n"
                 "  -l:      list the stars on stdout: name,type,ra,dec,mag\n"
                 "  -a:      don't attempt to use the cache files\n"
                 "  -m:      don't attempt to use the CD-ROM\n"
                 "\n"
                 "Required:\n"
                 "  RA:      Center RA: HH:MM:SS\n"
                 "  Dec:     Center Dec: DD:MM:SS\n"
                 "  FOV:     Field-of-View, degrees\n"
                 "  Mag:     faintest mag desired\n"
                 "\n"
                 "To load entire northern CDROM (~86MB):\n"
                 "  starhaul 0 90 194 20\n"
                 "To load entire southern CDROM (~73MB):\n"
                 "  starhaul 0 -90 164 20\n",
                 name, cdpath_default, chpath_default);
}

// Writes the usage text, then the long options, their names aligned, and the rest.
void writeHelp(FILE* fp, const char* name, std::span<const LongOption> options) {
    writeUsage(fp, name);
    writeLongOptions(fp, options, "ends the options (an RA may then begin with -)");
    std::fputs(
        "\nArguments:\n"
        "  RA   the centre's right ascension in hours (5:35:17, 5h35m17s, \"5 35 17\"\n"
        "       or 5.588), 0 to 24; in degrees, 0 to 360, with --deg\n"
        "  Dec  the centre's declination in degrees (-5:23:28, -5d23m28s, -5.391)\n"
        "  FOV  the field's diameter in degrees (not its radius), or with its unit:\n"
        "       30' (arc minutes), 90\" (arc seconds), 1.5d (degrees)\n"
        "  Mag  the faintest magnitude listed\n",
        fp);
    writeEnvironmentHelp(fp);
    std::fputs(
        "\nstarhaul serve [options]: a cone-search service on the same catalog\n"
        "  (starhaul serve --help)\n",
        fp);
}

void writeEnvironmentHelp(FILE* fp) {
    std::fputs(
        "\nEnvironment (an empty variable counts as unset):\n"
        "  STARHAUL_DISC   mount points separated by ':', when no -r or --disc\n"
        "  STARHAUL_CACHE  the cache base directory, when no -c\n"
        "  STARHAUL_JOBS   the thread count, when no --jobs\n"
        "  SOURCE_DATE_EPOCH  the date a chart names, seconds since 1970\n"
        "  SAMP_HUB        the SAMP hub for --samp (std-lockurl:file://...), else ~/.samp\n",
        fp);
}

void writeLongOptions(FILE* fp, std::span<const LongOption> options, const char* dashDash) {
    std::fputs("\nLong options:\n", fp);
    // The column widens for "name=VALUE" up to kMostAligned characters, so
    // that the lines fit 80 columns; a longer one pushes its own text right.
    constexpr size_t kMostAligned = 13;
    size_t width = 0;
    for (const LongOption& o : options) {
        const size_t w = std::strlen(o.name) + (o.value != nullptr ? 1 + std::strlen(o.value) : 0);
        if (w > width) width = std::min(w, kMostAligned);
    }
    for (const LongOption& o : options) {
        char label[96];
        std::snprintf(label, sizeof label, "--%s%s%s:", o.name, o.value != nullptr ? "=" : "",
                      o.value != nullptr ? o.value : "");
        std::fprintf(fp, "  %-*s %s\n", static_cast<int>(width) + 4, label, o.help);
    }
    if (dashDash != nullptr) std::fprintf(fp, "  %-*s %s\n", static_cast<int>(width) + 4, "--", dashDash);
}

// Writes the notes; see cmdline.h.
void writeArgumentNotes(FILE* fp, const CommandOutcome& outcome) {
    for (int k = 0; k < outcome.noteCount; k++) {
        const ArgumentNote& note = outcome.notes[k];
        std::fprintf(fp, "%s: \"%s\" read as %.10g\n", note.label, support::printableUtf8(note.text).c_str(),
                     note.value);
    }
}

int parseJobs(const char* text) {
    long v = 0;
    return readCount(text, GSC_MAXWORKERS, &v) && v >= 1 ? static_cast<int>(v) : -1;
}

// A variable that gives nothing counts as unset and is not shown.
void writeEnvironment(FILE* fp, const CommandEnvironment& env) {
    const std::vector<std::string> discs = splitList(env.disc);
    if (!discs.empty()) {
        std::fprintf(fp, "STARHAUL_DISC=%s: mount points", env.disc);
        for (size_t k = 0; k < discs.size(); k++) {
            std::fprintf(fp, "%s %s", k == 0 ? "" : ",", discs[k].c_str());
        }
        std::fputc('\n', fp);
    }
    if (isSet(env.cache)) std::fprintf(fp, "STARHAUL_CACHE=%s: cache base directory\n", env.cache);
    if (isSet(env.jobs)) std::fprintf(fp, "STARHAUL_JOBS=%s: worker threads\n", env.jobs);
}
