// starhaul.cpp - extracts the stars of one field from the Guide Star Catalog:
// reads the command line, sets the catalog up, fetches the field and prints
// the number of stars or, with -l, one line per star.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmdline.h"
#include <starhaul/gsc.h>
#include "support.h"

using namespace support;

namespace {

// Room for stdout: listings of thousands of lines go out in few writes.
constexpr size_t kStdoutBuffer = 1 << 16;
char stdoutBuffer[kStdoutBuffer];

// Prints the usage text for name on stderr and exits 1.
[[noreturn]] void usage(const char* name) {
    writeUsage(stderr, name);
    std::exit(1);
}

// Flushes standard output. Returns 0, or 1 after printing
// "starhaul: write error: <reason>" on stderr when any write to it failed.
int finishOutput() {
    errno = 0;
    const bool flushFailed = std::fflush(stdout) != 0;
    if (!flushFailed && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "starhaul: write error: %s\n", std::strerror(errno != 0 ? errno : EIO));
    return 1;
}

// The environment variables that stand in for -r/--disc and -c.
CommandEnvironment environment() {
    CommandEnvironment env{};
    env.disc = std::getenv("STARHAUL_DISC");
    env.cache = std::getenv("STARHAUL_CACHE");
    return env;
}

}  // namespace

// Scans the command line, then sets up and fetches once. Exit status 0 after
// a count or listing, 1 for a refused command line, a failed setup or fetch,
// or output that could not be written.
int main(int argc, char** argv) {
    std::setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof stdoutBuffer);

    const CommandOutcome outcome = scanCommandLine(argc, argv, environment());
    if (!outcome.accepted) {
        std::fputs(outcome.message, stderr);
        if (outcome.usage) usage(outcome.name);
        return outcome.status;
    }
    const CommandLine& cl = outcome.settings;

    char msg[GSC_MSGLEN];
    msg[0] = '\0';
    std::vector<const char*> discs;
    for (const std::string& d : cl.discs) discs.push_back(d.c_str());
    const int ndiscs = cl.mflag ? 0 : static_cast<int>(discs.size());
    if (GSCSetupDiscs(discs.data(), ndiscs, cl.aflag ? nullptr : cl.chpath, msg) < 0) {
        std::fprintf(stderr, "%s\n", msg);
        return 1;
    }

    // The scan's progress meter, only for a person watching standard error.
    if (isatty(STDERR_FILENO)) pm_enable(stderr);
    SkyObject* objs = nullptr;
    const int n = GSCFetch(cl.ra, cl.dec, cl.fov, cl.mag, cl.lflag ? &objs : nullptr, 0, msg);
    pm_enable(nullptr);  // erases the meter's line before anything is printed
    if (n < 0) {
        // A failed fetch is a failure, so that a script loading a disc can tell.
        std::fprintf(stderr, "%s\n", msg);
        std::free(objs);
        return 1;
    }
    if (cl.lflag) {
        listStars(stdout, objs, n);
    } else {
        std::printf("%d\n", n);
    }
    std::free(objs);
    return finishOutput();
}
