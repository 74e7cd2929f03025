// outputfile.cpp - the file of --output: made without a name in the target's
// folder (O_TMPFILE, linked by its /proc/self/fd name when the run succeeds,
// so that even a kill leaves nothing), or where the system cannot, under a
// temporary name beside the target that a rename puts in place and the
// handlers of ending signals remove. Standard output is that file meanwhile.
#include "outputfile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "wholefile.h"

namespace {

char finalPath[PATH_MAX];              // FILE
support::UnfinishedFile temporary;     // the named file, when the system allows no unnamed one
bool opened = false;   // standard output is the output file
bool unnamed = false;  // it was made without a name

// Gives the unnamed standard output finalPath's name, replacing a file of
// that name: 0, or -1 with errno set.
int linkUnnamed() {
    char proc[48];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", STDOUT_FILENO);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, finalPath, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != EEXIST) return -1;
    // The name is taken: linked under a temporary name, renamed over it.
    const int fd = temporary.create(finalPath);
    if (fd < 0) return -1;
    close(fd);
    unlink(temporary.name());
    if (linkat(AT_FDCWD, proc, AT_FDCWD, temporary.name(), AT_SYMLINK_FOLLOW) != 0) {
        const int err = errno;
        temporary.forget();
        errno = err;
        return -1;
    }
    return 0;
}

}  // namespace

int openOutputFile(const char* path, char* msg, size_t len) {
    auto fail = [&](int err) {
        std::snprintf(msg, len, "%s", support::fileFailure(path, err).c_str());
        return -1;
    };
    if (std::strlen(path) >= sizeof finalPath) return fail(ENAMETOOLONG);
    std::strcpy(finalPath, path);
    // A folder of that name could never be replaced: said before the run.
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return fail(EISDIR);
    const char* slash = std::strrchr(path, '/');
    const std::string dir = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash - path);
    int fd = access("/proc/self/fd", X_OK) == 0 ? open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666) : -1;
    unnamed = fd >= 0;
    if (fd < 0) fd = temporary.create(finalPath);
    if (fd < 0) return fail(errno);
    if (fd != STDOUT_FILENO) {
        if (dup2(fd, STDOUT_FILENO) < 0) {
            const int err = errno;
            close(fd);
            temporary.discard();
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
        if (err == 0 && *temporary.name() != '\0' && temporary.commit(finalPath) != 0) err = errno;
    }
    temporary.discard();
    if (err == 0) return status;
    std::fprintf(stderr, "%s\n", support::fileFailure(finalPath, err).c_str());
    return 1;
}

void outputRemoveUnfinished() { support::removeUnfinishedFiles(); }
