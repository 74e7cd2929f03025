// Tests of what starhaul does with its standard streams: the progress meter
// on a terminal (run under a pseudo-terminal), standard error untouched when
// it is not a terminal, and a failed write to standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "gsc/index.h"
#include "meter.h"
#include "testutil.h"

using namespace gsc;
using namespace support;

namespace {

// One drawing of the meter, and the blanks that erase it.
const std::regex kDrawing("\rstarhaul: scanning +[0-9]+%");
const std::string kErase = "\r" + std::string(23, ' ') + "\r";

// The field of every run: 6h, +20 degrees, 20 degrees wide (22 probe rows).
const std::vector<std::string> kField{"6", "20", "20", "20"};

// Reads fd until end of file or error (a pty master reports EIO at the end),
// or until the monotonic time deadlineMs.
std::string drainAll(int fd, long long deadlineMs) {
    std::string out;
    char buf[4096];
    for (;;) {
        const long long left = deadlineMs - monotonicMs();
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = left > 0 ? poll(&p, 1, static_cast<int>(std::min(left, 60000LL))) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 && left <= 0) return out;
        if (ready <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return out;
        }
    }
}

// What a run did: stdout (a file), stderr (a terminal or a pipe).
struct StreamRun {
    std::string out;
    std::string err;
    int status = -1;
};

// Starts starhaul with args, standard error the write end errOut of a channel
// whose read end is errIn, standard output the file outPath, standard input
// empty, the ending signals at their default action. Closes errOut; the
// caller reads errIn and waits for the returned process.
Child startWithStderr(const std::vector<std::string>& args, int errIn, int errOut,
                      const std::string& outPath) {
    std::vector<std::string> argv{"starhaul"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions how;
    how.stdoutPath = outPath;
    how.stderrFd = errOut;
    how.closeInChild = {errIn};
    Child c = startProgram(starhaulPath(), argv, how);
    close(errOut);
    return c;
}

// startWithStderr, then reads errIn to its end and waits. Closes both ends.
StreamRun runWithStderr(const std::vector<std::string>& args, int errIn, int errOut,
                        const std::string& outPath) {
    Child c = startWithStderr(args, errIn, errOut, outPath);
    StreamRun run;
    run.err = drainAll(errIn, c.deadlineMs);
    close(errIn);
    run.status = finish(c).status;
    run.out = readFile(outPath);
    return run;
}

// Standard error a pseudo-terminal in raw mode, so the bytes arrive as written.
StreamRun runOnTerminal(const std::vector<std::string>& args, const std::string& outPath) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
    struct termios raw;
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    return runWithStderr(args, master, slave, outPath);
}

// Standard error a pipe.
StreamRun runOnPipe(const std::vector<std::string>& args, const std::string& outPath) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    return runWithStderr(args, fds[0], fds[1], outPath);
}

// The terminal text with every meter drawing and erasure taken out.
std::string withoutMeter(const std::string& text) {
    std::string rest = std::regex_replace(text, kDrawing, "");
    for (size_t at; (at = rest.find(kErase)) != std::string::npos;) rest.erase(at, kErase.size());
    return rest;
}

// True when every byte that is not the meter's follows either nothing or an
// erasure, never a drawing left on the line.
bool messagesStartOnCleanLines(const std::string& text) {
    bool meterShowing = false;
    for (size_t at = 0; at < text.size();) {
        std::smatch m;
        std::string tail = text.substr(at);
        if (std::regex_search(tail, m, kDrawing, std::regex_constants::match_continuous)) {
            meterShowing = true;
            at += m.length();
        } else if (text.compare(at, kErase.size(), kErase) == 0) {
            meterShowing = false;
            at += kErase.size();
        } else {
            if (meterShowing) return false;
            ++at;
        }
    }
    return true;
}

// Cuts the last 2880-byte block of a region's table off its disc file, so
// that the table ends short of its row count.
void cutShort(const std::string& disc, int regionId) {
    Region region{};
    ASSERT_EQ(gscRegionById(regionId, &region, nullptr, nullptr), 0);
    std::string path = disc + "/gsc/" + region.dir + "/" + region.file;
    std::string bytes = readFile(path);
    ASSERT_GT(bytes.size(), 2u * 2880);
    writeFile(path, bytes.substr(0, bytes.size() - 2880));
}

