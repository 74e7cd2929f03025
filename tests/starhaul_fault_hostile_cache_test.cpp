// Fault tests of the program: hostile cache files: damaged, truncated, planted objects. Every run spawns the
// built starhaul; the fixture and helpers are in faultutil.h. Nothing here depends on how long anything
// takes.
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
using namespace gsc;

namespace {

// The small field's cache with one region's file (the target's) made hostile.
class HostileCacheTest : public FaultTest {
protected:
    // The kind decides what stands at the target's path. The bytes of a case are written for
    // kBytes and kUnreadable, and the latter then loses all its permission bits; kDirectory
    // ignores them.
    enum Kind { kBytes, kDirectory, kUnreadable };
    struct Case {
        std::string what;
        Kind kind;
        std::string bytes;  // the target's cache file
    };

    // The two runs depend on their order. The base cache starts without the target's file, so the
    // first run has to take that region from the disc, and by doing so it writes the file back.
    // Only then can the second run, with -m and no disc, list the whole field.
    void SetUp() override {
        FaultTest::SetUp();
        small = scanRegions(kSmall);
        target = small[0];
        name = cacheName(target);
        whole = fx().cleanFiles.at(name);
        // The header starts with " 1.5 " (offsets 0 to 4), the region number in four columns (5 to
        // 8) and a space, so the record count stands in the five columns from offset 10.
        count = std::stoi(whole.substr(10, 5));
        // The truncation test cuts the file at every length up to the header and three records.
        // With more than three records in the file each of those lengths is a real cut.
        ASSERT_GT(count, 3);
        // What a run gives with the target read from the disc and the other
        // regions from their cache files, and with every region from the cache.
        const std::string base = tmp / "base";
        copyFiles(fx().cleanFiles, small, base);
        unlink((base + "/" + name).c_str());
        reference = runStarhaul(with({"-l", "-r", fx().disc, "-c", base}));
        ASSERT_EQ(reference.status, 0) << reference.err;
        ASSERT_EQ(reference.err, "");
        ASSERT_GT(lines(reference.out).size(), 100u);
        cached = runStarhaul(with({"-l", "-m", "-c", base}));
        ASSERT_EQ(cached.status, 0) << cached.err;
    }

    // Appends the small field's arguments after the options. The vector is taken by value, so the
    // caller's list stays as it was.
    std::vector<std::string> with(std::vector<std::string> options) const {
        for (const std::string& w : fieldArgs(kSmall, kAll)) options.push_back(w);
        return options;
    }

    // The target's header line with this region number and count text.
    std::string headerWith(const std::string& id, const std::string& n) const {
        Region g = regionOf(target);
        char head[160];
        snprintf(head, sizeof head, " 1.5 %4s %5s %9.7f %9.7f %1d\n", id.c_str(), n.c_str(), g.ra0, g.dec0,
                 g.south);
        return head;
    }

