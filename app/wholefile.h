// wholefile.h - a file written complete or not at all: a temporary file in
// the target's folder, filled, then renamed into place; the ending signals'
// handlers remove the temporary file of a write they stop.
#ifndef APP_WHOLEFILE_H
#define APP_WHOLEFILE_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace support {

// Fills a file: writes to fp, returns "" or the failure's text (a write
// error left in fp is found after it).
using FileFiller = std::string (*)(FILE* fp, void* ctx);

// Writes path with fill(fp, ctx): into ".BASE.PID.N.tmp" beside it (created
// exclusively, mode 0666 less the umask, never through a symbolic link),
// renamed onto path once fill succeeded and the file is closed; an existing
// path is replaced only by a complete file. One write at a time per
// process: a second thread waits for the first.
// Returns 0, or -1 with "PATH: <reason>" (path made printable) in msg (len bytes).
int writeWholeFile(const char* path, FileFiller fill, void* ctx, char* msg, size_t len);

// Removes the temporary file of the write in progress, if any.
// Async-signal-safe: for the program's handlers of ending signals.
void removeUnfinishedFile();

}  // namespace support

#endif
