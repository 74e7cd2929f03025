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

// Most tests are tables of cases walked by one loop, and they reach the code by three routes.
// runStarhaul starts the program and compares its output streams and exit status; scan and a few
// direct calls hand scanCommandLine an argument vector and inspect the CommandOutcome; the writers
// print into a temporary file that is read back as text. Expected messages are put together from
// the shared texts and hint builders below, so a change of wording is made once here and reaches
// each case that quotes it. Settings point into the words they were scanned from, so the word
// storage has to outlive the outcome.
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

// Expected whenever the words left after the options are not exactly four: three and five are
// refused alike. In process the same text is the outcome's message, and the usage text is asked
// for by a separate flag.
const std::string kRequired = "RA Dec FOV Mag are required\n";
// First line of the listing guard's refusal. The cases expect no usage text after it, because the
// estimate line already says which options get past the guard.
const std::string kTooMany = "Potentially too many stars to print.\n";

// The hint lines after the refusals of the arguments and the listing guard.
std::string raHint(const std::string& word, const std::string& problem) {
    // Each hint builder returns one whole line with its newline, so a case can place it between
    // the "Bad ... format" line and the usage text by plain concatenation. The word is quoted as
    // typed: an empty RA shows as two quotes with nothing between them.
    return "starhaul: RA \"" + word + "\" " + problem +
           "; RA is in hours (5:35:17 or 5.588), or add --deg for degrees\n";
}
// The problem text differs by pole, so a case also checks which side was exceeded: 90.0001 is
// beyond the north pole, -95 beyond the south pole.
std::string decHint(const std::string& word, const std::string& problem) {
    return "starhaul: Dec \"" + word + "\" " + problem +
           "; Dec is in degrees, -90 to 90 (-5:23:28 or -5.391)\n";
}
// The text ends in a list of units that itself holds a double quote (90"), which is why one quote
// is escaped inside the sentence and not at its edge.
std::string fovHint(const std::string& word, const std::string& problem) {
    return "starhaul: FOV \"" + word + "\" " + problem +
           "; FOV is the field's diameter in degrees, 0 to 360, or with its unit: 30', 90\", 1.5d\n";
}
// Expected when the unknown letter is a digit. For -1:00 the refusal names just the letter
// (Unknown option -1) while this line repeats the whole word, twice, so that the second copy can
// be pasted after the --. An unknown -x gets no such line.
std::string negativeFirst(const std::string& word) {
    return "starhaul: \"" + word +
           "\" is read as options; a negative first argument needs -- before it (-- " + word + ")\n";
}
// The argument is the whole phrase and not a number, because an estimate that is NaN or infinite
// is worded without a figure ("too many stars estimated to count").
std::string tooMany(const std::string& estimate) {
    return kTooMany + "starhaul: " + estimate +
           "; --all lists them anyway, --brightest=N lists the N brightest\n";
}

// The line after a refused option value: what the option takes.
std::string accepted(const std::string& option) {
    // One entry for each option whose bad value is quoted in the refusals. Such a refusal ends
    // with this line and leaves out the usage text, so expecting both would fail the comparison.
    const std::pair<const char*, const char*> kTakes[] = {
        {"format", "use text, csv, tsv, ecsv, votable, fits or ds9"},
        {"sort", "use scan, mag, ra, dec or dist"},
        {"brightest", "N is a whole number, 1 to 10000000"},
        {"jobs", "N is a whole number, 1 to 64"},
    };
    for (const auto& t : kTakes) {
        if (option == t.first) return "starhaul: --" + option + ": " + t.second + "\n";
    }
    // Reached when a case names an option that the table lacks. The returned text then shows up in
    // the failed comparison and points at the missing entry.
    return "(no accepted values for " + option + ")";
}
// Stands in place of the usage text when the unknown name is close to a known one. The cases cover
// a shortened name (--hel, --form), a different letter case (--HELP) and an extra letter (--discs,
// --jobsx); --colour and --bogus are close to nothing and get the usage text.
std::string didYouMean(const std::string& option) { return "starhaul: did you mean --" + option + "?\n"; }
// The word is repeated with its value, as in --format=csv, so the line shows the corrected order
// in full. A trailing -5 does not bring it out, since a negative number is not taken for a
// misplaced option.
std::string optionsGoBefore(const std::string& word) {
    return "starhaul: options go before RA Dec FOV Mag: " + word + " RA Dec FOV Mag\n";
}

// Paths that do not exist: a run that reached the catalog would complain
// about them instead of printing the command line's own message.
const std::string kNoDisc = "/nonexistent-starhaul/disc";
const std::string kNoCache = "/nonexistent-starhaul/cache";

// Standard output and exit status are not fields because they are the same for each refusal:
// nothing on stdout, and 1.
struct Refusal {
    const char* what;
    std::vector<std::string> args;
    std::string err;  // whole standard error expected
};

