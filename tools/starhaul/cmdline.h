// cmdline.h - the front end's command line (options, the field, the listing
// guard) and its usage text. Nothing here prints on its own or ends the
// process: main decides what to print and when to exit.
#ifndef CMDLINE_H
#define CMDLINE_H

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "listing.h"

// Built-in CD-ROM mount point and cache base directory, shown in the usage text.
extern const char cdpath_default[];
extern const char chpath_default[];

// What an accepted command line asks for: a run, or a text and exit.
enum class Ask { Run, Help, Version };

// The environment variables the command line falls back on; null or empty
// counts as unset.
struct CommandEnvironment {
    const char* disc;   // STARHAUL_DISC: mount points separated by ':'
    const char* cache;  // STARHAUL_CACHE: cache base directory
    const char* jobs;   // STARHAUL_JOBS: worker threads (main reads it)
};

// What an accepted command line asks for.
struct CommandLine {
    Ask ask;             // Run unless a long option asked for a text
    const char* cdpath;  // CD-ROM mount point: the -r word or cdpath_default
    // Every mount point in search order: the -r word, then each --disc word;
    // with neither, the nonempty pieces of STARHAUL_DISC, else cdpath_default.
    std::vector<std::string> discs;
    const char* chpath;  // cache base directory: the -c word, else STARHAUL_CACHE, else chpath_default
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
    int jobs;            // --jobs: worker threads, 1 to GSC_MAXWORKERS; 0 when not given
};

// One long option: --name, and for a value option also --name=value and
// --name value. store puts it into the settings (value null for a flag) and
// returns false to refuse the value.
struct LongOption {
    const char* name;   // without the leading "--"
    const char* value;  // the value's name in --help ("DIR"), or null for a flag
    const char* help;   // one line for --help
    bool (*store)(CommandLine* cl, const char* value);
};

// The long options the tool has, in the order --help lists them.
extern const std::span<const LongOption> longOptions;

// An argument whose text was not read to its end: the word and its value in
// the argument's unit (hours for RA, degrees for Dec and FOV, magnitudes).
struct ArgumentNote {
    const char* label;  // "RA", "Dec", "FOV" or "Mag"
    const char* text;   // the command line's word
    double value;
};

constexpr size_t kCommandMessageRoom = 256;

// The outcome of scanning: the settings, or what to print before exiting.
struct CommandOutcome {
    bool accepted;                      // true: settings hold the request
    CommandLine settings;               // valid only when accepted
    char message[kCommandMessageRoom];  // refusal line to print first, may be ""
    bool usage;                         // refusal: the usage text follows the message
    int status;                         // refusal: exit status (1)
    const char* name;                   // program name for the usage text
    ArgumentNote notes[4];              // accepted run: arguments left partly unread,
    int noteCount;                      // in the order RA, Dec, FOV, Mag
};

// Scans argv[0..argc-1] (a null word counts as the end): option groups and
// long options (a word "--" ends them; --disc DIR adds a mount point), then
// exactly RA (hours, degrees with --deg), Dec (degrees), FOV (degrees) and
// Mag, converted to radians, then the listing guard when -l (or an option
// implying it) was given, except with --brightest; env supplies what the
// words leave unnamed. --help or --version is accepted at once, the words
// after it unread. Total: never prints, exits or writes outside the returned
// value; the words are only read.
CommandOutcome scanCommandLine(int argc, char* const* argv, const CommandEnvironment& env = {});

// The worker count that text spells: decimal digits only, 1 to
// GSC_MAXWORKERS; else -1.
int parseJobs(const char* text);

// Formats a one-line message into out (size > 0 bytes, cut to fit) with each
// control character shown as '?', as refusals show the operator's text.
[[gnu::format(printf, 3, 4)]] void formatShown(char* out, size_t size, const char* format, ...);

// Writes to fp one line per variable of env that gives something:
// "STARHAUL_DISC=<value>: mount points A, B", "STARHAUL_CACHE=<value>:
// cache base directory" and "STARHAUL_JOBS=<value>: worker threads";
// nothing when none does.
void writeEnvironment(FILE* fp, const CommandEnvironment& env);

// The same with the table of long options given.
CommandOutcome scanCommandLine(int argc, char* const* argv, std::span<const LongOption> options,
                               const CommandEnvironment& env = {});

// Writes the 18-line usage text for program name to fp.
void writeUsage(FILE* fp, const char* name);

// Writes the usage text, a blank line, "Long options:" and one line per
// entry of options to fp.
void writeHelp(FILE* fp, const char* name, std::span<const LongOption> options = longOptions);

// Writes one line `LABEL: "TEXT" read as VALUE` per note of outcome to fp,
// the text's control characters shown as '?'.
void writeArgumentNotes(FILE* fp, const CommandOutcome& outcome);

#endif
