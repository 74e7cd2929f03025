// fuzz_cmdline.cpp - arbitrary argument vectors through scanCommandLine: the
// input split on NUL bytes into words, each in a buffer of exactly its size,
// the vector ended by a null pointer as the system hands it to main. No fetch
// is run. An accepted command line must hold a finite field, paths that are
// the defaults or words of the vector, and, with -l, an estimate the listing
// guard lets through; a refusal must carry its message and status 1. The usage
// text is written for every refusal that asks for it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmdline.h"
#include "fuzzutil.h"

namespace {

constexpr size_t kMaxWords = 64;
constexpr double kPi = 3.141592653589793;
constexpr double kMaxListed = 10000;

FILE* devNull() {
    static FILE* fp = fopen("/dev/null", "w");
    if (fp == nullptr) fuzzFail("cannot open /dev/null");
    return fp;
}

bool isWord(const char* p, const std::vector<char*>& argv) {
    for (char* w : argv) {
        if (w == p) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::unique_ptr<char[]>> words;
    size_t start = 0;
    for (size_t i = 0; i <= size && words.size() < kMaxWords; ++i) {
        if (i == size || data[i] == '\0') {
            const size_t len = i - start;
            if (i == size && len == 0 && !words.empty()) break;  // input ending in NUL
            words.emplace_back(new char[len + 1]);
            memcpy(words.back().get(), data + start, len);
            words.back()[len] = '\0';
            start = i + 1;
        }
    }
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.get());
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);

    const CommandOutcome out = scanCommandLine(argc, argv.data());
    if (out.message == nullptr || out.name == nullptr) fuzzFail("outcome without message or name");
    if (!out.accepted) {
        if (out.status != 1) fuzzFail("refusal with a status other than 1");
        if (out.usage) writeUsage(devNull(), out.name);
        return 0;
    }
    const CommandLine& cl = out.settings;
    if (!std::isfinite(cl.ra) || !std::isfinite(cl.dec) || !std::isfinite(cl.fov)) {
        fuzzFail("accepted field that is not finite");
    }
    if (cl.cdpath != cdpath_default && !isWord(cl.cdpath, argv)) fuzzFail("mount point not a word");
    if (cl.chpath != chpath_default && !isWord(cl.chpath, argv)) fuzzFail("cache base not a word");
    if (cl.discs.empty()) fuzzFail("accepted without a mount point");
    if (cl.aflag < 0 || cl.lflag < 0 || cl.mflag < 0) fuzzFail("negative flag count");
    if (cl.lflag != 0) {
        const double fovdeg = cl.fov * 180 / kPi;
        const double estimate = fovdeg * fovdeg * std::pow(10.0, cl.mag / 5);
        if (!(estimate < kMaxListed + 1)) fuzzFail("listing guard let a long listing through");
    }
    return 0;
}
