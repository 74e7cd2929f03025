// End-to-end tests of the program: fixture discs loaded into a cache, counts
// and listings checked against a brute-force selection of the fixture's own
// stars, the same fields served again from the cache alone, and the messages
// and exit statuses of failed runs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gsc/cache.h"
#include "gsc/index.h"
#include "sexagesimal.h"
#include "testutil.h"

using namespace gsc;
using namespace support;

namespace {

// The hint after a cache base that does not exist.
const std::string kNoCacheBase = "starhaul: the cache base directory must exist: create it, or run with -a\n";
// The hint of a run that names no disc, on a machine with none at /cdrom.
const std::string kFirstRun =
    "starhaul: no disc at /cdrom: name its mount point with -r DIR or STARHAUL_DISC=DIR (a demo disc: "
    "gscgen --field 5:35:17 -5:23:28 2 DIR)\n";

// A fixture disc holding every region the fields visit, plus the probe region.
class RunTest : public ::testing::Test {
protected:
    void load(const std::vector<Field>& fields, int starsPerRegion) {
        std::set<int> all{4615};
        for (const Field& f : fields) {
            for (int id : scanRegions(f)) all.insert(id);
        }
        for (int id : all) {
            std::vector<FitsRow> rows = boxStars(id, starsPerRegion, 11);
            // Some stars measured twice: the repeat row is skipped.
            for (size_t i = 3; i + 1 < rows.size(); i += 7) {
                rows[i + 1] = rows[i];
                rows[i + 1].raE5 += 1;
            }
            writeDiscRegion(disc, id, rows);
            regions[id] = rows;
        }
    }

    // The fixture's stars inside the field, by an independent computation of
    // the angular distance in long double, in the order the program reports.
    std::vector<std::pair<int, FitsRow>> expected(const Field& f) const {
        long double ra0 = f.raDeg * kPiL / 180, dec0 = f.decDeg * kPiL / 180;
        long double radius = f.fovDeg * kPiL / 360;
        std::vector<std::pair<int, FitsRow>> hits;
        for (int id : scanRegions(f)) {
            int previous = -1;
            for (const FitsRow& r : regions.at(id)) {
                if (r.id == previous) continue;
                previous = r.id;
                long double ra = r.raE5 / 1e5L * kPiL / 180, dec = r.decE5 / 1e5L * kPiL / 180;
                long double h = std::pow(std::sin((dec - dec0) / 2), 2) +
                                std::cos(dec) * std::cos(dec0) * std::pow(std::sin((ra - ra0) / 2), 2);
                long double dist = 2 * std::asin(std::sqrt(h));
                if (dist <= radius && r.magE2 / 100.0L <= f.magLimit) hits.emplace_back(id, r);
            }
        }
        return hits;
    }

    // The listing lines of stars as read from the disc.
    static std::string listing(const std::vector<std::pair<int, FitsRow>>& hits) {
        std::string out;
        for (const auto& [id, r] : hits) {
            double ra = static_cast<float>(r.raE5 / 1e5 * GSC_PI / 180);
            double dec = static_cast<float>(r.decE5 / 1e5 * GSC_PI / 180);
            char raText[32], decText[32], line[160];
            fs_sexa(raText, ra * 180 / GSC_PI / 15, 2, 360000);
            fs_sexa(decText, dec * 180 / GSC_PI, 4, 36000);
            snprintf(line, sizeof line, "GSC %04d-%04d,f|%c,%s,%s,%g\n", id, r.id, r.cls ? 'T' : 'S', raText,
                     decText, r.magE2 / 100.0);
            out += line;
        }
        return out;
    }

    // The lines without their positions: name, class and magnitude.
    static std::vector<std::string> withoutPositions(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            size_t first = line.find(',', line.find(',') + 1);
            size_t last = line.rfind(',');
            lines.push_back(line.substr(0, first) + line.substr(last));
        }
        return lines;
    }

    TempDir tmp;
    std::string disc = tmp / "disc";
    std::string cache = tmp / "cache";
    std::map<int, std::vector<FitsRow>> regions;

    void SetUp() override { makeDirs(cache); }
};

