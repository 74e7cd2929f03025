// fuzzutil.h - small helpers shared by the fuzz harnesses: a scratch directory
// made once per process, whole-file writes, and a hard stop when a harness's
// own check of the code under test fails.
#ifndef FUZZUTIL_H
#define FUZZUTIL_H

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Stops the process so that libFuzzer records the input: what names the
// broken promise. Used for checks that the sanitizers cannot make.
[[noreturn]] inline void fuzzFail(const char* what) {
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

// Removes one entry of the scratch tree (deepest first).
inline int fuzzRemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

// A fresh directory under TMPDIR (else /dev/shm when present, else /tmp),
// made on the first call and removed with its contents when the process exits.
inline const std::string& fuzzScratch() {
    static std::string dir = [] {
        const char* base = getenv("TMPDIR");
        std::string root = base != nullptr && *base != '\0' ? base
                           : access("/dev/shm", W_OK) == 0  ? "/dev/shm"
                                                            : "/tmp";
        std::string tmpl = root + "/starhaul-fuzz-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) fuzzFail("mkdtemp");
        return tmpl;
    }();
    static const bool cleanup =
        atexit([] { nftw(dir.c_str(), fuzzRemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }) == 0;
    (void)cleanup;
    return dir;
}

// Creates the directory path when missing (one level).
inline void fuzzMkdir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && access(path.c_str(), F_OK) != 0) fuzzFail("mkdir");
}

// Writes size bytes at data as the whole file path.
inline void fuzzWriteFile(const std::string& path, const unsigned char* data, size_t size) {
    FILE* fp = fopen(path.c_str(), "wb");
    if (fp == nullptr) fuzzFail("open scratch file");
    if (size > 0 && fwrite(data, 1, size, fp) != size) fuzzFail("write scratch file");
    if (fclose(fp) != 0) fuzzFail("close scratch file");
}

#endif
