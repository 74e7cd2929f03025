// store.cpp - the safe file store of the cache in a shared directory.
//
// Invariants, each kept by the code below and by nothing else:
//  1. A band directory is never followed through a symbolic link: it is
//     opened with O_NOFOLLOW | O_DIRECTORY and every file in it is named
//     relative to that descriptor.
//  2. A file appears under its final name only whole: it is written under a
//     temporary name (or without one, O_TMPFILE) and renamed or linked into
//     place in one directory operation; a name already taken is replaced as
//     a rename replaces it.
//  3. A temporary name never exists unarmed while a signal handler may run:
//     signals are held on the creating thread from its creation until its
//     removal-table slot is armed, and no temporary file is created once
//     cacheRemoveUnfinished has begun (it waits for those being armed).
//  4. The removal table is read only in armed slots, through lock-free
//     atomics, so cacheRemoveUnfinished is async-signal-safe.
//  5. Temporary names are ".NNNN.ech.<pid>.<n>.tmp", n unique within the
//     process; the sweep removes only such names, only regular files, and
//     only those older than an hour (a live writer elsewhere is younger).
//  6. Every descriptor the store writes to is one it opened itself (open or
//     openat); no standard descriptor is ever written.
//  7. A fetch that linked files reports success only after their bytes and
//     links reached stable storage (syncWritten, once at its end: a crash
//     after a link and before the sync leaves no file that reads whole but
//     is not, only one a later run finds damaged, short or missing).
#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "os.h"

namespace gsc {
namespace {

// The temporary files being written, each removed (relative to its band
// directory) when the process exits or is ended by a signal before it is
// finished. A slot is free (0), being filled (1) or armed (2); only armed
// slots are read, and atomics keep that safe in a signal handler.
constexpr int kUnfinishedSlots = GSC_CACHE_INFLIGHT;
// Constant-initialized (no constructor runs at start-up, so the table's
// pages are not touched until a slot is used).
struct Unfinished {
    std::atomic<int> state{0};
    int dirfd{};
    char name[GSC_CACHE_TEMPLEN]{};
};
static_assert(std::atomic<int>::is_always_lock_free);
Unfinished unfinished[kUnfinishedSlots];
std::atomic<int> creating{0};     // threads making a temporary file and arming it
std::atomic<bool> ending{false};  // the temporary files are being removed for good
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<unsigned> tempCounter{0};
std::atomic<bool> exitHookSet{false};

// Band directories whose stale temporary files this run removed already
// (below any cache base: a sweep is a run's, not a catalog's).
constexpr int kSweptMax = 64;
char swept[kSweptMax][GSC_PATHLEN];
int sweptCount = 0;
pthread_mutex_t sweptLock = PTHREAD_MUTEX_INITIALIZER;
constexpr time_t kStaleAge = 3600;  // seconds: no region write takes that long

// Records the temporary file name in band directory dirfd for removal at
// exit or signal: its slot, or -1 when every slot is taken (the file is then
// left to a later run's sweep).
int armUnfinished(int dirfd, const char* name) {
    for (int i = 0; i < kUnfinishedSlots; ++i) {
        int expected = 0;
        if (!unfinished[i].state.compare_exchange_strong(expected, 1)) continue;
        unfinished[i].dirfd = dirfd;
        snprintf(unfinished[i].name, sizeof unfinished[i].name, "%s", name);
        unfinished[i].state.store(2);
        return i;
    }
    return -1;
}

void removeAtExit() { cacheRemoveUnfinished(); }

// The process id, asked of the system once per process (again in a child
// after fork, which clears it).
std::atomic<long> knownPid{0};
long processId() {
    static const bool hooked = [] {
        pthread_atfork(nullptr, nullptr, [] { knownPid.store(0); });
        return true;
    }();
    (void)hooked;
    long pid = knownPid.load();
    if (pid == 0) {
        pid = static_cast<long>(getpid());
        knownPid.store(pid);
    }
    return pid;
}

// A new temporary name for region id's file, ".NNNN.ech.<pid>.<n>.tmp",
// into out (GSC_CACHE_TEMPLEN bytes).
void tempNameFor(int id, char* out) {
    snprintf(out, GSC_CACHE_TEMPLEN, ".%04d.ech.%ld.%u.tmp", id, processId(), tempCounter.fetch_add(1));
}

// Holds off every signal on this thread (the mask before into *old) until
// releaseSignals(old), so that a temporary name is never there unarmed when a
// handler runs. Neither changes errno.
void holdSignals(sigset_t* old) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, old);
}
void releaseSignals(const sigset_t* old) { pthread_sigmask(SIG_SETMASK, old, nullptr); }

}  // namespace

