// Cache region files: names, the header line, the record encoding, header
// validation, truncated files, and the temporary file that becomes the cache
// file only when complete.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gsc/cache.h"
#include "gsc/index.h"
#include "testutil.h"

using namespace gsc;

namespace {

constexpr double kSpan = 0.06981317007977318;  // the position span of a record: 4 degrees
// 65536 codes have 65535 steps between them, so one step is about 1.07e-6 radians, or 0.22 seconds
// of arc.
constexpr double kStep = kSpan / 65535;        // one position step, radians

// Region 4774: band s0000, southern, corner 82.5 deg / 3.75 deg.
Region region4774(int nstars = 0) {
    Region r{};
    snprintf(r.dir, sizeof r.dir, "s0000");
    snprintf(r.file, sizeof r.file, "4774.gsc");
    r.south = 1;
    r.id = 4774;
    r.ra0 = 1.4398966328953218;
    // The corner's declination is stored without its sign; south carries it. Entries of this
    // region therefore have the declination -(dec0 + offset).
    r.dec0 = 0.06544984694978735;
    r.nstars = nstars;
    return r;
}

// Region 1: band n0000, northern, corner at 0 / 0.
Region region1() {
    // The zeroed fields stand for the corner at 0 / 0, the northern side and a count of 0.
    Region r{};
    snprintf(r.dir, sizeof r.dir, "n0000");
    snprintf(r.file, sizeof r.file, "0001.gsc");
    r.id = 1;
    return r;
}

// A write or read handle's corner as the region gives it.
Region cornerOf(const Region& r) {
    Region h = r;
    // Right ascension offsets are multiplied by this cosine before they are coded, so a code step
    // is the same distance on the sky in both directions.
    h.cdec0 = std::cos(h.dec0);
    return h;
}

// The version and the corner are passed as text, so a test controls their exact characters. The
// widths are minimums: a count of 100000 makes the line one character longer.
std::string header(const char* version, int id, int count, const char* ra0, const char* dec0, int south) {
    char buf[256];
    snprintf(buf, sizeof buf, "%s %4d %5d %s %s %1d\n", version, id, count, ra0, dec0, south);
    return buf;
}

std::string header4774(int count) { return header(" 1.5", 4774, count, "1.4398966", "0.0654498", 1); }

// A header line without its line feed, as messages quote it.
std::string quoted(const std::string& line) { return line.substr(0, line.size() - 1); }

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    // Appending byte by byte keeps zeros, at which a string made from a plain literal would end.
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override { saved.set(nullptr, dir.path().c_str(), msg); }
    // Undoes the switch that some tests turn on. It runs even when an ASSERT has left the test
    // early, so the setting does not reach the next test.
    void TearDown() override { storeUseNamedFiles(false); }
    static std::string cachePath(const Region& r) { return cacheFileOf(r); }

    // Writes entries as a new cache file of r: cacheFinishRegion's result.
    int writeCache(const Region& r, const std::vector<Entry>& entries) {
        return writeCacheFile(r, entries, err);
    }

    // Opens r's cache file and reads every entry; nonzero when it fails.
    int readCache(const Region& r, std::vector<Entry>& out) { return readCacheFile(r, out); }

    // What a new cache file of r holds for the entry, behind the header.
    std::string encode(const Region& r, const Entry& e) {
        EXPECT_EQ(writeCache(r, {e}), 0) << err;
        // The result is empty when no record was written, as for an entry that does not fit.
        return readFile(cachePath(r)).substr(GSC_CACHE_HEADLEN);
    }

    TempDir dir;
    char msg[GSC_MSGLEN];
    // Starts empty because tests print it when a write fails, even if the failure came before
    // anything was put in it.
    char err[GSC_MSGLEN] = "";
    CatalogState saved;
};

