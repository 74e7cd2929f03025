// Tests of what the program says to a new user: every refusal and failure
// with its hint line (stdout, stderr and status compared exactly) beside the
// cases that stay as they were, the angle forms with unit marks against the
// colon forms, and the listing past the guard against the brightest-N one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "testutil.h"
#include "unitangle.h"

namespace {

using unitangle::Unit;

// A synthetic disc holding the Orion field 10 degrees wide and a small field
// at 0h on the equator, made once for the file.
class HintsTest : public ::testing::Test {
protected:
    void SetUp() override {
        static SuiteOnce once;
        ASSERT_TRUE(once.ready(buildSuite)) << "the suite's fixture could not be built";
    }
    // The fixture the suite's tests share.
    static void buildSuite() {
        dir_ = new TempDir;
        const RunResult gen =
            runProgram(gscgenPath(), {"gscgen", "--quiet", "--density", "0.3", "--field", "5:35:17",
                                      "-5:23:28", "10", "--field", "0", "0", "2", disc()});
        ASSERT_EQ(gen.status, 0) << gen.err;
        makeDirs(cache());
        makeDirs(*dir_ / "empty");
        makeDirs(*dir_ / "shallow");
        ASSERT_EQ(symlink(disc().c_str(), (*dir_ / "shallow/cdrom").c_str()), 0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string disc() { return *dir_ / "disc"; }
    static std::string cache() { return *dir_ / "cache"; }
    static std::string path(const std::string& rel) { return *dir_ / rel; }

    // The usage text, as the program prints it after a refusal.
    static std::string usage() {
        const std::string err = runStarhaul({}).err;
        return err.substr(err.find('\n') + 1);
    }

private:
    static TempDir* dir_;
};

TempDir* HintsTest::dir_ = nullptr;

struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string out;  // "#" stands for any count, checked to be a number; a last "*" for any end
    std::string err;  // "@" stands for the fixture's directory, "%U" for the usage text
    int status;
};

// Every hinted refusal and failure, and the cases beside them that stay as
// they were.
TEST_F(HintsTest, EveryRefusalAndFailureSaysWhatToDo) {
    const std::string raHours = "; RA is in hours (5:35:17 or 5.588), or add --deg for degrees\n";
    const std::string decWhat = "; Dec is in degrees, -90 to 90 (-5:23:28 or -5.391)\n";
    const std::string fovWhat =
        "; FOV is the field's diameter in degrees, 0 to 360, or with its unit: 30', 90\", 1.5d";
    const std::string ways = "; --all lists them anyway, --brightest=N lists the N brightest\n";
    const std::vector<std::string> src = {"-r", disc(), "-c", cache()};
    auto with = [&](std::vector<std::string> words) {
        words.insert(words.begin(), src.begin(), src.end());
        return words;
    };
    const Case cases[] = {
        // RA within one turn.
        {"RA in degrees typed as hours", with({"83.82", "-5.39", "1.5", "12"}), "",
         "Bad RA format\nstarhaul: RA \"83.82\" is beyond 24 hours" + raHours + "%U", 1},
        {"RA past 24 h in colons", with({"25:35:17", "-5:23:28", "1.5", "12"}), "",
         "Bad RA format\nstarhaul: RA \"25:35:17\" is beyond 24 hours" + raHours + "%U", 1},
        {"a negative RA after --", with({"--", "-1", "-5", "1.5", "12"}), "",
         "Bad RA format\nstarhaul: RA \"-1\" is below 0 hours" + raHours + "%U", 1},
        {"RA past 360 degrees with --deg", with({"--deg", "360.5", "0", "1", "12"}), "",
         "Bad RA format\nstarhaul: RA \"360.5\" is beyond 360 degrees; RA is in degrees with --deg, 0 to 360 "
         "(83.82 or 83:49:12)\n%U",
         1},
        {"RA 0 stays valid", with({"0", "0", "1", "12"}), "#", "", 0},
        {"RA 24:00:00 stays valid", with({"24:00:00", "0", "1", "12"}), "#", "", 0},
        {"RA 360 with --deg stays valid", with({"--deg", "360", "0", "1", "12"}), "#", "", 0},
        {"RA 83.82 with --deg is the field meant", with({"--deg", "83.82", "-5.39", "1.5", "12"}), "#", "",
         0},
        // Unit marks read in full; other text keeps its note.
        {"astropy's form", with({"5h35m17s", "-5d23m28s", "1.5", "12"}), "#", "", 0},
        {"a fraction before a later part keeps its note", with({"5.5h30m", "-5", "1.5", "12"}), "#",
         "RA: \"5.5h30m\" read as 5.5\n", 0},
        {"an hour mark in Dec keeps its note", with({"5:35:17", "-5h23m", "1.5", "12"}), "#",
         "Dec: \"-5h23m\" read as -5\n", 0},
        {"a unit word keeps its note", with({"5:35:17", "-5deg", "1.5", "12"}), "#",
         "Dec: \"-5deg\" read as -5\n", 0},
        // A FOV with its unit and blank-separated parts read as meant; other
        // text after the number keeps its note.
        {"a FOV in arc minutes", with({"5:35:17", "-5:23:28", "30arcmin", "12"}), "#", "", 0},
        {"a FOV in arc seconds", with({"5:35:17", "-5:23:28", "90\"", "12"}), "#", "", 0},
        {"a FOV in degrees with a mark", with({"5:35:17", "-5:23:28", "1.5\xc2\xb0", "12"}), "#", "", 0},
        {"another unit keeps its note", with({"5:35:17", "-5:23:28", "0.5arcmins", "12"}), "#",
         "FOV: \"0.5arcmins\" read as 0.5\n", 0},
        {"blank-separated parts", with({"5 35 17", "-5 23 28", "1", "12"}), "#", "", 0},
        {"blank-separated with a sign and a fraction", with({"+5 35 17.4", "-5 23 28.5", "1", "12"}), "#", "",
         0},
        {"blanks and colons mixed keep the note", with({"5:35:17", "-5 23:28", "1", "12"}), "#",
         "Dec: \"-5 23:28\" read as -5\n", 0},
        // An empty magnitude range, in one line.
        {"--bright fainter than Mag", with({"-l", "--bright=12", "5:35:17", "-5:23:28", "1", "9"}), "",
         "--bright=12 is fainter than Mag 9: no star is that bright and that faint\n", 1},
        {"--bright at Mag stays valid", with({"--bright=12", "5:35:17", "-5:23:28", "1", "12"}), "#", "", 0},
        {"--bright fainter than --mag", with({"--fields=-", "--bright=12.5", "--mag=12"}), "",
         "--bright=12.5 is fainter than --mag=12: no star is that bright and that faint\n", 1},
        // A refused value names what the option takes, without the usage text.
        {"a frame it does not know", with({"--frame=galactc", "5:35:17", "-5:23:28", "1", "12"}), "",
         "--frame: bad value \"galactc\"\nstarhaul: --frame: use fk5, fk4, icrs, galactic or ecliptic\n", 1},
        {"a format in capitals", with({"--format=CSV", "5:35:17", "-5:23:28", "1", "12"}), "",
         "--format: bad value \"CSV\"\nstarhaul: --format: use text, csv, tsv, ecsv, votable, fits or ds9\n",
         1},
        {"a sort key spelt out", with({"--sort=magnitude", "5:35:17", "-5:23:28", "1", "12"}), "",
         "--sort: bad value \"magnitude\"\nstarhaul: --sort: use scan, mag, ra, dec or dist\n", 1},
        {"a class it does not have", with({"--class=galaxy", "5:35:17", "-5:23:28", "1", "12"}), "",
         "--class: bad value \"galaxy\"\nstarhaul: --class: use star or other\n", 1},
        {"a chart it cannot draw", with({"--chart=f.jpg", "5:35:17", "-5:23:28", "1", "12"}), "",
         "--chart: bad value \"f.jpg\"\nstarhaul: --chart: name a FILE.png, FILE.svg, FILE.pdf or FILE.fits\n", 1},
        {"a star number of six digits", with({"--id=GSC 4774-123456"}), "",
         "--id: bad value \"GSC 4774-123456\"\nstarhaul: --id: use GSC 4774-0001, 4774-1 or 4774.1 (region 1 "
         "to 9537, star 1 to 99999), commas between several\n",
         1},
        {"a FOV default with a unit it does not know", with({"--fields=-", "--fov=30x"}), "",
         "--fov: bad value \"30x\"\nstarhaul: --fov: degrees, 0 to 360, or with a unit: --fov=30' (arcmin), "
         "90\" (arcsec), 0.5d\n",
         1},
        {"the database's name is taken", with({"--id=GSC 04774-00001"}), "GSC 4774-0001,f|S,*", "", 0},
        // A slip in an option's name, an option after the arguments, an
        // argument taken by -c.
        {"a slip in a long option", with({"--fromat=csv", "5:35:17", "-5:23:28", "1", "12"}), "",
         "Unknown option --fromat\nstarhaul: did you mean --format?\n", 1},
        {"two letters swapped", with({"--birght=9", "5:35:17", "-5:23:28", "1", "12"}), "",
         "Unknown option --birght\nstarhaul: did you mean --bright?\n", 1},
        {"a short name is no slip two edits away", with({"--x", "5:35:17", "-5:23:28", "1", "12"}), "",
         "Unknown option --x\n%U", 1},
        {"one edit from a short name", with({"--dg", "5:35:17", "-5:23:28", "1", "12"}), "",
         "Unknown option --dg\nstarhaul: did you mean --deg?\n", 1},
        {"nothing near stays as it was", with({"--colour=red", "5:35:17", "-5:23:28", "1", "12"}), "",
         "Unknown option --colour\n%U", 1},
        {"an option after the arguments", with({"-l", "5:35:17", "-5:23:28", "1", "12", "--format=csv"}), "",
         "RA Dec FOV Mag are required\nstarhaul: options go before RA Dec FOV Mag: --format=csv RA Dec FOV "
         "Mag\n%U",
         1},
        {"-c without its directory",
         {"-r", disc(), "-c", "5:35:17", "-5:23:28", "1", "12"},
         "",
         "Unknown option -5\nstarhaul: -c took \"5:35:17\" as its cache base directory: -c needs a "
         "DIR before RA Dec FOV Mag\n%U",
         1},
        {"-r without its directory",
         {"-c", cache(), "-r", "0:00:30", "0:10", "1", "12"},
         "",
         "RA Dec FOV Mag are required\nstarhaul: -r took \"0:00:30\" as its mount point: -r needs a DIR "
         "before RA Dec FOV Mag\n%U",
         1},
        // Values in refusals, printable and cut to fit.
        {"Dec past the pole", with({"1", "95", "1", "12"}), "",
         "Bad Dec format\nstarhaul: Dec \"95\" is beyond the north pole" + decWhat + "%U", 1},
        {"Dec no number, control bytes shown",
         with({"1",
               "x\x1b"
               "y",
               "1", "12"}),
         "", "Bad Dec format\nstarhaul: Dec \"x?y\" is not a number" + decWhat + "%U", 1},
        {"a long value cut", with({std::string(100, '9'), "0", "1", "12"}), "",
         "Bad RA format\nstarhaul: RA \"" + std::string(44, '9') + "...\" is beyond 24 hours" + raHours +
             "%U",
         1},
        {"the other tool's -m M shifts the arguments", with({"-m", "12", "5:35:17", "-5:23:28", "1.5"}), "",
         "Bad FOV format\nstarhaul: FOV \"-5:23:28\" is below 0" + fovWhat +
             " (-m takes no value: Mag is the last argument)\n%U",
         1},
        {"FOV past 360", with({"1", "2", "400", "12"}), "",
         "Bad FOV format\nstarhaul: FOV \"400\" is beyond 360 degrees" + fovWhat + "\n%U", 1},
        // Unknown letters named.
        {"-x", {"-x", "1", "2", "3", "4"}, "", "Unknown option -x\n%U", 1},
        {"a control byte", {"-l\x01", "1", "2", "3", "4"}, "", "Unknown option -?\n%U", 1},
        {"a UTF-8 letter whole", {"-\xc3\xa9", "1", "2", "3", "4"}, "", "Unknown option -\xc3\xa9\n%U", 1},
        {"a broken UTF-8 byte", {"-\xc3", "1", "2", "3", "4"}, "", "Unknown option -?\n%U", 1},
        {"a long option with one dash",
         {"-format=csv", "1", "2", "3", "4"},
         "",
         "Unknown option -f\nstarhaul: long options begin with two dashes: --format=csv\n%U",
         1},
        {"a southern Dec typed first",
         {"-l", "-5:23:28", "5:35:17", "1.5", "12"},
         "",
         "Unknown option -5\nstarhaul: \"-5:23:28\" is read as options; a negative first argument needs -- "
         "before it (-- -5:23:28)\n%U",
         1},
        // The guard explains itself; tables and --all pass it.
        {"the guard", with({"-l", "3:47:24", "24:07", "2", "20"}), "",
         "Potentially too many stars to print.\nstarhaul: about 40000 stars estimated" + ways, 1},
        {"the guard with a sort", with({"-l", "--sort=ra", "5:35:17", "-5:23:28", "10", "14"}), "",
         "Potentially too many stars to print.\nstarhaul: about 63095 stars estimated" + ways, 1},
        // Mount points and caches that explain themselves.
        {"the gsc folder given",
         {"-r", disc() + "/gsc", "-c", cache(), "5:35:17", "-5:23:28", "1.5", "12"},
         "",
         "No GSC files in @/disc/gsc\nstarhaul: @/disc/gsc is a disc's gsc folder; the mount point is the "
         "directory above it: @/disc\n",
         1},
        {"the folder above the disc given",
         {"-r", path("shallow"), "-c", cache(), "5:35:17", "-5:23:28", "1.5", "12"},
         "",
         "No GSC files in @/shallow\nstarhaul: @/shallow/cdrom holds the gsc folder; give that directory as "
         "the "
         "mount point\n",
         1},
        {"a southern region the disc lacks", with({"0", "-45", "1", "12"}), "",
         "No GSC files in @/disc\nstarhaul: region 8022 (gsc/s4500/8022.gsc) is on the southern disc; add "
         "its "
         "mount point with --disc\n",
         1},
        {"a northern region the northern disc lacks", with({"12", "45", "1", "12"}), "",
         "No GSC files in @/disc\nstarhaul: region 3455 (gsc/n4500/3455.gsc) is missing from the northern "
         "disc "
         "at @/disc\n",
         1},
        {"no cache base",
         {"-r", disc(), "-c", path("nocache"), "5:35:17", "-5:23:28", "1.5", "12"},
         "",
         "@/nocache: No such file or directory\nstarhaul: the cache base directory must exist: create it, or "
         "run with -a\n",
         1},
        {"-m, the region not cached",
         {"-m", "-c", path("empty"), "5:35:17", "-5:23:28", "1.5", "12"},
         "",
         "@/empty/s0000/4774.ech: No such file or directory\nstarhaul: region 4774 is not in the cache yet: "
         "run once with the disc\n",
         1},
        {"-a, no cache asked for: no hint",
         {"-a", "-r", disc() + "/gsc", "5:35:17", "-5:23:28", "1.5", "12"},
         "",
         "No GSC files in @/disc/gsc\nstarhaul: @/disc/gsc is a disc's gsc folder; the mount point is the "
         "directory above it: @/disc\n",
         1},
        {"a mount point that is nothing",
         {"-r", path("none"), "-c", cache(), "1", "2", "1", "12"},
         "",
         "No GSC files in @/none\n",
         1},
    };
    const std::string usageText = usage();
    const std::string base = path("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err = c.err;
        for (size_t at; (at = err.find("%U")) != std::string::npos;) err.replace(at, 2, usageText);
        for (size_t at; (at = err.find('@')) != std::string::npos;)
            err.replace(at, 1, base.substr(0, base.size() - 1));
        const RunResult r = runStarhaul(c.args);
        if (c.out.size() > 1 && c.out.back() == '*') {
            EXPECT_EQ(r.out.substr(0, c.out.size() - 1), c.out.substr(0, c.out.size() - 1));
        } else if (c.out == "#") {
            EXPECT_GT(r.out.size(), 1u);
            EXPECT_EQ(r.out.find_first_not_of("0123456789"), r.out.size() - 1) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.status, c.status);
    }
    const RunResult help = runStarhaul({"-h", "1", "2"});
    EXPECT_EQ(help.out, runStarhaul({"--help"}).out);
    EXPECT_EQ(help.status, 0);
}

// The unit-mark forms of a position give the same field, star for star, as
// its colon form, and silently.
TEST_F(HintsTest, UnitMarkFormsListTheColonFormsStars) {
    const struct {
        const char* colon;
        std::vector<std::string> forms;
    } ras[] = {
        {"5:35:17", {"5h35m17s", "5h 35m 17s", " 5h35m17s\t"}},
        {"5:35.3", {"5h35.3m", "5h 35.3m"}},
        {"5:35", {"5h35m"}},
        {"0:00:30", {"0h0m30s", "+0h00m30s"}},
    };
    const struct {
        const char* colon;
        std::vector<std::string> forms;
    } decs[] = {
        {"-5:23:28",
         {"-5d23m28s", "-5d23'28\"",
          "-5\xc2\xb0"
          "23\xe2\x80\xb2"
          "28\xe2\x80\xb3",
          "-5\xc2\xb0 23\xe2\x80\xb2 28\xe2\x80\xb3", "-5d 23' 28\""}},
        {"-5:23.5",
         {"-5d23.5m",
          "-5\xc2\xb0"
          "23.5'"}},
        {"0:30", {"0d30m", "+0d30m"}},
        {"-0:30", {"-0d30m"}},
    };
    auto listing = [&](const std::string& ra, const std::string& dec) {
        RunResult r = runStarhaul({"-a", "-r", disc(), "-l", ra, dec, "1.2", "13"});
        EXPECT_EQ(r.status, 0) << ra << " " << dec << ": " << r.err;
        EXPECT_EQ(r.err, "") << ra << " " << dec;
        return r.out;
    };
    for (const auto& ra : ras) {
        for (const auto& dec : decs) {
            // The 0h field lies on the equator, the others in Orion.
            const bool zero = std::string(ra.colon).rfind("0:", 0) == 0;
            if (zero != (std::string(dec.colon).find("5:") == std::string::npos)) continue;
            const std::string want = listing(ra.colon, dec.colon);
            EXPECT_NE(want, "") << ra.colon << " " << dec.colon;
            for (const std::string& r : ra.forms) EXPECT_EQ(listing(r, dec.colon), want) << r;
            for (const std::string& d : dec.forms) EXPECT_EQ(listing(ra.colon, d), want) << d;
            EXPECT_EQ(listing(ra.forms[0], dec.forms[0]), want);
        }
    }
}

// A FOV with its unit and a position with blanks between its parts give the
// field of the plain degrees and the colon form, star for star and silently:
// on the command line, in field lists (units only: blanks part the columns
// there) and for --fov.
TEST_F(HintsTest, UnitsAndBlankFormsGiveThePlainFormsStars) {
    const struct {
        std::string plain;
        std::vector<std::string> forms;
    } fovs[] = {
        {"0.5",
         {"30'", "30\xe2\x80\xb2", "30arcmin", "30amin", "30 arcmin", "1800\"", "1800\xe2\x80\xb3",
          "1800arcsec", "1800asec", "0.5d", "0.5deg", "0.5\xc2\xb0", " 0.5 deg\t"}},
        {"0.2", {"720\"", "720arcsec", "12'"}},
        {"1.5", {"1.5d", "1.5deg", "1.5\xc2\xb0", "90'"}},
    };
    const struct {
        std::string colon;
        std::vector<std::string> forms;
    } ras[] =
        {
            {"5:35:17", {"5 35 17", "5\t35\t17", " 5  35 17 ", "+5 35 17"}},
            {"5:35.3", {"5 35.3"}},
        },
      decs[] = {
          {"-5:23:28", {"-5 23 28", "-5\t23\t28", "-05 23 28.0"}},
          {"-5:23.5", {"-5 23.5"}},
      };
    auto listing = [&](std::vector<std::string> field) {
        std::vector<std::string> args = {"-a", "-r", disc(), "-l"};
        args.insert(args.end(), field.begin(), field.end());
        const RunResult r = runStarhaul(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << field[0] << " " << field[1] << " " << field[2];
        return r.out;
    };
    auto listed = [&](const std::string& lines, std::vector<std::string> options) {
        std::vector<std::string> args = {"-a", "-r", disc(), "--fields=-", "--format=csv"};
        args.insert(args.end(), options.begin(), options.end());
        RunOptions in;
        in.input = lines;
        const RunResult r = runStarhaul(args, in);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << lines;
        return r.out;
    };
    for (const auto& f : fovs) {
        const std::string want = listing({"5:35:17", "-5:23:28", f.plain, "18"});
        EXPECT_GT(std::count(want.begin(), want.end(), '\n'), 3) << f.plain;
        const std::string wantListed = listed("5:35:17 -5:23:28 " + f.plain + " 18\n", {});
        for (const std::string& fov : f.forms) {
            SCOPED_TRACE(fov);
            EXPECT_EQ(listing({"5:35:17", "-5:23:28", fov, "18"}), want);
            if (fov.find_first_of(" \t") != std::string::npos) continue;
            EXPECT_EQ(listed("5:35:17 -5:23:28 " + fov + " 18\n", {}), wantListed);
            EXPECT_EQ(listed("5:35:17 -5:23:28\n", {"--fov=" + fov, "--mag=18"}), wantListed);
        }
    }
    for (const auto& ra : ras) {
        for (const auto& dec : decs) {
            const std::string want = listing({ra.colon, dec.colon, "0.6", "18"});
            EXPECT_GT(std::count(want.begin(), want.end(), '\n'), 3) << ra.colon << " " << dec.colon;
            for (const std::string& r : ra.forms) EXPECT_EQ(listing({r, dec.colon, "0.6", "18"}), want) << r;
            for (const std::string& d : dec.forms) EXPECT_EQ(listing({ra.colon, d, "0.6", "18"}), want) << d;
            EXPECT_EQ(listing({ra.forms[0], dec.forms[0], "30'", "18"}),
                      listing({ra.colon, dec.colon, "0.5", "18"}));
        }
    }
    // In a field list the blanks part the columns: a blank-separated RA is
    // five words there, and that line is refused as before.
    RunOptions in;
    in.input = "5 35 17 -5:23:28 0.5 18\n";
    const RunResult five = runStarhaul({"-a", "-r", disc(), "--fields=-"}, in);
    EXPECT_EQ(five.status, 1);
    EXPECT_EQ(five.err, "stdin:1: has more than RA Dec FOV Mag, line skipped\n");
}

// A field line whose Mag is brighter than --bright holds no star: it is
// refused with its number, and the lines around it are listed.
TEST_F(HintsTest, AFieldLineWithAnEmptyMagnitudeRangeIsSkipped) {
    RunOptions in;
    in.input = "5:35:17 -5:23:28 0.5 14\n5:35:17 -5:23:28 0.5 9.5\n";
    const RunResult r = runStarhaul({"-a", "-r", disc(), "--fields=-", "--bright=12", "--format=csv"}, in);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "stdin:2: --bright=12 is fainter than its Mag 9.5, line skipped\n");
    RunOptions first;
    first.input = "5:35:17 -5:23:28 0.5 14\n";
    EXPECT_EQ(r.out,
              runStarhaul({"-a", "-r", disc(), "--fields=-", "--bright=12", "--format=csv"}, first).out);
    EXPECT_GT(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

// The catalog numbers as the field's databases write them look up the star
// the short form names.
TEST_F(HintsTest, StarNamesInTheDatabasesFormsFindTheStar) {
    const RunResult want = runStarhaul({"-a", "-r", disc(), "--id=4774-0001,4774-0012"});
    ASSERT_EQ(want.status, 0) << want.err;
    ASSERT_GE(std::count(want.out.begin(), want.out.end(), '\n'), 2) << want.out;
    for (const char* ids : {"GSC 04774-00001,GSC 04774-00012", "gsc 4774-1,gsc4774-12",
                            "GSC 4774 - 1, 04774.012", "Gsc\t4774-0001 ,4774-00000012"}) {
        SCOPED_TRACE(ids);
        const RunResult r = runStarhaul({"-a", "-r", disc(), std::string("--id=") + ids});
        EXPECT_EQ(r.out, want.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// The reader of unit-mark angles: the values meant, and the texts it leaves
// to the sexagesimal reader.
TEST(UnitAngle, ReadsOnlyWholeFormsWithWholeLeadingParts) {
    const struct {
        const char* text;
        Unit unit;
        bool ok;
        double value;
    } cases[] = {
        {"5h35m17s", Unit::hours, true, 5 + 35 / 60.0 + 17 / 3600.0},
        {"5h", Unit::hours, true, 5},
        {"5.5h", Unit::hours, true, 5.5},
        {"5h35.5m", Unit::hours, true, 5 + 35.5 / 60},
        {"5h35m17.25s", Unit::hours, true, 5 + 35 / 60.0 + 17.25 / 3600},
        {"-5d23m28s", Unit::degrees, true, -(5 + 23 / 60.0 + 28 / 3600.0)},
        {"-0d30m", Unit::degrees, true, -0.5},
        {"+12d", Unit::degrees, true, 12},
        {"-5\xc2\xb0"
         "23\xe2\x80\xb2"
         "28\xe2\x80\xb3",
         Unit::degrees, true, -(5 + 23 / 60.0 + 28 / 3600.0)},
        {".5h", Unit::hours, true, 0.5},
        {"5.1h30m", Unit::hours, false, 0},     // a fraction before a later part
        {"5h35.5m17s", Unit::hours, false, 0},  // the same, in the minutes
        {"5h17s", Unit::hours, false, 0},       // minutes skipped
        {"35m", Unit::hours, false, 0},         // no hours
        {"5h35m17", Unit::hours, false, 0},     // the last part without its mark
        {"5h35m17sx", Unit::hours, false, 0},   // text after the form
        {"5d", Unit::hours, false, 0},          // degrees where hours are read
        {"5h", Unit::degrees, false, 0},        // hours where degrees are read
        {"5'", Unit::hours, false, 0},
        {"5 h", Unit::hours, false, 0},  // a blank inside a part
        {"- 5h", Unit::hours, false, 0},
        {"5h-35m", Unit::hours, false, 0},
        {"h", Unit::hours, false, 0},
        {"", Unit::hours, false, 0},
        {"5:35:17", Unit::hours, false, 0},
        {"5\xc2", Unit::degrees, false, 0},  // a mark cut short
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.unit == Unit::hours ? " as hours" : " as degrees"));
        double v = 12345;
        EXPECT_EQ(unitangle::readUnitAngle(c.text, c.unit, &v), c.ok);
        if (c.ok) {
            EXPECT_NEAR(v, c.value, 1e-12);
        } else {
            EXPECT_EQ(v, 12345);
        }
    }
}

// The readers of blank-separated angles and of sizes with a unit: the
// values meant, and the texts they leave to the decimal and sexagesimal
// readers (false).
TEST(UnitAngle, BlankPartsAndSizesWithUnits) {
    const struct {
        const char* text;
        bool ok;
        double value;
    } blank[] = {
        {"20 22 13", true, 20 + 22 / 60.0 + 13 / 3600.0},
        {"20 22 13.4", true, 20 + 22 / 60.0 + 13.4 / 3600},
        {"+40 15 24", true, 40 + 15 / 60.0 + 24 / 3600.0},
        {"-5 23 28", true, -(5 + 23 / 60.0 + 28 / 3600.0)},
        {"-0 30", true, -0.5},
        {"20 22.5", true, 20 + 22.5 / 60},
        {"\t20\t22  13 ", true, 20 + 22 / 60.0 + 13 / 3600.0},
        {"20", false, 0},          // one part: the decimal reader's
        {"20.5 30", false, 0},     // a fraction before the last part
        {"20 22 13 1", false, 0},  // four parts
        {"20 22:13", false, 0},    // a colon among the blanks
        {"20 22 x", false, 0},
        {"- 20 22", false, 0},
        {"20 -22", false, 0},
        {"", false, 0},
    };
    for (const auto& c : blank) {
        SCOPED_TRACE(c.text);
        double v = 12345;
        EXPECT_EQ(unitangle::readBlankSexagesimal(c.text, &v), c.ok);
        if (c.ok) {
            EXPECT_NEAR(v, c.value, 1e-12);
        } else {
            EXPECT_EQ(v, 12345);
        }
    }
    const struct {
        const char* text;
        bool ok;
        double degrees;
    } sizes[] = {
        {"30'", true, 0.5},
        {"30\xe2\x80\xb2", true, 0.5},
        {"30arcmin", true, 0.5},
        {"30amin", true, 0.5},
        {"30 arcmin ", true, 0.5},
        {"90\"", true, 0.025},
        {"90\xe2\x80\xb3", true, 0.025},
        {"90arcsec", true, 0.025},
        {"90asec", true, 0.025},
        {"1.5d", true, 1.5},
        {"1.5deg", true, 1.5},
        {"1.5\xc2\xb0", true, 1.5},
        {".5d", true, 0.5},
        {"-30'", true, -0.5},
        {"1.5", false, 0},
        {"30m", false, 0},
        {"30arcmins", false, 0},
        {"30'x", false, 0},
        {"1e1d", false, 0},
        {"'", false, 0},
        {"30' 5", false, 0},
        {"0x1Ad", false, 0},
        {"30 ' '", false, 0},
    };
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.text);
        double v = 12345;
        EXPECT_EQ(unitangle::readUnitSize(c.text, &v), c.ok);
        if (c.ok) {
            EXPECT_NEAR(v, c.degrees, 1e-12);
        } else {
            EXPECT_EQ(v, 12345);
        }
    }
}

// --all lists the stars the guard refuses to list, the same as the brightest
// ten million in scan order; a table passes the guard and streams the same
// rows as the collected one.
TEST_F(HintsTest, AllListsWhatTheGuardRefuses) {
    const std::vector<std::string> field = {"5:35:17", "-5:23:28", "10", "14"};
    auto run = [&](std::vector<std::string> options) {
        std::vector<std::string> args = {"-a", "-r", disc()};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), field.begin(), field.end());
        return runStarhaul(args);
    };
    ASSERT_EQ(run({"-l"}).status, 1);
    const RunResult all = run({"--all"});
    const RunResult brightest = run({"--brightest=10000000", "--sort=scan"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.err, "");
    EXPECT_GT(std::count(all.out.begin(), all.out.end(), '\n'), 1000);
    EXPECT_EQ(all.out, brightest.out);
    EXPECT_EQ(run({"-l", "--all"}).out, all.out);
    for (const char* format : {"csv", "tsv", "ecsv", "votable"}) {
        SCOPED_TRACE(format);
        const std::string f = std::string("--format=") + format;
        const RunResult streamed = run({f});
        EXPECT_EQ(streamed.status, 0) << streamed.err;
        EXPECT_EQ(streamed.out, run({f, "--brightest=10000000", "--sort=scan"}).out);
    }
}

// A streamed table that fails part way ends after the rows it had, status
// 1; one that fails before its first star prints nothing.
TEST_F(HintsTest, AStreamedTableThatFailsStopsWithStatus1) {
    TempDir partial;
    // The field loaded into a cache, then the last region with rows taken
    // out: -m fails there, after the rows of the others.
    const RunResult load =
        runStarhaul({"-r", disc(), "-c", partial.path(), "5:35:17", "-5:23:28", "3", "14"});
    ASSERT_EQ(load.status, 0) << load.err;
    const RunResult full =
        runStarhaul({"-m", "-c", partial.path(), "--format=csv", "5:35:17", "-5:23:28", "3", "14"});
    ASSERT_EQ(full.status, 0) << full.err;
    // name,region,...: the region of the last row.
    const size_t lastRow = full.out.rfind('\n', full.out.size() - 2) + 1;
    const int lastRegion = std::atoi(full.out.c_str() + full.out.find(',', lastRow) + 1);
    const int firstRegion = std::atoi(full.out.c_str() + full.out.find(',', full.out.find('\n')) + 1);
    ASSERT_NE(firstRegion, lastRegion) << "rows of more than one region";
    char last[16];
    std::snprintf(last, sizeof last, "/%04d.ech", lastRegion);
    int removed = 0;
    for (const auto& entry : cacheTree(partial.path())) {
        const std::string& rel = entry.first;
        if (rel.size() > 9 && rel.compare(rel.size() - 9, 9, last) == 0) {
            ASSERT_EQ(unlink((partial.path() + "/" + rel).c_str()), 0);
            removed++;
        }
    }
    ASSERT_EQ(removed, 1);
    const RunResult cut =
        runStarhaul({"-m", "-c", partial.path(), "--format=csv", "5:35:17", "-5:23:28", "3", "14"});
    EXPECT_EQ(cut.status, 1);
    EXPECT_LT(cut.out.size(), full.out.size());
    EXPECT_GT(std::count(cut.out.begin(), cut.out.end(), '\n'), 1) << "the header and rows";
    EXPECT_EQ(full.out.compare(0, cut.out.size(), cut.out), 0) << "a prefix of the whole table";
    EXPECT_NE(cut.err.find("is not in the cache yet"), std::string::npos) << cut.err;

    TempDir empty;
    const RunResult none =
        runStarhaul({"-m", "-c", empty.path(), "--format=votable", "5:35:17", "-5:23:28", "3", "14"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
}

}  // namespace
