// Reliability tests of the program: damaged disc tables (rows counted beyond
// the data, rows whose position is off the sky), memory limits and worker
// threads, signals at many workers, and operator text in messages. Each case
// runs the built starhaul on a damaged disc and on the same disc mended, and
// holds the damaged run to the mended one's output, messages and cache tree.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fitsregion.h"
#include "gsc/index.h"
#include "testutil.h"

using namespace gsc;

namespace {

// A field as typed on the command line (RA in hours), and in degrees.
Field fieldAt(double raDeg, double decDeg, double fovDeg) {
    char ra[32], dec[32], fov[32];
    snprintf(ra, sizeof ra, "%.8f", raDeg / 15);
    snprintf(dec, sizeof dec, "%.8f", decDeg);
    snprintf(fov, sizeof fov, "%g", fovDeg);
    // A wide field lists the bright stars only, as the program asks.
    const bool wide = fovDeg > 5;
    return {"", ra, dec, fov, wide ? "8" : "20", raDeg, decDeg, fovDeg, wide ? 8.0 : 20.0};
}

// The centre of region id's box, degrees.
void regionCentre(int id, double* raDeg, double* decDeg) {
    Region g{};
    double w = 0, h = 0;
    if (gscRegionById(id, &g, &w, &h) != 0) ADD_FAILURE() << "no region " << id;
    *raDeg = (g.ra0 + w / 2) * 180 / GSC_PI;
    const double dec = (g.dec0 + h / 2) * 180 / GSC_PI;
    *decDeg = g.south ? -dec : dec;
}

// A small field at the centre of region id: the region is the scan's first.
Field centreOf(int id) {
    double ra, dec;
    regionCentre(id, &ra, &dec);
    return fieldAt(ra, dec, 1);
}

// A wide field that takes in region id after more regions than the fetching
// thread reads before workers start: its centre 6 degrees south of the
// region's, so that the region lies in the scan's last rows.
Field wideBefore(int id) {
    double ra, dec;
    regionCentre(id, &ra, &dec);
    Field f = fieldAt(ra, dec - 6, 14);
    const std::vector<int> order = fieldRegions(f.raDeg, f.decDeg, f.fovDeg);
    size_t at = 0;
    while (at < order.size() && order[at] != id) ++at;
    EXPECT_GT(at, 20u) << "region " << id << " comes too early in the wide field's scan";
    EXPECT_LT(at, order.size()) << "region " << id << " is not in the wide field";
    return f;
}

// The 45-byte rows of a region's table.
std::string rowText(const std::vector<FitsRow>& rows) {
    std::string bytes(rows.size() * FITS_ROWLEN, ' ');
    for (size_t i = 0; i < rows.size(); ++i) fitsFormatRow(rows[i], &bytes[i * FITS_ROWLEN]);
    return bytes;
}

// Writes region id's table with the row bytes, its header counting `counted`
// rows, the last block filled with blanks as a disc's is.
void writeTable(const std::string& disc, int id, const std::string& rowBytes, long counted) {
    const Region g = regionOf(id);
    std::string file = fitsRegionHeader(id, counted) + rowBytes;
    fitsPadBlock(file);
    writeFile(disc + "/gsc/" + g.dir + "/" + g.file, file);
}

constexpr int kProbeRegion = 4615;  // the region the set-up reads to find the disc

// A disc of every region the fields visit (and the probe region), 300 stars each.
std::map<int, std::vector<FitsRow>> writeDisc(const std::string& disc, const std::vector<Field>& fields) {
    std::map<int, std::vector<FitsRow>> regions;
    std::vector<int> ids{kProbeRegion};
    for (const Field& f : fields) {
        for (int id : fieldRegions(f.raDeg, f.decDeg, f.fovDeg)) ids.push_back(id);
    }
    for (int id : ids) {
        if (regions.count(id) != 0) continue;
        regions[id] = boxStars(id, 300, 5);
        writeDiscRegion(disc, id, regions[id]);
    }
    return regions;
}

// What one run did: its result and the cache tree it left.
struct Outcome {
    RunResult run;
    std::map<std::string, std::string> tree;
};

// Runs starhaul on disc with the fresh cache directory cache, the options
// before -r, then the field.
Outcome load(const std::string& disc, const std::string& cache, const std::vector<std::string>& options,
             const Field& f) {
    std::filesystem::remove_all(cache);
    makeDirs(cache);
    std::vector<std::string> args = options;
    for (const std::string& w :
         {std::string("-r"), disc, std::string("-c"), cache, f.ra, f.dec, f.fov, f.mag}) {
        args.push_back(w);
    }
    Outcome o;
    o.run = runStarhaul(args);
    o.tree = cacheTree(cache);
    return o;
}

class ReliabilityTest : public ::testing::Test {
protected:
    TempDir tmp;
};

// ---------------------------------------------------------------- damaged tables

// A table whose NAXIS2 counts more rows than it holds ends at the first row
// without a star number (the block's blank padding): the region is short by
// the rows counted beyond the data, is not cached, and no phantom star is
// listed or cached. With one thread and with workers.
TEST_F(ReliabilityTest, RowsCountedBeyondTheDataEndTheTableShort) {
    struct Case {
        int region;
        int extra;  // rows counted beyond the data
    };
    const Case cases[] = {{300, 1}, {300, 40}, {1, 1}, {1, 40}};
    for (const Case& c : cases) {
        for (bool wide : {false, true}) {
            const Field f = wide ? wideBefore(c.region) : centreOf(c.region);
            SCOPED_TRACE("region " + std::to_string(c.region) + ", NAXIS2 = rows + " +
                         std::to_string(c.extra) + (wide ? ", wide field" : ", the region's own field"));
            const std::string disc = tmp / "disc", mended = tmp / "mended";
            std::filesystem::remove_all(disc);
            std::filesystem::remove_all(mended);
            const auto regions = writeDisc(disc, {f});
            writeDisc(mended, {f});
            const std::string rows = rowText(regions.at(c.region));
            writeTable(disc, c.region, rows, static_cast<long>(regions.at(c.region).size()) + c.extra);

            const char phantom[] = {'-', '0', '0', '0', '0', ','};
            const std::string shortLine =
                regionOf(c.region).file + std::string(": ") + std::to_string(c.extra) + " stars short\n";
            for (const char* jobs : {"1", "8"}) {
                SCOPED_TRACE(std::string("--jobs ") + jobs);
                for (const std::vector<std::string>& options :
                     {std::vector<std::string>{"--jobs", jobs, "-l"},
                      std::vector<std::string>{"--jobs", jobs, "-l", "--brightest", "3"},
                      std::vector<std::string>{"--jobs", jobs}}) {
                    const Outcome want = load(mended, tmp / "cache-mended", options, f);
                    ASSERT_EQ(want.run.status, 0) << want.run.err;
                    ASSERT_EQ(want.run.err, "");
                    std::map<std::string, std::string> tree = want.tree;
                    ASSERT_EQ(tree.erase(cacheName(c.region)), 1u);

                    const Outcome got = load(disc, tmp / "cache", options, f);
                    EXPECT_EQ(got.run.status, 0);
                    EXPECT_EQ(got.run.err, shortLine);
                    EXPECT_EQ(got.run.out, want.run.out);
                    EXPECT_EQ(got.run.out.find(std::string(phantom, sizeof phantom)), std::string::npos);
                    EXPECT_TRUE(got.tree == tree) << "the cache tree is not the mended run's less the region";
                }
            }
        }
    }
}

// Every short region prints its own line; of the regions left uncached,
// only the first prints its reason (a short one, only its short line), and
// one closing line counts the rest. The same with workers reading them.
TEST_F(ReliabilityTest, SeveralShortRegionsEachPrintTheirLineAndOneClosingCount) {
    double ra, dec;
    regionCentre(4137, &ra, &dec);
    const Field f = fieldAt(ra, dec, 14);
    const std::vector<int> order = fieldRegions(f.raDeg, f.decDeg, f.fovDeg);
    ASSERT_GT(order.size(), 31u);
    const std::string disc = tmp / "disc";
    const auto regions = writeDisc(disc, {f});
    // A file cut inside its table's third row from the end: 3 stars short.
    auto cut = [&](int id) {
        const std::vector<FitsRow>& rows = regions.at(id);
        const std::string bytes = rowText(rows);
        const Region g = regionOf(id);
        writeFile(disc + "/gsc/" + g.dir + "/" + g.file,
                  fitsRegionHeader(id, static_cast<long>(rows.size())) +
                      bytes.substr(0, bytes.size() - 3 * FITS_ROWLEN + 20));
    };
    auto unfit = [&](int id) {
        std::vector<FitsRow> rows = regions.at(id);
        rows[1].id = 70000;
        writeDiscRegion(disc, id, rows);
    };
    auto shortLine = [](int id) { return regionOf(id).file + std::string(": 3 stars short\n"); };
    const std::string cache = tmp / "cache";
    const std::string unfitLine = [&](int id) {
        return cache + "/" + cacheName(id) + ": star 70000 does not fit the cache; region not cached\n";
    }(order[20]);
    struct Case {
        const char* what;
        bool unfitFirst;
    };
    for (const Case& c : {Case{"two short regions, then one that does not fit", false},
                          Case{"one that does not fit, then two short regions", true}}) {
        SCOPED_TRACE(c.what);
        writeDisc(disc, {f});
        const int first = order[20], second = order[25], third = order[30];
        std::string want;
        if (c.unfitFirst) {
            unfit(first);
            cut(second);
            cut(third);
            want = unfitLine + shortLine(second) + shortLine(third);
        } else {
            cut(first);
            cut(second);
            unfit(third);
            want = shortLine(first) + shortLine(second);
        }
        want += "2 more regions not cached\n";
        for (const char* jobs : {"1", "8"}) {
            SCOPED_TRACE(std::string("--jobs ") + jobs);
            const Outcome got = load(disc, cache, {"--jobs", jobs}, f);
            EXPECT_EQ(got.run.status, 0);
            EXPECT_EQ(got.run.err, want);
            for (int id : {first, second, third}) EXPECT_EQ(got.tree.count(cacheName(id)), 0u) << id;
            EXPECT_EQ(got.tree.size(), order.size() - 3);
        }
    }
}

// A row whose RA or Dec is no finite number or lies off the sky, or whose
// magnitude is no finite number, is in no field: the star is neither listed
// nor counted, and the region is not cached, as for an entry that does not
// fit its record. The mended disc lacks the row.
TEST_F(ReliabilityTest, RowsOffTheSkyAreInNoFieldAndNotCached) {
    constexpr int kRegion = 5;
    struct Column {
        const char* what;
        size_t at, width;
        std::vector<const char*> texts;
    };
    const Column columns[] = {
        {"RA", 5, 9, {"    1e308", "   -1e308", "    400.0", "      nan"}},
        {"Dec", 14, 9, {"    1e308", "   -1e308", "    400.0", "      nan"}},
        {"magnitude", 28, 5, {"  nan", "  inf", " -inf"}},
    };
    for (bool wide : {false, true}) {
        const Field f = wide ? wideBefore(kRegion) : centreOf(kRegion);
        const std::string disc = tmp / "disc", mended = tmp / "mended";
        std::filesystem::remove_all(disc);
        std::filesystem::remove_all(mended);
        const auto regions = writeDisc(disc, {f});
        writeDisc(mended, {f});
        std::vector<FitsRow> rows = regions.at(kRegion);
        // Star 1 is made the brightest, so that any listing would show it.
        rows[0].magE2 = 100;
        writeDiscRegion(disc, kRegion, rows);
        const std::string good = rowText(rows);
        writeTable(mended, kRegion, good.substr(FITS_ROWLEN), static_cast<long>(rows.size()) - 1);
        for (const Column& col : columns) {
            for (const char* text : col.texts) {
                SCOPED_TRACE(std::string(col.what) + " \"" + text + "\"" + (wide ? ", wide field" : ""));
                std::string bad = good;
                bad.replace(col.at, col.width, text);
                writeTable(disc, kRegion, bad, static_cast<long>(rows.size()));
                for (const char* jobs : {"1", "8"}) {
                    SCOPED_TRACE(std::string("--jobs ") + jobs);
                    for (const std::vector<std::string>& options :
                         {std::vector<std::string>{"--jobs", jobs, "-l", "--brightest", "5"},
                          std::vector<std::string>{"--jobs", jobs},
                          std::vector<std::string>{"--jobs", jobs, "-a"}}) {
                        const bool cacheOff = options.back() == "-a";
                        const Outcome want = load(mended, tmp / "cache-mended", options, f);
                        ASSERT_EQ(want.run.status, 0) << want.run.err;
                        ASSERT_EQ(want.run.err, "");
                        std::map<std::string, std::string> tree = want.tree;
                        if (!cacheOff) {
                            ASSERT_EQ(tree.erase(cacheName(kRegion)), 1u);
                        }

                        const std::string cache = tmp / "cache";
                        const Outcome got = load(disc, cache, options, f);
                        EXPECT_EQ(got.run.status, 0);
                        EXPECT_EQ(got.run.err,
                                  cacheOff ? ""
                                           : cache + "/" + cacheName(kRegion) +
                                                 ": star 1 does not fit the cache; region not cached\n");
                        EXPECT_EQ(got.run.out, want.run.out);
                        EXPECT_TRUE(got.tree == tree)
                            << "the cache tree is not the mended run's less the region";
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------- operator text

// Mount points, cache paths and variables are echoed with their control
// bytes made printable: the library's messages as \xHH, the front end's own
// as '?'. The exact lines, and not one control byte but the newlines.
TEST_F(ReliabilityTest, OperatorTextIsMadePrintableInEveryMessage) {
    const Field f = centreOf(300);
    const std::string disc = tmp / "disc";
    const auto regions = writeDisc(disc, {f});
    std::vector<FitsRow> rows = regions.at(300);
    rows[1].id = 70000;  // a star the record cannot hold: a line naming the cache file
    writeDiscRegion(disc, 300, rows);
    const std::string title = "\x1b]0;PWNED\x07";
    const std::string shownTitle = "\\x1b]0;PWNED\\x07";
    const std::string cache = tmp / ("cache" + title);
    makeDirs(cache);
    const std::vector<std::string> field{f.ra, f.dec, f.fov, f.mag};
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::map<std::string, std::optional<std::string>> env;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"a mount point",
         {"-r", tmp / title, "-c", cache},
         {},
         1,
         "No GSC files in " + tmp.path() + "/" + shownTitle + "\n"},
        {"a mount point from STARHAUL_DISC",
         {"-c", cache},
         {{"STARHAUL_DISC", tmp / title}},
         1,
         "No GSC files in " + tmp.path() + "/" + shownTitle + "\n"},
        {"a cache base that is not there",
         {"-r", disc, "-c", tmp / ("none" + title)},
         {},
         1,
         tmp.path() + "/none" + shownTitle + ": No such file or directory\n"},
        {"a cache path in the line of a region not cached",
         {"-r", disc, "-c", cache},
         {},
         0,
         tmp.path() + "/cache" + shownTitle + "/" + cacheName(300) +
             ": star 70000 does not fit the cache; region not cached\n"},
        {"STARHAUL_JOBS",
         {"-r", disc, "-c", cache},
         {{"STARHAUL_JOBS", "4" + title}},
         1,
         "STARHAUL_JOBS: bad value \"4?]0;PWNED?\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), field.begin(), field.end());
        RunOptions how;
        how.env = c.env;
        const RunResult r = runStarhaul(args, how);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        for (char ch : r.err) EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << r.err;
    }
}

// ---------------------------------------------------------------- memory

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Under an address-space limit that one thread loads within, workers change
// nothing: a worker that finds no memory hands its region back and the
// fetching thread goes on alone. Status, count, messages and cache tree are
// those of --jobs 1, at 30 and 60 MB with 8 workers and at 120 and 20 MB
// with 64.
TEST_F(ReliabilityTest, WorkersUnderAMemoryLimitGiveWhatOneThreadGives) {
    if (kSanitized)
        GTEST_SKIP() << "a sanitizer's runtime reserves more address space than these limits allow";
    const std::string disc = tmp / "disc";
    const RunResult made =
        runProgram(gscgenPath(), {"gscgen", "--quiet", "--field", "10:00", "61", "40", disc});
    ASSERT_EQ(made.status, 0) << made.err;
    struct Case {
        long kib;  // the limit, KiB
        const char* jobs;
    };
    // At 20 MB not every one of 64 workers starts or finds its buffers.
    const Case cases[] = {{30000, "1"},  {30000, "8"},   {60000, "1"}, {60000, "8"},
                          {120000, "1"}, {120000, "64"}, {20000, "1"}, {20000, "64"}};
    std::map<long, Outcome> one;
    for (const Case& c : cases) {
        SCOPED_TRACE("ulimit -v " + std::to_string(c.kib) + ", --jobs " + c.jobs);
        const std::string cache = tmp / "cache";
        std::filesystem::remove_all(cache);
        makeDirs(cache);
        // Without the test wrapper, which would not start within the limit.
        const RunResult r =
            runProgram("/bin/sh", {"sh", "-c", "ulimit -v " + std::to_string(c.kib) + "; exec \"$@\"", "sh",
                                   starhaulPath(), "--jobs", c.jobs, "-r", disc, "-c", cache, "10:00", "61",
                                   "40", "20"});
        Outcome o{r, cacheTree(cache)};
        if (std::string(c.jobs) == "1") {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_GT(o.tree.size(), 200u);
            one[c.kib] = o;
            continue;
        }
        const Outcome& want = one.at(c.kib);
        EXPECT_EQ(r.status, want.run.status) << r.err;
        EXPECT_EQ(r.err, want.run.err);
        EXPECT_EQ(r.out, want.run.out);
        EXPECT_TRUE(o.tree == want.tree) << o.tree.size() << " cache files, not " << want.tree.size();
    }
}

// ---------------------------------------------------------------- full disk

// A cache filesystem that fills part-way through a load (a 5 MB tmpfs, in a
// mount namespace of the run's own): with 8 and 64 workers the output and
// status are one thread's, the messages have the same form (another region's
// file may be the first to fail, as the manual says), nothing is left behind
// and every file there is the whole one. Also the loads finish.
TEST_F(ReliabilityTest, AFullCacheFilesystemChangesNoOutputWithWorkers) {
    const std::string disc = tmp / "disc";
    const RunResult made = runProgram(
        gscgenPath(), {"gscgen", "--quiet", "--density", "4", "--field", "10:00", "61", "40", disc});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string mount = tmp / "full";
    makeDirs(mount);
    struct Run {
        RunResult run;
        std::map<std::string, std::string> tree;
    };
    std::vector<Run> runs;
    for (const char* jobs : {"1", "8", "64"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const std::string copy = tmp / (std::string("tree") + jobs);
        makeDirs(copy);
        std::vector<std::string> argv = {
            "/usr/bin/unshare",
            "-rm",
            "/bin/sh",
            "-c",
            "mount -t tmpfs -o size=5m none \"$1\" || exit 99; shift; copy=$1; shift; "
            "\"$@\"; rc=$?; cp -a \"$0\"/. \"$copy\" && exit $rc",
            mount,
            mount,
            copy};
        for (const std::string& w : starhaulCommand()) argv.push_back(w);
        for (const std::string& w :
             {std::string("--jobs"), std::string(jobs), std::string("-r"), disc, std::string("-c"), mount,
              std::string("10:00"), std::string("61"), std::string("40"), std::string("20")}) {
            argv.push_back(w);
        }
        const RunResult r = runProgram(argv[0], argv);
        if (r.status == 99 || (r.status != 0 && jobs == std::string("1"))) {
            GTEST_SKIP() << "no tmpfs of a mount namespace of its own here: " << r.err;
        }
        runs.push_back({r, cacheTree(copy)});
    }
    const Run& one = runs[0];
    EXPECT_EQ(one.run.status, 0);
    EXPECT_GT(one.tree.size(), 20u);
    // The files of a load with room for all of them.
    const std::string roomy = tmp / "roomy";
    makeDirs(roomy);
    ASSERT_EQ(runStarhaul({"--jobs", "1", "-r", disc, "-c", roomy, "10:00", "61", "40", "20"}).status, 0);
    const std::map<std::string, std::string> whole = cacheTree(roomy);
    const std::regex form("[^\n]*/[0-9]{4}\\.ech: " + std::string(strerror(ENOSPC)) +
                          "\n[0-9]+ more regions not cached\n");
    for (size_t k = 0; k < runs.size(); ++k) {
        SCOPED_TRACE(k == 0 ? "1 thread" : k == 1 ? "8 workers" : "64 workers");
        EXPECT_EQ(runs[k].run.status, one.run.status);
        EXPECT_TRUE(std::regex_match(runs[k].run.err, form)) << runs[k].run.err;
        EXPECT_EQ(runs[k].run.out, one.run.out);
        for (const auto& [name, bytes] : runs[k].tree) {
            auto want = whole.find(name);
            ASSERT_NE(want, whole.end()) << name << " left";
            EXPECT_TRUE(bytes == want->second) << name << " is not the whole file";
        }
    }
}

// ---------------------------------------------------------------- signals

// Starts argv (argv[0] a path) with standard output and error into files and
// the ending signals at their default action; the caller waits for it.
Child startTo(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
    RunOptions to;
    to.stdoutPath = out;
    to.stderrPath = err;
    return startProgram(argv[0], argv, to);
}

// Temporary files below a cache base, by name.
int countTemps(const std::string& cache) {
    int n = 0;
    for (const std::string& band : listDir(cache)) {
        for (const std::string& name : listDir(cache + "/" + band)) {
            n += name.size() > 4 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0;
        }
    }
    return n;
}

// The words that run a program where /proc is hidden (an empty filesystem
// mounted over it in a mount namespace of its own): cache files are then
// written under temporary names, as on a filesystem without unnamed files.
std::vector<std::string> withoutProc() {
    return {"/usr/bin/unshare", "-rm", "/bin/sh", "-c", "mount -t tmpfs none /proc && exec \"$@\"", "sh"};
}

// At 64 workers, with every cache file written under a temporary name, an
// ending signal at any moment of the load removes every temporary file in
// flight (far more than 64 of them) and leaves only complete files.
TEST_F(ReliabilityTest, SixtyFourWorkersWithNamedTemporaryFilesLeaveNoneAfterASignal) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs the /proc that these runs hide";
    std::vector<std::string> probe = withoutProc();
    probe.push_back("true");
    const RunResult hidden = runProgram(probe[0], probe);
    if (hidden.status != 0) GTEST_SKIP() << "unshare -rm cannot hide /proc here: " << hidden.err;

    const std::string disc = tmp / "disc";
    const RunResult made = runProgram(
        gscgenPath(), {"gscgen", "--quiet", "--density", "4", "--field", "10:00", "61", "40", disc});
    ASSERT_EQ(made.status, 0) << made.err;
    auto args = [&](const std::string& cache) {
        std::vector<std::string> a = withoutProc();
        for (const std::string& w : {starhaulPath(), std::string("--jobs"), std::string("64"),
                                     std::string("-r"), disc, std::string("-c"), cache, std::string("10:00"),
                                     std::string("61"), std::string("40"), std::string("20")}) {
            a.push_back(w);
        }
        return a;
    };
    const std::string clean = tmp / "clean";
    makeDirs(clean);
    const RunResult whole = runProgram(args(clean)[0], args(clean));
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(whole.err, "");
    const std::map<std::string, std::string> cleanTree = cacheTree(clean);

    struct Moment {
        const char* what;
        int temps;         // signal once this many temporary files are there ...
        useconds_t delay;  // ... else after this delay
    };
    const Moment moments[] = {
        {"at the first temporary file", 1, 0},
        {"at 40 temporary files", 40, 0},
        {"at 60 temporary files", 60, 0},
        {"after 10 ms", 0, 10000},
        {"after 40 ms", 0, 40000},
    };
    constexpr int kAttempts = 20;  // the moment may pass unseen, the load ending first
    landEndingSignals(
        tmp, moments, kAttempts, [&](int sig, const Moment& m, const std::string& cache, bool& landed) {
            Child child = startTo(args(cache), tmp / "out", tmp / "err");
            ASSERT_GT(child.pid, 0);
            bool ended = false;
            if (m.temps > 0) {
                while (countTemps(cache) < m.temps && monotonicMs() < child.deadlineMs) {
                    if (childEnded(child)) {
                        ended = true;
                        break;
                    }
                }
            } else {
                usleep(m.delay);
            }
            if (!ended) {
                kill(child.pid, sig);
                ASSERT_TRUE(waitFor(child));
            }
            const int status = child.status;
            landed = WIFSIGNALED(status) && WTERMSIG(status) == sig;
            if (!landed) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(tmp / "err");
                EXPECT_EQ(readFile(tmp / "out"), whole.out);
            }
            EXPECT_EQ(readFile(tmp / "err"), "");
            EXPECT_EQ(countTemps(cache), 0) << "temporary files left";
            for (const auto& [name, bytes] : cacheTree(cache)) {
                auto want = cleanTree.find(name);
                ASSERT_NE(want, cleanTree.end()) << name;
                EXPECT_TRUE(bytes == want->second) << name << " is not the complete file";
            }
            std::filesystem::remove_all(cache);
        });
}

}  // namespace
