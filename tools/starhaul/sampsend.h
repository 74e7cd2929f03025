// sampsend.h - --samp: the run's table written as a VOTable into a file of
// its own (the listing's copy), handed with the field's centre to the SAMP
// hub by starhaul-samp once the run has succeeded, and removed when the
// hub's clients have read it or the run ends.
#ifndef SAMPSEND_H
#define SAMPSEND_H

#include <cstddef>

// Makes the table's file (in TMPDIR, else /tmp) and has the listing copy
// its rows there; the centre (ra, dec radians) is what is sent with it.
// Returns 0, or -1 with the reason in msg (len bytes).
int sampOpenTable(double ra, double dec, char* msg, size_t len);

// Ends --samp, if it was asked for: with status 0 the table and centre go to
// the hub (starhaul-samp's status is returned); the file is removed either way.
int sampFinish(int status);

// Removes the table's file, if there is one. Async-signal-safe: for the
// program's handlers of ending signals.
void sampRemoveUnfinished();

#endif
