// starhaul.cpp - extracts the stars of one field from the Guide Star Catalog:
// reads the command line, sets the catalog up, fetches the field and prints
// the number of stars or, with -l, the listing in the chosen format and order.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chart.h"
#include "cmdline.h"
#include "fitstable.h"
#include "hints.h"
#include "launch.h"
#include "listing.h"
#include <starhaul/gsc.h>
#include "meter.h"
#include "outputfile.h"
#include "sampsend.h"
#include "selection.h"
#include "sources.h"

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
// "starhaul: write error: <reason>" on stderr when any write to it failed
// (or the reason a FITS table could not be made).
int finishOutput() {
    errno = 0;
    const bool flushFailed = std::fflush(stdout) != 0;
    if (const char* why = fitsListingFailure()) {
        std::fprintf(stderr, "%s\n", why);
        return 1;
    }
    if (!flushFailed && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "starhaul: write error: %s\n", std::strerror(errno != 0 ? errno : EIO));
    return 1;
}

// What the fetch feeds: the listing's collector (or null), the chart's (or
// null), and whether memory ran out in them; or, for a listing that streams,
// the rows written as the stars come.
struct Feed {
    StarCollector* stars;
    ChartStars* chart;
    bool outOfMemory;
    const ListingField* streamed;  // the field of a streaming listing, else null
    ListFormat format;
    bool begun;  // the streaming listing's header is written
};

// A streaming listing stops the fetch at the first failed write.
int collect(const GSCStar* star, void* ctx) {
    Feed* feed = static_cast<Feed*>(ctx);
    if (feed->chart != nullptr && feed->chart->add(chartStarOf(*star)) != 0) {
        feed->outOfMemory = true;
        return 1;
    }
    if (feed->streamed != nullptr) {
        if (!feed->begun) beginListing(stdout, feed->format, *feed->streamed);
        feed->begun = true;
        writeListingRow(stdout, feed->format, *feed->streamed, listedStarOf(*star));
        return std::ferror(stdout) ? 1 : 0;
    }
    if (feed->stars != nullptr && feed->stars->add(listedStarOf(*star)) != 0) {
        feed->outOfMemory = true;
        return 1;
    }
    return 0;
}

// Erases the progress meter and removes the temporary cache files and the
// chart being written, then ends the process by the same signal (its
// default action was restored on entry), so that the exit status tells what
// happened. Async-signal-safe calls only.
extern "C" void endBySignal(int sig) {
    pm_clear_on_signal();
    GSCRemoveUnfinished();
    chartRemoveUnfinished();
    outputRemoveUnfinished();
    sampRemoveUnfinished();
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

// Threads for the fetch by default: the cores this process may run on, at most 8.
int defaultJobs() {
    constexpr int kMostByDefault = 8;
    const int n = coreCount();
    return n > kMostByDefault ? kMostByDefault : n;
}

}  // namespace