TEST(CommandLine, RefusalsPrintExactlyTheirMessageAndExit1) {
    // Letters in a group take their words in turn: in -cr A B, A goes to -c and B to -r. When that
    // leaves three arguments, the refusal names the last word taken; when it leaves two, it makes
    // no guess. The expected estimates fit FOV squared times 10^(Mag/5): 10 degrees at 10.1 gives
    // 100 * 104.71 = 10471, and 194 at 20 gives 37636 * 10000 = 376360000. Quoted text is cut, an
    // option's value to 92 characters and an unknown name to 60, each followed by three dots.
    const Refusal cases[] = {
        {"no arguments", {}, kRequired + kUsage},
        {"three arguments", {"1", "2", "3"}, kRequired + kUsage},
        {"five arguments", {"1", "2", "3", "4", "5"}, kRequired + kUsage},
        {"-c last", {"-c"}, "No dir with -c\n" + kUsage},
        {"-r as the last letter of the last word", {"-lr"}, "No dir with -r\n" + kUsage},
        {"-cr with one word: -c took it", {"-cr", "A"}, "No dir with -r\n" + kUsage},
        {"-cr A B take two words",
         {"-cr", "A", "B", "1", "2", "3"},
         kRequired + "starhaul: -r took \"B\" as its mount point: -r needs a DIR before RA Dec FOV Mag\n" +
             kUsage},
        {"-c takes a word starting with -",
         {"-c", "-x", "1", "2", "3"},
         kRequired +
             "starhaul: -c took \"-x\" as its cache base directory: -c needs a DIR before RA Dec FOV Mag\n" +
             kUsage},
        {"-c before the arguments takes RA",
         {"-c", "20:22:13", "40:15:24", "1", "12"},
         kRequired +
             "starhaul: -c took \"20:22:13\" as its cache base directory: -c needs a DIR before RA Dec FOV "
             "Mag\n" +
             kUsage},
        {"two arguments short after -c: no guess", {"-c", "X", "1", "2"}, kRequired + kUsage},
        {"-lc DIR then a bad RA",
         {"-lc", "DIR", "x", "0", "1", "5"},
         "Bad RA format\n" + raHint("x", "is not a number") + kUsage},
        {"lone - passed over", {"-", "1", "2", "3"}, kRequired + kUsage},
        {"-- ends the options, then three words", {"--", "1", "2", "3"}, kRequired + kUsage},
        {"a second - inside a group is still a letter",
         {"-l--", "1", "2", "3", "4"},
         "Unknown option --\n" + kUsage},
        {"an option after -- is an argument",
         {"--", "--help", "1", "2", "3"},
         "Bad RA format\n" + raHint("--help", "is not a number") + kUsage},
        {"a long option after the arguments is an argument",
         {"1", "2", "3", "4", "--help"},
         kRequired + optionsGoBefore("--help") + kUsage},
        {"a table asked for after the arguments",
         {"-l", "20:22:13", "40:15:24", "1", "12", "--format=csv"},
         kRequired + optionsGoBefore("--format=csv") + kUsage},
        {"a letter option after the arguments",
         {"20:22:13", "40:15:24", "1", "12", "-l"},
         kRequired + optionsGoBefore("-l") + kUsage},
        {"a negative number after the arguments is no option",
         {"20:22:13", "40:15:24", "1", "12", "-5"},
         kRequired + kUsage},
        {"unknown long option", {"--colour", "1", "2", "3", "4"}, "Unknown option --colour\n" + kUsage},
        {"no abbreviations", {"--hel", "1", "2", "3", "4"}, "Unknown option --hel\n" + didYouMean("help")},
        {"names are lower case", {"--HELP"}, "Unknown option --HELP\n" + didYouMean("help")},
        {"unknown with a value names only the option",
         {"--colour=red"},
         "Unknown option --colour\n" + kUsage},
        {"control characters shown as ?", {"--a\nb\x7f"}, "Unknown option --a?b?\n" + kUsage},
        {"a flag given a value", {"--help=yes"}, "--help takes no value\n" + kUsage},
        {"a flag given an empty value", {"--version="}, "--version takes no value\n" + kUsage},
        {"words before --help are still scanned", {"-x", "--help"}, "Unknown option -x\n" + kUsage},
        {"Dec just beyond the north pole",
         {"1", "90.0001", "3", "4"},
         "Bad Dec format\n" + decHint("90.0001", "is beyond the north pole") + kUsage},
        {"Dec beyond the south pole",
         {"1", "-95", "3", "4"},
         "Bad Dec format\n" + decHint("-95", "is beyond the south pole") + kUsage},
        {"Dec 95",
         {"1", "95", "3", "4"},
         "Bad Dec format\n" + decHint("95", "is beyond the north pole") + kUsage},
        {"Dec one arc second past the pole",
         {"1", "89:59:61", "3", "4"},
         "Bad Dec format\n" + decHint("89:59:61", "is beyond the north pole") + kUsage},
        {"--disc last", {"-r", kNoDisc, "--disc"}, "--disc needs a value\n" + kUsage},
        {"--disc takes a word starting with -", {"--disc", "-l", "1", "2", "3"}, kRequired + kUsage},
        {"an unknown long option like --disc",
         {"--discs", "X", "1", "2", "3", "4"},
         "Unknown option --discs\n" + didYouMean("disc")},
        {"-1:00 as RA is an option group",
         {"-1:00", "2", "3", "4"},
         "Unknown option -1\n" + negativeFirst("-1:00") + kUsage},
        {"unknown letter", {"-x", "1", "2", "3", "4"}, "Unknown option -x\n" + kUsage},
        {"unknown letter late in a group", {"-lamx", "1", "2", "3", "4"}, "Unknown option -x\n" + kUsage},
        {"capital", {"-L", "1", "2", "3", "4"}, "Unknown option -L\n" + kUsage},
        {"digit", {"-5", "1", "2", "3", "4"}, "Unknown option -5\n" + negativeFirst("-5") + kUsage},
        {"unknown letter before a missing dir", {"-qc"}, "Unknown option -q\n" + kUsage},
        {"defaults shown after -r and -c", {"-r", kNoDisc, "-c", kNoCache}, kRequired + kUsage},
        {"bad RA, Dec not looked at",
         {"abc", "zzz", "3", "4"},
         "Bad RA format\n" + raHint("abc", "is not a number") + kUsage},
        {"empty RA", {"", "0", "3", "4"}, "Bad RA format\n" + raHint("", "is not a number") + kUsage},
        {"NaN RA", {"nan", "0", "3", "4"}, "Bad RA format\n" + raHint("nan", "is not a number") + kUsage},
        {"infinite RA",
         {"1e999", "0", "3", "4"},
         "Bad RA format\n" + raHint("1e999", "is beyond 24 hours") + kUsage},
        {"RA infinite once in radians",
         {"1e307", "0", "3", "4"},
         "Bad RA format\n" + raHint("1e307", "is beyond 24 hours") + kUsage},
        {"bad Dec", {"1", "abc", "3", "4"}, "Bad Dec format\n" + decHint("abc", "is not a number") + kUsage},
        {"infinite Dec",
         {"1", "-inf", "3", "4"},
         "Bad Dec format\n" + decHint("-inf", "is beyond the south pole") + kUsage},
        {"negative FOV", {"1", "2", "-1", "4"}, "Bad FOV format\n" + fovHint("-1", "is below 0") + kUsage},
        {"FOV above 360",
         {"1", "2", "360.0001", "4"},
         "Bad FOV format\n" + fovHint("360.0001", "is beyond 360 degrees") + kUsage},
        {"NaN FOV", {"1", "2", "nan", "4"}, "Bad FOV format\n" + fovHint("nan", "is not a number") + kUsage},
        {"infinite FOV",
         {"1", "2", "inf", "4"},
         "Bad FOV format\n" + fovHint("inf", "is beyond 360 degrees") + kUsage},
        {"FOV overflowing to infinity",
         {"1", "2", "1e999", "4"},
         "Bad FOV format\n" + fovHint("1e999", "is beyond 360 degrees") + kUsage},
        {"bad FOV before the guard",
         {"-l", "1", "2", "-5", "20"},
         "Bad FOV format\n" + fovHint("-5", "is below 0") + kUsage},
        {"estimate 10001",
         {"-l", "-r", kNoDisc, "-c", kNoCache, "0", "0", "100.005", "0"},
         tooMany("about 10001 stars estimated")},
        {"10 degrees at 10.1",
         {"-l", "-r", kNoDisc, "-c", kNoCache, "0", "0", "10", "10.1"},
         tooMany("about 10471 stars estimated")},
        {"whole northern disc",
         {"-lr", kNoDisc, "0", "90", "194", "20"},
         tooMany("about 376360000 stars estimated")},
        {"estimate beyond 32 bits", {"-l", "0", "0", "360", "100"}, tooMany("about 1.3e+25 stars estimated")},
        {"NaN estimate", {"-l", "0", "0", "1", "nan"}, tooMany("too many stars estimated to count")},
        {"infinite estimate", {"-l", "0", "0", "1", "inf"}, tooMany("too many stars estimated to count")},
        {"a sorted listing: the guard applies",
         {"-l", "--sort=mag", "0", "0", "10", "10.1"},
         tooMany("about 10471 stars estimated")},
        {"unknown long option --bogus", {"--bogus", "1", "2", "3", "4"}, "Unknown option --bogus\n" + kUsage},
        {"unknown long option with a value",
         {"--bogus=x", "1", "2", "3", "4"},
         "Unknown option --bogus\n" + kUsage},
        {"long options are not abbreviated",
         {"--form=csv", "1", "2", "3", "4"},
         "Unknown option --form\n" + didYouMean("format")},
        {"long options are lower case",
         {"--FORMAT=csv", "1", "2", "3", "4"},
         "Unknown option --FORMAT\n" + didYouMean("format")},
        {"unknown format", {"--format=xml", "1", "2", "3", "4"}, "--format: bad value \"xml\"\n" + accepted("format")},
        {"format names are exact",
         {"--format", "CSV", "1", "2", "3", "4"},
         "--format: bad value \"CSV\"\n" + accepted("format")},
        {"empty format", {"--format=", "1", "2", "3", "4"}, "--format: bad value \"\"\n" + accepted("format")},
        {"format without its value", {"-l", "--format"}, "--format needs a value\n" + kUsage},
        {"the next word is the value",
         {"--format", "1", "2", "3", "4"},
         "--format: bad value \"1\"\n" + accepted("format")},
        {"unknown sort key", {"--sort=size", "1", "2", "3", "4"}, "--sort: bad value \"size\"\n" + accepted("sort")},
        {"sort without its value", {"--sort"}, "--sort needs a value\n" + kUsage},
        {"brightest 0", {"--brightest=0", "1", "2", "3", "4"}, "--brightest: bad value \"0\"\n" + accepted("brightest")},
        {"brightest above ten million",
         {"--brightest=10000001", "1", "2", "3", "4"},
         "--brightest: bad value \"10000001\"\n" + accepted("brightest")},
        {"brightest beyond any integer",
         {"--brightest=99999999999999999999999", "1", "2", "3", "4"},
         "--brightest: bad value \"99999999999999999999999\"\n" + accepted("brightest")},
        {"brightest not whole",
         {"--brightest=2.5", "1", "2", "3", "4"},
         "--brightest: bad value \"2.5\"\n" + accepted("brightest")},
        {"brightest negative",
         {"--brightest", "-3", "1", "2", "3", "4"},
         "--brightest: bad value \"-3\"\n" + accepted("brightest")},
        {"brightest with a sign",
         {"--brightest=+3", "1", "2", "3", "4"},
         "--brightest: bad value \"+3\"\n" + accepted("brightest")},
        {"brightest with a tail",
         {"--brightest=3x", "1", "2", "3", "4"},
         "--brightest: bad value \"3x\"\n" + accepted("brightest")},
        {"brightest empty", {"--brightest=", "1", "2", "3", "4"}, "--brightest: bad value \"\"\n" + accepted("brightest")},
        {"deg takes no value", {"--deg=1", "1", "2", "3", "4"}, "--deg takes no value\n" + kUsage},
        {"a value is shown printable",
         {"--sort=m\tag\x1b", "1", "2", "3", "4"},
         "--sort: bad value \"m?ag?\"\n" + accepted("sort")},
        {"a long value is cut short",
         {"--format=" + std::string(300, 'x'), "1", "2", "3", "4"},
         "--format: bad value \"" + std::string(92, 'x') + "...\"\n" + accepted("format")},
        {"a long name is cut short",
         {"--" + std::string(300, 'y'), "1", "2", "3", "4"},
         "Unknown option --" + std::string(60, 'y') + "...\n" + kUsage},
        {"refused before the disc is looked at",
         {"-r", kNoDisc, "-c", kNoCache, "--sort=x", "1", "2", "3", "4"},
         "--sort: bad value \"x\"\n" + accepted("sort")},
        {"options end at the first argument",
         {"1", "--deg", "2", "3", "4"},
         kRequired + optionsGoBefore("--deg") + kUsage},
        {"after --, a word with - is an argument",
         {"--", "--deg", "1", "2", "3"},
         "Bad RA format\n" + raHint("--deg", "is not a number") + kUsage},
        {"the word after -c is taken, then the option",
         {"-c", "--deg", "--deg=1", "1", "2", "3", "4"},
         "--deg takes no value\n" + kUsage},
        {"--jobs 0", {"--jobs", "0", "1", "2", "3", "4"}, "--jobs: bad value \"0\"\n" + accepted("jobs")},
        {"--jobs=65, above the most",
         {"--jobs=65", "1", "2", "3", "4"},
         "--jobs: bad value \"65\"\n" + accepted("jobs")},
        {"--jobs= empty", {"--jobs=", "1", "2", "3", "4"}, "--jobs: bad value \"\"\n" + accepted("jobs")},
        {"--jobs with trailing text",
         {"--jobs=2x", "1", "2", "3", "4"},
         "--jobs: bad value \"2x\"\n" + accepted("jobs")},
        {"--jobs negative", {"--jobs", "-1", "1", "2", "3", "4"}, "--jobs: bad value \"-1\"\n" + accepted("jobs")},
        {"--jobs huge",
         {"--jobs", "99999999999", "1", "2", "3", "4"},
         "--jobs: bad value \"99999999999\"\n" + accepted("jobs")},
        {"--jobs last", {"--jobs"}, "--jobs needs a value\n" + kUsage},
        {"--jobsx is no option", {"--jobsx", "1", "2", "3", "4"}, "Unknown option --jobsx\n" + didYouMean("jobs")},
    };
    for (const Refusal& c : cases) {
        // The cases share the assertions below, so the line number of a failure does not tell them
        // apart; the trace adds the case's description.
        SCOPED_TRACE(c.what);
        // The arguments exclude the program name: the empty list is the run without arguments. A
        // fresh process per case means no setting can carry over from one to the next.
        const RunResult r = runStarhaul(c.args);
        EXPECT_EQ(r.out, "");
        // Comparing the whole stream also catches extra lines, such as a complaint about the disc
        // from a run that should have stopped earlier.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
    }
}