    // Each case: with the disc off, a one-line message naming the file and
    // status 1, for a count; with the disc on, the region read from the disc
    // (the listing of the reference run) and its file written anew.
    void expectRejected(const std::vector<Case>& cases) {
        // The number gives each case its own cache directory, so a file rewritten in one case
        // cannot help the next one.
        int caseNo = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string cache = tmp / ("cache" + std::to_string(caseNo++));
            copyFiles(fx().cleanFiles, small, cache);
            const std::string path = cache + "/" + name;
            // The clean file has to go first, because the directory case creates a directory under
            // the same name.
            unlink(path.c_str());
            Spawn how;
            if (c.kind == kDirectory) {
                // The entry inside keeps the directory from being empty, so a plain rmdir could
                // not clear it away either.
                makeDirs(path + "/inside");
            } else {
                writeFile(path, c.bytes);
            }
            // Permission bits do not stop root, so this case has to run as an unprivileged user.
            // That user must still pass through the temporary directory and be able to create
            // files in the cache and the band directory, since the second run is expected to
            // replace the file. Replacing it needs write permission on the directory, not on the
            // old file.
            if (c.kind == kUnreadable) {
                ASSERT_TRUE(canRunUnprivileged()) << kNoSetpriv;
                how.unprivileged = true;
                chmod(tmp.path().c_str(), 0755);
                chmod(cache.c_str(), 0777);
                chmod((cache + "/" + regionOf(target).dir).c_str(), 0777);
                chmod(path.c_str(), 0);
            }

            // Counted without the disc (a count may come from the header
            // alone). A header that names another region comes with its three
            // lines first.
            RunResult off = run(with({"-m", "-c", cache}), how);
            EXPECT_EQ(off.status, 1);
            EXPECT_EQ(off.out, "");
            std::vector<std::string> errLines = lines(off.err);
            ASSERT_FALSE(errLines.empty());
            // The line that rejects the file is the last one and must start with its path. More
            // than one line is accepted only in the form of three mismatch lines followed by that
            // rejection.
            EXPECT_EQ(errLines.back().rfind(path + ": ", 0), 0u) << off.err;
            if (errLines.size() > 1) {
                EXPECT_EQ(errLines.size(), 4u) << off.err;
                EXPECT_EQ(errLines[0], path + ": header mismatch") << off.err;
            }

            // This run uses the same cache directory as the one before, so it also shows that the
            // failed count left the bad object in a state the program can recover from.
            RunResult on = run(with({"-l", "-r", fx().disc, "-c", cache}), how);
            EXPECT_EQ(on.status, 0) << on.err;
            EXPECT_TRUE(on.out == reference.out)
                << "the listing differs from a run reading the region from the disc";
            CacheTree t = readTree(cache);
            EXPECT_EQ(t.temps.size(), 0u);
            if (c.kind == kDirectory) {
                EXPECT_EQ(on.err, path + ": " + strerror(EISDIR) + "\n");
                // The directory stays where it was and is the one entry in the tree that is not a
                // regular cache file. The region is still listed from the disc, and the failed
                // write is reported with EISDIR.
                EXPECT_EQ(t.others, std::vector<std::string>{name});
            } else {
                // Only a header that names another region says so again.
                std::string mismatchLines;
                // Takes all lines of the first run but the last, which is the rejection. Four
                // lines give the three mismatch lines; a single line gives an empty string, so the
                // run with the disc must then be silent.
                for (size_t i = 0; i + 1 < errLines.size(); ++i) mismatchLines += errLines[i] + "\n";
                EXPECT_EQ(on.err, mismatchLines);
                EXPECT_TRUE(t.files == cleanFilesOf(small)) << "the file was not written anew";
            }
        }
    }

    std::vector<int> small;
    // The first region in scan order of the small field.
    int target = 0;
    std::string name;   // "band/NNNN.ech" of the target
    std::string whole;  // its clean file
    int count = 0;      // records in it
    // The reference has the target read from the disc and the others from the cache; cached has
    // every region from the cache. A test compares with the one whose sources match its own run.
    RunResult reference, cached;
};

TEST_F(HostileCacheTest, DamagedHeadersAreRejectedAndTheRegionReadFromTheDisc) {
    std::vector<Case> cases;
    // Setting the top bit turns an ASCII character into a byte outside ASCII: '1' (0x31) becomes
    // 0xb1, and the newline that ends the header (0x0a) becomes 0x8a. Every header position gets a
    // case of its own.
    for (int i = 0; i < GSC_CACHE_HEADLEN; ++i) {
        std::string flipped = whole;
        flipped[i] = static_cast<char>(flipped[i] ^ 0x80);
        cases.push_back({"header byte " + std::to_string(i) + " flipped", kBytes, flipped});
    }
    // The records stay untouched behind each made-up header, so a rejection can come only from the
    // header or from its disagreement with the file's length.
    const std::string records = whole.substr(GSC_CACHE_HEADLEN);
    const std::string id = std::to_string(target);
    const std::pair<const char*, std::string> counts[] = {
        {"count -1", "-1"},
        {"count one larger than the file", std::to_string(count + 1)},
        {"count 100000", "100000"},
        {"count 2^32 + 1, which wraps round to 1", "4294967297"},
        {"count 2^32, which wraps round to 0", "4294967296"},
    };
    for (const auto& [what, n] : counts) cases.push_back({what, kBytes, headerWith(id, n) + records});
    // Cut to 32 bits, this number is the target's own again, so a reader that narrowed it before
    // comparing would accept the header.
    cases.push_back({"region number 2^32 above the region's", kBytes,
                     headerWith(std::to_string(4294967296LL + target), std::to_string(count)) + records});
    expectRejected(cases);
}

TEST_F(HostileCacheTest, TruncatedFilesAreRejectedAndTheRegionReadFromTheDisc) {
    std::vector<Case> cases;
    // The range takes in the empty file, every cut inside the header, the bare header, and cuts
    // both inside and exactly between the first three records.
    for (int len = 0; len <= GSC_CACHE_HEADLEN + 3 * GSC_CACHE_RECLEN; ++len) {
        cases.push_back({"cut to " + std::to_string(len) + " bytes", kBytes, whole.substr(0, len)});
    }
    expectRejected(cases);
}

