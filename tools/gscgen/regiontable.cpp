// regiontable.cpp - the region index table every generated disc carries.
#include "regiontable.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "fitsregion.h"
#include "gsc/index.h"

namespace {

constexpr double kCentisecondsPerRadian = 12 / gsc::GSC_PI * 360000;  // 0.01 s of time
constexpr double kTenthMinutesPerRadian = 180 / gsc::GSC_PI * 600;    // 0.1 arc minute
// An edge on a whole step can come out of the floating-point product a hair off it. Without this
// slack, 44999.9999999 would floor to 44999 instead of 45000, and the matching upper edge could be
// pushed up a step.
constexpr double kExact = 1e-6;  // units an edge may miss a whole step by and still be on it

// The first bytes count from 1 and must agree with the offsets in regionTableRow: RA_H_LOW at 7 is
// out + 6, DECSI_HI at 40 is out + 39.
constexpr FitsColumn kColumns[] = {
    {"REG_NO", 1, "I5"},      {"RA_H_LOW", 7, "I2"},    {"RA_M_LOW", 10, "I2"},  {"RA_S_LOW", 13, "F5.2"},
    {"RA_H_HI", 19, "I2"},    {"RA_M_HI", 22, "I2"},    {"RA_S_HI", 25, "F5.2"}, {"DECSI_LO", 31, "A1"},
    {"DEC_D_LO", 32, "I2"},   {"DEC_M_LO", 35, "F4.1"}, {"DECSI_HI", 40, "A1"},  {"DEC_D_HI", 41, "I2"},
    {"DEC_M_HI", 44, "F4.1"},
};
constexpr int kColumnCount = static_cast<int>(sizeof kColumns / sizeof kColumns[0]);

// "hh mm ss.ss" of a count of 0.01 s of time, into out[0..10].
void putRa(char* out, long cs) {
    char text[64];
    snprintf(text, sizeof text, "%2ld %2ld %2ld.%02ld", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
    memcpy(out, text, 11);
}

// "sdd mm.m" of a sign and a count of 0.1 arc minute, into out[0..7].
void putDec(char* out, char sign, long tenths) {
    char text[64];
    snprintf(text, sizeof text, "%c%2ld %2ld.%1ld", sign, tenths / 600, tenths / 10 % 60, tenths % 10);
    memcpy(out, text, 8);
}

}  // namespace

int regionTableRow(int regionId, char* out) {
    gsc::Region r{};
    double width = 0, height = 0;
    if (gsc::gscRegionById(regionId, &r, &width, &height) != 0) return -1;
    // The helpers fill only their own columns, so the gaps between them must be blanked first.
    memset(out, ' ', REGIONS_ROWLEN);
    char id[8];
    snprintf(id, sizeof id, "%5d", regionId);
    memcpy(out, id, 5);
    putRa(out + 6, static_cast<long>(std::floor(r.ra0 * kCentisecondsPerRadian + kExact)));
    putRa(out + 18, static_cast<long>(std::ceil((r.ra0 + width) * kCentisecondsPerRadian - kExact)));
    const char sign = r.south ? '-' : '+';
    // dec0 is a distance from the equator in both hemispheres, so adding height moves toward the
    // pole.
    putDec(out + 30, sign, std::lround(r.dec0 * kTenthMinutesPerRadian));
    putDec(out + 39, sign, std::lround((r.dec0 + height) * kTenthMinutesPerRadian));
    return 0;
}

std::string regionTableFile() {
    std::string f = fitsTableFile({"Guide Star Catalog region index: one row per region.",
                                   "Synthetic disc written by gscgen; not the published catalog."},
                                  kColumns, kColumnCount, REGIONS_ROWLEN, GSC_NREGIONS, "REGIONS");
    char row[REGIONS_ROWLEN];
    for (int id = 1; id <= GSC_NREGIONS; ++id) {
        regionTableRow(id, row);
        f.append(row, REGIONS_ROWLEN);
    }
    // The headers already fill whole blocks, so this pads only the rows' last block.
    fitsPadBlock(f);
    return f;
}

int writeRegionTable(const std::string& root, bool iso, std::string& err) {
    const std::string dir = root + "/tables";
    // Only the last level is made; root must exist, which main ensures by writing the regions
    // first.
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        err = dir + ": " + strerror(errno);
        return -1;
    }
    const std::string path = dir + (iso ? "/regions.tbl;1" : "/regions.tbl");
    const std::string bytes = regionTableFile();
    FILE* fp = fopen(path.c_str(), "wb");
    if (fp == nullptr) {
        err = path + ": " + strerror(errno);
        return -1;
    }
    const bool written = fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    // fclose comes first in the test so that the file is closed even after a short write, and its
    // own flush errors count too.
    if (fclose(fp) != 0 || !written) {
        err = path + ": " + strerror(errno != 0 ? errno : EIO);
        return -1;
    }
    return 0;
}
