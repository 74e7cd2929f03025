// Fault tests of the program: hostile discs: clear messages and the right status. Every run spawns the built
// starhaul; the fixture and helpers are in faultutil.h. Nothing here depends
// on how long anything takes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "faultutil.h"
#include "gsc/cache.h"
#include "gsc/index.h"

using namespace fault;

namespace {

// Runs the program against a series of damaged or blocked discs, and against overlong paths, and
// checks status, both outputs and the resulting cache. A clean copy of the small field's disc
// files is listed first, and the expected listings are derived from that output by dropping the
// stars a damage takes away. The damaged files are all made from the target's region file, whose
// row table gives the star names and the row counts in the messages. Each case then gets its own
// disc and cache directory, with the damage put in place just before the run.
TEST_F(FaultTest, HostileDiscsGiveClearMessagesAndTheRightStatus) {
    const std::vector<int> small = scanRegions(kSmall);
    const int target = small[0];
    const std::string targetFile = regionOf(target).file;
    const std::vector<std::string> field = fieldArgs(kSmall, kAll);

    // A copy of the small field's regions and the probe region.
    auto copyDisc = [&](const std::string& disc) {
        for (int id : small) writeFile(disc + "/" + discName(id), readFile(fx().disc + "/" + discName(id)));
        writeFile(disc + "/" + discName(4615), readFile(fx().disc + "/" + discName(4615)));
    };
    const std::string cleanDisc = tmp / "clean";
    copyDisc(cleanDisc);
    // The listing is read with -a from the copied files alone, so it also proves that the copy
    // holds all the field needs before anything in it is damaged.
    RunResult reference = runStarhaul({"-a", "-l", "-r", cleanDisc, field[0], field[1], field[2], field[3]});
    ASSERT_EQ(reference.status, 0) << reference.err;
    ASSERT_GT(lines(reference.out).size(), 100u);

    const std::string original = readFile(fx().disc + "/" + discName(target));
    const std::vector<FitsRow>& rows = fx().regions.at(target);
    // The data after the header fills whole FITS blocks of 2880 bytes, so its size is the rows'
    // bytes rounded up. For example, 3000 bytes of rows give (3000 + 2879) / 2880 = 2 blocks, or
    // 5760 bytes, and what remains of the file is the header.
    const size_t headerBytes =
        original.size() - (rows.size() * FITS_ROWLEN + FITS_BLOCK - 1) / FITS_BLOCK * FITS_BLOCK;
    // Rows the reader takes behind the header: the table's, up to its blank
    // fill, whose first row (no star number) ends the table.
    const long rowsInFile = static_cast<long>(rows.size());
    // Rewrites the row count in the header and leaves the table alone. The number is right-aligned
    // in 20 columns after the ten characters of keyword and equals sign, so "99999" gets 15 spaces
    // in front. The min keeps the unsigned subtraction from wrapping for a longer text.
    auto withCount = [&](const std::string& count) {
        std::string bytes = original;
        const size_t at = bytes.find("NAXIS2  =");
        std::string card =
            fitsCard("NAXIS2  = " + std::string(20 - std::min<size_t>(20, count.size()), ' ') + count);
        bytes.replace(at, FITS_CARD, card);
        return bytes;
    };
    std::string noEnd = original;
    // Steps by whole cards, so "END" is matched only at the start of a card and not inside a value
    // or comment. Without that card nothing marks where the header stops, and the reader is
    // expected to run into the end of the file.
    for (size_t at = 0; at < headerBytes; at += FITS_CARD) {
        if (noEnd.compare(at, 3, "END") == 0) noEnd.replace(at, FITS_CARD, fitsCard("COMMENT"));
    }

    // Garbage in the numeric fields: every 10th row's RA (the star has no
    // position: in no field, and it cannot be cached), every 10th row but
    // five's magnitude (no magnitude: the star is listed under no limit).
    std::string garbage = original;
    // Each text is exactly as wide as its field, nine characters here and five for the magnitudes,
    // so the copies below replace the whole field and leave its neighbours alone. 1e999 looks like
    // a number but is beyond the range of a double.
    const char* const raJunk[] = {"abc      ", "      nan", "*********", "         ", "1e999    "};
    const char* const magJunk[] = {"  inf", "xx.xx", "     ", "-nan ", "*****"};
    std::set<std::string> movedAway;
    std::set<std::string> noMag;
    for (size_t i = 0; i < rows.size(); ++i) {
        char name[32];
        snprintf(name, sizeof name, "GSC %04d-%04d", target, rows[i].id);
        char* row = garbage.data() + headerBytes + i * FITS_ROWLEN;
        // Row 0 gets the first RA text, row 10 the second, and row 50 the first again; rows 5, 15
        // and so on take the magnitude texts in the same way. Since row 0 is already bad, the
        // expected message names the star of rows[0].
        if (i % 10 == 0) {
            memcpy(row + 5, raJunk[i / 10 % 5], 9);
            movedAway.insert(name);
        } else if (i % 10 == 5) {
            memcpy(row + 28, magJunk[i / 10 % 5], 5);
            noMag.insert(name);
        }
    }
    // A table that ends inside a row, ten rows short: the stars read are
    // listed, but the region is not cached as if it were whole.
    constexpr int kShort = 10;
    // Keeps all rows but the last ten and then 20 bytes of the next one. That is less than a row,
    // as the magnitude field alone reaches to byte 33, so the eleventh row from the end is the
    // last complete one.
    const std::string cutShort = original.substr(0, headerBytes + (rows.size() - kShort) * FITS_ROWLEN + 20);
    std::set<std::string> lost;
    for (size_t i = rows.size() - kShort; i < rows.size(); ++i) {
        char name[32];
        snprintf(name, sizeof name, "GSC %04d-%04d", target, rows[i].id);
        lost.insert(name);
    }
    std::string cutListing;
    for (const std::string& line : lines(reference.out)) {
        // The text before the first comma is the star's name, in the same form as the names put in
        // the set. Dropping lines from the reference keeps the order of the others.
        if (lost.count(line.substr(0, line.find(','))) == 0) cutListing += line + "\n";
    }
    std::string garbageListing;
    for (const std::string& line : lines(reference.out)) {
        const std::string name = line.substr(0, line.find(','));
        if (movedAway.count(name) != 0 || noMag.count(name) != 0) continue;
        garbageListing += line + "\n";
    }

    // A single path component of 1100 characters is longer than file systems usually allow. The
    // expected messages contain it and are therefore cut to GSC_MSGLEN - 1 characters.
    const std::string longMount = tmp.path() + "/" + std::string(1100, 'm');
    const std::string longCache = tmp.path() + "/" + std::string(1100, 'c');
    enum Kind {
        kBytes,
        kMissing,
        kDirectory,
        kUnreadable,
        kLongMount,
        kLongCache,
        kFifo,
        kProbeFifo,
        kSuffixFifo
    };
    struct Case {
        std::string what;
        Kind kind;
        std::string bytes;  // the target's region file
        std::string out;    // standard output (and "" when the fetch fails)
        std::string err;    // standard error; a leading "@" is a region's cache path
        int status;
        bool cached;  // the target region's cache file is written
    };
    // The directories differ from case to case and are not known yet, so the table holds markers
    // that are replaced after each run.
    const std::string pathOnDisc = "@disc/" + discName(target);
    const std::string cachePath = "@cache/" + cacheName(target);
    const std::string intMax = std::to_string(INT_MAX);
    // In this table the cases with no output have status 1, those with a listing have status 0,
    // and none leaves a cache file for the target. A shortage is the claimed count less the rows
    // present: with 300 rows, a claim of 99999 would be 99699 stars short. A claim beyond int is
    // expected to be treated as INT_MAX, not as the 1 it would wrap to.
    const Case cases[] = {
        {"missing region", kMissing, "", "",
         "No GSC files in @disc\nstarhaul: region " + std::to_string(target) + " (" + discName(target) +
             ") is missing from the northern disc at @disc\n",
         1, false},
        {"unreadable region", kUnreadable, original, "", pathOnDisc + ": " + strerror(EACCES) + "\n", 1,
         false},
        {"directory in place of the region", kDirectory, "", "", pathOnDisc + ": not a regular file\n", 1,
         false},
        {"FIFO in place of the region", kFifo, "", "", pathOnDisc + ": not a regular file\n", 1, false},
        {"FIFO in place of the region's ;1 name", kSuffixFifo, "", "",
         pathOnDisc + ";1: not a regular file\n", 1, false},
        {"FIFO in place of the set-up's probe file", kProbeFifo, original, "",
         "@disc/" + discName(4615) + ": not a regular file\n", 1, false},
        {"header without END", kBytes, noEnd, "", pathOnDisc + ": unexpected EOF\n", 1, false},
        {"NAXIS2 far larger than the data", kBytes, withCount("99999"), reference.out,
         targetFile + ": " + std::to_string(99999 - rowsInFile) + " stars short\n", 0, false},
        {"table cut inside a row", kBytes, cutShort, cutListing,
         targetFile + ": " + std::to_string(kShort) + " stars short\n", 0, false},
        {"NAXIS2 beyond the row counts the cache holds", kBytes, withCount("2000000000"), reference.out,
         cachePath + ": 2000000000 rows do not fit the cache; region not cached\n" + targetFile + ": " +
             std::to_string(2000000000 - rowsInFile) + " stars short\n",
         0, false},
        {"NAXIS2 beyond int, 2^32 + 1, which wraps round to 1", kBytes, withCount("4294967297"),
         reference.out,
         cachePath + ": " + intMax + " rows do not fit the cache; region not cached\n" + targetFile + ": " +
             std::to_string(INT_MAX - rowsInFile) + " stars short\n",
         0, false},
        {"garbage in numeric fields", kBytes, garbage, garbageListing,
         cachePath + ": star " + std::to_string(rows[0].id) + " does not fit the cache; region not cached\n",
         0, false},
        {"mount point longer than the path buffers", kLongMount, original, "",
         ("Mount point too long: " + longMount).substr(0, GSC_MSGLEN - 1) + "\n", 1, false},
        {"cache base longer than the path buffers", kLongCache, original, "",
         (longCache + ": " + strerror(ENAMETOOLONG)).substr(0, GSC_MSGLEN - 1) + "\n", 1, false},
    };
    // Checked before the loop because the unreadable region proves nothing when run as root, who
    // can read a file whatever its mode.
    ASSERT_TRUE(canRunUnprivileged()) << kNoSetpriv;
    int caseNo = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = tmp / ("case" + std::to_string(caseNo++));
        const std::string disc = dir + "/disc", cache = dir + "/cache";
        // A fresh copy for each case keeps the damage of one from reaching the next.
        copyDisc(disc);
        makeDirs(cache);
        const std::string regionPath = disc + "/" + discName(target);
        Spawn how;
        unlink(regionPath.c_str());
        if (c.kind == kDirectory) {
            makeDirs(regionPath);
        } else if (c.kind == kFifo || c.kind == kSuffixFifo) {
            // In the ";1" case the plain name stays absent after the unlink above, so the program
            // gets as far as the name with the version suffix.
            ASSERT_EQ(mkfifo((regionPath + (c.kind == kSuffixFifo ? ";1" : "")).c_str(), 0644), 0);
        } else if (c.kind != kMissing) {
            writeFile(regionPath, c.bytes);
        }
        // The target's region file is intact in this case; the FIFO takes the place of the probe
        // file alone.
        if (c.kind == kProbeFifo) {
            const std::string probe = disc + "/" + discName(4615);
            unlink(probe.c_str());
            ASSERT_EQ(mkfifo(probe.c_str(), 0644), 0);
        }
        if (c.kind == kUnreadable) {
            // The other user must be able to pass through the directories above and write to the
            // cache, so that the expected EACCES can come only from the region file itself.
            how.unprivileged = true;
            chmod(tmp.path().c_str(), 0755);
            chmod(dir.c_str(), 0755);
            for (const std::string& band : listDir(cache)) chmod((cache + "/" + band).c_str(), 0777);
            chmod(cache.c_str(), 0777);
            chmod(regionPath.c_str(), 0);
        }
        // The two overlong cases replace one argument each and leave the other pointing at a good
        // directory.
        std::vector<std::string> args{"-l", "-r", c.kind == kLongMount ? longMount : disc, "-c",
                                      c.kind == kLongCache ? longCache : cache};
        args.insert(args.end(), field.begin(), field.end());
        RunResult r = run(args, how);
        auto expand = [&](std::string text) {
            for (size_t at; (at = text.find("@disc")) != std::string::npos;) text.replace(at, 5, disc);
            for (size_t at; (at = text.find("@cache")) != std::string::npos;) text.replace(at, 6, cache);
            return text;
        };
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, expand(c.err));
        EXPECT_TRUE(r.out == c.out) << "stdout differs:\n" << r.out.substr(0, 400);
        // Common number parsers accept "nan" and "inf" as values, so junk that was read as a
        // number would show up here in the listing.
        EXPECT_EQ(r.out.find("nan"), std::string::npos);
        EXPECT_EQ(r.out.find("inf"), std::string::npos);
        CacheTree t = readTree(cache);
        // The field's other regions may well have been cached before or after the damaged one.
        // Whatever was written must be complete, with no temporary file left over.
        expectOnlyCompleteFiles(t, c.what);
        EXPECT_EQ(t.temps.size(), 0u);
        EXPECT_EQ(t.files.count(cacheName(target)) != 0, c.cached);
    }
}

}  // namespace
