// gscgen.cpp - writes a synthetic disc of GSC region files: a single field's
// regions, chosen regions, or whole northern, southern or both discs.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "constants.h"
#include "gsc/index.h"
#include "sexagesimal.h"
#include "regiontable.h"
#include "synth.h"

using namespace gsc;
using namespace support;

namespace {

// Printed whole by --help on stdout and by a run without arguments on stderr. The limits 9537 and
// 20 are plain text here and in the messages below, so they must be edited along with GSC_NREGIONS
// and SYNTH_MAX_DENSITY.
const char* const kUsage =
    "usage: gscgen [options] WHAT... DISC\n"
    "Writes synthetic Guide Star Catalog region files DISC/gsc/<band>/<NNNN>.gsc.\n"
    "WHAT (any of them, combined):\n"
    "  --field RA DEC FOV  the regions a field scan visits: RA hours and DEC degrees\n"
    "                      as sexagesimal text, FOV the diameter in degrees\n"
    "  --regions N,M,...   these region numbers (1 to 9537)\n"
    "  --north             the northern disc: every region north of -7.5 degrees\n"
    "  --south             the southern disc: every region south of +7.5 degrees\n"
    "  --all               every region\n"
    "Options:\n"
    "  --density X         scale the number of stars per region (0 < X <= 20; default 1)\n"
    "  --seed N            seed of the content (default 1)\n"
    "  --iso               file names with the ISO 9660 suffix \";1\"\n"
    "  --quiet             print nothing on success\n"
    "  --help, --version   print this text or the version on stdout and exit\n"
    "The probe region 4615 is added unless 4615 or 9490 is written anyway.\n";

// Reports a bad command line and ends the process with status 1.
[[noreturn]] void fail(const std::string& message) {
    fprintf(stderr, "gscgen: %s\n", message.c_str());
    fputs("usage: gscgen [options] WHAT... DISC (gscgen --help for more)\n", stderr);
    exit(1);
}

// Strict conversions: the whole text must be the number.
bool parseDouble(const char* text, double* value) {
    char* end = nullptr;
    // strtod sets errno only on trouble, so a value left by an earlier call would make a good
    // number look bad.
    errno = 0;
    *value = strtod(text, &end);
    // Empty text leaves end at text, and "1.5x" leaves it at the x. The isfinite test is needed
    // because strtod also accepts "inf" and "nan".
    return end != text && *end == '\0' && errno == 0 && std::isfinite(*value);
}

bool parseUnsigned(const char* text, uint64_t* value) {
    char* end = nullptr;
    errno = 0;
    // strtoull itself skips leading blanks and takes a sign, turning "-1" into
    // 18446744073709551615 without an error. Asking for a digit first stops that, and empty text
    // too.
    if (*text < '0' || *text > '9') return false;
    *value = strtoull(text, &end, 10);
    return *end == '\0' && errno == 0;
}

// Adds id to ids unless it is there already (seen marks the ones added).
void addRegion(std::vector<int>& ids, std::vector<char>& seen, int id) {
    // The id indexes seen directly, so callers must pass 0 to GSC_NREGIONS. A repeat is dropped
    // silently and the first mention fixes the region's place in the writing order.
    if (seen[id]) return;
    seen[id] = 1;
    ids.push_back(id);
}

// Region numbers of "N,M,..." into ids; fails on anything else.
void parseRegionList(const char* text, std::vector<int>& ids, std::vector<char>& seen) {
    std::string list(text);
    size_t start = 0;
    while (true) {
        size_t comma = list.find(',', start);
        std::string word = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        uint64_t id = 0;
        // An empty word, as in "5,,7" or after a trailing comma, fails in parseUnsigned. The range
        // is tested on the 64-bit value, before the cast to int could cut it down.
        if (!parseUnsigned(word.c_str(), &id) || id < 1 || id > GSC_NREGIONS)
            fail("bad region number '" + word + "' in --regions (1 to 9537)");
        addRegion(ids, seen, static_cast<int>(id));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

// The regions of the field RA (hours) DEC (degrees) FOV (degrees) into ids.
void addField(const char* raText, const char* decText, const char* fovText, std::vector<int>& ids,
              std::vector<char>& seen) {
    double raHours = 0;
    double decDeg = 0;
    double fovDeg = 0;
    if (scansex(raText, &raHours) != 0) fail(std::string("bad RA '") + raText + "' in --field");
    if (scansex(decText, &decDeg) != 0 || std::fabs(decDeg) > 90)
        fail(std::string("bad Dec '") + decText + "' in --field");
    if (!parseDouble(fovText, &fovDeg) || fovDeg <= 0 || fovDeg > 360)
        fail(std::string("bad FOV '") + fovText + "' in --field (degrees, above 0)");
    // Converted as the tool converts a field, so that its scan finds every
    // region; and as a caller of the library may, multiplying by radians per
    // degree, whose last bit can move a scan probe across a region's edge.
    using support::degreesToRadians;
    for (int id : synthFieldRegions(degreesToRadians(raHours * 15), degreesToRadians(decDeg), degreesToRadians(fovDeg)))
        addRegion(ids, seen, id);
    const double perDegree = support::kRadiansPerDegree;
    for (int id : synthFieldRegions(raHours * 15 * perDegree, decDeg * perDegree, fovDeg * perDegree))
        addRegion(ids, seen, id);
}

// The northern and southern discs share the bands next to the equator. With both options given,
// seen keeps those regions from being listed twice.
void addDisc(SynthDisc disc, std::vector<int>& ids, std::vector<char>& seen) {
    for (int id : synthDiscRegions(disc)) addRegion(ids, seen, id);
}

}  // namespace

int main(int argc, char** argv) {
    SynthParams params;
    std::vector<int> ids;
    // One slot more than there are regions, so that numbers from 1 up index it without a shift.
    std::vector<char> seen(GSC_NREGIONS + 1, 0);
    const char* root = nullptr;
    bool chosen = false;
    bool quiet = false;

    // The loop only collects choices, and files are written after it. A bad word anywhere on the
    // line therefore fails before anything reaches the disc directory.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Words the option takes: present or a failure naming the option.
        auto need = [&](int n) {
            // Counts words without looking at them. With argc 5 and --field at i = 2, the third
            // value would be argv[5], so 2 + 3 >= 5 fails.
            if (i + n >= argc) fail(arg + " needs " + std::to_string(n) + (n == 1 ? " value" : " values"));
        };
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            printf("gscgen %s\n", GSC_VERSION);
            return 0;
        } else if (arg == "--field") {
            need(3);
            addField(argv[i + 1], argv[i + 2], argv[i + 3], ids, seen);
            // Skips the values just read, so a negative declination such as "-5" is never taken
            // for an option.
            i += 3;
            chosen = true;
        } else if (arg == "--regions") {
            need(1);
            parseRegionList(argv[++i], ids, seen);
            chosen = true;
        } else if (arg == "--north" || arg == "--south" || arg == "--all") {
            addDisc(arg == "--north"   ? SynthDisc::North
                    : arg == "--south" ? SynthDisc::South
                                       : SynthDisc::All,
                    ids, seen);
            chosen = true;
        } else if (arg == "--density") {
            need(1);
            // The ++i happens in the first test, so argv[i] in the message below is already the
            // value and not the option.
            if (!parseDouble(argv[++i], &params.density) || params.density <= 0 ||
                params.density > SYNTH_MAX_DENSITY)
                fail(std::string("bad density '") + argv[i] + "' (above 0, at most 20)");
        } else if (arg == "--seed") {
            need(1);
            if (!parseUnsigned(argv[++i], &params.seed))
                fail(std::string("bad seed '") + argv[i] + "' (a whole number)");
        } else if (arg == "--iso") {
            params.iso = true;
        } else if (arg == "--quiet" || arg == "-q") {
            // Tested after all the known options. A lone "-" is too short to match and falls
            // through to be the disc directory.
            quiet = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            fail("unknown option " + arg);
        } else if (root != nullptr) {
            fail("more than one disc directory: " + std::string(root) + ", " + arg);
        } else {
            root = argv[i];
        }
    }
    if (argc == 1) {
        fputs(kUsage, stderr);
        return 1;
    }
    // An empty name is refused because root + "/gsc" would then start at the top of the file
    // system.
    if (root == nullptr || *root == '\0') fail("no disc directory given");
    if (!chosen) fail("nothing chosen to write: --field, --regions, --north, --south or --all");

    // Runs after all choices are known, since it searches ids for a probe region. It appends
    // without marking seen, so no addRegion call may follow.
    synthAddProbe(ids);
    long rows = 0;
    for (int id : ids) {
        std::string err;
        // The first failure ends the run with status 1, and files already written stay on disk.
        long n = synthWriteRegion(root, id, params, err);
        if (n < 0) {
            fprintf(stderr, "gscgen: %s\n", err.c_str());
            return 1;
        }
        rows += n;
    }
    // The region index the real discs carry, for the field's other readers.
    std::string err;
    // Has to follow the loop: writeRegionTable creates only the tables directory, while
    // synthWriteRegion creates root. The probe guarantees that the loop runs at least once.
    if (writeRegionTable(root, params.iso, err) != 0) {
        fprintf(stderr, "gscgen: %s\n", err.c_str());
        return 1;
    }
    // The count includes a probe region that was added without being asked for.
    if (!quiet) printf("gscgen: wrote %zu region files, %ld rows, below %s/gsc\n", ids.size(), rows, root);
    return 0;
}
