// cmdline.h - the front end's command line (options, the field, the listing
// guard) and its usage text. Nothing here prints on its own or ends the
// process: main decides what to print and when to exit.
#ifndef CMDLINE_H
#define CMDLINE_H

#include <cstdio>

#include "listing.h"

// Built-in CD-ROM mount point and cache base directory, shown in the usage text.
extern const char cdpath_default[];
extern const char chpath_default[];

// What an accepted command line asks for.
struct CommandLine {
    const char* cdpath;  // CD-ROM mount point: the -r word or cdpath_default
    const char* chpath;  // cache base directory: the -c word or chpath_default
    int aflag;           // -a count: cache off when nonzero
    int lflag;           // -l count: list instead of count when nonzero
    int mflag;           // -m count: CD-ROM off when nonzero
    double ra;           // field centre, radians
    double dec;          // field centre, radians
    double fov;          // field diameter, radians
    double mag;          // faintest magnitude wanted
    ListFormat format;   // --format: the listing's form; text unless given
    SortKey sort;        // --sort: the listing's order; scan, or mag with --brightest
    int sortflag;        // nonzero when --sort was given
    long brightest;      // --brightest: list only this many brightest stars; 0 all
    int degflag;         // --deg: the RA word was degrees, not hours
};

// Room for a refusal line, newline and NUL included.
constexpr int kCommandMessageLen = 256;

// The outcome of scanning: the settings, or what to print before exiting.
struct CommandOutcome {
    bool accepted;         // true: settings hold the run's request
    CommandLine settings;  // valid only when accepted
    char message[kCommandMessageLen];  // refusal line to print first (may be "")
    bool usage;            // refusal: the usage text follows the message
    int status;            // refusal: exit status (1)
    const char* name;      // program name for the usage text
};

// Scans argv[0..argc-1] (a null word counts as the end): option groups and
// long options ("--" ends them), then exactly RA (hours, degrees with --deg),
// Dec (degrees), FOV (degrees) and Mag, converted to radians, then the listing
// guard when -l (or an option implying it) was given, except with --brightest.
// Total: never prints, exits or writes outside the returned value; the words
// are only read.
CommandOutcome scanCommandLine(int argc, char* const* argv);

// Writes the 18-line usage text for program name to fp.
void writeUsage(FILE* fp, const char* name);

// Writes the lines describing the long options of the listing to fp.
void writeLongOptionHelp(FILE* fp);

#endif
