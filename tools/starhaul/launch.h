// launch.h - `starhaul serve`: the field command hands the service's command
// line to the service program installed beside it.
#ifndef SERVE_LAUNCH_H
#define SERVE_LAUNCH_H

#include <string>

// Runs starhaul-serve from the running program's directory (from
// /proc/self/exe, else from argv[0]'s path; from PATH when neither tells)
// with argv[0] and the words after argv[1] ("serve"). Returns only when that
// fails, with 1 after "starhaul: serve: cannot run PATH: REASON" on stderr
// and what to do.
int launchServe(int argc, char** argv);

// The path of the program name installed beside the running one (name alone
// when the running program's path is unknown).
std::string siblingProgram(const char* name);

#endif