const Field kOrion{"Orion",
                   "5:35:17",
                   "-5:23:28",
                   "1.5",
                   "12",
                   (5 + 35 / 60.0 + 17 / 3600.0) * 15,
                   -(5 + 23 / 60.0 + 28 / 3600.0),
                   1.5,
                   12};

TEST_F(RunTest, ListingFromTheDiscThenTheSameFieldFromTheCacheAlone) {
    load({kOrion}, 120);
    auto hits = expected(kOrion);
    ASSERT_GT(hits.size(), 20u);
    std::string want = listing(hits);

    RunResult first = runStarhaul({"-r", disc, "-c", cache, "-l", "5:35:17", "-5:23:28", "1.5", "12"});
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, want);

    RunResult count = runStarhaul({"-m", "-c", cache, "5:35:17", "-5:23:28", "1.5", "12"});
    EXPECT_EQ(count.err, "");
    EXPECT_EQ(count.status, 0);
    EXPECT_EQ(count.out, std::to_string(hits.size()) + "\n");

    // From the cache, positions are quantised to 0.22 arcseconds, so only the
    // names, classes and magnitudes must agree line for line.
    RunResult cached = runStarhaul({"-m", "-c", cache, "-l", "5:35:17", "-5:23:28", "1.5", "12"});
    EXPECT_EQ(cached.status, 0);
    EXPECT_EQ(withoutPositions(cached.out), withoutPositions(want));
}

TEST_F(RunTest, FieldsAtThePolesAcrossZeroHoursAndTheEquator) {
    std::vector<Field> fields = {
        {"north pole", "0", "90", "3", "12", 0, 90, 3, 12},
        {"south pole", "12", "-90", "3", "12", 180, -90, 3, 12},
        {"0h and the equator", "23:58", "0:20", "3", "14", (23 + 58 / 60.0) * 15, 20 / 60.0, 3, 14},
    };
    load(fields, 60);
    for (const Field& f : fields) {
        auto hits = expected(f);
        ASSERT_GT(hits.size(), 5u) << f.what;
        RunResult disc1 = runStarhaul({"-r", disc, "-c", cache, "-l", f.ra, f.dec, f.fov, f.mag});
        EXPECT_EQ(disc1.status, 0) << f.what << disc1.err;
        EXPECT_EQ(disc1.out, listing(hits)) << f.what;
        RunResult cached = runStarhaul({"-m", "-c", cache, f.ra, f.dec, f.fov, f.mag});
        EXPECT_EQ(cached.out, std::to_string(hits.size()) + "\n") << f.what;
    }
}

