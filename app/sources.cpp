// sources.cpp - the catalog's sources from the options and the environment.
#include "sources.h"

#include <sched.h>

#include <cstdlib>

#include "printable.h"

namespace support {

Sources sourcesOf(const CommandLine& cl) {
    Sources s;
    s.discs = cl.discs;
    // A std::string cannot be made from a null pointer, so a cache path not given becomes empty
    // text.
    s.cache = cl.chpath != nullptr ? cl.chpath : "";
    s.useDisc = cl.mflag == 0;
    s.useCache = cl.aflag == 0;
    return s;
}

CommandEnvironment processEnvironment() {
    CommandEnvironment env{};
    env.disc = std::getenv("STARHAUL_DISC");
    env.cache = std::getenv("STARHAUL_CACHE");
    env.jobs = std::getenv("STARHAUL_JOBS");
    return env;
}

int coreCount() {
    cpu_set_t set;
    // The mask holds the processors this process may run on, which can be fewer than the machine
    // has; if it can't be read, one is assumed.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n < 1 ? 1 : n > GSC_MAXWORKERS ? GSC_MAXWORKERS : n;
}

int jobsOf(int given, const CommandEnvironment& env, int fallback, char* msg, size_t len) {
    // A nonzero given wins without a look at the environment; 0 stands for no choice.
    if (given != 0) return given;
    if (env.jobs == nullptr || *env.jobs == '\0') return fallback;
    const int jobs = parseJobs(env.jobs);
    // msg is written only here; the negative number then goes back to the caller as the sign of
    // failure.
    if (jobs < 0) formatShown(msg, len, "STARHAUL_JOBS: bad value \"%s\"", env.jobs);
    return jobs;
}

// The config borrows its texts from src and its path array from *paths, so both must stay alive
// and unchanged while it is in use.
GSCConfig catalogConfig(const Sources& src, int workers, std::vector<const char*>* paths) {
    paths->clear();
    if (src.useDisc) {
        for (const std::string& d : src.discs) paths->push_back(d.c_str());
    }
    GSCConfig config{};
    // Taken after the last push_back, since growth may move the array.
    config.cdpaths = paths->data();
    config.ncdpaths = static_cast<int>(paths->size());
    config.chpath = src.useCache ? src.cache.c_str() : nullptr;
    config.nocdrom = src.useDisc ? 0 : 1;
    config.nocache = src.useCache ? 0 : 1;
    config.workers = workers;
    return config;
}

std::string hinted(const Sources& src, const GSCField* field, const char* msg) {
    const std::string hint = failureHint(src, field, msg);
    return hint.empty() ? std::string(msg) : std::string(msg) + "; " + hint;
}

}  // namespace support
