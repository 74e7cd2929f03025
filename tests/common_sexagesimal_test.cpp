// Tests of the sexagesimal text routines the tools share (app): reading
// and writing the worked tables.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sexagesimal.h"
#include "testutil.h"

using namespace support;

namespace {

// Checks reading and writing of sexagesimal text against tables of worked values. The reading
// tests cover the value scansex stores and the count of characters scansexRead returns, and both
// expect the output variable untouched on a refusal. The writing tests compare the whole text
// fs_sexa leaves in a buffer, then check in a child process that an unknown fracbase ends the
// program with status 1.
struct ScanCase {
    const char* text;
    bool ok;
    double value;  // when ok
};

TEST(Scansex, ReadsTheWorkedTable) {
    const double inf = HUGE_VAL;
    // A sign in front holds for the whole value, even before a zero: "-0:30" is -0.5. A sign on a
    // later part holds for that part alone: "5:-30" is 5 - 30/60 = 4.5. Reading stops without an
    // error at text that does not continue the number, so "5 30" is 5.
    const ScanCase cases[] = {
        {"5:35:17", true, 5 + 35 / 60.0 + 17 / 3600.0},
        {"-5:23:28", true, -(5 + 23 / 60.0 + 28 / 3600.0)},
        {"-0:30", true, -0.5},
        {"  -0;30", true, -0.5},
        {"- 5:30", true, -5.5},
        {"5:-30", true, 4.5},
        {"+5:30", true, 5.5},
        {"12.5", true, 12.5},
        {"12:30.5", true, 12 + 30.5 / 60},
        {"5/30/36", true, 5 + 30 / 60.0 + 36 / 3600.0},
        {"5,30,36", true, 5 + 30 / 60.0 + 36 / 3600.0},
        {"5;30;36", true, 5 + 30 / 60.0 + 36 / 3600.0},
        {"5::30", true, 5.5},
        {"5: 30", true, 5.5},
        {"5 30", true, 5},
        {"5 :30", true, 5},
        {"5:30:", true, 5.5},
        {"5h30m", true, 5},
        {"5:30:36:99", true, 5 + 30 / 60.0 + 36 / 3600.0},
        {"1e1", true, 10},
        {"\t\n\v\f\r7", true, 7},
        {"--5", true, 5},
        {"inf", true, inf},
        {"1e999", true, inf},
        {"", false, 0},
        {"   ", false, 0},
        {"-", false, 0},
        {"abc", false, 0},
        {":30", false, 0},
        {"\xa0"
         "5",
         false, 0},  // bytes of 128 and above are no white space
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        double v = -12345.0;
        EXPECT_EQ(scansex(c.text, &v), c.ok ? 0 : -1);
        if (c.ok) {
            // Allows a few units in the last place, since the parts may be summed in another way
            // than in the table; equal infinities pass too.
            EXPECT_DOUBLE_EQ(v, c.value);
        } else {
            EXPECT_EQ(v, -12345.0);  // nothing stored
        }
    }
    // Kept out of the table because a NaN equals nothing, itself included.
    double v = 0;
    ASSERT_EQ(scansex("nan", &v), 0);
    EXPECT_TRUE(std::isnan(v));
}

// scansexRead tells where the last number read ends.
TEST(Scansex, ReadTellsHowFarTheLastNumberReached) {
    const struct {
        const char* text;
        // Counted from the start of the text, leading blanks included: "  -0;30" gives 7. A
        // separator with no number after it is not counted, so "5:30:" gives 4.
        int used;  // -1: unreadable
    } cases[] = {
        {"5:35:17", 7}, {"  -0;30", 7}, {"- 5:30", 6}, {"5:30:", 4},      {"5::30", 5}, {"5: 30", 5},
        {"5 30", 1},    {"5 :30", 1},   {"5h30m", 1},  {"5:30:36:99", 7}, {"1,5", 3},   {"12.5e", 5},
        {"100ergs", 4}, {"nanx", 3},    {"inf", 3},    {"1e999", 5},      {"5:x", 1},   {"5:30:x", 4},
        {"", -1},       {"-", -1},      {"abc", -1},   {":30", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        double v = -12345.0;
        EXPECT_EQ(scansexRead(c.text, &v), c.used);
        if (c.used < 0) {
            EXPECT_EQ(v, -12345.0);  // nothing stored
        }
    }
}

struct SexaCase {
    double value;
    // Width of the part before the first colon, padded with blanks, the minus sign included:
    // -12.75 with 4 begins " -12".
    int w;
    // Steps into which one whole unit is divided: 60 writes minutes, 600 tenths of a minute,
    // 360000 hundredths of a second.
    int fracbase;
    const char* text;
};

TEST(FsSexa, WritesTheWorkedTable) {
    // Rounding carries into the whole part, which does not wrap: 0.004 seconds below 24 gives
    // 24:00:00.00. A half step goes away from zero, so 0.125 (7.5 minutes) gives 0:08 and -0.125
    // gives -0:08. A tiny negative value keeps its minus when it rounds to zero, but -0.0 has
    // none.
    const SexaCase cases[] = {
        {5 + 35 / 60.0 + 17 / 3600.0, 2, 360000, " 5:35:17.00"},
        {-(5 + 23 / 60.0 + 28 / 3600.0), 4, 36000, "  -5:23:28.0"},
        {-0.5, 4, 36000, "  -0:30:00.0"},
        {-0.5, 2, 3600, "-0:30:00"},
        {-90, 4, 36000, " -90:00:00.0"},
        {41 + 16 / 60.0 + 9 / 3600.0, 4, 36000, "  41:16:09.0"},
        {12.5, 2, 60, "12:30"},
        {12.5, 2, 600, "12:30.0"},
        {12.5, 2, 3600, "12:30:00"},
        {12.5, 2, 36000, "12:30:00.0"},
        {12.5, 2, 360000, "12:30:00.00"},
        {0.125, 2, 60, " 0:08"},
        {-0.125, 2, 60, "-0:08"},
        {0.99999999, 2, 60, " 1:00"},
        {24 - 0.004 / 3600, 2, 360000, "24:00:00.00"},
        {-0.00000001, 4, 36000, "  -0:00:00.0"},
        {0.0, 2, 360000, " 0:00:00.00"},
        {-0.0, 2, 360000, " 0:00:00.00"},
        {-12.75, 4, 600, " -12:45.0"},
        {359.99999, 4, 3600, " 360:00:00"},
    };
    for (const SexaCase& c : cases) {
        SCOPED_TRACE(std::string("expecting \"") + c.text + "\"");
        char out[32];
        // Gives the unused bytes a known value: " 0:08" takes five characters and the NUL, leaving
        // 26 of the 32 as 'x'.
        std::memset(out, 'x', sizeof out);
        fs_sexa(out, c.value, c.w, c.fracbase);
        const size_t len = std::strlen(c.text);
        EXPECT_EQ(std::string(out), c.text);
        // Nothing written behind the terminating NUL.
        EXPECT_EQ(std::string(out + len + 1, sizeof out - len - 1), std::string(sizeof out - len - 1, 'x'));
    }
}

TEST(FsSexaDeathTest, UnknownFracbaseStopsWithMessageOnStdout) {
    for (int fracbase : {0, -60, 61, 100, 3600000}) {
        SCOPED_TRACE(fracbase);
        // The child's stdout goes where gtest reads stderr, its stderr nowhere:
        // the message is seen only if it went to stdout.
        auto stdoutOnly = [fracbase] {
            // Saved before descriptor 2 is pointed at /dev/null; in the other order stdout would
            // go there too.
            int seen = dup(2);
            int null = open("/dev/null", O_WRONLY);
            dup2(seen, 1);
            dup2(null, 2);
            char out[32];
            fs_sexa(out, 1.0, 2, fracbase);
        };
        const std::string expected = "^fs_sexa: unknown fracbase: " + std::to_string(fracbase) + "\n$";
        // The statement runs in a child process, so neither the exit nor the moved descriptors
        // touch the test program.
        EXPECT_EXIT(stdoutOnly(), ::testing::ExitedWithCode(1), expected);
    }
}

// A temp dir with a few files to open.

}  // namespace