TEST_F(RunTest, CacheFilesHoldEveryDistinctEntryOfEachRegion) {
    load({kOrion}, 30);
    RunResult r = runStarhaul({"-r", disc, "-c", cache, "5:35:17", "-5:23:28", "1.5", "12"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    for (int id : scanRegions(kOrion)) {
        char name[16];
        snprintf(name, sizeof name, "%04d.ech", id);
        names.push_back(name);
        std::string bytes = readFile(cache + "/s0000/" + name);
        // 30 rows of which 4 repeat the row before.
        ASSERT_EQ(bytes.size(), 38u + 8 * 26) << name;
        Region region{};
        gscRegionById(id, &region, nullptr, nullptr);
        char header[64];
        snprintf(header, sizeof header, " 1.5 %4d %5d %9.7f %9.7f 1\n", id, 26, region.ra0, region.dec0);
        EXPECT_EQ(bytes.substr(0, 38), header) << name;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(listDir(cache), std::vector<std::string>{"s0000"});
    EXPECT_EQ(listDir(cache + "/s0000"), names);
}

TEST_F(RunTest, FailuresAndTheirExitStatus) {
    load({kOrion}, 10);
    // A cache file for 4774 whose header names another region, and one for
    // 4761 that is no cache file at all.
    std::string mismatch = cache + "/s0000/4774.ech";
    writeFile(mismatch, " 1.5 4775     0 1.4398966 0.0654498 1\n");
    writeFile(cache + "/s0000/4761.ech", "garbage\n");
    std::string missing = tmp / "missing";
    std::vector<std::string> field{"5:35:17", "-5:23:28", "1.5", "12"};
    auto args = [&](std::vector<std::string> options) {
        options.insert(options.end(), field.begin(), field.end());
        return options;
    };
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::string out, err;
        int status;
    } cases[] = {
        {"no disc", args({"-r", missing, "-c", cache}), "", "No GSC files in " + missing + "\n", 1},
        {"no cache base", args({"-r", disc, "-c", missing}), "",
         missing + ": No such file or directory\n" + kNoCacheBase, 1},
        {"both disabled", args({"-a", "-m"}), "", "CDROM and Cache are both disabled\n", 1},
        {"header mismatch, disc off", args({"-m", "-c", cache}), "",
         mismatch + ": header mismatch\n  4775 0 1.4399 0.0654498 1\n  4774 ?? 1.4399 0.0654498 1\n" +
             mismatch + ": header mismatch\n",
         1},
        {"nothing brighter than -5", {"-a", "-r", disc, "-l", "5:35:17", "-5:23:28", "1.5", "-5"}, "", "", 0},
        {"count of nothing", {"-a", "-r", disc, "5:35:17", "-5:23:28", "1.5", "-5"}, "0\n", "", 0},
    };
    for (const Case& c : cases) {
        RunResult r = runStarhaul(c.argv);
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
    }
    // With the disc enabled, both bad cache files are rejected and rewritten.
    RunResult mended = runStarhaul(args({"-r", disc, "-c", cache}));
    EXPECT_EQ(mended.status, 0);
    RunResult fromCache = runStarhaul(args({"-m", "-c", cache}));
    EXPECT_EQ(fromCache.err, "");
    EXPECT_EQ(fromCache.out, mended.out);
    // A region missing on the disc ends the fetch with status 1.
    ASSERT_EQ(unlink((disc + "/gsc/s0000/4779.gsc").c_str()), 0);
    RunResult gone = runStarhaul(args({"-a", "-r", disc}));
    EXPECT_EQ(gone.out, "");
    EXPECT_EQ(gone.err, "No GSC files in " + disc +
                            "\nstarhaul: region 4779 (gsc/s0000/4779.gsc) is on the "
                            "southern disc; add its mount point with --disc\n");
    EXPECT_EQ(gone.status, 1);
}

}  // namespace

namespace {

// A field across the equator and both bands beside it, generated on one disc
// and split over a northern and a southern one as the real discs divide it.
class TwoDiscRunTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(discs.error, ""); }
    // A fresh cache directory.
    std::string freshCache() {
        std::string c = tmp / ("cache" + std::to_string(caches++));
        makeDirs(c);
        return c;
    }
    TwoDiscs discs;
    TempDir tmp;
    const std::string &full = discs.full, &north = discs.north, &south = discs.south;
    int caches = 0;
};

