// The fast row decoder against the disc reader's own parse: the same id,
// class and doubles (bit for bit) for every row it takes (a position off the
// sky compared with the fields' "%lf" values, which the parse makes none), every row of the
// synthetic discs and every plain field text taken; with the portable path
// forced, no row taken (the parse decodes them all).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "fitsregion.h"
#include "gsc/disc.h"
#include "gsc/rowdecode.h"
#include "synth.h"

using namespace gsc;

namespace {

// A plain row: id, RA, Dec, position error, magnitude, its error, band,
// class, plate, flag.
const std::string kRow =
    std::string(" 1234") + "  0.00000" + "-89.99999" + "  0.2" + "12.34" + " 0.3" + " 1" + "3" + "0001" + "F";

uint64_t bits(double v) {
    uint64_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

// Decodes row both ways; a difference fails the test, naming the row.
// Returns whether the fast decoder took the row.
bool sameAsParse(const char* row) {
    Entry want{}, got{};
    gscDecodeRow(row, &want);
    // The parse makes a position off the sky none; the fast decoder leaves it
    // as read, which is the fields' "%lf" values in radians.
    if (std::isnan(want.ra)) {
        want.ra = gscParseDecimal(row + 5, 9) * GSC_PI / 180;
        want.dec = gscParseDecimal(row + 14, 9) * GSC_PI / 180;
    }
    if (!gscDecodeRowPlain(row, &got)) return false;
    if (got.id != want.id || got.cls != want.cls || bits(got.ra) != bits(want.ra) ||
        bits(got.dec) != bits(want.dec) || bits(got.mag) != bits(want.mag)) {
        ADD_FAILURE() << "row \"" << std::string(row, GSC_ROWLEN) << "\": id " << got.id << "/" << want.id
                      << " cls " << got.cls << "/" << want.cls << " ra " << got.ra << "/" << want.ra
                      << " dec " << got.dec << "/" << want.dec << " mag " << got.mag << "/" << want.mag;
    }
    return true;
}

// The row of kRow's plate, band and class holding these values, printed as
// the catalog prints them.
std::string plainRow(int id, long raE5, long decE5, int magE2) {
    FitsRow r;
    r.id = id;
    r.raE5 = raE5;
    r.decE5 = decE5;
    r.magE2 = magE2;
    r.cls = 3;
    std::string row(GSC_ROWLEN, ' ');
    fitsFormatRow(r, row.data());
    return row;
}

// The decoding path of a test, forced for its duration; the vector path is
// skipped where the processor lacks it.
class PathTest {
protected:
    void usePath(int path) {
        path_ = path;
        if (gscRowDecodeSelect(path) != path) GTEST_SKIP() << "no SSSE3/SSE4.1 on this processor";
    }
    ~PathTest() { gscRowDecodeSelect(kRowVector); }
    // Whether the decoder must take a plain row: on the vector path; the
    // portable one takes none.
    bool mustTake() const { return path_ == kRowVector; }
    // Decodes row both ways (sameAsParse) and checks that the path took it
    // or, forced to the portable one, did not.
    void expectTaken(const char* row) {
        EXPECT_EQ(sameAsParse(row), mustTake()) << "\"" << std::string(row, GSC_ROWLEN) << "\"";
    }

private:
    int path_ = kRowVector;
};

std::string pathName(int path) { return path == kRowVector ? "Vector" : "Portable"; }

// Every row of a synthetic disc, in shards of its regions, on the vector path.
constexpr int kDiscShards = 4;
class DiscRows : public PathTest, public testing::TestWithParam<std::tuple<SynthDisc, int>> {};

TEST_P(DiscRows, EveryRowTakenAndSame) {
    const auto [disc, shard] = GetParam();
    usePath(kRowVector);
    if (IsSkipped()) return;
    const std::vector<int> regions = synthDiscRegions(disc);
    SynthParams params;
    std::vector<FitsRow> rows;
    char row[GSC_ROWLEN];
    long checked = 0;
    for (size_t k = static_cast<size_t>(shard); k < regions.size(); k += kDiscShards) {
        ASSERT_EQ(synthRegionRows(regions[k], params, rows), 0);
        for (const FitsRow& r : rows) {
            fitsFormatRow(r, row);
            ASSERT_TRUE(sameAsParse(row))
                << "region " << regions[k] << " row not taken: \"" << std::string(row, GSC_ROWLEN) << "\"";
            ++checked;
        }
        if (HasFailure()) return;
    }
    EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(Discs, DiscRows,
                         testing::Combine(testing::Values(SynthDisc::North, SynthDisc::South),
                                          testing::Range(0, kDiscShards)),
                         [](const auto& info) {
                             return (std::get<0>(info.param) == SynthDisc::North ? std::string("North")
                                                                                 : "South") +
                                    std::to_string(std::get<1>(info.param));
                         });

class Decoder : public PathTest, public testing::TestWithParam<int> {};

// Hostile texts in each field: whatever the fast decoder takes, it reads as
// the parse does; the plain forms among them it takes.
TEST_P(Decoder, HostileFields) {
    usePath(GetParam());
    if (IsSkipped()) return;
    struct Field {
        int at, width;
    };
    const Field id{0, 5}, ra{5, 9}, dec{14, 9}, mag{28, 5};
    struct Case {
        Field field;
        const char* text;
        bool plain;  // the fast decoder must take it
    };
    const Case cases[] = {
        {ra, "  0.00000", true},
        {ra, "359.99999", true},
        {ra, "000.00001", true},
        {ra, " 00.12345", true},
        {ra, "+12.34567", true},
        {ra, " +1.23456", true},
        {ra, " -0.00000", true},
        {ra, "-0.000001", false},
        {ra, "-00.00000", true},
        {ra, "999.99999", true},
        {ra, "   .12345", false},
        {ra, "  1.2345 ", false},
        {ra, "  1.23 45", false},
        {ra, " 1 .23456", false},
        {ra, "\t 1.23456", false},
        {ra, " \t1.23456", false},
        {ra, "  1e+0001", false},
        {ra, " 1.2345e1", false},
        {ra, "  1..2345", false},
        {ra, "  1.2.345", false},
        {ra, " 1-.23456", false},
        {ra, "- 1.23456", false},
        {ra, "+-1.23456", false},
        {ra, "--1.23456", false},
        {ra, " 1.23456-", false},
        {ra, "      inf", false},
        {ra, "      nan", false},
        {ra, "-inf     ", false},
        {ra, "  nan(12)", false},
        {ra, "0x1.8p+01", false},
        {ra, "\xff\xff\xff.12345", false},
        {ra, "12\xff.12345", false},
        {ra, "  1.2345\xff", false},
        {ra, "123456789", false},
        {ra, "         ", false},
        {ra,
         "123.\0"
         "2345",
         false},
        {ra, "1234.5678", false},
        {ra, "  -.00001", false},
        {dec, "-89.99999", true},
        {dec, "+89.99999", true},
        {dec, " -0.00001", true},
        {dec, " +0.00000", true},
        {dec, "-90.00000", true},
        {dec, "-8 .99999", false},
        {dec, " - 0.0000", false},
        {dec, " 0.000001", false},
        {dec, "0.0000001", false},
        {dec,
         "-\xb0"
         "9.99999",
         false},
        {dec, "  9.9999/", false},
        {dec, "  9.9999:", false},
        {dec, "  /.99999", false},
        {dec, "  :.99999", false},
        {mag, "12.34", true},
        {mag, " 1.23", true},
        {mag, "-1.23", true},
        {mag, "+1.23", true},
        {mag, "01.23", true},
        {mag, "99.99", true},
        {mag, " .123", false},
        {mag, "1.234", false},
        {mag, "12.3 ", false},
        {mag, "  nan", false},
        {mag, "1e+01", false},
        {mag, "\t1.23", false},
        {mag, "--.23", false},
        {mag, "-.123", false},
        {mag, "12..3", false},
        {mag,
         "\xff"
         "1.23",
         false},
        {id, " 1234", true},
        {id, "01234", true},
        {id, "99999", true},
        {id, "  -42", true},
        {id, "  +42", true},
        {id, "-9999", true},
        {id, "    0", true},
        {id, "1234 ", false},
        {id, "\t  -7", false},
        {id, "12a34", false},
        {id, "     ", false},
        {id, "abcde", false},
        {id, " - 12", false},
        {id, "+-123", false},
        {id, "1e3  ", false},
        {id, "\xff\xff\xff\xff\xff", false},
    };
    for (const Case& c : cases) {
        std::string row = kRow;
        row.replace(static_cast<size_t>(c.field.at), static_cast<size_t>(c.field.width), c.text,
                    static_cast<size_t>(c.field.width));
        ASSERT_EQ(row.size(), kRow.size());
        const bool taken = sameAsParse(row.data());
        if (c.plain) {
            EXPECT_EQ(taken, mustTake()) << "\"" << row << "\"";
        }
    }
    // Every class byte, and every byte in the point's place.
    for (int b = 0; b < 256; ++b) {
        std::string row = kRow;
        row[39] = static_cast<char>(b);
        expectTaken(row.data());
        for (int at : {ra.at + 3, dec.at + 3, mag.at + 2}) {
            row = kRow;
            row[static_cast<size_t>(at)] = static_cast<char>(b);
            EXPECT_EQ(sameAsParse(row.data()), b == '.' && mustTake()) << "byte " << b << " at " << at;
        }
    }
}

// Random rows: each byte of the decoded fields drawn mostly from the bytes a
// field is made of, so that nearly plain rows are common.
TEST_P(Decoder, RandomRows) {
    usePath(GetParam());
    if (IsSkipped()) return;
    std::mt19937_64 rng(20);
    const char common[] = "0123456789 .-+";
    std::string row = kRow;
    long taken = 0;
    constexpr long kRows = 3000000;
    for (long n = 0; n < kRows; ++n) {
        const uint64_t r = rng();
        const int flips = 1 + static_cast<int>(r % 4);
        // A plain row of random values, then a few bytes spoilt.
        row = plainRow(static_cast<int>(rng() % 109999) - 9999, static_cast<long>(rng() % 46000000),
                       static_cast<long>(rng() % 18000000) - 9000000, static_cast<int>(rng() % 10999) - 999);
        for (int k = 0; k < flips && (r >> 8) % 3 != 0; ++k) {
            const uint64_t s = rng();
            static constexpr int kDecoded[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                               15, 16, 17, 18, 19, 20, 21, 22, 28, 29, 30, 31, 32, 39};
            const int at = kDecoded[s % std::size(kDecoded)];
            row[static_cast<size_t>(at)] =
                (s >> 16) % 8 == 0 ? static_cast<char>(s >> 24) : common[(s >> 24) % (sizeof common - 1)];
        }
        taken += sameAsParse(row.data());
        if (HasFailure()) return;
    }
    if (mustTake()) {
        EXPECT_GT(taken, kRows / 4);
    } else {
        EXPECT_EQ(taken, 0);
    }
}

// Every star number I5 prints and every magnitude F5.2 prints, both signs.
TEST_P(Decoder, EveryIdAndMagnitude) {
    usePath(GetParam());
    if (IsSkipped()) return;
    for (int v = -9999; v <= 99999; ++v) {
        const std::string row = plainRow(v, 0, 0, 1234);
        ASSERT_EQ(sameAsParse(row.data()), mustTake()) << row;
    }
    for (int v = -999; v <= 9999; ++v) {
        const std::string row = plainRow(1234, 0, 0, v);
        ASSERT_EQ(sameAsParse(row.data()), mustTake()) << row;
    }
}

// Blocks of rows, plain ones with a spoilt or off-the-sky row here and there:
// a block decoded at once gives, up to the first row the single-row decoder
// does not take (or takes off the sky), what that decoder gives, and stops there.
TEST_P(Decoder, BlocksAsRows) {
    usePath(GetParam());
    if (IsSkipped()) return;
    std::mt19937_64 rng(21);
    constexpr int kBlock = 64;
    std::string block(kBlock * GSC_ROWLEN, ' ');
    for (int n = 0; n < 20000; ++n) {
        for (int i = 0; i < kBlock; ++i) {
            std::string row =
                plainRow(static_cast<int>(rng() % 99999), static_cast<long>(rng() % 36000000),
                         static_cast<long>(rng() % 18000000) - 9000000, static_cast<int>(rng() % 2000));
            const uint64_t r = rng();
            if (r % 100 == 0) row[5 + (r >> 8) % 9] = '\t';     // not plain
            if (r % 100 == 1) memcpy(&row[5], "400.00000", 9);  // off the sky
            if (r % 100 == 2) memcpy(&row[0], "     ", 5);      // no star number
            memcpy(&block[static_cast<size_t>(i) * GSC_ROWLEN], row.data(), GSC_ROWLEN);
        }
        const int from = static_cast<int>(rng() % kBlock);
        Entry got[kBlock];
        const int k =
            gscDecodeRowsPlain(block.data() + static_cast<size_t>(from) * GSC_ROWLEN, kBlock - from, got);
        ASSERT_GE(k, 0);
        ASSERT_LE(k, kBlock - from);
        if (!mustTake()) {
            ASSERT_EQ(k, 0);
        }
        for (int i = 0; i <= k && from + i < kBlock; ++i) {
            const char* row = block.data() + static_cast<size_t>(from + i) * GSC_ROWLEN;
            Entry want{};
            const bool taken = gscDecodeRowPlain(row, &want) && gscOnTheSky(&want);
            if (i == k) {
                ASSERT_FALSE(taken) << "stopped before \"" << std::string(row, GSC_ROWLEN) << "\"";
                break;
            }
            ASSERT_TRUE(taken) << std::string(row, GSC_ROWLEN);
            ASSERT_TRUE(got[i].id == want.id && got[i].cls == want.cls && bits(got[i].ra) == bits(want.ra) &&
                        bits(got[i].dec) == bits(want.dec) && bits(got[i].mag) == bits(want.mag))
                << std::string(row, GSC_ROWLEN);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Decoder, testing::Values(kRowPortable, kRowVector),
                         [](const auto& info) { return pathName(info.param); });

// Every value F9.5 prints: 0 to 999.99999 and -0.00000 to -99.99999, in RA
// and in Dec, in shards of the values; on the vector path (the portable one
// takes no row, as the tests above show).
constexpr long kF95Values = 100000000;   // 0 to 999.99999 in steps of 1e-5
constexpr long kF95Negative = 10000000;  // -0.00000 to -99.99999
constexpr int kSweepShards = 16;
class F95Sweep : public PathTest, public testing::TestWithParam<int> {};

// The texts of F9.5 fields from their parts: the integer part (blanks, a
// minus for the negative ones, digits) and the five decimals.
struct F95Parts {
    char positive[1000][3];  // 0 to 999
    char negative[100][3];   // -0 to -99
    char decimals[100000][5];
    F95Parts() {
        char text[16];
        for (int i = 0; i < 1000; ++i) {
            snprintf(text, sizeof text, "%3d", i);
            memcpy(positive[i], text, 3);
        }
        for (int i = 0; i < 100; ++i) {
            snprintf(text, sizeof text, "%3s", ("-" + std::to_string(i)).c_str());
            memcpy(negative[i], text, 3);
        }
        for (int i = 0; i < 100000; ++i) {
            snprintf(text, sizeof text, "%05d", i);
            memcpy(decimals[i], text, 5);
        }
    }
    // The field of v (1e-5 steps) into out[9], negated when minus.
    void put(char* out, long v, bool minus) const {
        memcpy(out, minus ? negative[v / 100000] : positive[v / 100000], 3);
        out[3] = '.';
        memcpy(out + 4, decimals[v % 100000], 5);
    }
};

TEST_P(F95Sweep, EveryValue) {
    const int shard = GetParam();
    usePath(kRowVector);
    if (IsSkipped()) return;
    static const auto* parts = new F95Parts;
    std::string row = plainRow(1234, 0, 0, 1234);
    const long step = kF95Values / kSweepShards;
    for (long v = shard * step; v < (shard + 1) * step; ++v) {
        // RA positive, Dec negative where it can be; then the other way round.
        const bool negative = v < kF95Negative;
        parts->put(&row[5], v, false);
        parts->put(&row[14], v, negative);
        ASSERT_TRUE(sameAsParse(row.data())) << row;
        if (negative) {
            parts->put(&row[5], v, true);
            parts->put(&row[14], v, false);
            ASSERT_TRUE(sameAsParse(row.data())) << row;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, F95Sweep, testing::Range(0, kSweepShards));

}  // namespace
