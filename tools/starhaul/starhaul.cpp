// starhaul.cpp - extracts the stars of one field from the Guide Star Catalog:
// reads the command line, sets the catalog up, fetches the field and prints
// the number of stars or, with -l, the listing in the chosen format and order.
#include <signal.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmdline.h"
#include "listing.h"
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

// What the fetch feeds: the collector, and whether memory ran out in it.
struct Feed {
    StarCollector* stars;
    bool outOfMemory;
};

int collect(const SkyObject* star, void* ctx) {
    Feed* feed = static_cast<Feed*>(ctx);
    if (feed->stars->add(*star) == 0) return 0;
    feed->outOfMemory = true;
    return 1;
}

// The environment variables that stand in for -r/--disc, -c and --jobs.
CommandEnvironment environment() {
    CommandEnvironment env{};
    env.disc = std::getenv("STARHAUL_DISC");
    env.cache = std::getenv("STARHAUL_CACHE");
    env.jobs = std::getenv("STARHAUL_JOBS");
    return env;
}

// Erases the progress meter and removes the temporary cache files being
// written, then ends the process by the same signal (its default action was
// restored on entry), so that the exit status tells what happened.
// Async-signal-safe calls only.
extern "C" void endBySignal(int sig) {
    pm_clear_on_signal();
    GSCRemoveUnfinished();
    raise(sig);
}

// The signals that end a run get endBySignal, unless the run was started
// with them ignored (nohup, a background job), which is kept. A file-size
// limit fails the cache write instead of killing the run.
void catchEndingSignals() {
    signal(SIGXFSZ, SIG_IGN);
    static const int kEnding[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};
    for (int sig : kEnding) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = endBySignal;
        sigfillset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        sigaction(sig, &sa, nullptr);
    }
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
// a count or listing (or the text --help or --version asks for), 1 for a
// refused command line, a failed setup or fetch, or output that could not be
// written.
int main(int argc, char** argv) {
    std::setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof stdoutBuffer);
    catchEndingSignals();

    const CommandOutcome outcome = scanCommandLine(argc, argv, environment());
    if (!outcome.accepted) {
        std::fputs(outcome.message, stderr);
        if (outcome.usage) usage(outcome.name);
        return outcome.status;
    }
    const CommandLine& cl = outcome.settings;
    if (cl.ask == Ask::Help) {
        writeHelp(stdout, outcome.name);
        writeEnvironment(stdout, environment());
        return finishOutput();
    }
    if (cl.ask == Ask::Version) {
        std::printf("starhaul %s\n", GSC_VERSION);
        return finishOutput();
    }
    writeArgumentNotes(stderr, outcome);

    // Threads: --jobs, else STARHAUL_JOBS (when not empty), else the cores.
    int jobs = cl.jobs;
    const char* env = environment().jobs;
    if (jobs == 0 && env != nullptr && *env != '\0') {
        jobs = parseJobs(env);
        if (jobs < 0) {
            char line[GSC_MSGLEN];
            formatShown(line, sizeof line, "STARHAUL_JOBS: bad value \"%s\"", env);
            std::fprintf(stderr, "%s\n", line);
            return 1;
        }
    }
    if (jobs == 0) jobs = defaultJobs();

    char msg[GSC_MSGLEN];
    msg[0] = '\0';
    if (jobs > 1) GSCSetupWorkers(jobs, msg);
    std::vector<const char*> discs;
    for (const std::string& d : cl.discs) discs.push_back(d.c_str());
    const int ndiscs = cl.mflag ? 0 : static_cast<int>(discs.size());
    if (GSCSetupDiscs(discs.data(), ndiscs, cl.aflag ? nullptr : cl.chpath, msg) < 0) {
        std::fprintf(stderr, "%s\n", msg);
        return 1;
    }

    // The scan's progress meter, only for a person watching standard error.
    if (isatty(STDERR_FILENO)) pm_enable(stderr);
    StarCollector stars(cl.brightest);
    Feed feed{&stars, false};
    // A listing streams into the collector (bounded by N with --brightest);
    // a count takes the fetch's count-only path.
    const int n = cl.lflag ? GSCFetchEach(cl.ra, cl.dec, cl.fov, cl.mag, collect, &feed, msg)
                           : GSCFetch(cl.ra, cl.dec, cl.fov, cl.mag, nullptr, 0, msg);
    pm_enable(nullptr);  // erases the meter's line before anything is printed
    if (n < 0 || feed.outOfMemory) {
        // A failed fetch is a failure, so that a script loading a disc can tell.
        std::fprintf(stderr, "%s\n", feed.outOfMemory ? "starhaul: out of memory" : msg);
        return 1;
    }
    if (cl.lflag) {
        const ListingField field{cl.ra, cl.dec, cl.fov, cl.mag};
        stars.order(cl.sort, field);
        beginListing(stdout, cl.format, field);
        for (long k = 0; k < stars.count(); ++k) writeListingRow(stdout, cl.format, field, stars.at(k));
        endListing(stdout, cl.format);
    } else {
        std::printf("%d\n", n);
    }
    return finishOutput();
}
