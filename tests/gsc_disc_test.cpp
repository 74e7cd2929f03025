// Disc region reader: file names, the header walk, rows and their fields.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fitsregion.h"
#include "gsc/disc.h"
#include "gsc/index.h"
#include "testutil.h"

using namespace gsc;

namespace {

// The T stands in column 30, after nine bytes of keyword and equals sign and twenty blanks.
// RefusedFiles moves it one column to the left and expects the file to be refused.
const std::string kSimpleCard = fitsCard("SIMPLE  =                    T");

// Rows numbered first, first + 1, ... as the table writer prints them.
std::string rowBytes(int first, int n) {
    // Rows follow one another with no separator, so row i starts at byte i * FITS_ROWLEN.
    std::string out(static_cast<size_t>(n) * FITS_ROWLEN, ' ');
    for (int i = 0; i < n; ++i) {
        FitsRow row;
        row.id = first + i;
        // Positions are in units of 1e-5 degree and magnitudes in units of 0.01, so these rows
        // print an RA of 83.75 and up, a Dec of -5.4 and a magnitude of 12.34.
        row.raE5 = 8375000 + i;
        row.decE5 = -540000;
        row.magE2 = 1234;
        fitsFormatRow(row, out.data() + static_cast<size_t>(i) * FITS_ROWLEN);
    }
    return out;
}

// Header cards padded with blanks to the next block boundary.
std::string header(const std::vector<std::string>& cards) {
    // The SIMPLE card is put in here, so the caller's list starts at card 2.
    std::string h = kSimpleCard;
    for (const auto& c : cards) h += fitsCard(c);
    fitsPadBlock(h);
    return h;
}

// Cards that neither give a row count nor end a header; they only push the END card further down.
std::vector<std::string> fillerCards(int n) {
    std::vector<std::string> cards;
    for (int i = 0; i < n; ++i) cards.push_back("COMMENT   filler " + std::to_string(i));
    return cards;
}

// Entries numbered 1 to n, in order.
void expectNumbered(const std::vector<Entry>& entries, int n) {
    // The size is checked first, so the loop cannot index past the end. A failed ASSERT leaves
    // just this helper; the calling test runs on.
    ASSERT_EQ(static_cast<int>(entries.size()), n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(entries[i].id, i + 1);
}

// Counts this process's open descriptors through /proc. A descriptor the listing itself holds
// would be in each count alike, so compare two counts rather than rely on one.
int openFds() { return static_cast<int>(listDir("/proc/self/fd").size()); }

// Gives each test an empty directory of its own as the mount point. Tests put region files there
// and open them through the reader, whose refusals from gscOpenRegion arrive in msg.
class DiscReader : public ::testing::Test {
protected:
    void SetUp() override {
        // The path is kept in a member so that the pointer handed over on the next line stays
        // valid as long as the fixture does.
        disc_ = disc.path();
        saved_.set(disc_.c_str(), nullptr, msg);
    }
    // Uses EXPECT because the ASSERT macros return void and cannot stand in a function that
    // returns a value.
    static Region region(int id) {
        Region r{};
        EXPECT_EQ(gscRegionById(id, &r, nullptr, nullptr), 0);
        return r;
    }
    // Path of the region's disc file as the reader builds it.
    std::string pathOf(int id, const std::string& suffix = "") const {
        // For region 4774 this gives the mount point followed by /gsc/s0000/4774.gsc; a suffix of
        // ";1" goes after the whole name.
        Region r = region(id);
        return disc_ + "/gsc/" + r.dir + "/" + r.file + suffix;
    }
    void put(int id, const std::string& bytes, const std::string& suffix = "") {
        writeFile(pathOf(id, suffix), bytes);
    }

    // Opens region id and reads every entry; stderr lands in err.
    std::vector<Entry> readAll(int id, std::string& err, Region* out = nullptr) {
        Region r = region(id);
        std::vector<Entry> entries;
        EXPECT_EQ(gscOpenRegion(testFetch(), &r), 0) << msg;
        // A failed open leaves fd at -1. The result is then empty and err is left as the caller
        // passed it.
        if (r.fd < 0) return entries;
        // Capturing starts after the open, so err holds just what reading the rows prints.
        testing::internal::CaptureStderr();
        Entry e;
        while (gscGetNextEntry(testFetch(), &r, &e) == 0) entries.push_back(e);
        err = testing::internal::GetCapturedStderr();
        // Copied before the close so that the caller sees nstars as reading left it. The copy's fd
        // names a descriptor that is closed on the next line and must not be used.
        if (out != nullptr) *out = r;
        gscCloseRegion(testFetch(), &r);
        EXPECT_EQ(r.fd, -1);
        return entries;
    }

    TempDir disc;
    std::string disc_;
    char msg[GSC_MSGLEN];

private:
    // Declared last and so destroyed first, while the directory, the path string and the message
    // buffer it was given still exist.
    CatalogState saved_;
};

// Where the header walk puts the first row and what it takes as the row count.
TEST_F(DiscReader, HeaderWalk) {
    struct Case {
        const char* what;
        std::vector<std::string> cards;  // after card 1
        size_t firstRow;                 // byte offset the rows must start at
        int count;
    };
    // Builds the cards after card 1 so that END is card number endCard. The 2 stands for the
    // SIMPLE card and END itself: endCard 36 with one leading card needs 33 fillers, and 1 + 1 +
    // 33 + 1 = 36.
    auto withEndAt = [](int endCard, std::vector<std::string> lead) {
        std::vector<std::string> cards = lead;
        auto filler = fillerCards(endCard - 2 - static_cast<int>(lead.size()));
        cards.insert(cards.end(), filler.begin(), filler.end());
        cards.push_back("END");
        return cards;
    };
    // Cards are 80 bytes and blocks 2880, so a block holds 36 cards. END on card 36 ends at byte
    // 2880 exactly and the rows start there; END on card 37 ends at 2960, which rounds up to 5760.
    // An END counts only once NAXIS2 has been seen.
    const Case cases[] = {
        {"END on card 36 ends at the block", withEndAt(36, {"NAXIS2  =                    3"}), 2880, 3},
        {"END on card 37 skips a block", withEndAt(37, {"NAXIS2  =                    3"}), 5760, 3},
        {"END on card 72", withEndAt(72, {"NAXIS2  =                    2"}), 5760, 2},
        {"END before NAXIS2 ignored", {"END", "NAXIS2  =                    4", "END"}, 2880, 4},
        {"ENDX ends the header", {"NAXIS2  =                    3", "ENDXYZ  = 1"}, 2880, 3},
        {"NAXIS2= without blanks", {"NAXIS2=3", "END"}, 2880, 3},
        {"signed count after blanks", {"NAXIS2  =   +5 / rows", "END"}, 2880, 5},
        {"NAXIS1 and NAXIS not taken",
         {"NAXIS   =                    2", "NAXIS1  =                   45",
          "NAXIS2  =                    3", "END"},
         2880,
         3},
        {"only the first NAXIS2 counts",
         {"NAXIS2  =                    3", "NAXIS2  =                    9", "END"},
         2880,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = kSimpleCard;
        for (const auto& card : c.cards) bytes += fitsCard(card);
        // Decoy rows up to the first row: reading from the wrong place shows.
        while (bytes.size() < c.firstRow) bytes += rowBytes(777, 1);
        // Decoy rows of 45 bytes rarely end on the boundary. Four cards take 320 bytes, and 57
        // decoys bring that to 2885, so the last five bytes are cut off again.
        bytes.resize(c.firstRow);
        bytes += rowBytes(1, c.count);
        fitsPadBlock(bytes);
        put(4774, bytes);

        std::string err;
        Region r{};
        auto entries = readAll(4774, err, &r);
        expectNumbered(entries, c.count);
        // Reading counts nstars down, so a table delivered in full leaves zero.
        EXPECT_EQ(r.nstars, 0);
        EXPECT_EQ(err, "");
    }
}

// The whole file as the table writer makes it, and that the reader never
// reads past the last counted row, across several blocks of rows.
TEST_F(DiscReader, ReadsTheWriterFilesToTheLastRow) {
    // GSC_BLOCKROWS and one row more test both sides of the reader's block edge; the larger counts
    // go on past it.
    for (int n : {1, 2048, 2049, GSC_BLOCKROWS, GSC_BLOCKROWS + 1, 5000, 9000}) {
        SCOPED_TRACE(n);
        std::vector<FitsRow> rows(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            rows[i].id = i + 1;
            rows[i].raE5 = 8250000 + i;
            rows[i].decE5 = -375000 - i;
            // The remainder keeps magnitudes between 5.00 and 17.99, which fit the five-byte
            // column whatever n is.
            rows[i].magE2 = 500 + i % 1300;
            rows[i].cls = i % 2 ? 3 : 0;
        }
        writeDiscRegion(disc_, 4774, rows);
        const size_t dataStart = fitsRegionHeader(4774, n).size();

        Region r = region(4774);
        ASSERT_EQ(gscOpenRegion(testFetch(), &r), 0) << msg;
        EXPECT_EQ(r.nstars, n);
        // An lseek by 0 from the current position just reports the offset. After the open it must
        // be at the first row, whatever the header walk read to get there.
        EXPECT_EQ(lseek(r.fd, 0, SEEK_CUR), static_cast<long>(dataStart));
        Entry e;
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(gscGetNextEntry(testFetch(), &r, &e), 0) << i;
            ASSERT_EQ(e.id, i + 1);
            ASSERT_EQ(e.cls, i % 2 ? 3 : 0);
            // Exact equality is meant. The integer and 1e5 are both exact doubles, so their
            // quotient is the double nearest to the printed decimal, which is also what a correct
            // parse gives. The conversion to radians must keep this order of operations, or the
            // last bit may differ.
            ASSERT_EQ(e.ra, (8250000 + i) / 1e5 * GSC_PI / 180);
            ASSERT_EQ(e.dec, -(375000 + i) / 1e5 * GSC_PI / 180);
            ASSERT_EQ(e.mag, (500 + i % 1300) / 1e2);
        }
        EXPECT_EQ(r.nstars, 0);
        // Reading ahead must stop at the count: with 2049 rows the offset ends 92205 bytes after
        // the first row, not at the end of a larger read.
        EXPECT_EQ(lseek(r.fd, 0, SEEK_CUR),
                  static_cast<long>(dataStart + static_cast<size_t>(n) * FITS_ROWLEN));
        // Asked twice, because the end of the table must hold for repeated calls too.
        EXPECT_EQ(gscGetNextEntry(testFetch(), &r, &e), -1);
        EXPECT_EQ(gscGetNextEntry(testFetch(), &r, &e), -1);
        gscCloseRegion(testFetch(), &r);
    }
}

TEST_F(DiscReader, NoRowsForACountOfZeroOrLess) {
    for (const char* count : {"0", "-2"}) {
        SCOPED_TRACE(count);
        // Three good rows follow the header, so a reader that ignored the count would deliver
        // them.
        put(4774, header({std::string("NAXIS2  = ") + count, "END"}) + rowBytes(1, 3));
        Region r = region(4774);
        ASSERT_EQ(gscOpenRegion(testFetch(), &r), 0) << msg;
        EXPECT_EQ(r.nstars, atoi(count));
        // The offset is compared after the failed read to show that no row bytes were taken from
        // the file.
        const long at = lseek(r.fd, 0, SEEK_CUR);
        Entry e;
        EXPECT_EQ(gscGetNextEntry(testFetch(), &r, &e), -1);
        EXPECT_EQ(lseek(r.fd, 0, SEEK_CUR), at);
        gscCloseRegion(testFetch(), &r);
    }
}

// Files the reader refuses, each closed again with its message in lmsg.
TEST_F(DiscReader, RefusedFiles) {
    // Has no rows, since these refusals are decided in the header. The substr(80) calls below drop
    // its first card so that a changed one can take its place.
    const std::string table = header({"NAXIS2  =                    3", "END"});
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;  // after the path and ": "
    };
    // A missing END or NAXIS2 makes the walk run on to the end of the file, so it reports the same
    // EOF as a truncated header. The incomplete block keeps 20 cards, with NAXIS2 and END among
    // them: finding END is not enough, the block must be there in full.
    const Case cases[] = {
        {"SIMPLE = F", fitsCard("SIMPLE  =                    F") + table.substr(80),
         "not a SIMPLE FITS file"},
        {"T out of column 30", fitsCard("SIMPLE  =                   T") + table.substr(80),
         "not a SIMPLE FITS file"},
        {"file under 80 bytes", kSimpleCard.substr(0, 79), "not a SIMPLE FITS file"},
        {"empty file", "", "not a SIMPLE FITS file"},
        {"first card only", kSimpleCard, "unexpected EOF"},
        {"no NAXIS2 card", header({"NAXIS1  = 45", "END"}), "unexpected EOF"},
        {"no END after NAXIS2", header({"END", "NAXIS2  = 3"}), "unexpected EOF"},
        {"END block incomplete", table.substr(0, 80 * 20), "unexpected EOF"},
        {"card cut short", table.substr(0, 80 * 2 + 40), "unexpected EOF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put(4774, c.bytes);
        const int fds = openFds();
        Region r = region(4774);
        // A value no open would have left here, so the -1 below must have been set by the refusal
        // itself.
        r.fd = 12345;
        EXPECT_EQ(gscOpenRegion(testFetch(), &r), -1);
        EXPECT_EQ(r.fd, -1);
        EXPECT_EQ(std::string(msg), pathOf(4774) + ": " + c.message);
        // The same count as before the open shows that the refused file's descriptor was closed.
        EXPECT_EQ(openFds(), fds);
    }
}

// A region file that is there but does not open is named with the reason;
// only a plain name that is not there moves on to the ";1" name.
TEST_F(DiscReader, FilesThatAreThereButDoNotOpen) {
    enum Object { kNone, kTable, kFifo, kDirectory };
    struct Case {
        const char* what;
        Object plain, suffixed;
        int result;
        std::string message;  // "@" stands for the plain path
    };
    // The results are 0 for an opened file, -1 when neither name is there and -2 when one is there
    // but cannot be used. A FIFO under the plain name decides the case even with a good table
    // under ";1". An ordinary blocking open of a FIFO for reading would wait for a writer and hang
    // the test.
    const Case cases[] = {
        {"a FIFO", kFifo, kNone, -2, "@: not a regular file"},
        {"a FIFO beside a table under ;1", kFifo, kTable, -2, "@: not a regular file"},
        {"a directory", kDirectory, kNone, -2, "@: not a regular file"},
        {"only a FIFO under ;1", kNone, kFifo, -2, "@;1: not a regular file"},
        {"only a table under ;1", kNone, kTable, 0, "@;1"},
        {"neither", kNone, kNone, -1, "No GSC files in " + disc_},
    };
    const std::string table = header({"NAXIS2  = 1", "END"}) + rowBytes(1, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string suffix : {"", ";1"}) {
            const std::string path = pathOf(4774, suffix);
            const Object o = suffix.empty() ? c.plain : c.suffixed;
            // Clears what the last case left. rmdir removes a directory and unlink the other
            // kinds; the call that does not fit fails, which is expected and not checked.
            rmdir(path.c_str());
            unlink(path.c_str());
            if (o == kTable) put(4774, table, suffix);
            if (o == kFifo) {
                // The first case is a FIFO, made before any put or makeDirs call in this test has
                // created the region's directory.
                makeDirs(disc_ + "/gsc/s0000");
                ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            }
            if (o == kDirectory) makeDirs(path);
        }
        Region r = region(4774);
        char local[GSC_MSGLEN];
        std::string want = c.message;
        // Only the first character is replaced, so "@;1" becomes the plain path followed by ";1".
        // On success the buffer holds the path that was opened, not an error.
        if (want[0] == '@') want.replace(0, 1, pathOf(4774));
        EXPECT_EQ(gscOpenFile(&testConfig(), &r, local), c.result);
        EXPECT_EQ(std::string(local), want);
        EXPECT_EQ(r.fd >= 0, c.result == 0);
        // gscOpenFile leaves the open descriptor with its caller, so the test closes it here.
        if (r.fd >= 0) close(r.fd);
        if (c.result != 0) {
            // gscOpenRegion returns -1 for both kinds of failure; the text in msg still tells them
            // apart.
            EXPECT_EQ(gscOpenRegion(testFetch(), &r), -1);
            EXPECT_EQ(std::string(msg), want);
        }
    }
}

// The same absence seen through both calls: gscOpenFile writes to the caller's buffer,
// gscOpenRegion to msg.
TEST_F(DiscReader, MissingFile) {
    Region r = region(4774);
    char local[GSC_MSGLEN];
    gscOpenFile(&testConfig(), &r, local);
    EXPECT_EQ(r.fd, -1);
    EXPECT_EQ(std::string(local), "No GSC files in " + disc_);
    EXPECT_EQ(gscOpenRegion(testFetch(), &r), -1);
    EXPECT_EQ(std::string(msg), "No GSC files in " + disc_);
}

// A table that ends before its count: the whole rows, then the report.
TEST_F(DiscReader, ShortTable) {
    struct Case {
        int count, present;
        size_t extraBytes;  // of one more, incomplete row
    };
    // The 44 extra bytes are one less than a row, so a nearly complete row must still not be
    // delivered.
    const Case cases[] = {{5, 2, 0}, {5, 2, 20}, {5, 0, 44}, {5000, 2500, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.present) + " of " + std::to_string(c.count));
        std::string bytes = header({"NAXIS2  = " + std::to_string(c.count), "END"});
        // Makes one row more than is present and cuts inside it: two rows and 20 bytes keep 110
        // bytes.
        bytes += rowBytes(1, c.present + 1).substr(0, c.present * FITS_ROWLEN + c.extraBytes);
        put(4774, bytes);

        std::string err;
        Region r{};
        auto entries = readAll(4774, err, &r);
        expectNumbered(entries, c.present);
        // The report counts what is missing against the header, so 2 rows of 5 give "3 stars
        // short"; a partial row counts as missing.
        EXPECT_EQ(err, "4774.gsc: " + std::to_string(c.count - c.present) + " stars short\n");
        EXPECT_EQ(r.nstars, c.count - c.present);
    }
}

