// hints.cpp - the hint line after a failed setup or fetch.
#include "hints.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <starhaul/gsc.h>

#include "printable.h"
#include "sources.h"

using support::printable;
using support::Sources;

namespace {

constexpr char kNoGscFiles[] = "No GSC files in ";

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A band directory's name: n or s and four digits ("n0000", "s5230").
bool isBandName(const char* name) {
    if ((name[0] != 'n' && name[0] != 's') || std::strlen(name) != 5) return false;
    for (int k = 1; k < 5; k++) {
        if (name[k] < '0' || name[k] > '9') return false;
    }
    return true;
}

// The subdirectories of dir, sorted, so that a hint does not depend on the
// order the file system lists them in.
std::vector<std::string> subdirectories(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (isDirectory(dir + "/" + e->d_name)) names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The directory holding dir: its path up to the last slash ("." for none).
std::string parentOf(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : dir.substr(0, slash);
}

// The hint of format and its arguments.
[[gnu::format(printf, 1, 2)]] std::string hint(const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string line(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    return line;
}

// A mount point one level off: dir is itself a disc's gsc folder, or one of
// its folders holds the gsc folder. Returns the hint then, else "".
std::string hintMountLevel(const std::string& dir) {
    if (isDirectory(dir + "/gsc")) return "";
    const std::vector<std::string> subs = subdirectories(dir);
    for (const std::string& s : subs) {
        if (isBandName(s.c_str())) {
            return hint("%s is a disc's gsc folder; the mount point is the directory above it: %s",
                        printable(dir).c_str(), printable(parentOf(dir)).c_str());
        }
    }
    for (const std::string& s : subs) {
        if (isDirectory(dir + "/" + s + "/gsc")) {
            return hint("%s/%s holds the gsc folder; give that directory as the mount point",
                        printable(dir).c_str(), printable(s).c_str());
        }
    }
    return "";
}

// The cache file of region below base, from the band in its table path
// ("gsc/s5230/8470.gsc" gives base/s5230/8470.ech).
std::string cacheFileOf(const std::string& base, const char* table) {
    const char* band = table + 4;  // after "gsc/"
    const char* slash = std::strchr(band, '/');
    const std::string name(slash + 1, std::strcspn(slash + 1, "."));
    return base + "/" + std::string(band, static_cast<size_t>(slash - band)) + "/" + name + ".ech";
}

// The first region of the field that the run finds neither in the cache (when
// it reads one) nor, with discs, on any of them: its number and table path;
// 0 when there is none.
int firstMissingRegion(const Sources& src, const GSCField& field, bool withDiscs, char* table, size_t tableLen,
                       int* south) {
    std::vector<int> ids(GSC_NREGIONS);
    char msg[GSC_MSGLEN];
    const int n = GSCFieldRegions(&field, ids.data(), GSC_NREGIONS, msg);
    for (int k = 0; k < n && k < GSC_NREGIONS; k++) {
        if (GSCRegionFile(ids[k], table, tableLen, south) != 0) continue;
        if (src.useCache && isFile(cacheFileOf(src.cache, table))) continue;
        bool found = false;
        for (size_t d = 0; withDiscs && d < src.discs.size() && !found; d++) {
            const std::string path = src.discs[d] + "/" + table;
            found = isFile(path) || isFile(path + ";1");
        }
        if (!found) return ids[k];
    }
    return 0;
}

// A mount point is a disc of one side when it holds that side's probe
// region (the file the setup proves a mount point by).
bool isDiscOfSide(const std::string& mount, int south) {
    const std::string probe = mount + (south != 0 ? "/gsc/s8230/9490.gsc" : "/gsc/n8230/4615.gsc");
    return isFile(probe) || isFile(probe + ";1");
}

bool startsWith(const char* text, const std::string& prefix) {
    return std::strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

}  // namespace

namespace support {

std::string failureHint(const Sources& src, const GSCField* field, const char* msg) {
    char table[64];
    int south = 0;
    if (src.useDisc && startsWith(msg, kNoGscFiles)) {
        for (const std::string& d : src.discs) {
            const std::string h = hintMountLevel(d);
            if (!h.empty()) return h;
        }
        // The first run on a machine, with no disc named at all.
        if (src.discs.size() == 1 && src.discs[0] == cdpath_default && !isDirectory(src.discs[0] + "/gsc")) {
            return hint("no disc at %s: name its mount point with -r DIR or STARHAUL_DISC=DIR "
                        "(a demo disc: gscgen --field 5:35:17 -5:23:28 2 DIR)",
                        cdpath_default);
        }
        for (const std::string& d : src.discs) {
            if (!isDirectory(d + "/gsc")) return "";
        }
        const int region = field == nullptr ? 0 : firstMissingRegion(src, *field, true, table, sizeof table, &south);
        if (region == 0) return "";
        const char* side = south != 0 ? "southern" : "northern";
        for (const std::string& d : src.discs) {
            if (!isDiscOfSide(d, south)) continue;
            // The disc of its side is given but lacks the file.
            return hint("region %d (%s) is missing from the %s disc at %s", region, table, side,
                        printable(d).c_str());
        }
        return hint("region %d (%s) is on the %s disc; add its mount point with --disc", region, table, side);
    }
    if (!src.useCache) return "";
    struct stat st;
    if (startsWith(msg, src.cache + ": ") && stat(src.cache.c_str(), &st) != 0 && errno == ENOENT) {
        return "the cache base directory must exist: create it, or run with -a";
    }
    const std::string notThere = std::string(".ech: ") + std::strerror(ENOENT);
    const size_t len = std::strlen(msg);
    if (!src.useDisc && field != nullptr && len >= notThere.size() &&
        std::strcmp(msg + len - notThere.size(), notThere.c_str()) == 0) {
        const int region = firstMissingRegion(src, *field, false, table, sizeof table, &south);
        if (region != 0) return hint("region %d is not in the cache yet: run once with the disc", region);
    }
    return "";
}

}  // namespace support

void writeFailureHint(FILE* fp, const CommandLine& cl, const char* msg) {
    GSCField field{};
    field.ra = cl.ra;
    field.dec = cl.dec;
    field.fov = cl.fov;
    field.mag = cl.mag;
    const std::string h = support::failureHint(support::sourcesOf(cl), &field, msg);
    if (!h.empty()) std::fprintf(fp, "starhaul: %s\n", h.c_str());
}
