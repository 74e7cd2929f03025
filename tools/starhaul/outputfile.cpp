// outputfile.cpp - the file of --output: made without a name in the target's
// folder (O_TMPFILE, linked by its /proc/self/fd name when the run succeeds,
// so that even a kill leaves nothing), or where the system cannot, under a
// temporary name beside the target that a rename puts in place and the
// handlers of ending signals remove. Standard output is that file meanwhile.
#include "outputfile.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kTempTries = 100;  // temporary names tried before giving up

char finalPath[PATH_MAX];       // FILE
char unfinishedPath[PATH_MAX];  // the temporary name, while it exists
volatile sig_atomic_t unfinished = 0;
bool opened = false;   // standard output is the output file
bool unnamed = false;  // it was made without a name

// Holds every signal, so that the handlers know the temporary name exactly
// while it exists.
struct SignalHold {
    sigset_t old;
    SignalHold() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
    }
    ~SignalHold() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

// "FILE: reason", the name's control characters shown as '?'.
std::string failure(const char* path, int err) {
    std::string shown(path);
    for (char& ch : shown) {
        const auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7f) ch = '?';
    }
    return shown + ": " + std::strerror(err);
}

// Makes a temporary name beside finalPath in unfinishedPath and opens it
// exclusively. Returns the descriptor, or -1 with errno set.
int openNamed() {
    const char* slash = std::strrchr(finalPath, '/');
    const std::string dir = slash == nullptr ? "" : std::string(finalPath, slash - finalPath + 1);
    const char* base = slash == nullptr ? finalPath : slash + 1;
    for (int n = 0; n < kTempTries; ++n) {
        const int w = std::snprintf(unfinishedPath, sizeof unfinishedPath, "%s.%s.%ld.%d.tmp", dir.c_str(),
                                    base, static_cast<long>(getpid()), n);
        if (w < 0 || static_cast<size_t>(w) >= sizeof unfinishedPath) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = open(unfinishedPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            unfinished = 1;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

// Gives the unnamed standard output finalPath's name, replacing a file of
// that name: 0, or -1 with errno set.
int linkUnnamed() {
    char proc[48];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", STDOUT_FILENO);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, finalPath, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != EEXIST) return -1;
    // The name is taken: linked under a temporary name, renamed over it.
    {
        SignalHold hold;
        const int fd = openNamed();
        if (fd < 0) return -1;
        close(fd);
        unlink(unfinishedPath);
        if (linkat(AT_FDCWD, proc, AT_FDCWD, unfinishedPath, AT_SYMLINK_FOLLOW) != 0) {
            unfinished = 0;
            return -1;
        }
    }
    return 0;
}

}  // namespace

int openOutputFile(const char* path, char* msg, size_t len) {
    auto fail = [&](int err) {
        std::snprintf(msg, len, "%s", failure(path, err).c_str());
        return -1;
    };
    if (std::strlen(path) >= sizeof finalPath) return fail(ENAMETOOLONG);
    std::strcpy(finalPath, path);
    // A folder of that name could never be replaced: said before the run.
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return fail(EISDIR);
    const char* slash = std::strrchr(path, '/');
    const std::string dir = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash - path);
    SignalHold hold;
    int fd = access("/proc/self/fd", X_OK) == 0 ? open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666) : -1;
    unnamed = fd >= 0;
    if (fd < 0) fd = openNamed();
    if (fd < 0) return fail(errno);
    if (fd != STDOUT_FILENO) {
        if (dup2(fd, STDOUT_FILENO) < 0) {
            const int err = errno;
            close(fd);
            if (unfinished) unlink(unfinishedPath);
            unfinished = 0;
            return fail(err);
        }
        close(fd);
    }
    opened = true;
    return 0;
}

int finishOutputFile(int status) {
    if (!opened) return status;
    opened = false;
    int err = 0;
    if (status == 0) {
        // On the disc before it has the name, so that a crash leaves the old
        // file or the whole new one.
        if (fsync(STDOUT_FILENO) != 0 && errno != EINVAL) err = errno;
        if (err == 0 && unnamed && linkUnnamed() != 0) err = errno;
        if (err == 0 && unfinished) {
            SignalHold hold;
            if (std::rename(unfinishedPath, finalPath) != 0) err = errno;
            if (err == 0) unfinished = 0;
        }
    }
    SignalHold hold;
    if (unfinished) unlink(unfinishedPath);
    unfinished = 0;
    if (err == 0) return status;
    std::fprintf(stderr, "%s\n", failure(finalPath, err).c_str());
    return 1;
}

void outputRemoveUnfinished() {
    if (unfinished) unlink(unfinishedPath);
}
