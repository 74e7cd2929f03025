// Tests of the front end's command line: the built program's refusals compared
// exactly (stdout, stderr, status), the scanning function's accepted settings
// and conversions in process, and the listing line format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmdline.h"
#include <starhaul/gsc.h>
#include "testutil.h"

namespace {

// Written out here so that the expected radians don't depend on a constant of the code under test.
constexpr double kPi = 3.141592653589793;

// Compared byte for byte, so a change to the program's usage text must be repeated here. It has to
// begin with the program name: UsageTextShowsTheGivenName puts a directory in front of it to get
// the text for a longer name.
const std::string kUsage =
    "starhaul: [options] RA Dec FOV Mag\n"
    "Options:\n"
    "  -r dir:  alternate CDROM mount point; default is /cdrom\n"
    "  -c dir:  alternate cache base directory; default is ../gsccache\n"
    "  -l:      list the stars on stdout: name,type,ra,dec,mag\n"
    "  -a:      don't attempt to use the cache files\n"
    "  -m:      don't attempt to use the CD-ROM\n"
    "\n"
    "Required:\n"
    "  RA:      Center RA: HH:MM:SS\n"
    "  Dec:     Center Dec: DD:MM:SS\n"
    "  FOV:     Field-of-View, degrees\n"
    "  Mag:     faintest mag desired\n"
    "\n"
    "To load entire northern CDROM (~86MB):\n"
    "  starhaul 0 90 194 20\n"
    "To load entire southern CDROM (~73MB):\n"
    "  starhaul 0 -90 164 20\n";

const std::string kRequired = "RA Dec FOV Mag are required\n";
// Expected alone: unlike the argument errors, this refusal is not followed by the usage text.
const std::string kTooMany = "Potentially too many stars to print.\n";

// Paths that do not exist: a run that reached the catalog would complain
// about them instead of printing the command line's own message.
const std::string kNoDisc = "/nonexistent-starhaul/disc";
const std::string kNoCache = "/nonexistent-starhaul/cache";

// One refused command line. The args leave out the program name; empty standard output and exit
// status 1 are common to all the cases, so the loop checks them and no field holds them.
struct Refusal {
    const char* what;
    std::vector<std::string> args;
    std::string err;  // whole standard error expected
};

TEST(CommandLine, RefusalsPrintExactlyTheirMessageAndExit1) {
    // Cases with two faults fix the order of the checks: RA before Dec, FOV before the star
    // estimate. In "-cr A B 1 2 3" the letters take A and B in turn, which leaves three words
    // where four are required. An RA of 1e307 is finite and still is after the factor 15, but
    // 1.5e308 times pi exceeds the largest double, about 1.8e308. At Mag 0 the estimate follows
    // the square of the FOV: 100.005 squared is 10001.0, one above the limit.
    const Refusal cases[] = {
        {"no arguments", {}, kRequired + kUsage},
        {"three arguments", {"1", "2", "3"}, kRequired + kUsage},
        {"five arguments", {"1", "2", "3", "4", "5"}, kRequired + kUsage},
        {"-c last", {"-c"}, "No dir with -c\n" + kUsage},
        {"-r as the last letter of the last word", {"-lr"}, "No dir with -r\n" + kUsage},
        {"-cr with one word: -c took it", {"-cr", "A"}, "No dir with -r\n" + kUsage},
        {"-cr A B take two words", {"-cr", "A", "B", "1", "2", "3"}, kRequired + kUsage},
        {"-c takes a word starting with -", {"-c", "-x", "1", "2", "3"}, kRequired + kUsage},
        {"-lc DIR then a bad RA", {"-lc", "DIR", "x", "0", "1", "5"}, "Bad RA format\n" + kUsage},
        {"lone - passed over", {"-", "1", "2", "3"}, kRequired + kUsage},
        {"--", {"--", "1", "2", "3", "4"}, kUsage},
        {"-1:00 as RA is an option group", {"-1:00", "2", "3", "4"}, kUsage},
        {"unknown letter", {"-x", "1", "2", "3", "4"}, kUsage},
        {"unknown letter late in a group", {"-lamx", "1", "2", "3", "4"}, kUsage},
        {"capital", {"-L", "1", "2", "3", "4"}, kUsage},
        {"digit", {"-5", "1", "2", "3", "4"}, kUsage},
        {"unknown letter before a missing dir", {"-qc"}, kUsage},
        {"defaults shown after -r and -c", {"-r", kNoDisc, "-c", kNoCache}, kRequired + kUsage},
        {"bad RA, Dec not looked at", {"abc", "zzz", "3", "4"}, "Bad RA format\n" + kUsage},
        {"empty RA", {"", "0", "3", "4"}, "Bad RA format\n" + kUsage},
        {"NaN RA", {"nan", "0", "3", "4"}, "Bad RA format\n" + kUsage},
        {"infinite RA", {"1e999", "0", "3", "4"}, "Bad RA format\n" + kUsage},
        {"RA infinite once in radians", {"1e307", "0", "3", "4"}, "Bad RA format\n" + kUsage},
        {"bad Dec", {"1", "abc", "3", "4"}, "Bad Dec format\n" + kUsage},
        {"infinite Dec", {"1", "-inf", "3", "4"}, "Bad Dec format\n" + kUsage},
        {"negative FOV", {"1", "2", "-1", "4"}, "Bad FOV format\n" + kUsage},
        {"FOV above 360", {"1", "2", "360.0001", "4"}, "Bad FOV format\n" + kUsage},
        {"NaN FOV", {"1", "2", "nan", "4"}, "Bad FOV format\n" + kUsage},
        {"infinite FOV", {"1", "2", "inf", "4"}, "Bad FOV format\n" + kUsage},
        {"FOV overflowing to infinity", {"1", "2", "1e999", "4"}, "Bad FOV format\n" + kUsage},
        {"bad FOV before the guard", {"-l", "1", "2", "-5", "20"}, "Bad FOV format\n" + kUsage},
        {"estimate 10001", {"-l", "-r", kNoDisc, "-c", kNoCache, "0", "0", "100.005", "0"}, kTooMany},
        {"10 degrees at 10.1", {"-l", "-r", kNoDisc, "-c", kNoCache, "0", "0", "10", "10.1"}, kTooMany},
        {"whole northern disc", {"-lr", kNoDisc, "0", "90", "194", "20"}, kTooMany},
        {"estimate beyond 32 bits", {"-l", "0", "0", "360", "100"}, kTooMany},
        {"NaN estimate", {"-l", "0", "0", "1", "nan"}, kTooMany},
        {"infinite estimate", {"-l", "0", "0", "1", "inf"}, kTooMany},
        {"--jobs 0", {"--jobs", "0", "1", "2", "3", "4"}, "--jobs: bad value \"0\"\n" + kUsage},
        {"--jobs=65, above the most", {"--jobs=65", "1", "2", "3", "4"}, "--jobs: bad value \"65\"\n" + kUsage},
        {"--jobs= empty", {"--jobs=", "1", "2", "3", "4"}, "--jobs: bad value \"\"\n" + kUsage},
        {"--jobs with trailing text", {"--jobs=2x", "1", "2", "3", "4"}, "--jobs: bad value \"2x\"\n" + kUsage},
        {"--jobs negative", {"--jobs", "-1", "1", "2", "3", "4"}, "--jobs: bad value \"-1\"\n" + kUsage},
        {"--jobs huge", {"--jobs", "99999999999", "1", "2", "3", "4"},
         "--jobs: bad value \"99999999999\"\n" + kUsage},
        {"--jobs last", {"--jobs"}, "--jobs: bad value \"\"\n" + kUsage},
        {"--jobsx is no option", {"--jobsx", "1", "2", "3", "4"}, kUsage},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = runStarhaul(c.args);
        // A refusal must leave standard output empty even with -l, so that a reader of the listing
        // never takes a message for a star.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
    }
}

// Runs scanCommandLine on "starhaul" followed by args.
CommandOutcome scan(const std::vector<std::string>& args, std::vector<std::string>* words) {
    // The caller owns the words because the outcome's paths point into them; they must outlive
    // every use of the settings.
    words->assign(1, "starhaul");
    words->insert(words->end(), args.begin(), args.end());
    // Pointers are taken only once all the words are in place, since a growing vector could move
    // the strings and leave argv dangling.
    std::vector<char*> argv;
    for (std::string& w : *words) argv.push_back(w.data());
    // The closing null follows the C convention for argv and is not counted in the argc passed
    // below.
    argv.push_back(nullptr);
    return scanCommandLine(static_cast<int>(words->size()), argv.data());
}

// One accepted command line and the settings it must give. Position and field are held in the
// units of the command line, hours and degrees; the test converts them to the radians that the
// settings use.
struct Accepted {
    const char* what;
    std::vector<std::string> args;
    int aflag, lflag, mflag;
    // The program name is word 0, so in "starhaul -cr A B" A is word 2 and B is word 3. The letter
    // c comes first and takes A, giving chWord 2 and cdWord 3.
    int cdWord, chWord;  // index into the command line of the -r / -c word, -1 default
    double hours, degrees, fovDegrees, mag;
};

TEST(CommandLine, AcceptedSettingsAndConversions) {
    // 5:35:17 is 5 + 0.58333 + 0.00472 = 5.58806 hours.
    const double ra1 = 5 + 35 / 60.0 + 17 / 3600.0;
    // The minus sign covers minutes and seconds too: -5:23:28 is -5.39111 degrees, not -5 plus a
    // fraction.
    const double dec1 = -(5 + 23 / 60.0 + 28 / 3600.0);
    // The flags count their letters, so "-la" and "-ll" together give an lflag of 3. Options end
    // at the first word that is not one, which is why the Dec "-5:23:28" after an RA is read as a
    // number. The FOV 100.0001 squared is 10000.02, which still counts as 10000 and passes, the
    // other side of the limit from the refused 100.005.
    const Accepted cases[] = {
        {"the typical run", {"-l", "5:35:17", "-5:23:28", "1.5", "12"}, 0, 1, 0, -1, -1,
         ra1, dec1, 1.5, 12},
        {"grouped and repeated flags", {"-la", "-m", "-", "-ll", "1", "2", "3", "4"}, 1, 3, 1,
         -1, -1, 1, 2, 3, 4},
        {"-cr A B", {"-cr", "A", "B", "1", "2", "3", "4"}, 0, 0, 0, 3, 2, 1, 2, 3, 4},
        {"-lc DIR", {"-lc", "DIR", "1", "2", "3", "4"}, 0, 1, 0, -1, 2, 1, 2, 3, 4},
        {"last -c wins, -r takes -x", {"-c", "X", "-c", "Y", "-r", "-x", "1", "2", "3", "4"},
         0, 0, 0, 6, 4, 1, 2, 3, 4},
        {"FOV and Mag that are no number are 0", {"1", "2", "abc", "xyz"}, 0, 0, 0, -1, -1, 1, 2,
         0, 0},
        {"FOV 0 and 360 are the bounds", {"0", "0", "360", "20"}, 0, 0, 0, -1, -1, 0, 0, 360, 20},
        {"FOV -0 is 0", {"0", "0", "-0", "20"}, 0, 0, 0, -1, -1, 0, 0, 0, 20},
        {"estimate exactly 10000 is listed", {"-l", "0", "0", "100.0001", "0"}, 0, 1, 0, -1, -1,
         0, 0, 100.0001, 0},
        {"10 degrees at 9.9 is listed", {"-l", "0", "0", "10", "9.9"}, 0, 1, 0, -1, -1, 0, 0,
         10, 9.9},
        {"no guard without -l", {"0", "90", "194", "20"}, 0, 0, 0, -1, -1, 0, 90, 194, 20},
        {"Mag is not validated", {"0", "0", "1", "nan"}, 0, 0, 0, -1, -1, 0, 0, 1, NAN},
        {"RA and Dec out of range are kept", {"25", "-100", "1", "9"}, 0, 0, 0, -1, -1, 25, -100,
         1, 9},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> words;
        const CommandOutcome o = scan(c.args, &words);
        ASSERT_TRUE(o.accepted) << o.message;
        const CommandLine& s = o.settings;
        EXPECT_EQ(s.aflag, c.aflag);
        EXPECT_EQ(s.lflag, c.lflag);
        EXPECT_EQ(s.mflag, c.mflag);
        // The words themselves are kept, not copies.
        EXPECT_EQ(s.cdpath, c.cdWord < 0 ? cdpath_default : words[c.cdWord].data());
        // EXPECT_EQ on char pointers compares addresses, so a copy with equal text would fail
        // here.
        EXPECT_EQ(s.chpath, c.chWord < 0 ? chpath_default : words[c.chWord].data());
        // An hour of RA is 15 degrees: 1 hour becomes 15 degrees, or about 0.2618 radians.
        // EXPECT_DOUBLE_EQ allows a few units in the last place, so the order of the
        // multiplications may differ.
        EXPECT_DOUBLE_EQ(s.ra, c.hours * 15 * kPi / 180);
        EXPECT_DOUBLE_EQ(s.dec, c.degrees * kPi / 180);
        EXPECT_DOUBLE_EQ(s.fov, c.fovDegrees * kPi / 180);
        // NaN is unequal even to itself, so the equality check below could not pass for it.
        if (std::isnan(c.mag)) {
            EXPECT_TRUE(std::isnan(s.mag));
        } else {
            EXPECT_EQ(s.mag, c.mag);
        }
    }
    // The loop compares with these constants themselves and would not notice a changed value; the
    // literal text is pinned here, in agreement with the usage text.
    EXPECT_STREQ(cdpath_default, "/cdrom");
    EXPECT_STREQ(chpath_default, "../gsccache");
}

TEST(CommandLine, JobsInBothFormsAmongTheOptions) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int jobs, lflag;
    };
    // A jobs value of 0 can only mean that the option was absent, as "--jobs 0" is refused. 64 is
    // the largest value taken, 65 being refused, and "01" reads as 1. The last case counts both -l
    // words, which shows that --jobs does not end the options.
    const Case cases[] = {
        {"not given", {"1", "2", "3", "4"}, 0, 0},
        {"--jobs N", {"--jobs", "3", "1", "2", "3", "4"}, 3, 0},
        {"--jobs=N", {"--jobs=64", "1", "2", "3", "4"}, 64, 0},
        {"between letter groups, the last wins", {"-l", "--jobs=2", "-l", "--jobs", "01", "1", "2", "3", "4"}, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> words;
        const CommandOutcome o = scan(c.args, &words);
        ASSERT_TRUE(o.accepted) << o.message;
        EXPECT_EQ(o.settings.jobs, c.jobs);
        EXPECT_EQ(o.settings.lflag, c.lflag);
    }
}