TEST_F(CacheTest, NamesFollowBaseBandAndRegionNumber) {
    Region r = region1();
    char buf[GSC_PATHLEN];
    cacheBuildFilename(&testConfig(), buf, &r);
    EXPECT_EQ(std::string(buf), dir / "n0000/0001.ech");
    // With no band name the directory is the base followed by a slash, which still has to pass the
    // access check.
    r.dir[0] = '\0';
    cacheBuildDir(&testConfig(), buf, &r);
    EXPECT_EQ(std::string(buf), dir.path() + "/");
    EXPECT_EQ(myaccess(buf), 0);
    EXPECT_EQ(myaccess((dir / "missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(CacheTest, WorkedExampleEncodesAndDecodes) {
    Entry e{1234, 3, 83.8 * kDeg, -5.4 * kDeg, 12.34};
    // Right ascension: 1.3 degrees from the corner * cos(3.75 degrees) * 65535 / 4 = 21253.3, so
    // 0x5305. Declination: 1.65 * 65535 / 4 = 27033.2, so 0x6999. Star 1234 is 0x04D2. Magnitude:
    // 12.34 * 900 = 11106 = 0x2B62, and class 3 in the top bits makes it 0xEB62.
    const std::string worked = bytes({0x53, 0x05, 0x69, 0x99, 0x04, 0xD2, 0xEB, 0x62});
    EXPECT_EQ(encode(region4774(), e), worked);
    EXPECT_EQ(referenceCacheRecord(region4774(), e), worked);

    Region r = region4774();
    // The file is put together by hand, so decoding is tested without relying on the writer.
    writeFile(cachePath(r), header4774(1) + worked);
    std::vector<Entry> got;
    ASSERT_EQ(readCache(r, got), 0);
    ASSERT_EQ(got.size(), 1u);
    // The tolerance is less than a tenth of a step, so the decoded position must be that of the
    // code itself and not of a neighbour. The declination gets its minus sign back from the
    // region's side.
    EXPECT_NEAR(got[0].ra, 1.4625856, 1e-7);
    EXPECT_NEAR(got[0].dec, -0.0942475, 1e-7);
    EXPECT_EQ(got[0].id, 1234);
    EXPECT_EQ(got[0].cls, 3);
    // Exact equality holds because 12.34 is 11106/900, a whole code, and the division rounds to
    // the same double as the literal.
    EXPECT_EQ(got[0].mag, 12.34);
}

TEST_F(CacheTest, FinishedFileHoldsHeaderWithRealCountAndRecords) {
    storeUseNamedFiles(true);    // the temporary files are looked at
    Region r = region4774(900);  // placeholder count: the table's rows
    CacheWriter h;
    ASSERT_EQ(cacheCreateRegion(testFetch(), &r, &h), 0);
    EXPECT_EQ(h.region.nstars, 900);
    EXPECT_EQ(listDir(dir / "s0000").size(), 1u);  // the temporary file only
    std::string records;
    for (int i = 0; i < 812; i++) {
        // The last entry lies 40550 and 56770 steps from the corner and has magnitude 13.11, so
        // all 812 fit.
        Entry e{i + 1, i % 4, r.ra0 + i * 50 * kStep, -(r.dec0 + i * 70 * kStep), 5 + i / 100.0};
        ASSERT_EQ(cacheAddEntry(&h, &e), 1) << i;
        records += referenceCacheRecord(r, e);
    }
    // The caller sets the real count; until then the writer carries the placeholder of 900.
    h.region.nstars = 812;
    ASSERT_EQ(cacheFinishRegion(&h, err, sizeof err), 0) << err;
    EXPECT_EQ(h.fd, -1);

    std::string file = readFile(cachePath(r));
    // 38 bytes of header and 812 records of 8 bytes.
    EXPECT_EQ(file.size(), 6534u);
    EXPECT_EQ(file.substr(0, 38), " 1.5 4774   812 1.4398966 0.0654498 1\n");
    EXPECT_EQ(file.substr(38), records);
    // The temporary file has become the cache file, and no second name is left.
    EXPECT_EQ(listDir(dir / "s0000"), std::vector<std::string>{"4774.ech"});
}

TEST_F(CacheTest, EntriesRoundTripWithinHalfAStep) {
    // Every magnitude in hundredths that the 14 bits hold comes back exactly.
    Region r = region4774(2000);
    std::vector<Entry> in;
    // Magnitude k/100 has the code 9k: 1820 gives 16380, which fits, while 1821 would give 16389,
    // above the limit of 16383.
    for (int k = 0; k <= 1820; k++) {
        // Dividing by the cosine cancels the factor applied in coding, so the codes advance by
        // about 36.3 an entry. fmod brings the last ones back into range, since 1820 * 36.3 is
        // 66066. Star numbers start at 1 because 0 does not fit.
        in.push_back({k + 1, k % 4, r.ra0 + std::fmod(k * 36.3, 65000.0) * kStep / std::cos(r.dec0),
                      -(r.dec0 + (k * 29.7) * kStep), k / 100.0});
    }
    ASSERT_EQ(writeCache(r, in), 0) << err;
    std::vector<Entry> out;
    ASSERT_EQ(readCache(r, out), 0) << msg;
    ASSERT_EQ(out.size(), in.size());
    // Half a step, plus the seven-decimal rounding of the header's corner.
    const double tolerance = kStep / 2 + 1e-7;
    for (size_t i = 0; i < in.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i].id, in[i].id);
        EXPECT_EQ(out[i].cls, in[i].cls);
        EXPECT_EQ(out[i].mag, in[i].mag);
        EXPECT_NEAR(out[i].dec, in[i].dec, tolerance);
        // The step is even in right ascension times the cosine, so the error is measured in that
        // product.
        EXPECT_NEAR((out[i].ra - in[i].ra) * std::cos(r.dec0), 0, tolerance);
    }
}

TEST_F(CacheTest, RecordWordsAtTheEdgesOfTheirRange) {
    // With its corner at 0 / 0 and a cosine of 1, the entry's position is the offset itself. Codes
    // are floor(offset / step + 0.5), so 0.4 of a step gives 0 and 0.6 gives 1.
    const Region north = region1();
    struct Case {
        const char* name;
        Entry entry;
        std::string expected;
    } cases[] = {
        {"corner", {3, 0, 0, 0, 0}, bytes({0, 0, 0, 0, 0, 3, 0, 0})},
        {"0.4 step", {1, 1, 0.4 * kStep, 0.4 * kStep, 0}, bytes({0, 0, 0, 0, 0, 1, 0x40, 0})},
        {"0.6 step", {2, 2, 0.6 * kStep, 0.6 * kStep, 0}, bytes({0, 1, 0, 1, 0, 2, 0x80, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(north, c.entry), c.expected);
    }

    // A code of -1 and a star number wrapped by 65536 are never written (the
    // entries do not fit), but files that hold them read back as stored: FF FF
    // at the far edge, 0x1170 as star 4464.
    Region r = region4774();
    writeFile(cachePath(r),
              header4774(2) + bytes({0xFF, 0xFF, 0, 0, 0, 7, 0, 0}) + bytes({0, 0, 0, 0, 0x11, 0x70, 0, 0}));
    std::vector<Entry> got;
    ASSERT_EQ(readCache(r, got), 0);
    ASSERT_EQ(got.size(), 2u);
    // Code 65535 is the full span. The expected value uses the corner as the header prints it, to
    // seven decimals, because that is the one decoding starts from.
    EXPECT_DOUBLE_EQ(got[0].ra, 1.4398966 + kSpan / std::cos(0.0654498));
    EXPECT_EQ(got[1].id, 4464);
}

TEST_F(CacheTest, EntryFitsOnlyWhenEveryCodeIsHeld) {
    const Region h = cornerOf(region4774());
    const double c = h.cdec0;
    // Right ascension and declination that give the code x before the floor.
    auto ra = [&](double x) { return h.ra0 + (x - 0.5) * kStep / c; };
    // Half a step is taken off because coding adds it before the floor: dec(-0.1) lies 0.6 of a
    // step outside the corner and gives floor(-0.1) = -1. The sign is that of a southern region.
    auto dec = [&](double x) { return -(h.dec0 + (x - 0.5) * kStep); };
    auto mag = [](double x) { return (x - 0.5) / 900; };
    // A code in the middle of a step and far from both ends of the range, so that each refusal
    // comes from the one value its case changes.
    const double mid = 100.25;
    // The NaN, infinite and huge cases matter because converting such a double to an integer type
    // is undefined in C++; the range has to be tested before the conversion.
    struct Case {
        const char* name;
        Entry entry;
        int fits;
    } cases[] = {
        {"inside", {5, 0, ra(mid), dec(mid), mag(mid)}, 1},
        {"ra code 0", {5, 0, ra(0.1), dec(mid), mag(mid)}, 1},
        {"ra code -1", {5, 0, ra(-0.1), dec(mid), mag(mid)}, 0},
        {"ra code 65535", {5, 0, ra(65535.9), dec(mid), mag(mid)}, 1},
        {"ra code 65536", {5, 0, ra(65536.1), dec(mid), mag(mid)}, 0},
        {"dec code -1", {5, 0, ra(mid), dec(-0.1), mag(mid)}, 0},
        {"dec code 65535", {5, 0, ra(mid), dec(65535.9), mag(mid)}, 1},
        {"dec code 65536", {5, 0, ra(mid), dec(65536.1), mag(mid)}, 0},
        {"northern side of a southern region", {5, 0, ra(mid), -dec(mid), mag(mid)}, 0},
        {"star 0", {0, 0, ra(mid), dec(mid), mag(mid)}, 0},
        {"star 1", {1, 0, ra(mid), dec(mid), mag(mid)}, 1},
        {"star 65535", {65535, 0, ra(mid), dec(mid), mag(mid)}, 1},
        {"star 65536", {65536, 0, ra(mid), dec(mid), mag(mid)}, 0},
        {"star -1", {-1, 0, ra(mid), dec(mid), mag(mid)}, 0},
        {"mag code 0", {5, 0, ra(mid), dec(mid), mag(0.1)}, 1},
        {"mag code -1", {5, 0, ra(mid), dec(mid), mag(-0.1)}, 0},
        {"mag code 16383", {5, 0, ra(mid), dec(mid), mag(16383.9)}, 1},
        {"mag code 16384", {5, 0, ra(mid), dec(mid), mag(16384.1)}, 0},
        {"class 3", {5, 3, ra(mid), dec(mid), mag(mid)}, 1},
        {"class 4", {5, 4, ra(mid), dec(mid), mag(mid)}, 0},
        {"class -1", {5, -1, ra(mid), dec(mid), mag(mid)}, 0},
        {"ra NaN", {5, 0, NAN, dec(mid), mag(mid)}, 0},
        {"dec NaN", {5, 0, ra(mid), NAN, mag(mid)}, 0},
        {"mag NaN", {5, 0, ra(mid), dec(mid), NAN}, 0},
        {"ra infinite", {5, 0, INFINITY, dec(mid), mag(mid)}, 0},
        {"mag huge", {5, 0, ra(mid), dec(mid), 1e300}, 0},
    };
    Region r = region4774(1);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A new writer for each case, so its length counts this entry alone.
        CacheWriter w;
        ASSERT_EQ(cacheCreateRegion(testFetch(), &r, &w), 0) << msg;
        EXPECT_EQ(cacheAddEntry(&w, &k.entry), k.fits);
        EXPECT_EQ(w.len, k.fits ? 8u : 0u);  // nothing is appended for an entry that does not fit
        if (k.fits) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(w.recs), 8), referenceCacheRecord(r, k.entry));
        }
        // Abandoning drops the temporary file, so the band directory is empty after all the cases.
        cacheAbandonRegion(&w);
    }
    EXPECT_EQ(listDir(dir / "s0000"), std::vector<std::string>{});
}

