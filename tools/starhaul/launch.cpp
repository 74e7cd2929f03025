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
    const std::string path = siblingProgram("starhaul-serve");
    std::vector<char*> args{argv[0]};
    for (int k = 2; k < argc; ++k) args.push_back(argv[k]);
    args.push_back(nullptr);
    execv(path.c_str(), args.data());
    const int why = errno;
    std::fprintf(stderr, "starhaul: serve: cannot run %s: %s\n", path.c_str(), std::strerror(why));
    // The service is built only where the HTTP library is installed.
    if (why == ENOENT)
        std::fprintf(stderr, "starhaul: install libmicrohttpd-dev and build again for the service\n");
    return 1;
}