TEST(CommandLine, BadJobsInTheEnvironmentIsRefusedAndTheOptionOverridesIt) {
    // Here a status of 0 means only that the run got past the jobs setting. Such a run still fails
    // later on the empty cache, so its real exit status is not compared.
    struct Case {
        const char* what;
        const char* env;
        std::vector<std::string> before;  // options before the run's own
        std::string err;
        int status;
    };
    // The messages for a bad variable come without the usage text, unlike those for a bad --jobs.
    const Case cases[] = {
        {"letters", "many", {}, "STARHAUL_JOBS: bad value \"many\"\n", 1},
        {"zero", "0", {}, "STARHAUL_JOBS: bad value \"0\"\n", 1},
        {"--jobs wins over a bad variable", "many", {"--jobs", "2"}, "", 0},
        {"empty counts as unset", "", {}, "", 0},
    };
    TempDir tmp;
    makeDirs(tmp / "cache");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.before;
        // With -m the disc is not tried, so the missing cache file cannot be made good from there
        // and the run has to complain about it.
        for (const char* w : {"-m", "-c"}) args.push_back(w);
        args.push_back(tmp / "cache");
        // The empty cache alone: a run that gets past the setting fails on
        // the first region's missing cache file.
        for (const char* w : {"1", "2", "0", "5"}) args.push_back(w);
        RunOptions options;
        options.env["STARHAUL_JOBS"] = c.env;
        const RunResult r = runStarhaul(args, options);
        if (c.status != 0) {
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, "");
        } else {
            // Past the setting: the fetch itself ran (and found no cache file).
            EXPECT_EQ(r.err.find("STARHAUL_JOBS"), std::string::npos) << r.err;
            // Without this check, a run that stopped early for some other reason would also pass
            // the one above.
            EXPECT_NE(r.err.find(".ech"), std::string::npos) << r.err;
        }
    }
}