// Arms removeAtExit once, from whichever thread writes a temporary file first.
void setExitHook() {
    bool expected = false;
    if (exitHookSet.compare_exchange_strong(expected, true)) atexit(removeAtExit);
}

// Whether name is exactly ".NNNN.ech.<digits>.<digits>.tmp", a temporary
// file of this program's.
bool isTempName(const char* name) {
    auto digits = [&name](int atLeast, int atMost) {
        int n = 0;
        while (name[n] >= '0' && name[n] <= '9') ++n;
        if (n < atLeast || (atMost > 0 && n > atMost)) return false;
        name += n;
        return true;
    };
    auto literal = [&name](const char* text) {
        const size_t n = strlen(text);
        if (strncmp(name, text, n) != 0) return false;
        name += n;
        return true;
    };
    return literal(".") && digits(4, 4) && literal(".ech.") && digits(1, 0) && literal(".") && digits(1, 0) &&
           literal(".tmp") && *name == '\0';
}

// Removes, once per band directory and run, the temporary files in it that
// are regular files older than kStaleAge: left by processes killed outright.
// A younger one may belong to a live process, here or on another host.
namespace {

// Hands each entry name of the band directory open at band to each(name): 0,
// or -1 when the directory could not be read whole.
template <class Each>
int eachName(int band, Each each) {
    const int fd = openat(band, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return -1;
    }
    errno = 0;
    while (const struct dirent* e = readdir(d)) {
        each(e->d_name);
        errno = 0;
    }
    const bool whole = errno == 0;
    closedir(d);
    return whole ? 0 : -1;
}

}  // namespace

