// lookup.cpp - the run of --id: each star named looked up where a field
// would read it, all its rows listed in file order.
#include <cstdio>
#include <vector>

#include "selection.h"

namespace {

int keepRow(const GSCStar* star, void* ctx) {
    static_cast<std::vector<ListedStar>*>(ctx)->push_back(listedStarOf(*star));
    return 0;
}

}  // namespace

int runLookup(const CommandLine& cl, int jobs) {
    char msg[GSC_MSGLEN];
    msg[0] = '\0';
    GSCCatalog* cat = openCatalog(cl, jobs, false, msg);
    if (cat == nullptr) {
        std::fprintf(stderr, "%s\n", msg);
        return 1;
    }
    ListingField none{0, 0, 0, 0};
    none.centre = false;
    beginListing(stdout, cl.format, none);
    int status = 0;
    std::vector<ListedStar> rows;
    for (const StarId& id : cl.ids) {
        rows.clear();
        const int n = GSCCatalogFind(cat, id.region, id.star, keepRow, &rows, msg);
        if (n < 0) {
            std::fprintf(stderr, "%s\n", msg);
            status = 1;
        } else if (n == 0) {
            std::fprintf(stderr, "GSC %04d-%04d: no such star\n", id.region, id.star);
            status = 1;
        }
        // A repeated star's distances are from its first row.
        ListingField first = none;
        if (!rows.empty()) {
            first.ra = rows[0].obj.ra;
            first.dec = rows[0].obj.dec;
        }
        for (const ListedStar& s : rows) writeListingRow(stdout, cl.format, first, s);
    }
    endListing(stdout, cl.format);
    GSCClose(cat);
    return status;
}
