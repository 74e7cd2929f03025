// sampsend.cpp - the table file of --samp and the run of starhaul-samp.
#include "sampsend.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launch.h"
#include "listing.h"

namespace {

// Copies the run's listing into a temporary .xml file and, if the run succeeds, passes that file
// to starhaul-samp and waits for it to end. sampOpenTable starts the copy, so it must come before
// the listing is written, and sampFinish after it. The path, stream and field centre pass between
// the two in the variables below.
constexpr double kDegrees = 180 / 3.141592653589793;

char tablePath[PATH_MAX];
// Nonzero only while tablePath names a file made here; its type lets a signal handler read it.
volatile sig_atomic_t unfinished = 0;
FILE* table = nullptr;
double centreRa = 0, centreDec = 0;  // degrees

void removeTable() {
    // With signals blocked, no handler can run between the unlink and the cleared flag and unlink
    // the name again.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    if (unfinished) unlink(tablePath);
    unfinished = 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

int sampOpenTable(double ra, double dec, char* msg, size_t len) {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || dir[0] != '/') dir = "/tmp";
    const int w = std::snprintf(tablePath, sizeof tablePath, "%s/starhaul-samp-XXXXXX.xml", dir);
    if (w < 0 || static_cast<size_t>(w) >= sizeof tablePath) {
        std::snprintf(msg, len, "starhaul: --samp: TMPDIR is too long a name");
        return -1;
    }
    sigset_t all, old;
    sigfillset(&all);
    // A signal between the file's creation and the flag would otherwise leave the file behind.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    // The 4 is the length of ".xml", which stays in place while the X's are replaced.
    const int fd = mkostemps(tablePath, 4, O_CLOEXEC);
    if (fd >= 0) unfinished = 1;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (fd < 0 || (table = fdopen(fd, "w")) == nullptr) {
        const int err = errno;
        if (fd >= 0) close(fd);
        removeTable();
        std::snprintf(msg, len, "starhaul: --samp: %s: %s", dir, std::strerror(err));
        return -1;
    }
    // Brings RA into 0 to 360: -10 degrees becomes 350.
    centreRa = std::fmod(ra * kDegrees + 360, 360);
    centreDec = dec * kDegrees;
    copyListingTo(table);
    return 0;
}

int sampFinish(int status) {
    if (table == nullptr) return status;
    copyListingTo(nullptr);
    errno = 0;
    const bool written = std::fclose(table) == 0;
    table = nullptr;
    if (status == 0 && !written) {
        std::fprintf(stderr, "starhaul: --samp: %s: %s\n", tablePath, std::strerror(errno != 0 ? errno : EIO));
        status = 1;
    }
    if (status == 0) {
        char ra[32], dec[32];
        std::snprintf(ra, sizeof ra, "%.10g", centreRa);
        std::snprintf(dec, sizeof dec, "%.10g", centreDec);
        const std::string program = siblingProgram("starhaul-samp");
        char self[] = "starhaul-samp", name[] = "gsc";
        char* args[] = {self, tablePath, ra, dec, name, nullptr};
        const pid_t pid = fork();
        if (pid == 0) {
            execv(program.c_str(), args);
            const int why = errno;
            std::fprintf(stderr, "starhaul: --samp: cannot run %s: %s\n", program.c_str(), std::strerror(why));
            if (why == ENOENT)
                std::fprintf(stderr, "starhaul: install libcpp-httplib-dev and libexpat1-dev and build again\n");
            // _exit keeps the child from flushing stdio buffers inherited from the parent.
            _exit(1);
        }
        int wstatus = 0;
        while (pid > 0 && waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        // A failed fork or a child killed by a signal gives 1.
        status = pid > 0 && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1;
    }
    removeTable();
    return status;
}

void sampRemoveUnfinished() {
    if (unfinished) unlink(tablePath);
}
