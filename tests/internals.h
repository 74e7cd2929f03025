// internals.h - the configuration and fetch context that the tests, fuzz
// harnesses and micro-benchmarks of the module's internals hand to its
// routines: one of each for the whole program (the fetch's cfg is the
// configuration).
#ifndef TESTS_INTERNALS_H
#define TESTS_INTERNALS_H

#include "gsc/state.h"

inline gsc::Config& testConfig() {
    static gsc::Config config;
    return config;
}

inline gsc::Fetch* testFetch() {
    static gsc::Fetch fetch;
    fetch.cfg = &testConfig();
    return &fetch;
}

#endif
