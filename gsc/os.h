// os.h - private to the catalog module: its foundation, below every other
// layer: files opened safely, the system's error text, the angle reduction
// and zeroing. Calls only the C library and POSIX.
#ifndef GSC_OS_H
#define GSC_OS_H

#include <cstddef>
#include <cstdio>

struct stat;

namespace gsc::os {

// Opens path with mode after trimming spaces (trailing ones are overwritten
// with NULs in the caller's buffer) and expanding a leading ~ with HOME.
// Returns the stream, or null with errno as the failed open left it.
FILE* fopenh(char* path, const char* mode);

// Opens path (relative to the directory descriptor dirfd, or AT_FDCWD) for
// reading, flags (O_NOFOLLOW, say) added, without blocking on a FIFO or a
// device; st, when not null, receives the file's status. Returns the
// descriptor (O_NONBLOCK cleared again unless keepNonblock: a regular file's
// reads ignore it), -1 with errno when it does not open, or -2 when it is not
// a regular file (a symbolic link refused by O_NOFOLLOW counts as one);
// nothing is left open on failure.
int openRegular(int dirfd, const char* path, int flags, struct stat* st = nullptr, bool keepNonblock = false);

// path trimmed and expanded as fopenh does, opened through openRegular (its
// O_NONBLOCK kept): the descriptor, or -1 with *notRegular 1 when the file is
// no regular file, else 0 and errno set.
int openhRegular(char* path, int* notRegular);

// Text of the current system error number; valid until the next such call.
const char* syserrstr();

// Sets length bytes at area to zero.
void zero_mem(void* area, size_t length);

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, 0
// write-only and 1 and 2 read-only, so that no later file takes their numbers
// and using them still fails with EBADF as on a closed one. Cannot fail.
void openStandardDescriptors();

// Reduces *v into one period r (> 0): v - r * floor(v / r).
void range(double* v, double r);

// Reads up to len bytes from fd into buf as fread does: on to the end of the
// file or the first error, through interrupted reads. Returns the bytes read.
size_t readFull(int fd, char* buf, size_t len);

}  // namespace gsc::os

#endif
