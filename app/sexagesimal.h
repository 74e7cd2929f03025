// sexagesimal.h - sexagesimal angle text ("d:m:s"), shared by the tool, its
// listing and the disc generator.
#ifndef TOOLS_SEXAGESIMAL_H
#define TOOLS_SEXAGESIMAL_H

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

}  // namespace support

#endif
