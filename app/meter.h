// meter.h - the tools' progress meter: one self-overwriting line on a
// terminal, erased before any other text is written there.
#ifndef TOOLS_METER_H
#define TOOLS_METER_H

#include <cstdio>

namespace support {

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
