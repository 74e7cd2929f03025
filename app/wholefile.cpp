// wholefile.cpp - complete-or-nothing file writes: the temporary's name is
// known to the signal handlers exactly while the file exists (every signal
// held while it is made and while it is renamed or removed).
#include "wholefile.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "printable.h"

namespace support {
namespace {

char unfinishedPath[PATH_MAX];
volatile sig_atomic_t unfinished = 0;

// msg = "FILE: reason", the name made printable.
int fail(const char* path, const std::string& reason, char* msg, size_t len) {
    std::snprintf(msg, len, "%s: %s", printable(path).c_str(), reason.c_str());
    return -1;
}

// Holds every signal for its lifetime.
struct SignalHold {
    sigset_t old;
    SignalHold() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
    }
    ~SignalHold() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

}  // namespace

int writeWholeFile(const char* path, FileFiller fill, void* ctx, char* msg, size_t len) {
    // One file at a time: the name being written is the signal handlers'.
    static std::mutex writing;
    const std::lock_guard<std::mutex> one(writing);
    const char* slash = std::strrchr(path, '/');
    const std::string dir = slash == nullptr ? "" : std::string(path, slash - path + 1);
    const char* base = slash == nullptr ? path : slash + 1;
    int fd = -1;
    {
        SignalHold hold;
        for (int n = 0; n < 100 && fd < 0; ++n) {
            const int w = std::snprintf(unfinishedPath, sizeof unfinishedPath, "%s.%s.%ld.%d.tmp", dir.c_str(),
                                        base, static_cast<long>(getpid()), n);
            if (w < 0 || static_cast<size_t>(w) >= sizeof unfinishedPath)
                return fail(path, std::strerror(ENAMETOOLONG), msg, len);
            fd = open(unfinishedPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (fd < 0 && errno != EEXIST) return fail(path, std::strerror(errno), msg, len);
        }
        if (fd < 0) return fail(path, std::strerror(EEXIST), msg, len);
        unfinished = 1;
    }
    const std::string temp = unfinishedPath;
    FILE* fp = fdopen(fd, "wb");
    std::string reason;
    if (fp == nullptr) {
        reason = std::strerror(errno);
        close(fd);
    } else {
        reason = fill(fp, ctx);
        errno = 0;
        if (std::fclose(fp) != 0 && reason.empty()) reason = std::strerror(errno != 0 ? errno : EIO);
    }
    SignalHold hold;
    if (reason.empty() && std::rename(temp.c_str(), path) != 0) reason = std::strerror(errno);
    if (!reason.empty()) unlink(temp.c_str());
    unfinished = 0;
    if (!reason.empty()) return fail(path, reason, msg, len);
    return 0;
}

void removeUnfinishedFile() {
    if (unfinished) unlink(unfinishedPath);
}

}  // namespace support
