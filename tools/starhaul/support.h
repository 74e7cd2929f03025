// support.h - sexagesimal angle text, file opening and small numeric helpers
// used by the catalog module and the front end.
#ifndef SUPPORT_H
#define SUPPORT_H

#include <cstddef>
#include <cstdio>

// Reads sexagesimal text "d[:m[:s]]" (separators any run of : ; / ,) into
// *value, a leading minus applying to the whole sum. Units are the caller's
// (hours or degrees). Returns 0, or -1 (nothing stored) when no number leads.
int scansex(const char* text, double* value);

// Writes value as sexagesimal text into out: the whole part right-aligned in w
// characters, then the fraction at character w at the precision fracbase
// (60, 600, 3600, 36000 or 360000 steps per unit). out must hold w + 10 bytes.
// Any other fracbase prints "fs_sexa: unknown fracbase: %d" on stdout and exits 1.
void fs_sexa(char* out, double value, int w, int fracbase);

// Opens path with mode after trimming spaces (trailing ones are overwritten
// with NULs in the caller's buffer) and expanding a leading ~ with HOME.
// Returns the stream, or null with errno as the failed open left it.
FILE* fopenh(char* path, const char* mode);

// Text of the current system error number; valid until the next such call.
const char* syserrstr();

// Sets length bytes at area to zero.
void zero_mem(void* area, size_t length);

// Reduces *v into one period r (> 0): v - r * floor(v / r).
void range(double* v, double r);

// Progress hook of the field scan: percent of the scan done.
void pm_set(int percent);

#endif
