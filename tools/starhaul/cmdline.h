// cmdline.h - the front end's command line (options, the field, the listing
// guard), its usage text and the listing of fetched stars. Nothing here prints
// on its own or ends the process: main decides what to print and when to exit.
#ifndef CMDLINE_H
#define CMDLINE_H

#include <cstdio>

struct SkyObject;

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
    int jobs;            // --jobs value, 1 to 64; 0 when not given
};

// The outcome of scanning: the settings, or what to print before exiting.
struct CommandOutcome {
    bool accepted;         // true: settings hold the run's request
    CommandLine settings;  // valid only when accepted
    const char* message;   // refusal line to print first (static text, may be "")
    bool usage;            // refusal: the usage text follows the message
    int status;            // refusal: exit status (1)
    const char* name;      // program name for the usage text
    const char* badOption;  // refusal for a bad option value: the option
                            // ("--jobs"), shown with badValue before the message; else null
    const char* badValue;   // the value as given ("" when missing)
};

// The thread count in text: decimal digits alone giving 1 to 64, else -1.
int parseJobs(const char* text);

// Scans argv[0..argc-1] (a null word counts as the end): option groups and
// --jobs N or --jobs=N, then
// exactly RA (hours), Dec (degrees), FOV (degrees) and Mag, converted to
// radians, then the listing guard when -l was given. Total: never prints,
// exits or writes outside the returned value; the words are only read.
CommandOutcome scanCommandLine(int argc, char* const* argv);

// Writes the 18-line usage text for program name to fp.
void writeUsage(FILE* fp, const char* name);

// Writes one line "name,f|class,ra,dec,mag" per record of objs[0..n-1] to fp,
// RA in hours to 0.01 s, Dec in degrees to 0.1 arc second.
void listStars(FILE* fp, const SkyObject* objs, int n);

#endif
