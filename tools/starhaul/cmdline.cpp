// cmdline.cpp - option scanning, argument conversion and the listing guard of
// the front end, and its usage text.
#include "cmdline.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <starhaul/gsc.h>
#include "support.h"

using namespace support;

const char cdpath_default[] = "/cdrom";
const char chpath_default[] = "../gsccache";

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kMaxListed = 10000;         // largest estimate a listing may have
constexpr double kMaxFovDegrees = 360.0;  // widest field diameter accepted
constexpr int kBadCommandStatus = 1;

// Shows a control character of text put into a one-line message as '?'.
char shown(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f ? '?' : c;
}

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

}  // namespace

void formatShown(char* out, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out, size, format, args);
    va_end(args);
    if (n < 0) out[0] = '\0';
    for (char* c = out; *c != '\0'; ++c) *c = shown(*c);
}

namespace {

// Reads N of --brightest: decimal digits only, 1 to kMaxBrightest.
bool parseBrightest(const char* text, long* n) {
    long v = 0;
    const char* c = text;
    for (; *c >= '0' && *c <= '9'; ++c) {
        v = v * 10 + (*c - '0');
        if (v > kMaxBrightest) return false;
    }
    if (c == text || *c != '\0' || v < 1) return false;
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
bool storeDeg(CommandLine* cl, const char*) {
    cl->degflag = 1;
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
    {"format", "FORMAT", "text (default), csv, tsv, ecsv, votable; others imply -l", storeFormat},
    {"brightest", "N", "only the N brightest stars (N up to 10000000); implies -l", storeBrightest},
    {"sort", "KEY", "listing order: scan (default), mag, ra, dec or dist", storeSort},
    {"deg", nullptr, "RA in degrees instead of hours", storeDeg},
    {"disc", "DIR", "one more mount point, searched after -r and earlier ones", storeDisc},
    {"jobs", "N", "threads reading ahead, 1 to 64 (default: the cores, up to 8)", storeJobs},
};

// The entry of options named by the first len characters of name, or null.
const LongOption* findLongOption(std::span<const LongOption> options, const char* name,
                                 size_t len) {
    for (const LongOption& o : options) {
        if (std::strlen(o.name) == len && std::strncmp(o.name, name, len) == 0) return &o;
    }
    return nullptr;
}

// Blanks that may trail an argument's text: spaces and tabs.
bool onlyBlanksFrom(const char* p) {
    while (*p == ' ' || *p == '\t') p++;
    return *p == '\0';
}

bool isSeparator(char c) {
    return c == ':' || c == ';' || c == '/' || c == ',';
}

// Adds a note for an argument whose text from rest on is not blanks alone.
void noteUnread(CommandOutcome* out, const char* label, const char* text, const char* rest,
                double value) {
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

// Counts one more occurrence of a flag, held at INT_MAX.
void bump(int* flag) {
    if (*flag < INT_MAX) ++*flag;
}

// True when -l must refuse: the estimated star count of a diameter of fov
// radians down to mag, truncated, is above kMaxListed; a NaN estimate or one
// beyond a signed 32-bit integer counts as above.
bool tooManyToList(double fov, double mag) {
    const double fovdeg = fov * 180 / kPi;
    const double estimate = fovdeg * fovdeg * std::pow(10.0, mag / 5);
    if (!(estimate < 2147483648.0)) return true;
    return static_cast<int>(estimate) > kMaxListed;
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

CommandOutcome scanCommandLine(int argc, char* const* argv, const CommandEnvironment& env) {
    return scanCommandLine(argc, argv, longOptions, env);
}

// Scans the options and the four arguments; see cmdline.h.
CommandOutcome scanCommandLine(int argc, char* const* argv, std::span<const LongOption> options,
                               const CommandEnvironment& env) {
    // Words beyond a null entry are never looked at.
    int words = 0;
    while (words < argc && argv[words] != nullptr) words++;
    const char* name = words > 0 ? argv[0] : "starhaul";

    CommandLine cl{};
    cl.ask = Ask::Run;
    cl.cdpath = cdpath_default;
    cl.chpath = chpath_default;
    const char* rWord = nullptr;  // the last -r word
    bool cWord = false;           // a -c word was given

    CommandOutcome out{};
    out.accepted = true;
    out.name = name;

    int i = 1;
    for (; i < words && argv[i][0] == '-'; i++) {
        const char* group = argv[i];
        if (group[1] == '-') {
            if (group[2] == '\0') {  // "--" ends the options
                i++;
                break;
            }
            const char* word = group + 2;
            const char* equals = std::strchr(word, '=');
            const size_t len = equals != nullptr ? static_cast<size_t>(equals - word)
                                                 : std::strlen(word);
            const LongOption* option = findLongOption(options, word, len);
            if (option == nullptr) {
                char shownName[64];
                clip(shownName, sizeof shownName, word, len);
                return refusef(name, "Unknown option --%s", shownName);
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
                clip(shownValue, sizeof shownValue, value != nullptr ? value : "", std::strlen(value != nullptr ? value : ""));
                return refusef(name, "--%s: bad value \"%s\"", option->name, shownValue);
            }
            if (cl.ask != Ask::Run) {
                out.settings = cl;
                return out;
            }
            continue;
        }
        for (const char* c = group + 1; *c != '\0'; c++) {
            switch (*c) {
            case 'a':
                bump(&cl.aflag);
                break;
            case 'l':
                bump(&cl.lflag);
                break;
            case 'm':
                bump(&cl.mflag);
                break;
            case 'c':
                if (i + 1 >= words) return refuse(name, "No dir with -c\n", true);
                cl.chpath = argv[++i];
                cWord = true;
                break;
            case 'r':
                if (i + 1 >= words) return refuse(name, "No dir with -r\n", true);
                cl.cdpath = argv[++i];
                rWord = cl.cdpath;
                break;
            default:
                return refuse(name, "", true);
            }
        }
    }

    if (words - i != 4) return refuse(name, "RA Dec FOV Mag are required\n", true);

    // The --disc words came in cl.discs; the -r word goes first.
    if (rWord != nullptr) cl.discs.insert(cl.discs.begin(), rWord);
    if (cl.discs.empty()) cl.discs = splitList(env.disc);
    if (cl.discs.empty()) cl.discs.emplace_back(cdpath_default);
    if (!cWord && isSet(env.cache)) cl.chpath = env.cache;

    double hours = 0, degrees = 0;
    const int raUsed = scansexRead(argv[i], &hours);
    if (raUsed < 0) return refuse(name, "Bad RA format\n", true);
    cl.ra = (cl.degflag != 0 ? hours : hours * 15) * kPi / 180;
    if (!std::isfinite(cl.ra)) return refuse(name, "Bad RA format\n", true);
    noteAngle(&out, "RA", argv[i], raUsed, hours);

    const int decUsed = scansexRead(argv[i + 1], &degrees);
    if (decUsed < 0) return refuse(name, "Bad Dec format\n", true);
    cl.dec = degrees * kPi / 180;
    // Beyond a pole names no point of the sky.
    if (!std::isfinite(cl.dec) || std::fabs(degrees) > 90) {
        return refuse(name, "Bad Dec format\n", true);
    }
    noteAngle(&out, "Dec", argv[i + 1], decUsed, degrees);

    const double fovdeg = readDecimal(&out, "FOV", argv[i + 2]);
    cl.fov = fovdeg * kPi / 180;
    if (!(fovdeg >= 0 && fovdeg <= kMaxFovDegrees)) return refuse(name, "Bad FOV format\n", true);
    cl.mag = readDecimal(&out, "Mag", argv[i + 3]);

    // Tables and the brightest stars are listings; the brightest N are
    // bounded by N, so the guard leaves them be.
    if (cl.lflag == 0 && (cl.format != ListFormat::text || cl.brightest > 0)) cl.lflag = 1;
    if (cl.sortflag == 0 && cl.brightest > 0) cl.sort = SortKey::mag;
    if (cl.lflag != 0 && cl.brightest == 0 && tooManyToList(cl.fov, cl.mag)) {
        return refuse(name, "Potentially too many stars to print.\n", false);
    }

    out.settings = cl;
    return out;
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

// Writes the usage text, then the long options, their names aligned.
void writeHelp(FILE* fp, const char* name, std::span<const LongOption> options) {
    writeUsage(fp, name);
    std::fputs("\nLong options:\n", fp);
    size_t width = 0;
    for (const LongOption& o : options) {
        const size_t w = std::strlen(o.name) + (o.value != nullptr ? 1 + std::strlen(o.value) : 0);
        if (w > width) width = w;
    }
    for (const LongOption& o : options) {
        char label[96];
        std::snprintf(label, sizeof label, "--%s%s%s:", o.name, o.value != nullptr ? "=" : "",
                      o.value != nullptr ? o.value : "");
        std::fprintf(fp, "  %-*s %s\n", static_cast<int>(width) + 4, label, o.help);
    }
    std::fprintf(fp, "  %-*s %s\n", static_cast<int>(width) + 4, "--",
                 "ends the options (an RA may then begin with -)");
}

// Writes the notes; see cmdline.h.
void writeArgumentNotes(FILE* fp, const CommandOutcome& outcome) {
    for (int k = 0; k < outcome.noteCount; k++) {
        const ArgumentNote& note = outcome.notes[k];
        std::fprintf(fp, "%s: \"", note.label);
        for (const char* c = note.text; *c != '\0'; c++) std::fputc(shown(*c), fp);
        std::fprintf(fp, "\" read as %.10g\n", note.value);
    }
}

int parseJobs(const char* text) {
    int v = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || v > GSC_MAXWORKERS) return -1;
        v = v * 10 + (*c - '0');
    }
    return *text != '\0' && v >= 1 && v <= GSC_MAXWORKERS ? v : -1;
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
