// fuzz_disc.cpp - arbitrary bytes as a disc region file: written once per
// input as region 1's table below a scratch mount point, then opened, walked
// and read to its end as the region visit reads it. Besides the sanitizers'
// checks, every promise of the reader is checked: one-line messages, nothing
// left open, no more rows than the header counts, no row that the file does
// not hold, the count its NAXIS2 card spells (never wrapped round into a
// small one), no NaN or infinity in an entry; the fast decimal conversion
// must give exactly what "%lf" gives on the same field text, and the fast row
// decoder (either path) what the row parse gives on every row it takes.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "fitsregion.h"
#include "fuzzutil.h"
#include "internals.h"
#include "gsc/disc.h"
#include "gsc/index.h"
#include "gsc/rowdecode.h"

using namespace gsc;

namespace {

struct Disc {
    Region region;     // region 1 as the index describes it
    std::string file;  // its table's path below the scratch mount point
};

const Disc& disc() {
    static const Disc d = [] {
        Disc s{};
        if (gscRegionById(1, &s.region, nullptr, nullptr) != 0) fuzzFail("region 1");
        const std::string& mount = fuzzScratch();
        fuzzMkdir(mount + "/gsc");
        fuzzMkdir(mount + "/gsc/" + s.region.dir);
        s.file = mount + "/gsc/" + s.region.dir + "/" + s.region.file;
        static const char* mounts[1];
        mounts[0] = mount.c_str();
        testConfig().cdpaths = mounts;
        testConfig().ncdpaths = 1;
        return s;
    }();
    return d;
}

// Compares the reader's decimal conversion with the reference on fields cut
// from the input at the row's decimal widths.
void checkDecimals(const uint8_t* data, size_t size) {
    static const int kWidths[] = {5, 9, 16};
    constexpr size_t kSpan = 512;  // bytes of the input cut into fields
    for (int width : kWidths) {
        for (size_t at = 0; at + static_cast<size_t>(width) <= size && at < kSpan; at += 3) {
            const char* field = reinterpret_cast<const char*>(data + at);
            const double got = gscParseDecimal(field, width);
            const double want = fitsScanDecimal(field, width);
            if (!(got == want) || std::signbit(got) != std::signbit(want)) {
                fuzzFail("gscParseDecimal differs from %lf");
            }
        }
    }
}

// Compares the fast row decoder, on both of its paths, with the row parse
// on rows cut from the input.
void checkRows(const uint8_t* data, size_t size) {
    constexpr size_t kSpan = 512;  // bytes of the input cut into rows
    for (int path : {kRowPortable, kRowVector}) {
        gscRowDecodeSelect(path);
        for (size_t at = 0; at + GSC_ROWLEN <= size && at < kSpan; at += 7) {
            const char* row = reinterpret_cast<const char*>(data + at);
            Entry want{}, got{};
            gscDecodeRow(row, &want);
            const auto same = [](double a, double b) { return memcmp(&a, &b, sizeof a) == 0; };
            // A row the fast decoder takes off the sky goes on to the parse,
            // as the reader does; every other row it takes is the parse's.
            if (!gscDecodeRowPlain(row, &got) || !gscOnTheSky(&got)) continue;
            if (got.id != want.id || got.cls != want.cls || !same(got.ra, want.ra) ||
                !same(got.dec, want.dec) || !same(got.mag, want.mag)) {
                fuzzFail("the fast row decoder differs from the row parse");
            }
        }
    }
    gscRowDecodeSelect(kRowVector);
}

// The row count an opened file must report: that of its first card after
// the first that reads "NAXIS2  =" and a number, held within int.
bool headerCount(const uint8_t* data, size_t size, long long* count) {
    constexpr size_t kCard = 80;
    for (size_t at = kCard; at + kCard <= size; at += kCard) {
        std::string card(reinterpret_cast<const char*>(data + at), kCard);
        long long v = 0;
        if (sscanf(card.c_str(), "NAXIS2  =%lld", &v) == 1) {
            *count = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v;
            return true;
        }
    }
    return false;
}

// One line, NUL-terminated within the buffer, and not empty.
void checkMessage(const char* msg) {
    const void* end = memchr(msg, '\0', GSC_MSGLEN);
    if (end == nullptr) fuzzFail("message not terminated");
    if (msg[0] == '\0') fuzzFail("failure without a message");
    if (strchr(msg, '\n') != nullptr) fuzzFail("message of more than one line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Disc& d = disc();
    fuzzWriteFile(d.file, data, size);

    char msg[GSC_MSGLEN];
    msg[0] = '\0';
    testFetch()->lmsg = msg;
    Region region = d.region;
    region.fd = -1;
    region.nstars = 0;
    if (gscOpenRegion(testFetch(), &region) != 0) {
        if (region.fd >= 0) fuzzFail("failed open left a file open");
        checkMessage(msg);
    } else {
        if (region.fd < 0) fuzzFail("open succeeded without a file");
        const int count = region.nstars;
        long long spelt = 0;
        if (!headerCount(data, size, &spelt) || spelt != count) fuzzFail("row count differs from NAXIS2");
        long delivered = 0;
        Entry entry;
        while (gscGetNextEntry(testFetch(), &region, &entry) == 0) {
            ++delivered;
            // A position on the sky or none (both NaN); a finite magnitude or none.
            const bool none = std::isnan(entry.ra) && std::isnan(entry.dec);
            const bool onSky = entry.ra >= 0 && entry.ra <= 2 * GSC_PI && std::fabs(entry.dec) <= GSC_PI / 2;
            if (!(none || onSky) || std::isinf(entry.mag)) fuzzFail("an entry off the sky or infinite");
            if (delivered > count) fuzzFail("more rows than the header counts");
        }
        if (static_cast<size_t>(delivered) * GSC_ROWLEN > size) fuzzFail("rows the file does not hold");
        if (count > 0 && region.nstars != count - delivered) fuzzFail("row count out of step");
        gscCloseRegion(testFetch(), &region);
        if (region.fd >= 0) fuzzFail("close left the file open");
    }
    checkDecimals(data, size);
    checkRows(data, size);
    testFetch()->lmsg = nullptr;
    return 0;
}