TEST(CommandLine, ScanningIsTotalOnOddVectors) {
    // With no words at all there is no program name to take, so the outcome must fall back on
    // "starhaul".
    char* none[] = {nullptr};
    CommandOutcome o = scanCommandLine(0, none);
    EXPECT_FALSE(o.accepted);
    EXPECT_STREQ(o.name, "starhaul");
    EXPECT_STREQ(o.message, kRequired.c_str());

    // A null word ends the command line even when argc says more.
    char prog[] = "prog", c[] = "-c";
    // An argc of 3 counts the null at index 2, just where -c looks for its directory. The scan
    // must report the directory as missing and not keep a null path.
    char* cut[] = {prog, c, nullptr, nullptr};
    o = scanCommandLine(3, cut);
    EXPECT_FALSE(o.accepted);
    EXPECT_STREQ(o.name, "prog");
    EXPECT_STREQ(o.message, "No dir with -c\n");
    // The scan prints nothing itself: whether usage follows and which status to exit with are
    // returned for the caller to act on.
    EXPECT_TRUE(o.usage);
    EXPECT_EQ(o.status, 1);
}

TEST(CommandLine, UsageTextShowsTheGivenName) {
    FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    writeUsage(fp, "/usr/bin/starhaul");
    std::rewind(fp);
    std::string text;
    for (int ch; (ch = std::fgetc(fp)) != EOF;) text += static_cast<char>(ch);
    std::fclose(fp);
    // Only the name at the start changes. The two example commands at the end of the text keep the
    // plain "starhaul" whatever name is given.
    EXPECT_EQ(text, "/usr/bin" + std::string("/") + kUsage);
}

