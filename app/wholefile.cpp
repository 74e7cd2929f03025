// wholefile.cpp - complete-or-nothing file writes. The temporary names live in
// a fixed table of slots that the signal handlers read: a slot's name is
// written before the slot is marked in use, and every signal is held while
// a file is made, renamed or removed, so that a handler never sees a name
// that does not exist or misses one that does.
#include "wholefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

#include "printable.h"

namespace support {
namespace {

constexpr int kSlots = 4;        // temporary files at once in a process
constexpr int kNameTries = 100;  // temporary names tried before giving up

struct Slot {
    char path[PATH_MAX];
    volatile sig_atomic_t used;
};
Slot slots[kSlots];
std::mutex slotsLock;  // taking and freeing slots, between threads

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

constexpr time_t kStaleAge = 3600;  // seconds: no whole-file write takes that long

// Whether name is ".BASE.<digits>.<digits>.tmp": a temporary file of a write
// of target base.
bool isTempOf(const char* name, const char* base) {
    const size_t n = std::strlen(base);
    if (name[0] != '.' || std::strncmp(name + 1, base, n) != 0) return false;
    const char* p = name + 1 + n;
    for (int part = 0; part < 2; ++part) {
        if (*p++ != '.' || !(*p >= '0' && *p <= '9')) return false;
        while (*p >= '0' && *p <= '9') p++;
    }
    return std::strcmp(p, ".tmp") == 0;
}

// Removes the temporary files of writes of target base in dir ("" the
// working directory) that are regular files older than kStaleAge: left by
// processes killed outright. A younger one may be a live writer's.
void sweepStale(const std::string& dir, const char* base) {
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return;
    const time_t now = time(nullptr);
    const int fd = dirfd(d);
    while (const struct dirent* e = readdir(d)) {
        struct stat st;
        if (isTempOf(e->d_name, base) && fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && now - st.st_mtime > kStaleAge) {
            unlinkat(fd, e->d_name, 0);
        }
    }
    closedir(d);
}

}  // namespace

int UnfinishedFile::create(const char* target) {
    discard();
    const char* slash = std::strrchr(target, '/');
    const std::string dir = slash == nullptr ? "" : std::string(target, slash - target + 1);
    const char* base = slash == nullptr ? target : slash + 1;
    sweepStale(dir, base);
    const std::lock_guard<std::mutex> lock(slotsLock);
    int free = 0;
    while (free < kSlots && slots[free].used) free++;
    if (free == kSlots) {
        errno = EMFILE;
        return -1;
    }
    Slot& s = slots[free];
    SignalHold hold;
    for (int n = 0; n < kNameTries; ++n) {
        const int w = std::snprintf(s.path, sizeof s.path, "%s.%s.%ld.%d.tmp", dir.c_str(), base,
                                    static_cast<long>(getpid()), n);
        if (w < 0 || static_cast<size_t>(w) >= sizeof s.path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = open(s.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            s.used = 1;
            slot_ = free;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

int UnfinishedFile::commit(const char* target) {
    if (slot_ < 0) {
        errno = ENOENT;
        return -1;
    }
    SignalHold hold;
    if (std::rename(slots[slot_].path, target) != 0) return -1;
    forget();
    return 0;
}

void UnfinishedFile::discard() {
    if (slot_ < 0) return;
    const std::lock_guard<std::mutex> lock(slotsLock);
    SignalHold hold;
    unlink(slots[slot_].path);
    slots[slot_].used = 0;
    slot_ = -1;
}

void UnfinishedFile::forget() {
    if (slot_ < 0) return;
    const std::lock_guard<std::mutex> lock(slotsLock);
    slots[slot_].used = 0;
    slot_ = -1;
}

const char* UnfinishedFile::name() const { return slot_ < 0 ? "" : slots[slot_].path; }

std::string fileFailure(const char* path, int err) { return printable(path) + ": " + std::strerror(err); }

int writeWholeFile(const char* path, FileFiller fill, void* ctx, char* msg, size_t len) {
    // One file at a time: the writes of a process's threads take turns.
    static std::mutex writing;
    const std::lock_guard<std::mutex> one(writing);
    UnfinishedFile temp;
    const int fd = temp.create(path);
    if (fd < 0) {
        std::snprintf(msg, len, "%s", fileFailure(path, errno).c_str());
        return -1;
    }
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
    if (reason.empty() && temp.commit(path) != 0) reason = std::strerror(errno);
    if (reason.empty()) return 0;
    temp.discard();
    std::snprintf(msg, len, "%s: %s", printable(path).c_str(), reason.c_str());
    return -1;
}

void removeUnfinishedFiles() {
    for (Slot& s : slots) {
        if (s.used) unlink(s.path);
    }
}

}  // namespace support
