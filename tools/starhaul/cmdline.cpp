// cmdline.cpp - option scanning, argument conversion and the listing guard of
// the front end, and its usage text.
#include "cmdline.h"

#include <climits>
#include <cmath>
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

// ---------------------------------------------------------------- long options

// The long options: name, whether it takes a value, and its help line.
struct LongOption {
    const char* name;
    bool hasValue;
    const char* help;
};
constexpr LongOption kLongOptions[] = {
    {"format", true,
     "  --format=FORMAT  text (default), csv, tsv, ecsv or votable;\n"
     "                   any but text implies -l\n"},
    {"brightest", true,
     "  --brightest=N    only the N brightest stars (1 to 10000000), brightest\n"
     "                   first; implies -l, no listing guard\n"},
    {"sort", true, "  --sort=KEY       listing order: scan (default), mag, ra, dec or dist\n"},
    {"deg", false, "  --deg            RA in degrees instead of hours\n"},
};

const LongOption* findLongOption(const char* name, size_t len) {
    for (const LongOption& o : kLongOptions) {
        if (std::strlen(o.name) == len && std::strncmp(o.name, name, len) == 0) return &o;
    }
    return nullptr;
}

// Copies at most len bytes of text (fewer at a NUL) into out, printable:
// bytes outside printable ASCII become '?', and a text cut short ends in "...".
void printable(char* out, size_t outSize, const char* text, size_t len) {
    const size_t room = outSize - 4;  // for "..." and the NUL
    size_t k = 0;
    for (; k < len && text[k] != '\0' && k < room; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[k]);
        out[k] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    const bool cut = k < len && text[k] != '\0';
    std::strcpy(out + k, cut ? "..." : "");
}

// Refusal "<before>--NAME<after>\n" or, with a value, "--NAME: bad value
// "VALUE"\n", followed by the usage text.
CommandOutcome refuseOption(const char* prog, const char* before, const char* opt, size_t optLen,
                            const char* after, const char* value) {
    char name[64], text[96];
    printable(name, sizeof name, opt, optLen);
    CommandOutcome out = refuse(prog, "", true);
    if (value != nullptr) {
        printable(text, sizeof text, value, std::strlen(value));
        std::snprintf(out.message, sizeof out.message, "--%s: bad value \"%s\"\n", name, text);
    } else {
        std::snprintf(out.message, sizeof out.message, "%s--%s%s\n", before, name, after);
    }
    return out;
}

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

// Stores long option name's value (null for an option without one) into
// cl. Returns false when the value is not one the option takes.
bool storeLongOption(CommandLine* cl, const char* name, const char* value) {
    if (std::strcmp(name, "format") == 0) return parseListFormat(value, &cl->format);
    if (std::strcmp(name, "sort") == 0) {
        cl->sortflag = 1;
        return parseSortKey(value, &cl->sort);
    }
    if (std::strcmp(name, "brightest") == 0) return parseBrightest(value, &cl->brightest);
    if (std::strcmp(name, "deg") == 0) {
        cl->degflag = 1;
        return true;
    }
    return false;
}

}  // namespace

// Scans the options and the four arguments; see cmdline.h.
CommandOutcome scanCommandLine(int argc, char* const* argv) {
    // Words beyond a null entry are never looked at.
    int words = 0;
    while (words < argc && argv[words] != nullptr) words++;
    const char* name = words > 0 ? argv[0] : "starhaul";

    CommandLine cl{};
    cl.cdpath = cdpath_default;
    cl.chpath = chpath_default;

    int i = 1;
    for (; i < words && argv[i][0] == '-'; i++) {
        const char* group = argv[i];
        if (group[1] == '-') {
            if (group[2] == '\0') {  // "--" ends the options
                i++;
                break;
            }
            const char* opt = group + 2;
            const char* eq = std::strchr(opt, '=');
            const size_t optLen = eq != nullptr ? static_cast<size_t>(eq - opt) : std::strlen(opt);
            const LongOption* lo = findLongOption(opt, optLen);
            if (lo == nullptr) return refuseOption(name, "Unknown option ", opt, optLen, "", nullptr);
            const char* value = nullptr;
            if (eq != nullptr) {
                if (!lo->hasValue) return refuseOption(name, "", opt, optLen, " takes no value", nullptr);
                value = eq + 1;
            } else if (lo->hasValue) {
                if (i + 1 >= words) return refuseOption(name, "", opt, optLen, " needs a value", nullptr);
                value = argv[++i];
            }
            if (!storeLongOption(&cl, lo->name, value)) {
                return refuseOption(name, "", opt, optLen, "", value);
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
                break;
            case 'r':
                if (i + 1 >= words) return refuse(name, "No dir with -r\n", true);
                cl.cdpath = argv[++i];
                break;
            default:
                return refuse(name, "", true);
            }
        }
    }

    if (words - i != 4) return refuse(name, "RA Dec FOV Mag are required\n", true);

    double hours = 0, degrees = 0;
    if (scansex(argv[i], &hours) < 0) return refuse(name, "Bad RA format\n", true);
    cl.ra = (cl.degflag != 0 ? hours : hours * 15) * kPi / 180;
    if (!std::isfinite(cl.ra)) return refuse(name, "Bad RA format\n", true);

    if (scansex(argv[i + 1], &degrees) < 0) return refuse(name, "Bad Dec format\n", true);
    cl.dec = degrees * kPi / 180;
    if (!std::isfinite(cl.dec)) return refuse(name, "Bad Dec format\n", true);

    const double fovdeg = std::atof(argv[i + 2]);
    cl.fov = fovdeg * kPi / 180;
    if (!(fovdeg >= 0 && fovdeg <= kMaxFovDegrees)) return refuse(name, "Bad FOV format\n", true);
    cl.mag = std::atof(argv[i + 3]);

    // Tables and the brightest stars are listings; the brightest N are
    // bounded by N, so the guard leaves them be.
    if (cl.lflag == 0 && (cl.format != ListFormat::text || cl.brightest > 0)) cl.lflag = 1;
    if (cl.sortflag == 0 && cl.brightest > 0) cl.sort = SortKey::mag;
    if (cl.lflag != 0 && cl.brightest == 0 && tooManyToList(cl.fov, cl.mag)) {
        return refuse(name, "Potentially too many stars to print.\n", false);
    }

    CommandOutcome out{};
    out.accepted = true;
    out.settings = cl;
    out.usage = false;
    out.status = 0;
    out.name = name;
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

void writeLongOptionHelp(FILE* fp) {
    std::fputs("Long options (before the arguments; --opt=value or --opt value):\n", fp);
    for (const LongOption& o : kLongOptions) std::fputs(o.help, fp);
    std::fputs("  --               ends the options (an RA may then begin with -)\n", fp);
}