TEST_F(HostileCacheTest, TruncatedFilesAreRejectedWhereTheHeaderAloneWouldGiveTheCount) {
    // The load's field holds the target's whole box, so a count may be taken
    // from a header without reading the records: the length must still hold.
    for (size_t len : {static_cast<size_t>(GSC_CACHE_HEADLEN), whole.size() - GSC_CACHE_RECLEN}) {
        SCOPED_TRACE("cut to " + std::to_string(len) + " bytes");
        const std::string cache = tmp / ("load" + std::to_string(len));
        copyFiles(fx().cleanFiles, fx().loadOrder, cache);
        const std::string path = cache + "/" + name;
        writeFile(path, whole.substr(0, len));
        const std::vector<std::string> field = fieldArgs(kLoad, kAll);
        std::vector<std::string> off{"-m", "-c", cache}, on{"-r", fx().disc, "-c", cache};
        off.insert(off.end(), field.begin(), field.end());
        on.insert(on.end(), field.begin(), field.end());
        RunResult r = runStarhaul(off);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, path + ": truncated\n");
        // The same damaged file is now met with the disc at hand: the run must be silent, give the
        // usual count and leave the complete file behind.
        r = runStarhaul(on);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, fx().loadCount);
        EXPECT_TRUE(readFile(path) == whole);
    }
}

// Records no writer makes (star number 0: a zeroed block, as a lost disk
// block leaves one) make the file damaged on every path that reads it: the
// count from the header alone (the load's field holds the target's box),
// the count settled by declination codes and the listing (the small field).
// With -m the run fails naming the file; with the disc the region is read
// there and its file written anew, silently, at one worker and at eight.
TEST_F(HostileCacheTest, RecordsOfStarNumberZeroMakeTheFileDamaged) {
    const size_t recs = whole.size() - GSC_CACHE_HEADLEN;
    ASSERT_GT(whole.size(), 3 * 4096u) << "the target's file needs a middle block";
    auto zeroed = [&](size_t from, size_t to) {
        std::string b = whole;
        for (size_t i = from; i < to && i < b.size(); ++i) b[i] = '\0';
        return b;
    };
    const size_t mid = GSC_CACHE_HEADLEN + recs / 2 / GSC_CACHE_RECLEN * GSC_CACHE_RECLEN;
    std::string noStar = whole;
    noStar[mid + 4] = noStar[mid + 5] = '\0';
    struct Case {
        const char* what;
        std::string bytes;
        std::string offErr;  // after the path, with -m; "" for a file served as it is
    };
    // The first record whose star number lies in a zeroed range, 1-based.
    auto firstIn = [](size_t from) {
        const size_t i = from <= GSC_CACHE_HEADLEN + 4 ? 0 : (from - GSC_CACHE_HEADLEN - 4 + 7) / GSC_CACHE_RECLEN;
        return ": damaged: record " + std::to_string(i + 1) + " holds star number 0";
    };
    const Case cases[] = {
        {"zeroed past byte 4096", zeroed(4096, whole.size()), firstIn(4096)},
        {"a zeroed middle block", zeroed(8192, 12288), firstIn(8192)},
        {"one zeroed record", zeroed(mid, mid + GSC_CACHE_RECLEN), firstIn(mid)},
        {"one record of star number 0", noStar, firstIn(mid + 4)},
        {"cut at a record boundary", whole.substr(0, whole.size() - GSC_CACHE_RECLEN), ": truncated"},
        {"the file as every earlier build wrote it", whole, ""},
    };
    struct Use {
        const char* what;
        const Field* field;
        bool list;
    };
    const Use uses[] = {{"the load's count", &kLoad, false},
                        {"the small field's count", &kSmall, false},
                        {"the small field's listing", &kSmall, true}};
    // What each use gives from clean files, and with the target from the disc.
    const std::string base = tmp / "clean";
    copyFiles(fx().cleanFiles, fx().loadOrder, base);
    std::map<const Use*, std::pair<std::string, std::string>> want;  // cached, target from the disc
    for (const Use& u : uses) {
        std::vector<std::string> args{"-m", "-c", base};
        if (u.list) args.push_back("-l");
        for (const std::string& w : fieldArgs(*u.field, kAll)) args.push_back(w);
        RunResult r = runStarhaul(args);
        ASSERT_EQ(r.status, 0) << r.err;
        want[&u] = {r.out, u.list ? reference.out : r.out};
    }
    int caseNo = 0;
    for (const Case& c : cases) {
        for (const Use& u : uses) {
            for (const char* jobs : {"1", "8"}) {
                SCOPED_TRACE(std::string(c.what) + ", " + u.what + ", --jobs " + jobs);
                const std::string cache = tmp / ("zero" + std::to_string(caseNo++));
                copyFiles(fx().cleanFiles, fx().loadOrder, cache);
                const std::string path = cache + "/" + name;
                writeFile(path, c.bytes);
                std::vector<std::string> off{"--jobs", jobs, "-m", "-c", cache};
                std::vector<std::string> on{"--jobs", jobs, "-r", fx().disc, "-c", cache};
                for (auto* args : {&off, &on}) {
                    if (u.list) args->push_back("-l");
                    for (const std::string& w : fieldArgs(*u.field, kAll)) args->push_back(w);
                }
                RunResult r = runStarhaul(off);
                const bool served = c.offErr.empty();
                EXPECT_EQ(r.status, served ? 0 : 1);
                EXPECT_EQ(r.err, served ? "" : path + c.offErr + "\n");
                EXPECT_TRUE(r.out == (served ? want[&u].first : "")) << r.out.substr(0, 200);

                r = runStarhaul(on);
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(r.out == (served ? want[&u].first : want[&u].second)) << r.out.substr(0, 200);
                EXPECT_TRUE(readFile(path) == whole) << "the file was not written anew";
            }
        }
    }
}

