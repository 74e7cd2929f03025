// fitstable_unavailable.cpp - the FITS tables of a tool built without
// CFITSIO's headers: --format=fits is refused before the run, saying what to
// install; the writer fails if it is called all the same.
#include <cstring>

#include "chartfits.h"
#include "fitstable.h"

namespace {
constexpr char kWhy[] = "this starhaul was built without CFITSIO";
}  // namespace

bool fitsTablesAvailable() { return false; }

struct FitsTable::State {};
FitsTable::FitsTable() = default;
FitsTable::~FitsTable() = default;

int FitsTable::begin(const ListingField&, std::span<const VotableParam>, char* msg, size_t len) {
    std::snprintf(msg, len, "FITS table: %s", kWhy);
    return -1;
}
int FitsTable::add(const StarValues&, int, char* msg, size_t len) { return begin({}, {}, msg, len); }
int FitsTable::finish(FILE*, char* msg, size_t len) { return begin({}, {}, msg, len); }

void beginFitsListing(const ListingField&) {}
void writeFitsListingRow(const StarValues&, int) {}
void endFitsListing(FILE*) {}
const char* fitsListingFailure() { return nullptr; }  // --format=fits is refused before the run

std::string chartFitsImage(const ChartOptions&, const ChartField&, const std::vector<ChartStar>&, const char*,
                           ChartPlan*, std::string*) {
    return std::string(kWhy) + ": install libcfitsio-dev and build it again";
}

const char kFitsUnavailable[] =
    "--format=fits: this starhaul was built without CFITSIO: install libcfitsio-dev and build it again";