// One run over both discs loads the field: counts, listings and cache files
// are those of one mount point holding every region, however the mount points
// are named (words or environment).
TEST_F(TwoDiscRunTest, OneRunOverBothDiscsEqualsOneDiscHoldingAll) {
    const std::vector<std::string> count{"6", "0", "17", "20"};
    const std::vector<std::string> list{"-l", "6", "0", "17", "7"};
    const std::string bogus = tmp / "no-such-disc";
    using Words = std::vector<std::string>;
    using Env = std::map<std::string, std::optional<std::string>>;
    struct Case {
        const char* what;
        Words discWords;  // mount point options
        Env env;
        bool cacheFromEnv;  // the cache named by STARHAUL_CACHE instead of -c
    } cases[] = {
        {"--disc twice", {"--disc", north, "--disc", south}, {}, false},
        {"-r then --disc", {"--disc=" + south, "-r", north}, {}, false},
        {"southern disc first", {"--disc", south, "--disc", north}, {}, false},
        {"STARHAUL_DISC", {}, {{"STARHAUL_DISC", north + ":" + south}}, false},
        {"STARHAUL_DISC and STARHAUL_CACHE", {}, {{"STARHAUL_DISC", south + "::" + north}}, true},
        {"-r overrides STARHAUL_DISC", {"-r", full}, {{"STARHAUL_DISC", bogus}}, false},
        {"--disc overrides STARHAUL_DISC",
         {"--disc", north, "--disc", south},
         {{"STARHAUL_DISC", bogus}},
         false},
        {"-c overrides STARHAUL_CACHE", {"-r", full}, {{"STARHAUL_CACHE", bogus}}, false},
    };
    for (const Words* field : {&count, &list}) {
        const std::string refCache = freshCache();
        Words refArgs{"-r", full, "-c", refCache};
        refArgs.insert(refArgs.end(), field->begin(), field->end());
        const RunResult want = runStarhaul(refArgs);
        ASSERT_EQ(want.status, 0) << want.err;
        ASSERT_EQ(want.err, "");
        ASSERT_NE(want.out, "0\n");
        ASSERT_NE(want.out, "");
        const auto wantFiles = cacheTree(refCache);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ((*field)[0] == "-l" ? ", listing" : ", count"));
            const std::string cache = freshCache();
            RunOptions options;
            options.env = c.env;
            Words args = c.discWords;
            if (c.cacheFromEnv) {
                options.env["STARHAUL_CACHE"] = cache;
            } else {
                args.insert(args.end(), {"-c", cache});
            }
            args.insert(args.end(), field->begin(), field->end());
            const RunResult got = runStarhaul(args, options);
            EXPECT_EQ(got.status, 0);
            EXPECT_EQ(got.err, "");
            EXPECT_EQ(got.out, want.out);
            EXPECT_EQ(cacheTree(cache), wantFiles);
        }
        // -a and -m work on whatever the list is: the disc alone gives the
        // same stars, the cache alone the same count.
        RunOptions both;
        both.env["STARHAUL_DISC"] = north + ":" + south;
        Words discOnly{"-a"};
        discOnly.insert(discOnly.end(), field->begin(), field->end());
        const RunResult fromDisc = runStarhaul(discOnly, both);
        EXPECT_EQ(fromDisc.status, 0) << fromDisc.err;
        EXPECT_EQ(fromDisc.out, want.out);
        if ((*field)[0] != "-l") {
            RunOptions none;
            none.env["STARHAUL_DISC"] = bogus;
            const RunResult fromCache = runStarhaul({"-m", "-c", refCache, "6", "0", "17", "20"}, none);
            EXPECT_EQ(fromCache.status, 0) << fromCache.err;
            EXPECT_EQ(fromCache.out, want.out);
        }
    }
}

