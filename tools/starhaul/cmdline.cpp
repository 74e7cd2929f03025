// cmdline.cpp - option scanning, argument conversion and the listing guard of
// the front end, its usage text, and the listing of fetched stars.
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
    out.message = message;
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

}  // namespace

int parseJobs(const char* text) {
    int v = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || v > GSC_MAXWORKERS) return -1;
        v = v * 10 + (*c - '0');
    }
    return *text != '\0' && v >= 1 && v <= GSC_MAXWORKERS ? v : -1;
}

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
        static constexpr char kJobs[] = "--jobs";
        constexpr size_t kJobsLen = sizeof kJobs - 1;
        if (strncmp(group, kJobs, kJobsLen) == 0 && (group[kJobsLen] == '\0' || group[kJobsLen] == '=')) {
            const char* value = group[kJobsLen] == '=' ? group + kJobsLen + 1
                                : i + 1 < words        ? argv[++i]
                                                       : "";
            cl.jobs = parseJobs(value);
            if (cl.jobs < 0) {
                CommandOutcome out = refuse(name, "", true);
                out.badOption = kJobs;
                out.badValue = value;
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
    cl.ra = hours * 15 * kPi / 180;
    if (!std::isfinite(cl.ra)) return refuse(name, "Bad RA format\n", true);

    if (scansex(argv[i + 1], &degrees) < 0) return refuse(name, "Bad Dec format\n", true);
    cl.dec = degrees * kPi / 180;
    if (!std::isfinite(cl.dec)) return refuse(name, "Bad Dec format\n", true);

    const double fovdeg = std::atof(argv[i + 2]);
    cl.fov = fovdeg * kPi / 180;
    if (!(fovdeg >= 0 && fovdeg <= kMaxFovDegrees)) return refuse(name, "Bad FOV format\n", true);
    cl.mag = std::atof(argv[i + 3]);

    if (cl.lflag != 0 && tooManyToList(cl.fov, cl.mag)) {
        return refuse(name, "Potentially too many stars to print.\n", false);
    }

    CommandOutcome out{};
    out.accepted = true;
    out.settings = cl;
    out.message = "";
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

// Lists objs[0..n-1] in array order; see cmdline.h.
void listStars(FILE* fp, const SkyObject* objs, int n) {
    for (int k = 0; k < n; k++) {
        const SkyObject& o = objs[k];
        const double ra = o.ra;
        const double dec = o.dec;
        char raText[32];
        char decText[32];
        fs_sexa(raText, ra * 180 / kPi / 15, 2, 360000);
        fs_sexa(decText, dec * 180 / kPi, 4, 36000);
        // The name is bounded by its field in case a record lacks the NUL.
        std::fprintf(fp, "%.*s,f|%c,%s,%s,%g\n", static_cast<int>(sizeof o.name), o.name,
                     o.clsLetter, raText, decText, o.mag100 / 100.0);
    }
}