// Writes a fixture disc of the regions of the field 6h +20 degrees, diameter
// fov degrees, at the given star density, below disc.
void writeFieldDisc(const std::string& disc, const char* fov, const char* density) {
    RunResult r = runProgram(gscgenPath(), {"gscgen", "--quiet", "--density", density, "--field", kField[0],
                                            kField[1], fov, disc});
    ASSERT_EQ(r.status, 0) << r.err;
}

// The field's arguments behind options.
std::vector<std::string> command(std::vector<std::string> options) {
    options.insert(options.end(), kField.begin(), kField.end());
    return options;
}

// Each run three times: under a terminal, with stderr a pipe and with stderr
// a file. The terminal shows percentages and ends cleared, every other line
// starts on a clean line, and without the meter the terminal saw exactly
// what the pipe saw; the pipe sees exactly what the file sees.
TEST(TerminalTest, MeterShowsProgressAndLeavesEveryOtherByteAlone) {
    TempDir dir;
    const std::string disc = dir / "disc";
    ASSERT_NO_FATAL_FAILURE(writeFieldDisc(disc, kField[2].c_str(), "1"));
    const std::vector<int> regions = fieldRegions(90, 20, 20);
    ASSERT_GT(regions.size(), 4u);

    // A fresh cache directory for each run that loads one.
    int cacheNo = 0;
    auto freshCache = [&] {
        std::string cache = dir / ("cache" + std::to_string(++cacheNo));
        makeDirs(cache);
        return cache;
    };
    // A loaded cache with a region in mid-scan missing: -m fails there.
    const std::string holed = dir / "holed";
    makeDirs(holed);
    ASSERT_EQ(runStarhaul(command({"-r", disc, "-c", holed})).status, 0);
    Region gone{};
    ASSERT_EQ(gscRegionById(regions[regions.size() / 2], &gone, nullptr, nullptr), 0);
    ASSERT_EQ(std::remove((holed + "/" + gone.dir + "/" + std::to_string(gone.id) + ".ech").c_str()), 0);

    const struct {
        const char* what;
        std::function<std::vector<std::string>()> args;
        int status;
        const char* errHas;
    } cases[] = {
        {"load from the disc",
         [&] {
             return command({"-r", disc, "-c", freshCache()});
         },
         0, ""},
        {"listing from the disc",
         [&] { return std::vector<std::string>{"-l", "-r", disc, "-c", freshCache(), "6", "20", "4", "9"}; },
         0, ""},
        {"fetch fails mid-scan",
         [&] {
             return command({"-m", "-c", holed});
         },
         1, "No such file"},
        {"two tables end short mid-scan",
         [&] {
             return command({"-r", disc, "-c", freshCache()});
         },
         0, "stars short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.errHas) == "stars short") {
            ASSERT_NO_FATAL_FAILURE(cutShort(disc, regions[2]));
            ASSERT_NO_FATAL_FAILURE(cutShort(disc, regions.back()));
        }
        const StreamRun tty = runOnTerminal(c.args(), dir / "tty-out");
        const StreamRun piped = runOnPipe(c.args(), dir / "pipe-out");
        const RunResult filed = runStarhaul(c.args());

        EXPECT_EQ(tty.status, c.status) << tty.err;
        EXPECT_TRUE(std::regex_search(tty.err, kDrawing)) << tty.err;
        const size_t lastCr = tty.err.rfind('\r');
        ASSERT_NE(lastCr, std::string::npos);
        ASSERT_GE(lastCr + 1, kErase.size());
        EXPECT_EQ(tty.err.substr(lastCr + 1 - kErase.size(), kErase.size()), kErase)
            << "the meter's line is not erased at the end";
        EXPECT_TRUE(messagesStartOnCleanLines(tty.err)) << tty.err;
        EXPECT_EQ(withoutMeter(tty.err), piped.err);
        EXPECT_EQ(tty.out, piped.out);

        EXPECT_EQ(piped.status, c.status);
        EXPECT_EQ(piped.err, filed.err);
        EXPECT_EQ(piped.out, filed.out);
        EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
        EXPECT_NE(piped.err.find(c.errHas), std::string::npos) << piped.err;
    }
}

