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

#include "chartoptions.h"
#include "listing.h"
#include "fieldquery.h"

// Built-in CD-ROM mount point and cache base directory, shown in the usage text.
extern const char cdpath_default[];
extern const char chpath_default[];

// What an accepted command line asks for: a run, or a text and exit.
enum class Ask { Run, Help, Version };

// The frames a centre may be given in (--frame); the listing is FK5 J2000.
enum class Frame { fk5, fk4, galactic, ecliptic, icrs };

// One star named by --id: region 1 to 9537, star number 1 to 99999.
struct StarId {
    int region;
    int star;
};

// The environment variables the command line falls back on; null or empty
// counts as unset.
struct CommandEnvironment {
    const char* disc;   // STARHAUL_DISC: mount points separated by ':'
    const char* cache;  // STARHAUL_CACHE: cache base directory
    const char* jobs;   // STARHAUL_JOBS: worker threads (main reads it)
};

// What an accepted command line asks for. Its field query (the base) holds
// the centre (ra, dec: FK5 J2000), the FOV and Mag converted, and the
// selections --bright, --class and --box.
struct CommandLine : support::FieldQuery {
    Ask ask;             // Run unless a long option asked for a text
    const char* cdpath;  // CD-ROM mount point: the -r word or cdpath_default
    // Every mount point in search order: the -r word, then each --disc word;
    // with neither, the nonempty pieces of STARHAUL_DISC, else cdpath_default.
    std::vector<std::string> discs;
    const char* chpath;  // cache base directory: the -c word, else STARHAUL_CACHE, else chpath_default
    int aflag;           // -a count: cache off when nonzero
    int lflag;           // -l count: list instead of count when nonzero
    int mflag;           // -m count: CD-ROM off when nonzero
    ListFormat format;   // --format: the listing's form; text unless given
    SortKey sort;        // --sort: the listing's order; scan, or mag with --brightest
    int sortflag;        // nonzero when --sort was given
    long brightest;      // --brightest: list only this many brightest stars; 0 all
    int degflag;         // --deg: the RA word was degrees, not hours
    int allflag;         // --all: the text listing passes the listing guard
    int jobs;            // --jobs: worker threads, 1 to GSC_MAXWORKERS; 0 when not given
    double boxPa;     // --box-pa: the box's position angle on a chart, radians east of north
    int hasBoxPa;     // --box-pa given
    std::vector<StarId> ids;  // --id: the stars to look up, in the order given
    const char* fields;       // --fields: the field list's path ("-" standard input), or null
    const char* match;        // --match: the CSV of targets' path ("-" standard input), or null
    const char* matchColumns; // --match-columns: "RA,DEC", the position columns' names, or null
    int hasRadius;            // --radius given
    double radius;            // --radius: the match radius, radians
    int hasFov;               // --fov given: FOV of a field line that has none
    double fovDefault;        // --fov, radians
    int hasMag;               // --mag given: Mag of a field line that has none
    double magDefault;        // --mag
    Frame frame;              // --frame: the frame RA and Dec are given in (fk5 unless given)
    int frameflag;            // nonzero when --frame was given
    double givenLon;          // the centre as given, radians, in frame (ra, dec hold it in FK5 J2000)
    double givenLat;
    void* extra;         // scanOptions's extra: the caller's settings for its own options
    ChartOptions chart;  // --chart and --chart-*: the finding chart; path null when none
    const char* output;  // --output: the file standard output goes to, or null
    int samp;            // --samp: the table and the centre go to the SAMP hub too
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

constexpr size_t kCommandMessageRoom = 512;

// The outcome of scanning: the settings, or what to print before exiting.
struct CommandOutcome {
    bool accepted;                      // true: settings hold the request
    CommandLine settings;               // valid only when accepted
    char message[kCommandMessageRoom];  // refusal line to print first, then any hint line; may be ""
    bool usage;                         // refusal: the usage text follows the message
    int status;                         // refusal: exit status (1)
    const char* name;                   // program name for the usage text
    ArgumentNote notes[4];              // accepted run: arguments left partly unread,
    int noteCount;                      // in the order RA, Dec, FOV, Mag
};

// Scans argv[0..argc-1] (a null word counts as the end): option groups and
// long options (a word "--" ends them; --disc DIR adds a mount point), then
// exactly RA (hours, degrees with --deg), Dec (degrees), FOV (degrees) and
// Mag, converted to radians (RA within 0 to 24 hours or 360 degrees; the
// unit-mark forms 5h35m17s and -5d23m28s read whole), then the listing guard
// for a text listing, except with --brightest or --all; env supplies what the
// words leave unnamed. --help or --version is accepted at once, the words
// after it unread. Total: never prints, exits or writes outside the returned
// value; the words are only read.
CommandOutcome scanCommandLine(int argc, char* const* argv, const CommandEnvironment& env = {});

// True when -l must refuse a field of diameter fov (radians) down to mag:
// more stars than a listing may hold are to be expected.
bool listingTooLarge(double fov, double mag);

// The worker count that text spells: decimal digits only, 1 to
// GSC_MAXWORKERS; else -1.
int parseJobs(const char* text);

// Writes to fp one line per variable of env that gives something:
// "STARHAUL_DISC=<value>: mount points A, B", "STARHAUL_CACHE=<value>:
// cache base directory" and "STARHAUL_JOBS=<value>: worker threads";
// nothing when none does.
void writeEnvironment(FILE* fp, const CommandEnvironment& env);

// The same with the table of long options given.
CommandOutcome scanCommandLine(int argc, char* const* argv, std::span<const LongOption> options,
                               const CommandEnvironment& env = {});

// Scans argv as scanCommandLine does, but options only: a word left after
// them is refused with "Unexpected argument "WORD"" and the usage text.
// The settings' extra is extra, for the store functions of options' own entries.
CommandOutcome scanOptions(int argc, char* const* argv, std::span<const LongOption> options,
                           const CommandEnvironment& env, void* extra);

// Writes the 18-line usage text for program name to fp.
void writeUsage(FILE* fp, const char* name);

// Writes the usage text, a blank line, "Long options:" and one line per
// entry of options and "--", then what the four arguments are, the
// environment variables and the cone-search service, to fp.
void writeHelp(FILE* fp, const char* name, std::span<const LongOption> options = longOptions);
// Writes a blank line, "Long options:" and one line per entry of options to
// fp, then a line for "--" saying dashDash unless it is null.
void writeLongOptions(FILE* fp, std::span<const LongOption> options, const char* dashDash);
// Writes a blank line and what each variable stands in for to fp.
void writeEnvironmentHelp(FILE* fp);

// Writes one line `LABEL: "TEXT" read as VALUE` per note of outcome to fp,
// the text's control characters shown as '?'.
void writeArgumentNotes(FILE* fp, const CommandOutcome& outcome);

#endif