// Rows that are not in the plain form are read as the parse reads them, where
// they stand in a block; a row without a star number ends the table there,
// in the first block or a later one, the rows after it unread.
TEST_F(DiscReader, OddRowsWithinABlock) {
    struct Case {
        const char* what;
        int rows;        // rows counted and present
        int at;          // the row (from 0) that is changed
        const char* id;  // its star number field
        int delivered;   // rows delivered
    };
    // Positions count from 0 and star numbers from 1, so row 2 is star 3. The tab and plus forms
    // write that same 3, which keeps the numbering unbroken for expectNumbered.
    const Case cases[] = {
        {"tab in the number", 6, 2, "\t   3", 6},
        {"plus sign", 6, 2, "   +3", 6},
        {"no number, first block", 6, 2, "     ", 2},
        {"no number, first row", 6, 0, "     ", 0},
        {"no number, second block", 5000, 4500, "     ", 4500},
        {"no number, last row", 5000, 4999, "     ", 4999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string rows = rowBytes(1, c.rows);
        // Replaces just the five bytes of the star number; the row keeps its length and its other
        // fields.
        memcpy(&rows[static_cast<size_t>(c.at) * FITS_ROWLEN], c.id, 5);
        put(4774, header({"NAXIS2  = " + std::to_string(c.rows), "END"}) + rows);
        std::string err;
        Region r{};
        auto entries = readAll(4774, err, &r);
        expectNumbered(entries, c.delivered);
        for (size_t i = 0; i < entries.size(); ++i) {
            Entry want{};
            // Each row is decoded by itself as the yardstick, so the block reader and gscDecodeRow
            // must agree on every delivered row.
            gscDecodeRow(rows.data() + i * FITS_ROWLEN, &want);
            ASSERT_TRUE(entries[i].ra == want.ra && entries[i].dec == want.dec && entries[i].mag == want.mag)
                << "row " << i;
        }
        // The row without a number is itself counted as short: a blank at row 4500 of 5000 leaves
        // 500, though their bytes are in the file.
        const int shortBy = c.rows - c.delivered;
        EXPECT_EQ(err, shortBy == 0 ? "" : "4774.gsc: " + std::to_string(shortBy) + " stars short\n");
        EXPECT_EQ(r.nstars, shortBy);
    }
}

// Another file opened after a table left half read starts from its own rows.
TEST_F(DiscReader, ReopenAfterAPartialRead) {
    put(4774, header({"NAXIS2  = 3000", "END"}) + rowBytes(1, 3000));
    // Numbered from 101, so that a row left over from the first file would show by its number.
    put(4775, header({"NAXIS2  = 2", "END"}) + rowBytes(101, 2));
    Region a = region(4774);
    ASSERT_EQ(gscOpenRegion(testFetch(), &a), 0);
    Entry e;
    ASSERT_EQ(gscGetNextEntry(testFetch(), &a, &e), 0);
    // Closed after one row of 3000, when more rows may already have been read ahead. Both files go
    // through testFetch(), so anything it keeps must not reach the next region.
    gscCloseRegion(testFetch(), &a);

    std::string err;
    auto entries = readAll(4775, err);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, 101);
    EXPECT_EQ(entries[1].id, 102);
}

