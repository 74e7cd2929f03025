// starhaul.cpp - extracts the stars of one field from the Guide Star Catalog:
// reads the command line, sets the catalog up, fetches the field and prints
// the number of stars or, with -l, one line per star.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Threads for the fetch: the cores this process may run on, at most 8.
int defaultJobs() {
    constexpr int kMostByDefault = 8;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n < 1 ? 1 : n > kMostByDefault ? kMostByDefault : n;
}

}  // namespace

// Scans the command line, then sets up and fetches once. Exit status 0 after
// a count or listing, 1 for a refused command line, a failed setup or fetch,
// or output that could not be written.
int main(int argc, char** argv) {
    std::setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof stdoutBuffer);

    const CommandOutcome outcome = scanCommandLine(argc, argv);
    if (!outcome.accepted) {
        if (outcome.badOption != nullptr) {
            std::fprintf(stderr, "%s: bad value \"%s\"\n", outcome.badOption, outcome.badValue);
        }
        std::fputs(outcome.message, stderr);
        if (outcome.usage) usage(outcome.name);
        return outcome.status;
    }
    const CommandLine& cl = outcome.settings;

    // Threads: --jobs, else STARHAUL_JOBS (when not empty), else the cores.
    int jobs = cl.jobs;
    const char* env = std::getenv("STARHAUL_JOBS");
    if (jobs == 0 && env != nullptr && *env != '\0') {
        jobs = parseJobs(env);
        if (jobs < 0) {
            std::fprintf(stderr, "STARHAUL_JOBS: bad value \"%s\"\n", env);
            return 1;
        }
    }
    if (jobs == 0) jobs = defaultJobs();

    char msg[GSC_MSGLEN];
    msg[0] = '\0';
    if (jobs > 1) GSCSetupWorkers(jobs, msg);
    if (GSCSetup(cl.mflag ? nullptr : cl.cdpath, cl.aflag ? nullptr : cl.chpath, msg) < 0) {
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