TEST_F(HostileCacheTest, ADirectoryOrAnUnreadableFileInPlaceOfTheCacheFile) {
    // The unreadable file holds the complete clean contents, so nothing but its permissions can
    // make the run fail.
    expectRejected({{"a directory", kDirectory, ""}, {"an unreadable file", kUnreadable, whole}});
}

TEST_F(HostileCacheTest, ACompleteFileOfAnEmptyRegionIsTrusted) {
    const std::string cache = tmp / "empty";
    copyFiles(fx().cleanFiles, small, cache);
    // A header with count 0 and no records has exactly the length it promises. The region then
    // counts as having no stars, even though the clean file has some.
    writeFile(cache + "/" + name, headerWith(std::to_string(target), "0"));
    RunResult empty = runStarhaul(with({"-l", "-m", "-c", cache}));
    EXPECT_EQ(empty.status, 0) << empty.err;
    std::string want;
    const std::string prefix = "GSC " + std::to_string(target) + "-";
    for (const std::string& line : lines(cached.out)) {
        if (line.rfind(prefix, 0) != 0) want += line + "\n";
    }
    // The wanted listing must be shorter than the full one. Otherwise no line of the target was
    // dropped and the comparison below would prove nothing.
    EXPECT_LT(want.size(), cached.out.size());
    EXPECT_EQ(empty.out, want);
}

