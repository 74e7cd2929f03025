// outputfile.h - --output=FILE: the run's standard output goes into a file
// made beside FILE (without a name where the system allows, else under a
// temporary name) that takes FILE's name only when the run succeeds, so that
// FILE is written whole or not at all.
#ifndef OUTPUTFILE_H
#define OUTPUTFILE_H

#include <cstddef>

// Makes the file for path in path's folder (mode 0666 less the umask) and
// puts it in place of standard output. Returns 0, or -1 with "FILE: <system
// text>" (the name made printable) in msg (len bytes).
int openOutputFile(const char* path, char* msg, size_t len);

// Ends the run's output file, if one is open: with status 0 (the run's
// output flushed) FILE takes its name, replacing a file of that name; with
// any other status the file is removed. Returns status, or 1 after writing
// "FILE: <system text>" on stderr when FILE could not be put in place.
int finishOutputFile(int status);

// Removes the output file being written, if it has a name. Async-signal-safe:
// for the program's handlers of ending signals.
void outputRemoveUnfinished();

#endif
