// os.cpp - the catalog module's foundation: files opened safely, the
// system's error text, the angle reduction and zeroing.
#include "os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace gsc::os {

namespace {

// HOME as the environment holds it, once a call has found it set; else null.
std::atomic<const char*> knownHome{nullptr};

}  // namespace

namespace {

// path with leading spaces skipped, trailing ones overwritten with NULs in the
// caller's buffer and a leading ~ replaced by HOME (plain concatenation, so
// ~data becomes $HOME"data"; HOME is read while it has not been found), handed
// to open(name, ctx). Returns what open does, or failed with ENOMEM.
template <typename Opened>
Opened openTrimmed(char* path, Opened (*open)(const char* name, void* ctx), void* ctx, Opened failed) {
    const char* home = knownHome.load();
    if (home == nullptr) {
        home = std::getenv("HOME");
        knownHome.store(home);
    }

    char* p = path;
    while (*p == ' ') p++;
    size_t len = std::strlen(p);
    while (len > 0 && p[len - 1] == ' ') p[--len] = '\0';

    if (p[0] != '~' || home == nullptr) return open(p, ctx);

    const size_t homeLen = std::strlen(home);
    const size_t restLen = len - 1;
    char* expanded = static_cast<char*>(std::malloc(homeLen + restLen + 1));
    if (expanded == nullptr) return failed;  // errno is ENOMEM
    std::memcpy(expanded, home, homeLen);
    std::memcpy(expanded + homeLen, p + 1, restLen + 1);
    const Opened opened = open(expanded, ctx);
    const int openErrno = errno;
    std::free(expanded);
    errno = openErrno;  // callers report the failed open's error next
    return opened;
}

FILE* openWithMode(const char* name, void* mode) { return std::fopen(name, static_cast<const char*>(mode)); }

// O_NONBLOCK stays set: a regular file's reads ignore it.
int openRegularFd(const char* name, void* notRegular) {
    const int fd = openRegular(AT_FDCWD, name, 0, nullptr, true);
    *static_cast<int*>(notRegular) = fd == -2 ? 1 : 0;
    return fd < 0 ? -1 : fd;
}

}  // namespace

FILE* fopenh(char* path, const char* mode) {
    return openTrimmed<FILE*>(path, openWithMode, const_cast<char*>(mode), nullptr);
}

int openhRegular(char* path, int* notRegular) {
    *notRegular = 0;
    return openTrimmed(path, openRegularFd, notRegular, -1);
}

// O_NONBLOCK keeps a FIFO without a writer (or a device) from holding the
// open; the file type is then taken from the open descriptor itself.
int openRegular(int dirfd, const char* path, int flags, struct stat* st, bool keepNonblock) {
    const int fd = openat(dirfd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
    if (fd < 0) return (flags & O_NOFOLLOW) != 0 && errno == ELOOP ? -2 : -1;
    struct stat local;
    if (st == nullptr) st = &local;
    int rc = fstat(fd, st) != 0 ? -1 : S_ISREG(st->st_mode) ? 0 : -2;
    // Of the status flags F_SETFL sets, the open set O_NONBLOCK alone.
    if (rc == 0 && !keepNonblock && fcntl(fd, F_SETFL, 0) != 0) rc = -1;
    if (rc != 0) {
        const int why = errno;
        close(fd);
        errno = why;
        return rc;
    }
    return fd;
}

// Text of the current errno; valid until the next call.
const char* syserrstr() { return std::strerror(errno); }

void openStandardDescriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is fd: the others below it are open.
        const int got = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (got > 2) close(got);
        if (got < 0 || got > 2) return;
    }
}

void zero_mem(void* area, size_t length) {
    if (length > 0) std::memset(area, 0, length);
}

// No correction after the subtraction: -1e-20 with r 360 gives exactly 360.
void range(double* v, double r) { *v = *v - r * std::floor(*v / r); }

size_t readFull(int fd, char* buf, size_t len) {
    size_t have = 0;
    while (have < len) {
        const ssize_t got = read(fd, buf + have, len - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<size_t>(got);
    }
    return have;
}

}  // namespace gsc::os