// The meter itself: off until enabled; one drawing per new percentage at
// most; an erasure only when a line is showing; redrawn after an erasure;
// and in a long run of calls no more drawings than four a second allow.
TEST(ProgressMeter, DrawsNewPercentagesRateLimitedAndErasesOnlyWhatItDrew) {
    FILE* fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    auto written = [fp] {
        fflush(fp);
        std::string text(static_cast<size_t>(ftell(fp)), '\0');
        rewind(fp);
        size_t got = fread(text.data(), 1, text.size(), fp);
        text.resize(got);
        return text;
    };

    pm_set(5);  // off: nothing anywhere
    pm_enable(fp);
    pm_set(7);
    pm_set(7);
    pm_clear();
    pm_clear();
    pm_set(7);
    pm_enable(nullptr);
    pm_set(8);
    EXPECT_EQ(written(), "\rstarhaul: scanning   7%" + kErase + "\rstarhaul: scanning   7%" + kErase);

    // 36,000 calls as a scan makes them, percentages rising to 100.
    rewind(fp);
    ASSERT_EQ(ftruncate(fileno(fp), 0), 0);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pm_enable(fp);
    for (int i = 0; i < 36000; ++i) pm_set(i / 360 + 1);
    pm_enable(nullptr);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double seconds = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
    const std::string text = written();
    const auto drawings =
        std::distance(std::sregex_iterator(text.begin(), text.end(), kDrawing), std::sregex_iterator());
    EXPECT_GE(drawings, 1);
    EXPECT_LE(drawings, 1 + static_cast<long>(seconds * 4)) << "over " << seconds << " s";
    EXPECT_EQ(text.substr(text.size() - kErase.size()), kErase);
    fclose(fp);
}

// A run ended by SIGTERM, SIGINT or SIGHUP while the meter shows erases it
// before it ends, and leaves no temporary cache file.
TEST(TerminalTest, EndingSignalsEraseTheMeter) {
    TempDir dir;
    const std::string disc = dir / "disc";
    ASSERT_NO_FATAL_FAILURE(writeFieldDisc(disc, kField[2].c_str(), "4"));
    constexpr int kAttempts = 20;  // the load may end before the signal lands
    int cacheNo = 0;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        bool landed = false;
        for (int attempt = 0; attempt < kAttempts && !landed; ++attempt) {
            const std::string cache = dir / ("cache" + std::to_string(++cacheNo));
            makeDirs(cache);
            int master = -1, slave = -1;
            ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
            struct termios raw;
            tcgetattr(slave, &raw);
            cfmakeraw(&raw);
            tcsetattr(slave, TCSANOW, &raw);
            Child c = startWithStderr(command({"--jobs", "1", "-r", disc, "-c", cache}), master, slave,
                                      dir / "out");
            const long long deadline = c.deadlineMs;
            // Read until the meter shows, then signal.
            std::string text;
            char buf[4096];
            while (!std::regex_search(text, kDrawing) && monotonicMs() < deadline) {
                const ssize_t n = read(master, buf, sizeof buf);
                if (n <= 0 && errno != EINTR) break;
                if (n > 0) text.append(buf, static_cast<size_t>(n));
            }
            kill(c.pid, sig);
            text += drainAll(master, deadline);
            close(master);
            ASSERT_TRUE(waitFor(c));
            landed = WIFSIGNALED(c.status) && WTERMSIG(c.status) == sig;
            if (!landed) continue;
            ASSERT_GE(text.size(), kErase.size());
            EXPECT_EQ(text.substr(text.size() - kErase.size()), kErase) << "the meter is left showing";
            EXPECT_TRUE(messagesStartOnCleanLines(text)) << text;
            for (const std::string& band : listDir(cache)) {
                for (const std::string& name : listDir(cache + "/" + band)) {
                    EXPECT_NE(name[0], '.') << band << "/" << name << " left";
                }
            }
        }
        EXPECT_TRUE(landed) << "no signal landed while the load ran";
    }
}

// Output that cannot be written is a failure, counted or listed (a listing
// long enough to fill the output buffer before the end).
TEST(StandardOutput, WriteErrorExitsOne) {
    TempDir dir;
    const std::string disc = dir / "disc";
    ASSERT_NO_FATAL_FAILURE(writeFieldDisc(disc, "10", "4"));
    const std::vector<std::string> count{"-r", disc, "-c", dir.path(), "6", "20", "10", "9.9"};
    std::vector<std::string> listing = count;
    listing.insert(listing.begin(), "-l");
    RunResult ok = runStarhaul(listing);
    ASSERT_EQ(ok.status, 0) << ok.err;
    ASSERT_GT(ok.out.size(), size_t{1} << 17) << "the listing must overflow the output buffer";

    RunOptions full;
    full.stdoutPath = "/dev/full";
    for (const auto& args : {count, listing}) {
        SCOPED_TRACE(args[0]);
        RunResult r = runStarhaul(args, full);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "starhaul: write error: No space left on device\n");
    }
}

}  // namespace