// Scans the command line, then sets up and fetches once. Exit status 0 after
// a count or listing (or the text --help or --version asks for), 1 for a
// refused command line, a failed setup or fetch, or output that could not be
// written.
static int run(int argc, char** argv) {
    GSCOpenStandardDescriptors();
    if (argc > 1 && std::strcmp(argv[1], "serve") == 0) return launchServe(argc, argv);
    std::setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof stdoutBuffer);
    catchEndingSignals();

    const CommandEnvironment environment = processEnvironment();
    const CommandOutcome outcome = scanCommandLine(argc, argv, environment);
    if (!outcome.accepted) {
        std::fputs(outcome.message, stderr);
        if (outcome.usage) usage(outcome.name);
        return outcome.status;
    }
    const CommandLine& cl = outcome.settings;
    if (cl.ask == Ask::Help) {
        writeHelp(stdout, outcome.name);
        writeEnvironment(stdout, environment);
        return finishOutput();
    }
    if (cl.ask == Ask::Version) {
        std::printf("starhaul %s\n", GSC_VERSION);
        return finishOutput();
    }
    writeArgumentNotes(stderr, outcome);
    if (cl.format == ListFormat::fits && !fitsTablesAvailable()) {
        std::fprintf(stderr, "%s\n", kFitsUnavailable);
        return 1;
    }
    char line[GSC_MSGLEN];
    if ((cl.output != nullptr && openOutputFile(cl.output, line, sizeof line) != 0) ||
        (cl.samp && sampOpenTable(cl.ra, cl.dec, line, sizeof line) != 0)) {
        std::fprintf(stderr, "%s\n", line);
        return 1;
    }

    // Threads: --jobs, else STARHAUL_JOBS (when not empty), else the cores.
    const int jobs = jobsOf(cl.jobs, environment, defaultJobs(), line, sizeof line);
    if (jobs < 0) {
        std::fprintf(stderr, "%s\n", line);
        return 1;
    }

    // Lookups by number, field lists and matches are runs of their own.
    if (!cl.ids.empty() || cl.fields != nullptr || cl.match != nullptr) {
        const int status = !cl.ids.empty()      ? runLookup(cl, jobs)
                           : cl.fields != nullptr ? runFieldList(cl, jobs)
                                                  : runMatchList(cl, jobs);
        return finishOutput() != 0 ? 1 : status;
    }

    // A table or --all in scan order is written as the stars come (memory
    // bounded; a failed fetch ends it after the rows so far, the header
    // coming with the first); other listings are collected first (the N
    // brightest with --brightest), so that a failed fetch prints none of them.
    const ListingField field = listingFieldOf(cl);
    const bool streaming = cl.lflag && cl.brightest == 0 && cl.sort == SortKey::scan &&
                           (cl.format != ListFormat::text || cl.allflag);
    // The scan's progress meter, only for a person watching standard error
    // and not rows streaming to the same terminal.
    const bool meter = isatty(STDERR_FILENO) && !(streaming && isatty(STDOUT_FILENO));
    char msg[GSC_MSGLEN];
    msg[0] = '\0';
    GSCCatalog* catalog = openCatalog(cl, jobs, meter, msg);
    if (catalog == nullptr) {
        std::fprintf(stderr, "%s\n", msg);
        writeFailureHint(stderr, cl, msg);
        return 1;
    }
    if (meter) pm_enable(stderr);
    StarCollector stars(cl.brightest);
    // The chart takes the stars listed (as they stream, or once collected),
    // or in a count every star fetched.
    const bool charting = cl.chart.path != nullptr;
    ChartStars chart(charting ? chartStarCap(cl.chart) : 0);
    // With a box the chart shows the whole field under it, fetched on its own.
    const bool boxed = cl.boxWidth > 0 && cl.boxHeight > 0;
    Feed feed{cl.lflag && !streaming ? &stars : nullptr,
              charting && !boxed && (!cl.lflag || streaming) ? &chart : nullptr,
              false,
              streaming ? &field : nullptr,
              cl.format,
              false};
    // A listing streams into the collector (bounded by N with --brightest);
    // a count takes the fetch's count-only path unless a chart wants its stars.
    const GSCField selected = fieldOf(cl, field);
    int n = cl.lflag || (charting && !boxed) ? GSCCatalogEach(catalog, &selected, collect, &feed, msg)
                                              : GSCCatalogCount(catalog, &selected, msg);
    if (n >= 0 && charting && boxed) {
        GSCField whole = selected;
        whole.boxWidth = whole.boxHeight = 0;
        Feed wide{nullptr, &chart, false, nullptr, cl.format, false};
        if (GSCCatalogEach(catalog, &whole, collect, &wide, msg) < 0) n = -1;
        feed.outOfMemory = feed.outOfMemory || wide.outOfMemory;
    }
    pm_enable(nullptr);  // erases the meter's line before anything is printed
    GSCClose(catalog);
    if (n < 0 || feed.outOfMemory) {
        // A failed fetch is a failure, so that a script loading a disc can
        // tell; a streamed table ends where the failure stopped it.
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", feed.outOfMemory ? "starhaul: out of memory" : msg);
        if (!feed.outOfMemory) writeFailureHint(stderr, cl, msg);
        return 1;
    }
    if (streaming) {
        if (!feed.begun) beginListing(stdout, cl.format, field);
        endListing(stdout, cl.format);
    } else if (cl.lflag) {
        stars.order(cl.sort, field);
        beginListing(stdout, cl.format, field);
        for (long k = 0; k < stars.count(); ++k) {
            writeListingRow(stdout, cl.format, field, stars.at(k));
            if (charting && !boxed && chart.add(chartStarOf(stars.at(k))) != 0) feed.outOfMemory = true;
        }
        endListing(stdout, cl.format);
    } else {
        std::printf("%d\n", n);
    }
    const int status = finishOutput();
    if (!charting) return status;
    // The chart after the run's output, its failure the last line.
    const ChartField chartField{cl.ra, cl.dec, cl.fov, cl.mag, cl.boxWidth, cl.boxHeight, cl.boxPa, chart.fed()};
    if (feed.outOfMemory) {
        std::fprintf(stderr, "starhaul: out of memory\n");
        return 1;
    }
    ChartOptions chartOptions = cl.chart;
    chartOptions.drawnAt = chartDrawnAt(std::getenv("SOURCE_DATE_EPOCH"));
    chartOptions.freeCaches = 1;
    if (writeChart(chartOptions, chartField, chart.kept(), "Guide Star Catalog", msg, sizeof msg) != 0) {
        std::fprintf(stderr, "%s\n", msg);
        return 1;
    }
    return status;
}

// The run, its --samp table sent and its --output file put in place only
// when it succeeded.
int main(int argc, char** argv) { return finishOutputFile(sampFinish(run(argc, argv))); }
