// support.h - sexagesimal angle text, file opening and small numeric helpers
// used by the catalog module and the front end.
#ifndef SUPPORT_H
#define SUPPORT_H

#include <cstddef>
#include <cstdio>

struct stat;

namespace support {

// Reads sexagesimal text "d[:m[:s]]" (separators any run of : ; / ,) into
// *value, a leading minus applying to the whole sum. Units are the caller's
// (hours or degrees). Returns 0, or -1 (nothing stored) when no number leads.
int scansex(const char* text, double* value);

// Reads text as scansex does, storing the same *value. Returns how many
// characters it read (up to the end of the last number), or -1 as scansex fails.
int scansexRead(const char* text, double* value);

// Writes value as sexagesimal text into out: the whole part right-aligned in w
// characters, then the fraction at character w at the precision fracbase
// (60, 600, 3600, 36000 or 360000 steps per unit). out must hold w + 10 bytes.
// Any other fracbase prints "fs_sexa: unknown fracbase: %d" on stdout and exits 1.
void fs_sexa(char* out, double value, int w, int fracbase);

// Opens path with mode after trimming spaces (trailing ones are overwritten
// with NULs in the caller's buffer) and expanding a leading ~ with HOME.
// Returns the stream, or null with errno as the failed open left it.
FILE* fopenh(char* path, const char* mode);

// Opens path (relative to the directory descriptor dirfd, or AT_FDCWD) for
// reading, flags (O_NOFOLLOW, say) added, without blocking on a FIFO or a
// device; st, when not null, receives the file's status. Returns the
// descriptor (O_NONBLOCK cleared again), -1 with errno when it does not open,
// or -2 when it is not a regular file (a symbolic link refused by O_NOFOLLOW
// counts as one); nothing is left open on failure.
int openRegular(int dirfd, const char* path, int flags, struct stat* st = nullptr);

// fopenh(path, "rb") through openRegular: the stream, or null with
// *notRegular 1 when the file is no regular file, else 0 and errno set.
FILE* fopenhRegular(char* path, int* notRegular);

// Text of the current system error number; valid until the next such call.
const char* syserrstr();

// Sets length bytes at area to zero.
void zero_mem(void* area, size_t length);

// Reduces *v into one period r (> 0): v - r * floor(v / r).
void range(double* v, double r);

// Progress hook of the field scan: percent of the scan done. Shows nothing
// unless pm_enable turned the meter on; then the percentage is drawn on one
// self-overwriting line ("\r" + text) at most four times a second.
void pm_set(int percent);

// Turns the progress meter on, drawing on stream (meant for a terminal), or
// off with null (a line showing is erased first). Off at program start.
void pm_enable(FILE* stream);

// Erases the meter's line if one is showing, so that the next text written
// starts a clean line; does nothing otherwise. Call before writing to the
// meter's stream.
void pm_clear();
// pm_clear for a signal handler: async-signal-safe (one write(2) of the
// erasing text to the meter's descriptor when a line is showing).
void pm_clear_on_signal();

}  // namespace support

#endif