TEST_F(CacheTest, MissingFileIsNoMessageOnlyItsErrno) {
    // What a missing file means is the visit's to say (it depends on the disc).
    Region r = region4774();
    Region h{};
    // The earlier text and the cleared errno make sure that what is checked below comes from this
    // call.
    snprintf(msg, sizeof msg, "earlier");
    errno = 0;
    EXPECT_EQ(cacheOpenRegion(testFetch(), &r, &h), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(msg, "earlier");
    // The zeroed handle began with 0, which is a valid descriptor; the failed open must replace it
    // with -1.
    EXPECT_EQ(h.fd, -1);
}

TEST_F(CacheTest, HeaderLinesAcceptedAndRejected) {
    Region r = region4774();
    const std::string valid = header4774(0);  // 38 bytes with its line feed
    // Fills the 37 characters of the valid line with spaces up to the wanted length. A line of 127
    // characters before the line feed is still accepted, one of 128 is not, and the message then
    // quotes the first 127.
    auto padded = [&](size_t chars) { return valid.substr(0, 37) + std::string(chars - 37, ' ') + "\n"; };
    const std::string path = cachePath(r);
    struct Case {
        const char* name;
        std::string file;
        std::string message;  // empty: accepted
    } cases[] = {
        {"written form", valid, ""},
        {"127 characters", padded(127), ""},
        {"128 characters", padded(128), ": no header: " + padded(128).substr(0, 127)},
        {"no line feed", std::string(200, 'x'), ": no header: " + std::string(127, 'x')},
        {"empty file", "", ": bad header: "},
        {"five fields", " 1.5 4774     0 1.4398966 0.0654498\n",
         ": bad header:  1.5 4774     0 1.4398966 0.0654498"},
        {"text", "hello\n", ": bad header: hello"},
        {"version 1.0", header(" 1.0", 4774, 0, "1.4398966", "0.0654498", 1), ""},
        {"version 1.6", header(" 1.6", 4774, 0, "1.4398966", "0.0654498", 1), ": unsupported version: 1.6"},
        {"count -1", header4774(-1), ": bad header: " + quoted(header4774(-1))},
        {"count 100000", header4774(100000), ": bad header: " + quoted(header4774(100000))},
        // File text reaches a terminal only as printable ASCII.
        {"terminal controls", "\033]0;owned\007\033[2J\n", ": bad header: \\x1b]0;owned\\x07\\x1b[2J"},
        {"NUL, DEL and bytes above ASCII", std::string("a\0b\x7f\x80\xff~ \n", 9),
         ": bad header: a\\x00b\\x7f\\x80\\xff~ "},
        {"127 bytes above ASCII and no line feed", std::string(200, '\x9b'),
         ": no header: " +
             [] {
                 std::string q;
                 // Each byte becomes four characters, so the quoted part alone is 508 long, and
                 // the message buffer has to hold it behind the path.
                 for (int i = 0; i < 127; ++i) q += "\\x9b";
                 return q;
             }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.file);
        // Emptied so that a message from the case before cannot pass for this one.
        msg[0] = '\0';
        std::vector<Entry> got;
        if (c.message.empty()) {
            EXPECT_EQ(readCache(r, got), 0) << msg;
            EXPECT_TRUE(got.empty());
        } else {
            // A file that is there but cannot be used gives -2; a missing one gives -1.
            EXPECT_EQ(readCache(r, got), -2);
            EXPECT_EQ(std::string(msg), path + c.message);
        }
    }
}

// The escaped copy is cut at a whole byte's text.
TEST(Printable, EscapesEveryByteOutsidePrintableAsciiAndCutsWhole) {
    // The length goes with the text, so a zero byte is escaped like the others and does not end
    // it. The output length includes the terminator: ab and one escape need 2 + 4 + 1 = 7 bytes,
    // and with 6 the escape is left out whole.
    struct Case {
        std::string text;
        size_t outlen;
        std::string want;
    } cases[] = {
        {" ~plain text~ ", 64, " ~plain text~ "},
        {std::string("\x1f\x20\x7e\x7f", 4), 64, "\\x1f ~\\x7f"},
        {std::string("\0\n\r\t\x80\xff", 6), 64, "\\x00\\x0a\\x0d\\x09\\x80\\xff"},
        {"ab\x01", 6, "ab"},
        {"ab\x01", 7, "ab\\x01"},
        {"abc", 3, "ab"},
        {"abc", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want + " in " + std::to_string(c.outlen) + " bytes");
        // One byte more than the function is told of, filled with a mark that must survive.
        std::vector<char> out(c.outlen + 1, '#');
        gscPrintable(out.data(), c.outlen, c.text.data(), c.text.size());
        EXPECT_EQ(std::string(out.data()), c.want);
        EXPECT_EQ(out[c.outlen], '#');
    }
}

TEST_F(CacheTest, HeaderMustMatchTheRegion) {
    const Region base = region4774();
    struct Case {
        const char* name;
        double dra, ddec;
        int id, south;
        bool matches;
    } cases[] = {
        {"ra0 off by 5e-8", 5e-8, 0, 4774, 1, true},   {"dec0 off by -5e-8", 0, -5e-8, 4774, 1, true},
        {"ra0 off by 9e-7", 9e-7, 0, 4774, 1, true},   {"ra0 off by 2e-6", 2e-6, 0, 4774, 1, false},
        {"dec0 off by 2e-6", 0, 2e-6, 4774, 1, false}, {"other hemisphere", 0, 0, 4774, 0, false},
        {"other region", 0, 0, 4775, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Region r = base;
        // The offsets are added to the corner as the header prints it, so they are the exact
        // differences the check sees. 9e-7 passes and 2e-6 does not, in either coordinate's case,
        // so the tolerance lies between them.
        r.ra0 = 1.4398966 + c.dra;
        r.dec0 = 0.0654498 + c.ddec;
        r.id = c.id;
        r.south = c.south;
        // The path follows the changed region number, so for 4775 the header of 4774 lies under
        // the other region's name.
        const std::string path = cachePath(r);
        writeFile(path, header4774(0));  // always region 4774's header
        msg[0] = '\0';
        Region h{};
        testing::internal::CaptureStderr();
        int rc = cacheOpenRegion(testFetch(), &r, &h);
        // The capture ends before any check, so it is closed in both branches.
        std::string stderrText = testing::internal::GetCapturedStderr();
        if (c.matches) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(stderrText, "");
            // An accepted header leaves the file open, and the loop would otherwise lose the
            // descriptor.
            cacheCloseRegion(testFetch(), &h);
            continue;
        }
        EXPECT_EQ(rc, -2);
        EXPECT_EQ(h.fd, -1);
        EXPECT_EQ(std::string(msg), path + ": header mismatch");
        char lines[512];
        snprintf(lines, sizeof lines, "%s: header mismatch\n  4774 0 %g %g 1\n  %d ?? %g %g %d\n",
                 path.c_str(), 1.4398966, 0.0654498, r.id, r.ra0, r.dec0, r.south);
        EXPECT_EQ(stderrText, lines);
    }
}

TEST_F(CacheTest, FileMustHoldEveryCountedRecord) {
    Region r = region4774();
    std::string records;
    for (int i = 0; i < 3; i++) records += referenceCacheRecord(r, Entry{i + 1, 0, r.ra0, -r.dec0, 10});
    // Three records end at byte 38 + 24 = 62. One byte less must fail, and anything after them
    // must make no difference.
    const std::string whole = header4774(3) + records + "trailing bytes are never read";
    const std::string path = cachePath(r);
    struct Case {
        size_t length;
        bool accepted;
    } cases[] = {{38, false}, {39, false}, {38 + 23, false}, {38 + 24, true}, {whole.size(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        writeFile(path, whole.substr(0, c.length));
        msg[0] = '\0';
        std::vector<Entry> got;
        if (c.accepted) {
            EXPECT_EQ(readCache(r, got), 0) << msg;
            EXPECT_EQ(got.size(), 3u);
        } else {
            EXPECT_EQ(readCache(r, got), -2);
            EXPECT_EQ(std::string(msg), path + ": truncated");
        }
    }
}

TEST_F(CacheTest, CreatesBandDirectoryAndPlainModeFiles) {
    struct Case {
        mode_t umask;
        mode_t dirMode, fileMode;
    } cases[] = {{0, 0777, 0666}, {022, 0755, 0644}, {002, 0775, 0664}, {027, 0750, 0640}};
    Region r = region4774();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.umask);
        // The file goes first because rmdir only takes an empty directory. Both must be new in
        // each round, since a umask acts only when something is created.
        unlink(cachePath(r).c_str());
        rmdir((dir / "s0000").c_str());
        mode_t old = umask(c.umask);
        int rc = writeCache(r, {});
        // The umask belongs to the whole process, so it is put back before an ASSERT can leave the
        // test.
        umask(old);
        ASSERT_EQ(rc, 0) << msg << err;
        struct stat st;
        ASSERT_EQ(stat((dir / "s0000").c_str(), &st), 0);
        // The mode is the full one without the umask's bits: 0777 under 027 gives 0750, and 0666
        // gives 0640.
        EXPECT_EQ(st.st_mode & 07777, c.dirMode);
        ASSERT_EQ(stat(cachePath(r).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.fileMode);
        EXPECT_EQ(st.st_size, 38);
    }
}

TEST_F(CacheTest, CreationFailuresNameTheDirectoryOrTheCacheFile) {
    Region r = region4774();
    CacheWriter h;
    // A named string, so the pointer set in the configuration stays valid during the call.
    std::string missingBase = dir / "missing";
    testConfig().chpath = missingBase.c_str();
    EXPECT_EQ(cacheCreateRegion(testFetch(), &r, &h), -1);
    // Only the band directory is created, not its parents, so a missing base is reported as an
    // error of mkdir.
    EXPECT_EQ(std::string(msg), "mkdir(" + missingBase + "/s0000): No such file or directory");
    EXPECT_EQ(h.fd, -1);

    testConfig().chpath = dir.path().c_str();
    // The name exists but is no directory, and the error is reported from the creation of the file
    // inside it.
    writeFile(dir / "s0000", "a file where the band directory goes");
    EXPECT_EQ(cacheCreateRegion(testFetch(), &r, &h), -1);
    EXPECT_EQ(std::string(msg), "create(" + cachePath(r) + "): Not a directory");
    EXPECT_EQ(h.fd, -1);

    // A count that the header cannot hold is refused before anything is made.
    unlink((dir / "s0000").c_str());
    // 100000 has six digits and the header's count field has five. The blocking file was removed
    // first, so the last check can show that no band directory was made.
    r.nstars = GSC_CACHE_MAXCOUNT + 1;
    EXPECT_EQ(cacheCreateRegion(testFetch(), &r, &h), -1);
    EXPECT_EQ(std::string(msg), cachePath(r) + ": 100000 rows do not fit the cache; region not cached");
    EXPECT_EQ(h.fd, -1);
    EXPECT_FALSE(fileExists(dir / "s0000"));
}

TEST_F(CacheTest, OldFileStaysUntilTheNewOneIsFinished) {
    storeUseNamedFiles(true);  // the temporary files are looked at
    Region r = region4774(5);
    // An old file with a count of 0 differs from the new one in both header and length, so it is
    // clear which of them is in place.
    const std::string old = header4774(0);
    writeFile(cachePath(r), old);
    CacheWriter h;
    ASSERT_EQ(cacheCreateRegion(testFetch(), &r, &h), 0);
    Entry e{1, 0, r.ra0, -r.dec0, 10};
    ASSERT_EQ(cacheAddEntry(&h, &e), 1);
    EXPECT_EQ(readFile(cachePath(r)), old);
    EXPECT_EQ(listDir(dir / "s0000").size(), 2u);  // the old file and the temporary
    // Abandoning removes the temporary file and leaves the old file's bytes as they were.
    cacheAbandonRegion(&h);
    EXPECT_EQ(h.fd, -1);
    EXPECT_EQ(readFile(cachePath(r)), old);
    EXPECT_EQ(listDir(dir / "s0000"), std::vector<std::string>{"4774.ech"});

    ASSERT_EQ(writeCache(r, {e}), 0) << err;
    EXPECT_EQ(readFile(cachePath(r)), header4774(1) + referenceCacheRecord(r, e));
    EXPECT_EQ(listDir(dir / "s0000"), std::vector<std::string>{"4774.ech"});
}

// A file a worker prepares whole is put in place by the writer that adopts
// it, replacing a file of the final name as a rename would, or removed when
// discarded; nothing else is left in the band directory either way.
TEST_F(CacheTest, PreparedFilesAreLinkedIntoPlaceOrLeaveNothing) {
    Region r = region4774(1);
    const Entry e{1, 0, r.ra0, -r.dec0, 10};
    const std::string record = referenceCacheRecord(r, e);
    const struct {
        const char* what;
        bool taken;  // a file already has the final name
        bool adopt;  // adopted and finished, else discarded
    } cases[] = {
        {"the name free", false, true},
        {"the name taken", true, true},
        {"discarded", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round starts from the same state: the band directory exists, and the final name is
        // free unless the case takes it.
        makeDirs(dir / "s0000");
        unlink(cachePath(r).c_str());
        if (c.taken) writeFile(cachePath(r), header4774(0));
        CachePrepared p;
        ASSERT_EQ(cachePrepareRegion(&testConfig(), &r, reinterpret_cast<const unsigned char*>(record.data()),
                                     record.size(), &p),
                  0);
        if (c.adopt) {
            CacheWriter w;
            // From here the writer is responsible for the prepared file: finishing it puts the
            // file in place, and no discard follows.
            cacheAdoptRegion(&testConfig(), &r, &p, &w);
            ASSERT_EQ(cacheFinishRegion(&w, err, sizeof err), 0) << err;
            EXPECT_EQ(readFile(cachePath(r)), header4774(1) + record);
        } else {
            cacheDiscardPrepared(&p);
            // The old header, with its count of 0, shows that the prepared file never reached the
            // final name.
            EXPECT_EQ(readFile(cachePath(r)), header4774(0));
        }
        EXPECT_EQ(listDir(dir / "s0000"), std::vector<std::string>{"4774.ech"});
    }
}

TEST_F(CacheTest, RenameFailureRemovesTheTemporary) {
    Region r = region4774(1);
    writeFile(cachePath(r) + "/occupied", "x");  // a directory holds the final name
    Entry e{1, 0, r.ra0, -r.dec0, 10};
    EXPECT_EQ(writeCache(r, {e}), -1);
    // rename cannot replace a directory with a file and fails with EISDIR; the message names the
    // cache file and not the temporary one.
    EXPECT_EQ(std::string(err), cachePath(r) + ": " + strerror(EISDIR));
    EXPECT_EQ(listDir(dir / "s0000"), std::vector<std::string>{"4774.ech"});
}

TEST_F(CacheTest, FailedWriteLeavesNoFileBehind) {
    Region r = region4774(900);
    RunOptions limited;
    limited.fileSizeLimit = 1000;  // the file needs 7238 bytes
    // The limit applies to a whole process, so the write runs in a child. Passing the limit raises
    // SIGXFSZ, which ends a process by default; the expected EFBIG text needs the write to return
    // with an error instead.
    const RunResult child = runInChild(
        [&] {
            std::vector<Entry> entries;
            for (int i = 1; i <= 900; i++) entries.push_back({i, 0, r.ra0, -r.dec0, 10});
            int rc = writeCache(r, entries);
            // The child has its own copy of the fixture, so its message reaches the test only
            // through its output.
            ssize_t ignored = write(1, err, strlen(err));
            (void)ignored;
            // The child succeeds when the write fails as expected.
            return rc == -1 ? 0 : 1;
        },
        limited, "writer");
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, cachePath(r) + ": " + strerror(EFBIG));
    EXPECT_EQ(listDir(dir / "s0000"), std::vector<std::string>{});
}

// Several files in flight at once (more than the removal table holds): each
// is created; the removal takes every one it holds, from its own band
// directory, and the writers close cleanly after it.
TEST_F(CacheTest, RemovalTakesEveryTemporaryFileInFlight) {
    storeUseNamedFiles(true);  // the temporary files are looked at
    constexpr int kWriters = GSC_CACHE_INFLIGHT + 4;
    // Sized once, so the writers do not move in memory while their files are open.
    std::vector<CacheWriter> writers(kWriters);
    std::vector<Region> regions;
    for (int k = 0; k < kWriters; ++k) {
        Region r = k % 2 == 0 ? region4774(1) : region1();
        // Adding k gives 4774, 4776 and so on in one band and 2, 4 and so on in the other, so no
        // two writers share a name.
        r.id += k;  // another file name in the same band
        regions.push_back(r);
        ASSERT_EQ(cacheCreateRegion(testFetch(), &regions[k], &writers[k]), 0) << msg;
    }
    auto temps = [&] {
        size_t n = 0;
        for (const char* band : {"s0000", "n0000"}) n += listDir(dir / band).size();
        return n;
    };
    EXPECT_EQ(temps(), static_cast<size_t>(kWriters));
    // The band directory is renamed away: removal goes by its descriptor.
    ASSERT_EQ(rename((dir / "n0000").c_str(), (dir / "moved").c_str()), 0);
    // Takes as many files as the table holds, which leaves four.
    cacheRemoveUnfinished();
    EXPECT_EQ(listDir(dir / "s0000").size() + listDir(dir / "moved").size(),
              static_cast<size_t>(kWriters - GSC_CACHE_INFLIGHT));
    // Has to cope with both kinds: files already removed, and the four that are still there and
    // are removed now.
    for (CacheWriter& w : writers) cacheAbandonRegion(&w);
    EXPECT_EQ(listDir(dir / "s0000"), std::vector<std::string>{});
    EXPECT_EQ(listDir(dir / "moved"), std::vector<std::string>{});
}

TEST_F(CacheTest, ConcurrentWritersEachProduceAWholeFile) {
    // The band directory is missing: the writers race to create it.
    Region r = region4774(200);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    RunOptions together;  // released together when the pipe closes
    together.gate = go[0];
    // A read on the gate sees the end only when every write end is closed, so each child must
    // close the copy it inherits or none would start.
    together.closeInChild = {go[1]};
    std::vector<Child> writers;
    for (int k = 0; k < 8; k++) {
        writers.push_back(startChild(
            [&] {
                std::vector<Entry> entries;
                for (int i = 1; i <= 200; i++) entries.push_back({i, 0, r.ra0, -r.dec0, 10});
                return writeCache(r, entries) == 0 ? 0 : 1;
            },
            together, "writer"));
    }
    close(go[0]);
    // Closing the parent's write end is what releases the children.
    close(go[1]);
    for (Child& w : writers) {
        EXPECT_TRUE(waitFor(w));
        // Success in all eight means that finding the band directory already made by another
        // writer is no error.
        EXPECT_TRUE(WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0);
    }
    // Each finished file replaces the one before, so one whole file remains and no temporary ones.
    EXPECT_EQ(listDir(dir / "s0000"), std::vector<std::string>{"4774.ech"});
    std::vector<Entry> got;
    ASSERT_EQ(readCache(r, got), 0) << msg;
    EXPECT_EQ(got.size(), 200u);
}

}  // namespace