void sweepStaleTemps(int band, const char* dir) {
    pthread_mutex_lock(&sweptLock);
    bool seen = sweptCount == kSweptMax;
    for (int i = 0; i < sweptCount && !seen; ++i) seen = strcmp(swept[i], dir) == 0;
    if (!seen) snprintf(swept[sweptCount++], sizeof swept[0], "%s", dir);
    pthread_mutex_unlock(&sweptLock);
    if (seen) return;
    const time_t now = time(nullptr);
    eachName(band, [band, now](const char* name) {
        struct stat st;
        if (isTempName(name) && fstatat(band, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            now - st.st_mtime > kStaleAge) {
            unlinkat(band, name, 0);
        }
    });
}

// Opens the region's band directory below the cache base, never through a
// symbolic link; when make is set, a missing one is made first. Returns the
// descriptor; -1 with errno set and no message; or -2 with "%s: not a
// directory" (a symbolic link) or "mkdir(%s): %s" in the fetch's message.
int openBand(Fetch* f, const Region* region, bool make) {
    char dir[GSC_PATHLEN];
    cacheBuildDir(f->cfg, dir, region);
    int fd = open(dir, kBandFlags);
    if (fd < 0 && errno == ENOENT && make) {
        // Another process may make the directory first: that is success too.
        if (mymkdir(dir) != 0 && errno != EEXIST) {
            gscMessage(f, "mkdir(%s): %s", dir, os::syserrstr());
            return -2;
        }
        fd = open(dir, kBandFlags);
    }
    if (fd < 0 && (errno == ENOTDIR || errno == ELOOP)) {
        const int why = errno;
        struct stat st;
        if (lstat(dir, &st) == 0 && S_ISLNK(st.st_mode)) {
            gscMessage(f, "%s: not a directory", dir);
            return -2;
        }
        errno = why;
    }
    return fd;
}

namespace {

// Lists the region's band directory into present: 0 with present[id] set for
// every name "NNNN.ech" of a region id in it, or with none when it is not
// there; -1 when it cannot be listed.
int listBand(const Config* cfg, const Region* region, unsigned char* present) {
    char dir[GSC_PATHLEN];
    cacheBuildDir(cfg, dir, region);
    const int band = open(dir, kBandFlags);
    if (band < 0) return errno == ENOENT ? 0 : -1;
    const int rc = eachName(band, [present](const char* n) {
        if (strlen(n) != 8 || strcmp(n + 4, ".ech") != 0) return;
        int id = 0;
        for (int i = 0; i < 4 && id >= 0; ++i) id = n[i] >= '0' && n[i] <= '9' ? id * 10 + (n[i] - '0') : -1;
        if (id >= 1 && id <= GSC_NREGIONS) present[id] = 1;
    });
    close(band);
    return rc;
}

}  // namespace

bool bandListedMissing(const Config* cfg, BandListings* l, const Region* region) {
    int b = 0;
    while (b < l->nbands && strcmp(l->bands[b].dir, region->dir) != 0) ++b;
    if (b == l->nbands && b < kMostBands) {
        BandListings::Band* band = &l->bands[l->nbands++];
        snprintf(band->dir, sizeof band->dir, "%s", region->dir);
        band->listed = listBand(cfg, region, l->present) == 0;
    }
    return b < l->nbands && l->bands[b].listed && !l->present[region->id];
}

int createTemp(int band, const char* name, int* slot) {
    sigset_t old;
    holdSignals(&old);
    // Counted while inside, so that an ending signal on another thread
    // waits until the file is armed; none is made once one has come.
    creating.fetch_add(1);
    int fd = -1;
    if (ending.load()) {
        errno = EINTR;
    } else {
        fd = openat(band, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    }
    const int why = errno;
    if (fd >= 0) *slot = armUnfinished(band, name);
    creating.fetch_sub(1);
    releaseSignals(&old);
    errno = why;
    return fd;
}

void newTempName(int id, char* out) { tempNameFor(id, out); }

void disarmUnfinished(int slot) {
    if (slot >= 0) unfinished[slot].state.store(0);
}

// Writes the two pieces to fd whole, through short writes: true, or false
// with errno set.
bool writeAll(int fd, const void* a, size_t alen, const void* b, size_t blen) {
    struct iovec iov[2] = {{const_cast<void*>(a), alen}, {const_cast<void*>(b), blen}};
    int first = 0;
    while (first < 2) {
        if (iov[first].iov_len == 0) {
            ++first;
            continue;
        }
        ssize_t n = writev(fd, iov + first, 2 - first);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        size_t done = static_cast<size_t>(n);
        for (int i = first; i < 2 && done > 0; ++i) {
            size_t part = done < iov[i].iov_len ? done : iov[i].iov_len;
            iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + part;
            iov[i].iov_len -= part;
            done -= part;
        }
    }
    return true;
}

// Whether an open file can be linked by name through /proc/self/fd (checked
// once): the way a file made without a name is given one.
namespace {
std::atomic<int> procLinks{0};  // 0 not yet looked at, 1 yes, 2 no
}  // namespace

bool linkByProc() {
    int k = procLinks.load();
    if (k == 0) {
        k = access("/proc/self/fd", X_OK) == 0 ? 1 : 2;
        procLinks.store(k);
    }
    return k == 1;
}

void storeUseNamedFiles(bool named) { procLinks.store(named ? 2 : 0); }

// Gives the unnamed file fd region id's cache file name name in band
// directory dir, replacing a file of that name as a rename would: 0, or -1
// with errno set.
int linkInto(int fd, int dir, int id, const char* name) {
    char proc[48];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != EEXIST) return -1;
    // The name is taken: link under a temporary name, armed for removal like
    // any other, and rename that over it.
    for (int i = 0; i < kTempTries; i++) {
        char temp[GSC_CACHE_TEMPLEN];
        tempNameFor(id, temp);
        sigset_t old;
        holdSignals(&old);
        // As createTemp makes its files: counted until armed (an ending
        // signal may come on another thread), none once the removal began.
        creating.fetch_add(1);
        int rc = -1;
        int slot = -1;
        if (ending.load()) {
            errno = EINTR;
        } else {
            rc = linkat(AT_FDCWD, proc, dir, temp, AT_SYMLINK_FOLLOW);
            if (rc == 0) slot = armUnfinished(dir, temp);
        }
        creating.fetch_sub(1);
        if (rc == 0) {
            rc = renameat(dir, temp, dir, name);
            const int why = errno;
            if (rc != 0) unlinkat(dir, temp, 0);
            disarmUnfinished(slot);
            errno = why;
        }
        releaseSignals(&old);
        if (rc == 0 || errno != EEXIST) return rc;
    }
    return -1;
}

void cacheBuildFilename(const Config* cfg, char* buf, const Region* region) {
    snprintf(buf, GSC_PATHLEN, "%s/%s/%04d.ech", cfg->chpath, region->dir, region->id);
}

void cacheBuildDir(const Config* cfg, char* buf, const Region* region) {
    snprintf(buf, GSC_PATHLEN, "%s/%s", cfg->chpath, region->dir);
}

int mymkdir(const char* path) { return mkdir(path, 0777); }

// One syncfs per filesystem the fetch's band directories lie on (a band
// directory may be a mount point): measured on a whole hemisphere's load,
// one call costs a few per cent where a flush of each file cost two thirds
// more at one thread (each flush waits for the device's cache), and it
// holds the links with the files. A band directory that does not open for
// reading is synced through the cache base, which must read as one.
int syncWritten(Fetch* f) {
    const Config* cfg = f->cfg;
    constexpr int kMostDevices = 32;  // filesystems told apart (the catalog has 24 bands)
    dev_t synced[kMostDevices];
    int nsynced = 0;
    const char* last = nullptr;  // the band of the file before: a band's files come together
    for (int i = 0; i <= f->nwritten; ++i) {
        const bool base = i == f->nwritten;  // after the files: the base, when a file was not noted
        if (base && !f->writtenLost) break;
        if (!base && last != nullptr && strcmp(last, f->written[i].dir) == 0) continue;
        char dir[GSC_PATHLEN];
        int fd = -1;
        if (!base) {
            last = f->written[i].dir;
            snprintf(dir, sizeof dir, "%s/%s", cfg->chpath, last);
            fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            snprintf(dir, sizeof dir, "%s", cfg->chpath);
            fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        struct stat st;
        bool seen = false;
        if (fd >= 0 && fstat(fd, &st) == 0) {
            for (int k = 0; k < nsynced && !seen; ++k) seen = synced[k] == st.st_dev;
            if (!seen && nsynced < kMostDevices) synced[nsynced++] = st.st_dev;
        }
        if (!seen && (fd < 0 || syncfs(fd) != 0)) {
            gscMessage(f, "syncfs(%s): %s", dir, os::syserrstr());
            if (fd >= 0) close(fd);
            return -1;
        }
        close(fd);
    }
    return 0;
}

// No temporary file is made once this has begun, and those being made
// (their threads hold off signals meanwhile) are waited for: the scan then
// sees every file there is.
void cacheRemoveUnfinished() {
    ending.store(true);
    while (creating.load() > 0) {
    }
    for (Unfinished& u : unfinished) {
        if (u.state.load() == 2) unlinkat(u.dirfd, u.name, 0);
    }
}

int myaccess(const char* path) {
    FILE* fp = fopen(path, "r");
    if (fp == nullptr) return -1;
    fclose(fp);
    return 0;
}

}  // namespace gsc