// A record as the catalog module makes it.
SkyObject star(const char* name, char cls, double hours, double degrees, short mag100) {
    SkyObject o;
    // Clears the fields that are not set below, so that no record carries stray bytes into the
    // listing.
    std::memset(&o, 0, sizeof o);
    o.kind = 1;
    std::snprintf(o.name, sizeof o.name, "%s", name);
    o.clsLetter = cls;
    // Hundredths of a magnitude: 921 is listed as 9.21.
    o.mag100 = mag100;
    o.epoch = 36525.0f;
    // A float near 24 hours has steps of about 4.8e-7 radians, or 0.007 seconds of time. Rounding
    // to the nearest one is off by less than half of the last printed digit, so 23:59:59.50
    // survives the narrowing.
    o.ra = static_cast<float>(hours * 15 * kPi / 180);
    o.dec = static_cast<float>(degrees * kPi / 180);
    return o;
}

TEST(ListStars, WritesOneCatalogueLinePerRecord) {
    // Chosen for the edges of the format: magnitudes that lose their trailing zeros (1200 gives
    // 12, 1550 gives 15.5), a negative magnitude, and a Dec of half an arcsecond south, whose
    // minus sign must survive although its degrees are 0.
    const SkyObject objs[] = {
        star("GSC 4774-0123", 'S', 5 + 35 / 60.0 + 16.26 / 3600, -(5 + 23 / 60.0 + 14.3 / 3600),
             921),
        star("GSC 2877-0001", 'T', 23 + 59 / 60.0 + 59.5 / 3600, 41 + 16 / 60.0 + 9 / 3600.0,
             1200),
        star("GSC 0001-0002", 'S', 12, -(12 + 30 / 60.0), 1550),
        star("GSC 9000-0003", 'S', 0, -(0.5 / 3600), -150),
    };
    FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    // An empty list must write nothing, not even a heading; the file position is then still 0.
    listStars(fp, objs, 0);
    EXPECT_EQ(std::ftell(fp), 0);
    listStars(fp, objs, 4);
    std::rewind(fp);
    std::string text;
    // An int holds each byte as well as EOF, which a char could not tell apart.
    for (int ch; (ch = std::fgetc(fp)) != EOF;) text += static_cast<char>(ch);
    std::fclose(fp);
    // Hours are padded to two places and signed degrees to four, so the columns line up: "  -5", "
    // -12", "  41".
    EXPECT_EQ(text,
              "GSC 4774-0123,f|S, 5:35:16.26,  -5:23:14.3,9.21\n"
              "GSC 2877-0001,f|T,23:59:59.50,  41:16:09.0,12\n"
              "GSC 0001-0002,f|S,12:00:00.00, -12:30:00.0,15.5\n"
              "GSC 9000-0003,f|S, 0:00:00.00,  -0:00:00.5,-1.5\n");
}

}  // namespace