// Runs scanCommandLine on "starhaul" followed by args, with env.
CommandOutcome scan(const std::vector<std::string>& args, std::vector<std::string>* words,
                    const CommandEnvironment& env = {}) {
    // The program name takes index 0, so args[0] becomes word 1. The word indexes in the tables
    // count this way. The vector belongs to the caller because the accepted settings keep pointers
    // into its strings.
    words->assign(1, "starhaul");
    words->insert(words->end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken after the last insertion. Growing the vector later could move its
    // strings, and a short string holds its characters inside itself, so the pointers gathered
    // here would dangle.
    for (std::string& w : *words) argv.push_back(w.data());
    // Ends the vector as main's argv ends, with a null that is not counted in the argc passed
    // below.
    argv.push_back(nullptr);
    // The pointer array goes away with this function while the strings stay in the caller's
    // vector, so what a caller reads from the outcome may rest on the strings but not on the
    // array.
    return scanCommandLine(static_cast<int>(words->size()), argv.data(), env);
}

// Describes an accepted command line in the units the user types, hours for RA and degrees for the
// rest; the test converts them to the radians the settings hold.
struct Accepted {
    const char* what;
    std::vector<std::string> args;
    // Counts, not switches: -la -m - -ll adds up to three for l, one each for a and m, and the
    // lone - adds nothing.
    int aflag, lflag, mflag;
    int cdWord, chWord;  // index into the command line of the -r / -c word, -1 default
    double hours, degrees, fovDegrees, mag;
};

TEST(CommandLine, AcceptedSettingsAndConversions) {
    // The sexagesimal parts are summed here independently of the scanner: 5 + 0.583333 + 0.004722
    // = 5.588056 hours.
    const double ra1 = 5 + 35 / 60.0 + 17 / 3600.0;
    // The sign covers the whole sum, -5.391111 degrees. Applying it to the degrees alone would
    // give -5 + 0.391111 = -4.608889.
    const double dec1 = -(5 + 23 / 60.0 + 28 / 3600.0);
    // For -cr A B the words are 0 starhaul, 1 -cr, 2 A, 3 B, hence 3 for the mount point and 2 for
    // the cache. The guard's edge is met from below with a FOV of 100.0001 at magnitude 0: its
    // square is 10000.02, counted as 10000 and listed, where 100.005 gives 10001 and is refused.
    // Without -l the same guard does not apply, so 194 degrees at magnitude 20 passes.
    const Accepted cases[] = {
        {"the typical run", {"-l", "5:35:17", "-5:23:28", "1.5", "12"}, 0, 1, 0, -1, -1, ra1, dec1, 1.5, 12},
        {"grouped and repeated flags",
         {"-la", "-m", "-", "-ll", "1", "2", "3", "4"},
         1,
         3,
         1,
         -1,
         -1,
         1,
         2,
         3,
         4},
        {"-cr A B", {"-cr", "A", "B", "1", "2", "3", "4"}, 0, 0, 0, 3, 2, 1, 2, 3, 4},
        {"-lc DIR", {"-lc", "DIR", "1", "2", "3", "4"}, 0, 1, 0, -1, 2, 1, 2, 3, 4},
        {"last -c wins, -r takes -x",
         {"-c", "X", "-c", "Y", "-r", "-x", "1", "2", "3", "4"},
         0,
         0,
         0,
         6,
         4,
         1,
         2,
         3,
         4},
        {"FOV and Mag that are no number are 0", {"1", "2", "abc", "xyz"}, 0, 0, 0, -1, -1, 1, 2, 0, 0},
        {"FOV 0 and 360 are the bounds", {"0", "0", "360", "20"}, 0, 0, 0, -1, -1, 0, 0, 360, 20},
        {"FOV -0 is 0", {"0", "0", "-0", "20"}, 0, 0, 0, -1, -1, 0, 0, 0, 20},
        {"estimate exactly 10000 is listed",
         {"-l", "0", "0", "100.0001", "0"},
         0,
         1,
         0,
         -1,
         -1,
         0,
         0,
         100.0001,
         0},
        {"10 degrees at 9.9 is listed", {"-l", "0", "0", "10", "9.9"}, 0, 1, 0, -1, -1, 0, 0, 10, 9.9},
        {"no guard without -l", {"0", "90", "194", "20"}, 0, 0, 0, -1, -1, 0, 90, 194, 20},
        {"Mag is not validated", {"0", "0", "1", "nan"}, 0, 0, 0, -1, -1, 0, 0, 1, NAN},
        {"RA 24 h, one turn, is kept", {"24", "-20", "1", "9"}, 0, 0, 0, -1, -1, 24, -20, 1, 9},
        {"Dec exactly at the poles", {"0", "-90", "1", "9"}, 0, 0, 0, -1, -1, 0, -90, 1, 9},
        {"Dec 90:00:00", {"0", "90:00:00", "1", "9"}, 0, 0, 0, -1, -1, 0, 90, 1, 9},
        {"-- ends the options: an RA may start with -",
         {"-l", "--", "-0:00", "-2", "3", "4"},
         0,
         1,
         0,
         -1,
         -1,
         0,
         -2,
         3,
         4},
        {"-c takes --help as its word", {"-c", "--help", "1", "2", "3", "4"}, 0, 0, 0, -1, 2, 1, 2, 3, 4},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the outcome and inside the loop, so the strings live as long as the
        // settings that point at them and each case starts from a new vector.
        std::vector<std::string> words;
        const CommandOutcome o = scan(c.args, &words);
        // An assertion, not an expectation: after a refusal the settings below would mean nothing.
        // It ends the whole test, so later cases do not run, and it prints the refusal to show
        // why.
        ASSERT_TRUE(o.accepted) << o.message;
        const CommandLine& s = o.settings;
        // Tells a run from a request for the help or version text, which is answered without a
        // catalogue search.
        EXPECT_EQ(s.ask, Ask::Run);
        EXPECT_EQ(s.aflag, c.aflag);
        EXPECT_EQ(s.lflag, c.lflag);
        EXPECT_EQ(s.mflag, c.mflag);
        // The words themselves are kept, not copies.
        EXPECT_EQ(s.cdpath, c.cdWord < 0 ? cdpath_default : words[c.cdWord].data());
        EXPECT_EQ(s.chpath, c.chWord < 0 ? chpath_default : words[c.chWord].data());
        // One hour is 15 degrees. RA 24 becomes 360 degrees, a full turn of 2 pi, and is expected
        // unreduced, not wrapped to 0.
        EXPECT_DOUBLE_EQ(s.ra, c.hours * 15 * kPi / 180);
        EXPECT_DOUBLE_EQ(s.dec, c.degrees * kPi / 180);
        EXPECT_DOUBLE_EQ(s.fov, c.fovDegrees * kPi / 180);
        // NaN is unequal to itself, so the plain comparison would fail for the case where Mag is
        // the text nan.
        if (std::isnan(c.mag)) {
            EXPECT_TRUE(std::isnan(s.mag));
        } else {
            // Exact equality is enough here: the magnitude goes through no unit conversion, unlike
            // the three angles.
            EXPECT_EQ(s.mag, c.mag);
        }
    }
    // The loop compares the default paths by address and would not notice a change of their text;
    // these two lines fix the text, which the usage text also quotes.
    EXPECT_STREQ(cdpath_default, "/cdrom");
    EXPECT_STREQ(chpath_default, "../gsccache");
}

// Covers what the long options set directly and what they switch on as a side effect.
struct LongAccepted {
    const char* what;
    std::vector<std::string> args;
    // The count of -l, including the one a table format or --brightest adds when none was given.
    // Thus --format=csv alone gives 1, and two -l around --format=ecsv give 2, not 3.
    int lflag;
    ListFormat format;
    SortKey sort;
    // Zero means that no limit was asked for. It cannot be confused with a request, as
    // --brightest=0 is refused.
    long brightest;
    double raRadians;
};

TEST(CommandLine, LongOptionsAndWhatTheyImply) {
    // About 0.2618 radians. With --deg an RA of 15 must give the same value, which is how the
    // mixed case near the end of the table checks that the switch took effect.
    const double h1 = 15 * kPi / 180;  // one hour
    // --brightest turns the order to mag unless --sort names one, and the position of the two does
    // not matter. The case with --sort=scan shows that asking for the default order differs from
    // not asking: it stays scan. --brightest also lifts the listing guard, so 194 degrees at
    // magnitude 20, refused under a bare -l, is accepted here. Of repeated options the last
    // counts: csv then tsv gives tsv.
    const LongAccepted cases[] = {
        {"a table implies -l",
         {"--format=csv", "1", "2", "3", "4"},
         1,
         ListFormat::csv,
         SortKey::scan,
         0,
         h1},
        {"each format",
         {"--format", "votable", "1", "2", "3", "4"},
         1,
         ListFormat::votable,
         SortKey::scan,
         0,
         h1},
        {"text is the count",
         {"--format=text", "1", "2", "3", "4"},
         0,
         ListFormat::text,
         SortKey::scan,
         0,
         h1},
        {"text with -l",
         {"-l", "--format=text", "1", "2", "3", "4"},
         1,
         ListFormat::text,
         SortKey::scan,
         0,
         h1},
        {"the last format wins",
         {"--format=csv", "--format=tsv", "1", "2", "3", "4"},
         1,
         ListFormat::tsv,
         SortKey::scan,
         0,
         h1},
        {"-l counted once more, not again",
         {"-l", "--format=ecsv", "-l", "1", "2", "3", "4"},
         2,
         ListFormat::ecsv,
         SortKey::scan,
         0,
         h1},
        {"sort alone implies nothing",
         {"--sort=dist", "1", "2", "3", "4"},
         0,
         ListFormat::text,
         SortKey::dist,
         0,
         h1},
        {"brightest: a listing brightest first, no guard",
         {"--brightest=100", "0", "90", "194", "20"},
         1,
         ListFormat::text,
         SortKey::mag,
         100,
         0},
        {"brightest with -l: no guard either",
         {"-l", "--brightest", "3", "0", "0", "360", "100"},
         1,
         ListFormat::text,
         SortKey::mag,
         3,
         0},
        {"brightest at its bounds",
         {"--brightest=1", "--brightest=10000000", "1", "2", "3", "4"},
         1,
         ListFormat::text,
         SortKey::mag,
         10000000,
         h1},
        {"brightest with leading zeros",
         {"--brightest=007", "1", "2", "3", "4"},
         1,
         ListFormat::text,
         SortKey::mag,
         7,
         h1},
        {"brightest in another order",
         {"--sort=ra", "--brightest=5", "1", "2", "3", "4"},
         1,
         ListFormat::text,
         SortKey::ra,
         5,
         h1},
        {"brightest in scan order",
         {"--brightest=5", "--sort=scan", "1", "2", "3", "4"},
         1,
         ListFormat::text,
         SortKey::scan,
         5,
         h1},
        {"RA in degrees",
         {"--deg", "83.82", "-5", "1", "12"},
         0,
         ListFormat::text,
         SortKey::scan,
         0,
         83.82 * kPi / 180},
        {"RA in degrees, sexagesimal",
         {"--deg", "83:49:12", "-5", "1", "12"},
         0,
         ListFormat::text,
         SortKey::scan,
         0,
         83.82 * kPi / 180},
        {"-- ends the options", {"--", "1", "2", "3", "4"}, 0, ListFormat::text, SortKey::scan, 0, h1},
        {"after --, an RA may start with -",
         {"-l", "--", "-0:00", "2", "3", "4"},
         1,
         ListFormat::text,
         SortKey::scan,
         0,
         0},
        {"long options among the letter groups",
         {"-l", "--deg", "-c", "DIR", "--sort", "mag", "-a", "15", "2", "3", "4"},
         1,
         ListFormat::text,
         SortKey::mag,
         0,
         h1},
        {"-c takes a word that looks like a long option",
         {"-c", "--format=csv", "1", "2", "3", "4"},
         0,
         ListFormat::text,
         SortKey::scan,
         0,
         h1},
    };
    for (const LongAccepted& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> words;
        const CommandOutcome o = scan(c.args, &words);
        ASSERT_TRUE(o.accepted) << o.message;
        const CommandLine& s = o.settings;
        EXPECT_EQ(s.lflag, c.lflag);
        EXPECT_EQ(s.format, c.format);
        EXPECT_EQ(s.sort, c.sort);
        EXPECT_EQ(s.brightest, c.brightest);
        // A tolerance replaces equality because the value is reached by different roundings:
        // 83:49:12 is summed as 83 + 49/60 + 12/3600, while the expectation starts from 83.82. An
        // absolute bound also works for the cases where RA is 0.
        EXPECT_NEAR(s.ra, c.raRadians, 1e-15);
    }
}

// The mount points and cache directory from -r, --disc, -c and the
// environment; with none of them, the built-in defaults.
TEST(CommandLine, MountPointsAndCacheFromWordsAndEnvironment) {
    // The four required arguments, the same for each case, so that a case states just the options
    // in front of them.
    const std::vector<std::string> field{"1", "2", "3", "4"};
    using Words = std::vector<std::string>;
    // The list is split at colons and empty pieces are dropped: ":/n::/s:" yields /n and /s. "::"
    // yields nothing and falls back to the default, as an empty variable does. The word given to
    // -r comes first wherever it stands, followed by each --disc in order, so --disc A -r R
    // --disc=B gives R, A, B. Either option sets the variable's whole list aside instead of adding
    // to it.
    struct Case {
        const char* what;
        Words options;
        // Null stands for a variable that is not set, an empty string for one that is set to
        // nothing. Both are tried because both must lead to the defaults.
        const char* envDisc;
        const char* envCache;
        Words discs;
        std::string cache;
    } cases[] = {
        {"nothing set", {}, nullptr, nullptr, {"/cdrom"}, "../gsccache"},
        {"empty variables count as unset", {}, "", "", {"/cdrom"}, "../gsccache"},
        {"a variable of separators gives nothing", {}, "::", nullptr, {"/cdrom"}, "../gsccache"},
        {"one mount point and a cache", {}, "/n", "/c", {"/n"}, "/c"},
        {"a list, empty pieces skipped", {}, ":/n::/s:", nullptr, {"/n", "/s"}, "../gsccache"},
        {"-r overrides the list", {"-r", "R"}, "/n:/s", "/c", {"R"}, "/c"},
        {"--disc overrides the list", {"--disc", "D"}, "/n:/s", nullptr, {"D"}, "../gsccache"},
        {"-c overrides the cache", {"-c", "C"}, "/n", "/c", {"/n"}, "C"},
        {"-r first, then each --disc in order",
         {"--disc", "A", "-r", "R", "--disc=B"},
         nullptr,
         nullptr,
         {"R", "A", "B"},
         "../gsccache"},
        {"a later -r replaces an earlier one",
         {"-r", "R1", "--disc", "A", "-lr", "R2"},
         nullptr,
         nullptr,
         {"R2", "A"},
         "../gsccache"},
        {"--disc may repeat a mount point",
         {"--disc", "A", "--disc", "A"},
         nullptr,
         nullptr,
         {"A", "A"},
         "../gsccache"},
        {"-m keeps the list", {"-m"}, "/n", nullptr, {"/n"}, "../gsccache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Words args = c.options;
        // The field goes last: scanning for options stops at the first argument, so options placed
        // after it would be counted as arguments and refused.
        args.insert(args.end(), field.begin(), field.end());
        std::vector<std::string> words;
        // The variables are passed in as a value, so the cases need no change to the test
        // process's own environment. The third member, the thread count, stays unset throughout.
        const CommandOutcome o = scan(args, &words, CommandEnvironment{c.envDisc, c.envCache, nullptr});
        ASSERT_TRUE(o.accepted) << o.message;
        // Compares order and repeats as well as content; the same mount point given twice stays in
        // the list twice.
        EXPECT_EQ(o.settings.discs, c.discs);
        EXPECT_EQ(std::string(o.settings.chpath), c.cache);
    }
}

TEST(CommandLine, EnvironmentLinesNameWhatIsSet) {
    // The three values are the mount points, the cache and the thread count. The expected line
    // shows the mount point variable as it was set, doubled colon included, and after it the
    // pieces taken from it. A variable holding only a separator names no mount point and so gets
    // no line.
    const struct {
        const char* what;
        CommandEnvironment env;
        std::string text;
    } cases[] = {
        {"nothing set", {nullptr, nullptr, nullptr}, ""},
        {"empty and separators only", {":", "", ""}, ""},
        {"all three",
         {"/n::/s", "/c", "4"},
         "STARHAUL_DISC=/n::/s: mount points /n, /s\nSTARHAUL_CACHE=/c: cache base directory\n"
         "STARHAUL_JOBS=4: worker threads\n"},
        {"cache alone", {nullptr, "/c", nullptr}, "STARHAUL_CACHE=/c: cache base directory\n"},
    };
    for (const auto& c : cases) {
        // The writer takes a stream, so its output goes to a temporary file that the system
        // removes when it is closed.
        FILE* fp = std::tmpfile();
        ASSERT_NE(fp, nullptr);
        writeEnvironment(fp, c.env);
        // Going from writing to reading on one stream needs a repositioning in between; this also
        // starts the reading at the first byte.
        std::rewind(fp);
        std::string text;
        // The character is kept as an int until it has been compared with EOF. Narrowed to char
        // first, a byte of 0xFF could pass for the end of the file.
        for (int ch; (ch = std::fgetc(fp)) != EOF;) text += static_cast<char>(ch);
        std::fclose(fp);
        EXPECT_EQ(text, c.text) << c.what;
    }
}

TEST(CommandLine, ScanningIsTotalOnOddVectors) {
    // An argument vector without even a program name, which a caller of exec can produce. The
    // scanner must not read word 0 as a string here.
    char* none[] = {nullptr};
    CommandOutcome o = scanCommandLine(0, none);
    EXPECT_FALSE(o.accepted);
    // With no word 0 to take the name from, the outcome falls back to a fixed one, so that
    // messages and usage text still have a name to print.
    EXPECT_STREQ(o.name, "starhaul");
    EXPECT_STREQ(o.message, kRequired.c_str());

    // A null word ends the command line even when argc says more.
    char prog[] = "prog", c[] = "-c";
    // An argc of 3 counts the first null as a word; the second null is the ordinary end mark. The
    // option therefore finds a null where its directory should be and must report it as missing,
    // not store it.
    char* cut[] = {prog, c, nullptr, nullptr};
    o = scanCommandLine(3, cut);
    EXPECT_FALSE(o.accepted);
    EXPECT_STREQ(o.name, "prog");
    EXPECT_STREQ(o.message, "No dir with -c\n");
    // The message holds the refusal alone, and this flag tells the caller to print the usage text
    // after it.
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
    // The given name replaces the one that opens the first line. The expectation just puts
    // /usr/bin/ in front of the shared text, so the two sample commands further down must keep the
    // plain name.
    EXPECT_EQ(text, "/usr/bin" + std::string("/") + kUsage);
}

// What --help says of the four arguments: the units, and FOV a diameter.
const std::string kArguments =
    "\n"
    "Arguments:\n"
    "  RA   the centre's right ascension in hours (5:35:17, 5h35m17s, \"5 35 17\"\n"
    "       or 5.588), 0 to 24; in degrees, 0 to 360, with --deg\n"
    "  Dec  the centre's declination in degrees (-5:23:28, -5d23m28s, -5.391)\n"
    "  FOV  the field's diameter in degrees (not its radius), or with its unit:\n"
    "       30' (arc minutes), 90\" (arc seconds), 1.5d (degrees)\n"
    "  Mag  the faintest magnitude listed\n";

// The help text after the long options: the arguments, the variables and the service.
const std::string kHelpTail = kArguments +
                              "\n"
                              "Environment (an empty variable counts as unset):\n"
                              "  STARHAUL_DISC   mount points separated by ':', when no -r or --disc\n"
                              "  STARHAUL_CACHE  the cache base directory, when no -c\n"
                              "  STARHAUL_JOBS   the thread count, when no --jobs\n"
                              "  SOURCE_DATE_EPOCH  the date a chart names, seconds since 1970\n"
                              "  SAMP_HUB        the SAMP hub for --samp (std-lockurl:file://...), else ~/.samp\n"
                              "\n"
                              "starhaul serve [options]: a cone-search service on the same catalog\n"
                              "  (starhaul serve --help)\n";

// Must stay below the tail it appends, which in turn must stay below the arguments text. These
// strings are built at start-up in the order they are written, and one moved above its part would
// be joined from a string not yet constructed.
const std::string kLongOptions =
    "\n"
    "Long options:\n"
    "  --help:           print this text on stdout and exit\n"
    "  --version:        print the version on stdout and exit\n"
    "  --format=FORMAT:  text (default); csv, tsv, ecsv, votable, fits, ds9 imply -l\n"
    "  --output=FILE:    write to FILE instead of stdout, whole when the run succeeds\n"
    "  --samp:           send the table and the centre to the SAMP hub; implies -l\n"
    "  --all:            list every star, past the listing guard; implies -l\n"
    "  --brightest=N:    only the N brightest stars (N up to 10000000); implies -l\n"
    "  --sort=KEY:       listing order: scan (default), mag, ra, dec or dist\n"
    "  --deg:            RA in degrees (0 to 360) instead of hours (0 to 24)\n"
    "  --disc=DIR:       one more mount point, searched after -r and earlier ones\n"
    "  --jobs=N:         threads reading ahead, 1 to 64 (default: the cores, up to 8)\n"
    "  --bright=M:       drop stars brighter than M, keep M <= mag <= Mag: --bright=9\n"
    "  --class=CLASS:    star: class 0 only, other: every other class: --class=star\n"
    "  --box=WxH:        only a box W by H degrees, inside FOV: --box=0.5x0.25\n"
    "  --id=ID:          stars by number, no RA Dec FOV Mag: --id=4774-0001,4774.0002\n"
    "  --fields=FILE:    lines RA Dec [FOV [Mag]] (- stdin): --fields=list.txt\n"
    "  --fov=DEG:        FOV of a --fields line that has none: --fov=0.5\n"
    "  --match=FILE:     nearest star of each target of a CSV of ra,dec (- stdin)\n"
    "  --match-columns=RA,DEC: the --match file's position columns (default ra,dec)\n"
    "  --radius=ANGLE:   --match radius, 2\" unless given: --radius=0.5'\n"
    "  --mag=MAG:        Mag of a --fields line that has none: --mag=12\n"
    "  --frame=FRAME:    fk5 (default), fk4 (B1950), icrs, galactic, ecliptic\n"
    "  --chart=FILE:     draw the stars into FILE.pdf, .svg, .png or .fits too\n"
    "  --chart-size=PIXELS: a PNG or SVG chart's side, 256 to 8192 (default 1024)\n"
    "  --chart-labels=N: name the N brightest stars on the chart (default none)\n"
    "  --chart-invert:   swap the colours (PDF: black on white, else white on black)\n"
    "  --chart-title=TEXT: the target's name above the chart's facts\n"
    "  --chart-mark=RA,DEC: a reticle at RA,DEC, not the centre (up to 16 times)\n"
    "  --chart-label-text=WHAT: labels say both (3156-4625 7.2), id or mag\n"
    "  --chart-paper=PAPER: a PDF chart's page: a4 (default) or letter\n"
    "  --box-pa=DEG:     turn the box drawn on the chart DEG east of north\n"
    "  --                ends the options (an RA may then begin with -)\n" +
    kHelpTail;

// --help and --version answer on standard output with status 0 whatever
// follows them; before them the command line is scanned as ever.
TEST(CommandLine, HelpAndVersionAnswerOnStdout) {
    // Built from the header's macro, so a new version number needs no change in this test.
    const std::string version = std::string("starhaul ") + GSC_VERSION + "\n";
    // In -lh -x the letter h ends the scan, so the unknown -x after it is not refused. The
    // opposite order, -x before --help, is among the refusals above. When both requests are given
    // the first is answered alone.
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"--help alone", {"--help"}, kUsage + kLongOptions},
        {"-h is --help, the rest unread", {"-lh", "-x"}, kUsage + kLongOptions},
        {"--help after options, the rest unread",
         {"-l", "-c", kNoCache, "--help", "-x", "abc"},
         kUsage + kLongOptions},
        {"--help before the four arguments", {"--help", "1", "2", "3", "4"}, kUsage + kLongOptions},
        {"--version alone", {"--version"}, version},
        {"the first of the two wins", {"--version", "--help"}, version},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = runStarhaul(c.args);
        EXPECT_EQ(r.out, c.out);
        // The answer was asked for, so it goes to stdout and stderr stays empty; the refusals
        // above print the same usage text to stderr.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
    // The version exists as one string and as three numbers. This fails when one of them is
    // changed without the other.
    EXPECT_EQ(std::string(GSC_VERSION), std::to_string(GSC_VERSION_MAJOR) + "." +
                                            std::to_string(GSC_VERSION_MINOR) + "." +
                                            std::to_string(GSC_VERSION_PATCH));
}

// A table as other options extend it: a value option and a flag.
bool storeCache(CommandLine* cl, const char* value) {
    // Returning false is how an option refuses its value; the scanner then words the refusal
    // itself. The prefix "bad" gives the cases a value that is refused for its content, beside the
    // empty one.
    if (*value == '\0' || std::strncmp(value, "bad", 3) == 0) return false;
    // Keeps the pointer and not a copy, so the value has to outlive the settings. Writing the same
    // field as -c is what makes the later of the two win.
    cl->chpath = value;
    return true;
}
// The value has no name because a flag is not given one to use. Raising the counter that -l raises
// makes --list and -l add up to 2.
bool storeList(CommandLine* cl, const char*) {
    cl->lflag++;
    return true;
}
// Each row holds the name, the placeholder for the value, the help line and the function that
// stores it. A null placeholder marks a flag, which is why --list=2 is refused before storeList is
// called. The help line does double duty: it is printed by the help text and again after a refused
// value.
const LongOption kTestOptions[] = {
    {"cache", "DIR", "the cache base directory", storeCache},
    {"list", nullptr, "list the stars", storeList},
};

TEST(CommandLine, LongOptionsTakeTheirValueInEitherFormAmongTheLetterGroups) {
    // 1003 characters, beginning with the prefix that storeCache refuses, so the refusal has to
    // quote a value far longer than a message line should be.
    const std::string longValue = "bad" + std::string(1000, 'v');
    // The value runs from the first = to the end, so --cache=a=b stores a=b, and a following word
    // is taken even when it starts with a dash. An empty value counts as given and reaches
    // storeCache, whereas --cache as the last word is refused as lacking one. The last row shows
    // that this table replaces the usual options: even --help is unknown.
    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* message;  // refusal; null: accepted
        const char* chpath;   // accepted: the cache base directory
        int lflag, aflag;
    } cases[] = {
        {"--name=value", {"--cache=X", "1", "2", "3", "4"}, nullptr, "X", 0, 0},
        {"--name value", {"--cache", "X", "1", "2", "3", "4"}, nullptr, "X", 0, 0},
        {"the value may start with -", {"--cache", "-a", "1", "2", "3", "4"}, nullptr, "-a", 0, 0},
        {"a value may hold =", {"--cache=a=b", "1", "2", "3", "4"}, nullptr, "a=b", 0, 0},
        {"among letter groups, last wins",
         {"-a", "--list", "-c", "C", "--cache=Y", "-l", "1", "2", "3", "4"},
         nullptr,
         "Y",
         2,
         1},
        {"-c after the long option wins", {"--cache=Y", "-c", "C", "1", "2", "3", "4"}, nullptr, "C", 0, 0},
        {"value missing", {"--cache"}, "--cache needs a value\n", nullptr, 0, 0},
        {"empty value refused by the option, its help line after it",
         {"--cache=", "1", "2", "3", "4"},
         "--cache: bad value \"\"\nstarhaul: --cache: the cache base directory\n",
         nullptr,
         0,
         0},
        {"bad value as the next word",
         {"--cache", "", "1", "2", "3", "4"},
         "--cache: bad value \"\"\nstarhaul: --cache: the cache base directory\n",
         nullptr,
         0,
         0},
        {"a flag given a value", {"--list=2", "1", "2", "3", "4"}, "--list takes no value\n", nullptr, 0, 0},
        {"only the table's options", {"--help"}, "Unknown option --help\n", nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The vector is built by hand because the scan helper passes an environment, and this test
        // passes a table of options in that place.
        std::vector<std::string> words{"starhaul"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const CommandOutcome o = scanCommandLine(static_cast<int>(words.size()), argv.data(), kTestOptions);
        if (c.message != nullptr) {
            EXPECT_FALSE(o.accepted);
            EXPECT_STREQ(o.message, c.message);
            // A refused value says what the option takes instead of the usage text.
            EXPECT_EQ(o.usage, std::strstr(c.message, "bad value") == nullptr);
            EXPECT_EQ(o.status, 1);
            // A refused command line has no settings to compare, so the checks below are skipped
            // for it.
            continue;
        }
        ASSERT_TRUE(o.accepted) << o.message;
        EXPECT_STREQ(o.settings.chpath, c.chpath);
        EXPECT_EQ(o.settings.lflag, c.lflag);
        EXPECT_EQ(o.settings.aflag, c.aflag);
        // The RA argument is 1 in each accepted case. Getting 15 degrees shows that the options
        // took just their own words and left the four arguments in place.
        EXPECT_DOUBLE_EQ(o.settings.ra, 15 * kPi / 180);
    }

    // A refusal quoting a long text is cut to one line that fits the outcome.
    std::string prog = "starhaul", word = "--cache=" + longValue;
    char* cut[] = {prog.data(), word.data(), nullptr};
    const CommandOutcome o = scanCommandLine(2, cut, kTestOptions);
    ASSERT_FALSE(o.accepted);
    const std::string message = o.message;
    // rfind with position 0 can match at the very start alone, so this tests for a prefix: the
    // refusal still opens with the option's name and the beginning of the value.
    EXPECT_EQ(message.rfind("--cache: bad value \"badvvv", 0), 0u) << message;
    // From the first newline on, the text must be complete. The cut falls on the quoted value, not
    // on the line that explains the option.
    EXPECT_EQ(message.substr(message.find('\n')), "\nstarhaul: --cache: the cache base directory\n");
    // Strictly less, so that the text and its closing null together fit in that many characters.
    EXPECT_LT(message.size(), kCommandMessageRoom);

    FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    writeHelp(fp, "starhaul", kTestOptions);
    std::rewind(fp);
    std::string text;
    for (int ch; (ch = std::fgetc(fp)) != EOF;) text += static_cast<char>(ch);
    std::fclose(fp);
    // The descriptions line up two blanks after the longest entry of the table in use, here
    // --cache=DIR:. The closing -- line and the tail are printed for this table too, though
    // neither comes from it.
    EXPECT_EQ(text, kUsage +
                        "\n"
                        "Long options:\n"
                        "  --cache=DIR:  the cache base directory\n"
                        "  --list:       list the stars\n"
                        "  --            ends the options (an RA may then begin with -)\n" +
                        kHelpTail);

    // The tool's own help fits a terminal: no line beyond 80 columns.
    fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    writeHelp(fp, "starhaul");
    std::rewind(fp);
    // The reading loop appends, so the text of the first help would otherwise stay in front of the
    // second.
    text.clear();
    for (int ch; (ch = std::fgetc(fp)) != EOF;) text += static_cast<char>(ch);
    std::fclose(fp);
    size_t start = 0;
    // nl - start is the length of a line without its newline. The step moves start just past the
    // newline, so the loop ends with start behind the last complete line.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        EXPECT_LE(nl - start, 80u) << text.substr(start, nl - start);
    }
    EXPECT_EQ(start, text.size());  // ends with a whole line
}

// Arguments whose text is not read to its end are named on stderr once the
// command line is accepted, before the setup (which fails here as it would
// without them); a refused command line prints only its refusal.
TEST(CommandLine, ArgumentsLeftPartlyUnreadAreNamed) {
    // What a run says when the command line was accepted and the disc then could not be read. Both
    // kinds of row exit with 1, so the ending of stderr tells them apart: this line means
    // accepted, the usage text means refused.
    const std::string setupFails = "No GSC files in " + kNoDisc + "\n";
    // The note gives the value actually used. A part split off by a colon counts even if text
    // follows, so 5:30:x is 5.5, but blank-separated parts count when the whole text is clean, so
    // "5 30x" is 5. The sign survives a zero: -0:30x is -0.5. Units belong to FOV, so 90arcmin is
    // read whole there and noted for Dec. Bytes that are not valid UTF-8 appear as \xff, a control
    // byte as ?, and the degree sign unchanged.
    const struct {
        const char* what;
        std::vector<std::string> field;  // RA Dec FOV Mag
        std::string err;                 // all of standard error
    } cases[] = {
        {"clean text", {"5:35:17", "-5:23:28", "1.5", "12"}, setupFails},
        {"trailing letters; a FOV with its unit is read whole",
         {"5h35m17s", "90arcmin", "90arcmin", "12mag"},
         "Dec: \"90arcmin\" read as 90\n"
         "Mag: \"12mag\" read as 12\n" +
             setupFails},
        {"a FOV with a unit it does not know", {"1", "2", "1.5x", "3"}, "FOV: \"1.5x\" read as 1.5\n" + setupFails},
        {"a FOV with a unit and more", {"1", "2", "30' 5", "3"}, "FOV: \"30' 5\" read as 30\n" + setupFails},
        {"trailing separators end an angle but not a number",
         {"5:30:", "-5:23;", "1,5", "12/"},
         "FOV: \"1,5\" read as 1\n"
         "Mag: \"12/\" read as 12\n" +
             setupFails},
        {"trailing blanks", {"5:30 \t", "-5:23:\t ", "1.5 ", "12\t"}, setupFails},
        {"no number in FOV and Mag",
         {"1", "2", "abc", "none"},
         "FOV: \"abc\" read as 0\n"
         "Mag: \"none\" read as 0\n" +
             setupFails},
        {"empty FOV and Mag leave nothing unread", {"1", "2", "", " "}, setupFails},
        {"text after a separator", {"5:30:x", "1", "2", "3"}, "RA: \"5:30:x\" read as 5.5\n" + setupFails},
        {"blank-separated parts with more text", {"1", "5 30x", "2", "3"}, "Dec: \"5 30x\" read as 5\n" + setupFails},
        {"a fraction before the last blank-separated part",
         {"1", "5.5 30", "2", "3"},
         "Dec: \"5.5 30\" read as 5.5\n" + setupFails},
        {"four blank-separated parts", {"1 2 3 4", "1", "2", "3"}, "RA: \"1 2 3 4\" read as 1\n" + setupFails},
        {"invalid UTF-8 and a control byte shown, a degree sign kept",
         {"1\xff\xc3", "5\xc2\xb0x\x1b", "2", "3"},
         "RA: \"1\\xff\\xc3\" read as 1\nDec: \"5\xc2\xb0x?\" read as 5\n" + setupFails},
        {"a separator before a blank", {"1", "5 :30", "2", "3"}, "Dec: \"5 :30\" read as 5\n" + setupFails},
        {"RA beyond 24 hours after a partial read",
         {"25.123456789012x", "1", "2", "3"},
         "Bad RA format\n" + raHint("25.123456789012x", "is beyond 24 hours") + kUsage},
        {"negative Dec with the sign",
         {"1", "-0:30x", "2", "3"},
         "Dec: \"-0:30x\" read as -0.5\n" + setupFails},
        {"control characters shown as ?",
         {"1", "2", "3", "12\n3"},
         "Mag: \"12?3\" read as 12\n" + setupFails},
        {"Dec 90", {"0", "90", "194", "20"}, setupFails},
        {"Dec -90", {"0", "-90", "164", "20"}, setupFails},
        {"Dec 90 with text", {"0", "90deg", "1", "2"}, "Dec: \"90deg\" read as 90\n" + setupFails},
        {"Dec 90.0001",
         {"0", "90.0001", "1", "2"},
         "Bad Dec format\n" + decHint("90.0001", "is beyond the north pole") + kUsage},
        {"Dec 95 with text",
         {"0", "95x", "1", "2"},
         "Bad Dec format\n" + decHint("95x", "is beyond the north pole") + kUsage},
        {"RA with no number",
         {"h5", "1", "2", "3"},
         "Bad RA format\n" + raHint("h5", "is not a number") + kUsage},
        {"Dec with no number",
         {"1", "d5", "2", "3"},
         "Bad Dec format\n" + decHint("d5", "is not a number") + kUsage},
        {"refused FOV", {"5h", "1x", "-1", "3"}, "Bad FOV format\n" + fovHint("-1", "is below 0") + kUsage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The two paths come first so that the options precede the arguments. Naming both keeps
        // the run away from a real disc or cache on the test machine.
        std::vector<std::string> args{"-r", kNoDisc, "-c", kNoCache};
        args.insert(args.end(), c.field.begin(), c.field.end());
        const RunResult r = runStarhaul(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
    }
    // Two arguments here would each earn a note, 5h and 100x, yet the guard's refusal must stand
    // alone. The estimate uses the value read from 100x: 100 squared times 10^(20/5) is 100000000.
    const RunResult guard = runStarhaul({"-l", "5h", "0", "100x", "20"});
    EXPECT_EQ(guard.err, tooMany("about 100000000 stars estimated"));
    EXPECT_EQ(guard.status, 1);
}

// With the notes printed, the run goes on as with the clean text: the same
// count on stdout and status 0.
TEST(CommandLine, ANamedArgumentChangesNothingElse) {
    TempDir dir;
    const std::string disc = dir / "disc";
    // A small catalogue is generated so the runs below have real stars to count. This call passes
    // the program name as the first word, unlike runStarhaul.
    const RunResult gen =
        runProgram(gscgenPath(), {"gscgen", "--quiet", "--density", "0.1", "--field", "5", "-5", "1", disc});
    ASSERT_EQ(gen.status, 0) << gen.err;
    // The option -a keeps both runs off the cache files, so the second reads the disc just as the
    // first did and cannot be answered from what the first left behind.
    const RunResult clean = runStarhaul({"-a", "-r", disc, "5", "-5", "1", "12"});
    ASSERT_EQ(clean.status, 0) << clean.err;
    ASSERT_EQ(clean.err, "");
    // Without -l the output is the count. Requiring more than zero keeps the comparison below from
    // passing on two empty searches.
    ASSERT_GT(std::stoi(clean.out), 0);
    // Each word ends in letters that are not read. The FOV uses dg because a unit the program
    // knows, such as d, would be read whole and bring no note.
    const RunResult noted = runStarhaul({"-a", "-r", disc, "5x", "-5deg", "1dg", "12mag"});
    EXPECT_EQ(noted.out, clean.out);
    // One note per argument, in the order of the command line, and nothing after them, since this
    // run succeeds.
    EXPECT_EQ(noted.err,
              "RA: \"5x\" read as 5\n"
              "Dec: \"-5deg\" read as -5\n"
              "FOV: \"1dg\" read as 1\n"
              "Mag: \"12mag\" read as 12\n");
    EXPECT_EQ(noted.status, 0);
}

TEST(ListStars, WritesOneCatalogueLinePerRecord) {
    // Positions are passed in degrees, hence the hours times 15, and magnitudes in hundredths: 921
    // is printed as 9.21, 1200 as 12 and -150 as -1.5, without trailing zeros. The last star lies
    // half an arc second south of the equator, where the degrees are zero and the minus sign must
    // come from the value itself: -0:00:00.5.
    const SkyObject objs[] = {
        starDeg("GSC 4774-0123", 'S', (5 + 35 / 60.0 + 16.26 / 3600) * 15, -(5 + 23 / 60.0 + 14.3 / 3600),
                921),
        starDeg("GSC 2877-0001", 'T', (23 + 59 / 60.0 + 59.5 / 3600) * 15, 41 + 16 / 60.0 + 9 / 3600.0, 1200),
        starDeg("GSC 0001-0002", 'S', 12 * 15, -(12 + 30 / 60.0), 1550),
        starDeg("GSC 9000-0003", 'S', 0 * 15, -(0.5 / 3600), -150),
    };
    FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    // A count of zero must write nothing at all, not even an empty line; the position of the
    // stream shows it before the real listing is written.
    listStars(fp, objs, 0);
    EXPECT_EQ(std::ftell(fp), 0);
    listStars(fp, objs, 4);
    std::rewind(fp);
    std::string text;
    for (int ch; (ch = std::fgetc(fp)) != EOF;) text += static_cast<char>(ch);
    std::fclose(fp);
    // Hours and declinations are padded on the left to a fixed width, so " 5:35:16.26" and
    // "23:59:59.50" take the same room. Magnitudes end the line and are not padded.
    EXPECT_EQ(text,
              "GSC 4774-0123,f|S, 5:35:16.26,  -5:23:14.3,9.21\n"
              "GSC 2877-0001,f|T,23:59:59.50,  41:16:09.0,12\n"
              "GSC 0001-0002,f|S,12:00:00.00, -12:30:00.0,15.5\n"
              "GSC 9000-0003,f|S, 0:00:00.00,  -0:00:00.5,-1.5\n");
}

TEST(CommandLine, JobsInBothFormsAmongTheOptions) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // A jobs value of 0 means the option was not given. It is free for that use because --jobs
        // 0 is refused.
        int jobs, lflag;
    };
    // 64 is the largest count accepted. In the last case 01 is read as 1 and replaces the earlier
    // 2, while the -l on either side of --jobs=2 are both counted.
    const Case cases[] = {
        {"not given", {"1", "2", "3", "4"}, 0, 0},
        {"--jobs N", {"--jobs", "3", "1", "2", "3", "4"}, 3, 0},
        {"--jobs=N", {"--jobs=64", "1", "2", "3", "4"}, 64, 0},
        {"between letter groups, the last wins",
         {"-l", "--jobs=2", "-l", "--jobs", "01", "1", "2", "3", "4"},
         1,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> words;
        const CommandOutcome o = scan(c.args, &words);
        ASSERT_TRUE(o.accepted) << o.message;
        EXPECT_EQ(o.settings.jobs, c.jobs);
        // Checks that --jobs, unlike a table format or --brightest, does not turn on the listing.
        EXPECT_EQ(o.settings.lflag, c.lflag);
    }
}

TEST(CommandLine, BadJobsInTheEnvironmentIsRefusedAndTheOptionOverridesIt) {
    // A bad variable is refused by the program and not by the scan of the words, so these cases
    // run the built program.
    struct Case {
        const char* what;
        const char* env;
        std::vector<std::string> before;  // options before the run's own
        std::string err;
        // Zero is a marker here and not the exit status expected: it says the run gets past the
        // setting, after which it fails for want of a cache file. The err field is then not
        // compared.
        int status;
    };
    // When --jobs is given, the variable is not judged at all: "many" brings no complaint beside
    // --jobs 2. A refused variable is named without the usage text, as the command line itself was
    // in order.
    const Case cases[] = {
        {"letters", "many", {}, "STARHAUL_JOBS: bad value \"many\"\n", 1},
        {"zero", "0", {}, "STARHAUL_JOBS: bad value \"0\"\n", 1},
        {"--jobs wins over a bad variable", "many", {"--jobs", "2"}, "", 0},
        {"empty counts as unset", "", {}, "", 0},
    };
    TempDir tmp;
    // The directory exists but stays empty, so a run fails on a file it looks for and not on the
    // directory.
    makeDirs(tmp / "cache");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.before;
        // The option -m rules out the CD-ROM, which leaves the cache as the one source. The
        // directory for -c must be the very next word, so it is added straight after this loop.
        for (const char* w : {"-m", "-c"}) args.push_back(w);
        args.push_back(tmp / "cache");
        // The empty cache alone: a run that gets past the setting fails on
        // the first region's missing cache file.
        for (const char* w : {"1", "2", "0", "5"}) args.push_back(w);
        RunOptions options;
        // The variable is set through the run's options, so it reaches the program started here.
        options.env["STARHAUL_JOBS"] = c.env;
        const RunResult r = runStarhaul(args, options);
        if (c.status != 0) {
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, "");
        } else {
            // Past the setting: the fetch itself ran (and found no cache file).
            EXPECT_EQ(r.err.find("STARHAUL_JOBS"), std::string::npos) << r.err;
            // Without this check a run that failed earlier for another reason would also lack the
            // variable's name and pass. The file ending in the message shows that the search for
            // cache files had begun.
            EXPECT_NE(r.err.find(".ech"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