TEST_F(DiscReader, VersionSuffixNames) {
    put(4774, header({"NAXIS2  = 1", "END"}) + rowBytes(1, 1), ";1");
    Region r = region(4774);
    char local[GSC_MSGLEN];
    gscOpenFile(&testConfig(), &r, local);
    ASSERT_GE(r.fd, 0);
    EXPECT_EQ(std::string(local), pathOf(4774, ";1"));
    close(r.fd);

    std::string err;
    EXPECT_EQ(readAll(4774, err).size(), 1u);

    // Replaces the good table with one too short to hold a card. The refusal must name the ";1"
    // path, the one really opened.
    put(4774, "SIMPLE  = F", ";1");
    r = region(4774);
    EXPECT_EQ(gscOpenRegion(testFetch(), &r), -1);
    EXPECT_EQ(std::string(msg), pathOf(4774, ";1") + ": not a SIMPLE FITS file");
}

TEST_F(DiscReader, HomeMountPoint) {
    const char* oldHome = getenv("HOME");
    // Copied at once, since the setenv below may invalidate the pointer from getenv; from then on
    // oldHome serves just to tell unset from set.
    const std::string saved = oldHome ? oldHome : "";
    setenv("HOME", disc_.c_str(), 1);
    setMountPoint("~/cd");
    writeFile(disc_ + "/cd/gsc/s0000/4774.gsc", header({"NAXIS2  = 1", "END"}) + rowBytes(1, 1));

    Region r = region(4774);
    char local[GSC_MSGLEN];
    gscOpenFile(&testConfig(), &r, local);
    EXPECT_GE(r.fd, 0);
    // The tilde is expanded for opening the file, but the reported path keeps the mount point as
    // it was given.
    EXPECT_STREQ(local, "~/cd/gsc/s0000/4774.gsc");
    if (r.fd >= 0) close(r.fd);

    r = region(4775);
    EXPECT_EQ(gscOpenRegion(testFetch(), &r), -1);
    EXPECT_STREQ(msg, "No GSC files in ~/cd");

    // Restores the environment for later tests in the process. The checks above are EXPECT, not
    // ASSERT, so a failed one does not leave the test before this point.
    if (oldHome) {
        setenv("HOME", saved.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
}

// Mount points whose paths (with room for ";1") fit the buffer, or do not.
TEST_F(DiscReader, MountPointTooLong) {
    // "/gsc/s0000/4774.gsc" adds 19 characters, ";1" two more, within 1023.
    const std::string fits(GSC_PATHLEN - 1 - 21, 'a');
    // One character over. The plain path alone would still fit, but the room kept for ";1" would
    // not, so it is refused before any file is tried.
    const std::string tooLong = fits + "a";
    const std::string huge(3 * GSC_PATHLEN, 'b');

    Region r = region(4774);
    char local[GSC_MSGLEN];
    // A mount point that fits is opened whole: the system refuses its name.
    setMountPoint(fits.c_str());
    EXPECT_EQ(gscOpenFile(&testConfig(), &r, local), -2);
    // The path nearly fills its buffer, so the expected text is cut to what the message buffer can
    // hold with its terminator.
    EXPECT_EQ(std::string(local),
              (fits + "/gsc/s0000/4774.gsc: " + strerror(ENAMETOOLONG)).substr(0, GSC_MSGLEN - 1));

    for (const std::string* mount : {&tooLong, &huge}) {
        setMountPoint(mount->c_str());
        // Filled with a byte other than zero, so a terminator found below was written by the call.
        // That check is an ASSERT because the string built after it would otherwise run past the
        // buffer.
        memset(local, 'x', sizeof local);
        r.fd = 12345;
        gscOpenFile(&testConfig(), &r, local);
        EXPECT_EQ(r.fd, -1);
        ASSERT_NE(memchr(local, '\0', sizeof local), nullptr);
        // A starts-with test: rfind from position 0 can match only there. Just the first 100
        // characters of the mount point are compared, as the message may be cut further on.
        EXPECT_EQ(std::string(local).rfind("Mount point too long: " + mount->substr(0, 100), 0), 0u);
        EXPECT_EQ(gscOpenRegion(testFetch(), &r), -1);
        EXPECT_STREQ(msg, local);
    }
}

// The fields of one row, each taken by itself.
TEST(DecodeRow, Fields) {
    // id, RA, Dec, position error, magnitude, its error, band, class, plate, flag
    const std::string row = std::string(" 1234") + "  0.00000" + "-89.99999" + "  0.2" + "12.34" + " 0.3" +
                            " 1" + "3" + "0001" + "F";
    // The widths 5, 9, 9, 5, 5, 4, 2, 1, 4 and 1 add up to 45. They put RA at byte 5, Dec at 14,
    // the magnitude at 28 and the class at 39, the offsets used below.
    ASSERT_EQ(row.size(), 45u);
    Entry e{};
    gscDecodeRow(row.data(), &e);
    EXPECT_EQ(e.id, 1234);
    EXPECT_EQ(e.ra, 0.0);
    EXPECT_EQ(e.dec, -89.99999 * GSC_PI / 180);
    EXPECT_EQ(e.mag, 12.34);
    EXPECT_EQ(e.cls, 3);

    struct Case {
        const char* id;
        int want;
    };
    // Leading blanks and tabs are skipped and the number stops at the first byte that is no digit,
    // so "12a34" gives 12. A field with no number gives 0, which the reader takes as the end of
    // the table.
    const Case ids[] = {{" 1234", 1234}, {"01234", 1234}, {"1234 ", 1234}, {"\t  -7", -7},
                        {"  +42", 42},   {"12a34", 12},   {"     ", 0},    {"abcde", 0}};
    for (const Case& c : ids) {
        std::string r = row;
        r.replace(0, 5, c.id);
        r[39] = 'x';  // no digit: class 0
        gscDecodeRow(r.c_str(), &e);
        EXPECT_EQ(e.id, c.want) << c.id;
        EXPECT_EQ(e.cls, 0);
    }

    // No finite number, or a position off the sky: no position (both NaN),
    // no magnitude (NaN); the sky's own edges are positions.
    struct Impossible {
        int at, width;
        const char* text;
        bool position, magnitude;  // NaN expected
    };
    // One bad coordinate voids both, while the magnitude and the star number stand; a bad
    // magnitude leaves the position alone. Finite values such as 400.0 are refused for range, yet
    // exactly 360 and exactly 90 pass, and a negative magnitude is valid.
    const Impossible cases[] = {
        {5, 9, "      nan", true, false},   {5, 9, "    1e308", true, false},
        {5, 9, "   -1e308", true, false},   {5, 9, "    400.0", true, false},
        {5, 9, " -0.00001", true, false},   {5, 9, "         ", true, false},
        {14, 9, "      inf", true, false},  {14, 9, " 90.00001", true, false},
        {14, 9, "-90.00001", true, false},  {28, 5, "  nan", false, true},
        {28, 5, " -inf", false, true},      {28, 5, "     ", false, true},
        {5, 9, "360.00000", false, false},  {14, 9, " 90.00000", false, false},
        {14, 9, "-90.00000", false, false}, {5, 9, "  0.00000", false, false},
        {28, 5, "-0.50", false, false},
    };
    for (const Impossible& c : cases) {
        std::string r = row;
        // Each text is as long as its field, so the later columns stay in place.
        r.replace(static_cast<size_t>(c.at), static_cast<size_t>(c.width), c.text);
        gscDecodeRow(r.c_str(), &e);
        EXPECT_EQ(std::isnan(e.ra), c.position) << c.text;
        EXPECT_EQ(std::isnan(e.dec), c.position) << c.text;
        EXPECT_EQ(std::isnan(e.mag), c.magnitude) << c.text;
        EXPECT_EQ(e.id, 1234) << c.text;
    }
}

double reference(const std::string& text) {
    return fitsScanDecimal(text.data(), static_cast<int>(text.size()));
}

// Comparing bits tells -0.0 from 0.0 and lets equal NaNs match, neither of which == does.
uint64_t bits(double v) {
    uint64_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

void expectSameAsScanf(const std::string& text) {
    // The text goes in as pointer and width, so the parse must not count on a terminator.
    const double got = gscParseDecimal(text.data(), static_cast<int>(text.size()));
    ASSERT_EQ(bits(got), bits(reference(text))) << "'" << text << "' gives " << got;
}

TEST(ParseDecimal, HardCases) {
    // Among these, 9007199254740993 is 2^53 + 1 and lies halfway between two doubles; it rounds to
    // the even one, 9007199254740992, while the value ending in 995 rounds up to 996. Others test
    // the sign of zero, text after a number, and exponents at the limits of a double.
    const char* texts[] = {
        "  0.00000",
        "-89.99999",
        "359.99999",
        "-0.00000",
        "    -0.0",
        "0",
        "12.34",
        "+12.34",
        "\t12.34",
        " 12.34\t ",
        "0000012.5",
        "00.000001",
        "0.1",
        "0.3",
        "1.",
        ".5",
        "-.5",
        "123456789012345",
        "1234567890.12345",
        "1234567890123456",
        "9007199254740993",
        "9007199254740995",
        "0.000000000000000000000001",
        "0.0000000000000000000001",
        "1e5",
        "1.5E-3",
        "12.3x",
        "12 34",
        "1.2.3",
        "0x1p4",
        " \n 7.25",
        "\v3",
        "1e-400",
        "1.7976931348623157e308",
    };
    for (const char* t : texts) expectSameAsScanf(t);

    // No finite number: 0, never NaN or infinity.
    const char* none[] = {"nan",   "-nan", "inf", "-inf", "infinity", "1e999", "-1e999", "",
                          "     ", "abc",  "+",   "-",    ".",        "- 5",   "e5"};
    for (const char* t : none) {
        const double v = gscParseDecimal(t, static_cast<int>(strlen(t)));
        // Must be positive zero, even for "-nan" and "-1e999". A zero from this function therefore
        // does not tell an unreadable field from a written 0; gscDecodeRow marks such fields NaN
        // instead.
        EXPECT_EQ(bits(v), bits(0.0)) << "'" << t << "'";
    }
}

// Only the field's own width counts: what follows it is not read.
TEST(ParseDecimal, StopsAtTheFieldWidth) {
    EXPECT_EQ(gscParseDecimal("12.34567", 5), 12.34);
    EXPECT_EQ(gscParseDecimal("  1e5", 3), 1.0);
    // A zero byte inside the width ends the number as well, so the two nines after it do not
    // count.
    EXPECT_EQ(gscParseDecimal("7\0"
                              "99",
                              4),
              7.0);
}

TEST(ParseDecimal, RandomFieldsMatchScanf) {
    // The fixed seed gives the same fields on each run, so a failure can be repeated.
    std::mt19937_64 rng(20240229);
    char buf[64];
    for (int i = 0; i < 300000; ++i) {
        // F9.5 and F5.2 columns as the catalog prints them.
        const long ra = static_cast<long>(rng() % 36000000);
        // Covers -90.00000 to 90.00000 with both ends included.
        const long dec = static_cast<long>(rng() % 18000001) - 9000000;
        const long mag = static_cast<long>(rng() % 10000);
        snprintf(buf, sizeof buf, "%9.5f", ra / 1e5);
        expectSameAsScanf(buf);
        snprintf(buf, sizeof buf, "%9.5f", dec / 1e5);
        expectSameAsScanf(buf);
        snprintf(buf, sizeof buf, "%5.2f", mag / 1e2);
        expectSameAsScanf(buf);
        // Digits straight from the integers, without a printf rounding step.
        snprintf(buf, sizeof buf, "%4ld.%05ld", dec / 100000, std::labs(dec % 100000));
        expectSameAsScanf(buf);
    }
    // Texts from a small alphabet, many of them not numbers at all.
    const char alphabet[] = "0123456789012345678901234567890123456789.+- \teE";
    for (int i = 0; i < 300000; ++i) {
        std::string t(1 + rng() % 20, ' ');
        // The modulus leaves out the alphabet's terminating zero. Digits fill 40 of the 47 places,
        // so long digit runs are common, with signs, points, blanks and exponent letters in
        // between.
        for (char& c : t) c = alphabet[rng() % (sizeof alphabet - 1)];
        expectSameAsScanf(t);
    }
}

}  // namespace