// Failures name the mount points concerned; an empty variable counts as unset.
TEST_F(TwoDiscRunTest, FailuresNameTheMountPoints) {
    // A region of the band both discs hold, on neither.
    Region shared{};
    for (int id : fieldRegions(kTwoDiscField[0], kTwoDiscField[1], kTwoDiscField[2])) {
        ASSERT_EQ(gscRegionById(id, &shared, nullptr, nullptr), 0);
        if (std::string(shared.dir) == "s0000") break;
    }
    ASSERT_EQ(std::string(shared.dir), "s0000");
    const std::string empty = tmp / "empty";
    makeDirs(empty);
    const std::string cache = freshCache();
    const std::string relCacheHome = tmp / "work";
    makeDirs(relCacheHome);
    const std::vector<std::string> field{"6", "0", "17", "20"};
    using Env = std::map<std::string, std::optional<std::string>>;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Env env;
        std::string err;
    } cases[] = {
        {"a mount point without a disc",
         {"--disc", north, "--disc", empty, "-c", cache},
         {},
         "No GSC files in " + empty + "\n"},
        {"one in STARHAUL_DISC",
         {"-c", cache},
         {{"STARHAUL_DISC", empty + ":" + north}},
         "No GSC files in " + empty + "\n"},
        {"empty STARHAUL_DISC: the default",
         {"-c", cache},
         {{"STARHAUL_DISC", ""}},
         "No GSC files in /cdrom\n" + kFirstRun},
        {"empty STARHAUL_CACHE: the default",
         {"-r", full},
         {{"STARHAUL_CACHE", ""}},
         "../gsccache: No such file or directory\n" + kNoCacheBase},
        {"a region on neither disc",
         {"--disc", north, "--disc", south, "-c", cache},
         {},
         "No GSC files in " + north + ", " + south + "\nstarhaul: region " + std::to_string(shared.id) +
             " (gsc/s0000/" + shared.file + ") is missing from the southern disc at " + south + "\n"},
    };
    for (const std::string& d : {north, south}) {
        ASSERT_EQ(unlink((d + "/gsc/s0000/" + shared.file).c_str()), 0);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), field.begin(), field.end());
        RunOptions options;
        options.env = c.env;
        options.cwd = relCacheHome;
        const RunResult r = runStarhaul(args, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace

namespace {

// A disc star number of -9999: the tables' region and star columns are the
// numbers themselves in every format, and the text line keeps the name.
TEST_F(RunTest, TableColumnsCarryTheNumbersNotTheName) {
    load({kOrion}, 30);
    const auto hits = expected(kOrion);
    ASSERT_FALSE(hits.empty());
    const int id = hits[0].first;
    std::vector<FitsRow> rows = regions.at(id);
    for (FitsRow& r : rows) {
        if (r.id == hits[0].second.id) r.id = -9999;
    }
    writeDiscRegion(disc, id, rows);
    char name[32], region[8];
    snprintf(name, sizeof name, "GSC %04d--9999", id);
    snprintf(region, sizeof region, "%d", id);
    const std::string n(name), reg(region);
    struct Case {
        const char* format;
        std::string row;  // the start of the star's row
    } cases[] = {
        {"text", n + ",f|"},
        {"csv", n + "," + reg + ",-9999,"},
        {"tsv", n + "\t" + reg + "\t-9999\t"},
        {"ecsv", n + "," + reg + ",-9999,"},
        {"votable", "     <TR><TD>" + n + "</TD><TD>" + reg + "</TD><TD>-9999</TD>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        RunResult r = runStarhaul({"-a", "-r", disc, "-l", std::string("--format=") + c.format, "5:35:17",
                                   "-5:23:28", "1.5", "12"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(("\n" + r.out).find("\n" + c.row), std::string::npos) << r.out;
    }
}

}  // namespace

namespace {

// Started with descriptors 0, 1 and 2 closed, an 8-worker load that meets a
// rejected cache file (whose lines go to stderr) writes them nowhere near a
// cache file: every file holds its header and records, nothing else. The
// count it cannot print still fails the run, as a closed stdout always did.
TEST_F(RunTest, ClosedStandardDescriptorsNeverBecomeCacheFiles) {
    const Field wide{"wide", "5:35:17", "-5:23:28", "14", "16", 83.82, -5.39, 14, 16};
    load({wide}, 20);
    const std::vector<int> ids = scanRegions(wide);
    ASSERT_GT(ids.size(), 30u);
    // A cache file under another region's name: its header does not match.
    RunResult first = runStarhaul({"-r", disc, "-c", cache, "--jobs", "1", "5:35:17", "-5:23:28", "1", "16"});
    ASSERT_EQ(first.status, 0) << first.err;
    Region a{}, b{};
    ASSERT_EQ(gscRegionById(ids[0], &a, nullptr, nullptr), 0);
    ASSERT_EQ(gscRegionById(ids.back(), &b, nullptr, nullptr), 0);
    char from[16], to[16];
    snprintf(from, sizeof from, "/%04d.ech", a.id);
    snprintf(to, sizeof to, "/%04d.ech", b.id);
    makeDirs(cache + "/" + b.dir);
    writeFile(cache + "/" + b.dir + to, readFile(cache + "/" + a.dir + from));

    RunOptions closed;
    closed.closedStdio = true;
    Child child = startProgram(
        starhaulPath(),
        {"starhaul", "-r", disc, "-c", cache, "--jobs", "8", "5:35:17", "-5:23:28", "14", "16"}, closed);
    ASSERT_TRUE(waitFor(child));
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 1);
    const auto files = cacheTree(cache);
    EXPECT_EQ(files.size(), ids.size());
    for (const auto& [path, bytes] : files) {
        const size_t eol = bytes.find('\n');
        ASSERT_NE(eol, std::string::npos) << path;
        EXPECT_EQ(bytes.size(), eol + 1 + 8u * std::stoul(bytes.substr(10, 5))) << path;
    }

    // Only stdout closed: the failed write is said on stderr.
    Child shell = startProgram("/bin/sh", {"sh", "-c", "exec \"$0\" \"$@\" >&-", starhaulPath(), "-m", "-c",
                                           cache, "5:35:17", "-5:23:28", "1", "16"});
    const RunResult shut = finish(shell);
    EXPECT_EQ(shut.status, 1);
    EXPECT_EQ(shut.err, "starhaul: write error: Bad file descriptor\n");
}

}  // namespace