// Objects a co-user of a shared cache can plant: each refused without
// hanging, following a link or echoing the file's bytes.
TEST_F(HostileCacheTest, PlantedObjectsAreRefusedAndReplaced) {
    // These local names hide the fixture's Kind and Case inside this test, so kDirectory means the
    // enumerator declared here.
    enum Plant { kFifo, kDevice, kDirectory, kFileLink, kBandLink, kControlHeader, kLongControlHeader };
    struct Case {
        const char* what;
        Plant plant;
        std::string offErr;  // with -m; "@file" and "@band" stand for their paths
        bool replaced;       // with the disc: the target's file written in its place
    };
    // The first sequence sets a terminal's window title and the second clears its screen. The
    // expected message shows the control bytes as \x1b and \x07 text instead.
    const std::string control = "\033]0;owned\007\033[2J";
    const std::string highBytes(200, '\x9b');
    std::string quotedHigh;
    // Of the 200 high bytes the message is expected to quote 127, each as four characters such as
    // \x9b, which makes 508 characters.
    for (int i = 0; i < 127; ++i) quotedHigh += "\\x9b";
    const Case cases[] = {
        {"a FIFO", kFifo, "@file: not a regular file", true},
        {"a character device", kDevice, "@file: not a regular file", true},
        {"a directory", kDirectory, "@file: not a regular file", false},
        {"a symbolic link to a valid file", kFileLink, "@file: not a regular file", true},
        {"the band directory a symbolic link to a private one", kBandLink, "@band: not a directory", false},
        {"a header of terminal controls", kControlHeader, "@file: bad header: \\x1b]0;owned\\x07\\x1b[2J",
         true},
        {"a long header of bytes above ASCII", kLongControlHeader, "@file: no header: " + quotedHigh, true},
    };
    const std::string band = regionOf(target).dir;
    // Counts the small field's regions that share the target's band, the target included, so it is
    // at least 1. With three of them the band link case expects the first failure to be named and
    // "2 more regions not cached".
    int bandRegions = 0;
    for (int id : small) bandRegions += band == regionOf(id).dir;
    int caseNo = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = tmp / ("plant" + std::to_string(caseNo++));
        const std::string cache = dir + "/cache", outside = dir + "/private";
        copyFiles(fx().cleanFiles, small, cache);
        const std::string path = cache + "/" + name, bandPath = cache + "/" + band;
        unlink(path.c_str());
        switch (c.plant) {
        // Opening a FIFO for reading normally blocks until a writer comes, and no writer ever does
        // here, so a program that simply opened it would hang.
        case kFifo: ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); break;
        case kDevice:
            // On Linux this device number is the null device. Creating a device node needs
            // privilege, so the assertion fails for an ordinary user.
            ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << strerror(errno);
            break;
        case kDirectory: makeDirs(path + "/inside"); break;
        case kFileLink:
            writeFile(outside + "/file.ech", whole);
            ASSERT_EQ(symlink((outside + "/file.ech").c_str(), path.c_str()), 0);
            break;
        case kBandLink:
            // The target's file was unlinked above and is put back before the band is moved.
            // Everything behind the link is therefore valid, and the link itself is the only
            // reason to refuse it.
            writeFile(path, whole);
            ASSERT_EQ(rename(bandPath.c_str(), outside.c_str()), 0);
            chmod(outside.c_str(), 0700);
            ASSERT_EQ(symlink(outside.c_str(), bandPath.c_str()), 0);
            break;
        case kControlHeader: writeFile(path, control + "\n" + whole.substr(GSC_CACHE_HEADLEN)); break;
        // The clean file follows the 200 bytes, so the first newline comes far beyond the place
        // where a header ends.
        case kLongControlHeader: writeFile(path, highBytes + whole); break;
        }
        std::map<std::string, std::string> outsideBefore;
        for (const std::string& n : listDir(outside)) outsideBefore[n] = readFile(outside + "/" + n);
        auto expand = [&](std::string text) {
            // Replaces markers until none is left. This ends because the paths put in contain no
            // marker themselves.
            for (size_t at; (at = text.find("@file")) != std::string::npos;) text.replace(at, 5, path);
            for (size_t at; (at = text.find("@band")) != std::string::npos;) text.replace(at, 5, bandPath);
            return text;
        };

        RunResult off = run(with({"-m", "-c", cache}));
        EXPECT_EQ(off.status, 1);
        EXPECT_EQ(off.out, "");
        // The whole error text is compared, so a raw control byte or an extra line would fail the
        // test.
        EXPECT_EQ(off.err, expand(c.offErr) + "\n");

        RunResult on = run(with({"-l", "-r", fx().disc, "-c", cache}));
        EXPECT_EQ(on.status, 0) << on.err;
        CacheTree t = readTree(cache);
        EXPECT_EQ(t.temps.size(), 0u);
        if (c.plant == kBandLink) {
            // The band's regions come from the disc and stay uncached.
            std::string err = bandPath + ": not a directory\n";
            if (bandRegions > 1) err += std::to_string(bandRegions - 1) + " more regions not cached\n";
            EXPECT_EQ(on.err, err);
            // Here every region of the band comes from the disc, while the reference run took just
            // the target from there, so the stars are compared instead of the exact text.
            expectSameStars(on.out, cached.out, "band read from the disc");
            struct stat st;
            // The link itself must still be there. lstat is needed because stat would follow it
            // and report a directory.
            EXPECT_TRUE(lstat(bandPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        } else if (c.plant == kDirectory) {
            EXPECT_EQ(on.err, path + ": " + strerror(EISDIR) + "\n");
            EXPECT_TRUE(on.out == reference.out);
        } else {
            EXPECT_EQ(on.err, "");
            EXPECT_TRUE(on.out == reference.out)
                << "the listing differs from a run reading the region from the disc";
        }
        if (c.replaced) {
            EXPECT_TRUE(t.files == cleanFilesOf(small)) << "the file was not written anew";
            EXPECT_EQ(t.others, std::vector<std::string>{});
        }
        // Compares names and contents with the state taken after planting and before both runs, so
        // an added, removed or altered file behind a link shows up.
        std::map<std::string, std::string> outsideAfter;
        for (const std::string& n : listDir(outside)) outsideAfter[n] = readFile(outside + "/" + n);
        EXPECT_TRUE(outsideAfter == outsideBefore) << "a file was written through a symbolic link";
    }
}

}  // namespace
