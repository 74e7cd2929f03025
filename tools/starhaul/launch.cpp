// launch.cpp - runs the service program for `starhaul serve`.
#include "launch.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

std::string siblingProgram(const char* name) {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = name;
    if (n > 0) {
        self[n] = '\0';
        const char* slash = std::strrchr(self, '/');
        if (slash != nullptr) path = std::string(self, static_cast<size_t>(slash - self) + 1) + path;
    }
    return path;
}

int launchServe(int argc, char** argv) {
    constexpr const char* kName = "starhaul-serve";
    std::string path = siblingProgram(kName);
    // Without /proc the path this program was started by tells its directory;
    // a bare name was found in PATH, where the service is looked up too.
    const char* slash = std::strrchr(argv[0], '/');
    if (path == kName && slash != nullptr) path = std::string(argv[0], static_cast<size_t>(slash - argv[0]) + 1) + kName;
    const bool located = path != kName;
    std::vector<char*> args{argv[0]};
    for (int k = 2; k < argc; ++k) args.push_back(argv[k]);
    args.push_back(nullptr);
    if (located) {
        execv(path.c_str(), args.data());
    } else {
        execvp(kName, args.data());
    }
    const int why = errno;
    if (!located) {
        std::fprintf(stderr,
                     "starhaul: serve: cannot run %s: %s; this program's own directory is unknown (no "
                     "/proc/self/exe): run it by its path, or put %s in PATH\n",
                     kName, std::strerror(why), kName);
        return 1;
    }
    std::fprintf(stderr, "starhaul: serve: cannot run %s: %s\n", path.c_str(), std::strerror(why));
    // The service is built only where the HTTP library is installed.
    if (why == ENOENT)
        std::fprintf(stderr, "starhaul: install libmicrohttpd-dev and build again for the service\n");
    return 1;
}
