// wholefile.h - files written complete or not at all: a temporary file in the
// target's folder, filled, then renamed into place; the ending signals'
// handlers remove the temporary files of the writes they stop.
#ifndef APP_WHOLEFILE_H
#define APP_WHOLEFILE_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace support {

// A temporary file beside a target: ".BASE.PID.N.tmp" in the target's
// folder, known to removeUnfinishedFiles exactly while it exists (every
// signal held while it is made, renamed or removed). At most a few at once
// in a process.
class UnfinishedFile {
public:
    UnfinishedFile() = default;
    UnfinishedFile(const UnfinishedFile&) = delete;
    UnfinishedFile& operator=(const UnfinishedFile&) = delete;
    ~UnfinishedFile() { discard(); }

    // Creates the temporary file for target exclusively (mode 0666 less the
    // umask, never through a symbolic link), write-only, after removing the
    // target's own temporary files (".BASE.N.N.tmp", regular files) older
    // than an hour, which runs killed outright left. Returns its
    // descriptor, or -1 with errno set.
    int create(const char* target);
    // Renames it onto target, replacing a file of that name. Returns 0, or
    // -1 with errno set (the temporary file is still there).
    int commit(const char* target);
    // Removes the temporary file if it still exists.
    void discard();
    // Forgets the temporary file without removing it (it has been removed).
    void forget();
    // Its name, while it exists; "" else.
    const char* name() const;

private:
    int slot_ = -1;
};

// Fills a file: writes to fp, returns "" or the failure's text (a write
// error left in fp is found after it).
using FileFiller = std::string (*)(FILE* fp, void* ctx);

// Writes path with fill(fp, ctx) through an UnfinishedFile, renamed onto
// path once fill succeeded and the file is closed: an existing path is
// replaced only by a complete file. One such write at a time per process
// (a second thread waits). Returns 0, or -1 with "PATH: <reason>" (path made
// printable) in msg (len bytes).
int writeWholeFile(const char* path, FileFiller fill, void* ctx, char* msg, size_t len);

// "PATH: <system text of err>", path made printable.
std::string fileFailure(const char* path, int err);

// Removes every temporary file of a write in progress. Async-signal-safe:
// for the program's handlers of ending signals.
void removeUnfinishedFiles();

}  // namespace support

#endif
